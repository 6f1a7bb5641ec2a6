// The product worker from queued to installed, through the command table,
// the local HTTPS file server and the stand-in unrar.
#include "worker_fixture.hpp"

#include "extract/version_file.hpp"
#include "lib/host_text.hpp"
#include "orchestrate/product_worker.hpp"

namespace vkcm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST_F(WorkerTest, InstallsVolumeSetAndPdfInOrder) {
  add_library(101, "Velvet Strings");
  const std::string pdf = "%PDF-1.4 manual " + pattern_bytes(3000);
  serve_file(101, {.id = "pdf", .url_name = "manual.pdf", .sha256 = std::string(64, '0'), .type = "PDF"}, pdf);
  auto ids = serve_rar(101, "strings", library_entries("Velvet Strings", 3, 40000), 50000);
  ASSERT_EQ(ids.size(), 3u);

  auto a = h_.call("download_library", nlohmann::json{{"prodNum", 101}});
  ASSERT_TRUE(a.ok) << a.error();
  const std::string folder = (download_dir_ / "Velvet Strings").string();
  EXPECT_EQ(a.value["status"], "INSTALLED");
  EXPECT_EQ(a.value["installed"], true);
  EXPECT_EQ(a.value["installLocation"], folder);

  // Files in download order; the PDF is named after the library and never
  // checksum-checked (its wrong SHA-256 does not matter).
  std::vector<std::string> paths;
  for (const auto& r : server_->requests())
    if (std::string(r["path"]).rfind("/files/", 0) == 0) paths.push_back(r["path"]);
  EXPECT_THAT(paths, ElementsAre("/files/manual.pdf", "/files/strings.part1.rar", "/files/strings.part2.rar",
                                 "/files/strings.part3.rar"));
  EXPECT_EQ(read_file(download_dir_ / "Velvet Strings.pdf"), pdf);
  EXPECT_EQ(status_of("pdf"), "DOWNLOADED-VERIFIED");
  EXPECT_EQ(status_of(ids[0]), "UNPACKED");
  EXPECT_EQ(status_of(ids[1]), "DOWNLOADED-VERIFIED");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs::file_size(fs::path(folder) / ("sample" + std::to_string(i) + ".wav")), 40000u);

  EXPECT_EQ(library_column(101, "download_state"), "INSTALLED");
  EXPECT_EQ(library_column(101, "is_installed"), "INSTALLED");
  EXPECT_EQ(library_column(101, "install_location"), folder);
  EXPECT_EQ(library_column(101, "version_installed"), "1.2.0");
  auto version = extract::load_version_file(folder);
  ASSERT_TRUE(version.ok() && *version) << (version.ok() ? "absent" : version.error());
  EXPECT_EQ(**version, (extract::VersionFile{101, "Velvet Strings", "1.2.0", "1.2"}));

  // Queued, then the states in their order; two INSTALLED events at the end,
  // the last one with the final counters.
  EXPECT_THAT(state_sequence(101), ElementsAre("", "DOWNLOADING", "VERIFYING", "EXTRACTING", "INSTALLED"));
  auto events = statuses(101);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["status"], "INSTALLED");
  const auto& last = events.back()["counters"];
  EXPECT_EQ(last["downloaded"], last["size"]);
  EXPECT_EQ(last["extractedSize"], last["uncompressedSize"]);
  EXPECT_EQ(events.back()["displayMessage"], "installed");
  // Downloaded bytes only grow during the download pass.
  std::uint64_t before = 0;
  for (const auto& e : events) {
    if (e["status"] != "DOWNLOADING") continue;
    EXPECT_GE(e["counters"]["downloaded"].get<std::uint64_t>(), before);
    before = e["counters"]["downloaded"];
  }

  auto notes = h_.shell().notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Successfully Installed");
  EXPECT_EQ(notes[0].body, "Velvet Strings");
  // The preference is not set: every downloaded file stays.
  EXPECT_TRUE(fs::exists(download_dir_ / "strings.part1.rar"));
  EXPECT_TRUE(fs::exists(download_dir_ / "strings.part3.rar"));
  EXPECT_FALSE(is_active(101));
}

