// A library whose unpacking failed recovers: the volumes of the failed set
// that are damaged or cannot be vouched for are fetched again, the others
// kept, and one retry (or the resume at the next start) installs it.
#include "worker_fixture.hpp"

#include "../extract/extract_fixtures.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kDownloading = "DOWNLOADING";
constexpr const char* kVerified = "DOWNLOADED-VERIFIED";
constexpr const char* kUnpackingFailed = "UNPACKING-FAILED";

void flip_middle_byte(const fs::path& file) {
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(file, bytes);
}

struct RecoveryCase {
  const char* what;
  bool digests;  // the store gives each volume's SHA-256
  bool on_disk;  // downloaded by an earlier run: rows DOWNLOADED-VERIFIED, files in place
  // Breaks volume 2: the server's copy (not on_disk) or the downloaded one.
  std::function<void(const fs::path&)> damage;
  bool tool_names_volume;  // a tool that names volume 2 as faulty unpacks the first run
  std::string error_part;  // of the first run's error; "{v2}" stands for volume 2's path
  std::vector<std::string> statuses_after_failure;
};

TEST_F(WorkerTest, FailedUnpackRecoversByRetryAndByResume) {
  const std::vector<RecoveryCase> cases = {
      {"a damaged member in an unverified volume", false, false, flip_middle_byte, false,
       "unrar exited with exit status: ", {kDownloading, kDownloading, kDownloading}},
      {"a later volume gone from disk", true, true, [](const fs::path& v) { fs::remove(v); }, false,
       "volume {v2} is missing", {kVerified, kDownloading, kVerified}},
      {"a later volume cut short on disk", true, true, [](const fs::path& v) { fs::resize_file(v, 1000); }, false,
       "volume {v2} holds 1000 bytes, not ", {kVerified, kDownloading, kVerified}},
      {"a volume the tool names as faulty", true, true, nullptr, true, "Volume {v2}: bad volume",
       {kUnpackingFailed, kDownloading, kVerified}},
  };
  std::int64_t prod = 400;
  for (const auto& c : cases) {
    for (const bool by_resume : {false, true}) {
      ++prod;
      SCOPED_TRACE(std::string(c.what) + (by_resume ? ", resumed" : ", retried"));
      const std::string base = "rec" + std::to_string(prod);
      const std::string name = "Recovered " + std::to_string(prod);
      add_library(prod, name);
      auto volumes = rar::write_rar(server_->files_root(), base, library_entries(name, 2, 40000),
                                    {rar::Format::Rar5, 30000});
      ASSERT_EQ(volumes.size(), 3u);
      std::vector<std::string> good, ids;
      for (const auto& v : volumes) good.push_back(read_file(v));
      for (std::size_t i = 0; i < volumes.size(); ++i) {
        ids.push_back(base + "-v" + std::to_string(i + 1));
        add_file(prod, {.id = ids[i], .url_name = volumes[i].filename().string(),
                        .size = static_cast<std::int64_t>(good[i].size()),
                        .sha256 = c.digests ? std::optional<std::string>(sha256_hex(good[i])) : std::nullopt,
                        .first_file = i == 0 ? 1 : 0, .status = c.on_disk ? kVerified : kDownloading});
        if (c.on_disk) write_file(download_dir_ / volumes[i].filename(), good[i]);
      }
      const fs::path v2 = download_dir_ / volumes[1].filename();
      if (c.damage) c.damage(c.on_disk ? v2 : volumes[1]);

      {
        TempDir tools;
        std::optional<ScopedEnv> tool;
        if (c.tool_names_volume)
          tool.emplace("VKCM_UNRAR_PATH",
                       fake_tool(tools.path(), "echo \"Volume " + v2.string() + ": bad volume\" >&2; exit 3").string());
        auto failed = run_worker(prod);
        ASSERT_FALSE(failed.ok());
        std::string part = c.error_part;
        if (auto at = part.find("{v2}"); at != std::string::npos) part.replace(at, 4, v2.string());
        EXPECT_THAT(failed.error(), HasSubstr(part));
      }
      EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
      std::vector<std::string> after;
      for (const auto& id : ids) after.push_back(status_of(id));
      EXPECT_EQ(after, c.statuses_after_failure);

      // The store's file is good again.
      for (std::size_t i = 0; i < volumes.size(); ++i) write_file(volumes[i], good[i]);
      std::vector<std::size_t> fetched_before;
      for (const auto& v : volumes) fetched_before.push_back(requests_to(v.filename().string()).size());
      auto recovered = by_resume ? h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}})
                                 : h_.call("download_library", nlohmann::json{{"prodNum", prod}});
      ASSERT_TRUE(recovered.ok) << recovered.error();
      EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
      for (const auto& id : ids) EXPECT_NE(status_of(id), kDownloading) << id;
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(fs::file_size(download_dir_ / name / ("sample" + std::to_string(i) + ".wav")), 40000u);
      // Exactly the volumes marked to be fetched again were fetched again.
      for (std::size_t i = 0; i < volumes.size(); ++i)
        EXPECT_EQ(requests_to(volumes[i].filename().string()).size() - fetched_before[i],
                  c.statuses_after_failure[i] == kDownloading ? 1u : 0u)
            << volumes[i].filename();
    }
  }
}

}  // namespace
}  // namespace vkcm::test
