#pragma once

#include <filesystem>
#include <optional>

#include "core/options/export_options.hpp"

namespace zelvo::core {

// How long a written animation plays once, in seconds: the sum of its frames' delays. None for
// a file that is not a whole animation of `format`, or a still PNG, which states no delay.
std::optional<double> played_duration(const std::filesystem::path& file, OutputFormat format);

}  // namespace zelvo::core
