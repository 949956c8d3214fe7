#pragma once

#include <memory>

#include <utility>

#include <glib-object.h>

namespace zelvo::shell {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// Takes a GError out-parameter and owns whatever the call left in it.
class GErrorSlot {
 public:
  GError** out() { return &raw_; }
  ~GErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ != nullptr ? raw_->message : ""; }

 private:
  GError* raw_ = nullptr;
};

// Callbacks that GLib calls with a gpointer: `box` hands a value over as that pointer, and the
// trampoline takes it back, owned again, with `unbox`. `free_boxed<T>` is the GDestroyNotify of
// a box GLib may drop without calling back.
template <class T>
gpointer box(T value) {
  return new T(std::move(value));
}
template <class T>
std::unique_ptr<T> unbox(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
template <class T>
void free_boxed(gpointer data) {
  unbox<T>(data);
}

}  // namespace zelvo::shell
