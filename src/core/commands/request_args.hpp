#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/json.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

// Reading the "args" of a request to the Dispatcher. Each failure is the bridge's wording, e.g.
// "invalid args `time` for command `render_preview_frame`: invalid type: string \"2\", expected
// f64".
std::expected<std::string, std::string> string_arg(const Json& args, const std::string& key,
                                                   const std::string& command);
std::expected<double, std::string> number_arg(const Json& args, const std::string& key,
                                              const std::string& command);
// A JSON integer from 0 to 2^64 - 1.
std::expected<std::uint64_t, std::string> u64_arg(const Json& args, const std::string& key,
                                                  const std::string& command);
std::expected<ExportOptions, std::string> options_arg(const Json& args, const std::string& command);

}  // namespace zelvo::core
