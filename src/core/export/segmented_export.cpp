#include "core/export/segmented_export.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/export/apng_join.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/export/gif_join.hpp"
#include "core/export/palette_file_render.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/shown_frame.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/pipe.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/decode_lead.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

// The join copies the parts into one file: a few hundredths of a second a megabyte.
constexpr double kJoinShare = 0.01;

// One full-colour APNG frame encoded, against one frame decoded, scaled and written to a file,
// timed on 1080p with grain at 480 px: 8.6.
constexpr double kFullColourPartFrame = 8.0;

// One bar over every pass. In a pass of parts at once each part's ratio counts by its length.
// `report` is the export's bar, which only moves forward.
class CombinedProgress {
 public:
  CombinedProgress(std::function<void(double)> report, std::vector<double> weights)
      : report_(std::move(report)), weights_(std::move(weights)), ratios_(weights_.size(), 0.0) {}

  // The passes that follow report into [from, to] of the bar.
  void pass(double from, double to) {
    std::lock_guard lock(mutex_);
    from_ = from;
    to_ = to;
    std::fill(ratios_.begin(), ratios_.end(), 0.0);
  }

  void whole(double ratio) {
    std::lock_guard lock(mutex_);
    send_locked(ratio);
  }

  void part(std::size_t index, double ratio) {
    std::lock_guard lock(mutex_);
    ratios_[index] = std::max(ratios_[index], ratio);
    double done = 0;
    for (std::size_t i = 0; i < ratios_.size(); ++i) done += weights_[i] * ratios_[i];
    send_locked(done);
  }

 private:
  void send_locked(double ratio) {
    report_(std::clamp(from_ + (to_ - from_) * std::clamp(ratio, 0.0, 1.0), 0.0, 1.0));
  }

  const std::function<void(double)> report_;
  const std::vector<double> weights_;
  std::mutex mutex_;
  double from_ = 0, to_ = 1;
  std::vector<double> ratios_;
};

using PartResult = std::pair<std::size_t, std::expected<ExportChildLog, ExportFailure>>;

// A seek of the split render started decoding where the decoder reported damage. Each part
// seeks elsewhere and some then decode nothing at all; the export renders in one run instead.
ExportFailure damaged_decode() {
  auto failure = conversion_failure("");
  failure.damaged_decode = true;
  return failure;
}

ExportFailure cancelled() {
  return ExportFailure{kCancelled, true};
}

// A run that should have written a file left nothing: its folder went away under it, or it
// found no frame to write.
ExportFailure nothing_written(const fs::path& dir) {
  std::error_code error;
  const bool gone = !fs::is_directory(dir, error);
  auto failure = conversion_failure(gone ? kTemporaryFolderGone : kIncompleteAnimation);
  failure.write_error = gone;
  return failure;
}

ExportFailure join_failure(const std::string& reason) {
  return conversion_failure(kJoinFailed + reason);
}

// What one ffmpeg of an export is given to run: see run_export_child.
struct ChildRun {
  std::vector<std::string> args;
  double duration = 0;
  std::function<void(double)> on_progress = [](double) {};
  bool frame_log = false;
  RenderWeight weight = RenderWeight::whole;
  UniqueFd stdin_from, stdout_to;
};

// Runs `child` as a task of its own, whose outcome, a thrown error included, goes to `results`
// as number `index`: whoever awaits the children hears of each exactly once.
void spawn_child(const AppContext& app, ConversionState::Export& run,
                 std::shared_ptr<EventQueue<PartResult>> results, std::size_t index, ChildRun child,
                 std::stop_token stop) {
  asio::co_spawn(
      app.executor(),
      [&app, &run, results, index, stop, child = std::move(child),
       running = app.tasks().start()]() mutable -> asio::awaitable<void> {
        std::expected<ExportChildLog, ExportFailure> result;
        try {
          result =
              co_await run_export_child(app, run, std::move(child.args), child.duration,
                                        child.on_progress, stop, child.frame_log, child.weight,
                                        std::move(child.stdin_from), std::move(child.stdout_to));
        } catch (const std::exception& e) {
          result = std::unexpected(conversion_failure(e.what()));
        }
        results->push({index, std::move(result)});
      },
      asio::detached);
}

