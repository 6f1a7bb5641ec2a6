#pragma once
// The tool's output and exit codes. Standard output is buffered (see main)
// and flushed when the running percentage changes, before an error text,
// and at the end.
#include <optional>
#include <string>

namespace unrar {

struct SetProblem;

// 0 full success, 2 fatal error, 3 damaged or truncated data or a checksum
// mismatch, 5 write error, 6 cannot open, 7 bad command line, 9 cannot
// create, 10 not a RAR archive. When a run meets several, a problem of the
// archive outweighs one of the local disk (5, 9), and a fatal one all.
enum Exit { kOk = 0, kFatal = 2, kData = 3, kWrite = 5, kOpen = 6, kUsage = 7, kCreate = 9, kNotRar = 10 };

void out(const std::string& s);
void err(const std::string& s);

// The exit code a problem of the set ends the tool with.
int problem_exit_code(const SetProblem& problem);

// When the first volume cannot be opened or is no RAR archive: prints the
// problem's line and answers the exit code.
std::optional<int> report_first_volume_problem(const std::optional<SetProblem>& problem);

}  // namespace unrar
