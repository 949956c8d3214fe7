#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/process/temp_files.hpp"

namespace zelvo::core {

// The palettes previews were drawn with, each a file of the private temporary directory, by
// what made it (see palette_key). A few are kept, the latest used last: moving the playhead or
// changing the dithering keeps the palette, a new selection or width makes a new one.
class PreviewPalettes {
 public:
  static constexpr std::size_t kKept = 4;

  // The palette of `key`, while its file is still there.
  std::shared_ptr<const TempFile> find(const std::string& key);
  void keep(const std::string& key, std::shared_ptr<const TempFile> file);
  // With the temporary directory, which holds the files.
  void clear();

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const TempFile>>> kept_;
};

}  // namespace zelvo::core
