// The single-file download against the local HTTPS test server: resume,
// status rules, digests, retries, cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "download/download_file.hpp"
#include "download/trailing_digests.hpp"
#include "download_fixture.hpp"
#include "test_server.hpp"

namespace vkcm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives download_file and its helpers against one HTTPS server and one client shared by the
// suite. A test calls serve to publish bytes and get a matching request, may add expected sizes,
// digests, a partial file or a server fault, and then calls run, which gathers the result, the
// progress reports and the retry lines. The partial file is the final name plus ".vklib", and the
// requests the server recorded show whether a download resumed from it. Faults are cleared after
// each test because the server lives on.
class DownloadFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    HttpClient::Options o;
    o.stall_timeout = std::chrono::seconds(60);
    client_ = server_->make_client(o);
  }
  // The client goes first, so that it does not outlive the server it was made for.
  static void TearDownTestSuite() {
    client_.reset();
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { server_->clear_faults(); }

  // Serves `bytes` as /files/<name> and answers its request.
  FileDownloadRequest serve(const std::string& name, const std::string& bytes) {
    write_file(server_->files_root() / name, bytes);
    FileDownloadRequest r;
    r.file_id = "id-" + name;
    r.url = server_->file_url(name);
    // The folder "out" lies below the test's own temporary folder, so partial files written there
    // by one test are not seen by another.
    r.dest_dir = dest_.path() / "out";
    return r;
  }

  // What one call of download_file left behind: its result, the progress reports in the order they
  // came, and the lines sent to the retry sink.
  struct Run {
    DownloadFileResult result;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::vector<std::string> retry_lines;
  };

  // The policy is taken by value because its sink is replaced here. The sink shares ownership of
  // the line store, while the progress callback may refer to the local Run because download_file
  // returns its result before the Run is handed back.
  Run run(const FileDownloadRequest& r, std::vector<SharedFlag> watched = {}, SharedFlag chunk = nullptr,
          RetryPolicy policy = fast_policy()) {
    Run out;
    auto lines = std::make_shared<LineSink>();
    policy.retry_line_sink = [lines](const std::string& l) { lines->add(l); };
    out.result = download_file(*client_, r, watched, chunk,
                               [&](std::uint64_t n, std::optional<std::uint64_t> t) { out.progress.push_back({n, t}); },
                               policy);
    out.retry_lines = lines->get();
    return out;
  }

  // Two waits mean two retries, so a file that keeps failing gets three attempts. The two lengths
  // differ so that a retry line shows which wait was used.
  static RetryPolicy fast_policy() {
    RetryPolicy p;
    p.interrupted_waits = {10ms, 20ms};
    return p;
  }

  std::vector<nlohmann::json> requests_for(const std::string& name) { return server_->requests_to("/files/" + name); }

  static TestServer* server_;
  static std::shared_ptr<HttpClient> client_;
  TempDir dest_;
};

TestServer* DownloadFileTest::server_ = nullptr;
std::shared_ptr<HttpClient> DownloadFileTest::client_;

