#include "core/source_description.hpp"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <optional>

namespace zelvo::core {
namespace {

// Not the path: a command reads its source by a name of its own (see SourceFile).
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  long long modified_ns;
  bool operator==(const FileIdentity&) const = default;
  bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

// A few recent sources are plenty: the page works on one video at a time.
class DescriptionCache {
 public:
  static constexpr std::size_t kEntries = 8;

  std::optional<VideoDescription> find(const FileIdentity& key) {
    std::lock_guard lock(mutex_);
    for (const auto& [identity, description] : entries_)
      if (identity == key) return description;
    return std::nullopt;
  }

  void store(FileIdentity key, const VideoDescription& description) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.same_file(key); });
    entries_.emplace_front(std::move(key), description);
    if (entries_.size() > kEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<FileIdentity, VideoDescription>> entries_;
};

DescriptionCache& cache() {
  static DescriptionCache instance;
  return instance;
}

}  // namespace

asio::awaitable<std::expected<VideoDescription, std::string>> describe_source(
    const AppContext& app, const std::string& path, bool fresh, std::stop_token stop) {
  auto before = identity_of(path);
  // A pipe or device can be read only once: that read belongs to the render. The probe, which
  // reads nothing else, still describes it.
  if (!before && !fresh) co_return std::unexpected(kUnrecognisedVideo);
  if (before && !fresh) {
    if (auto known = cache().find(*before)) co_return *known;
  }
  auto description = co_await describe_video(app, path, std::move(stop));
  // Only a file that did not change while ffmpeg read it is remembered.
  if (description && before && identity_of(path) == before) cache().store(*before, *description);
  co_return description;
}

bool is_sparse(const VideoDescription& description) {
  return description.fps > 0 && description.fps < 10;
}

}  // namespace zelvo::core
