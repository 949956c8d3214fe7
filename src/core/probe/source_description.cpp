#include "core/probe/source_description.hpp"

#include <list>
#include <mutex>
#include <optional>

#include "compat/stop_token.hpp"
#include "core/probe/source_identity.hpp"

namespace zelvo::core {
namespace {

// A few recent sources are plenty: the page works on one video at a time.
class DescriptionCache {
 public:
  static constexpr std::size_t kEntries = 8;

  std::optional<VideoDescription> find(const SourceIdentity& key) {
    std::lock_guard lock(mutex_);
    for (const auto& [identity, description] : entries_)
      if (identity == key) return description;
    return std::nullopt;
  }

  void store(SourceIdentity key, const VideoDescription& description) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.same_file(key); });
    entries_.emplace_front(std::move(key), description);
    if (entries_.size() > kEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<SourceIdentity, VideoDescription>> entries_;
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
