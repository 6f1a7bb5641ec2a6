// One 1 GiB file from the local HTTPS test server: download_file with its
// SHA-256 check into a file, beside `curl -o` of the same URL into a file,
// in one run. Then the same for a resumed download of the second half
// (download_file from a half partial file, `curl -C -` from a half file).
// Reported per case: throughput, ratio to curl, peak memory of the
// download (resident-set high-water mark, reset before it starts), and
// progress events per second. The file is made in a temporary folder at
// start and removed at the end.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "digests.hpp"
#include "download_file.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

extern char** environ;

using namespace vkcm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kHalf = kFileSize / 2;

struct Setup {
  test::TestServer server;
  test::TempDir out;
  std::string url;
  std::string sha256;
  std::shared_ptr<HttpClient> client;
  double curl_fresh_s = 0, curl_resume_s = 0;

  Setup() {
    const auto path = server.files_root() / "big.bin";
    std::ofstream f(path, std::ios::binary);
    DigestState sha(DigestState::Algorithm::Sha256);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&block[i], &x, 8);
      }
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.update(block);
    }
    f.close();
    sha256 = hex_digest(sha.finish());
    url = server.file_url("big.bin");
    HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    client = server.make_client(o);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Resets the resident-set high-water mark of this process.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Makes `path` hold the first `n` bytes of the served file.
void copy_prefix(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t n) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  while (n > 0) {
    const auto take = static_cast<std::streamsize>(std::min<std::uint64_t>(n, block.size()));
    in.read(block.data(), take);
    out.write(block.data(), take);
    n -= static_cast<std::uint64_t>(take);
  }
}

double run_curl(const std::filesystem::path& target, bool resume) {
  Setup& s = setup();
  std::vector<std::string> args = {"curl", "-sS", "--fail", "--cacert", s.server.ca_file().string(), "-o",
                                   target.string()};
  if (resume) {
    args.push_back("-C");
    args.push_back("-");
  }
  args.push_back(s.url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs;
}

void BM_Curl(benchmark::State& state, bool resume) {
  Setup& s = setup();
  const auto target = s.out / "curl.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    if (resume) copy_prefix(s.server.files_root() / "big.bin", target, kHalf);
    state.ResumeTiming();
    const double secs = run_curl(target, resume);
    if (secs < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(secs);
    (resume ? s.curl_resume_s : s.curl_fresh_s) = secs;
  }
  const double bytes = static_cast<double>(resume ? kFileSize - kHalf : kFileSize);
  state.counters["MiB_per_s"] = bytes / (1 << 20) / (resume ? s.curl_resume_s : s.curl_fresh_s);
  std::filesystem::remove(target);
}

void BM_DownloadFile(benchmark::State& state, bool resume) {
  Setup& s = setup();
  FileDownloadRequest req;
  req.expected_size = kFileSize;
  req.file_id = "bench";
  req.url = s.url;
  req.dest_dir = s.out.path();
  req.file_name = "ours.bin";
  req.expected_sha256 = s.sha256;
  const auto finished = s.out / "ours.bin";
  const auto partial = s.out / "ours.bin.vklib";
  double secs = 0, peak = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(finished);
    std::filesystem::remove(partial);
    if (resume) copy_prefix(s.server.files_root() / "big.bin", partial, kHalf);
    events = 0;
    reset_peak_rss();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = download_file(*s.client, req, {}, nullptr,
                           [&](std::uint64_t, std::optional<std::uint64_t>) { ++events; });
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    peak = peak_rss_mib();
    if (!r.ok()) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    if (!r.file().verified()) {
      state.SkipWithError("not verified");
      return;
    }
    state.SetIterationTime(secs);
  }
  const double bytes = static_cast<double>(resume ? kFileSize - kHalf : kFileSize);
  const double curl_s = resume ? s.curl_resume_s : s.curl_fresh_s;
  state.counters["MiB_per_s"] = bytes / (1 << 20) / secs;
  state.counters["ratio_vs_curl"] = curl_s > 0 ? curl_s / secs : 0;  // >1: faster than curl
  state.counters["peak_rss_MiB"] = peak;
  state.counters["events_per_s"] = static_cast<double>(events) / secs;
  state.counters["events"] = static_cast<double>(events);
  std::filesystem::remove(finished);
}

// Curl runs first so that each download_file case can report its ratio.
BENCHMARK_CAPTURE(BM_Curl, fresh, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadFile, fresh_sha256, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Curl, resume_second_half, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadFile, resume_second_half_sha256, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
