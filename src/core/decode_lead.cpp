#include "core/decode_lead.hpp"

#include <re2/re2.h>

namespace zelvo::core {

bool reports_damaged_decode(std::string_view line) {
  // What ffmpeg 5.1's inter-frame decoders print, at the default log level, when decoding
  // starts at a frame whose references it never saw; the context names the decoder.
  static const RE2 damaged(
      R"(^\[(?:h264|hevc|mpeg4|mpeg2video|mpeg1video|h263|vc1|wmv3|vp8|vp9|av1|msmpeg4v3) @ )"
      R"(0x[0-9a-f]+\] .*(?:error while decoding|reference picture missing|)"
      R"(Missing reference picture|unref short failure|POCs unavailable|)"
      R"(Could not find ref with POC|Error constructing the frame RPS|concealing|)"
      R"(ac-tex damaged|MVs not available|Error at MB|first frame is no keyframe))"
      R"(|corrupt decoded frame in stream)");
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), damaged);
}

bool log_reports_damaged_decode(std::string_view log) {
  while (!log.empty()) {
    const auto end = log.find('\n');
    if (reports_damaged_decode(log.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return false;
}

std::optional<RenderPart> with_longer_decode_lead(const ExportOptions& options, double start,
                                                  double duration, const RenderPart& part) {
  // The builder caps the lead at the seek; a lead it caps to the same list is no retry.
  const auto now = build_conversion_args(options, "-", start, duration, part);
  for (double lead : kDecodeLeads) {
    if (lead <= part.decode_lead) continue;
    RenderPart longer = part;
    longer.decode_lead = lead;
    if (build_conversion_args(options, "-", start, duration, longer) != now) return longer;
  }
  return std::nullopt;
}

}  // namespace zelvo::core
