#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/export/destination_path.hpp"
#include "core/messages.hpp"
#include "core/options/export_options.hpp"
#include "core/process/unique_fd.hpp"

namespace zelvo::core {

class PrivateTempDir;

// Where an export renders and how the finished file reaches the user's destination. ffmpeg
// writes a partial file that replaces the destination only once it is complete, so a failed,
// cancelled or cut-short export never destroys what the user had there. The partial file lies
// hidden beside the file to replace, to be renamed over it; when that folder may not be
// written but the file may, it lies in the private temporary directory and is copied over the
// file. The partial file goes with this object unless it was installed.
class ExportDestination {
 public:
  // Checks the destination before anything is written: a folder, the source video itself
  // (any spelling or link of it) and a device or pipe are refused. A symlink is followed to
  // the file it names, which is the one replaced, unless another user planted it in a shared
  // folder (`resolve_destination`). Errors are whole failure texts.
  static std::expected<ExportDestination, std::string> prepare(const std::string& input,
                                                               const std::string& output,
                                                               OutputFormat format,
                                                               PrivateTempDir& temp_dir);

  ExportDestination(ExportDestination&& other) noexcept;
  ExportDestination& operator=(ExportDestination&&) = delete;
  ~ExportDestination();

  // The file ffmpeg writes.
  const std::filesystem::path& partial() const { return partial_; }

  // The size of the finished partial file once it is checked to be a whole animation.
  std::expected<std::uint64_t, std::string> finished_size(OutputFormat format) const;

  // Checks that the finished partial file is a whole animation, flushes it to disk and puts it
  // at the destination; gives its size. On failure the earlier file stays as it was, and the
  // error is the reason alone (the caller words the failure). `cancelled` is asked last, once
  // the file is on disk and just before it replaces the earlier one: true keeps the earlier
  // file, with kCancelled as the reason.
  std::expected<std::uint64_t, std::string> install(OutputFormat format,
                                                    const std::function<bool()>& cancelled = {});

  // `text` with the partial file's name replaced by the destination's, for failure texts.
  std::string with_destination_name(std::string text) const;

 private:
  ExportDestination(std::string shown, DestinationPath target, std::filesystem::path partial,
                    bool beside);
  int open_partial() const;
  std::expected<std::uint64_t, std::string> rename_over(int partial_fd, std::uint64_t size,
                                                        const std::function<bool()>& cancelled);
  std::expected<std::uint64_t, std::string> copy_over(int partial_fd, std::uint64_t size,
                                                      const std::function<bool()>& cancelled);

  std::string shown_;              // the destination as the user named it
  UniqueFd folder_;                // the folder of the file replaced, held from the check on
  std::string name_;               // the file replaced: the destination, or where its link points
  std::filesystem::path partial_;  // empty once installed or moved from
  bool beside_;                    // renamed over the target; otherwise copied over it
  PrivateTempDir* temp_dir_ = nullptr;
  std::filesystem::path note_;  // where a later run would learn of the partial file, or empty
};

}  // namespace zelvo::core
