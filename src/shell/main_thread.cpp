#include "shell/main_thread.hpp"

#include "shell/glib_ptr.hpp"

namespace zelvo::shell {

void invoke_on_main_thread(std::move_only_function<void()> work) {
  using Work = std::move_only_function<void()>;
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    work();
    return;
  }
  // Not g_main_context_invoke: while no loop holds the default context (before the loop
  // starts, or once it has ended and the main thread waits for the workers), it would take
  // the context and run the work on the calling thread, i.e. WebKit on a worker.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      box(std::move(work)), free_boxed<Work>);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace zelvo::shell
