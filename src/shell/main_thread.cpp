#include "shell/main_thread.hpp"

#include "shell/glib_ptr.hpp"

namespace zelvo::shell {

void invoke_on_main_thread(std::move_only_function<void()> work) {
  using Work = std::move_only_function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      box(std::move(work)), free_boxed<Work>);
}

}  // namespace zelvo::shell
