/*
 * Makes an animated GIF in two passes over the same frames. In the first, count gathers colours on
 * the pool's threads; palette then fixes the colours once from those counts, unless set_palette
 * gave them. In the second, encode reads the frames again and takes each through three stages:
 * remapping to palette indices in parallel, a serial comparison with the screen to find the
 * changed rectangle, and compression in parallel, before writing them in order. State holds what
 * the passes share; counting tasks refer to its slots, so merging or clearing the counts first
 * waits for those tasks.
 */
#include "core/gif_engine/gif_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "compat/stop_token.hpp"
#include "core/gif_engine/colour_counts.hpp"
#include "core/gif_engine/gif_writer.hpp"
#include "core/gif_engine/lzw_encoder.hpp"
#include "core/gif_engine/remapper.hpp"
#include "core/gif_engine/work_pool.hpp"

namespace zelvo::core::gif {
namespace {

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// How far, as a colour error, a pixel may stay as it is on screen, and how far the compressor
// may stray from it, for a quality from 1 to 100. At 100 nothing strays.
int kept_error(int quality) {
  // Quality 80 gives s = 20 and 7 * 400 / 5 = 560.
  const int s = 100 - std::clamp(quality, 1, 100);
  return 7 * s * s / 5;
}
int lossy_error(int quality) {
  // Half of kept_error: quality 80 gives 280. Quality 99 already gives 0, since 7 / 10 rounds
  // down.
  const int s = 100 - std::clamp(quality, 1, 100);
  return 7 * s * s / 10;
}

// The centisecond at which frame k starts, rounded to the nearest, halves up.
std::uint64_t centiseconds(std::uint64_t frame, std::uint32_t fps) {
  // At 30 fps frames 1, 2 and 3 start at 230 / 60 = 3, 430 / 60 = 7 and 630 / 60 = 10. fps must
  // not be 0, which frame_delay sees to.
  return (200 * frame + fps) / (2 * std::uint64_t{fps});
}

// A frame ready to be compressed: the rectangle that changed, what to draw there, and what the
// compressor may draw instead.
struct Drawing {
  std::size_t index = 0;
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<std::uint8_t> indices;
  // One entry for each pixel of the rectangle, in step with indices; under stays empty when a
  // whole frame is drawn.
  std::vector<Rgb> wanted, under;
};

}  // namespace

// The delay is the gap between two rounded starts, so rounding errors do not add up: at 30 fps the
// delays run 3, 4, 3. The last of two or more frames repeats the delay of the one before it: of
// three frames, the third gets 4, not 3. The cap is the largest value a GIF's 16-bit delay can
// hold.
std::uint16_t frame_delay(std::uint64_t index, std::uint64_t frames, std::uint32_t fps) {
  fps = std::max(fps, 1u);
  if (frames >= 2 && index + 1 >= frames) index = frames - 2;
  const std::uint64_t delay = centiseconds(index + 1, fps) - centiseconds(index, fps);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(delay, 65535));
}

struct GifEncoder::State {
  explicit State(const GifEncoderSettings& s)
      : settings(s), pool(std::max(1u, s.threads)), counts(pool.size()) {
    for (auto& c : counts) c = std::make_unique<Slot>();
  }

  // Frames are dealt out to the slots in turn, and two tasks may meet on one, hence the mutex.
  // Slots are held by pointer because a mutex cannot move and tasks keep references to them.
  struct Slot {
    std::mutex mutex;
    ColourCounts counts;
  };

  std::size_t pixels() const {
    return static_cast<std::size_t>(settings.width) * static_cast<std::size_t>(settings.height);
  }

  // Waits for the oldest counting task while too many are in flight.
  void bound_counting(std::size_t most) {
    while (counting.size() > most) {
      // get() also rethrows here what a counting task threw.
      counting.front().get();
      counting.pop_front();
    }
  }

  GifEncoderSettings settings;
  WorkPool pool;
  std::vector<std::unique_ptr<Slot>> counts;
  std::deque<std::future<void>> counting;
  Frame previous;
  std::uint64_t frames = 0;
  std::uint64_t first_grid_point = 0;
  std::optional<std::vector<Rgb>> palette;

