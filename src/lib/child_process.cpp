/*
 * Starts programs with fork and exec, collects their output through pipes, and ends and reaps
 * them. A third pipe carries an errno back from the child, which lets spawn() tell a failed start
 * from a program that ran. A mutex-guarded set of process ids links the ChildProcess objects to
 * kill_all_children(): spawn() adds an id, and reaping removes it while the ended child still
 * holds that id. read_both() comes before wait() when output is wanted, since a child blocked on a
 * full pipe would not end.
 */
#include "lib/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "lib/host_text.hpp"

namespace vkcm {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<pid_t> running;
};

Registry& registry() {
  static Registry r;
  return r;
}

void end_children_at_exit() {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(kill_all_children); });
}

void unregister_child(pid_t pid) {
  std::lock_guard lock(registry().mutex);
  registry().running.erase(pid);
}

// Reaps `pid`, taking it off the registry first so that kill_all_children()
// never signals a process id that the system may already have reused.
Result<ExitStatus> reap(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, which keeps its id reserved until waitpid below
  // collects it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  unregister_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return ExitStatus::from_wait_status(status);
}

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string t = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  if (core_dumped) t += " (core dumped)";
  return t;
}

ssize_t read_retrying(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: after it, the child
  // only makes async-signal-safe calls.
  std::string prog = program.string();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> words = args;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2], err[2], report[2];
  // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a stray write
  // end there would hold off end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor report_r(report[0]), report_w(report[1]);

  end_children_at_exit();
  const pid_t parent = ::getpid();
  // The registry stays locked from the fork until the child is listed in it,
  // so kill_all_children() cannot run in between and miss a child that has
  // already started. The child never touches the registry.
  std::unique_lock registered(registry().mutex);
  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    int code = 0;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no death signal would come, so the child
    // checks for a new parent and leaves.
    if (::getppid() != parent) ::_exit(127);
    // A blocked-signal mask and an ignored SIGPIPE would both survive exec, so they are reset for
    // the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on a new copy, so descriptors 0, 1 and 2 stay open across exec
    // while the originals close.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      code = errno;
    } else {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(prog.c_str(), argv.data());
      code = errno;
    }
    ssize_t ignored = ::write(report[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  registry().running.insert(pid);
  registered.unlock();
  // The parent must drop its own write ends, or reads from the three pipes would never see end of
  // file.
  out_w.reset();
  err_w.reset();
  report_w.reset();
  ChildProcess child(pid, std::move(out_r), std::move(err_r));

  int child_errno = 0;
  ssize_t n = read_retrying(report_r.get(), &child_errno, sizeof child_errno);
  // A successful exec closes the report pipe, so the read gives 0 bytes; a full int means the
  // start failed, for example ENOENT for a missing program. That child is reaped here before the
  // error is returned.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.out_.reset();
    child.err_.reset();
    (void)child.wait();
    return fail(os_error_text(child_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), out_(std::move(o.out_)), err_(std::move(o.err_)) {
  o.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  out_.reset();
  err_.reset();
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  auto status = reap(pid_);
  // The id is kept when reaping fails; once cleared, kill() and terminate() do nothing and another
  // wait() gives ECHILD.
  if (status.ok()) pid_ = -1;
  return status;
}

Result<ChildOutput> ChildProcess::read_both() {
  ChildOutput output;
  pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  char buf[65536];
  int open_count = 2;
  // poll skips negative descriptors, so such a pipe would never report its end and must not be
  // counted.
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd < 0) --open_count;
  while (open_count > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including POLLHUP without data, where the read returns 0 and
      // marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read_retrying(fds[i].fd, buf, sizeof buf);
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  out_.reset();
  err_.reset();
  return output;
}

namespace {

// True while a registered child has not ended. A child stays registered
// until it is reaped, so its process id is still its own.
bool any_child_running() {
  std::lock_guard lock(registry().mutex);
  for (pid_t pid : registry().running) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child has not ended, and then si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      return true;
  }
  return false;
}

void signal_children(int sig) {
  std::lock_guard lock(registry().mutex);
  for (pid_t pid : registry().running) ::kill(pid, sig);
}

}  // namespace

void kill_all_children() {
  signal_children(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kChildStopGrace;
  // The lock is released between checks, so other threads can still reap meanwhile; the wait stops
  // early once no child runs.
  while (any_child_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  signal_children(SIGKILL);
}

std::size_t running_children() {
  std::lock_guard lock(registry().mutex);
  return registry().running.size();
}

}  // namespace vkcm
