#pragma once

#include <string>
#include <vector>

#include "core/export_options.hpp"

namespace zelvo::core {

// How a render with a palette (GIF, APNG palette) is split into ffmpeg runs.
enum class PalettePass {
  whole,          // one run: the palette of the whole clip, then every frame mapped onto it
  write_palette,  // first of two runs: only the palette, written to the destination
  apply_palette,  // second of two runs: the frames mapped onto the palette in `palette_file`
};

// What a render needs beyond the settings: the caller's choice of pass and what it knows of
// the source. The defaults give the plain one-run render of a clean, square-pixel source.
struct ConversionPlan {
  PalettePass palette_pass = PalettePass::whole;
  std::string palette_file;  // apply_palette only
  // False when the source's pixels are not square: the picture is then scaled to its
  // displayed shape, as a player shows it.
  bool square_pixels = true;
  // Seconds decoded before `start` and dropped inside the graph, for sources whose seek
  // points do not decode on their own. 0: the input seek lands on `start` itself.
  double decode_lead = 0;
  // The last frame is written even when it lasts less than half an output frame, which the
  // frame-rate filter would otherwise drop: for a render that starts at the last frame's own
  // start, where it is the only frame.
  bool keep_last_frame = false;
};

// True when the output is quantised onto one palette for the whole clip.
bool uses_palette(const ExportOptions& options);

// The whole ffmpeg argument list of a render: trimming, filter graph, encoder and container
// options, then "-y" and the destination. `start` and `duration` are the caller's choice;
// out-of-range settings are clamped here. With write_palette the destination receives the
// palette image and the animation's encoder options are left out.
std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration, const ConversionPlan& plan = {});

// Inserts `first` and `second` just before the final "-y" and destination of a built list.
// The list must hold at least two elements.
void insert_before_output(std::vector<std::string>& args, std::string first, std::string second);

}  // namespace zelvo::core
