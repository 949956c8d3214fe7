#pragma once

#include <optional>
#include <string>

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

}  // namespace zelvo::core
