#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "compat/move_only_function.hpp"
#include "compat/stop_token.hpp"

namespace zelvo::core {

class RenderQueue;

// Exports go first: a waiting export takes the next free slot before any waiting preview or
// estimate sample, so a stream of previews never starves it. Within a priority, first come,
// first served.
enum class RenderPriority { export_render, interactive };

// What a render weighs in the queue. A part of a split export (its frames onto a palette made
// beforehand, or full colour) buffers nothing and keeps about one core busy: kPartsPerSlot of
// them take the room of one whole render, which decodes on several threads and may hold its
// frames while it builds a palette.
// A run `beside` another of the same export, which feeds it or is fed by it through a pipe,
// takes no room and never waits: it works under that run's slot, and waiting for a slot of its
// own while the other holds one could wait forever.
enum class RenderWeight { whole, part, beside };
inline constexpr std::size_t kPartsPerSlot = 3;

// The right to run one ffmpeg render. Releasing it hands the slot to the next in line.
class RenderSlot {
 public:
  RenderSlot(RenderSlot&& other) noexcept
      : queue_(std::exchange(other.queue_, nullptr)), units_(other.units_) {}
  RenderSlot(const RenderSlot&) = delete;
  RenderSlot& operator=(const RenderSlot&) = delete;
  RenderSlot& operator=(RenderSlot&&) = delete;
  ~RenderSlot();

 private:
  friend class RenderQueue;
  RenderSlot(RenderQueue& queue, std::size_t units) : queue_(&queue), units_(units) {}
  RenderQueue* queue_;
  std::size_t units_;
};

// At most a fixed number of renders of the process at once; every ffmpeg that encodes (export,
// preview, estimate sample) first awaits a slot here, or a part's share of one. Without it, each
// estimate started six ffmpeg and overlapping estimates piled up: on a 1080p source, dozens of
// renders and many gigabytes at once, for answers the page throws away.
class RenderQueue {
 public:
  explicit RenderQueue(std::size_t slots) : slots_(slots < 1 ? 1 : slots) {}
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  std::size_t slots() const { return slots_; }

  // Waits without holding a thread until a slot is free. Nothing when `stop` is stopped first
  // (already, or while waiting): the request then no longer waits and takes no slot.
  // Take one slot per ffmpeg, just before starting it, and never wait for another while holding
  // one: renders that each hold a slot and wait for more could wait for each other forever.
  // A request that does not fit yet keeps its place: nothing lighter behind it passes it.
  asio::awaitable<std::optional<RenderSlot>> acquire(RenderPriority priority,
                                                     std::stop_token stop = {},
                                                     RenderWeight weight = RenderWeight::whole);

 private:
  friend class RenderSlot;
  struct Waiter {
    std::move_only_function<void(bool granted)> complete;
    RenderPriority priority;
    std::size_t units;
    bool stopped = false;
  };

  void enqueue(Waiter& waiter);
  void abandon(Waiter& waiter);
  void release(std::size_t units);
  void grant_waiting();  // under the lock

  std::mutex mutex_;
  const std::size_t slots_;
  std::size_t in_use_ = 0;  // in parts' shares: a whole render takes kPartsPerSlot
  std::deque<Waiter*> exports_;
  std::deque<Waiter*> interactive_;
};

// How many renders run at once on this machine: half the cores, at least 2, at most 6.
// One ffmpeg render already keeps about two cores busy (threaded decoding, then the filter graph
// and encoder), so more renders at once add memory (a 1080p sample holds its frames while it
// builds its palette), not speed. Six is one estimate's samples, so an estimate alone still runs
// all its samples side by side on a large machine; two let a preview run beside an export.
std::size_t default_render_slots();

// How many renders of one export run at once: one per core this process may run on, which a
// CPU set (taskset, a container) may make fewer than the machine has.
std::uint32_t parallel_renders();

}  // namespace zelvo::core
