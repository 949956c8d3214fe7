#include "core/export/private_paths.hpp"

#include <re2/re2.h>

#include "core/messages.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {

std::string without_private_paths(std::string text) {
  // The directory as PrivateTempDir names it (its run tag, then mkdtemp's letters), then the
  // file's name within it, if any.
  const RE2 private_path("(?:file:)?" + RE2::QuoteMeta(system_temp_dir().string()) +
                         "/zelvo-gif-(?:[0-9a-f]+-)*[A-Za-z0-9]{6}(?:/[A-Za-z0-9._%-]*)?");
  if (private_path.ok()) RE2::GlobalReplace(&text, private_path, kPrivateFileName);
  return text;
}

}  // namespace zelvo::core
