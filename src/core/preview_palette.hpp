#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/conversion_args.hpp"
#include "core/export_options.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {

class AppContext;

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

// What the export's palette depends on: the source, the span of it, the frame rate, the size,
// the colours and how transparency is kept; not the dithering nor the encoder's options.
std::string palette_key(const ExportOptions& options, double start, double duration,
                        const RenderPart& whole);

// The palette an export of [start, start + duration) with `whole` as its plan draws with,
// made by the export's own palette pass the first time and kept for the previews after. It
// waits for a render slot first; once `stop` is stopped its ffmpeg is killed and it answers
// kSuperseded.
asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> preview_palette(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& whole, std::stop_token stop);

}  // namespace zelvo::core