// Runs one ffmpeg per argument list, all at once, each as a part of the queue, and awaits
// every one, even after a failure, so that no ffmpeg still writes into a file that is about to
// be removed. The first failure, if any, and the parts whose decoder reported damage. A failing
// part stops the others at once, whatever it left: the export then runs once instead, or
// fails, and what they would render is of no use either way.
struct PartsOutcome {
  std::optional<ExportFailure> failure;
  std::vector<std::size_t> damaged;
};
asio::awaitable<PartsOutcome> run_parts(const AppContext& app, ConversionState::Export& run,
                                        std::vector<std::vector<std::string>> commands,
                                        const std::vector<double>& lengths,
                                        std::shared_ptr<CombinedProgress> progress,
                                        std::stop_token stop) {
  auto results = std::make_shared<EventQueue<PartResult>>();
  // The parts' own stop: it ends them all without cancelling the export, which may still run
  // once as a whole; a cancel of the export reaches them through it.
  std::stop_source parts_stop;
  std::stop_callback cancelled(stop, [&parts_stop] { parts_stop.request_stop(); });
  std::vector<fs::path> outputs;
  for (const auto& command : commands) outputs.push_back(command.back());
  for (std::size_t k = 0; k < commands.size(); ++k) {
    ChildRun part;
    part.args = with_progress(std::move(commands[k]));
    part.duration = lengths[k];
    part.on_progress = [progress, k](double r) { progress->part(k, r); };
    part.weight = RenderWeight::part;
    spawn_child(app, run, results, k, std::move(part), parts_stop.get_token());
  }
  PartsOutcome parts;
  for (std::size_t done = 0; done < commands.size(); ++done) {
    auto result = co_await results->async_pop(asio::use_awaitable);
    if (!result) continue;
    const auto& [k, outcome] = *result;
    // A part that should have had frames and wrote none: the decoder may have waited, without a
    // word, for a picture it could decode.
    const bool cancelled = !outcome && outcome.error().cancelled;
    if (reports_damage(outcome) || (!cancelled && holds_no_frame_at(outputs[k])))
      parts.damaged.push_back(k);
    if (outcome) continue;
    // The first failure, not the stops it caused in the others.
    if (!parts.failure) parts.failure = outcome.error();
    parts_stop.request_stop();
  }
  co_return parts;
}

// A file name pattern of the segment muxer for the files dir/<stem><n><suffix>: a percent sign
// of the directory's own is written twice.
std::string numbered_file_pattern(const fs::path& dir, const std::string& stem,
                                  const std::string& suffix) {
  std::string pattern;
  for (char c : (dir / stem).string()) pattern += c == '%' ? std::string("%%") : std::string(1, c);
  return pattern + "%d" + suffix;
}

// The frames run and the palette pass it feeds through a pipe, side by side, under the frames
// run's one slot. Each ends when the other does, through the pipe: the palette pass reads the
// end of its input, the frames run a pipe with no reader. So neither stops the other, and the
// frames run's damaged decoding can still be checked. The frames run's standard output is the
// pipe, so its progress is the palette pass's frame log.
struct BesideOutcome {
  std::expected<ExportChildLog, ExportFailure> frames, palette;
};
asio::awaitable<BesideOutcome> run_beside(const AppContext& app, ConversionState::Export& run,
                                          std::vector<std::string> frames_args,
                                          std::vector<std::string> palette_args, double duration,
                                          std::function<void(double)> report, Pipe pipe,
                                          std::stop_token stop) {
  auto results = std::make_shared<EventQueue<PartResult>>();
  ChildRun frames, palette;
  frames.args = std::move(frames_args);
  frames.duration = palette.duration = duration;
  frames.stdout_to = std::move(pipe.write_end);
  palette.args = std::move(palette_args);
  palette.on_progress = std::move(report);
  palette.frame_log = true;
  palette.weight = RenderWeight::beside;
  palette.stdin_from = std::move(pipe.read_end);
  spawn_child(app, run, results, 0, std::move(frames), stop);
  spawn_child(app, run, results, 1, std::move(palette), stop);
  BesideOutcome outcome;
  for (std::size_t done = 0; done < 2; ++done) {
    auto result = co_await results->async_pop(asio::use_awaitable);
    if (!result) continue;
    auto& [index, ended] = *result;
    (index == 0 ? outcome.frames : outcome.palette) = std::move(ended);
  }
  co_return outcome;
}

bool has_content(const fs::path& file) {
  std::error_code error;
  return fs::file_size(file, error) > 0 && !error;
}

