#pragma once

// std::move_only_function, with a fallback for a standard library that lacks it (libc++ 16, and
// Apple's). The code names it as the standard does; the fallback lives in namespace std only until
// the library brings its own. It covers the plain signatures R(Args...), not the cv-, ref- or
// noexcept-qualified ones.

#include <functional>
#include <version>

#if !defined(__cpp_lib_move_only_function)

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace zelvo::compat {

template <class Signature>
class move_only_function;

template <class R, class... Args>
class move_only_function<R(Args...)> {
 public:
  using result_type = R;

  move_only_function() noexcept = default;
  move_only_function(std::nullptr_t) noexcept {}
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, move_only_function> &&
                                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  move_only_function(F&& f) {
    using Held = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Held> || std::is_member_pointer_v<Held>) {
      if (f == nullptr) return;
    }
    callable_ = std::make_unique<Holder<Held>>(std::forward<F>(f));
  }
  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;
  move_only_function& operator=(std::nullptr_t) noexcept {
    callable_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }
  void swap(move_only_function& other) noexcept { callable_.swap(other.callable_); }
  friend bool operator==(const move_only_function& f, std::nullptr_t) noexcept { return !f; }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Holder final : Callable {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>)
        std::invoke(f, std::forward<Args>(args)...);
      else
        return std::invoke(f, std::forward<Args>(args)...);
    }
    F f;
  };

  std::unique_ptr<Callable> callable_;
};

}  // namespace zelvo::compat

namespace std {
using zelvo::compat::move_only_function;
}  // namespace std

#endif
