#pragma once

#include <chrono>

namespace zelvo::core {

// What one run of ffmpeg has to get through, as far as its time goes.
struct RenderWork {
  // Decoded and thrown away before the first frame kept: a seek decodes from the key frame
  // before it, which may be the file's start.
  double skipped_seconds = 0;
  // Decoded, filtered and encoded.
  double rendered_seconds = 0;
  double fps = 0;
  double pixels = 0;  // of the larger of a source frame and an output frame
};

// How long a run of ffmpeg may take before it is killed: a generous floor, and more with the
// work, so that a source that stalls (a mount that no longer answers, a file that never ends)
// cannot hold a render slot for ever, while a long honest render never comes near it.
class TimeBounds {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A run that reads little: a description, a lookup, a check of a few frames.
  Duration floor() const { return floor_; }
  // One render of `work`.
  Duration for_work(const RenderWork& work) const;
  // A whole export of `work`: its palette pass, its frames and the retries they may need,
  // counted while one of its runs works, not while it waits for a slot.
  Duration for_export(const RenderWork& work) const;
  // A run that decodes a whole file of this many bytes, its length unknown.
  Duration for_bytes(double bytes) const;

#if ZELVO_TEST_BUILD
  // Test builds only: bounds this short, and the work counted `scale` times as heavy.
  void shorten_for_tests(Duration floor, double scale) {
    floor_ = floor;
    scale_ = scale;
  }
#endif

 private:
  Duration plus_seconds(double seconds) const;

  Duration floor_ = std::chrono::seconds(60);
  double scale_ = 1.0;
};

}  // namespace zelvo::core
