// The render queue on its own, without ffmpeg: how many hold a slot at once, who comes next, and
// what a stop does to a request still in line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/context/render_queue.hpp"
#include "core/context/stop_group.hpp"
#include "core/process/event_queue.hpp"

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

// Requests that take a slot and hold it until the test lets them go. Records the order in which
// slots were granted and the most slots held at once.
class Requests {
 public:
  // Only the queue takes the slot count; the pool has three threads whatever it is, because a
  // waiting request is a suspended coroutine and blocks none of them.
  explicit Requests(std::size_t slots) : queue_(slots) {}
  // Closing every release queue lets the requests that still hold a slot finish, and their slots
  // then serve those still in line. The join must come after that and before the members go, since
  // the coroutines use them through `this`.
  ~Requests() {
    for (auto& [name, release] : releases_) release->close();
    pool_.join();
  }

  // Returns before the request has reached the queue, so two calls in a row may join the line in
  // either order; a test that needs an order pauses or waits for an outcome in between. Names must
  // differ: a repeated one replaces the entry in `releases_`, and the earlier request could no
  // longer be let go.
  void start(const std::string& name, RenderPriority priority, std::stop_token stop = {},
             RenderWeight weight = RenderWeight::whole) {
    // Shared between the map and the coroutine, so the coroutine's copy stays valid whatever
    // happens to the map entry.
    auto release = std::make_shared<EventQueue<int>>();
    releases_[name] = release;
    asio::co_spawn(
        pool_,
        [this, name, priority, stop, weight, release]() -> asio::awaitable<void> {
          auto slot = co_await queue_.acquire(priority, stop, weight);
          note(name, slot.has_value());
          if (!slot) co_return;
          // Nothing is ever pushed here, so the wait ends only when release() or the destructor
          // closes the queue.
          co_await release->async_pop(asio::use_awaitable);
          std::lock_guard lock(mutex_);
          // `slot` is declared before `lock` and so destroyed after it: the count drops before the
          // slot can go to the next request. The other way round, a new holder could be counted
          // beside the old one and peak_ would exceed the real number.
          --holding_;
        },
        asio::detached);
  }
  void release(const std::string& name) { releases_.at(name)->close(); }

  // Waits until `count` requests have an outcome; the outcomes in order ("name" or "name:no").
  std::vector<std::string> outcomes(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The time limit turns a request that never gets its outcome into a short list and a failed
    // check instead of a hang. A count of 0 is met at once, which gives a snapshot of the outcomes
    // so far.
    changed_.wait_for(lock, 10s, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }
  std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  void note(const std::string& name, bool granted) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(granted ? name : name + ":no");
    // Counts requests, not slots: parts that share one slot each add one, so the peak equals the
    // slots in use only when all the requests are whole renders.
    if (granted) peak_ = std::max(peak_, ++holding_);
    changed_.notify_all();
  }

  asio::thread_pool pool_{3};
  RenderQueue queue_;
  std::map<std::string, std::shared_ptr<EventQueue<int>>> releases_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
  std::size_t holding_ = 0, peak_ = 0;
};

TEST(RenderQueue, HoldsAtMostItsSlotsAndServesExportsFirst) {
  Requests requests(2);
  requests.start("a", RenderPriority::interactive);
  requests.start("b", RenderPriority::interactive);
  ASSERT_EQ(requests.outcomes(2).size(), 2u);
  requests.start("c", RenderPriority::interactive);
  std::this_thread::sleep_for(50ms);  // tasks start on any pool thread: keep c before d
  requests.start("d", RenderPriority::interactive);
  std::this_thread::sleep_for(50ms);
  requests.start("export", RenderPriority::export_render);  // came last, served first
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests.outcomes(0).size(), 2u) << "only two slots";

  // Each release frees one slot, so each adds exactly one outcome and back() names who was served:
  // the export passes c and d, then c goes before d by age.
  requests.release("a");
  EXPECT_EQ(requests.outcomes(3).back(), "export");
  requests.release("b");
  EXPECT_EQ(requests.outcomes(4).back(), "c");
  requests.release("export");
  EXPECT_EQ(requests.outcomes(5).back(), "d");
  EXPECT_EQ(requests.peak(), 2u);
}

TEST(RenderQueue, PartsShareASlotAndNeverPassAWholeRenderWaitingBeforeThem) {
  Requests requests(2);
  requests.start("whole", RenderPriority::export_render);
  ASSERT_EQ(requests.outcomes(1).size(), 1u);
  // The first whole render has one of the two slots, so all these parts can run together only by
  // sharing the other.
  for (std::size_t i = 0; i < kPartsPerSlot; ++i)
    requests.start("part" + std::to_string(i), RenderPriority::export_render, {},
                   RenderWeight::part);
  ASSERT_EQ(requests.outcomes(1 + kPartsPerSlot).size(), 1 + kPartsPerSlot)
      << "the parts of one slot run beside a whole render";
  requests.start("waiting-whole", RenderPriority::export_render);
  std::this_thread::sleep_for(50ms);
  // Same priority as the whole render already waiting, so only their order in line can hold this
  // part back.
  requests.start("late-part", RenderPriority::export_render, {}, RenderWeight::part);
  std::this_thread::sleep_for(50ms);

  requests.release("part0");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests.outcomes(0).size(), 1 + kPartsPerSlot)
      << "a part's share is free, yet the late part stays behind the whole render";
  // The whole render needs the full slot, so it starts only once the last of the parts has gone.
  for (std::size_t i = 1; i < kPartsPerSlot; ++i) requests.release("part" + std::to_string(i));
  EXPECT_EQ(requests.outcomes(2 + kPartsPerSlot).back(), "waiting-whole");
  requests.release("whole");
  EXPECT_EQ(requests.outcomes(3 + kPartsPerSlot).back(), "late-part");
}

TEST(RenderQueue, StoppedRequestLeavesTheLineWithoutTakingASlot) {
  Requests requests(1);
  requests.start("holder", RenderPriority::interactive);
  ASSERT_EQ(requests.outcomes(1).size(), 1u);

  std::stop_source superseded, before;
  before.request_stop();
  requests.start("stopped-before", RenderPriority::interactive, before.get_token());
  EXPECT_EQ(requests.outcomes(2).back(), "stopped-before:no");
  // Export priority puts this request ahead of "next" in whichever order the two arrive. Had the
  // stop left it in line, it would get the holder's slot and the last check would fail.
  requests.start("waiting", RenderPriority::export_render, superseded.get_token());
  requests.start("next", RenderPriority::interactive);
  std::this_thread::sleep_for(50ms);
  superseded.request_stop();
  EXPECT_EQ(requests.outcomes(3).back(), "waiting:no") << "answered while the slot is still held";

  requests.release("holder");
  EXPECT_EQ(requests.outcomes(4).back(), "next") << "the stopped request took no slot";
}

TEST(StopGroup, SupersedeStopsEveryEarlierRequestAndStopAllEveryCurrentOne) {
  StopGroup estimates;
  auto first = estimates.supersede();
  auto second = estimates.supersede();
  auto third = estimates.supersede();
  EXPECT_TRUE(first.stop_requested());
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(third.stop_requested());

  StopGroup exports;
  // Tokens taken one after the other leave each other running, unlike those from supersede();
  // stop_all() ends both, and the token taken after it starts afresh.
  auto a = exports.token();
  auto b = exports.token();
  exports.stop_all();
  auto later = exports.token();
  EXPECT_TRUE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());
  EXPECT_FALSE(later.stop_requested()) << "an export started after a cancel runs";
}

}  // namespace
}  // namespace zelvo::core
