#include "core/gif_engine/lzw_encoder.hpp"

#include <algorithm>
#include <cassert>

namespace zelvo::core::gif {
namespace {

constexpr int kMaxCodes = 4096;
constexpr std::uint16_t kNone = 0xffff;

// Codes of at most 12 bits, packed from the low bit up.
class BitPacker {
 public:
  explicit BitPacker(std::vector<std::uint8_t>& out) : out_(out) {}

  void put(std::uint32_t code, int width) {
    bits_ |= code << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }

  void flush() {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ = 0;
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// The string table: each code is a shorter code plus one index. Exact look-ups go through a
// hash of (prefix, index); the lossy search walks a prefix's children.
class StringTable {
 public:
  explicit StringTable(int roots) : roots_(roots) { reset(); }

  void reset() {
    ++generation_;
    std::fill(first_child_.begin(), first_child_.begin() + roots_, kNone);
  }

  std::uint16_t find(std::uint16_t prefix, std::uint8_t index) const {
    for (std::uint32_t slot = hash(prefix, index);; slot = (slot + 1) & kMask) {
      const Slot& s = slots_[slot];
      if (s.generation != generation_) return kNone;
      if (s.prefix == prefix && s.index == index) return s.code;
    }
  }

  void add(std::uint16_t prefix, std::uint8_t index, std::uint16_t code) {
    std::uint32_t slot = hash(prefix, index);
    while (slots_[slot].generation == generation_) slot = (slot + 1) & kMask;
    slots_[slot] = Slot{generation_, prefix, index, code};
    last_index_[code] = index;
    first_child_[code] = kNone;
    next_sibling_[code] = first_child_[prefix];
    first_child_[prefix] = code;
  }

  std::uint16_t first_child(std::uint16_t code) const { return first_child_[code]; }
  std::uint16_t next_sibling(std::uint16_t code) const { return next_sibling_[code]; }
  std::uint8_t last_index(std::uint16_t code) const { return last_index_[code]; }

 private:
  static constexpr std::uint32_t kSlots = 8192;  // twice the codes: short probe runs
  static constexpr std::uint32_t kMask = kSlots - 1;
  struct Slot {
    std::uint32_t generation = 0;
    std::uint16_t prefix = 0;
    std::uint8_t index = 0;
    std::uint16_t code = 0;
  };
  static std::uint32_t hash(std::uint16_t prefix, std::uint8_t index) {
    return ((std::uint32_t{prefix} << 8 | index) * 2654435761u >> 19) & kMask;
  }

  const int roots_;
  std::uint32_t generation_ = 0;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  std::array<std::uint16_t, kMaxCodes> first_child_{};
  std::array<std::uint16_t, kMaxCodes> next_sibling_{};
  std::array<std::uint8_t, kMaxCodes> last_index_{};
};

// The error of drawing `index` where `lossy` wants pixel `at`, or -1 when it may not stand there.
int drawing_error(const LossyTarget& lossy, std::size_t at, std::uint8_t index,
                  std::uint8_t wanted) {
  // Where nothing shows through, a transparent pixel must stay one and nothing else may be.
  if (lossy.under.empty() && (wanted == lossy.transparent) != (index == lossy.transparent))
    return -1;
  if (index == lossy.transparent) {
    if (lossy.under.empty()) return -1;
    return colour_error(lossy.under[at], lossy.wanted[at]);
  }
  if (index >= lossy.palette.size()) return -1;
  return colour_error(lossy.palette[index], lossy.wanted[at]);
}

}  // namespace

std::vector<std::uint8_t> encode_lzw(std::span<const std::uint8_t> indices, int min_code_size,
                                     const LossyTarget* lossy, std::vector<std::uint8_t>* drawn) {
  assert(min_code_size >= 2 && min_code_size <= 8);
  const auto clear = static_cast<std::uint16_t>(1u << min_code_size);
  const auto end = static_cast<std::uint16_t>(clear + 1);
  std::vector<std::uint8_t> out;
  out.reserve(indices.size() / 2 + 16);
  BitPacker packer(out);
  StringTable table(clear);
  int width = min_code_size + 1;
  std::uint16_t next = end + 1;
  if (drawn) drawn->assign(indices.begin(), indices.end());

  packer.put(clear, width);
  if (indices.empty()) {
    packer.put(end, width);
    packer.flush();
    return out;
  }
  std::uint16_t current = indices[0];
  for (std::size_t at = 1; at < indices.size(); ++at) {
    const std::uint8_t index = indices[at];
    if (auto code = table.find(current, index); code != kNone) {
      current = code;
      continue;
    }
    if (lossy) {
      // The child that draws closest to what is wanted, within the bound.
      std::uint16_t best = kNone;
      int best_error = lossy->max_error + 1;
      for (auto child = table.first_child(current); child != kNone;
           child = table.next_sibling(child)) {
        const int error = drawing_error(*lossy, at, table.last_index(child), index);
        if (error >= 0 && error < best_error) {
          best = child;
          best_error = error;
        }
      }
      if (best != kNone) {
        if (drawn) (*drawn)[at] = table.last_index(best);
        current = best;
        continue;
      }
    }
    packer.put(current, width);
    if (next < kMaxCodes) {
      table.add(current, index, next);
      // The decoder, one code behind, widens once it has made the code that needs the bit.
      if (next == (1u << width) && width < 12) ++width;
      ++next;
    } else {
      // A full table starts over; the string in hand is written with the old width first.
      packer.put(clear, width);
      table.reset();
      width = min_code_size + 1;
      next = end + 1;
    }
    current = index;
  }
  packer.put(current, width);
  packer.put(end, width);
  packer.flush();
  return out;
}

}  // namespace zelvo::core::gif
