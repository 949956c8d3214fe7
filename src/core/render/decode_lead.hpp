#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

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

// Where the output of a run ended, in seconds, from the last "time=" of ffmpeg's closing
// report; for a one-frame render, where its frame starts after the seek point.
std::optional<double> reported_output_time(std::string_view log);

// A one-frame render whose frame starts this late after the seek: the decoder may have
// waited, without a word, for a picture it could decode (a key frame, a recovery point), or
// the video has a gap there. with_clean_decode tells the two apart.
inline constexpr double kLateFirstFrame = 0.5;

// The leads tried after a damaged decode, in seconds: a typical distance between real key
// frames, a long one, then the longest, which near the start of the file decodes from there.
// None goes further back: a source damaged throughout (a broadcast capture with errors)
// decodes damage after any seek, and decoding it from its start would make every render's
// cost grow with where it lies in the file.
inline constexpr double kDecodeLeads[] = {2.0, 10.0, 30.0};

// `part` with the next lead of kDecodeLeads that changes the command line; nothing once the
// leads are all tried or one reaches the start of the file (or the render starts there, with no
// seek to redo).
std::optional<RenderPart> with_longer_decode_lead(const ExportOptions& options, double start,
                                                  double duration, const RenderPart& part);

struct CleanDecode {
  RenderPart part;
  // No lead made the picture clean: the source itself is damaged there, and `part` is the plain
  // render's.
  bool damaged_source = false;
};

// `part` with the shortest lead (none, or one of kDecodeLeads) from which the render decodes
// what a decode from further back decodes: the same first frames, half a second of them, which
// is what a render after the lead shows. Open GOPs print damage for frames before the seek
// point only, and keep no lead; a seek to a frame that cannot be decoded on its own does not
// match, and a lead that reaches the start of the file needs no check. When no two leads agree
// and none reaches the start, every lead decodes damage of its own: the plain render is kept,
// as no lead makes the picture clean. Called only after a render reported damage or no frame,
// so clean files never pay for it; the checks only decode, at most 30 s before the render's
// start, half a second each.
asio::awaitable<CleanDecode> with_clean_decode(const AppContext& app, const ExportOptions& options,
                                               double start, double duration, RenderPart part,
                                               std::stop_token stop = {});

// After a render of `part` reported damage, or wrote no frame where one was due: the plan to
// render it again with, when a decode from further back settles on other frames than its seek
// does (with_clean_decode); nothing when the render stands as it is. `damaged_source` is told
// when no lead makes the picture clean.
asio::awaitable<std::optional<RenderPart>> plan_after_damage(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& part, std::stop_token stop, std::function<void()> damaged_source = {});

}  // namespace zelvo::core