TEST(DownloadHelpers, FileNameFromUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://h/files/lib.part1.rar?token=abc", "lib.part1.rar"},
      {"https://h/files/lib.rar", "lib.rar"},
      {"https://h/files/", std::nullopt},
      {"https://h/files/?x=1", std::nullopt},
      {"https://h/dl?path=a/b.rar", "b.rar"},
      {"plainname", "plainname"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

// The result is 0 for a match, 1 for a mismatch and 2 when there is nothing to compare, which
// covers a blank digest too. Blanks around the expected digest, among them the two-byte UTF-8
// no-break space, and its letter case do not count. That space is a literal of its own because the
// hex escape would otherwise swallow the digits after it.
TEST(DownloadHelpers, CompareChecksum) {
  const std::string computed = "0a1b2c";
  struct Case {
    std::optional<std::string> expected;
    int result;
  } cases[] = {
      {std::nullopt, 2}, {"", 2}, {"   \t", 2}, {"0a1b2c", 0}, {"  0A1B2C \n", 0}, {"0a1b2d", 1}, {"0a1b2", 1},
      {"\xC2\xA0" "0a1b2c", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_checksum(c.expected, computed), c.result) << c.expected.value_or("<none>");
}

// The retry line uses its own names for the error codes: Network appears as Interrupted, Checksum
// as ChecksumMismatch and Disk as Local. The number of the failed attempt is also the number of
// the retry that follows it.
TEST(DownloadHelpers, RetryLineAndKindNames) {
  Error e{"download error: boom", ErrorCode::Network};
  EXPECT_EQ(format_retry_line("f1", 1, e, std::chrono::seconds(15)),
            "download retry: file f1 attempt 1 failed (Interrupted): download error: boom; waiting 15s before retry 1/2");
  EXPECT_EQ(format_retry_line("f1", 2, e, std::chrono::seconds(60)),
            "download retry: file f1 attempt 2 failed (Interrupted): download error: boom; waiting 60s before retry 2/2");
  // A zero wait is printed as "0ns", while whole seconds stay seconds, so that a minute reads
  // "60s" above.
  Error m{"checksum mismatch for f1", ErrorCode::Checksum};
  EXPECT_EQ(format_retry_line("f1", 1, m, std::chrono::nanoseconds(0)),
            "download retry: file f1 attempt 1 failed (ChecksumMismatch): checksum mismatch for f1; waiting 0ns "
            "before retry 1/2");
  EXPECT_EQ(download_error_name(ErrorCode::Refused), "Refused");
  EXPECT_EQ(download_error_name(ErrorCode::Cancelled), "Cancelled");
  EXPECT_EQ(download_error_name(ErrorCode::Disk), "Local");
}

TEST(DownloadHelpers, RehashCoversTheWholeFile) {
  TempDir dir;
  // 204817 bytes, an odd length, so that the last read of any even-sized block is a short one.
  const std::string bytes = pattern_bytes(200 * 1024 + 17);
  write_file(dir / "p.vklib", bytes);
  auto r = rehash_partial_file(dir / "p.vklib");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sha256, sha256_hex(bytes));
  EXPECT_EQ(r->md5, md5_hex(bytes));
  // The two flags choose MD5 and SHA-256 in that order. A digest that was not asked for comes back
  // as an empty string, not as an error.
  auto md5_only = rehash_partial_file(dir / "p.vklib", {true, false});
  ASSERT_TRUE(md5_only.ok()) << md5_only.error();
  EXPECT_EQ(md5_only->md5, md5_hex(bytes));
  EXPECT_EQ(md5_only->sha256, "");
  auto missing = rehash_partial_file(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ErrorCode::Disk);
  EXPECT_THAT(missing.error(), HasSubstr("download error: No such file or directory (os error 2)"));
}

// Only the digest the file is checked by is computed, unless both are asked
// for.
TEST_F(DownloadFileTest, FreshDownloadVerifiedBySha256OrMd5) {
  const std::string bytes = pattern_bytes(3 * 1024 * 1024 + 5);
  const std::string md5 = md5_hex(bytes), sha = sha256_hex(bytes);
  // The computed digests are listed apart from the expected ones: an empty string means that the
  // digest must not have been computed. A wrong MD5 beside a right SHA-256 still verifies, even
  // when both are computed.
  struct Case {
    std::optional<std::string> md5, sha;
    bool both;
    std::string status, computed_md5, computed_sha;
  } cases[] = {
      {std::nullopt, sha, false, "DOWNLOADED-VERIFIED", "", sha},
      {md5, std::nullopt, false, "DOWNLOADED-VERIFIED", md5, ""},
      {md5, "   ", false, "DOWNLOADED-VERIFIED", md5, ""},  // blank SHA-256: the MD5 decides
      {"00000000000000000000000000000000", sha, false, "DOWNLOADED-VERIFIED", "", sha},  // SHA-256 alone decides
      {"00000000000000000000000000000000", sha, true, "DOWNLOADED-VERIFIED", md5, sha},
      {std::nullopt, " " + [&] {
         // An upper-case digest with blanks around it must verify like the plain one. The cast to
         // unsigned char is needed because toupper is undefined for negative values other than
         // EOF.
         std::string s = sha;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }() + " ", false, "DOWNLOADED-VERIFIED", "", sha},
      {std::nullopt, std::nullopt, false, "DOWNLOADED-UNVERIFIED", "", ""},
      {std::nullopt, std::nullopt, true, "DOWNLOADED-UNVERIFIED", md5, sha},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps a finished or partial file of one case from affecting the
    // next.
    auto req = serve("fresh" + std::to_string(i++) + ".bin", bytes);
    req.expected_size = bytes.size();
    req.expected_md5 = c.md5;
    req.expected_sha256 = c.sha;
    req.both_digests = c.both;
    auto r = run(req);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    const auto& f = r.result.file();
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.verified(), c.status == "DOWNLOADED-VERIFIED");
    EXPECT_EQ(f.sha256, c.computed_sha);
    EXPECT_EQ(f.md5, c.computed_md5);
    EXPECT_EQ(f.downloaded, bytes.size());
    EXPECT_EQ(read_file(f.path), bytes);
    // Once the download is complete, only the final name may exist; the partial file is gone.
    EXPECT_FALSE(std::filesystem::exists(f.path.string() + ".vklib"));
    EXPECT_EQ(r.result.attempts, 1u);
    ASSERT_FALSE(r.progress.empty());
    // Progress starts at the bytes already kept, here none, and ends at the full size with the
    // total known.
    EXPECT_EQ(r.progress.front().first, 0u);
    EXPECT_EQ(r.progress.back().first, bytes.size());
    EXPECT_EQ(r.progress.back().second, bytes.size());
  }
}

TEST_F(DownloadFileTest, ResumesAPartialFileWithARangeRequest) {
  const std::string bytes = pattern_bytes(500000);
  auto req = serve("resume.bin", bytes);
  req.expected_sha256 = sha256_hex(bytes);
  // The first 1000 bytes are the right ones, so the digest of the joined file can match only if
  // the rest is appended at exactly that place.
  write_file(req.dest_dir / "resume.bin.vklib", bytes.substr(0, 1000));
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.file().status, "DOWNLOADED-VERIFIED");
  EXPECT_EQ(read_file(req.dest_dir / "resume.bin"), bytes);
  // The first report already counts the kept bytes, so progress does not fall back to 0 on a
  // resume.
  EXPECT_EQ(r.progress.front().first, 1000u);
  EXPECT_EQ(r.progress.front().second, bytes.size());  // no expected size: 1000 + Content-Length
  auto seen = requests_for("resume.bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(TestServer::header(seen[0], "Range"), "bytes=1000-");
}

// The kept bytes are hashed while the rest arrives: the digest covers them
// (a kept byte that differs from the server's fails the check, and the
// retry starts afresh), for either digest and a partial of many read blocks.
TEST_F(DownloadFileTest, ResumedDigestCoversTheKeptBytes) {
  const std::string bytes = pattern_bytes(4 * 1024 * 1024 + 11);
  // The number of attempts tells the cases apart: one when the kept bytes are right, two when the
  // digest has to reject them first.
  struct Case {
    const char* what;
    bool by_md5;
    std::size_t kept;
    bool corrupt_kept;
    unsigned attempts;
  } cases[] = {
      {"SHA-256, 3 MiB kept", false, 3 * 1024 * 1024, false, 1},
      {"MD5, 1 byte kept", true, 1, false, 1},
      {"SHA-256, a kept byte differs", false, 2 * 1024 * 1024, true, 2},
      {"MD5, a kept byte differs", true, 2 * 1024 * 1024, true, 2},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "kept" + std::to_string(i++) + ".bin";
    auto req = serve(name, bytes);
    req.expected_size = bytes.size();
    (c.by_md5 ? req.expected_md5 : req.expected_sha256) = c.by_md5 ? md5_hex(bytes) : sha256_hex(bytes);
    std::string kept = bytes.substr(0, c.kept);
    // Flips one bit in the middle. The length stays the same, so only a digest that includes the
    // kept bytes can notice it.
    if (c.corrupt_kept) kept[kept.size() / 2] ^= 1;
    write_file(req.dest_dir / (name + ".vklib"), kept);
    auto r = run(req);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.result.attempts, c.attempts);
    EXPECT_EQ(r.result.file().status, "DOWNLOADED-VERIFIED");
    EXPECT_EQ(c.by_md5 ? r.result.file().md5 : r.result.file().sha256,
              c.by_md5 ? md5_hex(bytes) : sha256_hex(bytes));
    EXPECT_EQ(read_file(req.dest_dir / name), bytes);
    // The first request is the one to look at, since a corrupt case sends another after the
    // mismatch. Even there the first attempt resumes, as the damage is not known until the digest
    // is done.
    EXPECT_EQ(TestServer::header(requests_for(name).front(), "Range"), "bytes=" + std::to_string(c.kept) + "-");
  }
}

