#include <csignal>

#include "app/run.hpp"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone (ffmpeg died) must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return zelvo::app::run(argc, argv);
}
