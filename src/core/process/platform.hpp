#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "core/process/unique_fd.hpp"

namespace zelvo::core {

// What the core asks of the operating system beyond POSIX, answered here by Linux alone: the one
// file another platform replaces (see docs/porting.md).

// The running executable's own path, whatever the working directory or argv[0] say.
std::expected<std::filesystem::path, std::string> running_executable();

// The process's file-creation mask, read without setting it: umask() would change it for a
// moment for every thread.
mode_t process_umask();

// The cores this process may run on (its CPU set), at least 1.
unsigned usable_cores();

// A descriptor of the folder `name` names from `at`, held to walk from it and never read; with
// `follow_link` false a link is refused. Invalid, with errno set, on failure.
UniqueFd open_folder_handle(int at, const char* name, bool follow_link);

}  // namespace zelvo::core
