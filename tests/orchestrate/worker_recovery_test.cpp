// A library whose unpacking failed recovers, fetching again only what the
// failure's cause calls for: nothing after a failure of the local disk;
// after damaged data, the volumes of the failed set that the tool named or
// that no digest vouches for. Volumes that were on disk from an earlier run
// are fetched again by the next run, the resume at the next start included;
// a set that failed right after it was fetched waits for the user's retry.
#include "worker_fixture.hpp"

#include "../extract/extract_fixtures.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kDownloading = "DOWNLOADING";
constexpr const char* kVerified = "DOWNLOADED-VERIFIED";
constexpr const char* kUnverified = "DOWNLOADED-UNVERIFIED";
constexpr const char* kUnpackingFailed = "UNPACKING-FAILED";
constexpr const char* kDamaged = "DAMAGED";

void flip_middle_byte(const fs::path& file) {
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(file, bytes);
}

class RecoveryTest : public WorkerTest {
 protected:
  // A library of two 40,000-byte samples in a RAR5 set of three volumes,
  // written into the store's files.
  std::vector<fs::path> three_volume_library(std::int64_t prod, const std::string& base, const std::string& name) {
    add_library(prod, name);
    auto volumes = rar::write_rar(server_->files_root(), base, library_entries(name, 2, 40000),
                                  {rar::Format::Rar5, 30000});
    EXPECT_EQ(volumes.size(), 3u);
    return volumes;
  }
};

struct RecoveryCase {
  const char* what;
  bool digests;  // the store gives each volume's SHA-256
  bool on_disk;  // downloaded by an earlier run: rows DOWNLOADED-VERIFIED, files in place
  // Breaks volume 2: the server's copy (not on_disk) or the downloaded one.
  std::function<void(const fs::path&)> damage;
  bool tool_names_volume;  // a tool that names volume 2 as faulty unpacks the first run
  // Something in the library's folder that stops the unpacking, cleared
  // before the recovery.
  std::function<void(const fs::path&)> obstruct;
  std::string error_part;  // of the first run's error; "{v2}" stands for volume 2's path
  std::vector<std::string> statuses_after_failure;
};

TEST_F(RecoveryTest, FailedUnpackRecoversByRetryAndByResume) {
  const std::vector<RecoveryCase> cases = {
      {"a damaged member in a volume just fetched, without digests", false, false, flip_middle_byte, false, nullptr,
       "unrar exited with exit status: 3", {kDamaged, kDamaged, kDamaged}},
      {"a later volume gone from disk", true, true, [](const fs::path& v) { fs::remove(v); }, false, nullptr,
       "volume {v2} is missing", {kVerified, kDownloading, kVerified}},
      {"a later volume cut short on disk", true, true, [](const fs::path& v) { fs::resize_file(v, 1000); }, false,
       nullptr, "volume {v2} holds 1000 bytes, not ", {kVerified, kDownloading, kVerified}},
      // Its digest still vouches for its bytes: fetching it brings the same.
      {"a volume the tool names as faulty", true, true, nullptr, true, nullptr, "Volume {v2}: bad volume",
       {kUnpackingFailed, kDamaged, kVerified}},
      {"a member that cannot be created here, without digests", false, false, nullptr, false,
       [](const fs::path& library) { fs::create_directories(library / "sample1.wav" / "notes"); },
       "unrar exited with exit status: 9", {kUnpackingFailed, kUnverified, kUnverified}},
  };
  std::int64_t prod = 400;
  for (const auto& c : cases) {
    for (const bool by_resume : {false, true}) {
      ++prod;
      SCOPED_TRACE(std::string(c.what) + (by_resume ? ", resumed" : ", retried"));
      const std::string base = "rec" + std::to_string(prod);
      const std::string name = "Recovered " + std::to_string(prod);
      auto volumes = three_volume_library(prod, base, name);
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
      if (c.obstruct) c.obstruct(download_dir_ / name);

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

      // The store's file is good again, and the way is clear.
      for (std::size_t i = 0; i < volumes.size(); ++i) write_file(volumes[i], good[i]);
      if (c.obstruct) fs::remove_all(download_dir_ / name / "sample1.wav");
      std::vector<std::size_t> fetched_before;
      for (const auto& v : volumes) fetched_before.push_back(requests_to(v.filename().string()).size());
      auto fetched_since = [&](std::size_t i) {
        return requests_to(volumes[i].filename().string()).size() - fetched_before[i];
      };
      const bool waits_for_retry =
          std::find(c.statuses_after_failure.begin(), c.statuses_after_failure.end(), kDamaged) !=
          c.statuses_after_failure.end();
      if (by_resume && waits_for_retry) {
        // Fetched just before it failed: the resume leaves it to the user.
        auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
        ASSERT_TRUE(resumed.ok) << resumed.error();
        EXPECT_EQ(resumed.value, nlohmann::json::array());
        EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
        for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(fetched_since(i), 0u) << volumes[i].filename();
      }
      auto recovered = by_resume && !waits_for_retry
                           ? h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}})
                           : h_.call("download_library", nlohmann::json{{"prodNum", prod}});
      ASSERT_TRUE(recovered.ok) << recovered.error();
      EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
      for (const auto& id : ids) EXPECT_NE(status_of(id), kDownloading) << id;
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(fs::file_size(download_dir_ / name / ("sample" + std::to_string(i) + ".wav")), 40000u);
      // Exactly the volumes marked to be fetched again were fetched again.
      for (std::size_t i = 0; i < volumes.size(); ++i) {
        const bool marked = c.statuses_after_failure[i] == kDownloading || c.statuses_after_failure[i] == kDamaged;
        EXPECT_EQ(fetched_since(i), marked ? 1u : 0u) << volumes[i].filename();
      }
    }
  }
}

