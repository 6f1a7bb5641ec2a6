#pragma once
// The support log "vm.log" in the data folder: one line per entry, written
// by the page (log_message) and by the host's own subsystems.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vkcm {

// A reading of the real-time clock: whole seconds since
// 1970-01-01T00:00:00Z (negative before it) and the nanoseconds 0..999999999
// of that second.
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

using WallClock = std::function<WallTime()>;

// The system's real-time clock.
WallTime system_wall_time();

// The data folder's "vm.log".
std::filesystem::path support_log_path(const std::filesystem::path& data_dir);

// "{ms}\t{YYYY-MM-DDTHH:MM:SSZ}\t{level}\t{message}\n" for the instant.
// A tab, line feed or carriage return inside level or message is written
// as \t, \n or \r, any other control character as \xHH, so every entry
// stays one line and no text can forge another. Fails for an instant
// before 1970 with "system clock is set before 1970: {}".
Result<std::string> support_log_line(const WallTime& now, std::string_view level, std::string_view message);

// The most of one page message that the log keeps.
inline constexpr std::size_t kLogMessageCap = 64 * 1024;

// A page message cut to kLogMessageCap bytes (at a character boundary) with
// " [{n} more bytes cut]" after it; shorter messages unchanged.
std::string cap_log_message(std::string message);

// Appends one entry to `file` (created with mode 0600 when missing; its
// folder is never created). Errors: "system clock is set before 1970: {}",
// "cannot open {}: {}", "cannot write {}: {}". Safe from any thread.
Result<void> append_support_log(const std::filesystem::path& file, std::string_view level, std::string_view message,
                                const WallClock& clock = system_wall_time);

}  // namespace vkcm