// What every pass of one split export needs.
struct SplitJob {
  const AppContext& app;
  ConversionState::Export& run;
  const ExportOptions& options;
  double duration;
  fs::path dir;  // the private temporary directory
  std::stop_token stop;

  bool cancelled() const { return run.cancelled() || stop.stop_requested(); }

  // True when `plan`, whose decoder reported damage (or wrote no frame), decodes other frames
  // from its seek than from earlier: its seek landed where decoding cannot start.
  asio::awaitable<bool> seek_needs_lead(const RenderPart& plan) const {
    if (cancelled()) co_return false;
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<void()> noted = [&run = run] { run.note_damaged_source(); };
    auto again =
        co_await plan_after_damage(app, options, options.start, duration, plan, stop, noted);
    co_return again.has_value();
  }

  std::vector<std::string> args(const std::string& destination, const RenderPart& plan) const {
    return build_conversion_args(options, destination, options.start, duration, plan);
  }
};

// The frames decoded once: one run decodes and scales the selection into a file per part. With
// a palette (`palette_file`) it hands the same frames through a pipe to the palette pass, which
// reads them as they come. Gives the files that hold frames, the first ones; a source that ends
// before the selection leaves the last ones without.
asio::awaitable<std::expected<std::vector<std::unique_ptr<TempFile>>, ExportFailure>>
decode_frames_once(const SplitJob& job, const std::vector<RenderPart>& parts,
                   const fs::path* palette_file, std::function<void(double)> report) {
  const std::string stem = temp_file_name(next_temp_number(), "-frames-");
  std::vector<std::unique_ptr<TempFile>> files;
  for (std::size_t k = 0; k < parts.size(); ++k)
    files.push_back(std::make_unique<TempFile>(job.dir / (stem + std::to_string(k) + ".nut")));
  RenderPart frames;
  RenderPart::DecodedFrames into_files;
  for (std::size_t k = 1; k < parts.size(); ++k)
    into_files.file_starts.push_back(parts[k].first_frame);
  frames.kind = std::move(into_files);
  frames.first_frame = frames.lead_frames = parts.front().first_frame;
  frames.square_pixels = parts.front().square_pixels;
  // Named, not temporaries, as everything handed to a co_await here.
  auto frames_args = job.args(numbered_file_pattern(job.dir, stem, ".nut"), frames);
  std::expected<ExportChildLog, ExportFailure> decoded, palette;
  if (palette_file) {
    RenderPart pass;
    pass.kind = RenderPart::PaletteImage{};
    pass.frames_from_stdin = true;
    auto pipe = make_pipe();
    if (!pipe) co_return std::unexpected(conversion_failure(pipe.error()));
    auto palette_args = with_progress(job.args(palette_file->string(), pass));
    auto outcome =
        co_await run_beside(job.app, job.run, std::move(frames_args), std::move(palette_args),
                            job.duration, std::move(report), std::move(*pipe), job.stop);
    decoded = std::move(outcome.frames);
    palette = std::move(outcome.palette);
  } else {
    frames_args = with_progress(std::move(frames_args));
    decoded = co_await run_export_child(job.app, job.run, std::move(frames_args), job.duration,
                                        std::move(report), job.stop);
  }
  if (reports_damage(decoded) && co_await job.seek_needs_lead(frames))
    co_return std::unexpected(damaged_decode());
  // A palette pass that failed first leaves the frames run writing into a pipe with no
  // reader: its own failure then only says so.
  const bool reader_gone =
      !decoded && !palette && decoded.error().text.find("Broken pipe") != std::string::npos;
  if (!decoded && !reader_gone) co_return std::unexpected(decoded.error());
  if (job.cancelled()) co_return std::unexpected(cancelled());
  // The segment muxer starts a file with its first frame: the ones past the picture's end are
  // never written.
  std::size_t kept = 0;
  while (kept < files.size() && has_content(files[kept]->path())) ++kept;
  // No frame at all where the selection has some (the palette pass then finds no frame in
  // its input, and the files hold a header alone): a seek the decoder waited after without a
  // word, which one run checks and decodes from further back.
  if (kept == 0 || (decoded && !palette && !palette.error().cancelled))
    co_return std::unexpected(damaged_decode());
  if (!palette) co_return std::unexpected(palette.error());
  if (palette_file && !has_content(*palette_file))
    co_return std::unexpected(nothing_written(job.dir));
  files.resize(kept);
  co_return files;
}