// Sets whose volumes each hold whole members install every member, in
// both formats: the tool follows the set by its end blocks.
TEST_F(WorkerTest, InstallsSetsOfWholeMemberVolumes) {
  std::int64_t prod = 120;
  for (const auto format : {rar::Format::Rar4, rar::Format::Rar5}) {
    ++prod;
    SCOPED_TRACE(format == rar::Format::Rar4 ? "RAR4" : "RAR5");
    const std::string name = "Whole " + std::to_string(prod);
    add_library(prod, name);
    rar::Options options(format, 45000);
    options.whole_members = true;
    auto ids = serve_rar_set(prod, "whole" + std::to_string(prod), library_entries(name, 3, 40000), options);
    ASSERT_EQ(ids.size(), 3u);
    auto a = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value["status"], "INSTALLED");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(fs::file_size(download_dir_ / name / ("sample" + std::to_string(i) + ".wav")), 40000u) << i;
  }
}

// With the preference set only the volumes that were unpacked go; a first
// volume that is no RAR archive, a loose file and the PDF stay.
TEST_F(WorkerTest, DeletesOnlyUnpackedVolumes) {
  ASSERT_TRUE(db::write_meta(h_.db_path(), "should_delete_rar", "1").ok());
  add_library(102, "Amber Keys");
  serve_file(102, {.id = "pdf", .url_name = "keys.pdf", .type = "pdf"}, "%PDF keys");
  auto ids = serve_rar(102, "keys", library_entries("Amber Keys", 2, 30000), 35000);
  serve_file(102, {.id = "notes", .url_name = "notes.txt", .first_file = 0}, "read me first");
  serve_file(102, {.id = "bonus", .url_name = "bonus.rar", .first_file = 1}, "this is no archive at all");

  auto a = h_.call("download_library", nlohmann::json{{"prodNum", 102}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["installed"], true);
  // The archives' content root stays the install location, although the
  // first volume that is no archive is placed after them.
  EXPECT_EQ(a.value["installLocation"], (download_dir_ / "Amber Keys").string());
  EXPECT_EQ(status_of("bonus"), "NOT-RAR");
  EXPECT_EQ(status_of(ids[0]), "UNPACKED");
  EXPECT_TRUE(fs::exists(download_dir_ / "Amber Keys" / "version.lib"));
  EXPECT_TRUE(fs::exists(download_dir_ / "Amber Keys" / "sample1.wav"));

  for (const auto& v : {"keys.part1.rar", "keys.part2.rar"}) EXPECT_FALSE(fs::exists(download_dir_ / v)) << v;
  EXPECT_EQ(read_file(download_dir_ / "bonus.rar"), "this is no archive at all");
  EXPECT_EQ(read_file(download_dir_ / "notes.txt"), "read me first");
  EXPECT_TRUE(fs::exists(download_dir_ / "Amber Keys.pdf"));
}

TEST_F(WorkerTest, UpdateUnpacksIntoInstalledLibraryFolder) {
  const fs::path libraries = root_.path() / "Libraries";
  write_file(libraries / "Strings" / "old.wav", "old sample");
  write_file(libraries / "Strings" / "version.lib", R"({"prod_num":103,"name":"Strings","version":"1.0.0"})");
  add_library(103, "Strings", ", install_location, is_update", ", " + q((libraries / "Strings").string()) + ", 1");
  serve_rar(103, "strings-update", {rar::Entry::dir("Strings"), rar::Entry::file("Strings/new.wav", "new sample")});

  auto a = h_.call("download_library", nlohmann::json{{"prodNum", 103}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["installLocation"], (libraries / "Strings").string());
  EXPECT_TRUE(fs::exists(libraries / "updates" / "strings-update.rar"));
  EXPECT_EQ(read_file(libraries / "Strings" / "new.wav"), "new sample");
  EXPECT_EQ(read_file(libraries / "Strings" / "old.wav"), "old sample");
  EXPECT_TRUE(fs::exists(libraries / "Strings" / "version.lib"));
  EXPECT_FALSE(fs::exists(download_dir_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(libraries / "updates")) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("strings-update.rar"));  // no staging folder
}

// An update's folder comes from the stored location: a blank, root or
// relative one ends the run before anything is registered or created, and
// the library shows as failed rather than busy.
TEST_F(WorkerTest, UpdateLocationsThatCannotHoldAnUpdate) {
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string location, error;
  } cases[] = {
      {"   ", "update for prod_num 104 has no install_location"},
      {"/", "install_location / has no parent directory"},
      {" Libraries/Strings ", "install_location Libraries/Strings is not an absolute path"},
  };
  add_library(104, "Strings", ", is_update", ", 1");
  add_file(104, {.id = "u", .url_name = "u.rar", .first_file = 1});
  for (const auto& c : cases) {
    sql_exec(h_.db_path(), "UPDATE libraries SET install_location = " + q(c.location) + " WHERE prod_num = 104");
    auto r = run_worker(104);
    ASSERT_FALSE(r.ok()) << c.location;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(cwd / "updates"));
  EXPECT_EQ(library_column(104, "download_state"), "FAILED");
  EXPECT_EQ(state_sequence(104), std::vector<std::string>{"FAILED"});
  EXPECT_FALSE(is_active(104));
  EXPECT_TRUE(requests_to("u.rar").empty());
}

TEST_F(WorkerTest, ChecksumFailureEndsFailed) {
  add_library(105, "Broken");
  serve_file(105, {.id = "bad", .url_name = "bad.rar", .sha256 = sha256_hex("something else"), .first_file = 1},
             pattern_bytes(5000));
  auto r = run_worker(105);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "checksum mismatch for bad");
  // The store's bytes fail its own digest: fetched again only by the
  // user's try, not at every start.
  EXPECT_EQ(status_of("bad"), "DAMAGED");
  EXPECT_EQ(library_column(105, "download_state"), "FAILED");
  EXPECT_EQ(requests_to("bad.rar").size(), 3u);
  auto events = statuses(105);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "FAILED");
  EXPECT_EQ(events.back()["displayMessage"], "gave up after 2 retries");
  EXPECT_FALSE(fs::exists(download_dir_ / "bad.rar"));
  EXPECT_FALSE(is_active(105));
}

