#include <signal.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <asio/use_awaitable.hpp>

#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core_test_context.hpp"
#include "test_support.hpp"

namespace zelvo::core {
namespace {

using test::CoreContext;
using test::ScratchDir;

// A stand-in named ffmpeg: the runner's contract is about any child, and these byte
// patterns cannot be forced out of the real ffmpeg.
void fake_ffmpeg(const ScratchDir& dir, const std::string& script) {
  test::write_file(dir / "ffmpeg", "#!/bin/sh\n" + script + "\n", true);
}

std::vector<ChildEvent> drain(CoreContext& ctx, StreamingChild& child) {
  return ctx.run([&]() -> asio::awaitable<std::vector<ChildEvent>> {
    std::vector<ChildEvent> events;
    while (auto e = co_await child.events->async_pop(asio::use_awaitable)) events.push_back(*e);
    co_return events;
  });
}

// Starts `count` runs of the fake at once.
std::vector<std::future<std::expected<RunOutput, std::string>>> start_runs(CoreContext& ctx,
                                                                           int count) {
  std::vector<std::future<std::expected<RunOutput, std::string>>> runs;
  for (int i = 0; i < count; ++i)
    runs.push_back(
        asio::co_spawn(ctx.pool, run_to_completion(*ffmpeg_command(ctx.app)), asio::use_future));
  return runs;
}

TEST(FfmpegRunner, MissingExecutableIsAnOsError) {
  ScratchDir dir;
  CoreContext ctx(dir.path());
  auto command = ffmpeg_command(ctx.app);
  ASSERT_TRUE(command);
  auto child = spawn_streaming(*ffmpeg_command(ctx.app));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  auto run = ctx.run(run_to_completion(std::move(*command)));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST(FfmpegRunner, CollectsBothStreamsAndTheExitCode) {
  ScratchDir dir;
  fake_ffmpeg(dir, "printf 'out1\\nout2' ; printf 'err\\r\\n' >&2; exit 3");
  CoreContext ctx(dir.path());
  auto command = ffmpeg_command(ctx.app);
  ASSERT_TRUE(command);
  auto run = ctx.run(run_to_completion(std::move(*command)));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_bytes, "out1\n\nout2\n");
  EXPECT_EQ(run->stderr_bytes, "err\r\n\n");
}

TEST(FfmpegRunner, LastUnterminatedLineArrivesBeforeFinished) {
  ScratchDir dir;
  fake_ffmpeg(dir, "printf 'a\\nb'");
  CoreContext ctx(dir.path());
  auto child = spawn_streaming(*ffmpeg_command(ctx.app));
  ASSERT_TRUE(child);
  auto events = drain(ctx, *child);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "a\n");
  EXPECT_EQ(events[1].data, "b");
  EXPECT_EQ(events[2].kind, ChildEvent::Kind::Finished);
  EXPECT_EQ(events[2].exit_code, 0);
}

TEST(FfmpegRunner, KillEndsWithFinishedWithoutCodeAndIsSafeAfterReap) {
  ScratchDir dir;
  fake_ffmpeg(dir, "exec sleep 30");
  CoreContext ctx(dir.path());
  auto child = spawn_streaming(*ffmpeg_command(ctx.app));
  ASSERT_TRUE(child);
  auto process = child->handle.process();
  ASSERT_TRUE(kill(std::move(child->handle)));
  EXPECT_TRUE(process->reaped());
  auto events = drain(ctx, *child);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Finished);
  EXPECT_FALSE(events.back().exit_code.has_value());
  // Already reaped: no signal goes out (the pid may belong to someone else by now).
  EXPECT_TRUE(process->kill_and_wait());
}

TEST(FfmpegRunner, ReleasedHandleLeavesTheProcessRunning) {
  ScratchDir dir;
  fake_ffmpeg(dir, "sleep 0.3; echo alive");
  CoreContext ctx(dir.path());
  auto child = spawn_streaming(*ffmpeg_command(ctx.app));
  ASSERT_TRUE(child);
  { ChildHandle released = std::move(child->handle); }
  auto events = drain(ctx, *child);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, "alive\n");
  EXPECT_EQ(events[1].exit_code, 0);
}

