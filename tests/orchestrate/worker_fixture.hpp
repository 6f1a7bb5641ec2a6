#pragma once
// The product worker's suites: an app over a real database file, the local
// HTTPS file server, RAR fixtures, the stand-in unrar beside the test
// program, and readers of the rows and events a run leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../download/download_fixture.hpp"
#include "app/startup.hpp"
#include "command_harness.hpp"
#include "db/db_state.hpp"
#include "db/statements.hpp"
#include "download/download_registry.hpp"
#include "lib/child_process.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/download_queue_state.hpp"
#include "orchestrate/library_worker.hpp"
#include "rar/rar_writer.hpp"
#include "test_server.hpp"

// Rows are written with designated initializers that name only what a
// test cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vkcm::test {

// One `files` row as a test stores it.
struct FileSpec {
  std::string id;
  std::string url_name;  // served as /files/{url_name}; empty: no URL
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> md5;
  std::optional<std::int64_t> first_file;
  std::optional<std::string> type;
  std::optional<std::string> status = std::string("DOWNLOADING");
  std::int64_t user_id = 7;
};

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  WorkerTest() {
    HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    h_.app().states.find<DownloadState>()->client = server_->make_client(o);
    download_dir_ = root_.path() / "Sample Libraries";
    EXPECT_TRUE(db::write_meta(h_.db_path(), "download_location", download_dir_.string()).ok());
  }
  void TearDown() override {
    server_->clear_faults();
    server_->clear_requests();
  }

  static std::string q(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  static std::string q(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

  void add_library(std::int64_t prod, const std::string& name, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    sql_exec(h_.db_path(), "INSERT INTO libraries (prod_num, prod_name, user_id, version_latest, display_version_latest" +
                               extra_columns + ") VALUES (" + std::to_string(prod) + ", " + q(name) +
                               ", 7, '1.2.0', '1.2'" + extra_values + ")");
  }
  void add_file(std::int64_t prod, const FileSpec& f) {
    const std::optional<std::string> url =
        f.url_name.empty() ? std::nullopt : std::optional<std::string>(server_->file_url(f.url_name));
    sql_exec(h_.db_path(),
             "INSERT INTO files (file_id, file_size, download_url, md5_checksum, sha256_checksum, first_file, prod_num, "
             "user_id, type, download_order, status) VALUES (" +
                 q(f.id) + ", " + q(f.size) + ", " + q(url) + ", " + q(f.md5) + ", " + q(f.sha256) + ", " +
                 q(f.first_file) + ", " + std::to_string(prod) + ", " + std::to_string(f.user_id) + ", " + q(f.type) +
                 ", " + std::to_string(++order_) + ", " + q(f.status) + ")");
  }
  // Serves the bytes and stores the row with their size and SHA-256.
  void serve_file(std::int64_t prod, FileSpec f, const std::string& bytes) {
    write_file(server_->files_root() / f.url_name, bytes);
    if (!f.size) f.size = static_cast<std::int64_t>(bytes.size());
    add_file(prod, f);
  }
  // Writes a RAR set into the server's files and stores one row per volume.
  std::vector<std::string> serve_rar(std::int64_t prod, const std::string& base,
                                     const std::vector<rar::Entry>& entries, std::uint64_t volume_size = 0,
                                     const std::string& id_prefix = "") {
    return serve_rar_set(prod, base, entries, {rar::Format::Rar5, volume_size}, id_prefix);
  }
  std::vector<std::string> serve_rar_set(std::int64_t prod, const std::string& base,
                                         const std::vector<rar::Entry>& entries, const rar::Options& options,
                                         const std::string& id_prefix = "") {
    auto volumes = rar::write_rar(server_->files_root(), base, entries, options);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string bytes = read_file(volumes[i]);
      FileSpec f;
      f.id = id_prefix + base + "-v" + std::to_string(i + 1);
      f.url_name = volumes[i].filename().string();
      f.size = static_cast<std::int64_t>(bytes.size());
      f.sha256 = sha256_hex(bytes);
      f.first_file = i == 0 ? 1 : 0;
      add_file(prod, f);
      ids.push_back(f.id);
    }
    return ids;
  }

  std::string status_of(const std::string& id) {
    return sql_text(h_.db_path(), "SELECT status FROM files WHERE file_id = " + q(id));
  }
  std::string library_column(std::int64_t prod, const std::string& column) {
    return sql_text(h_.db_path(), "SELECT " + column + " FROM libraries WHERE prod_num = " + std::to_string(prod));
  }

  // The library's status events as the page receives them.
  std::vector<nlohmann::json> statuses(std::int64_t prod) {
    std::vector<nlohmann::json> out;
    for (const auto& e : h_.shell().events_named(kLibraryStatusEvent)) {
      auto p = payload_json(e.payload);
      if (p["prodNum"] == prod) out.push_back(p);
    }
    return out;
  }
  // The states the events went through, each run of equal ones once.
  std::vector<std::string> state_sequence(std::int64_t prod) {
    std::vector<std::string> out;
    for (const auto& s : statuses(prod))
      if (out.empty() || out.back() != s["status"]) out.push_back(s["status"]);
    return out;
  }

  Result<LibraryOutcome> run_worker(std::int64_t prod, ResumeKind kind = ResumeKind::None) {
    auto& states = h_.app().states;
    return install_library(h_.app(), states.find<DownloadState>(), states.find<DownloadQueueState>(),
                           states.find<DbState>(), prod, kind);
  }
  bool is_active(std::int64_t prod) { return is_product_active(*h_.app().states.find<DownloadQueueState>(), prod); }

  std::vector<nlohmann::json> requests_to(const std::string& name) { return server_->requests_to("/files/" + name); }

  static TestServer* server_;
  CommandHarness h_;
  TempDir root_;
  std::filesystem::path download_dir_;
  int order_ = 0;
};