// The digests read the file back behind the writer: the same digests
// whatever the steps the bytes are reported in, a failed read back as a
// clear error, and a stop request that ends the wait.
TEST(TrailingDigests, FollowTheWriterAndFailCleanly) {
  TempDir dir;
  const std::string bytes = pattern_bytes(3 * TrailingDigests::kReadBlock + 5);
  write_file(dir / "f", bytes);
  {
    // The last argument is the number of bytes already written at the start. Only 10 are announced
    // here, and the rest is released by the calls of written.
    auto started = TrailingDigests::start(dir / "f", DigestChoice::both(), 10);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& d = **started;
    // The values are running totals, not steps: 1000, then one byte more than a read block, then
    // the whole file. They fall on both sides of a block boundary on purpose.
    for (std::uint64_t n : {std::uint64_t{1000}, std::uint64_t{TrailingDigests::kReadBlock + 1},
                            std::uint64_t{bytes.size()}})
      d.written(n);
    auto out = d.finish();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->md5, md5_hex(bytes));
    EXPECT_EQ(out->sha256, sha256_hex(bytes));
  }
  // Both failures appear only in finish, after a successful start. A directory can be opened for
  // reading on Linux, but reading it fails.
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"a read that fails", dir.path(), "Is a directory (os error 21)"},
      {"a file shorter than written", dir / "f",
       "the file ended after " + std::to_string(bytes.size()) + " of its " + std::to_string(bytes.size() + 1) +
           " written bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Announces one byte more than the file holds, so the reader meets the end of the file while a
    // byte is still due.
    auto started = TrailingDigests::start(c.path, {false, true}, bytes.size() + 1);
    ASSERT_TRUE(started.ok()) << started.error();
    auto out = (*started)->finish();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.code(), ErrorCode::Disk);
    EXPECT_EQ(out.error(), c.error);
  }
  // A file that cannot be opened fails in start already, so there is no object to finish.
  auto missing = TrailingDigests::start(dir / "none", {true, false}, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.code(), ErrorCode::Disk);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A stop request ends the wait for a long read back (1 GiB, sparse), and
  // the threads stop with it.
  const auto large = dir / "large";
  write_file(large, "");
  // Growing the file by its size alone gives 1073741824 zero bytes to hash without writing them to
  // disk.
  std::filesystem::resize_file(large, 1ull << 30);
  auto started = TrailingDigests::start(large, DigestChoice::both(), 1ull << 30);
  ASSERT_TRUE(started.ok()) << started.error();
  // The callback asks for a stop from its first call on. The code must be Stopped, which tells
  // this apart from the Disk errors above.
  auto out = (*started)->finish([] { return true; });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.code(), ErrorCode::Stopped);
}