TEST(FfmpegRunner, ChildrenGetDefaultSigpipeAndOnlyTheirOwnDescriptors) {
  ::signal(SIGPIPE, SIG_IGN);  // as every executable of ours does
  ScratchDir dir;
  fake_ffmpeg(dir, "grep SigIgn /proc/self/status; ls /proc/self/fd | tr '\\n' ' '");
  CoreContext ctx(dir.path());
  for (auto& f : start_runs(ctx, 20)) {
    auto run = f.get();
    ASSERT_TRUE(run);
    const auto& out = run->stdout_bytes;
    unsigned long long ignored = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
    // 0 1 2, plus the directory ls itself opens: no pipe end of a sibling spawn.
    EXPECT_NE(out.find("0 1 2 3 \n"), std::string::npos) << out;
  }
}

TEST(FfmpegRunner, ConcurrentRunsSeeTheirOwnEndWhileALongChildLives) {
  ScratchDir dir;
  fake_ffmpeg(dir, "if [ \"$1\" = long ]; then exec sleep 20; fi; echo done");
  CoreContext ctx(dir.path());
  auto long_command = *ffmpeg_command(ctx.app);
  add_arg(long_command, "long");
  auto long_child = spawn_streaming(std::move(long_command));
  ASSERT_TRUE(long_child);
  for (auto& f : start_runs(ctx, 20)) {
    auto run = f.get();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
  }
  // Every short run ended while the long child was still alive: no leaked pipe end held
  // their readers open.
  EXPECT_FALSE(long_child->handle.process()->reaped());
  ASSERT_TRUE(kill(std::move(long_child->handle)));
  drain(ctx, *long_child);
}

// A child still running at its time limit is killed and said to have timed out; one that
// ends first, even killed by another signal, is not.
TEST(FfmpegRunner, TimeLimitKillsAChildThatNeverEnds) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    bool timed_out;
  };
  const Case cases[] = {
      {"exec sleep 30", std::nullopt, true},
      {"exit 4", 4, false},
      {"kill -TERM $$", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScratchDir dir;
    fake_ffmpeg(dir, c.script);
    CoreContext ctx(dir.path());
    const auto started = std::chrono::steady_clock::now();
    auto run = ctx.run(run_to_completion(*ffmpeg_command(ctx.app), std::chrono::milliseconds(300)));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The limit the command carries bounds a streaming run alike.
    auto command = *ffmpeg_command(ctx.app);
    command.time_limit = std::chrono::milliseconds(300);
    auto child = spawn_streaming(std::move(command));
    ASSERT_TRUE(child);
    auto events = drain(ctx, *child);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().timed_out, c.timed_out);
  }
}

// The kernel's parent-death signal follows the thread that started a child, so a child started
// from a worker thread that then ends must live on.
TEST(FfmpegRunner, ChildOutlivesTheThreadThatStartedIt) {
  ScratchDir dir;
  fake_ffmpeg(dir, "exec sleep 20");
  CoreContext ctx(dir.path());
  std::optional<StreamingChild> child;
  std::thread([&] {
    if (auto started = spawn_streaming(*ffmpeg_command(ctx.app)))
      child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(child->handle.process()->reaped());
  ASSERT_TRUE(kill(std::move(child->handle)));
  drain(ctx, *child);
}

TEST(FfmpegRunner, StopTokenKillsARunningChildAndRefusesALaterStart) {
  ScratchDir dir;
  fake_ffmpeg(dir, "exec sleep 20");
  CoreContext ctx(dir.path());
  std::stop_source stop;
  auto command = *ffmpeg_command(ctx.app);
  command.stop = stop.get_token();
  auto later = *ffmpeg_command(ctx.app);
  later.stop = stop.get_token();
  auto child = spawn_streaming(std::move(command));
  ASSERT_TRUE(child);
  stop.request_stop();
  auto events = drain(ctx, *child);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Finished);
  EXPECT_FALSE(events.back().exit_code.has_value()) << "killed";
  auto refused = spawn_streaming(std::move(later));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Operation canceled (os error 125)");
}

}  // namespace
}  // namespace zelvo::core
