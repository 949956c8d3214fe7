#pragma once

#include <string>
#include <string_view>

namespace zelvo::core {

// ".partial-<run tag>-": what the name of every partial file made beside a destination holds
// between the destination's stem and its random letters, so that the name proves whose it is.
std::string partial_marker(std::string_view tag);

// What runs of this user killed before they could clean up left behind: each private
// temporary directory in the system temporary directory whose name proves its run has ended
// (`run_has_ended`), and the partial files that run noted (`PrivateTempDir::note_partial`) and
// whose names still prove they are that run's. Anything whose name proves nothing, or whose
// owner may still run, is left alone.
void remove_leftovers_of_ended_runs();

}  // namespace zelvo::core
