// start_download and cancel_download through the command table, with a real
// database file and the local HTTPS test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command_harness.hpp"
#include "download/download_commands.hpp"
#include "download/download_registry.hpp"
#include "download_fixture.hpp"
#include "test_server.hpp"

namespace vkcm::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Calls the download commands by name through a CommandHarness, with a client made by one HTTPS
// server that the suite shares. A test that downloads first puts a file under the server's root
// and a row with the same id in the files table. It then checks the call's value or error, the
// row's status and, for some, the progress events recorded by the shell. The server outlives the
// single test, so its faults are cleared after each one, while the harness and the destination
// folder are new each time.
class StartDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  StartDownloadTest() {
    HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    // The client in the app's state is replaced here, before a test calls its first command, so
    // that requests go out through the one made by the test server.
    h_.app().states.find<DownloadState>()->client = server_->make_client(o);
  }
  void TearDown() override { server_->clear_faults(); }

  // A missing size and an empty digest are stored as NULL. The values are joined into the SQL text
  // as they are, so ids and digests must not hold a single quote.
  void add_file_row(const std::string& id, std::optional<std::int64_t> size, const std::string& sha) {
    sql_exec(h_.db_path(), "INSERT INTO files (file_id, file_size, sha256_checksum, prod_num, status) VALUES ('" + id +
                               "', " + (size ? std::to_string(*size) : "NULL") + ", " +
                               (sha.empty() ? "NULL" : "'" + sha + "'") + ", 5, 'QUEUED')");
  }
  std::string status_of(const std::string& id) {
    return sql_text(h_.db_path(), "SELECT status FROM files WHERE file_id = '" + id + "'");
  }
  // The blanks around the URL are deliberate: a download succeeds only if the command trims them.
  // The "lib" folder is not created here either.
  nlohmann::json args(const std::string& id, const std::string& name) {
    return {{"fileId", id}, {"url", " " + server_->file_url(name) + " "}, {"destDir", (dest_ / "lib").string()}};
  }

  static TestServer* server_;
  CommandHarness h_;
  TempDir dest_;
};

TestServer* StartDownloadTest::server_ = nullptr;

TEST_F(StartDownloadTest, DownloadsVerifiesAndReportsProgress) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024 + 3);
  write_file(server_->files_root() / "a.rar", bytes);
  add_file_row("f-a", static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes));
  auto a = h_.call("start_download", args("f-a", "a.rar"));
  ASSERT_TRUE(a.ok) << a.error();
  const std::string path = (dest_ / "lib" / "a.rar").string();
  // The row holds only a SHA-256, yet the MD5 is expected as well, so the command has to ask for
  // both digests.
  const nlohmann::json expected = {{"fileId", "f-a"},          {"fileName", "a.rar"},
                                   {"path", path},             {"downloaded", bytes.size()},
                                   {"total", bytes.size()},    {"md5", md5_hex(bytes)},
                                   {"sha256", sha256_hex(bytes)}, {"status", "DOWNLOADED-VERIFIED"},
                                   {"verified", true}};
  EXPECT_EQ(a.value, expected);
  EXPECT_EQ(status_of("f-a"), "DOWNLOADED-VERIFIED");
  auto events = h_.shell().events_named("download://progress");
  ASSERT_GE(events.size(), 2u);
  // Comparing the text instead of parsed JSON also fixes the order of the keys. The first event
  // reports 0 bytes.
  EXPECT_EQ(to_json_text(events.front().payload),
            "{\"fileId\":\"f-a\",\"downloaded\":0,\"total\":" + std::to_string(bytes.size()) + "}");
  EXPECT_EQ(payload_json(events.back().payload)["downloaded"], bytes.size());
}