inline TestServer* WorkerTest::server_ = nullptr;

// Entries of a small library folder with generated sample files.
inline std::vector<rar::Entry> library_entries(const std::string& folder, int files, std::uint64_t size) {
  std::vector<rar::Entry> entries{rar::Entry::dir(folder)};
  for (int i = 0; i < files; ++i)
    entries.push_back(rar::Entry::generated(folder + "/sample" + std::to_string(i) + ".wav", size,
                                            [i](std::uint64_t off, char* out, std::size_t n) {
                                              rar::pattern_content(off + static_cast<std::uint64_t>(i) * 7919, out, n);
                                            }));
  return entries;
}

// Every entry under a folder with its bytes ("name/" for a folder, "-> to"
// for a symbolic link).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// A worker run in a child process of this test program, which the test
// ends with the kill signal (or which ends itself so): the parent writes a
// config file (the data folder, the test server's CA, the product and what
// else the child needs) and starts the child with `flag`{config file} and
// the filter of a DISABLED_ test that runs child_config() first.
inline std::optional<nlohmann::json> child_config(std::string_view flag) {
  for (const auto& arg : ::testing::internal::GetArgvs())
    if (arg.rfind(flag, 0) == 0) return nlohmann::json::parse(read_file(arg.substr(flag.size())));
  return std::nullopt;
}

inline Result<ChildProcess> spawn_child(const std::string& test, std::string_view flag,
                                        const std::filesystem::path& config) {
  return ChildProcess::spawn(std::filesystem::read_symlink("/proc/self/exe"),
                             {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test,
                              std::string(flag) + config.string()});
}

// The flag of the update child (DISABLED_UpdateChild.RunUntilKilled of the
// interruption suite), which runs a library's update until it kills itself
// at the `number`th `point`.
constexpr const char* kUpdateChildFlag = "--vkcm-update-child=";

// Runs that child with the parent's data folder and the test server's CA,
// and waits until it has killed itself.
inline void run_update_child_until_killed(const std::filesystem::path& config, const std::filesystem::path& data_dir,
                                          const std::filesystem::path& ca_file, std::int64_t prod,
                                          const std::string& point, int number) {
  write_file(config, nlohmann::json{{"data_dir", data_dir.string()},
                                    {"ca_file", ca_file.string()},
                                    {"prod", prod},
                                    {"point", point},
                                    {"number", number}}
                         .dump());
  auto child = spawn_child("DISABLED_UpdateChild.RunUntilKilled", kUpdateChildFlag, config);
  ASSERT_TRUE(child.ok()) << child.error();
  (void)child->read_both();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->text(), "signal: 9 (SIGKILL)") << "the run did not reach " << point << " " << number;
}

// The child's app: the parent's data folder, downloads trusting the test
// server's CA.
class ChildApp {
 public:
  explicit ChildApp(const nlohmann::json& config)
      : shell_(config["data_dir"].get<std::string>()), app_(AppConfig::built_in(), shell_) {
    EXPECT_TRUE(setup(app_).ok());
    HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    o.ca_file = config["ca_file"].get<std::string>();
    auto client = HttpClient::create(o);
    EXPECT_TRUE(client.ok());
    if (client) app_.states.find<DownloadState>()->client = *client;
  }
  AppContext& app() { return app_; }

 private:
  RecordingShell shell_;
  AppContext app_;
};

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vkcm::test
