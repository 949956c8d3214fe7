// What the core asks of std::stop_token, std::jthread, std::move_only_function and
// std::from_chars for double. Built twice: against libstdc++, where it checks the standard's
// own, and by scripts/libcxx-check.sh against libc++ 16, where it checks the fallbacks; no test
// framework, so that nothing but the standard library is linked.
#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "compat/from_chars.hpp"
#include "compat/move_only_function.hpp"
#include "compat/stop_token.hpp"

namespace {

// Shared by the checks through `expect` and turned into the exit status by `main`. A plain int is
// enough because `expect` is called only from the main thread; the callbacks and workers below
// just set flags or counters.
int failures = 0;

// A failed check is reported and counted but does not stop the run, so one run lists all the
// failures.
void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++failures;
}

void stop_callbacks_run_once_where_the_stop_is_asked() {
  std::stop_source source;
  int runs = 0;
  {
    // The callback runs inside `request_stop`, on this same thread, so `runs` needs no atomic.
    std::stop_callback counted(source.get_token(), [&] { ++runs; });
    expect(source.get_token().stop_possible(), "a token of a source may be stopped");
    expect(source.request_stop(), "the first request stops");
    expect(!source.request_stop(), "a second request does nothing");
  }
  expect(runs == 1, "a registered callback runs once");
  std::stop_callback late(source.get_token(), [&] { ++runs; });
  // The constructor of `late` itself runs the callback, taking `runs` from 1 to 2.
  expect(runs == 2, "a callback registered after the stop runs at once");
  expect(!std::stop_token().stop_possible(), "a default token is never stopped");

  // A fresh source is needed: on the stopped one, the constructor would run the callback at once.
  std::stop_source other;
  { std::stop_callback gone(other.get_token(), [&] { ++runs; }); }
  other.request_stop();
  expect(runs == 2, "a callback destroyed first never runs");
}

// Destroying a callback while another thread runs it waits for it to end.
void a_callback_is_not_destroyed_while_it_runs() {
  std::stop_source source;
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  // Held by pointer so that `reset` picks the moment of destruction; `std::function` gives the
  // lambda a type that can be named here.
  auto callback = std::make_unique<std::stop_callback<std::function<void()>>>(
      source.get_token(), std::function<void()>([&] {
        started = true;
        // Keeps the callback busy while the main thread reaches `reset`; if it ended sooner, the
        // check could pass without any waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
      }));
  std::thread stopper([&] { source.request_stop(); });
  while (!started) std::this_thread::yield();
  callback.reset();
  // Checked before `join`, which would by itself guarantee that the callback had finished.
  expect(finished, "the destructor waited for the running callback");
  stopper.join();
}

void a_jthread_is_stopped_and_joined_when_it_goes() {
  std::atomic<bool> saw_stop = false;
  {
    // The loop ends only through the thread's own token, so a destructor that joined without
    // asking for the stop would hang here.
    std::jthread worker([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_stop = true;
    });
  }
  expect(saw_stop, "the thread saw the stop before the join");
  int ran = 0;
  { std::jthread plain([&] { ++ran; }); }
  expect(ran == 1, "a function without a token runs too");
}

void a_move_only_function_holds_what_cannot_be_copied() {
  auto owned = std::make_unique<int>(41);
  // The captured `unique_ptr` makes the lambda move-only, which `std::function` would refuse.
  std::move_only_function<int(int)> add = [owned = std::move(owned)](int n) { return *owned + n; };
  expect(static_cast<bool>(add), "a function is held");
  std::move_only_function<int(int)> moved = std::move(add);
  expect(moved(1) == 42, "the moved function calls what it holds");
  std::move_only_function<void()> empty;
  expect(!empty && empty == nullptr, "a default function holds nothing");
}

void from_chars_reads_decimals_whatever_the_locale() {
  struct Case {
    std::string_view text;
    bool ok;
    double value;
    std::size_t used;
  };
  // `used` counts the characters read: "3e" stops after 1, as an exponent without digits is not
  // taken, and "0,5" stops at the comma. "1e999" is well formed but too large, so it fails with
  // all 5 consumed.
  const Case cases[] = {
      {"1.5", true, 1.5, 3},        {"-0.25s", true, -0.25, 5},  {"2e3,", true, 2000, 3},
      {"12.", true, 12, 3},         {".5", true, 0.5, 2},        {"3e", true, 3, 1},
      {"0,5", true, 0, 1},          {"+1", false, 0, 0},         {" 1", false, 0, 0},
      {"", false, 0, 0},            {"-", false, 0, 0},          {"N/A", false, 0, 0},
      {"1e999", false, 0, 5},
  };
  // A French locale's decimal sign is a comma; the core's numbers are ffmpeg's, with a point.
  // (scripts/libcxx-check.sh makes one where the system has none.)
  if (!std::setlocale(LC_ALL, "fr_FR.UTF-8"))
    std::puts("note: no French locale here, the decimals were read under the C locale");
  for (const auto& c : cases) {
    // No case expects -7, so a changed value shows that a failed read wrote to it.
    double value = -7;
    const auto [end, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), value);
    const bool ok = ec == std::errc();
    expect(ok == c.ok, "from_chars accepts what it should");
    // Exact comparison works because the expected values are all exactly representable in binary.
    if (ok) expect(value == c.value, "from_chars reads the value");
    if (!ok) expect(value == -7, "a failed read leaves the value alone");
    if (ok || ec == std::errc::result_out_of_range)
      expect(static_cast<std::size_t>(end - c.text.data()) == c.used, "from_chars stops after it");
  }
  // The locale is process-wide, so it is put back to the one a program starts with.
  std::setlocale(LC_ALL, "C");
}

}  // namespace

int main() {
  stop_callbacks_run_once_where_the_stop_is_asked();
  a_callback_is_not_destroyed_while_it_runs();
  a_jthread_is_stopped_and_joined_when_it_goes();
  a_move_only_function_holds_what_cannot_be_copied();
  from_chars_reads_decimals_whatever_the_locale();
  if (failures == 0) std::puts("compat fallbacks: all checks passed");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
