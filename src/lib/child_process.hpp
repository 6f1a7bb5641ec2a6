#pragma once
// Child processes of the application: started without a shell (every
// argument one word), standard input from the null device, standard output
// and standard error as pipes. A child that is still running when its
// ChildProcess goes away is killed and reaped, and every running child is
// listed in a process-wide registry so that kill_all_children() can end them
// when the application exits. On Linux the child also gets the stop signal
// (SIGTERM) when the thread that started it ends (PR_SET_PDEATHSIG), so keep
// a child's object on the thread that spawned it. The stop signal, unlike
// the kill signal, lets a child take back what it was writing (the unrar
// tool removes the temporary file of its member in hand).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/file_descriptor.hpp"
#include "lib/result.hpp"

namespace vkcm {

// The conventional name of a signal ("SIGKILL"); "SIG{n}" when unknown.
std::string signal_name(int sig);

// How a child ended.
struct ExitStatus {
  bool exited = false;    // ended by exit(); `code` holds its code
  int code = 0;
  int signal = 0;         // ended by this signal when !exited
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)"
  std::string text() const;
  static ExitStatus from_wait_status(int status);
};

// read(2) that retries on EINTR: the byte count, 0 at end, -1 with errno set.
ssize_t read_retrying(int fd, void* buf, std::size_t len);

// Both pipes of a child read to their ends together.
struct ChildOutput {
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `program` (a path, never looked up in PATH) with `args` after
  // argv[0]. The child inherits the environment and the working folder.
  // Failure: the operating-system error as os_error_text; an exec failure
  // (missing, not executable) is reported here, not as an exit status.
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child that has not been waited for.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and standard error; each
  // can be taken once (to hand it to another thread).
  FileDescriptor take_stdout() { return std::move(out_); }
  FileDescriptor take_stderr() { return std::move(err_); }

  // Reads standard output and standard error together until both end (so
  // neither pipe can fill up and stall the child). Failure: the read error
  // as os_error_text. Needs both pipes still held.
  Result<ChildOutput> read_both();

  // Waits for the end and reaps the child (EINTR retried). Failure: the
  // wait error as os_error_text.
  Result<ExitStatus> wait();

  // Sends SIGKILL unless the child has been reaped already.
  void kill();
  // Sends SIGTERM unless the child has been reaped already.
  void terminate();

  bool reaped() const { return pid_ <= 0; }

 private:
  ChildProcess(pid_t pid, FileDescriptor out, FileDescriptor err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_ = -1;
  FileDescriptor out_;
  FileDescriptor err_;
};

// How long kill_all_children() gives the children to end on the stop
// signal before it sends the kill signal.
inline constexpr std::chrono::seconds kChildStopGrace{2};

// Sends SIGTERM to every child that is still running, and SIGKILL to those
// still running after kChildStopGrace. The application calls it when it
// exits; it is also registered with atexit() when the first child starts.
void kill_all_children();

// Number of children started and not yet reaped (for tests).
std::size_t running_children();

}  // namespace vkcm
