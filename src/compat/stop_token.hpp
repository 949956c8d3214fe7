#pragma once

// std::stop_token, std::stop_source, std::stop_callback and std::jthread, with a fallback for a
// standard library that lacks them (libc++ 16). The code names them as the standard does; the
// fallback lives in namespace std only until the library brings its own.

#include <version>

#if defined(__cpp_lib_jthread)

#include <stop_token>
#include <thread>

#else

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace zelvo::compat {

namespace stop_detail {

// A callback as the state holds it: a plain function pointer, so that no vtable is needed.
class Registered {
 public:
  using Run = void (*)(Registered*) noexcept;
  explicit Registered(Run run) : run_(run) {}
  void run() noexcept { run_(this); }

 private:
  Run run_;
};

// What a source and its tokens share: whether a stop was asked, and the callbacks to run then.
class State {
 public:
  bool stop_requested() const { return requested_.load(std::memory_order_acquire); }
  bool stop_possible() const { return stop_requested() || sources_.load() > 0; }
  void add_source() { ++sources_; }
  void drop_source() { --sources_; }

  // Runs every registered callback on this thread, each once, outside the lock.
  bool request_stop() {
    std::unique_lock lock(mutex_);
    if (requested_.load(std::memory_order_relaxed)) return false;
    requested_.store(true, std::memory_order_release);
    stopping_thread_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
      running_ = callbacks_.front();
      callbacks_.pop_front();
      lock.unlock();
      running_->run();
      lock.lock();
      running_ = nullptr;
      ran_.notify_all();
    }
    return true;
  }

  // False when the stop was asked already: the caller runs the callback itself.
  bool add(Registered* callback) {
    std::lock_guard lock(mutex_);
    if (requested_.load(std::memory_order_relaxed)) return false;
    callbacks_.push_back(callback);
    return true;
  }

  // Once this returns, `callback` neither runs nor will run, unless it is running on this very
  // thread (a callback that ends its own registration).
  void remove(Registered* callback) {
    std::unique_lock lock(mutex_);
    callbacks_.remove(callback);
    if (running_ == callback && stopping_thread_ != std::this_thread::get_id())
      ran_.wait(lock, [&] { return running_ != callback; });
  }

 private:
  std::atomic<bool> requested_ = false;
  std::atomic<int> sources_ = 0;
  std::mutex mutex_;
  std::condition_variable ran_;
  std::list<Registered*> callbacks_;
  Registered* running_ = nullptr;
  std::thread::id stopping_thread_;
};

}  // namespace stop_detail

class stop_token {
 public:
  stop_token() noexcept = default;

  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  bool stop_possible() const noexcept { return state_ && state_->stop_possible(); }
  void swap(stop_token& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const stop_token&, const stop_token&) = default;

 private:
  friend class stop_source;
  template <class Callback>
  friend class stop_callback;
  explicit stop_token(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<stop_detail::State> state_;
};

struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

class stop_source {
 public:
  stop_source() : state_(std::make_shared<stop_detail::State>()) { state_->add_source(); }
  explicit stop_source(nostopstate_t) noexcept {}
  stop_source(const stop_source& other) noexcept : state_(other.state_) {
    if (state_) state_->add_source();
  }
  stop_source(stop_source&& other) noexcept : state_(std::move(other.state_)) {}
  stop_source& operator=(const stop_source& other) noexcept {
    stop_source(other).swap(*this);
    return *this;
  }
  stop_source& operator=(stop_source&& other) noexcept {
    stop_source(std::move(other)).swap(*this);
    return *this;
  }
  ~stop_source() {
    if (state_) state_->drop_source();
  }

  stop_token get_token() const noexcept { return stop_token(state_); }
  bool request_stop() noexcept { return state_ && state_->request_stop(); }
  bool stop_requested() const noexcept { return state_ && state_->stop_requested(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }
  void swap(stop_source& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const stop_source&, const stop_source&) = default;

 private:
  std::shared_ptr<stop_detail::State> state_;
};

template <class Callback>
class [[nodiscard]] stop_callback : private stop_detail::Registered {
 public:
  using callback_type = Callback;

  template <class C, class = std::enable_if_t<std::is_constructible_v<Callback, C> > >
  explicit stop_callback(const stop_token& token, C&& callback)
      : Registered(&stop_callback::invoke), callback_(std::forward<C>(callback)) {
    attach(token.state_);
  }
  template <class C, class = std::enable_if_t<std::is_constructible_v<Callback, C> > >
  explicit stop_callback(stop_token&& token, C&& callback)
      : Registered(&stop_callback::invoke), callback_(std::forward<C>(callback)) {
    attach(std::move(token.state_));
  }
  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;
  ~stop_callback() {
    if (state_) state_->remove(this);
  }

 private:
  void attach(std::shared_ptr<stop_detail::State> state) {
    if (!state) return;
    if (state->add(this))
      state_ = std::move(state);
    else
      invoke(this);
  }
  static void invoke(Registered* registered) noexcept {
    std::invoke(std::move(static_cast<stop_callback*>(registered)->callback_));
  }

  Callback callback_;
  std::shared_ptr<stop_detail::State> state_;  // set while registered
};

template <class Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

// A thread that is asked to stop and joined when it goes.
class jthread {
 public:
  using id = std::thread::id;

  jthread() noexcept : source_(nostopstate) {}
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, jthread> > >
  explicit jthread(F&& f, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>)
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    else
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  }
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this == &other) return *this;
    end();
    thread_ = std::move(other.thread_);
    source_ = std::move(other.source_);
    return *this;
  }
  ~jthread() { end(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  id get_id() const noexcept { return thread_.get_id(); }
  stop_source get_stop_source() noexcept { return source_; }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() noexcept { return source_.request_stop(); }

 private:
  void end() {
    if (!thread_.joinable()) return;
    source_.request_stop();
    thread_.join();
  }

  stop_source source_;
  std::thread thread_;
};

}  // namespace zelvo::compat

namespace std {
using zelvo::compat::jthread;
using zelvo::compat::nostopstate;
using zelvo::compat::nostopstate_t;
using zelvo::compat::stop_callback;
using zelvo::compat::stop_source;
using zelvo::compat::stop_token;
}  // namespace std

#endif