TEST_F(DownloadFileTest, ServerIgnoringRangeRestartsTheFile) {
  const std::string bytes = pattern_bytes(300000);
  auto req = serve("norange.bin", bytes);
  req.expected_sha256 = sha256_hex(bytes);
  write_file(req.dest_dir / "norange.bin.vklib", std::string(1000, 'x'));  // not the file's bytes
  // The server sends the whole body although a range was asked for. Appending it to the 1000 kept
  // bytes would give 301000 bytes, so the partial must be emptied first.
  server_->add_fault({{"path", "/files/norange.bin"}, {"mode", "ignore_range"}});
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  // The count starts again at 0, since the kept bytes were dropped and not counted.
  EXPECT_EQ(r.progress.front().first, 0u);
  EXPECT_EQ(read_file(req.dest_dir / "norange.bin"), bytes);
}

TEST_F(DownloadFileTest, PartialAtOrBeyondTheExpectedSizeStartsWithoutRange) {
  const std::string bytes = pattern_bytes(4000);
  auto req = serve("toolong.bin", bytes);
  req.expected_size = bytes.size();
  // 5000 kept bytes cannot be the start of a 4000-byte file, so they are dropped before anything
  // is sent, and one plain request is enough.
  write_file(req.dest_dir / "toolong.bin.vklib", std::string(5000, 'x'));
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(read_file(req.dest_dir / "toolong.bin"), bytes);
  auto seen = requests_for("toolong.bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(TestServer::header(seen[0], "Range"), "");
}

TEST_F(DownloadFileTest, ExpectedSizeZeroIsKnown) {
  auto req = serve("empty.bin", "");
  // Zero is a real size and differs from an unset one. The 3 bytes of "old" are therefore beyond
  // the expected size and must not survive in the result.
  req.expected_size = 0;
  write_file(req.dest_dir / "empty.bin.vklib", "old");
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.file().total, 0u);
  EXPECT_EQ(r.result.file().sha256, "");  // no digest given: none computed
  EXPECT_EQ(read_file(req.dest_dir / "empty.bin"), "");
}

