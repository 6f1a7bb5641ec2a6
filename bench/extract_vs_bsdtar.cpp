// Unpacking through the application's extraction path beside
// `bsdtar -xf ARCHIVE -C DEST` on the same archive, in the same run:
//  - 5,000 small files (2 to 8 KB) in 50 folders, one RAR5 volume;
//  - 1 GiB in 8 files of 128 MiB, one RAR5 volume.
// The application's figure is `extract_with_progress` as the product worker
// runs it for each archive: the `unrar` tool as a child, its percentages
// through the bounded channel, the content root. A second line adds the
// listing of the worker's verification pass before it (`unrar_list`), the
// whole of the worker's work on one archive. The archives come from the
// project's RAR writer (stored members with CRC32 records, as the fixture
// tool writes them); a single volume, so that bsdtar reads the file itself.
// Runs are interleaved (the order alternating each round) and the medians
// are compared. The peak memory (max RSS) of the `unrar` child and of
// bsdtar comes from wait4 on one more run of each, unpacking the same
// archive, started by a small helper process forked at the start (a child
// forked from the grown benchmark would count the benchmark's own pages
// into its peak). Nothing is asserted; the aims are printed beside the
// figures.
//
//   extract_vs_bsdtar [--rounds=N] [--small-only]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_timing.hpp"
#include "extract/archive_extraction.hpp"
#include "extract/archive_listing.hpp"
#include "extract/unrar_tool.hpp"
#include "lib/file_descriptor.hpp"
#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace rar = vkcm::test::rar;
using vkcm::bench::median;
using vkcm::bench::run_child;
using vkcm::bench::seconds_since;

namespace {

struct Case {
  std::string title;
  fs::path archive;
  int rounds;
  double aim;  // the highest app/bsdtar time ratio aimed at
};

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const void* in, std::size_t n) {
  return vkcm::write_all(fd, std::string_view(static_cast<const char*>(in), n)) == 0;
}

// What one run of a child cost: its peak memory and its processor time.
struct ChildCost {
  long max_rss_kib = -1;
  double user_seconds = 0;
  double system_seconds = 0;
};

// A helper process forked while the benchmark is still small: it runs the
// programs it is sent (output discarded) and answers each one's cost
// (max_rss_kib -1 when it failed).
class PeakMeter {
 public:
  PeakMeter() {
    int request[2], answer[2];
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(request[1]);
      ::close(answer[0]);
      serve(request[0], answer[1]);
      ::_exit(0);
    }
    ::close(request[0]);
    ::close(answer[1]);
    request_ = request[1];
    answer_ = answer[0];
  }
  ~PeakMeter() {
    if (request_ >= 0) ::close(request_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PeakMeter(const PeakMeter&) = delete;
  PeakMeter& operator=(const PeakMeter&) = delete;

  std::optional<ChildCost> cost(const std::vector<std::string>& argv) {
    if (request_ < 0) return std::nullopt;
    std::string message;
    for (const auto& a : argv) message += a + '\0';
    std::uint32_t size = static_cast<std::uint32_t>(message.size());
    ChildCost cost;
    if (!write_exact(request_, &size, sizeof size) || !write_exact(request_, message.data(), size) ||
        !read_exact(answer_, &cost, sizeof cost) || cost.max_rss_kib < 0)
      return std::nullopt;
    return cost;
  }

 private:
  [[noreturn]] static void serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!read_exact(in, &size, sizeof size)) ::_exit(0);
      std::string message(size, '\0');
      if (!read_exact(in, message.data(), size)) ::_exit(0);
      std::vector<char*> args;
      for (std::size_t at = 0; at < message.size(); at = message.find('\0', at) + 1) args.push_back(&message[at]);
      args.push_back(nullptr);
      ChildCost cost;
      pid_t child = ::fork();
      if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      int status = 0;
      struct rusage usage {};
      if (child > 0 && ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        cost.max_rss_kib = usage.ru_maxrss;
        cost.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
        cost.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
      }
      if (!write_exact(out, &cost, sizeof cost)) ::_exit(0);
    }
  }

  pid_t pid_ = -1;
  int request_ = -1;
  int answer_ = -1;
};

int last_reports = 0;  // progress reports of the last app run

std::optional<double> app_extract(const fs::path& tool, const fs::path& archive, const fs::path& dest) {
  auto start = std::chrono::steady_clock::now();
  int reports = 0;
  auto outcome = vkcm::extract::extract_with_progress(tool, archive, dest, [&](std::uint8_t) { ++reports; });
  last_reports = reports;
  double took = seconds_since(start);
  if (!outcome.ok()) {
    std::fprintf(stderr, "app extraction failed: %s\n", outcome.error().c_str());
    return std::nullopt;
  }
  if (!outcome->library_dir) std::fprintf(stderr, "app extraction found no content root\n");
  return took;
}

std::optional<double> app_list_then_extract(const fs::path& tool, const fs::path& archive, const fs::path& dest) {
  auto start = std::chrono::steady_clock::now();
  auto listing = vkcm::extract::unrar_list(tool, archive);
  if (!listing.ok()) {
    std::fprintf(stderr, "app listing failed: %s\n", listing.error().c_str());
    return std::nullopt;
  }
  auto extracted = app_extract(tool, archive, dest);
  if (!extracted) return std::nullopt;
  return seconds_since(start);
}

