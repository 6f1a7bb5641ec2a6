// A small RAR lister and extractor, speaking the classic command lines:
//   unrar lt [-p-] [-c-] [--] <archive>           technical listing
//   unrar x [-o+] [-p-] [--] <archive> [<dest>]    extract with full paths
// Given the first volume of a multi-volume set it follows the set through
// its volumes (name.partN.rar, or name.rar then name.r00, name.r01, ...,
// name.r99, name.s00, ...); `x` names each volume it reads ("Extracting
// from {volume}") as it reaches it.
// The listing comes from the block headers alone; the extraction unpacks
// through libarchive and checks every member's data against the archive's
// CRC32 (libdeflate) and, where stored, BLAKE2sp record. It never
// reads standard input. Exit codes: see tool_output.hpp (255: stopped by
// a signal, see stop_signals.hpp). Errors go to
// standard error; a problem of one volume is reported as
// "Volume {path}: {why}", the path derived from the archive argument.
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "set_extraction.hpp"
#include "set_listing.hpp"
#include "stop_signals.hpp"
#include "tool_output.hpp"

namespace {

int usage() {
  unrar::err("usage: unrar lt [-p-] [-c-] [--] <archive>\n       unrar x [-o+] [-p-] [--] <archive> [<destination>]\n");
  return unrar::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  unrar::install_stop_handlers();
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "en_US.UTF-8");
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (argc < 2) return usage();
  std::string command = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s.empty() || s[0] != '-') break;
    if (s != "-p-" && s != "-c-" && s != "-o+" && s != "-y") return usage();
  }
  std::vector<std::string> rest(argv + i, argv + argc);
  int code;
  if (command == "lt" || command == "vt") {
    if (rest.size() != 1) return usage();
    code = unrar::list_set(rest[0]);
  } else if (command == "x") {
    if (rest.empty() || rest.size() > 2) return usage();
    code = unrar::extract_set(rest[0], rest.size() == 2 ? std::filesystem::path(rest[1]) : std::filesystem::path("."));
  } else {
    return usage();
  }
  std::fflush(stdout);
  return code;
}
