// A worker run never reports a wrong or partial install as installed, its
// counters stay within their totals, and a removed library leaves no
// partial files behind.
#include "worker_fixture.hpp"

#include <future>
#include <thread>

#include "../extract/extract_fixtures.hpp"
#include "lib/child_process.hpp"

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every status event keeps its counters within their totals.
void expect_counters_within_totals(const std::vector<nlohmann::json>& events) {
  for (const auto& e : events) {
    const auto& c = e["counters"];
    EXPECT_LE(c["downloaded"].get<std::uint64_t>(), c["size"].get<std::uint64_t>()) << e.dump();
    EXPECT_LE(c["extractedSize"].get<std::uint64_t>(), c["uncompressedSize"].get<std::uint64_t>()) << e.dump();
  }
}

// PDFs and files that are no RAR archives count their bytes once, and the
// archives' content root is the install location whatever the order.
TEST_F(WorkerTest, PlacedFilesCountOnceAndKeepTheContentRoot) {
  const std::string pdf = "%PDF-1.4 " + pattern_bytes(400000);  // far bigger than the archive
  const std::string plain = "no archive " + pattern_bytes(1000);
  struct Case {
    const char* what;
    std::vector<std::string> order;  // "pdf", "rar", "plain"
    bool root_is_folder;
  };
  std::vector<Case> cases = {
      {"a PDF before the archive", {"pdf", "rar"}, true},
      {"a PDF after the archive", {"rar", "pdf"}, true},
      {"a file that is no RAR archive after the archive", {"rar", "plain"}, true},
      {"a PDF, a file that is no archive, the archive", {"pdf", "plain", "rar"}, true},
      {"a PDF alone", {"pdf"}, false},
  };
  std::int64_t prod = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++prod;
    const std::string name = "Kit " + std::to_string(prod);
    add_library(prod, name);
    std::uint64_t expected_total = 0;
    for (const auto& kind : c.order) {
      const std::string tag = std::to_string(prod);
      if (kind == "pdf") {
        serve_file(prod, {.id = "pdf" + tag, .url_name = "m" + tag + ".pdf", .type = "pdf"}, pdf);
        expected_total += pdf.size();
      } else if (kind == "plain") {
        serve_file(prod, {.id = "plain" + tag, .url_name = "plain" + tag + ".rar", .first_file = 1}, plain);
        expected_total += plain.size();
      } else {
        serve_rar(prod, "kit" + tag, library_entries(name, 2, 30000));
        expected_total += 60000;
      }
    }
    auto a = h_.call("download_library", nlohmann::json{{"prodNum", prod}});
    ASSERT_TRUE(a.ok) << a.error();
    ASSERT_EQ(a.value["status"], "INSTALLED");
    const std::string root = c.root_is_folder ? (download_dir_ / name).string() : (download_dir_ / (name + ".pdf")).string();
    EXPECT_EQ(a.value["installLocation"], root);
    EXPECT_EQ(library_column(prod, "install_location"), root);
    auto events = statuses(prod);
    expect_counters_within_totals(events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["counters"]["uncompressedSize"], expected_total);
    EXPECT_EQ(events.back()["counters"]["extractedSize"], expected_total);
  }
}