std::optional<double> bsdtar_extract(const fs::path& archive, const fs::path& dest) {
  fs::create_directories(dest);
  auto run = run_child({"/usr/bin/bsdtar", "-xf", archive.string(), "-C", dest.string()});
  if (!run) {
    std::fprintf(stderr, "bsdtar failed\n");
    return std::nullopt;
  }
  return *run;
}

void run_case(const Case& c, const fs::path& tool, const fs::path& work, PeakMeter& meter) {
  const fs::path dest = work / "out";
  using Runner = std::function<std::optional<double>()>;
  std::vector<std::pair<std::string, Runner>> runners = {
      {"app", [&] { return app_extract(tool, c.archive, dest); }},
      {"bsdtar", [&] { return bsdtar_extract(c.archive, dest); }},
      {"app+listing", [&] { return app_list_then_extract(tool, c.archive, dest); }},
  };
  std::vector<std::vector<double>> times(runners.size());
  clear(dest);
  // One unmeasured round warms the page cache for both.
  for (int round = -1; round < c.rounds; ++round) {
    for (std::size_t k = 0; k < runners.size(); ++k) {
      std::size_t i = round % 2 == 0 ? k : runners.size() - 1 - k;
      auto took = runners[i].second();
      clear(dest);
      if (!took) return;
      if (round >= 0) times[i].push_back(*took);
    }
  }
  double app = median(times[0]), ref = median(times[1]), whole = median(times[2]);
  std::printf("%-24s %10.1f %10.1f %8.2f   at most %.2f: %s\n", c.title.c_str(), app * 1e3, ref * 1e3, app / ref, c.aim,
              app / ref <= c.aim ? "met" : "NOT met");
  std::printf("%-24s %10.1f %10.1f %8.2f   (the worker's listing, then the extraction)\n", "  with the listing",
              whole * 1e3, ref * 1e3, whole / ref);

  // Peak memory and processor time of each child on one more run.
  fs::create_directories(dest);
  auto tool_cost = meter.cost({tool.string(), "x", "-o+", "-p-", "--", c.archive.string(), dest.string()});
  clear(dest);
  fs::create_directories(dest);
  auto tar_cost = meter.cost({"/usr/bin/bsdtar", "-xf", c.archive.string(), "-C", dest.string()});
  clear(dest);
  if (tool_cost && tar_cost) {
    double tool_kib = static_cast<double>(tool_cost->max_rss_kib), tar_kib = static_cast<double>(tar_cost->max_rss_kib);
    std::printf("%-24s %6.1f MiB %6.1f MiB %8.2f   unrar under 32 MiB: %s\n", "  child max RSS", tool_kib / 1024,
                tar_kib / 1024, tool_kib / tar_kib, tool_kib < 32 * 1024 ? "met" : "NOT met");
    std::printf("%-24s %6.0f/%-4.0f %6.0f/%-4.0f   (ms user/system of the unrar and bsdtar children)\n",
                "  child processor time", tool_cost->user_seconds * 1e3, tool_cost->system_seconds * 1e3,
                tar_cost->user_seconds * 1e3, tar_cost->system_seconds * 1e3);
  }
  std::printf("%-24s %10d   (percentages the app received in its last run)\n", "  progress reports", last_reports);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  PeakMeter meter;  // first, while the process is small
  int rounds = 0;
  bool small_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a == "--small-only") small_only = true;
    // Other options (the benchmark runner's) are ignored.
  }
  auto tool = vkcm::extract::find_unrar();
  if (!tool.ok()) {
    std::fprintf(stderr, "%s\n", tool.error().c_str());
    return 1;
  }
  if (!fs::exists("/usr/bin/bsdtar")) {
    std::fprintf(stderr, "bsdtar is not installed\n");
    return 1;
  }
  vkcm::test::TempDir work;

  std::fprintf(stderr, "writing the archives...\n");
  std::vector<rar::Entry> small{rar::Entry::dir("Library")};
  for (int d = 0; d < 50; ++d) {
    std::string folder = "Library/Folder " + std::to_string(d);
    small.push_back(rar::Entry::dir(folder));
    for (int f = 0; f < 100; ++f) {
      int n = d * 100 + f;
      std::uint64_t size = 2000 + static_cast<std::uint64_t>(n * 37 % 6000);
      small.push_back(rar::Entry::generated(folder + "/sample " + std::to_string(f) + ".wav", size,
                                            [n](std::uint64_t off, char* out, std::size_t len) {
                                              rar::pattern_content(off + static_cast<std::uint64_t>(n) * 8192, out, len);
                                            }));
    }
  }
  std::vector<Case> cases{{"5,000 small files", rar::write_rar(work.path(), "small", small)[0], rounds ? rounds : 11, 1.2}};
  if (!small_only) {
    constexpr std::uint64_t kFileSize = 128ull << 20;
    std::vector<rar::Entry> large{rar::Entry::dir("Library")};
    for (int i = 0; i < 8; ++i)
      large.push_back(rar::Entry::generated("Library/sample" + std::to_string(i) + ".wav", kFileSize,
                                            [i](std::uint64_t off, char* out, std::size_t n) {
                                              rar::pattern_content(off + static_cast<std::uint64_t>(i) * kFileSize, out, n);
                                            }));
    cases.push_back({"1 GiB in 8 files", rar::write_rar(work.path(), "large", large)[0], rounds ? rounds : 5, 1.2});
  }

  std::printf("%-24s %10s %10s %8s\n", "unpacking (medians)", "app ms", "bsdtar ms", "ratio");
  for (const auto& c : cases) run_case(c, *tool, work.path(), meter);
  return 0;
}