// A transition whose state cannot be stored ends the run with its error,
// and still leaves the page a FAILED status.
TEST_F(WorkerTest, StoreFailureOfATransitionStillShowsFailed) {
  add_library(106, "Refused");
  serve_file(106, {.id = "ok", .url_name = "ok.bin"}, "plain file");
  sql_exec(h_.db_path(),
           "CREATE TRIGGER refuse_verifying BEFORE UPDATE OF download_state ON libraries "
           "WHEN NEW.download_state = 'VERIFYING' BEGIN SELECT RAISE(ABORT, 'verifying refused'); END");
  auto r = run_worker(106);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("verifying refused"));
  EXPECT_EQ(library_column(106, "download_state"), "DOWNLOADING");
  auto events = statuses(106);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "FAILED");
  EXPECT_EQ(events.back()["displayMessage"], "failed");
  EXPECT_FALSE(is_active(106));
}

// A first volume counted as downloaded but gone from disk fails the run
// once and is marked to be fetched again; the next run downloads it and
// installs.
TEST_F(WorkerTest, MissingFirstVolumeIsDownloadedAgainNextRun) {
  add_library(107, "Gone");
  auto ids = serve_rar(107, "gone", library_entries("Gone", 1, 2000));
  sql_exec(h_.db_path(), "UPDATE files SET status = 'DOWNLOADED-VERIFIED' WHERE prod_num = 107");
  auto first = run_worker(107);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "archive " + (download_dir_ / "gone.rar").string() + " is missing");
  EXPECT_EQ(status_of(ids[0]), "DOWNLOADING");
  EXPECT_TRUE(requests_to("gone.rar").empty());

  auto second = run_worker(107);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->installed);
  EXPECT_EQ(requests_to("gone.rar").size(), 1u);
  EXPECT_EQ(status_of(ids[0]), "UNPACKED");
}

