#pragma once

#include <expected>
#include <string>

#include "core/process/unique_fd.hpp"

namespace zelvo::core {

// Both ends of one pipe, close-on-exec from birth (so a concurrent spawn never inherits them)
// and above the standard streams, so that placing one as a child's 0, 1 or 2 never overwrites
// another; they only fall there when our own standard streams were closed.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, std::string> make_pipe();

}  // namespace zelvo::core
