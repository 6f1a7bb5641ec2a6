/*
 * Keeps one record of the temporary file being written, so that the signal handler can unlink it
 * and exit. A folder descriptor of -1 means there is nothing to remove. The record must change
 * only while a StopSignalsHeld exists, or the handler could meet it half written.
 */
#include "stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace unrar {
namespace {

// Read by the handler only; written with the stop signals blocked.
int temporary_folder = -1;
char temporary_name[64];

// Limited to calls that POSIX allows in a signal handler; _exit also skips flushing buffered
// output.
void on_stop(int) {
  if (temporary_folder >= 0) ::unlinkat(temporary_folder, temporary_name, 0);
  ::_exit(kStopped);
}

sigset_t stop_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, sig);
  return set;
}

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  action.sa_mask = stop_set();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t set = stop_set();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

StopSignalsHeld::~StopSignalsHeld() {
  const sigset_t set = stop_set();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void record_temporary(int folder, const char* name) {
  // Leaves room for the terminating zero, so 63 characters is the longest name that fits.
  if (std::strlen(name) >= sizeof temporary_name) return;
  std::strcpy(temporary_name, name);
  temporary_folder = folder;
}

void clear_temporary() { temporary_folder = -1; }

}  // namespace unrar
