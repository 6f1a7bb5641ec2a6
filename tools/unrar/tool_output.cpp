/*
 * Writes the tool's texts to the two output streams and maps problems of a set to exit codes.
 */
#include "tool_output.hpp"

#include <cstdio>

#include "rar_records.hpp"

namespace unrar {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void err(const std::string& s) {
  // Pushes the buffered output out first, so that the texts keep their order when both streams go
  // to the same place.
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

int problem_exit_code(const SetProblem& problem) {
  switch (problem.kind) {
    case SetProblem::Kind::CannotOpen: return kOpen;
    case SetProblem::Kind::NotRar: return kNotRar;
    // A volume that could not be read gives 6, one with bad content 3.
    case SetProblem::Kind::Volume: return problem.unreadable ? kOpen : kData;
    case SetProblem::Kind::Set: break;
  }
  return kData;
}

std::optional<int> report_first_volume_problem(const std::optional<SetProblem>& problem) {
  if (!problem) return std::nullopt;
  if (problem->kind == SetProblem::Kind::NotRar) {
    out(problem->line() + "\n");  // the caller looks for these words on standard output
    err(problem->line() + "\n");
    return kNotRar;
  }
  if (problem->kind == SetProblem::Kind::CannotOpen) {
    err(problem->line() + "\n");
    return kOpen;
  }
  // Other kinds are left for the caller to report.
  return std::nullopt;
}

}  // namespace unrar
