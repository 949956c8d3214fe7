#include "core/export/apng_join.hpp"

#include <zlib.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/buffered_file.hpp"
#include "core/messages.hpp"

namespace zelvo::core {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kFrameControlSize = 26;
constexpr std::uint8_t kBlendSource = 0;
constexpr std::uint8_t kDisposeNone = 0;

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::string be32_bytes(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Writes chunks, each with its CRC computed over type and data as they are written.
class ChunkWriter {
 public:
  explicit ChunkWriter(FileWriter& out) : out_(out) {}

  void begin(std::string_view type, std::uint32_t length) {
    out_.write(be32_bytes(length));
    crc_ = ::crc32(0, nullptr, 0);
    data(type);
  }
  void data(std::string_view bytes) {
    if (bytes.empty()) return;  // zlib treats a null buffer as a request to start over
    out_.write(bytes);
    crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uInt>(bytes.size()));
  }
  void end() { out_.write(be32_bytes(static_cast<std::uint32_t>(crc_))); }
  void whole(std::string_view type, std::string_view bytes) {
    begin(type, static_cast<std::uint32_t>(bytes.size()));
    data(bytes);
    end();
  }

 private:
  FileWriter& out_;
  uLong crc_ = 0;
};

struct ChunkHeader {
  std::uint32_t length;
  std::string type;
};

ChunkHeader next_chunk(FileReader& in) {
  std::string head = in.read(8);
  return {be32(head, 0), head.substr(4)};
}

// The chunks every segment must share, so that one header serves all of their frames.
struct SharedChunks {
  std::string header, palette, transparency;
  bool operator==(const SharedChunks&) const = default;
};

// Reads past a chunk's data of `length` bytes and its CRC.
void skip_chunk(FileReader& in, std::uint32_t length) {
  in.pass(std::size_t{length} + 4, [](std::string_view) {});
}

class Joiner {
 public:
  // `keep_going` is asked before each frame written, with the frames written so far.
  Joiner(FileWriter& out, std::pair<std::uint16_t, std::uint16_t> still_delay,
         const std::function<bool(std::uint32_t)>& keep_going)
      : out_(out), chunks_(out), still_delay_(still_delay), keep_going_(keep_going) {}

  // Adds the file's frames but its first `skip_first` and its last `skip_last`; a file whose
  // first frame is kept and that is not the first file has it replace the canvas whole. The last
  // frame added leaves its picture standing (dispose none), for the next file's frames drawn
  // onto it. The file's frame count is `frames` (from frames_in).
  void add(const std::filesystem::path& path, bool first_file, std::uint32_t frames,
           std::uint32_t skip_first, std::uint32_t skip_last) {
    FileReader in(path);
    if (in.read(kSignature.size()) != kSignature) throw FileError(kNotAPng);
    SharedChunks shared;
    bool animated = false, in_frames = false, control_seen = false;
    std::uint32_t frame = 0;  // the number of the frame being read, from 1
    auto kept = [&] { return frame > skip_first && frame + skip_last <= frames; };
    for (;;) {
      ChunkHeader chunk = next_chunk(in);
      const std::string& type = chunk.type;
      if (type == "IEND") break;
      if (type == "fcTL" || type == "IDAT" || type == "fdAT") {
        if (!in_frames) start_frames(shared, first_file);
        in_frames = true;
      }
      if (type == "fcTL") {
        if (chunk.length != kFrameControlSize) throw FileError(kBadFrameControl);
        std::string control = in.read(kFrameControlSize);
        in.read(4);
        ++frame;
        control_seen = true;
        if (!kept()) continue;
        if (frame == 1 && !first_file) replace_canvas(control);
        if (frame + skip_last == frames) control[24] = static_cast<char>(kDisposeNone);
        write_frame_control(control.substr(4));
      } else if (type == "IDAT") {
        if (!control_seen) {
          // A still PNG: its one image becomes a frame. An animation whose default image is
          // not one of its frames has no place in a join.
          if (animated) throw FileError(kDefaultImageOutsideAnimation);
          ++frame;
          control_seen = true;
          if (kept()) {
            write_frame_control(still_control());
          }
        }
        if (!kept()) {
          skip_chunk(in, chunk.length);
        } else if (first_file) {
          copy(in, type, chunk.length);
        } else {
          copy_as_frame_data(in, chunk.length);
        }
      } else if (type == "fdAT") {
        if (chunk.length < 4) throw FileError(kBadFrameData);
        if (!kept()) {
          skip_chunk(in, chunk.length);
          continue;
        }
        in.read(4);  // the old sequence number
        copy_as_frame_data(in, chunk.length - 4);
      } else if (in_frames) {
        skip_chunk(in, chunk.length);  // nothing after the frames matters to a viewer
      } else if (type == "IHDR" || type == "PLTE" || type == "tRNS") {
        std::string data = in.read(chunk.length);
        in.read(4);
        (type == "IHDR"   ? shared.header
         : type == "PLTE" ? shared.palette
                          : shared.transparency) = data;
        if (first_file && type == "IHDR") chunks_.whole(type, data);
        if (first_file && type != "IHDR") pending_.emplace_back(type, data);
      } else if (type == "acTL") {
        if (chunk.length != 8) throw FileError(kBadAnimationControl);
        std::string control = in.read(8);
        in.read(4);
        // A still first file has none: the first animated one tells how often to play.
        if (plays_.empty()) plays_ = control.substr(4);
        animated = true;
      } else if (first_file) {
        std::string data = in.read(chunk.length);
        in.read(4);
        pending_.emplace_back(type, data);
      } else {
        skip_chunk(in, chunk.length);
      }
    }
    if (frame == 0) throw FileError(kSegmentWithoutFrame);
    counts_.push_back(frame);
  }

