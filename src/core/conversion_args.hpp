#pragma once

#include <string>
#include <vector>

#include "core/export_options.hpp"

namespace zelvo::core {

// The whole ffmpeg argument list of a render: trimming, filter graph, encoder and container
// options, then "-y" and the destination. `start` and `duration` are the caller's choice;
// out-of-range settings are clamped here.
std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration);

// Inserts `first` and `second` just before the final "-y" and destination of a built list.
// The list must hold at least two elements.
void insert_before_output(std::vector<std::string>& args, std::string first, std::string second);

}  // namespace zelvo::core
