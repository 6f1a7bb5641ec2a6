/*
 * Turns the records of a header walk into text, one block per member, and an exit code. list_set
 * reads the whole set before it prints anything, then writes the heading, the members, the notices
 * and the set's problem, in that order. member_block builds each member's text and takes the type
 * and mode from the helpers above it.
 */
#include "set_listing.hpp"

#include <sys/stat.h>

#include <ctime>

#include "rar_records.hpp"
#include "tool_output.hpp"

namespace unrar {
namespace {

std::string type_text(MemberKind kind) {
  switch (kind) {
    case MemberKind::Directory: return "Directory";
    case MemberKind::Symlink: return "Unix symbolic link";
    case MemberKind::HardLink: return "Hard link";
    case MemberKind::File: break;
  }
  return "File";
}

// The mode as `ls -l` shows it, with a trailing blank.
std::string mode_text(std::uint32_t mode) {
  std::string s = "?rwxrwxrwx ";
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFREG: s[0] = '-'; break;
    default: break;
  }
  // Every permission starts as granted and the missing ones become dashes: 0640 on a regular file
  // ends as -rw-r-----.
  for (int i = 0; i < 9; ++i)
    if (!(mode & (0400 >> i))) s[1 + i] = '-';
  // Must follow the loop, since the letter's case tells whether execute is set too: 04755 gives
  // rws for the owner, 04644 gives rwS.
  if (mode & S_ISUID) s[3] = s[3] == 'x' ? 's' : 'S';
  if (mode & S_ISGID) s[6] = s[6] == 'x' ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = s[9] == 'x' ? 't' : 'T';
  return s;
}

std::string member_block(const Member& m) {
  std::string block = "\n        Name: " + m.name + "\n        Type: " + type_text(m.kind) + "\n";
  if (m.target && (m.kind == MemberKind::Symlink || m.kind == MemberKind::HardLink))
    block += "      Target: " + *m.target + "\n";
  if (m.kind == MemberKind::File) {
    if (m.record.size) block += "        Size: " + std::to_string(*m.record.size) + "\n";
    block += " Packed size: " + std::to_string(m.packed) + "\n";
    // Which volumes of the set hold its data, counted from 1.
    block += "     Volumes: " + std::to_string(m.volume + 1) + "-" + std::to_string(m.last_volume + 1) + "\n";
  }
  if (m.mtime) {
    std::time_t t = static_cast<std::time_t>(*m.mtime);
    char when[64];
    std::tm tm{};
    // The time is shown in UTC; a value that cannot be broken down into a date leaves the line
    // out.
    if (::gmtime_r(&t, &tm) && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) > 0)
      block += "       mtime: " + std::string(when) + "\n";
  }
  block += "  Attributes: " + mode_text(m.mode) + "\n";
  return block;
}

}  // namespace

int list_set(const std::string& first) {
  SetRecords set = read_set_records(first);
  // A first volume that cannot be opened or is not RAR ends here, before the heading; other
  // problems wait until the members are shown.
  if (auto code = report_first_volume_problem(set.problem)) return *code;
  out("\nArchive: " + first + "\nDetails: " + (set.format == Format::Rar5 ? "RAR 5" : "RAR 4") +
      (set.solid ? ", solid" : "") + "\n");
  for (const Member& m : set.members) out(member_block(m));
  for (const auto& notice : set.notices) err(notice + "\n");
  if (set.problem) {
    err(set.problem->line() + "\n");
    return problem_exit_code(*set.problem);
  }
  return kOk;
}

}  // namespace unrar
