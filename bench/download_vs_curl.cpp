// A verified download of one file from the local HTTPS test server through
// download_file (to its final status, the store's digest checked), beside
// plain curl writing the same URL to a file: curl computes no digest, so it
// is the transfer's own pace. Beside it, for scale, the same job with the
// fastest digest tool: curl piped into `openssl dgst -sha256`.
//
//   fresh:  download_file (SHA-256 given; MD5 only given) vs `curl -s -o FILE URL`
//   resume: the second half, from a partial file holding the first half, vs
//           `curl -s -C - -o FILE URL` from the same half file
//
// Runs are interleaved (the order turns each round) and medians reported;
// every line prints the app's figure, the reference's and the ratio
// (reference time / app time: above 1 the app is faster). The memory the
// download adds to this process (resident-set high-water mark over the
// resident set before it) is reported per case, and once for a 4 GiB file
// served from a sparse file.
//
// Options: --size-mib=N (default 1024), --rounds=N (default 5),
// --memory-gib=N (default 4, 0 skips). Other arguments are ignored.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/digests.hpp"
#include "download/download_file.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

extern char** environ;

using namespace vkcm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::uint64_t size = 1024ull << 20;
  int rounds = 5;
  std::uint64_t memory_size = 4ull << 30;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::uint64_t> {
      const std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return std::stoull(a.substr(prefix.size()));
    };
    if (auto v = value("--size-mib")) o.size = *v << 20;
    if (auto v = value("--rounds")) o.rounds = static_cast<int>(std::max<std::uint64_t>(1, *v));
    if (auto v = value("--memory-gib")) o.memory_size = *v << 30;
  }
  return o;
}

// Writes `size` pseudo-random bytes and answers their SHA-256 and MD5.
FileDigests write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  DigestState sha(DigestState::Algorithm::Sha256), md5(DigestState::Algorithm::Md5);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    f.write(block.data(), static_cast<std::streamsize>(n));
    sha.update(block.data(), n);
    md5.update(block.data(), n);
  }
  return {hex_digest(md5.finish()), hex_digest(sha.finish())};
}

// Makes `to` hold the first `n` bytes of `from`.
void copy_prefix(const fs::path& from, const fs::path& to, std::uint64_t n) {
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

std::uint64_t proc_status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

// Measures what a call adds to this process's resident set at its peak.
struct RssGrowth {
  std::uint64_t before_kib = 0;
  void start() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    before_kib = proc_status_kib("VmRSS:");
  }
  double mib() const {
    const std::uint64_t peak = proc_status_kib("VmHWM:");
    return peak > before_kib ? static_cast<double>(peak - before_kib) / 1024.0 : 0.0;
  }
};

// Runs argv; answers the seconds it took, or a negative number on failure.
double run_timed(std::vector<std::string> args, const fs::path& out_file = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out_file.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs;
}

