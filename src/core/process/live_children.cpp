/*
 * Starts children and records them under one lock, so a stop sees each child started before it and
 * refuses those after. Only weak references are kept, so tracking a child does not keep its object
 * alive.
 */
#include "core/process/live_children.hpp"

#include <cerrno>

#include "core/process/child_process.hpp"
#include "core/process/os_error_text.hpp"

namespace zelvo::core {

std::expected<std::shared_ptr<ChildProcess>, std::string> LiveChildren::spawn(
    const std::function<std::expected<pid_t, std::string>()>& start) {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(os_error_text(ECANCELED));
  auto pid = start();
  if (!pid) return std::unexpected(pid.error());
  // Each successful spawn drops the entries of finished children, which keeps the list from
  // growing.
  std::erase_if(children_, [](const std::weak_ptr<ChildProcess>& child) {
    auto process = child.lock();
    return !process || process->reaped();
  });
  auto process = std::make_shared<ChildProcess>(*pid);
  children_.push_back(process);
  return process;
}

void LiveChildren::stop_all() {
  // Strong references keep the children alive while they are killed and awaited after the lock is
  // released.
  std::vector<std::shared_ptr<ChildProcess>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& child : children_)
      if (auto process = child.lock()) running.push_back(std::move(process));
    children_.clear();
  }
  // A child that ended meanwhile is only waited for; no signal reaches a reaped pid.
  for (auto& process : running) (void)process->kill_and_wait();
}

bool LiveChildren::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace zelvo::core
