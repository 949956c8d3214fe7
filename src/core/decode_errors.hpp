#pragma once

#include <string_view>
#include <vector>

namespace zelvo::core {

// True when ffmpeg's error output says the decoder met damaged or missing pictures, as it
// does when a seek lands on a sync sample that cannot be decoded on its own.
bool reports_decode_errors(std::string_view ffmpeg_stderr);

// How much earlier than `start` each retry of a render begins decoding, in order, after a
// render from `start` reported decoding errors: a little, more, and then the whole file up
// to `start` when that is not too long to decode. Empty when there is nothing to retry.
std::vector<double> decode_leads(double start, bool had_errors);

}  // namespace zelvo::core