// An archive whose data does not match its record, that lost its end, or
// that cannot be written out fails the library: never INSTALLED, and the
// downloaded volumes stay for a retry.
TEST_F(WorkerTest, ArchivesThatDoNotUnpackWhollyEndFailed) {
  std::string big(400000, '\0');
  rar::pattern_content(0, big.data(), big.size());
  struct Case {
    const char* what;
    std::function<void(const std::vector<fs::path>&)> damage;
    bool small_file_limit;
    std::string error_part;
    // The first volume's status after the failure: a member damaged on the
    // store (the digests vouch for its volumes, the first among them)
    // waits for the user's try.
    std::string first_status = "UNPACKING-FAILED";
  };
  std::vector<Case> cases = {
      {"a flipped byte", [](const auto& v) {
         std::string bytes = read_file(v[1]);
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(v[1], bytes);
       },
       false, ": checksum error (CRC32)", "DAMAGED"},
      {"a truncated last volume", [](const auto& v) { fs::resize_file(v.back(), fs::file_size(v.back()) - 2000); }, false,
       "a volume is truncated or missing"},
      {"a write that fails", [](const auto&) {}, true, "File too large"},
  };
  std::int64_t prod = 320;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++prod;
    const std::string base = "broken" + std::to_string(prod);
    add_library(prod, "Broken " + std::to_string(prod));
    auto volumes = rar::write_rar(server_->files_root(), base, {rar::Entry::dir("B"), rar::Entry::file("B/big", big)},
                                  {rar::Format::Rar5, 150000});
    ASSERT_EQ(volumes.size(), 3u);
    c.damage(volumes);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string bytes = read_file(volumes[i]);  // the store's digest is of the damaged file
      add_file(prod, {.id = base + "-v" + std::to_string(i + 1), .url_name = volumes[i].filename().string(),
                      .size = static_cast<std::int64_t>(bytes.size()), .sha256 = sha256_hex(bytes),
                      .first_file = i == 0 ? 1 : 0});
    }
    TempDir tools;
    std::optional<ScopedEnv> limited;
    if (c.small_file_limit)
      limited.emplace("VKCM_UNRAR_PATH",
                      fake_tool(tools.path(), "ulimit -f 256; trap '' XFSZ; exec \"" + standin_unrar().string() + "\" \"$@\"")
                          .string());
    auto r = run_worker(prod);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("unrar exited with exit status: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(status_of(base + "-v1"), c.first_status);
    EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
    EXPECT_NE(library_column(prod, "is_installed"), "INSTALLED");
    EXPECT_FALSE(fs::exists(download_dir_ / "B" / "big"));
    for (const auto& v : volumes) EXPECT_TRUE(fs::exists(download_dir_ / v.filename())) << v;
    auto events = statuses(prod);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "FAILED");
    for (const auto& e : events) EXPECT_NE(e["status"], "INSTALLED");
    fs::remove_all(download_dir_ / "B");
  }
}

// Removing a library deletes the partial files of its rows, in the folder
// its downloads go to; finished files and other libraries' partial files
// stay.
TEST_F(WorkerTest, RemovingALibraryDeletesItsPartialFiles) {
  const fs::path libraries = root_.path() / "Libraries";
  struct Case {
    const char* what;
    std::int64_t prod;
    std::string extra_columns, extra_values;
    fs::path folder;
  };
  std::vector<Case> cases = {
      {"a library", 341, "", "", download_dir_},
      {"an update", 342, ", install_location, is_update", ", " + q((libraries / "Strings").string()) + ", 1",
       libraries / "updates"},
  };
  add_library(349, "Other");
  add_file(349, {.id = "other", .url_name = "other.rar", .first_file = 1});
  write_file(download_dir_ / "other.rar.vklib", "other's partial");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(c.prod);
    add_library(c.prod, "Lib " + tag, c.extra_columns, c.extra_values);
    add_file(c.prod, {.id = "a" + tag, .url_name = "lib" + tag + ".part1.rar", .first_file = 1});
    add_file(c.prod, {.id = "b" + tag, .url_name = "lib" + tag + ".part2.rar", .first_file = 0});
    add_file(c.prod, {.id = "p" + tag, .url_name = "downloadpdf.php", .type = "pdf"});
    write_file(c.folder / ("lib" + tag + ".part1.rar"), "finished volume");
    write_file(c.folder / ("lib" + tag + ".part2.rar.vklib"), "partial volume");
    write_file(c.folder / ("Lib " + tag + ".pdf.vklib"), "partial pdf");
    auto r = h_.call("remove_from_downloads", nlohmann::json{{"prodNum", c.prod}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value, 3);
    EXPECT_FALSE(fs::exists(c.folder / ("lib" + tag + ".part2.rar.vklib")));
    EXPECT_FALSE(fs::exists(c.folder / ("Lib " + tag + ".pdf.vklib")));
    EXPECT_EQ(read_file(c.folder / ("lib" + tag + ".part1.rar")), "finished volume");
  }
  EXPECT_EQ(read_file(download_dir_ / "other.rar.vklib"), "other's partial");
}

