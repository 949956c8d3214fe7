#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/chosen_files.hpp"

namespace zelvo::app {

// The page may only have ffmpeg read a video the user opened or dropped, and write where the
// user said in the save dialog: a page that misbehaves must not reach any other file. Refuses,
// with the French text the page shows, a command whose path argument was never chosen; a
// missing or mistyped argument is left to the command's own argument decoding.
std::expected<void, std::string> check_chosen_paths(const std::string& command,
                                                    const nlohmann::ordered_json& args,
                                                    const shell::ChosenFiles& chosen);

// The export destination of an `export_animation` call, when it names one.
const std::string* export_destination(const nlohmann::ordered_json& args);

// The video of a `probe_video` call, when it names one.
const std::string* probed_path(const nlohmann::ordered_json& args);

}  // namespace zelvo::app
