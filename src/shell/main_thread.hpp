#pragma once

#include <functional>

namespace zelvo::shell {

// Runs `work` on the GTK main thread: at once when called there, otherwise queued to the
// default main context. Safe to call from any thread.
void invoke_on_main_thread(std::move_only_function<void()> work);

}  // namespace zelvo::shell
