#include "core/context/render_queue.hpp"

#include <algorithm>
#include <thread>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/process/platform.hpp"

namespace zelvo::core {

RenderSlot::~RenderSlot() {
  if (queue_ != nullptr) queue_->release(units_);
}

asio::awaitable<std::optional<RenderSlot>> RenderQueue::acquire(RenderPriority priority,
                                                                std::stop_token stop,
                                                                RenderWeight weight) {
  if (weight == RenderWeight::beside) {
    if (stop.stop_requested()) co_return std::nullopt;
    co_return RenderSlot(*this, 0);
  }
  Waiter waiter{{}, priority, weight == RenderWeight::part ? 1 : kPartsPerSlot};
  // Lives until the wait is over; a stop that comes meanwhile takes the waiter out of line.
  std::stop_callback on_stop(stop, [this, &waiter] { abandon(waiter); });
  const bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &waiter](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // Always resumed through the executor, never inside the caller of release() or stop.
        // Posted under the queue's lock, and the handler takes that lock first: asio::post may
        // still touch the executor after the handler has run, and once the resumed request has
        // answered, the executor's owner may tear it down (as in EventQueue).
        waiter.complete = [this, executor, h = std::move(handler)](bool granted) mutable {
          asio::post(executor, [this, h = std::move(h), granted]() mutable {
            { std::lock_guard poster_done(mutex_); }
            std::move(h)(granted);
          });
        };
        enqueue(waiter);
      },
      asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  co_return RenderSlot(*this, waiter.units);
}

// A waiter's completion only posts, so it is called with the lock held.
void RenderQueue::enqueue(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.stopped) {
    std::exchange(waiter.complete, nullptr)(false);
    return;
  }
  const bool first_in_line =
      exports_.empty() &&
      (waiter.priority == RenderPriority::export_render || interactive_.empty());
  if (in_use_ + waiter.units <= slots_ * kPartsPerSlot && first_in_line) {
    in_use_ += waiter.units;
    std::exchange(waiter.complete, nullptr)(true);
    return;
  }
  (waiter.priority == RenderPriority::export_render ? exports_ : interactive_).push_back(&waiter);
}

void RenderQueue::abandon(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiter.stopped = true;
  auto& line = waiter.priority == RenderPriority::export_render ? exports_ : interactive_;
  auto found = std::find(line.begin(), line.end(), &waiter);
  if (found == line.end()) return;  // not queued yet (enqueue will see `stopped`), or granted
  const bool was_first = found == line.begin();
  line.erase(found);
  std::exchange(waiter.complete, nullptr)(false);
  // A whole render that could not fit may have held back lighter ones behind it.
  if (was_first) grant_waiting();
}

void RenderQueue::release(std::size_t units) {
  std::lock_guard lock(mutex_);
  in_use_ -= units;
  grant_waiting();
}

void RenderQueue::grant_waiting() {
  for (;;) {
    auto& line = !exports_.empty() ? exports_ : interactive_;
    if (line.empty() || in_use_ + line.front()->units > slots_ * kPartsPerSlot) return;
    Waiter* next = line.front();
    line.pop_front();
    in_use_ += next->units;
    std::exchange(next->complete, nullptr)(true);
  }
}

std::size_t default_render_slots() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 6);
}

std::uint32_t parallel_renders() {
  return std::clamp(usable_cores(), 1u, 16u);
}

}  // namespace zelvo::core