  void finish() {
    chunks_.whole("IEND", {});
    out_.flush();
    // The frame count is known only now; its place in the acTL was kept.
    std::string control = be32_bytes(frames_) + (plays_.empty() ? be32_bytes(0) : plays_);
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>("acTL"), 4);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(control.data()),
                  static_cast<uInt>(control.size()));
    out_.overwrite(animation_control_at_ + 8,
                   control + be32_bytes(static_cast<std::uint32_t>(crc)));
  }

  const std::vector<std::uint32_t>& counts() const { return counts_; }

 private:
  void start_frames(const SharedChunks& shared, bool first_file) {
    if (first_file) {
      shared_ = shared;
      animation_control_at_ = out_.position();
      chunks_.whole("acTL", std::string(8, '\0'));
      for (auto& [type, data] : pending_) chunks_.whole(type, data);
      pending_.clear();
    } else if (shared != shared_) {
      throw FileError(kSegmentHeadersDiffer);
    }
  }

  // A later segment's first frame covers the whole canvas; drawn with SOURCE it replaces what
  // the previous segment left, as it did on the empty canvas it was rendered on.
  void replace_canvas(std::string& control) {
    if (be32(control, 4) != be32(shared_.header, 0) ||
        be32(control, 8) != be32(shared_.header, 4) || be32(control, 12) != 0 ||
        be32(control, 16) != 0)
      throw FileError(kPartialFirstFrame);
    control[25] = static_cast<char>(kBlendSource);
  }

  // The frame control of a still image: the whole canvas, replaced, for the still delay.
  std::string still_control() const {
    std::string control = shared_.header.substr(0, 8) + std::string(8, '\0');
    for (std::uint16_t part : {still_delay_.first, still_delay_.second}) {
      control += static_cast<char>(part >> 8);
      control += static_cast<char>(part & 0xFF);
    }
    control += '\0';  // dispose: none
    control += static_cast<char>(kBlendSource);
    return control;
  }

  // A frame's control chunk: the frame before it is whole, so the join may stop here.
  void write_frame_control(std::string_view rest) {
    if (keep_going_ && !keep_going_(frames_)) throw FileError(kCancelled);
    write_numbered("fcTL", rest);
    ++frames_;
  }

  void write_numbered(std::string_view type, std::string_view rest) {
    chunks_.whole(type, be32_bytes(sequence_++) + std::string(rest));
  }

  void copy_as_frame_data(FileReader& in, std::uint32_t length) {
    chunks_.begin("fdAT", length + 4);
    chunks_.data(be32_bytes(sequence_++));
    in.pass(length, [&](std::string_view piece) { chunks_.data(piece); });
    in.read(4);
    chunks_.end();
  }

  void copy(FileReader& in, std::string_view type, std::uint32_t length) {
    chunks_.begin(type, length);
    in.pass(length, [&](std::string_view piece) { chunks_.data(piece); });
    in.read(4);
    chunks_.end();
  }

  FileWriter& out_;
  ChunkWriter chunks_;
  const std::pair<std::uint16_t, std::uint16_t> still_delay_;
  const std::function<bool(std::uint32_t)>& keep_going_;
  SharedChunks shared_;
  std::vector<std::pair<std::string, std::string>> pending_;  // first file's other header chunks
  std::string plays_;
  std::uint64_t animation_control_at_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint32_t frames_ = 0;
  std::vector<std::uint32_t> counts_;
};

