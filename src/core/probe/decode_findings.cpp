#include "core/probe/decode_findings.hpp"

#include <list>
#include <mutex>
#include <utility>

#include "core/probe/source_identity.hpp"

namespace zelvo::core {
namespace {

// A few recent sources are plenty: the page works on one video at a time.
class Findings {
 public:
  static constexpr std::size_t kEntries = 8;

  std::optional<DecodeFinding> find(const SourceIdentity& key) {
    std::lock_guard lock(mutex_);
    for (const auto& [identity, finding] : entries_)
      if (identity == key) return finding;
    return std::nullopt;
  }

  void store(const SourceIdentity& key, const DecodeFinding& finding) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.same_file(key); });
    entries_.emplace_front(key, finding);
    if (entries_.size() > kEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<SourceIdentity, DecodeFinding>> entries_;
};

Findings& findings() {
  static Findings instance;
  return instance;
}

}  // namespace

std::optional<DecodeFinding> known_decode_finding(const std::string& path) {
  const auto identity = identity_of(path);
  if (!identity) return std::nullopt;
  return findings().find(*identity);
}

void remember_decode_finding(const std::string& path, const DecodeFinding& finding) {
  if (const auto identity = identity_of(path)) findings().store(*identity, finding);
}

}  // namespace zelvo::core
