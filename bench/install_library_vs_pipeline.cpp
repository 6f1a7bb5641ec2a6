// A library of 2 GiB in two 1 GiB RAR5 volumes, end to end from queued to
// installed: `download_library` through the command table (the downloads
// from the local HTTPS test server with their SHA-256 checked, the listing,
// the `unrar` tool, completion and, as the preference asks, the deletion of
// the archives), beside its two references measured in the same run:
//   download alone:  `curl -o` of both volumes (one process, one connection,
//                    as the app fetches them);
//   unpacking alone: the `unrar` tool the app runs, `x` of the volumes curl
//                    has just written.
// The app's run is cut into phases by the timestamps of its status events:
//   set-up               queued to DOWNLOADING;
//   download             to each file's last byte;
//   waiting for digests  a file's last byte to its verified status (the
//                        digest catching up, the move to the final name,
//                        the status write);
//   listing              the last file's verified status to EXTRACTING;
//   unpacking            to the archive's unpacked event (the tool's run
//                        and the status and location writes after it;
//                        the part after the tool's last percentage is
//                        shown on its own);
//   completion           to the last INSTALLED event;
//   deleting archives    to the answer.
//
// Page cache: the served volumes stay cached throughout (only the server
// reads them, for the app and for curl alike). Before each timed run, of the
// app or of the references, the output of every earlier run is removed and
// `sync` writes back whatever is dirty, so that no run pays for another's
// writes; the run then starts at once. Within a run the unpacking reads
// volumes that were just written, for the app and the reference alike.
// Rounds alternate which side goes first, and the medians are compared.
//
// Aim: queued to installed <= 1.25 x (download alone + unpacking alone).
// Nothing is asserted.
//
//   install_library_vs_pipeline [--rounds=N]   (default 3; others ignored)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/statements.hpp"
#include "download/digests.hpp"
#include "download/download_registry.hpp"
#include "extract/unrar_tool.hpp"
#include "orchestrate/library_status.hpp"
#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace rar = vkcm::test::rar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kFiles = 8;  // 2 GiB of content
constexpr std::uint64_t kVolumeSize = 1ull << 30;
constexpr std::int64_t kProd = 9001;
constexpr double kAim = 1.25;

const std::vector<std::string> kPhases = {"set-up",    "download",   "waiting for digests", "listing",
                                          "unpacking", "completion", "deleting archives"};
// Shown under "unpacking": from the tool's last percentage to the
// archive's unpacked event.
const std::string kAfterTool = "after the last %";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int parse_rounds(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) return std::max(1, std::atoi(argv[i] + 9));
  return 3;
}

std::string sha256_of(const fs::path& path) {
  vkcm::DigestState d(vkcm::DigestState::Algorithm::Sha256);
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    d.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return vkcm::hex_digest(d.finish());
}

// Runs a program under /usr/bin/time, its output discarded; its peak
// resident memory in KiB (time measures the program alone, not this
// process), or none when it could not run or failed.
std::optional<long> run_measured(const std::vector<std::string>& argv, const fs::path& peak_file) {
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  long kib = 0;
  std::ifstream(peak_file) >> kib;
  return kib;
}

long proc_status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One status event of the library.
struct Status {
  Clock::time_point at;
  std::string state;
  std::uint64_t downloaded = 0;
};

using Phases = std::map<std::string, double>;

// Cuts a run into its phases; none when the events did not follow the
// course of an install. `file_ends`: the downloaded count at each file's end.
std::optional<Phases> phases_of(const std::vector<Status>& events, Clock::time_point queued,
                                Clock::time_point answered, const std::vector<std::uint64_t>& file_ends) {
  auto find = [&](std::size_t from, auto pred) {
    for (std::size_t i = from; i < events.size(); ++i)
      if (pred(events[i])) return i;
    return events.size();
  };
  auto in_state = [](const char* state) { return [state](const Status& s) { return s.state == state; }; };
  auto last_in_state = [&](std::size_t from, const char* state) {
    std::size_t last = from;
    for (std::size_t k = from; k < events.size() && events[k].state == state; ++k) last = k;
    return last;
  };
  Phases p;
  std::size_t i = find(0, in_state("DOWNLOADING"));
  if (i == events.size()) return std::nullopt;
  p["set-up"] = seconds(events[i].at - queued);
  // A file's last byte reports its end; its verified status reports the
  // same count once more.
  for (std::uint64_t end : file_ends) {
    auto at_end = [end](const Status& s) { return s.state == "DOWNLOADING" && s.downloaded == end; };
    const std::size_t last_byte = find(i, at_end);
    const std::size_t verified = last_byte == events.size() ? last_byte : find(last_byte + 1, at_end);
    if (verified == events.size()) return std::nullopt;
    p["download"] += seconds(events[last_byte].at - events[i].at);
    p["waiting for digests"] += seconds(events[verified].at - events[last_byte].at);
    i = verified;
  }
  const std::size_t extracting = find(i, in_state("EXTRACTING"));
  const std::size_t installed = find(extracting, in_state("INSTALLED"));
  if (installed == events.size()) return std::nullopt;
  const std::size_t unpacked = last_in_state(extracting, "EXTRACTING");
  const std::size_t done = last_in_state(installed, "INSTALLED");
  p["listing"] = seconds(events[extracting].at - events[i].at);
  p["unpacking"] = seconds(events[unpacked].at - events[extracting].at);
  p[kAfterTool] = seconds(events[unpacked].at - events[unpacked > extracting ? unpacked - 1 : unpacked].at);
  p["completion"] = seconds(events[done].at - events[unpacked].at);
  p["deleting archives"] = seconds(answered - events[done].at);
  return p;
}

