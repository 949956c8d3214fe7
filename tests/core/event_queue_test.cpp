// The runner's threads hand their events to the consumer's executor, and whoever owns that
// executor may tear it down as soon as the run has answered (the bridge at exit, every test's
// pool): by then the producing thread must be done with it. ThreadSanitizer tells the
// difference; a plain build only shows that the items arrive.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/process/event_queue.hpp"

namespace zelvo::core {
namespace {

TEST(EventQueue, ProducerIsDoneWithThePoolOnceTheLastItemIsTaken) {
  for (int round = 0; round < 400; ++round) {
    auto queue = std::make_shared<EventQueue<int>>();
    std::thread producer;
    int sum = 0;
    {
      asio::thread_pool pool(1);  // one thread: the fault shows on every run, not one in two
      auto consumed = asio::co_spawn(
          pool,
          [queue, &sum]() -> asio::awaitable<void> {
            while (auto item = co_await queue->async_pop(asio::use_awaitable)) sum += *item;
          },
          asio::use_future);
      producer = std::thread([queue] {
        queue->push(1);
        queue->push(2);
        queue->close();
      });
      consumed.get();
    }  // the pool goes first: joining the producer before would hide the fault
    producer.join();
    EXPECT_EQ(sum, 3);
  }
}

}  // namespace
}  // namespace zelvo::core
