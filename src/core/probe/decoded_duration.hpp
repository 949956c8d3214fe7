#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zelvo::core {

class AppContext;

// The last "out_time_us=" value of ffmpeg's progress output, in seconds.
std::optional<double> last_progress_time(std::string_view progress_output);

// How long the first video stream lasts when decoded to its end. For the inputs whose
// description gives no duration ("Duration: N/A"): still PNG images and APNG animations.
asio::awaitable<std::optional<double>> decoded_duration(const AppContext& app,
                                                        const std::string& path,
                                                        std::chrono::steady_clock::duration limit);

}  // namespace zelvo::core
