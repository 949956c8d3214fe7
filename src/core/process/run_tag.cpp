/*
 * Builds the tag that identifies this process and decides from another tag whether its owner is
 * gone. Both sides use the same helpers, which read the boot id, pid namespace and start time from
 * /proc, so the parts compare as plain text. Whatever cannot be read or parsed while judging a tag
 * counts as not ended, because callers delete files on a true answer.
 */
#include "core/process/run_tag.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace zelvo::core {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first eight hex digits of the boot's id: enough to tell boots apart.
std::string boot_id() {
  std::string id = first_line("/proc/sys/kernel/random/boot_id");
  std::erase(id, '-');
  // An empty id makes `run_has_ended` answer false, and a tag built with one fails its eight-digit
  // check.
  return id.size() >= 8 ? id.substr(0, 8) : std::string();
}

// The link reads like "pid:[4026531836]", of which only the digits are kept, so the result holds
// no dash that would split the tag wrongly.
std::string pid_namespace() {
  char link[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  std::string text(link, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::erase_if(text, [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
  return text.empty() ? "0" : text;
}

// Field 22 of /proc/<pid>/stat; nothing when the process does not exist. `gone` tells a
// missing process from one that could not be read.
std::optional<std::string> start_time(const std::string& pid, bool& gone) {
  struct stat entry {};
  gone = ::stat(("/proc/" + pid).c_str(), &entry) != 0 && errno == ENOENT;
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself hold spaces and parentheses, so fields are counted from
  // the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from field 3 on
  std::string field;
  for (char c : text.substr(close + 1)) {
    if (c == ' ') {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  // The list starts at field 3, so index 19 is field 22.
  return fields[19];
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

bool all_hex(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

}  // namespace

const std::string& run_tag() {
  // Computed once and then shared, so every name made during the run carries the same tag.
  static const std::string tag = [] {
    const std::string pid = std::to_string(::getpid());
    bool gone = false;
    return fmt::format("{}-{}-{}-{}", pid, start_time(pid, gone).value_or("0"), boot_id(),
                       pid_namespace());
  }();
  return tag;
}

bool run_has_ended(std::string_view tag) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dash = tag.find('-', at);
    // For the last part `dash` is npos, and `substr` stops at the end of the text.
    parts.push_back(tag.substr(at, dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() != 4 || !all_digits(parts[0]) || !all_digits(parts[1]) || !all_hex(parts[2]) ||
      !all_digits(parts[3]))
    return false;
  const std::string boot = boot_id();
  if (boot.empty()) return false;
  if (parts[2] != boot) return true;              // no process lives through a reboot
  if (parts[3] != pid_namespace()) return false;  // its pids are not ours to look up
  if (tag == run_tag()) return false;
  bool gone = false;
  const auto start = start_time(std::string(parts[0]), gone);
  if (gone) return true;
  // A tag with pid 1234 and start 5000 has ended if pid 1234 now shows start 9000; an unreadable
  // start proves nothing.
  return start && *start != parts[1];
}

}  // namespace zelvo::core
