#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/process/unique_fd.hpp"

namespace zelvo::core {

// Where an export destination leads: the folder that holds the file, opened without following
// any link, and the file's name in it (the file need not exist yet).
struct DestinationPath {
  UniqueFd folder;                    // the folder, held to walk from it
  std::filesystem::path folder_path;  // its absolute path, with no link left in it
  std::string name;                   // never a link: links were followed to their end
};

// Walks `output` one component at a time, each opened without following a link, and follows a
// link only where the kernel's protected_symlinks rule would, whatever the system's setting: a
// link in a sticky, world-writable folder is followed only when it belongs to the user or to
// that folder's owner. So another user's link planted in /tmp never leads the export onto one
// of the user's own files. Errors are whole failure reasons.
std::expected<DestinationPath, std::string> resolve_destination(const std::string& output);

}  // namespace zelvo::core
