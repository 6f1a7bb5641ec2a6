// Extraction throughput of a 1 GiB stored multi-volume RAR5 set through the
// application's extraction path (the `unrar` tool as a child, percentages
// through the bounded channel), beside `bsdtar -xf` of the same set in the
// same run. bsdtar reads one stream, so it gets the volumes through `cat`.
// Prints the ratio of the two throughputs at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "archive_extraction.hpp"
#include "child_process.hpp"
#include "rar/rar_writer.hpp"
#include "temp_dir.hpp"
#include "unrar_tool.hpp"

namespace fs = std::filesystem;
namespace rar = vkcm::test::rar;

namespace {

constexpr std::uint64_t kFileSize = 128ull << 20;
constexpr int kFiles = 8;  // 1 GiB
constexpr std::uint64_t kVolumeSize = 100ull << 20;

struct Fixture {
  vkcm::test::TempDir dir;
  std::vector<fs::path> volumes;
  Fixture() {
    std::vector<rar::Entry> entries{rar::Entry::dir("Library")};
    for (int i = 0; i < kFiles; ++i)
      entries.push_back(rar::Entry::generated("Library/sample" + std::to_string(i) + ".wav", kFileSize,
                                              [i](std::uint64_t off, char* out, std::size_t n) {
                                                rar::pattern_content(off + static_cast<std::uint64_t>(i) * kFileSize, out, n);
                                              }));
    volumes = rar::write_rar(dir.path(), "library", entries, {rar::Format::Rar5, kVolumeSize});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void BM_AppExtraction(benchmark::State& state) {
  auto& f = fixture();
  auto tool = vkcm::extract::find_unrar();
  if (!tool.ok()) {
    state.SkipWithError(tool.error().c_str());
    return;
  }
  auto dest = f.dir / "app-out";
  for (auto _ : state) {
    int reports = 0;
    auto outcome = vkcm::extract::extract_with_progress(*tool, f.volumes[0], dest, [&](std::uint8_t) { ++reports; });
    if (!outcome.ok()) {
      state.SkipWithError(outcome.error().c_str());
      break;
    }
    state.PauseTiming();
    clear(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileSize));
}

void BM_Bsdtar(benchmark::State& state) {
  auto& f = fixture();
  auto dest = f.dir / "bsdtar-out";
  auto script = f.dir / "bsdtar.sh";
  std::string cat = "cat";
  for (const auto& v : f.volumes) cat += " '" + v.string() + "'";
  vkcm::test::write_file(script, "#!/bin/sh\nmkdir -p \"$1\" && " + cat + " | bsdtar -xf - -C \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  for (auto _ : state) {
    auto child = vkcm::ChildProcess::spawn(script, {dest.string()});
    if (!child.ok()) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    auto out = child->read_both();
    auto status = child->wait();
    if (!out.ok() || !status.ok() || !status->success()) {
      state.SkipWithError("bsdtar failed");
      break;
    }
    state.PauseTiming();
    clear(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileSize));
}

BENCHMARK(BM_AppExtraction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Bsdtar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each benchmark's throughput for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "writing the 1 GiB RAR5 set...\n");
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double app = 0, ref = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("BM_AppExtraction", 0) == 0) app = rate;
    if (name.rfind("BM_Bsdtar", 0) == 0) ref = rate;
  }
  if (app > 0 && ref > 0)
    std::printf("extraction throughput: app %.1f MiB/s, bsdtar %.1f MiB/s, ratio %.2f (aim: at least 0.90)\n",
                app / (1 << 20), ref / (1 << 20), app / ref);
  benchmark::Shutdown();
  return 0;
}