// The palette of the whole selection, from the source.
asio::awaitable<std::expected<void, ExportFailure>> palette_from_source(
    const SplitJob& job, const RenderPart& first, const fs::path& palette_file,
    std::function<void(double)> report) {
  RenderPart pass;
  pass.kind = RenderPart::PaletteImage{};
  pass.first_frame = pass.lead_frames = first.first_frame;
  pass.square_pixels = first.square_pixels;
  auto args = with_progress(job.args(palette_file.string(), pass));
  auto done = co_await run_export_child(job.app, job.run, std::move(args), job.duration,
                                        std::move(report), job.stop, true);
  const bool stopped = !done && done.error().cancelled;
  if ((reports_damage(done) || (!stopped && !has_content(palette_file))) &&
      co_await job.seek_needs_lead(pass))
    co_return std::unexpected(damaged_decode());
  if (!done) co_return std::unexpected(done.error());
  if (!has_content(palette_file)) co_return std::unexpected(nothing_written(job.dir));
  co_return std::expected<void, ExportFailure>{};
}

// The parts' files joined into `output`, each checked to hold the frames its plan gave it.
asio::awaitable<std::expected<void, ExportFailure>> join_parts(
    const SplitJob& job, const std::vector<RenderPart>& parts,
    const std::vector<std::unique_ptr<TempFile>>& files, const fs::path& output,
    CombinedProgress& progress) {
  const bool gif = job.options.format == OutputFormat::gif;
  const double fps = render_fps(job.options.fps);
  // The frames each later part renders ahead of its own, repeating the end of the one before.
  const std::uint32_t repeated = parts.size() > 1 ? parts[1].kept_lead : 0;
  std::vector<fs::path> rendered;
  for (const auto& file : files) rendered.push_back(file->path());
  const auto still_delay =
      std::pair<std::uint16_t, std::uint16_t>(1, static_cast<std::uint16_t>(fps));
  // The join stops between frames on a cancel, which then wins over what it wrote.
  progress.pass(1 - kJoinShare, 1);
  const double joined_frames = std::max(1.0, job.duration * fps);
  const std::function<bool(std::uint32_t)> keep_going = [&](std::uint32_t copied) {
    if (copied % 16 == 0) progress.whole(std::min(copied / joined_frames, 0.99));
    return !job.cancelled();
  };
  auto counts = gif ? join_gif(rendered, output, repeated, keep_going)
                    : join_apng(rendered, output, still_delay, repeated, keep_going);
  if (!keep_going(0)) co_return std::unexpected(cancelled());
  if (!counts) co_return std::unexpected(join_failure(counts.error()));
  for (std::size_t k = 0; k + 1 < rendered.size(); ++k) {
    // The first part lacks the grid points before the first source frame, as one run does.
    const std::uint32_t expected = parts[k].frame_count.value_or(0) + (k > 0 ? repeated : 0);
    if (k == 0 ? (*counts)[k] == 0 || (*counts)[k] > expected : (*counts)[k] != expected)
      co_return std::unexpected(join_failure(kIncompletePart));
  }
  co_return std::expected<void, ExportFailure>{};
}

}  // namespace

double first_pass_share(bool decode_once, std::size_t parts, bool full_colour) {
  if (full_colour && !decode_once) return 0;  // the parts alone: no pass before them
  // One frame of the parts on one core, against one frame of the pass before them, timed on
  // 720p with grain and clean 1080p at 480 and 960 px. Decoded once, the parts only map colours
  // and encode: 0.4 to 1.2, grain the cheapest next to its palette. Decoded twice, they decode
  // the source again: 0.85 to 1.6.
  // In full colour they only encode, which costs several times the decoding and scaling.
  const double part_frame = full_colour ? kFullColourPartFrame : decode_once ? 0.7 : 1.2;
  // The pass before runs alone, the parts side by side.
  return (1 - kJoinShare) / (1 + part_frame / static_cast<double>(std::max<std::size_t>(parts, 1)));
}

bool decodes_once(const ExportOptions& options, const VideoDescription* source, double duration,
                  const fs::path& temp_dir) {
  const std::uint64_t bytes = buffered_frame_bytes(options, source, duration);
  const std::uint64_t bound = held_in_memory(temp_dir) ? kOneRunFrameBytes : kFrameFilesBytes;
  if (bytes > bound) return false;
  std::error_code error;
  const auto space = fs::space(temp_dir, error);
  // Twice the frames: room for what else writes there meanwhile, the animation among them.
  return !error && space.available / 2 >= bytes;
}

