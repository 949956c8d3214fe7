#pragma once

#include <expected>
#include <functional>
#include <string>

// What the desktop opens for the page: a file shown in the file manager, a URL in its handler.
namespace zelvo::shell {

using Done = std::move_only_function<void(std::expected<void, std::string>)>;

// Shows the file selected in the file manager (org.freedesktop.FileManager1), else opens its
// folder, when that is a folder, with the folder handler; answers `done` once on the main thread,
// with a French text when both fail.
void reveal_in_file_manager(const std::string& path, Done done);

// Opens `url` with the desktop's handler; the caller has checked its scheme.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace zelvo::shell