// A partial file that already holds the whole file: the server answers 416
// with "bytes */L"; equal lengths finish the file, others restart it.
TEST_F(DownloadFileTest, CompletePartialAnswered416IsFinished) {
  const std::string bytes = pattern_bytes(70000);
  auto req = serve("complete.bin", bytes);
  req.expected_sha256 = sha256_hex(bytes);
  // The expected size stays unset. With it set to 70000, the partial would count as having reached
  // the full size and be fetched afresh without a range.
  write_file(req.dest_dir / "complete.bin.vklib", bytes);
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.file().status, "DOWNLOADED-VERIFIED");
  EXPECT_EQ(r.result.file().downloaded, bytes.size());
  EXPECT_EQ(read_file(req.dest_dir / "complete.bin"), bytes);
  // One request only: the 416 answer settles the length and the digest of the kept bytes settles
  // the content, so no body is fetched.
  EXPECT_EQ(requests_for("complete.bin").size(), 1u);
}

TEST_F(DownloadFileTest, PartialLongerThanTheServersFileRestartsAfter416) {
  const std::string bytes = pattern_bytes(7000);
  auto req = serve("longer.bin", bytes);
  // 9000 kept bytes against 7000 on the server. No expected size is given, so this comes to light
  // only through the server's answer to the range request.
  write_file(req.dest_dir / "longer.bin.vklib", pattern_bytes(9000, 3));
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(read_file(req.dest_dir / "longer.bin"), bytes);
  auto seen = requests_for("longer.bin");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(TestServer::header(seen[0], "Range"), "bytes=9000-");
  // The second request carries no range, so none of the kept bytes end up in the file.
  EXPECT_EQ(TestServer::header(seen[1], "Range"), "");
}

TEST_F(DownloadFileTest, RangeAnswerAtAnotherOffsetIsNotSpliced) {
  const std::string bytes = pattern_bytes(6000);
  auto req = serve("shifted.bin", bytes);
  req.expected_sha256 = sha256_hex(bytes);
  write_file(req.dest_dir / "shifted.bin.vklib", bytes.substr(0, 1000));
  // The client asks for byte 1000 onward, but the answer starts at 500. Its 5000 bytes after the
  // 1000 kept ones would make exactly 6000, so the length looks right and only the Content-Range
  // header shows the shift before the digest is checked.
  server_->add_fault({{"path", "/files/shifted.bin"},
                      {"mode", "reply"},
                      {"status", 206},
                      {"body", std::string(5000, 'z')},
                      {"headers", {{"Content-Range", "bytes 500-5499/6000"}}}});
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(read_file(req.dest_dir / "shifted.bin"), bytes);
  auto seen = requests_for("shifted.bin");
  ASSERT_EQ(seen.size(), 2u);
  // The odd answer is not used; the whole file is asked for again without a range.
  EXPECT_EQ(TestServer::header(seen[1], "Range"), "");
}

TEST_F(DownloadFileTest, CloseMidBodyThenSuccessWithRetryLine) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024);
  auto req = serve("flaky.bin", bytes);
  req.expected_size = bytes.size();
  req.expected_sha256 = sha256_hex(bytes);
  // The connection closes after 300000 of 2097152 bytes. The fault applies to one request, so the
  // second attempt gets the rest.
  server_->add_fault({{"path", "/files/flaky.bin"}, {"mode", "close_after"}, {"after", 300000}});
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.attempts, 2u);
  EXPECT_EQ(read_file(req.dest_dir / "flaky.bin"), bytes);
  ASSERT_EQ(r.retry_lines.size(), 1u);
  EXPECT_THAT(r.retry_lines[0], HasSubstr("download retry: file id-flaky.bin attempt 1 failed (Interrupted): "));
  EXPECT_THAT(r.retry_lines[0], HasSubstr("; waiting 10ms before retry 1/2"));
  auto seen = requests_for("flaky.bin");
  ASSERT_EQ(seen.size(), 2u);
  // Only the prefix is checked, because how many bytes reached the disk before the close is not
  // fixed.
  EXPECT_THAT(TestServer::header(seen[1], "Range"), HasSubstr("bytes="));  // resumed
}

