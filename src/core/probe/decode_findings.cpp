/*
 * Keeps, for the whole process, what decode checks found about recent source files, and which
 * files are being checked at this moment. Both are looked up by the file's identity as read during
 * the call, so a file changed on disk no longer matches. Storing a finding releases no claim: that
 * ends when its DecodeCheckClaim is destroyed.
 */
#include "core/probe/decode_findings.hpp"

#include <list>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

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
    // Entries that same_file matches go first, so a new finding replaces them instead of taking
    // another place.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.same_file(key); });
    entries_.emplace_front(key, finding);
    // find does not reorder, so a ninth entry pushes out the one stored longest ago, however
    // recently it was read.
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

// The files some render checks now, by their identity.
struct Claims {
  std::mutex mutex;
  std::set<std::string> keys;
};

Claims& claims() {
  static Claims instance;
  return instance;
}

std::optional<std::string> claim_key(const std::string& path) {
  const auto identity = identity_of(path);
  if (!identity) return std::nullopt;
  return fmt::format("{}:{}:{}:{}", identity->device, identity->inode, identity->size,
                     identity->modified_ns);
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

namespace zelvo::core {

std::optional<DecodeCheckClaim> DecodeCheckClaim::claim(const std::string& path) {
  auto key = claim_key(path);
  if (!key) return std::nullopt;
  std::lock_guard lock(claims().mutex);
  if (!claims().keys.insert(*key).second) return std::nullopt;
  return DecodeCheckClaim(std::move(*key));
}

// Emptied explicitly: a string merely moved from may still hold text, and the old object's
// destructor would then drop the claim.
DecodeCheckClaim::DecodeCheckClaim(DecodeCheckClaim&& other) noexcept
    : key_(std::exchange(other.key_, {})) {}

DecodeCheckClaim::~DecodeCheckClaim() {
  // claim() destroys its moved-from temporary while still holding the mutex; returning here keeps
  // that from locking it a second time.
  if (key_.empty()) return;
  std::lock_guard lock(claims().mutex);
  claims().keys.erase(key_);
}

bool decode_check_claimed(const std::string& path) {
  const auto key = claim_key(path);
  if (!key) return false;
  std::lock_guard lock(claims().mutex);
  return claims().keys.contains(*key);
}

}  // namespace zelvo::core
