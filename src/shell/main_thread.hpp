#pragma once

#include <functional>

namespace zelvo::shell {

// Runs `work` on the GTK main thread: at once when called from the thread that holds the
// default main context (the main loop's), otherwise queued to that context, even while no
// loop runs it. Safe to call from any thread.
void invoke_on_main_thread(std::move_only_function<void()> work);

}  // namespace zelvo::shell
