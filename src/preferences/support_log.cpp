/*
 * Builds the lines of the support log and appends them to its file. append_support_log takes one
 * clock reading, has support_log_line turn it, the level and the message into a finished line, and
 * only then opens, writes and closes the file, so a clock before 1970 fails without creating
 * anything. Nothing is kept open between calls. Capping is separate: a caller that wants long text
 * cut runs cap_log_message first, before control characters are escaped.
 */
#include "preferences/support_log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date `days` days after 1970-01-01, in integer
// arithmetic: years counted from 1 March of year 0 in eras of 400 years.
CivilDate civil_from_days(std::uint64_t days) {
  // Shifts the count to start at 1 March of year 0. Traced for days = 0: z is 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;                                  // [0, 146096]
  // The corrections take out the leap days before dividing by 365, so the last day of a leap year
  // does not spill into the next.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  // Starting in March puts the leap day last, and the month lengths then repeat every five months,
  // or 153 days.
  const std::uint64_t mp = (5 * doy + 2) / 153;                                // [0, 11], March first
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_escaped(std::string& out, std::string_view field) { out += escape_controls(field, true); }

}  // namespace

WallTime system_wall_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

std::filesystem::path support_log_path(const std::filesystem::path& data_dir) { return data_dir / "vm.log"; }

Result<std::string> support_log_line(const WallTime& now, std::string_view level, std::string_view message) {
  if (now.seconds < 0) {
    // How far before the epoch the clock reads, as seconds with nanoseconds.
    const std::uint64_t total_ns = static_cast<std::uint64_t>(-(now.seconds + 1)) * 1000000000u +
                                   static_cast<std::uint64_t>(1000000000 - now.nanoseconds);
    // For seconds -2 and nanoseconds 250000000 the total is 1000000000 + 750000000, shown as
    // 1.750000000.
    char text[96];
    std::snprintf(text, sizeof text, "the clock reads %llu.%09llu s before 1970-01-01T00:00:00Z",
                  static_cast<unsigned long long>(total_ns / 1000000000u),
                  static_cast<unsigned long long>(total_ns % 1000000000u));
    return fail(std::string("system clock is set before 1970: ") + text);
  }
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.seconds) * 1000u + static_cast<std::uint64_t>(now.nanoseconds) / 1000000u;
  // For ms = 90061000 the day number is 1 and the second of the day 3661, giving
  // 1970-01-02T01:01:01Z.
  const std::uint64_t day_number = ms / 86400000u;
  const std::uint64_t second_of_day = (ms / 1000u) % 86400u;
  const CivilDate date = civil_from_days(day_number);

  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%llu\t%04llu-%02u-%02uT%02u:%02u:%02uZ\t", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(date.year), date.month, date.day,
                static_cast<unsigned>(second_of_day / 3600), static_cast<unsigned>(second_of_day % 3600 / 60),
                static_cast<unsigned>(second_of_day % 60));
  std::string line(stamp);
  line.reserve(line.size() + level.size() + message.size() + 4);
  append_escaped(line, level);
  line += '\t';
  append_escaped(line, message);
  line += '\n';
  return line;
}

std::string cap_log_message(std::string message) {
  if (message.size() <= kLogMessageCap) return message;
  // With a two-byte character at bytes 65535 and 65536, the cut moves back to 65535. The note is
  // added on top, so the result can exceed the cap.
  std::size_t cut = kLogMessageCap;
  // Never inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = message.size() - cut;
  message.resize(cut);
  message += " [" + std::to_string(dropped) + " more bytes cut]";
  return message;
}

Result<void> append_support_log(const std::filesystem::path& file, std::string_view level, std::string_view message,
                                const WallClock& clock) {
  auto line = support_log_line(clock(), level, message);
  if (!line) return std::move(line).take_error();

  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("cannot open " + path_text(file) + ": " + os_error_text(errno));

  // One write per line, so concurrent writers append whole lines.
  if (int err = write_all(fd.get(), *line); err != 0)
    return fail("cannot write " + path_text(file) + ": " + os_error_text(err));
  // An interrupted close is not reported, because the line has already been written by then.
  if (int err = fd.close_checked(); err != 0 && err != EINTR)
    return fail("cannot write " + path_text(file) + ": " + os_error_text(err));
  return ok();
}

}  // namespace vkcm