// A set damaged on the store for good, without digests: each run that
// fetches it fails, and it is fetched once by each retry of the user, never
// by the resume at a start. A set damaged on disk only is fetched once by
// the next start; when that copy is damaged as well, not again.
TEST_F(RecoveryTest, ASetDamagedOnTheStoreIsFetchedOncePerRetryNotAtEveryStart) {
  for (const bool on_disk_first : {false, true}) {
    SCOPED_TRACE(on_disk_first ? "first unpacked from an earlier download" : "first fetched by the run");
    const std::int64_t prod = on_disk_first ? 452 : 451;
    const std::string base = "bad" + std::to_string(prod);
    const std::string name = "Damaged " + std::to_string(prod);
    auto volumes = three_volume_library(prod, base, name);
    ASSERT_EQ(volumes.size(), 3u);
    flip_middle_byte(volumes[1]);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string bytes = read_file(volumes[i]);
      add_file(prod, {.id = base + "-v" + std::to_string(i + 1), .url_name = volumes[i].filename().string(),
                      .size = static_cast<std::int64_t>(bytes.size()), .first_file = i == 0 ? 1 : 0,
                      .status = on_disk_first ? kUnverified : kDownloading});
      if (on_disk_first) write_file(download_dir_ / volumes[i].filename(), bytes);
    }
    auto fetches = [&] {
      std::vector<std::size_t> n;
      for (const auto& v : volumes) n.push_back(requests_to(v.filename().string()).size());
      return n;
    };
    const std::vector<std::size_t> none(3, 0), once(3, 1), twice(3, 2);
    auto start = [&] { return h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}}); };

    if (on_disk_first) {
      // The first start unpacks what is on disk, fails, and the next one
      // fetches the set once.
      auto first = start();
      ASSERT_TRUE(first.ok) << first.error();
      EXPECT_EQ(fetches(), none);
      EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
      auto second = start();
      ASSERT_TRUE(second.ok) << second.error();
      EXPECT_EQ(second.value, nlohmann::json::array({prod}));
    } else {
      auto added = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
      ASSERT_TRUE(added.ok) << added.error();
    }
    EXPECT_EQ(fetches(), once);
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    for (int i = 0; i < 2; ++i) {
      auto again = start();
      ASSERT_TRUE(again.ok) << again.error();
      EXPECT_EQ(again.value, nlohmann::json::array());
    }
    EXPECT_EQ(fetches(), once);
    auto retried = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
    ASSERT_TRUE(retried.ok) << retried.error();
    EXPECT_EQ(fetches(), twice);
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    auto after = start();
    ASSERT_TRUE(after.ok) << after.error();
    EXPECT_EQ(after.value, nlohmann::json::array());
    EXPECT_EQ(fetches(), twice);
  }
}

// The user's retry that was interrupted (the app killed while it fetched
// the set again) goes on at the next start.
TEST_F(RecoveryTest, AnInterruptedRetryOfADamagedSetGoesOnAtTheNextStart) {
  const std::int64_t prod = 461;
  auto volumes = three_volume_library(prod, "intr", "Interrupted");
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const std::string bytes = read_file(volumes[i]);
    add_file(prod, {.id = "intr-v" + std::to_string(i + 1), .url_name = volumes[i].filename().string(),
                    .size = static_cast<std::int64_t>(bytes.size()), .first_file = i == 0 ? 1 : 0,
                    .status = i == 0 ? kUnverified : kDamaged});
    if (i == 0) write_file(download_dir_ / volumes[i].filename(), bytes);
  }
  sql_exec(h_.db_path(), "UPDATE libraries SET download_state = 'DOWNLOADING' WHERE prod_num = 461");
  auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
  ASSERT_TRUE(resumed.ok) << resumed.error();
  EXPECT_EQ(resumed.value, nlohmann::json::array({prod}));
  EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
  EXPECT_EQ(requests_to(volumes[0].filename().string()).size(), 0u);
  EXPECT_EQ(requests_to(volumes[1].filename().string()).size(), 1u);
}

// Downloaded again over an install, an archive whose member turns out
// damaged (no digests to catch it before): the run fails, and the good file
// that the install left at that member's path is still there.
TEST_F(RecoveryTest, ADamagedMemberOverAnInstallLeavesTheInstalledFile) {
  const std::int64_t prod = 471;
  const std::string name = "Reinstalled";
  add_library(prod, name);
  auto archive = rar::write_rar(server_->files_root(), "reinst", library_entries(name, 2, 40000))[0];
  const std::string good = read_file(archive);
  add_file(prod, {.id = "reinst-v1", .url_name = archive.filename().string(),
                  .size = static_cast<std::int64_t>(good.size()), .first_file = 1});
  auto installed = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
  ASSERT_TRUE(installed.ok) << installed.error();
  ASSERT_EQ(library_column(prod, "download_state"), "INSTALLED");
  const fs::path member = download_dir_ / name / "sample1.wav";
  const std::string installed_bytes = read_file(member);

  // The store's copy now has a changed byte in that member's data.
  std::string damaged = good;
  damaged[damaged.size() * 3 / 4] ^= 0x01;
  write_file(archive, damaged);
  sql_exec(h_.db_path(), "UPDATE files SET status = 'DOWNLOADING' WHERE prod_num = 471");
  auto again = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
  EXPECT_EQ(read_file(member), installed_bytes);
}

}  // namespace
}  // namespace vkcm::test