std::uint64_t parts_bytes(const ExportOptions& options, const VideoDescription* source,
                          double duration) {
  const std::uint64_t frames = buffered_frame_bytes(options, source, duration);
  return options.format == OutputFormat::gif || options.apng_palette ? frames / 4 : frames;
}

asio::awaitable<std::expected<std::string, ExportFailure>> render_in_segments(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    double duration, std::vector<RenderPart> parts, bool decode_once, const fs::path& parts_dir,
    const fs::path& output, std::function<void(double)> report, std::stop_token stop) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(conversion_failure(dir.error()));
  const SplitJob job{app, run, options, duration, *dir, stop};
  const bool palette = options.format == OutputFormat::gif || options.apng_palette;
  const double fps = render_fps(options.fps);

  std::vector<double> lengths, weights;
  for (const auto& part : parts) {
    double seconds = part.frame_count ? *part.frame_count / fps : duration - part.first_frame / fps;
    lengths.push_back(std::max(seconds, 1 / fps));
  }
  double total = 0;
  for (double length : lengths) total += length;
  for (double length : lengths) weights.push_back(length / total);
  auto progress = std::make_shared<CombinedProgress>(report, std::move(weights));
  const double first_share = first_pass_share(decode_once, parts.size(), !palette);

  std::unique_ptr<TempFile> palette_file;
  if (palette)
    palette_file =
        std::make_unique<TempFile>(*dir / temp_file_name(next_temp_number(), "-palette.png"));
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<void(double)> first_pass_report = [progress](double r) { progress->whole(r); };
  std::vector<std::unique_ptr<TempFile>> frame_files;
  progress->pass(0, first_share);
  if (decode_once) {
    const fs::path* palette_path = palette ? &palette_file->path() : nullptr;
    auto decoded = co_await decode_frames_once(job, parts, palette_path, first_pass_report);
    if (!decoded) co_return std::unexpected(decoded.error());
    frame_files = std::move(*decoded);
    parts.resize(frame_files.size());
    lengths.resize(frame_files.size());
    // Each part reads its own file, after the end of the one before for the frames of its
    // lead that it renders too. What the files hold was trimmed when they were written.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) parts[k].frame_files.push_back(frame_files[k - 1]->path().string());
      parts[k].frame_files.push_back(frame_files[k]->path().string());
    }
  } else if (palette) {
    auto made =
        co_await palette_from_source(job, parts.front(), palette_file->path(), first_pass_report);
    if (!made) co_return std::unexpected(made.error());
  }
  if (palette)
    for (auto& part : parts) part.kind = RenderPart::OntoPalette{palette_file->path().string()};
  progress->pass(first_share, 1 - kJoinShare);

  // Hidden where the user looks, beside the destination, and noted for a later run to remove.
  const bool beside = parts_dir != *dir;
  const std::string suffix = file_suffix_for(options.format);
  std::vector<std::unique_ptr<TempFile>> files;
  std::vector<std::vector<std::string>> commands;
  for (const auto& part : parts) {
    files.push_back(beside ? app.temp_dir().noted_file_in(parts_dir, suffix)
                           : std::make_unique<TempFile>(
                                 parts_dir / temp_file_name(next_temp_number(), suffix)));
    commands.push_back(job.args(files.back()->path().string(), part));
  }
  auto outcome = co_await run_parts(app, run, std::move(commands), lengths, progress, stop);
  if (job.cancelled()) co_return std::unexpected(cancelled());
  for (std::size_t k : outcome.damaged)
    if (co_await job.seek_needs_lead(parts[k])) co_return std::unexpected(damaged_decode());
  if (outcome.failure) {
    // ffmpeg only says that it could not write its part. A folder gone is final: one run
    // would not tell the user more.
    if (std::error_code error; !fs::is_directory(*dir, error)) {
      outcome.failure->text += std::string("\n") + kTemporaryFolderGone;
      outcome.failure->write_error = true;
    }
    co_return std::unexpected(*outcome.failure);
  }
  frame_files.clear();  // no longer needed: their room goes back before the join writes
  // Every part was planned within the picture: one without a frame is a failure.
  for (const auto& file : files)
    if (holds_no_frame_at(file->path()) || !has_content(file->path()))
      co_return std::unexpected(nothing_written(*dir));

  auto joined = co_await join_parts(job, parts, files, output, *progress);
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::string();
}

}  // namespace zelvo::core
