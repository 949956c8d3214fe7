#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "compat/move_only_function.hpp"

namespace zelvo::core {

// A thread-safe queue whose consumer awaits items without holding a thread: producer threads
// push, and a waiting coroutine is resumed through its own executor. close() ends the stream
// once the buffered items are taken (unlike an Asio channel, nothing buffered is dropped).
template <typename T>
class EventQueue {
 public:
  // A waiter is handed its item under the lock: see resume_through_executor.
  void push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!waiter_) {
      items_.push_back(std::move(item));
      return;
    }
    complete(std::exchange(waiter_, nullptr), std::optional<T>(std::move(item)));
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (waiter_) complete(std::exchange(waiter_, nullptr), std::optional<T>());
  }

  // Completes with the next item, or with nothing once the queue is closed and empty.
  // One waiter at a time; the queue lives until its completion has run.
  template <typename Token>
  auto async_pop(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          std::optional<T> ready;
          if (!items_.empty()) {
            ready = std::move(items_.front());
            items_.pop_front();
          } else if (!closed_) {
            waiter_ = resume_through_executor(std::move(handler));
            return;
          }
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [h = std::move(handler), r = std::move(ready)]() mutable {
            std::move(h)(std::move(r));
          });
        },
        token);
  }

 private:
  using Waiter = std::move_only_function<void(std::optional<T>)>;

  // The waiter never runs on the producer's thread: it is posted to the consumer's executor.
  // asio::post still touches the executor's internals after the handler may already run, and
  // the consumer's owner may destroy the executor once the last item is taken. So producers
  // post under the lock, and the handler takes the lock before it resumes the consumer.
  template <typename Handler>
  Waiter resume_through_executor(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    return [this, executor, h = std::move(handler)](std::optional<T> value) mutable {
      asio::post(executor, [this, h = std::move(h), v = std::move(value)]() mutable {
        { std::lock_guard producer_done(mutex_); }
        std::move(h)(std::move(v));
      });
    };
  }

  static void complete(Waiter waiter, std::optional<T> value) { waiter(std::move(value)); }

  std::mutex mutex_;
  std::deque<T> items_;
  Waiter waiter_;
  bool closed_ = false;
};

}  // namespace zelvo::core
