#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace zelvo::core {

// The three descriptors a child gets as its standard input, output and error.
struct ChildStdio {
  int in;
  int out;
  int err;
};

// Starts `program` with `arguments` (argv[0] first) and our environment. The child gets `stdio`
// as descriptors 0 to 2 and no other descriptor, default signal handling and an empty signal
// mask, and is killed by the kernel when our process dies, however it dies: a SIGKILLed app or
// bridge leaves no ffmpeg writing on. A failed start is the system's error text.
//
// The death signal is set by the child itself between vfork and exec (PR_SET_PDEATHSIG; a pipe
// would need a watcher, since ffmpeg watches none of its descriptors for that). The kernel sends
// it when the *thread* that started the child ends, so every child is started from one thread
// kept for that purpose, which lives as long as the process.
std::expected<pid_t, std::string> start_child(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              ChildStdio stdio);

}  // namespace zelvo::core