TEST_F(DownloadFileTest, ThreeServerErrorsGiveUpWithTheLastMessage) {
  auto req = serve("down.bin", "data");
  // The query carries a made-up token, so that the checks below can show that neither the error
  // nor the retry lines repeat it.
  req.url += "?token=s3cr3t-t0ken";
  // The count of -1 keeps the fault in place for every attempt; without it the second attempt
  // would succeed.
  server_->add_fault({{"path", "/files/down.bin"}, {"mode", "status"}, {"status", 503}, {"times", -1}});
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.attempts, 3u);
  EXPECT_EQ(r.result.code(), ErrorCode::Network);
  EXPECT_THAT(r.result.error(),
              HasSubstr("download error: HTTP status server error (503 Service Unavailable) for url (https://127.0.0.1:"));
  // Three attempts give two lines, because the last failure is followed by no wait and is returned
  // as the result.
  ASSERT_EQ(r.retry_lines.size(), 2u);
  EXPECT_THAT(r.retry_lines[0], HasSubstr("attempt 1 failed (Interrupted)"));
  EXPECT_THAT(r.retry_lines[0], HasSubstr("waiting 10ms before retry 1/2"));
  EXPECT_THAT(r.retry_lines[1], HasSubstr("waiting 20ms before retry 2/2"));
  for (const auto& text : {r.result.error(), r.retry_lines[0], r.retry_lines[1]})
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

TEST_F(DownloadFileTest, ClientErrorStatusIsRefusedAtOnce) {
  auto req = serve("gone.bin", "data");
  server_->add_fault({{"path", "/files/gone.bin"}, {"mode", "status"}, {"status", 404}});
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  // A 404 is not worth repeating, so it ends after one attempt, unlike the 503 above, which is
  // retried.
  EXPECT_EQ(r.result.attempts, 1u);
  EXPECT_EQ(r.result.code(), ErrorCode::Refused);
  EXPECT_EQ(r.result.error(), "download error: 404 Not Found for id-gone.bin (the link may have expired)");
  EXPECT_TRUE(r.retry_lines.empty());
}

TEST_F(DownloadFileTest, ChecksumMismatchRemovesThePartialAndRetriesAtOnce) {
  const std::string bytes = pattern_bytes(100000);
  auto req = serve("bad.bin", bytes);
  // Has the length and form of a SHA-256 but does not match the bytes, so each of the three
  // attempts fails the check.
  req.expected_sha256 = std::string(64, 'a');
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.attempts, 3u);
  EXPECT_EQ(r.result.code(), ErrorCode::Checksum);
  EXPECT_EQ(r.result.error(), "checksum mismatch for id-bad.bin");
  ASSERT_EQ(r.retry_lines.size(), 2u);
  // The wait is 0ns although the policy lists 10 ms: those waits are for interrupted attempts, and
  // a mismatch does not use them.
  EXPECT_EQ(r.retry_lines[0],
            "download retry: file id-bad.bin attempt 1 failed (ChecksumMismatch): checksum mismatch for id-bad.bin; "
            "waiting 0ns before retry 1/2");
  // Neither name may remain. A partial with wrong content would otherwise be resumed and fail the
  // check again.
  EXPECT_FALSE(std::filesystem::exists(req.dest_dir / "bad.bin"));
  EXPECT_FALSE(std::filesystem::exists(req.dest_dir / "bad.bin.vklib"));
}

TEST_F(DownloadFileTest, ContentChangedOnceIsCaughtAndRetried) {
  const std::string bytes = pattern_bytes(100000);
  auto req = serve("changed.bin", bytes);
  req.expected_md5 = md5_hex(bytes);
  // Only the first answer is corrupted. Its length is right, so it is the MD5 that brings about
  // the second attempt.
  server_->add_fault({{"path", "/files/changed.bin"}, {"mode", "corrupt"}});
  auto r = run(req);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(r.result.attempts, 2u);
  EXPECT_EQ(read_file(req.dest_dir / "changed.bin"), bytes);
}

// A body shorter or longer than the known size never counts as complete.
TEST_F(DownloadFileTest, WrongBodyLengthIsInterrupted) {
  // No digest is given in the three blocks below, so the length is the only thing that can reject
  // a body. Each failure must also leave no file under the final name.
  const std::string bytes = pattern_bytes(50000);
  {
    auto req = serve("short.bin", bytes);  // Content-Length claims more than is sent
    server_->add_fault({{"path", "/files/short.bin"}, {"mode", "wrong_length"}, {"delta", 100}, {"times", -1}});
    auto r = run(req);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.code(), ErrorCode::Network);
    EXPECT_FALSE(std::filesystem::exists(req.dest_dir / "short.bin"));
  }
  {
    auto req = serve("long.bin", bytes);  // the store's size is smaller than the body
    // The store claims 49990 bytes while the server sends 50000.
    req.expected_size = bytes.size() - 10;
    auto r = run(req);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.code(), ErrorCode::Network);
    EXPECT_FALSE(std::filesystem::exists(req.dest_dir / "long.bin"));
  }
  {
    auto req = serve("small.bin", bytes);  // the store's size is larger than the body
    // The store claims 50010 bytes; the body ends properly after 50000, so the message gives both
    // numbers.
    req.expected_size = bytes.size() + 10;
    auto r = run(req);
    ASSERT_FALSE(r.result.ok());
    ASSERT_FALSE(r.retry_lines.empty());
    EXPECT_THAT(r.retry_lines[0], HasSubstr("download error: the body ended after 50000 of 50010 bytes"));
    EXPECT_FALSE(std::filesystem::exists(req.dest_dir / "small.bin"));
  }
}