TEST_F(StartDownloadTest, UnknownFileAndBadArguments) {
  auto a = h_.call("start_download", args("nope", "x.bin"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "unknown file_id: nope");
  auto b = h_.call("start_download", nlohmann::json::object({{"fileId", "x"}}));
  EXPECT_FALSE(b.ok);
  EXPECT_THAT(b.error(), HasSubstr("url"));
  // Cancelling an id that is not being downloaded is no error; the value false says that nothing
  // was stopped.
  auto c = h_.call("cancel_download", nlohmann::json::object({{"fileId", "nothing"}}));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.value, false);
}

TEST_F(StartDownloadTest, RefusedDownloadIsMarkedFailed) {
  write_file(server_->files_root() / "gone.bin", "x");
  add_file_row("f-gone", std::nullopt, "");
  server_->add_fault({{"path", "/files/gone.bin"}, {"mode", "status"}, {"status", 404}});
  auto a = h_.call("start_download", args("f-gone", "gone.bin"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "download error: 404 Not Found for f-gone (the link may have expired)");
  EXPECT_EQ(status_of("f-gone"), "DOWNLOAD-FAILED");
}

TEST_F(StartDownloadTest, CancelKeepsThePartialAndTheNextStartResumes) {
  const std::string bytes = pattern_bytes(600000);
  write_file(server_->files_root() / "big.bin", bytes);
  add_file_row("f-big", static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes));
  // 600000 bytes in chunks of 8192 make 74 pieces, so at 30 ms each the body takes about two
  // seconds, which leaves time to cancel it.
  server_->add_fault({{"path", "/files/big.bin"}, {"mode", "trickle"}, {"chunk", 8192}, {"delay_ms", 30}});
  auto running = std::async(std::launch::async, [&] { return h_.call("start_download", args("f-big", "big.bin")); });
  // The first event may report 0 bytes. Waiting for a count above 0 makes sure that there is a
  // partial file to resume.
  ASSERT_TRUE(h_.shell().wait_for_event([](const RecordingShell::Event& e) {
    return e.name == "download://progress" && payload_json(e.payload)["downloaded"].get<std::uint64_t>() > 0;
  }));
  auto c = h_.call("cancel_download", nlohmann::json::object({{"fileId", "f-big"}}));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.value, true);
  auto a = running.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "download cancelled: f-big");
  // A cancelled download keeps the status DOWNLOADING, unlike a refused one, which becomes
  // DOWNLOAD-FAILED.
  EXPECT_EQ(status_of("f-big"), "DOWNLOADING");
  const auto partial = read_file(dest_ / "lib" / "big.bin.vklib");
  ASSERT_GT(partial.size(), 0u);
  EXPECT_EQ(partial, bytes.substr(0, partial.size()));

  // Forgets the cancelled request, so that the single request counted below is the one that
  // resumes.
  server_->clear_requests();
  auto again = h_.call("start_download", args("f-big", "big.bin"));
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value["status"], "DOWNLOADED-VERIFIED");
  EXPECT_EQ(read_file(dest_ / "lib" / "big.bin"), bytes);
  auto seen = server_->requests_to("/files/big.bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(TestServer::header(seen[0], "Range"), "bytes=" + std::to_string(partial.size()) + "-");
}

// With no total set the key is still written, as null, and "verified" is false for the unverified
// status.
TEST(DownloadResultJson, KeysInTheirOrderAndNullTotal) {
  DownloadedFile f;
  f.file_name = "x.rar";
  f.path = "/d/x.rar";
  f.downloaded = 12;
  f.md5 = "m";
  f.sha256 = "s";
  f.status = "DOWNLOADED-UNVERIFIED";
  EXPECT_EQ(file_download_result_json("id", f),
            "{\"fileId\":\"id\",\"fileName\":\"x.rar\",\"path\":\"/d/x.rar\",\"downloaded\":12,\"total\":null,"
            "\"md5\":\"m\",\"sha256\":\"s\",\"status\":\"DOWNLOADED-UNVERIFIED\",\"verified\":false}");
}

}  // namespace
}  // namespace vkcm::test