struct Bench {
  vkcm::test::TestServer server;
  vkcm::test::TempDir work;
  vkcm::test::CommandHarness harness;
  std::vector<fs::path> volumes;
  std::vector<std::uint64_t> file_ends;
  fs::path tool;  // the unrar the app runs
  long app_peak_kib = 0, curl_peak_kib = 0, unrar_peak_kib = 0;

  Bench() {
    std::vector<rar::Entry> entries{rar::Entry::dir("Bench Library")};
    for (int i = 0; i < kFiles; ++i)
      entries.push_back(rar::Entry::generated("Bench Library/sample" + std::to_string(i) + ".wav", kFileSize,
                                              [i](std::uint64_t off, char* out, std::size_t n) {
                                                rar::pattern_content(off + static_cast<std::uint64_t>(i) * kFileSize,
                                                                     out, n);
                                              }));
    volumes = rar::write_rar(server.files_root(), "bench", entries, {rar::Format::Rar5, kVolumeSize});
    auto found = vkcm::extract::find_unrar();
    if (!found) throw std::runtime_error(found.error());
    tool = *found;
    store_library();
  }

  fs::path app_target() const { return work / "app"; }
  fs::path reference_folder() const { return work / "reference"; }

  // Removes what every earlier run wrote and writes back what is dirty, so
  // that each timed run starts from the same state (untimed).
  void settle() const {
    std::error_code ec;
    fs::remove_all(app_target(), ec);
    fs::remove_all(reference_folder(), ec);
    ::sync();
  }

  // The library and its two volumes as the page stores them, the download
  // folder, and the archives deleted after the install.
  void store_library() {
    vkcm::HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    harness.app().states.find<vkcm::DownloadState>()->client = server.make_client(o);
    const auto db = harness.db_path();
    (void)vkcm::db::write_meta(db, "download_location", app_target().string());
    (void)vkcm::db::write_meta(db, "should_delete_rar", "1");
    auto conn = vkcm::db::open_database(db);
    (void)vkcm::db::execute(conn->get(),
                            "INSERT INTO libraries (prod_num, prod_name, user_id, version_latest) VALUES (?, ?, 1, ?)",
                            {kProd, std::string_view("Bench Library"), std::string_view("1.0.0")});
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string id = "bench-" + std::to_string(i + 1);
      const std::string url = server.file_url(volumes[i].filename().string());
      const std::string sum = sha256_of(volumes[i]);
      const std::uint64_t size = fs::file_size(volumes[i]);
      file_ends.push_back(end += size);
      (void)vkcm::db::execute(
          conn->get(),
          "INSERT INTO files (file_id, file_size, download_url, sha256_checksum, first_file, prod_num, user_id, "
          "download_order, status) VALUES (?, ?, ?, ?, ?, ?, 1, ?, 'DOWNLOADING')",
          {std::string_view(id), static_cast<std::int64_t>(size), std::string_view(url), std::string_view(sum),
           std::int64_t{i == 0 ? 1 : 0}, kProd, static_cast<std::int64_t>(i + 1)});
    }
  }

  // One install from queued to installed: its time and phases, or none.
  std::optional<Phases> app_run(double& total) {
    {
      auto conn = vkcm::db::open_database(harness.db_path());
      (void)vkcm::db::execute(conn->get(), "UPDATE files SET status = 'DOWNLOADING' WHERE prod_num = ?", {kProd});
      (void)vkcm::db::execute(conn->get(),
                              "UPDATE libraries SET download_state = NULL, install_location = NULL WHERE prod_num = ?",
                              {kProd});
    }
    settle();
    const std::size_t seen = harness.shell().events().size();
    reset_peak_rss();
    const auto queued = Clock::now();
    auto answer = harness.call("download_library", nlohmann::json{{"prodNum", kProd}}, std::chrono::hours(1));
    const auto answered = Clock::now();
    app_peak_kib = std::max(app_peak_kib, proc_status_kib("VmHWM:"));
    total = seconds(answered - queued);
    if (!answer.ok || !answer.value.value("installed", false)) {
      std::fprintf(stderr, "not installed: %s\n", answer.value.dump().c_str());
      return std::nullopt;
    }
    std::vector<Status> events;
    const auto all = harness.shell().events();
    for (std::size_t k = seen; k < all.size(); ++k) {
      if (all[k].name != vkcm::kLibraryStatusEvent) continue;
      const auto j = nlohmann::json::parse(vkcm::to_json_text(all[k].payload));
      if (j.at("prodNum") == kProd)
        events.push_back({all[k].at, j.at("status").get<std::string>(),
                          j.at("counters").at("downloaded").get<std::uint64_t>()});
    }
    auto phases = phases_of(events, queued, answered, file_ends);
    if (!phases) std::fprintf(stderr, "the status events did not follow the course of an install\n");
    return phases;
  }

  // The references: the download alone, then the unpacking alone of what
  // it wrote. False on failure.
  bool reference_run(double& download, double& unpack) {
    const fs::path folder = reference_folder();
    settle();
    fs::create_directories(folder / "x");
    std::vector<std::string> curl = {"curl", "-sS", "--fail", "--cacert", server.ca_file().string()};
    for (const auto& v : volumes) {
      const std::string name = v.filename().string();
      curl.insert(curl.end(), {"-o", (folder / name).string(), server.file_url(name)});
    }
    const fs::path peak_file = work / "peak.txt";
    auto start = Clock::now();
    auto peak = run_measured(curl, peak_file);
    download = seconds(Clock::now() - start);
    if (!peak) return false;
    curl_peak_kib = std::max(curl_peak_kib, *peak);
    start = Clock::now();
    peak = run_measured({tool.string(), "x", "-o+", "-p-", "--", (folder / volumes[0].filename()).string(),
                         (folder / "x").string()},
                        peak_file);
    unpack = seconds(Clock::now() - start);
    if (!peak) return false;
    unrar_peak_kib = std::max(unrar_peak_kib, *peak);
    return true;
  }
};