// The store's size may be off: a matching digest decides; without a digest,
// or with one that does not match, a length other than the known size is an
// interrupted attempt that keeps the partial file.
TEST_F(DownloadFileTest, MatchingDigestOutweighsAWrongStoreSize) {
  const std::string bytes = pattern_bytes(60000);
  const std::string wrong_sha(64, '0');
  // The delta is added to the true size of 60000 bytes, so -1000 makes the store claim 59000 and
  // 1000 makes it claim 61000. The last field says whether the download must succeed in spite of
  // that.
  struct Case {
    const char* what;
    std::int64_t size_delta;
    std::optional<std::string> md5, sha;
    std::string partial;  // already on disk
    bool ok;
  };
  std::vector<Case> cases = {
      {"size too small, SHA-256 matches", -1000, std::nullopt, sha256_hex(bytes), "", true},
      {"size too large, MD5 matches", 1000, md5_hex(bytes), std::nullopt, "", true},
      {"size too large, whole file already in the partial, SHA-256 matches", 1000, std::nullopt, sha256_hex(bytes),
       bytes, true},
      {"size too small, partial of the right bytes, SHA-256 matches", -1000, std::nullopt, sha256_hex(bytes),
       bytes.substr(0, 2000), true},
      {"size too large, SHA-256 does not match", 1000, md5_hex(bytes), wrong_sha, "", false},
      {"size too small, no digest", -1000, std::nullopt, std::nullopt, "", false},
      {"size too large, blank digests", 1000, " ", "", "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "sized" + std::to_string(i++) + ".bin";
    auto req = serve(name, bytes);
    // The sum is made in signed numbers because the delta can be negative.
    req.expected_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + c.size_delta);
    req.expected_md5 = c.md5;
    req.expected_sha256 = c.sha;
    if (!c.partial.empty()) write_file(req.dest_dir / (name + ".vklib"), c.partial);
    auto r = run(req);
    ASSERT_EQ(r.result.ok(), c.ok) << (r.result.ok() ? "" : r.result.error());
    // With a claimed size of 59000 the count goes on to 60000, so the reported total must not stay
    // below it. An unknown total is replaced by the count itself and passes.
    for (const auto& [n, total] : r.progress) EXPECT_LE(n, total.value_or(n));
    if (c.ok) {
      EXPECT_EQ(r.result.file().status, "DOWNLOADED-VERIFIED");
      EXPECT_EQ(r.result.file().downloaded, bytes.size());
      EXPECT_EQ(read_file(req.dest_dir / name), bytes);
    } else {
      // A digest that does not match also ends as Network here and not as Checksum, because the
      // length differs from the known size as well.
      EXPECT_EQ(r.result.code(), ErrorCode::Network);
      EXPECT_FALSE(std::filesystem::exists(req.dest_dir / name));
    }
  }
}

TEST_F(DownloadFileTest, NoFileNameIsALocalFailure) {
  FileDownloadRequest req;
  req.file_id = "x";
  // The path ends in a slash before the query, so there is no text to use as a file name.
  req.url = server_->base_url() + "files/?token=hidden";
  req.dest_dir = dest_.path();
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.code(), ErrorCode::Disk);
  // The message shows the URL without its query, which keeps the token out of it.
  EXPECT_EQ(r.result.error(), "cannot derive a file name from " + server_->base_url() + "files/");
}