// Names from the store never lead outside the download folder: a PDF's
// name made from the library's name is made safe and the library installs;
// a URL's name that is not a plain name is refused before anything is
// requested or written, and the refusal reaches the support log.
TEST_F(WorkerTest, FileNamesFromTheStore) {
  std::string long_name;
  for (int i = 0; i < 50; ++i) long_name += "Klänge ";  // 8 bytes each: 400 bytes
  struct Case {
    std::string library_sql, url_name;
    std::optional<std::string> type;
    std::string saved_or_refused;  // the saved file's name, or the name the refusal shows
    bool saved;
  } cases[] = {
      {"'AC/DC Drums'", "acdc.pdf", "pdf", "AC-DC Drums.pdf", true},
      {"'Strings 1/2'", "downloadpdf.php", std::nullopt, "Strings 1-2.pdf", true},
      {"'../../Escape'", "e.pdf", "pdf", "..-..-Escape.pdf", true},
      {"'Nul' || char(0) || 'Name'", "n.pdf", "pdf", "Nul-Name.pdf", true},
      {"'" + long_name + "'", "long.pdf", "pdf", library_file_name(std::string(trim_whitespace(long_name)), "pdf"), true},
      {"'Dots'", "..", std::nullopt, "\"..\"", false},
  };
  std::int64_t prod = 110;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved_or_refused);
    ++prod;
    const std::string id = "f" + std::to_string(prod);
    add_library(prod, "placeholder");
    sql_exec(h_.db_path(), "UPDATE libraries SET prod_name = " + c.library_sql + " WHERE prod_num = " + std::to_string(prod));
    if (c.saved)
      serve_file(prod, {.id = id, .url_name = c.url_name, .type = c.type}, "%PDF " + id);
    else
      add_file(prod, {.id = id, .url_name = c.url_name, .size = 10, .type = c.type});
    auto a = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
    ASSERT_TRUE(a.ok) << a.error();
    if (c.saved) {
      EXPECT_EQ(a.value["status"], "INSTALLED");
      EXPECT_EQ(read_file(download_dir_ / c.saved_or_refused), "%PDF " + id);
      continue;
    }
    EXPECT_EQ(status_of(id), "DOWNLOAD-FAILED");
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    EXPECT_TRUE(requests_to(c.url_name).empty());
    EXPECT_THAT(read_file(h_.data_dir() / "vm.log"),
                HasSubstr("\tDOWNLOAD ERROR\tcould not download prod_num " + std::to_string(prod) +
                          ": refusing the file name " + c.saved_or_refused + " of file " + id +
                          ": it must be a plain name inside the download folder\n"));
  }
  EXPECT_LE(library_file_name(long_name, "pdf").size(), 249u);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root_.path())) outside.push_back(e.path().string());
  EXPECT_THAT(outside, ElementsAre(download_dir_.string()));
}

// An archive whose entries climb out of the destination, or name an
// absolute path, fails to unpack and leaves nothing outside.
TEST_F(WorkerTest, HostileArchiveLeavesNothingOutside) {
  add_library(120, "Hostile");
  const std::string outside = (root_.path() / "outside.txt").string();
  auto ids = serve_rar(120, "hostile",
                       {rar::Entry::dir("Hostile"), rar::Entry::file("Hostile/ok.wav", "fine"),
                        rar::Entry::file("../escape.txt", "escaped"), rar::Entry::file(outside, "absolute"),
                        rar::Entry::symlink("Hostile/link", "../../.."),
                        rar::Entry::file("Hostile/../../climb.txt", "climbed")});
  auto r = run_worker(120);
  ASSERT_FALSE(r.ok());
  // The tool names the refused members; the digest vouches for the
  // archive: it is not unpacked again at every start.
  EXPECT_EQ(status_of(ids[0]), "DAMAGED");
  EXPECT_EQ(library_column(120, "download_state"), "FAILED");
  EXPECT_EQ(statuses(120).back()["displayMessage"], "failed");
  std::vector<std::string> outside_download;
  for (const auto& e : fs::directory_iterator(root_.path())) outside_download.push_back(e.path().string());
  EXPECT_THAT(outside_download, ElementsAre(download_dir_.string()));
  EXPECT_FALSE(fs::exists(download_dir_ / "Hostile" / "link"));
  EXPECT_FALSE(is_active(120));
}

}  // namespace
}  // namespace vkcm::test
