#include "core/process/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/process/os_error_text.hpp"
#include "core/process/unique_fd.hpp"

extern char** environ;

namespace zelvo::core {
namespace {

// The one thread every child is started from; never ends, so no child loses its parent early.
// Deliberately never destroyed: a static object's destructor at exit would tear its mutex from
// under the waiting thread.
class StarterThread {
 public:
  static StarterThread& instance() {
    static StarterThread* thread = new StarterThread();
    return *thread;
  }

  template <typename Job>
  auto run(Job job) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();  // the job refers to `task`, so wait here
  }

 private:
  StarterThread() {
    std::thread([this] {
      // No handler of ours ever runs on this thread, nor in a child before its exec.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// What the child needs, prepared before vfork: between vfork and exec it may only make system
// calls, since it runs on the parent's memory.
struct ExecPlan {
  const char* program;
  char* const* argv;
  ChildStdio stdio;
  int report_fd;  // write end of a close-on-exec pipe: errno if exec never happens
  pid_t parent;
};

[[noreturn]] void exec_child(const ExecPlan& plan) {
  int error = 0;
  // Signals are all blocked (inherited from the starter thread): reset our handlers before
  // unblocking, and SIGPIPE, which we ignore and ffmpeg must not.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && (current.sa_handler != SIG_IGN || signal == SIGPIPE)) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(signal, &reset, nullptr);
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != plan.parent) {
    _exit(127);  // the parent died already, before the death signal was armed
  } else if (::dup2(plan.stdio.in, STDIN_FILENO) < 0 || ::dup2(plan.stdio.out, STDOUT_FILENO) < 0 ||
             ::dup2(plan.stdio.err, STDERR_FILENO) < 0) {
    error = errno;
  } else {
    // Nothing else of ours reaches ffmpeg; the report pipe closes itself at exec.
    if (plan.report_fd > 3) ::close_range(3, static_cast<unsigned>(plan.report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(plan.report_fd) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, environ);
    error = errno;
  }
  while (::write(plan.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

std::expected<pid_t, std::string> start_here(const ExecPlan& prepared) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  if (report_write.get() <=
      STDERR_FILENO) {  // our standard streams were closed: keep clear of them
    report_write = UniqueFd(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!report_write) return std::unexpected(os_error_text(errno));
  }
  ExecPlan plan = prepared;
  plan.report_fd = report_write.get();

  pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  if (pid < 0) return std::unexpected(os_error_text(errno));
  report_write.reset();

  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the pipe closed at exec: ffmpeg runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(os_error_text(n == sizeof error ? error : EIO));
}

}  // namespace

std::expected<pid_t, std::string> start_child(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              ChildStdio stdio) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const ExecPlan plan{program.c_str(), argv.data(), stdio, -1, ::getpid()};
  return StarterThread::instance().run([&plan] { return start_here(plan); });
}

}  // namespace zelvo::core
