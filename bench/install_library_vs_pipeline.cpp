// A library of 2 GiB in two 1 GiB RAR5 volumes, end to end from queued to
// installed: `download_library` through the command table (the downloads
// from the local HTTPS test server with both digests, the listing, the
// stand-in unrar and completion), beside `curl -o` of each volume, then
// `sha256sum -c` and `bsdtar -xf` of the same volumes in the same run.
// Prints the ratio of the two times and the peak memory of each side.
// The volumes are written at start in a temporary folder and removed at
// the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/statements.hpp"
#include "download/digests.hpp"
#include "download/download_registry.hpp"
#include "lib/child_process.hpp"
#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
namespace rar = vkcm::test::rar;

namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kFiles = 8;  // 2 GiB of content
constexpr std::uint64_t kVolumeSize = 1ull << 30;
constexpr std::uint64_t kTotal = kFileSize * kFiles;
constexpr std::int64_t kProd = 9001;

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

struct Fixture {
  vkcm::test::TestServer server;
  vkcm::test::TempDir work;
  std::vector<fs::path> volumes;
  std::vector<std::string> sums;
  Fixture() {
    std::vector<rar::Entry> entries{rar::Entry::dir("Bench Library")};
    for (int i = 0; i < kFiles; ++i)
      entries.push_back(rar::Entry::generated("Bench Library/sample" + std::to_string(i) + ".wav", kFileSize,
                                              [i](std::uint64_t off, char* out, std::size_t n) {
                                                rar::pattern_content(off + static_cast<std::uint64_t>(i) * kFileSize,
                                                                     out, n);
                                              }));
    volumes = rar::write_rar(server.files_root(), "bench", entries, {rar::Format::Rar5, kVolumeSize});
    for (const auto& v : volumes) sums.push_back(sha256_of(v));
  }
};

std::unique_ptr<Fixture> g_fixture;

void clear_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The peak resident memory of this process since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}
long children_peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

void BM_AppInstallLibrary(benchmark::State& state) {
  auto& f = *g_fixture;
  vkcm::test::CommandHarness h;
  vkcm::HttpClient::Options o;
  o.stall_timeout = std::chrono::seconds(60);
  h.app().states.find<vkcm::DownloadState>()->client = f.server.make_client(o);
  const fs::path target = f.work / "app";
  const auto db = h.db_path();
  (void)vkcm::db::write_meta(db, "download_location", target.string());
  {
    auto conn = vkcm::db::open_database(db);
    (void)vkcm::db::execute(conn->get(),
                            "INSERT INTO libraries (prod_num, prod_name, user_id, version_latest) VALUES (?, ?, 1, ?)",
                            {kProd, std::string_view("Bench Library"), std::string_view("1.0.0")});
    for (std::size_t i = 0; i < f.volumes.size(); ++i) {
      const std::string id = "bench-" + std::to_string(i + 1);
      const std::string url = f.server.file_url(f.volumes[i].filename().string());
      (void)vkcm::db::execute(
          conn->get(),
          "INSERT INTO files (file_id, file_size, download_url, sha256_checksum, first_file, prod_num, user_id, "
          "download_order, status) VALUES (?, ?, ?, ?, ?, ?, 1, ?, 'DOWNLOADING')",
          {std::string_view(id), static_cast<std::int64_t>(fs::file_size(f.volumes[i])), std::string_view(url),
           std::string_view(f.sums[i]), std::int64_t{i == 0 ? 1 : 0}, kProd, static_cast<std::int64_t>(i + 1)});
    }
  }
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_folder(target);
    {
      auto conn = vkcm::db::open_database(db);
      (void)vkcm::db::execute(conn->get(), "UPDATE files SET status = 'DOWNLOADING' WHERE prod_num = ?", {kProd});
      (void)vkcm::db::execute(conn->get(),
                              "UPDATE libraries SET download_state = NULL, install_location = NULL WHERE prod_num = ?",
                              {kProd});
    }
    reset_peak_rss();
    state.ResumeTiming();
    auto answer = h.call("download_library", nlohmann::json{{"prodNum", kProd}}, std::chrono::hours(1));
    state.PauseTiming();
    peak = std::max(peak, peak_rss_kib());
    const bool installed = answer.ok && answer.value.value("installed", false);
    state.ResumeTiming();
    if (!installed) {
      state.SkipWithError(("not installed: " + answer.value.dump()).c_str());
      break;
    }
  }
  clear_folder(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["unrar_peak_MiB"] = static_cast<double>(children_peak_kib()) / 1024.0;
}

void BM_CurlSha256sumBsdtar(benchmark::State& state) {
  auto& f = *g_fixture;
  const fs::path out = f.work / "reference";
  const fs::path rss = f.work / "reference.rss";
  const fs::path script = f.work / "reference.sh";
  std::string text = "#!/bin/sh\nset -e\nmkdir -p \"$1/dl\" \"$1/x\"\ncd \"$1/dl\"\n";
  std::string sums, cat = "cat";
  const std::string timed = "/usr/bin/time -a -f %M -o '" + rss.string() + "' ";
  for (std::size_t i = 0; i < f.volumes.size(); ++i) {
    const std::string name = f.volumes[i].filename().string();
    text += timed + "curl -sS --fail --cacert '" + f.server.ca_file().string() + "' -o '" + name + "' '" +
            f.server.file_url(name) + "'\n";
    sums += f.sums[i] + "  " + name + "\n";
    cat += " '" + name + "'";
  }
  vkcm::test::write_file(f.work / "reference.sums", sums);
  text += timed + "sha256sum -c --quiet '" + (f.work / "reference.sums").string() + "'\n";
  text += cat + " | " + timed + "bsdtar -xf - -C \"$1/x\"\n";
  vkcm::test::write_file(script, text);
  fs::permissions(script, fs::perms::owner_all);
  for (auto _ : state) {
    state.PauseTiming();
    clear_folder(out);
    state.ResumeTiming();
    auto child = vkcm::ChildProcess::spawn(script, {out.string()});
    if (!child.ok()) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    auto output = child->read_both();
    auto status = child->wait();
    if (!output.ok() || !status.ok() || !status->success()) {
      state.SkipWithError(("reference pipeline failed: " + (output.ok() ? output->err : output.error())).c_str());
      break;
    }
  }
  clear_folder(out);
  long peak = 0;
  std::ifstream in(rss);
  for (long kib = 0; in >> kib;) peak = std::max(peak, kib);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_AppInstallLibrary)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlSha256sumBsdtar)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;
      if (auto it = r.counters.find("peak_rss_MiB"); it != r.counters.end()) peaks[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> seconds, peaks;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "writing the 2 GiB RAR5 set in 1 GiB volumes...\n");
  g_fixture = std::make_unique<Fixture>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double app = 0, ref = 0, app_peak = 0, ref_peak = 0;
  for (const auto& [name, s] : reporter.seconds) {
    if (name.rfind("BM_AppInstallLibrary", 0) == 0) app = s, app_peak = reporter.peaks[name];
    if (name.rfind("BM_CurlSha256sumBsdtar", 0) == 0) ref = s, ref_peak = reporter.peaks[name];
  }
  if (app > 0 && ref > 0)
    std::printf("queued to installed, 2 GiB: app %.1f s, curl + sha256sum + bsdtar %.1f s, ratio %.2f "
                "(aim: at most 1.00); peak memory: app %.0f MiB, reference tools %.0f MiB\n",
                app, ref, app / ref, app_peak, ref_peak);
  g_fixture.reset();  // the volumes and the server go now
  benchmark::Shutdown();
  return 0;
}