TEST_F(DownloadFileTest, ChunkFlagStopsTheBodyAndKeepsThePartial) {
  const std::string bytes = pattern_bytes(400000);
  auto req = serve("slow.bin", bytes);
  req.expected_size = bytes.size();
  // 400000 bytes in chunks of 4096 make 98 pieces, about two seconds at 20 ms each, so the flag is
  // set while most of the body is still to come.
  server_->add_fault({{"path", "/files/slow.bin"}, {"mode", "trickle"}, {"chunk", 4096}, {"delay_ms", 20}});
  auto flag = new_shared_flag();
  std::uint64_t seen_before_cancel = 0;
  auto r = download_file(*client_, req, {}, flag,
                         [&](std::uint64_t n, std::optional<std::uint64_t>) {
                           // The second condition records the count only once, at the moment the
                           // flag is set. A later report would otherwise overwrite it and hide
                           // that bytes were still being taken.
                           if (n >= 8192 && !flag->load()) {
                             seen_before_cancel = n;
                             flag->store(true);
                           }
                         },
                         fast_policy());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ErrorCode::Cancelled);
  EXPECT_EQ(r.error(), "download cancelled: id-slow.bin");
  // A cancelled attempt is not retried.
  EXPECT_EQ(r.attempts, 1u);
  const auto partial = read_file(req.dest_dir / "slow.bin.vklib");
  // The sizes must be equal: what was reported is on disk, and nothing was added after the flag
  // was set.
  EXPECT_EQ(partial.size(), seen_before_cancel);
  EXPECT_EQ(partial, bytes.substr(0, partial.size()));
}

TEST_F(DownloadFileTest, WatchedFlagEndsARetryWait) {
  auto req = serve("wait.bin", "data");
  server_->add_fault({{"path", "/files/wait.bin"}, {"mode", "status"}, {"status", 500}, {"times", -1}});
  auto flag = new_shared_flag();
  RetryPolicy policy;
  // Only the flag can end this wait in time.
  policy.interrupted_waits = {std::chrono::hours(1)};
  // The retry line is written before the wait begins, so setting the flag here cancels during the
  // wait and not during the request.
  policy.retry_line_sink = [flag](const std::string&) { flag->store(true); };
  // Runs on another thread so that the test can put a limit on the wait. The chunk flag and the
  // progress callback are left empty, which download_file accepts.
  auto fut = std::async(std::launch::async, [&] { return download_file(*client_, req, {flag}, nullptr, {}, policy); });
  ASSERT_EQ(fut.wait_for(120s), std::future_status::ready) << "the wait did not see the flag";
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ErrorCode::Cancelled);
  // The hour-long wait ended without the retry it was meant for.
  EXPECT_EQ(r.attempts, 1u);
}

TEST_F(DownloadFileTest, WatchedFlagSetBeforeStartSendsNothing) {
  auto req = serve("never.bin", "data");
  auto flag = new_shared_flag();
  flag->store(true);
  auto r = run(req, {flag});
  ASSERT_FALSE(r.result.ok());
  // The flag is looked at before the first attempt, so none is counted and the server sees no
  // request.
  EXPECT_EQ(r.result.attempts, 0u);
  EXPECT_EQ(r.result.error(), "download cancelled: id-never.bin");
  EXPECT_TRUE(requests_for("never.bin").empty());
}

TEST_F(DownloadFileTest, UnreachableServerIsInterruptedAndRedacted) {
  FileDownloadRequest req;
  req.file_id = "u";
  // No server listens on this port, so each attempt fails to connect and there is no HTTP status
  // to judge by. It counts as interrupted and uses up both retries.
  req.url = "https://127.0.0.1:" + std::to_string(unused_local_port()) + "/f.bin?sig=topsecret";
  req.dest_dir = dest_.path();
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.attempts, 3u);
  EXPECT_EQ(r.result.code(), ErrorCode::Network);
  EXPECT_THAT(r.result.error(), HasSubstr("download error: "));
  EXPECT_THAT(r.result.error(), Not(HasSubstr("topsecret")));
  // The retry lines are built from the same kind of error text, so they are checked for the query
  // value too.
  for (const auto& l : r.retry_lines) EXPECT_THAT(l, Not(HasSubstr("topsecret")));
}

TEST_F(DownloadFileTest, NonHttpSchemeIsRefusedByTheClient) {
  FileDownloadRequest req;
  req.file_id = "f";
  // A file name can be derived from this URL, so it is the scheme that makes it fail. The last
  // check makes sure that no local file was copied under that name.
  req.url = "file:///etc/passwd";
  req.dest_dir = dest_.path();
  auto r = run(req);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.code(), ErrorCode::Network);
  EXPECT_FALSE(std::filesystem::exists(dest_.path() / "passwd"));
}

}  // namespace
}  // namespace vkcm::test
