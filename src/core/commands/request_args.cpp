/*
 * Typed readers for request arguments, each pairing one decoder with the shared
 * wire::required_arg, which receives the key and command for its error text. The key counts as
 * required, so the dispatcher tests for an optional one, such as maxBytes, before asking for it.
 */
#include "core/commands/request_args.hpp"

#include "wire/json_decode.hpp"

namespace zelvo::core {

std::expected<std::string, std::string> string_arg(const Json& args, const std::string& key,
                                                   const std::string& command) {
  return wire::required_arg(args, key, command, wire::decode_string);
}

std::expected<double, std::string> number_arg(const Json& args, const std::string& key,
                                              const std::string& command) {
  return wire::required_arg(args, key, command, wire::decode_f64);
}

std::expected<std::uint64_t, std::string> u64_arg(const Json& args, const std::string& key,
                                                  const std::string& command) {
  return wire::required_arg(args, key, command, wire::decode_u64);
}

std::expected<ExportOptions, std::string> options_arg(const Json& args,
                                                      const std::string& command) {
  // The key is fixed, so each command taking export options expects them under "options".
  return wire::required_arg(args, "options", command, decode_export_options);
}

}  // namespace zelvo::core