// Removed while it downloads, a library's run stops and leaves nothing: no
// partial file, no state or status written after the removal, not even on
// the rows the page stores again for the same library. An ADD right after
// the removal is queued and runs once the old run has ended.
TEST_F(WorkerTest, RemovalDuringARunLeavesNothingAndAnAddRunsAfterIt) {
  add_library(360, "Removed");
  const auto volume = rar::write_rar(server_->files_root(), "removed", library_entries("Removed", 2, 150000)).front();
  const std::string bytes = read_file(volume);
  const FileSpec row{.id = "removed-v1", .url_name = "removed.rar", .size = static_cast<std::int64_t>(bytes.size()),
                     .sha256 = sha256_hex(bytes), .first_file = 1};
  const fs::path partial = download_dir_ / "removed.rar.vklib";
  auto start_and_remove = [&] {
    server_->add_fault({{"path", "/files/removed.rar"}, {"mode", "trickle"}, {"chunk", 4096}, {"delay_ms", 40}});
    auto run = std::async(std::launch::async, [&] {
      return h_.call("download_library", nlohmann::json{{"prodNum", 360}}, 180s);
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(fs::exists(partial) && fs::file_size(partial) > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    auto removed = h_.call("remove_from_downloads", nlohmann::json{{"prodNum", 360}});
    EXPECT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(removed.value, 1);
    // The page stores the library's files again, as for a new ADD.
    add_file(360, row);
    return run;
  };

  add_file(360, row);
  auto stopped = start_and_remove().get();
  ASSERT_TRUE(stopped.ok) << stopped.error();
  EXPECT_EQ(stopped.value["paused"], true);
  EXPECT_EQ(library_column(360, "download_state"), "CANCELLED");
  EXPECT_EQ(status_of("removed-v1"), "DOWNLOADING");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(download_dir_ / "removed.rar"));
  EXPECT_FALSE(is_active(360));

  auto running = start_and_remove();
  server_->clear_faults();
  auto added = h_.call("download_library", nlohmann::json{{"prodNum", 360}}, 180s);
  ASSERT_TRUE(added.ok) << added.error();
  ASSERT_TRUE(running.get().ok);
  EXPECT_EQ(library_column(360, "download_state"), "INSTALLED");
  EXPECT_EQ(status_of("removed-v1"), "UNPACKED");
  EXPECT_EQ(fs::file_size(download_dir_ / "Removed" / "sample1.wav"), 150000u);
  EXPECT_FALSE(fs::exists(partial));
}

// Removed while it unpacks, a library's unpacking tool is stopped and what
// it wrote where nothing was before goes again (no row says it is there);
// what was there stays. Nothing more is recorded.
TEST_F(WorkerTest, RemovalWhileUnpackingStopsTheTool) {
  TempDir tools;
  const fs::path hold = tools.path() / "hold";
  ScopedEnv tool("VKCM_UNRAR_PATH",
                 fake_tool(tools.path(), "\"" + standin_unrar().string() + "\" \"$@\"; st=$?; if [ \"$1\" = x ]; then "
                                         "while [ -e \"" + hold.string() + "\" ]; do sleep 0.02; done; fi; exit $st")
                     .string());
  auto hook = std::make_shared<WorkerPointHook>();
  h_.app().states.manage(hook);
  hook->at = [&](std::int64_t prod, std::string_view point, std::size_t) {
    if (point == "unpack") {
      EXPECT_TRUE(h_.call("remove_from_downloads", nlohmann::json{{"prodNum", prod}}).ok);
    }
  };
  struct Case {
    const char* what;
    std::int64_t prod;
    bool installed_before;  // the library's folder is there with a file of the user's
  } cases[] = {{"a first install", 370, false}, {"an install over the library's folder", 371, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Stopped " + std::to_string(c.prod);
    add_library(c.prod, name);
    auto ids = serve_rar(c.prod, "stopped" + std::to_string(c.prod), library_entries(name, 3, 20000));
    const fs::path folder = download_dir_ / name;
    if (c.installed_before) write_file(folder / "mine.txt", "the user's own file");
    write_file(hold, "");

    auto run = std::async(std::launch::async, [&] { return run_worker(c.prod); });
    if (run.wait_for(120s) != std::future_status::ready) {
      fs::remove(hold);
      FAIL() << "the unpacking tool was not stopped";
    }
    auto outcome = run.get();
    fs::remove(hold);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(outcome->paused);
    EXPECT_EQ(library_column(c.prod, "download_state"), "CANCELLED");
    EXPECT_EQ(sql_text(h_.db_path(), "SELECT COUNT(*) FROM files WHERE prod_num = " + std::to_string(c.prod)), "0");
    if (c.installed_before)
      EXPECT_EQ(tree_of(folder), (std::map<std::string, std::string>{{"mine.txt", "the user's own file"}}));
    else
      EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(is_active(c.prod));
  }
  EXPECT_EQ(running_children(), 0u);
}

}  // namespace
}  // namespace vkcm::test
