#pragma once
// A stop by signal (SIGTERM, SIGINT, SIGHUP: the application stopping the
// unpacking, or ending itself) takes the member file that is being written
// with it: its temporary file is removed and the tool ends at once with
// exit code 255. A member already renamed into place stays.
namespace unrar {

inline constexpr int kStopped = 255;

// Installs the handlers (once, at start).
void install_stop_handlers();

// Blocks the stop signals for its lifetime, so that the temporary file's
// creation or rename and its record below happen as one step.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

// The temporary file a stop removes: `name` in the folder `folder`. Called
// with the stop signals held. A name longer than the record holds is not
// recorded.
void record_temporary(int folder, const char* name);
// Nothing is being written any more.
void clear_temporary();

}  // namespace unrar
