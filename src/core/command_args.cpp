/*
 * Reads single arguments out of a command's JSON and turns each failure into one uniform error
 * text. Each reader fetches its value through lookup, checks the type strictly without converting
 * strings, and returns either the value or a message naming both key and command. Nothing is
 * thrown for a missing key or a wrong type.
 */
#include "core/command_args.hpp"

namespace zelvo::core {
namespace {

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& message) {
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

// The value under `key`, or the bridge's text for a missing key.
std::expected<nlohmann::json, std::string> lookup(const nlohmann::ordered_json& args,
                                                  const std::string& key,
                                                  const std::string& command) {
  // Arguments that are not an object, such as null or an array, give the same error as an absent
  // key. A key present with a null value is found here and fails the caller's type check instead.
  if (args.is_object()) {
    auto it = args.find(key);
    // Converting from ordered_json to json copies the value and sorts the keys of any object in
    // it.
    if (it != args.end()) return nlohmann::json(*it);
  }
  return std::unexpected(
      invalid_args(key, command, "command " + command + " missing required key " + key));
}

}  // namespace

std::expected<std::string, std::string> string_arg(const nlohmann::ordered_json& args,
                                                   const std::string& key,
                                                   const std::string& command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string())
    return std::unexpected(invalid_args(
        key, command, "invalid type: " + describe_json_value(*value) + ", expected a string"));
  return value->get<std::string>();
}

std::expected<double, std::string> number_arg(const nlohmann::ordered_json& args,
                                              const std::string& key, const std::string& command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  // Integers pass too: 2 becomes 2.0, while the string "2" is refused.
  if (!value->is_number())
    return std::unexpected(invalid_args(
        key, command, "invalid type: " + describe_json_value(*value) + ", expected f64"));
  return value->get<double>();
}

std::expected<std::uint64_t, std::string> u64_arg(const nlohmann::ordered_json& args,
                                                  const std::string& key,
                                                  const std::string& command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Parsed JSON marks non-negative integers as unsigned, so an integer reaching this line is
  // negative. Thus -3 is an "invalid value", while 2.5, or even 5.0, is an "invalid type".
  const char* problem = value->is_number_integer() ? "invalid value: " : "invalid type: ";
  return std::unexpected(
      invalid_args(key, command, problem + describe_json_value(*value) + ", expected u64"));
}

std::expected<ExportOptions, std::string> options_arg(const nlohmann::ordered_json& args,
                                                      const std::string& command) {
  auto value = lookup(args, "options", command);
  if (!value) return std::unexpected(value.error());
  auto options = decode_export_options(*value);
  // The decoder's text knows neither key nor command, so both are added here.
  if (!options) return std::unexpected(invalid_args("options", command, options.error()));
  return options;
}

}  // namespace zelvo::core
