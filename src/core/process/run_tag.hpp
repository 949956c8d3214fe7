#pragma once

#include <string>
#include <string_view>

namespace zelvo::core {

// "<pid>-<start>-<boot>-<pidns>": this process among every process of this machine, past and
// present (its pid, its start time in clock ticks since boot, the boot's id, its pid
// namespace). Put into the names of the files a run leaves while it works, so that a later run
// can tell from the name alone that their owner has ended.
const std::string& run_tag();

// True only when `tag` names a run that has provably ended: one of an earlier boot, or of this
// boot and namespace whose pid is gone or now belongs to a process started at another time. A
// tag that does not parse, or of another pid namespace, is never taken as ended.
bool run_has_ended(std::string_view tag);

}  // namespace zelvo::core
