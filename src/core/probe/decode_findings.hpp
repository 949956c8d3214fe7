#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zelvo::core {

// What the checks of a clean decode (with_clean_decode) found in a source file: the lead its
// renders need after a seek (none, for an open GOP's damage before the seek point), or that
// no lead helps. A file is encoded alike throughout, so later renders of the same file take it
// at once instead of checking again. Kept for as long as the file stays the same (device,
// inode, size and modification time), as the source's description is.
struct DecodeFinding {
  double decode_lead = 0;       // seconds, as RenderPart::decode_lead
  bool damaged_source = false;  // as CleanDecode::damaged_source
};

std::optional<DecodeFinding> known_decode_finding(const std::string& path);

// Remembered under the file as it is now.
void remember_decode_finding(const std::string& path, const DecodeFinding& finding);

// Held while one render checks a file, so that renders of the same file side by side (an
// estimate's samples) wait for what it finds rather than run the same checks at once.
class DecodeCheckClaim {
 public:
  // Empty when another render checks the file now, or the file cannot be told.
  static std::optional<DecodeCheckClaim> claim(const std::string& path);
  DecodeCheckClaim(DecodeCheckClaim&& other) noexcept;
  DecodeCheckClaim& operator=(DecodeCheckClaim&&) = delete;
  ~DecodeCheckClaim();

 private:
  explicit DecodeCheckClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;  // empty once moved from
};

// True while some render holds the claim on the file.
bool decode_check_claimed(const std::string& path);

}  // namespace zelvo::core
