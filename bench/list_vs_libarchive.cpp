// The listing pass (`unrar lt`, as the product worker runs it for each
// first volume) on 2 GiB sets: 8 files of 256 MiB in two 1 GiB volumes,
// the install benchmark's set, and the same as a solid set in RAR5 and
// RAR4 (solid: a reader that skips a member's data by unpacking it reads
// the whole set, stored as its members are). The
// reference, measured in the same run, is a listing through libarchive
// over the same volumes (each member's header, its data skipped), run as a
// child of this program so that both sides pay for starting a process.
// With --before=PATH a further `lt` is timed on the same sets (an older
// build of the tool, say). Runs are interleaved, one unmeasured round
// first (a warm page cache), and the medians compared. Nothing is
// asserted.
//
//   list_vs_libarchive [--rounds=N] [--before=PATH]
//   list_vs_libarchive --libarchive-list VOLUME...     (the reference child)
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_timing.hpp"
#include "extract/unrar_tool.hpp"
#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace rar = vkcm::test::rar;
using vkcm::bench::median;
using vkcm::bench::run_child;

namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kFiles = 8;
constexpr std::uint64_t kVolumeSize = 1ull << 30;

// The reference child: every member's header through libarchive, its data
// skipped, one line a member on standard output.
int libarchive_list(const std::vector<const char*>& volumes) {
  archive* a = archive_read_new();
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  std::vector<const char*> names = volumes;
  names.push_back(nullptr);
  int code = 0;
  if (archive_read_open_filenames(a, names.data(), 64 * 1024) != ARCHIVE_OK) {
    code = 1;
  } else {
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      std::printf("%s %lld\n", archive_entry_pathname(e), static_cast<long long>(archive_entry_size(e)));
      if (archive_read_data_skip(a) != ARCHIVE_OK) {
        code = 1;
        break;
      }
    }
    if (r != ARCHIVE_EOF && r != ARCHIVE_OK) code = 1;
  }
  archive_read_free(a);
  return code;
}

std::vector<fs::path> write_set(const fs::path& folder, rar::Format format, bool solid) {
  std::vector<rar::Entry> entries{rar::Entry::dir("Bench Library")};
  for (int i = 0; i < kFiles; ++i)
    entries.push_back(rar::Entry::generated("Bench Library/sample" + std::to_string(i) + ".wav", kFileSize,
                                            [i](std::uint64_t off, char* out, std::size_t n) {
                                              rar::pattern_content(off + static_cast<std::uint64_t>(i) * kFileSize, out,
                                                                   n);
                                            }));
  fs::create_directories(folder);
  rar::Options options{format, kVolumeSize};
  options.solid = solid;
  return rar::write_rar(folder, "bench", entries, options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--libarchive-list")
    return libarchive_list(std::vector<const char*>(argv + 2, argv + argc));
  int rounds = 7;
  std::string before;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("--before=", 0) == 0) before = a.substr(9);
    // Other options (the benchmark runner's) are ignored.
  }
  auto tool = vkcm::extract::find_unrar();
  if (!tool.ok()) {
    std::fprintf(stderr, "%s\n", tool.error().c_str());
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  vkcm::test::TempDir work;
  std::printf("%-32s %10s %14s %8s%s\n", "listing 2 GiB (medians)", "app ms", "libarchive ms", "ratio",
              before.empty() ? "" : "   before ms");
  struct Set {
    const char* name;
    rar::Format format;
    bool solid;
  };
  for (const Set& set : {Set{"RAR5, 2 volumes of 1 GiB", rar::Format::Rar5, false},
                         Set{"RAR5 solid, 2 volumes of 1 GiB", rar::Format::Rar5, true},
                         Set{"RAR4 solid, 2 volumes of 1 GiB", rar::Format::Rar4, true}}) {
    const char* name = set.name;
    std::fprintf(stderr, "writing the %s set...\n", name);
    const fs::path folder = work / "set";
    auto volumes = write_set(folder, set.format, set.solid);
    std::vector<std::pair<std::string, std::vector<std::string>>> runners = {
        {"app", {tool->string(), "lt", "-p-", "-c-", "--", volumes[0].string()}},
        {"libarchive", {self, "--libarchive-list"}},
    };
    for (const auto& v : volumes) runners[1].second.push_back(v.string());
    if (!before.empty()) runners.push_back({"before", {before, "lt", "-p-", "-c-", "--", volumes[0].string()}});
    std::vector<std::vector<double>> times(runners.size());
    bool failed = false;
    for (int round = -1; round < rounds && !failed; ++round) {
      for (std::size_t k = 0; k < runners.size(); ++k) {
        std::size_t i = round % 2 == 0 ? k : runners.size() - 1 - k;
        auto took = run_child(runners[i].second);
        if (!took) {
          std::printf("%-32s %s failed\n", name, runners[i].first.c_str());
          failed = true;
          break;
        }
        if (round >= 0) times[i].push_back(*took);
      }
    }
    if (!failed) {
      double app = median(times[0]), ref = median(times[1]);
      std::printf("%-32s %10.1f %14.1f %8.2f", name, app * 1e3, ref * 1e3, app / ref);
      if (!before.empty()) std::printf("   %10.1f", median(times[2]) * 1e3);
      std::printf("\n");
      std::fflush(stdout);
    }
    fs::remove_all(folder);
  }
  return 0;
}
