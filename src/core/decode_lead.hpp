#pragma once

#include <optional>
#include <string_view>

#include "core/conversion_args.hpp"
#include "core/export_options.hpp"

namespace zelvo::core {

// Some files mark frames as sync points that cannot be decoded on their own (a P frame, an
// intra-refresh or open-GOP recovery point). An input seek starts decoding there, and the
// decoder then reports missing references and damaged macroblocks, or gives no picture at all
// until it recovers. A render that reports this is done again with a longer decode lead
// (RenderPart::decode_lead), up to decoding the file from its start.

// True for a line of ffmpeg's error output in which a video decoder reports a picture it could
// not decode whole: missing references, damaged or concealed macroblocks.
bool reports_damaged_decode(std::string_view line);

// True when any line of `log` does.
bool log_reports_damaged_decode(std::string_view log);

// The leads tried after a damaged decode, in seconds: a typical distance between real key
// frames, a long one, then the start of the file. Each retry only follows a run that reported
// damage, so a clean file never pays for them; the extra decoding of all of them together is
// at most 2 + 10 s of the source plus the source from its start to the render's start, and
// the frames of the lead are only decoded (dropped before the filter graph).
inline constexpr double kDecodeLeads[] = {2.0, 10.0, 1e300};

// `part` with the next lead of kDecodeLeads that changes the command line; nothing once the
// lead reaches the start of the file (or the render starts there, with no seek to redo).
std::optional<RenderPart> with_longer_decode_lead(const ExportOptions& options, double start,
                                                  double duration, const RenderPart& part);

}  // namespace zelvo::core
