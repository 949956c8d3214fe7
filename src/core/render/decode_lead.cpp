#include "core/render/decode_lead.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/decode_findings.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/source_description.hpp"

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

namespace {

// Calls `on_line` with each line of `text`, without its line feed, until it returns true;
// whether one did.
template <typename OnLine>
bool any_line(std::string_view text, OnLine&& on_line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (on_line(text.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool log_reports_damaged_decode(std::string_view log) {
  return any_line(log, [](std::string_view line) { return reports_damaged_decode(line); });
}

std::optional<double> reported_output_time(std::string_view log) {
  static const RE2 time(R"(time=(\d+):(\d\d):(\d\d(?:\.\d+)?))");
  re2::StringPiece rest(log.data(), log.size());
  int hours = 0, minutes = 0;
  double seconds = 0;
  std::optional<double> last;
  while (RE2::FindAndConsume(&rest, time, &hours, &minutes, &seconds))
    last = hours * 3600.0 + minutes * 60.0 + seconds;
  return last;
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

namespace {

// The checksums of the first frames the render's input decodes from its seek, lead and all;
// nothing when the check did not run to its end.
asio::awaitable<std::optional<std::vector<std::string>>> first_frames(const AppContext& app,
                                                                      const ExportOptions& options,
                                                                      double start, double duration,
                                                                      const RenderPart& part,
                                                                      std::stop_token stop) {
  // The render's own input options, up to its length, which the check shortens.
  auto args = build_conversion_args(options, "-", start, duration, part);
  const auto length = std::find(args.begin(), args.end(), "-t");
  if (std::distance(length, args.end()) < 4) co_return std::nullopt;
  const std::string input = *(length + 3);
  args.erase(length, args.end());
  args.insert(args.end(), {"-t", "0.500", "-i", input, "-an", "-map", "0:v:0", "-frames:v", "12",
                           "-f", "framemd5", "-"});
  auto command = ffmpeg_command(app);
  if (!command) co_return std::nullopt;
  for (auto& argument : args) add_arg(*command, std::move(argument));
  command->stop = stop;
  // It decodes, and filters nothing: from the file's start at worst.
  auto source = co_await describe_source(app, options.input);
  const auto limit = app.time_bounds().for_work(
      render_work(source ? &*source : nullptr, options, render_time(start) + 0.5, 0));
  auto run = co_await run_to_completion(std::move(*command), limit);
  if (!run || run->exit_code != 0) co_return std::nullopt;
  std::vector<std::string> sums;
  any_line(run->stdout_bytes, [&](std::string_view line) {
    if (!line.empty() && line.front() != '#') sums.emplace_back(line.substr(line.rfind(',') + 1));
    return false;
  });
  co_return sums;
}

}  // namespace

namespace {

// How often a render waiting for another's checks of the same file looks again, and for how long
// at most: what they find, when it holds for the whole file, comes in a few seconds.
constexpr auto kClaimPoll = std::chrono::milliseconds(50);
constexpr auto kClaimWait = std::chrono::seconds(60);

// True when `part` decodes from the start of the file, as a lead without bound would.
bool decodes_from_file_start(const ExportOptions& options, double start, double duration,
                             const RenderPart& part) {
  RenderPart whole = part;
  whole.decode_lead = 1e300;
  return build_conversion_args(options, "-", start, duration, whole) ==
         build_conversion_args(options, "-", start, duration, part);
}

}  // namespace

namespace {

// The checks themselves; `of_the_file` when what they found holds wherever the file is sought:
// two leads agreed, or none helped. That a lead reaches the file's start says only where the
// render lies.
struct CheckedDecode {
  CleanDecode clean;
  bool of_the_file = false;
};

asio::awaitable<CheckedDecode> check_clean_decode(const AppContext& app,
                                                  const ExportOptions& options, double start,
                                                  double duration, RenderPart part,
                                                  std::stop_token stop) {
  std::vector<RenderPart> leads{part};
  while (auto longer = with_longer_decode_lead(options, start, duration, leads.back()))
    leads.push_back(*longer);
  auto shown = co_await first_frames(app, options, start, duration, leads.front(), stop);
  // The shortest lead after which the check decoded pictures at all.
  std::optional<std::size_t> pictured;
  if (shown && !shown->empty()) pictured = 0;
  for (std::size_t i = 0; i + 1 < leads.size() && !stop.stop_requested(); ++i) {
    auto further = co_await first_frames(app, options, start, duration, leads[i + 1], stop);
    if (shown && further && !shown->empty() && *shown == *further)
      co_return CheckedDecode{{leads[i]}, true};
    if (!pictured && further && !further->empty()) pictured = i + 1;
    shown = std::move(further);
  }
  // A decode from the start of the file is what the picture is.
  if (decodes_from_file_start(options, start, duration, leads.back()))
    co_return CheckedDecode{{leads.back()}, false};
  // Every lead decodes damage of its own: the first that shows a picture is as good as any.
  if (pictured) co_return CheckedDecode{{leads[*pictured], true}, true};
  // No picture at all short of the file's start (a decoder that waits for a key frame it never
  // finds): only a decode from there shows one.
  RenderPart whole = part;
  whole.decode_lead = 1e300;
  co_return CheckedDecode{{whole}, true};
}

}  // namespace

asio::awaitable<CleanDecode> with_clean_decode(const AppContext& app, const ExportOptions& options,
                                               double start, double duration, RenderPart part,
                                               std::stop_token stop) {
  auto known = known_decode_finding(options.input);
  // Renders of the same file side by side wait for the one that checks it, once: when what it
  // found holds only where it looked, each then checks for itself, all at once.
  auto claim = known ? std::optional<DecodeCheckClaim>{} : DecodeCheckClaim::claim(options.input);
  if (!known && !claim) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::chrono::milliseconds waited{0};
         !stop.stop_requested() && waited < kClaimWait && decode_check_claimed(options.input);
         waited += kClaimPoll) {
      pause.expires_after(kClaimPoll);
      co_await pause.async_wait(asio::use_awaitable);
    }
    known = known_decode_finding(options.input);
  }
  if (known) {
    part.decode_lead = std::max(part.decode_lead, known->decode_lead);
    co_return CleanDecode{part, known->damaged_source};
  }
  auto found = co_await check_clean_decode(app, options, start, duration, part, stop);
  // A stopped check found nothing.
  if (found.of_the_file && !stop.stop_requested())
    remember_decode_finding(options.input,
                            {found.clean.part.decode_lead, found.clean.damaged_source});
  co_return found.clean;
}

asio::awaitable<std::optional<RenderPart>> plan_after_damage(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& part, std::stop_token stop, std::function<void()> damaged_source) {
  if (stop.stop_requested()) co_return std::nullopt;
  auto clean = co_await with_clean_decode(app, options, start, duration, part, stop);
  if (clean.damaged_source && damaged_source) damaged_source();
  if (clean.part.decode_lead == part.decode_lead) co_return std::nullopt;
  co_return std::move(clean.part);
}

}  // namespace zelvo::core
