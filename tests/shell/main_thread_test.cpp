// Work handed to the main thread runs there, whichever thread hands it over and whether or not
// a loop is running at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>

#include "shell/main_thread.hpp"

namespace zelvo::shell {
namespace {

TEST(MainThread, RunsAtOnceOnTheLoopsThreadAndNeverOnAWorker) {
  GMainContext* main = g_main_context_default();
  const std::thread::id this_thread = std::this_thread::get_id();

  // The loop's thread: at once.
  ASSERT_TRUE(g_main_context_acquire(main));
  bool inline_ran = false;
  invoke_on_main_thread([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
  g_main_context_release(main);

  // A worker while no loop holds the context, as when the window has closed and the main
  // thread waits for the commands to end: queued for the main context, not run by the worker.
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    invoke_on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "the worker ran it";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(main, FALSE);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, this_thread);
}

}  // namespace
}  // namespace zelvo::shell