// CPU seconds (user and system) used so far by this process, or by its
// waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Bench {
  Options opt;
  test::TestServer server;
  test::TempDir out;
  fs::path served;
  std::string url;
  FileDigests digests;
  std::shared_ptr<HttpClient> client;
  double last_cpu = 0;  // CPU seconds of the last run's client side

  explicit Bench(const Options& o) : opt(o), served(server.files_root() / "big.bin") {
    digests = write_random_file(served, opt.size);
    url = server.file_url("big.bin");
    HttpClient::Options co;
    co.stall_timeout = std::chrono::seconds(60);
    client = server.make_client(co);
  }

  std::vector<std::string> curl_args() const { return {"curl", "-s", "--cacert", server.ca_file().string()}; }

  // `curl -s -o FILE URL`, or `curl -s -C - -o FILE URL` from the first half.
  double curl_to_file(bool resume) {
    const fs::path target = out / "curl.bin";
    fs::remove(target);
    if (resume) copy_prefix(served, target, opt.size / 2);
    auto args = curl_args();
    if (resume) args.insert(args.end(), {"-C", "-"});
    args.insert(args.end(), {"-o", target.string(), url});
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const double secs = run_timed(args);
    last_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    const bool whole = fs::exists(target) && fs::file_size(target) == opt.size;
    fs::remove(target);
    return whole ? secs : -1;
  }

  // `curl -s URL | openssl dgst -sha256`; fresh only. For the resume, the
  // same job is `curl -s -C - -o FILE URL && openssl dgst -sha256 FILE`.
  double curl_with_digest(bool resume) {
    const fs::path target = out / "curl.bin", answer = out / "dgst.txt";
    fs::remove(target);
    if (resume) copy_prefix(served, target, opt.size / 2);
    const std::string script = resume ? "curl -s --cacert \"$1\" -C - -o \"$3\" \"$2\" && openssl dgst -sha256 \"$3\""
                                      : "curl -s --cacert \"$1\" \"$2\" | openssl dgst -sha256";
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const double secs =
        run_timed({"sh", "-c", script, "sh", server.ca_file().string(), url, target.string()}, answer);
    last_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    std::ifstream in(answer);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(target);
    return text.find(digests.sha256) != std::string::npos ? secs : -1;
  }

  // download_file to its final status, checked by the given digest (none:
  // the transfer alone, for the breakdown).
  double app(bool resume, std::optional<bool> by_md5, double* rss_mib) {
    FileDownloadRequest req;
    req.expected_size = opt.size;
    req.file_id = "bench";
    req.url = url;
    req.dest_dir = out.path();
    req.file_name = "ours.bin";
    if (by_md5) (*by_md5 ? req.expected_md5 : req.expected_sha256) = *by_md5 ? digests.md5 : digests.sha256;
    const fs::path finished = out / "ours.bin", partial = out / "ours.bin.vklib";
    fs::remove(finished);
    fs::remove(partial);
    if (resume) copy_prefix(served, partial, opt.size / 2);
    RssGrowth rss;
    rss.start();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto r = download_file(*client, req, {}, nullptr, {});
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    last_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    if (rss_mib) *rss_mib = std::max(*rss_mib, rss.mib());
    fs::remove(finished);
    if (!r.ok()) {
      std::fprintf(stderr, "download_file failed: %s\n", r.error().c_str());
      return -1;
    }
    return r.file().verified() == by_md5.has_value() && r.attempts == 1 ? secs : -1;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What the 4 GiB download adds to the process: served from a sparse file.
void memory_case(const Options& opt) {
  test::TestServer server;
  test::TempDir out;
  const fs::path served = server.files_root() / "sparse.bin";
  { std::ofstream(served, std::ios::binary); }
  fs::resize_file(served, opt.memory_size);
  DigestState sha(DigestState::Algorithm::Sha256);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t done = 0; done < opt.memory_size; done += zeros.size()) sha.update(zeros);
  FileDownloadRequest req;
  req.expected_size = opt.memory_size;
  req.file_id = "sparse";
  req.url = server.file_url("sparse.bin");
  req.dest_dir = out.path();
  req.expected_sha256 = hex_digest(sha.finish());
  HttpClient::Options co;
  co.stall_timeout = std::chrono::seconds(60);
  auto client = server.make_client(co);
  RssGrowth rss;
  rss.start();
  const auto start = Clock::now();
  auto r = download_file(*client, req, {}, nullptr, {});
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double grown = rss.mib();
  const bool ok = r.ok() && r.file().verified();
  std::printf("memory  %llu GiB verified download (SHA-256): %s in %.2f s, resident set grew %.1f MiB "
              "(limit 32 MiB: %s)\n",
              static_cast<unsigned long long>(opt.memory_size >> 30), ok ? "ok" : "FAILED", secs, grown,
              grown <= 32 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  Bench b(opt);

  struct Job {
    std::string name;
    std::function<double()> run;
  };
  std::map<std::string, double> rss;
  auto app_job = [&](const std::string& name, bool resume, std::optional<bool> by_md5) {
    return Job{name, [&, name, resume, by_md5] { return b.app(resume, by_md5, &rss[name]); }};
  };
  const std::vector<Job> fresh = {
      app_job("app fresh SHA-256", false, false),
      app_job("app fresh MD5", false, true),
      app_job("app fresh no digest", false, std::nullopt),
      {"curl -o", [&] { return b.curl_to_file(false); }},
      {"curl | openssl dgst -sha256", [&] { return b.curl_with_digest(false); }},
  };
  const std::vector<Job> resume = {
      app_job("app resume SHA-256", true, false),
      app_job("app resume MD5", true, true),
      {"curl -C - -o", [&] { return b.curl_to_file(true); }},
      {"curl -C - -o && openssl dgst -sha256", [&] { return b.curl_with_digest(true); }},
  };
  std::map<std::string, std::vector<double>> times, cpu;
  for (int round = 0; round < opt.rounds; ++round) {
    for (const auto* group : {&fresh, &resume}) {
      for (std::size_t k = 0; k < group->size(); ++k) {
        const Job& job = (*group)[(k + static_cast<std::size_t>(round)) % group->size()];
        const double secs = job.run();
        if (secs < 0) {
          std::printf("%s failed\n", job.name.c_str());
          return 1;
        }
        times[job.name].push_back(secs);
        cpu[job.name].push_back(b.last_cpu);
      }
    }
  }

  const double mib = static_cast<double>(opt.size) / (1 << 20);
  std::printf("download_vs_curl: %.0f MiB file, %d interleaved rounds, medians; ratio = reference time / app time\n",
              mib, opt.rounds);
  std::printf("%-19s %7s %10s  %-38s %8s %10s %6s %-9s %8s\n", "case", "app s", "app MiB/s", "reference", "ref s",
              "ref MiB/s", "ratio", "aim", "rss MiB");
  struct Row {
    std::string app, reference;
    double bytes;
    double aim;  // 0: for scale, no aim
  };
  const std::vector<Row> rows = {
      {"app fresh SHA-256", "curl -o", mib, 0.95},
      {"app fresh SHA-256", "curl | openssl dgst -sha256", mib, 0},
      {"app fresh MD5", "curl -o", mib, 0.95},
      {"app fresh no digest", "curl -o", mib, 0},
      {"app resume SHA-256", "curl -C - -o", mib / 2, 0.8},
      {"app resume SHA-256", "curl -C - -o && openssl dgst -sha256", mib / 2, 0},
      {"app resume MD5", "curl -C - -o", mib / 2, 0.8},
  };
  for (const Row& row : rows) {
    const double a = median(times[row.app]), r = median(times[row.reference]);
    const double ratio = r / a;
    char aim[16] = "-";
    if (row.aim > 0) std::snprintf(aim, sizeof aim, "%.2f %s", row.aim, ratio >= row.aim ? "met" : "NOT");
    std::printf("%-19s %7.3f %10.0f  %-38s %8.3f %10.0f %6.2f %-9s %8.1f\n", row.app.c_str(), a, row.bytes / a,
                row.reference.c_str(), r, row.bytes / r, ratio, aim, rss[row.app]);
  }
  // The breakdown: every run's time and the CPU time its client side used
  // (the server's is in neither).
  std::printf("runs (seconds, in round order; cpu = user + system seconds of the client side)\n");
  for (const auto& [name, list] : times) {
    std::printf("  %-38s", name.c_str());
    for (double t : list) std::printf(" %6.3f", t);
    std::printf("   cpu median %6.3f\n", median(cpu[name]));
  }
  std::fflush(stdout);
  if (opt.memory_size > 0) memory_case(opt);
  return 0;
}