// What a join needs to know of a file before it copies the one before: how many frames it
// holds, and how each of its first `leading` frames leaves the canvas for the next (dispose op).
struct FileFrames {
  std::uint32_t count = 0;
  std::vector<std::uint8_t> dispose;
};
FileFrames frames_in(const std::filesystem::path& path, std::uint32_t leading) {
  FileReader in(path);
  if (in.read(kSignature.size()) != kSignature) throw FileError(kNotAPng);
  FileFrames frames;
  bool control_seen = false;
  for (;;) {
    ChunkHeader chunk = next_chunk(in);
    if (chunk.type == "IEND") return frames;
    if (chunk.type == "fcTL" && chunk.length == kFrameControlSize) {
      std::string control = in.read(kFrameControlSize);
      in.read(4);
      control_seen = true;
      if (++frames.count <= leading)
        frames.dispose.push_back(static_cast<std::uint8_t>(control[24]));
      continue;
    }
    if (chunk.type == "IDAT" && !control_seen) {
      control_seen = true;
      ++frames.count;  // a still PNG's one image
    }
    skip_chunk(in, chunk.length);
  }
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> join_apng(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output,
    std::pair<std::uint16_t, std::uint16_t> still_delay, std::uint32_t repeated,
    const std::function<bool(std::uint32_t)>& keep_going) {
  try {
    if (segments.empty()) throw FileError(kNoSegment);
    // Each repeated stretch is kept once, cut where the later file goes on from a frame that
    // it encoded as left standing whole (dispose none): the earlier file stops at that frame's
    // picture, which it leaves standing too, and the later file goes on from there. The latest
    // such frame is taken; with none, the later file keeps the whole stretch from its whole
    // first frame, and the earlier file ends before it. A later file that holds nothing but the
    // stretch (the source ended there) adds nothing.
    std::vector<FileFrames> files;
    for (const auto& segment : segments) files.push_back(frames_in(segment, repeated));
    std::vector<std::uint32_t> skip_first(segments.size(), 0), skip_last(segments.size(), 0);
    for (std::size_t i = 1; i < segments.size() && repeated > 0; ++i) {
      if (files[i].count <= repeated) {
        skip_first[i] = files[i].count;
        continue;
      }
      std::uint32_t cut = repeated;
      while (cut > 0 && files[i].dispose[cut - 1] != kDisposeNone) --cut;
      skip_first[i] = cut;
      skip_last[i - 1] = repeated - cut;
    }
    FileWriter out(output);
    out.write(kSignature);
    Joiner joiner(out, still_delay, keep_going);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (skip_first[i] + skip_last[i] >= files[i].count && (i == 0 || skip_last[i] > 0))
        throw FileError(kSegmentWithoutFrame);
      joiner.add(segments[i], i == 0, files[i].count, skip_first[i], skip_last[i]);
    }
    joiner.finish();
    return joiner.counts();
  } catch (const FileError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zelvo::core