  std::mutex remappers_mutex;
  // Those not in use at the moment; a remapping task takes one out and puts it back.
  std::vector<std::unique_ptr<Remapper>> remappers;
};

GifEncoder::GifEncoder(const GifEncoderSettings& settings)
    : state_(std::make_unique<State>(settings)) {}

// Members are destroyed in reverse order, the slots before the pool, so no counting task may still
// be running by then.
GifEncoder::~GifEncoder() {
  if (state_) state_->bound_counting(0);
}

// Call it in frame order and from one thread, as previous and frames have no lock. The pixels are
// copied, so the caller may reuse its buffer at once, and the copy is shared with the next frame's
// task, which compares against it. At most two tasks per pool thread stay in flight, which bounds
// the copies held.
void GifEncoder::count(std::span<const std::uint8_t> rgba) {
  State& s = *state_;
  // Once the palette is fixed, a frame is only one more to draw.
  if (s.palette) {
    ++s.frames;
    return;
  }
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(rgba.begin(), rgba.end());
  Frame previous = std::exchange(s.previous, frame);
  State::Slot& slot = *s.counts[s.frames % s.counts.size()];
  s.counting.push_back(s.pool.submit([frame, previous, &slot] {
    std::lock_guard lock(slot.mutex);
    slot.counts.add_frame(*frame, previous ? std::span<const std::uint8_t>(*previous)
                                           : std::span<const std::uint8_t>());
  }));
  ++s.frames;
  s.bound_counting(2 * s.pool.size());
}

std::uint64_t GifEncoder::counted() const {
  return state_->frames;
}

// Slot 0 is merged into without its mutex, so the counting tasks must be done first. Once a
// palette is set the slots are gone and only the number of frames still matters.
void GifEncoder::add_counted(const ColourCounts& counts, std::uint64_t frames) {
  State& s = *state_;
  s.frames += frames;
  if (s.palette) return;
  s.bound_counting(0);
  s.counts[0]->counts.merge(counts);
}

// The first call ends the counting: it waits for the tasks, merges all slots into slot 0,
// quantises and drops the counts. Later calls return the same palette, and frames counted after it
// no longer affect the colours.
const std::vector<Rgb>& GifEncoder::palette() {
  State& s = *state_;
  if (s.palette) return *s.palette;
  s.bound_counting(0);
  s.previous.reset();
  for (std::size_t k = 1; k < s.counts.size(); ++k) s.counts[0]->counts.merge(s.counts[k]->counts);
  // One entry is kept for transparency: unchanged pixels, and a transparent source's.
  s.palette = quantise_palette(s.counts[0]->counts, std::clamp(s.settings.colours, 2, 256) - 1);
  s.counts.clear();
  return *s.palette;
}

// Replaces the counting's result. The palette may hold at most 255 colours, because encode gives
// the index after the last one to transparency and keeps it in a byte.
void GifEncoder::set_palette(std::vector<Rgb> palette) {
  State& s = *state_;
  s.bound_counting(0);
  s.previous.reset();
  s.counts.clear();
  s.palette = std::move(palette);
}

// For an encoder that draws a later part of an animation: delays are then rounded as from that
// frame on. At 30 fps with point 1, the first of several frames lasts 4 centiseconds, not 3.
void GifEncoder::set_first_grid_point(std::uint64_t point) {
  state_->first_grid_point = point;
}