void print_runs(const std::vector<double>& runs) {
  std::printf("   runs:");
  for (double s : runs) std::printf(" %.3f", s);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = parse_rounds(argc, argv);
  std::fprintf(stderr, "writing the 2 GiB RAR5 set in 1 GiB volumes...\n");
  auto bench = std::make_unique<Bench>();
  std::map<std::string, std::vector<double>> phase_runs;
  std::vector<double> app_runs, download_runs, unpack_runs;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      if ((k + round) % 2 == 0) {
        double total = 0;
        auto phases = bench->app_run(total);
        if (!phases) return 1;
        app_runs.push_back(total);
        for (const auto& [name, s] : *phases) phase_runs[name].push_back(s);
      } else {
        double download = 0, unpack = 0;
        if (!bench->reference_run(download, unpack)) {
          std::fprintf(stderr, "the reference run failed\n");
          return 1;
        }
        download_runs.push_back(download);
        unpack_runs.push_back(unpack);
      }
    }
  }
  bench->settle();

  std::printf("install_library_vs_pipeline: 2 GiB in two 1 GiB RAR5 volumes, %d rounds (the side going first "
              "alternates), medians in seconds\n",
              rounds);
  std::printf("app, queued to installed, by phase:\n");
  for (const auto& name : kPhases) {
    std::printf("  %-21s %7.3f", name.c_str(), median(phase_runs[name]));
    print_runs(phase_runs[name]);
    if (name == "unpacking") {
      std::printf("    %-19s %7.3f", kAfterTool.c_str(), median(phase_runs[kAfterTool]));
      print_runs(phase_runs[kAfterTool]);
    }
  }
  const double app = median(app_runs), download = median(download_runs), unpack = median(unpack_runs);
  std::printf("  %-21s %7.3f", "queued to installed", app);
  print_runs(app_runs);
  std::printf("references, same run:\n  %-21s %7.3f", "download alone", download);
  print_runs(download_runs);
  std::printf("  %-21s %7.3f", "unpacking alone", unpack);
  print_runs(unpack_runs);
  const double ratio = app / (download + unpack);
  std::printf("queued to installed, 2 GiB: app %.2f s, download alone + unpacking alone %.2f s, ratio %.2f "
              "(aim: at most %.2f, %s); peak memory: app %.0f MiB, curl %.0f MiB, unrar %.0f MiB\n",
              app, download + unpack, ratio, kAim, ratio <= kAim ? "met" : "NOT met",
              static_cast<double>(bench->app_peak_kib) / 1024.0, static_cast<double>(bench->curl_peak_kib) / 1024.0,
              static_cast<double>(bench->unrar_peak_kib) / 1024.0);
  return 0;
}