std::expected<void, std::string> GifEncoder::encode(const FrameReader& read, std::FILE* file,
                                                    std::stop_token stop,
                                                    const std::function<void(double)>& progress) {
  State& s = *state_;
  const GifEncoderSettings& settings = s.settings;
  const std::vector<Rgb> palette = this->palette();
  // With 255 colours this is 255, the last index a byte holds. The table needs an entry there too,
  // and its black is only a filler.
  const auto transparent = static_cast<std::uint8_t>(palette.size());
  std::vector<Rgb> table = palette;
  table.push_back(Rgb{0, 0, 0});
  const int code_size = min_code_size_for(table.size());

  auto writer = GifWriter::open(file, settings.width, settings.height, table, settings.loop);
  if (!writer) return std::unexpected(writer.error());

  const std::size_t pixels = s.pixels();
  // Limits how many frames wait in each of the two parallel stages, and so the memory they take.
  const std::size_t window = 2 * s.pool.size();
  const float dither = settings.dither ? 0.85f : 0.0f;
  const int keep = kept_error(settings.quality);
  LossyTarget lossy_base;
  lossy_base.palette = palette;
  lossy_base.transparent = transparent;
  lossy_base.max_error = lossy_error(settings.quality);
  const bool lossy = lossy_base.max_error > 0;

  // The lock is held only to take a remapper out and to put it back, not during the work, so tasks
  // run side by side and each has a remapper to itself.
  auto remap = [&s, &palette, pixels, dither, transparent](Frame frame) {
    std::unique_ptr<Remapper> remapper;
    {
      std::lock_guard lock(s.remappers_mutex);
      if (!s.remappers.empty()) {
        remapper = std::move(s.remappers.back());
        s.remappers.pop_back();
      }
    }
    if (!remapper) remapper = std::make_unique<Remapper>(palette);
    std::vector<std::uint8_t> indices(pixels);
    remapper->remap(frame->data(), s.settings.width, 0, s.settings.height, dither, transparent,
                    indices.data());
    std::lock_guard lock(s.remappers_mutex);
    s.remappers.push_back(std::move(remapper));
    return indices;
  };

  auto compress = [&, code_size](Drawing drawing) {
    CodedFrame coded;
    coded.left = drawing.left;
    coded.top = drawing.top;
    coded.width = drawing.width;
    coded.height = drawing.height;
    coded.delay = frame_delay(s.first_grid_point + drawing.index, s.first_grid_point + s.frames,
                              settings.fps);
    // 2 clears the frame's area before the next one, which an alpha source needs since each of its
    // frames is drawn whole; 1 leaves the picture standing, so that transparent pixels show the
    // earlier frames.
    coded.disposal = settings.alpha ? 2 : 1;
    coded.transparent = transparent;
    coded.min_code_size = code_size;
    LossyTarget target = lossy_base;
    target.wanted = drawing.wanted;
    target.under = drawing.under;
    // Without a target the indices are coded exactly as they are.
    coded.lzw = encode_lzw(drawing.indices, code_size, lossy ? &target : nullptr);
    return coded;
  };

  // What is on screen, as the indices drawn so far (before the compressor's own changes,
  // which stay within its bound of these).
  std::vector<std::uint8_t> shown;
  // The source of the frame drawn last, against which unchanged pixels are recognised.
  Frame drawn_source;
  struct Remapping {
    Frame frame;
    std::future<std::vector<std::uint8_t>> indices;
  };
  std::deque<Remapping> remapping;
  std::deque<std::future<CodedFrame>> compressing;
  std::size_t next_drawn = 0, written = 0;
  // Tasks in flight hold references to what is above: every way out waits for them first.
  struct Drain {
    std::deque<Remapping>& remapping;
    std::deque<std::future<CodedFrame>>& compressing;
    ~Drain() {
      for (auto& job : remapping)
        if (job.indices.valid()) job.indices.wait();
      // A future whose get() threw is still queued but no longer valid, and waiting on it is not
      // allowed. Being declared last, drain is destroyed first, while the lambdas and the palette
      // still exist.
      for (auto& job : compressing)
        if (job.valid()) job.wait();
    }
  } drain{remapping, compressing};

  // Waits for the oldest frame even if later ones are ready, which keeps the file in frame order.
  // progress runs on the calling thread.
  auto write_oldest = [&]() -> std::expected<void, std::string> {
    CodedFrame coded = compressing.front().get();
    compressing.pop_front();
    if (auto ok = writer->write(coded); !ok) return ok;
    ++written;
    progress(static_cast<double>(written) /
             static_cast<double>(std::max<std::uint64_t>(s.frames, 1)));
    return {};
  };

  // The changed rectangle of the oldest remapped frame, serially: each depends on the screen
  // the one before left.
  auto draw_oldest = [&]() {
    Remapping job = std::move(remapping.front());
    remapping.pop_front();
    const Frame previous_source = std::exchange(drawn_source, job.frame);
    std::vector<std::uint8_t> indices = job.indices.get();
    const auto& rgba = *job.frame;
    const int w = settings.width, h = settings.height;
    Drawing drawing;
    drawing.index = next_drawn++;
    // Copies a rectangle, right and bottom exclusive, out of the full-size arrays. before is the
    // screen ahead of this frame, or null when there is nothing to compare with.
    auto crop = [&](int left, int top, int right, int bottom,
                    const std::vector<std::uint8_t>* before) {
      drawing.left = left;
      drawing.top = top;
      drawing.width = right - left;
      drawing.height = bottom - top;
      const std::size_t area = static_cast<std::size_t>(drawing.width) * drawing.height;
      drawing.indices.resize(area);
      drawing.wanted.resize(area);
      if (before) drawing.under.resize(area);
      std::size_t at = 0;
      for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x, ++at) {
          const std::size_t j = static_cast<std::size_t>(y) * w + x;
          drawing.indices[at] = indices[j];
          drawing.wanted[at] = Rgb{rgba[4 * j], rgba[4 * j + 1], rgba[4 * j + 2]};
          if (before) drawing.under[at] = palette[(*before)[j]];
        }
    };
    // With alpha, shown is never filled, so every frame takes this way; otherwise only the first
    // does.
    if (settings.alpha || shown.empty()) {
      crop(0, 0, w, h, nullptr);
      if (!settings.alpha) shown = std::move(indices);
      return drawing;
    }
    // The loop overwrites shown, while the comparison and crop need the screen as it was.
    std::vector<std::uint8_t> before = shown;
    const std::uint8_t* old = previous_source ? previous_source->data() : nullptr;
    // Starts inside out, so the first changed pixel sets all four sides: a change at x = 5, y = 3
    // alone gives 5, 3, 6, 4, a rectangle of one pixel.
    int left = w, top = h, right = 0, bottom = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t j = static_cast<std::size_t>(y) * w + x;
        const std::uint8_t index = indices[j];
        const Rgb source{rgba[4 * j], rgba[4 * j + 1], rgba[4 * j + 2]};
        // A pixel whose source did not change keeps what is on screen, though dithering around
        // a change elsewhere would map it otherwise.
        const bool same = old && std::memcmp(old + 4 * j, &rgba[4 * j], 4) == 0;
        // The error is measured against the colour on screen, not against the last source, so a
        // slow fade adds up until it passes keep and the pixel is drawn.
        if (same || index == before[j] || colour_error(palette[before[j]], source) <= keep) {
          indices[j] = transparent;
          continue;
        }
        shown[j] = index;
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
      }
    // Nothing changed, but the frame must still be written for its delay: it becomes one
    // transparent pixel in the corner.
    if (right == 0) {
      left = top = 0;
      right = bottom = 1;
    }
    crop(left, top, right, bottom, &before);
    return drawing;
  };

  std::vector<std::uint8_t> buffer(4 * pixels);
  // Reads as many frames as were counted; an earlier end of the stream is an error.
  for (std::uint64_t i = 0; i < s.frames; ++i) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    auto more = read(buffer);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("frames missing on the second pass"));
    // buffer is filled again in the next round, so the tasks get a copy of their own.
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(buffer);
    remapping.push_back(Remapping{frame, s.pool.submit([frame, &remap] { return remap(frame); })});
    while (remapping.size() > window) {
      // draw_oldest runs in the capture, on this thread and before the task is submitted. That
      // keeps the drawing in frame order while the compression runs in parallel.
      compressing.push_back(s.pool.submit(
          [d = draw_oldest(), &compress]() mutable { return compress(std::move(d)); }));
      while (compressing.size() > window)
        if (auto ok = write_oldest(); !ok) return ok;
    }
  }
  // The frames still in the window at the end; compressing may now hold up to twice the window,
  // for example 16 with four threads.
  while (!remapping.empty()) {
    compressing.push_back(
        s.pool.submit([d = draw_oldest(), &compress]() mutable { return compress(std::move(d)); }));
  }
  while (!compressing.empty())
    if (auto ok = write_oldest(); !ok) return ok;
  // The encoding counts as done only if closing the writer succeeds as well.
  return writer->close();
}

}  // namespace zelvo::core::gif
