// The user's try after a failure, when the store changed its file list or
// fixed a file meanwhile: the rows follow the store's current list first
// (refresh_library_files), then the library runs again (download_library).
// Only what is new, changed or bad is fetched; a start in between fetches
// and unpacks nothing.
#include "extract/version_file.hpp"
#include "worker_fixture.hpp"

#include <set>

namespace vkcm::test {
namespace {

namespace fs = std::filesystem;

// One element of the store's list, and whether the store serves its bytes.
struct Listed {
  std::string id;
  std::string name;  // the file's name in the store's folder and in its link
  std::string sha256;
  // When false, serve() deletes the file of this name after writing the store's files, so a listed
  // file can be missing from the server.
  bool served = true;
};

// What the store lists and serves.
struct StoreState {
  // The two members are independent: the list may name a file that has no bytes, and files may
  // hold bytes that the list does not mention. The cases below use both to make a first run fail.
  std::vector<Listed> list;
  std::map<std::string, std::string> files;  // name -> bytes
};

// Plays both sides of a retry: it puts a StoreState on the test server and sends the matching list
// through the commands. What was downloaded is read from the server's request log, so a test notes
// request_count() before a step and passes it to fetched_since() after it.
class StoreChangeTest : public WorkerTest {
 protected:
  // Writes first and removes second, so an unserved item is gone even if its bytes are in files or
  // an earlier state left them. Files of an earlier state that the new one does not mention stay
  // on the server.
  void serve(const StoreState& store) {
    for (const auto& [name, bytes] : store.files) write_file(server_->files_root() / name, bytes);
    for (const auto& item : store.list)
      if (!item.served) fs::remove(server_->files_root() / item.name);
  }

  nlohmann::json list_json(std::int64_t prod, const StoreState& store, bool update) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < store.list.size(); ++i) {
      const Listed& item = store.list[i];
      auto at = store.files.find(item.name);
      // The size is taken from the served bytes, so a flipped volume still lists its right size. A
      // name without bytes gets 1000 as a placeholder. The element at index 0 alone is marked as
      // the first file.
      list.push_back({{"file_id", item.id},
                      {"file_title", item.name},
                      {"filesize", at == store.files.end() ? 1000 : at->second.size()},
                      {"download_url", server_->file_url(item.name)},
                      {"sha256_checksum", item.sha256},
                      {"first_file", i == 0 ? 1 : 0},
                      {"product_id", prod},
                      {"type", update ? "update" : "rar"}});
    }
    return list;
  }

  // The user's try: the store's list, then the run.
  Answer try_again(std::int64_t prod, const StoreState& store, bool update) {
    // The list's type and libStatus both follow `update`, so they must be switched together. The
    // refresh is checked with EXPECT because a fatal gtest assertion cannot be used in a function
    // that returns a value; the run follows even if the refresh failed.
    auto refreshed = h_.call("refresh_library_files", nlohmann::json{{"userId", 7},
                                                                     {"prodNum", prod},
                                                                     {"files", list_json(prod, store, update)},
                                                                     {"libStatus", update ? "UPDATING" : "DOWNLOADING"}});
    EXPECT_TRUE(refreshed.ok) << refreshed.error();
    return h_.call("download_library", nlohmann::json{{"prodNum", prod}});
  }

  // The files fetched whole since `from` requests: name -> times.
  std::map<std::string, int> fetched_since(std::size_t from) {
    std::map<std::string, int> out;
    const auto all = server_->requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string path = all[i]["path"];
      // Status 200 alone counts, so a partial answer (206) or a missing file (404) is left out.
      // "/files/" has 7 characters: "/files/a.rar" is counted as "a.rar".
      if (path.rfind("/files/", 0) == 0 && all[i]["status"] == 200) ++out[path.substr(7)];
    }
    return out;
  }
  std::size_t request_count() { return server_->requests().size(); }
};

// Toggles one bit of the middle byte: the digest changes and the length does not, so a size check
// cannot notice it. The input must not be empty.
std::string flipped(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

// One row of the table: how the store looks at the failed first run and at the second try, and
// what that second try may fetch.
struct StoreChange {
  const char* what;
  // The store before and after its change, from the set's good volumes.
  std::function<StoreState(const std::vector<Listed>&, const std::vector<std::string>&)> before, after;
  // Returns zero-based indexes into the volumes, not the numbers in their file ids: index 1 is the
  // volume whose id ends in "-v2".
  std::function<std::set<std::size_t>(std::size_t)> fetched_by_try;  // volumes, by the set's volume count
  bool installs = true;
};

TEST_F(StoreChangeTest, ATryAfterTheStoreChangedFetchesOnlyWhatIsNewChangedOrBad) {
  // The sound store: each volume is paired with its good bytes by index, so both vectors must have
  // the same length and order. The cases start from it and spoil one thing.
  auto whole = [](const std::vector<Listed>& volumes, const std::vector<std::string>& good) {
    StoreState s{volumes, {}};
    for (std::size_t i = 0; i < volumes.size(); ++i) s.files[volumes[i].name] = good[i];
    return s;
  };
  const std::vector<StoreChange> cases = {
      {"a volume added", [&](auto& v, auto& g) {
         // The last volume is missing from the list although the server still has its bytes, so
         // the first run lacks it. With 5 volumes the try fetches index 4 alone.
         StoreState s = whole(v, g);
         s.list.pop_back();
         return s;
       },
       whole, [](std::size_t n) { return std::set<std::size_t>{n - 1}; }, true},
      {"a volume dropped", [&](auto& v, auto& g) {
         // The extra item has no bytes and is not served, so the first run fails on it while the
         // real volumes are sound. Once the list drops it, nothing is left to fetch.
         StoreState s = whole(v, g);
         s.list.push_back({v[0].id + "-extra", "extra-" + v[0].name, std::string(64, 'a'), false});
         return s;
       },
       whole, [](std::size_t) { return std::set<std::size_t>{}; }, true},
      {"a volume renamed with a new file id", [&](auto& v, auto& g) {
         // The old entry cannot be fetched. The later list has the same volume under another id
         // and name, so the try must fetch it as a new file and lose the "-old" row, which the row
         // count at the end checks.
         StoreState s = whole(v, g);
         s.list.back().id += "-old";
         s.list.back().name = "old-" + s.list.back().name;
         s.list.back().served = false;
         return s;
       },
       whole, [](std::size_t n) { return std::set<std::size_t>{n - 1}; }, true},
      {"a damaged volume the digests vouched for, fixed with its digest", [&](auto& v, auto& g) {
         // The digest is recomputed over the flipped bytes, so the download passes its check and
         // the damage has to show up later. The fixed list then carries another digest for volume
         // 1, which is what marks that one volume for fetching.
         StoreState s = whole(v, g);
         s.files[v[1].name] = flipped(g[1]);
         s.list[1].sha256 = sha256_hex(s.files[v[1].name]);
         return s;
       },
       whole, [](std::size_t) { return std::set<std::size_t>{1}; }, true},
      {"a volume that failed its digest, fixed", [&](auto& v, auto& g) {
         // The list keeps the good digest while the server sends flipped bytes, so volume 1 fails
         // its check.
         StoreState s = whole(v, g);
         s.files[v[1].name] = flipped(g[1]);
         return s;
       },
       whole, [](std::size_t n) {
         // Volume 0 is expected to survive the first run, and everything from the failed volume on
         // to be fetched by the try: with 4 volumes, {1, 2, 3}.
         std::set<std::size_t> rest;
         for (std::size_t i = 1; i < n; ++i) rest.insert(i);
         return rest;
       },
       true},
      {"a damaged member the digests vouch for, not fixed", [&](auto& v, auto& g) {
         // The null `after` below leaves the store as it was. The digest still matches the same
         // damaged bytes, so the try must not fetch the volume again, and the library must end as
         // FAILED once more.
         StoreState s = whole(v, g);
         s.files[v[1].name] = flipped(g[1]);
         s.list[1].sha256 = sha256_hex(s.files[v[1].name]);
         return s;
       },
       nullptr, [](std::size_t) { return std::set<std::size_t>{}; }, false},
  };

  std::int64_t prod = 600;
  for (const auto& c : cases) {
    for (const bool update : {false, true}) {
      // Raised before use, so the six cases take 601 to 612, odd for a retry and even for an
      // update. The rounds share one database, one server and one download folder, so the ids,
      // archive names and library names must differ.
      ++prod;
      SCOPED_TRACE(std::string(c.what) + (update ? ", Update" : ", retry"));
      const std::string name = "Changed " + std::to_string(prod);
      const std::string base = "sc" + std::to_string(prod);
      const fs::path libraries = root_.path() / ("Libraries" + std::to_string(prod));
      // An update needs an installed library to go into: its folder holds a version file with this
      // prod, and the row records that folder and the installed version.
      if (update) {
        fs::create_directories(libraries / name);
        write_file(libraries / name / "old.txt", "1.0");
        ASSERT_TRUE(extract::write_version_file(libraries / name, {prod, name, "1.0.0", "1.0"}).ok());
        add_library(prod, name, ", install_location, version_installed", ", " + q((libraries / name).string()) + ", '1.0.0'");
      } else {
        add_library(prod, name);
      }
      auto paths = rar::write_rar(server_->files_root(), base, library_entries(name, 3, 40000), {rar::Format::Rar5, 30000});
      // With at least four volumes, index 1 is neither the first nor the last, so the cases that
      // spoil it stay distinct from those that change the end of the list.
      ASSERT_GE(paths.size(), 4u);
      std::vector<std::string> good;
      std::vector<Listed> volumes;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        good.push_back(read_file(paths[i]));
        volumes.push_back({base + "-v" + std::to_string(i + 1), paths[i].filename().string(), sha256_hex(good.back())});
      }

      const StoreState before = c.before(volumes, good);
      serve(before);
      auto first = try_again(prod, before, update);
      // The command itself answers ok even though the library fails; the failure is in the
      // returned status and in download_state. The same holds for the second try of the case that
      // does not install.
      ASSERT_TRUE(first.ok) << first.error();
      EXPECT_NE(first.value["status"], "INSTALLED");
      ASSERT_EQ(library_column(prod, "download_state"), "FAILED");

      // The store changes; a start in between fetches and unpacks nothing.
      const StoreState after = c.after ? c.after(volumes, good) : before;
      // The changed store is already in place before the start, so a start that wrongly fetched
      // something would find it and show up in the request log.
      serve(after);
      const std::size_t at_start = request_count();
      const auto events_before = statuses(prod).size();
      auto resumed = h_.call("resume_pending_downloads", nlohmann::json{{"userId", 7}});
      ASSERT_TRUE(resumed.ok) << resumed.error();
      // The answer lists the libraries that were resumed. It must be empty although this library
      // is FAILED, and so must be any library an earlier round left in that state.
      EXPECT_EQ(resumed.value, nlohmann::json::array());
      EXPECT_TRUE(fetched_since(at_start).empty());
      EXPECT_EQ(statuses(prod).size(), events_before);

      // Taken after the start, so the try is measured on its own.
      const std::size_t at_try = request_count();
      auto second = try_again(prod, after, update);
      std::map<std::string, int> expected;
      std::uint64_t expected_bytes = 0;
      for (std::size_t i : c.fetched_by_try(volumes.size())) {
        // The count is part of the check: a volume fetched twice by the try fails the comparison
        // as much as a wrong volume does.
        expected[volumes[i].name] = 1;
        expected_bytes += good[i].size();
      }
      const auto fetched = fetched_since(at_try);
      EXPECT_EQ(fetched, expected);
      std::uint64_t bytes = 0;
      for (const auto& [file, times] : fetched) bytes += after.files.at(file).size() * static_cast<std::uint64_t>(times);
      EXPECT_EQ(bytes, expected_bytes);
      ASSERT_TRUE(second.ok) << second.error();
      if (!c.installs) {
        EXPECT_EQ(library_column(prod, "download_state"), "FAILED");
        continue;
      }
      ASSERT_TRUE(second.ok) << second.error();
      EXPECT_EQ(library_column(prod, "download_state"), "INSTALLED");
      // An update writes into the folder it was installed in; a first install creates a folder
      // named after the library in the download folder.
      const fs::path folder = update ? libraries / name : download_dir_ / name;
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fs::file_size(folder / ("sample" + std::to_string(i) + ".wav")), 40000u) << folder;
      // One row for each current volume: rows of dropped or renamed entries must be gone, and no
      // file may have two.
      EXPECT_EQ(sql_text(h_.db_path(), "SELECT COUNT(*) FROM files WHERE prod_num = " + std::to_string(prod)),
                std::to_string(volumes.size()));
    }
  }
}

}  // namespace
}  // namespace vkcm::test

namespace vkcm::test {
namespace {

// The refresh on its own: what it keeps, marks and drops, and the partial
// files it removes with what it drops or changes.
TEST_F(StoreChangeTest, TheRefreshKeepsMarksAndDropsRowsByTheList) {
  add_library(700, "Refreshed");
  // Exists so that the list for 701 further down is refused for belonging to another library, not
  // because 701 is unknown.
  add_library(701, "Other");
  fs::create_directories(download_dir_);
  const std::string kept = "kept bytes", changed = "old bytes";
  // Size and digest both come from `bytes`, so a row describes exactly that content. Whether the
  // file is on disk is decided separately by the write_file calls.
  auto row = [&](const std::string& id, const std::string& name, const std::string& bytes, const char* status) {
    add_file(700, {.id = id, .url_name = name, .size = static_cast<std::int64_t>(bytes.size()),
                   .sha256 = sha256_hex(bytes), .first_file = 0, .status = std::string(status)});
  };
  row("kept", "kept.rar", kept, "DOWNLOADED-VERIFIED");
  write_file(download_dir_ / "kept.rar", kept);
  // Marked as verified but never written to disk, so the refresh has to look at the disk and not
  // trust the status alone.
  row("gone-from-disk", "gone.rar", kept, "DOWNLOADED-VERIFIED");
  // "old bytes" and the "new bytes" listed below are both 9 bytes long and have the same name, so
  // the digest is the one thing that tells them apart.
  row("changed", "changed.rar", changed, "DOWNLOADING");
  write_file(download_dir_ / "changed.rar.vklib", "old");
  row("resumed", "resumed.rar", kept, "DOWNLOADING");
  write_file(download_dir_ / "resumed.rar.vklib", "kep");
  row("failed", "failed.rar", kept, "DOWNLOAD-FAILED");
  row("dropped", "dropped.rar", kept, "DAMAGED");
  write_file(download_dir_ / "dropped.rar.vklib", "part");
  // Like "dropped", this row is left out of the list below; its UNPACKED status is the reason it
  // must stay.
  row("installed", "installed.rar", kept, "UNPACKED");

  auto listed = [&](const std::string& id, const std::string& name, const std::string& bytes) {
    return nlohmann::json{{"file_id", id}, {"filesize", bytes.size()}, {"download_url", server_->file_url(name)},
                          {"sha256_checksum", sha256_hex(bytes)}, {"first_file", 0}, {"product_id", 700}};
  };
  const nlohmann::json list = {listed("kept", "kept.rar", kept), listed("gone-from-disk", "gone.rar", kept),
                               listed("changed", "changed.rar", "new bytes"), listed("resumed", "resumed.rar", kept),
                               listed("failed", "failed.rar", kept), listed("new", "new.rar", kept)};
  auto refresh = [&](const nlohmann::json& files, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json args = {{"userId", 7}, {"prodNum", 700}, {"files", files}, {"libStatus", "DOWNLOADING"}};
    // Keys in `extra` replace the defaults, which lets the refusals below change libStatus or
    // prodNum without building the arguments again.
    args.update(extra);
    return h_.call("refresh_library_files", args);
  };

  // Some files chosen: the rows of the others stay.
  auto chosen = refresh(nlohmann::json::array({list[0]}), {{"complete", false}});
  ASSERT_TRUE(chosen.ok) << chosen.error();
  // This has to run before the whole list is sent, because that call deletes the "dropped" row.
  EXPECT_EQ(chosen.value["dropped"], nlohmann::json::array());
  EXPECT_EQ(status_of("dropped"), "DAMAGED");

  auto whole = refresh(list);
  ASSERT_TRUE(whole.ok) << whole.error();
  EXPECT_EQ(whole.value["kept"], nlohmann::json({"kept"}));
  // The ids are compared in the order of the list, and the unfinished, failed, missing, changed
  // and new files all land here together.
  EXPECT_EQ(whole.value["fetch"], nlohmann::json({"gone-from-disk", "changed", "resumed", "failed", "new"}));
  EXPECT_EQ(whole.value["dropped"], nlohmann::json({"dropped"}));
  EXPECT_EQ(status_of("kept"), "DOWNLOADED-VERIFIED");
  for (const char* id : {"gone-from-disk", "changed", "resumed", "failed", "new"}) EXPECT_EQ(status_of(id), "DOWNLOADING") << id;
  EXPECT_EQ(status_of("installed"), "UNPACKED");  // what is installed keeps its record
  EXPECT_EQ(sql_text(h_.db_path(), "SELECT COUNT(*) FROM files WHERE file_id = 'dropped'"), "0");
  EXPECT_EQ(library_column(700, "download_state"), "DOWNLOADING");
  EXPECT_FALSE(fs::exists(download_dir_ / "dropped.rar.vklib"));
  EXPECT_FALSE(fs::exists(download_dir_ / "changed.rar.vklib"));  // its bytes are of the old file
  EXPECT_EQ(read_file(download_dir_ / "resumed.rar.vklib"), "kep");  // resumed where it stopped
  EXPECT_EQ(read_file(download_dir_ / "kept.rar"), kept);

  // Refused without a change: a list for another library, a status word
  // that queues nothing, an unknown library.
  nlohmann::json foreign = list;
  // One element of another library among six is enough for the whole list to be refused.
  foreign[0]["product_id"] = 701;
  for (const auto& [files, extra, part] :
       std::vector<std::tuple<nlohmann::json, nlohmann::json, std::string>>{
           {foreign, nlohmann::json::object(), "belongs to prod_num 701"},
           {list, {{"libStatus", "INSTALLED"}}, "DOWNLOADING or UPDATING"},
           {nlohmann::json::array(), nlohmann::json::object(), "lists no files"},
           {list, {{"prodNum", 799}}, "belongs to prod_num 700"}}) {
    // The last case is refused over the mismatch between the list's product 700 and prodNum 799,
    // as its expected message shows.
    auto refused = refresh(files, extra);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find(part), std::string::npos) << refused.error();
  }
  EXPECT_EQ(status_of("kept"), "DOWNLOADED-VERIFIED");
}

// ADD of a library that is installed installs it again: its unpacked
// archives are unpacked again, from disk where they still are.
TEST_F(StoreChangeTest, AnInstalledLibraryAddedAgainIsUnpackedAgain) {
  // Both archives start as UNPACKED, and this time the list names them. That is the difference
  // from the "installed" row of the test above, which was not listed and kept its status.
  add_library(710, "Installed", ", download_state, is_installed, install_location",
              ", 'INSTALLED', 'INSTALLED', " + q((download_dir_ / "Installed").string()));
  const std::string bytes = "archive bytes";
  for (const char* id : {"on-disk", "deleted"})
    add_file(710, {.id = id, .url_name = std::string(id) + ".rar", .size = static_cast<std::int64_t>(bytes.size()),
                   .sha256 = sha256_hex(bytes), .first_file = 1, .status = std::string("UNPACKED")});
  // Only one of the two archives is on disk. It goes back to verified, ready to be unpacked
  // without a fetch, while the other must be downloaded again.
  write_file(download_dir_ / "on-disk.rar", bytes);
  nlohmann::json list = nlohmann::json::array();
  for (const char* id : {"on-disk", "deleted"})
    list.push_back({{"file_id", id}, {"filesize", bytes.size()}, {"download_url", server_->file_url(std::string(id) + ".rar")},
                    {"sha256_checksum", sha256_hex(bytes)}, {"first_file", 1}, {"product_id", 710}});
  auto r = h_.call("refresh_library_files",
                   nlohmann::json{{"userId", 7}, {"prodNum", 710}, {"files", list}, {"libStatus", "DOWNLOADING"}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(status_of("on-disk"), "DOWNLOADED-VERIFIED");
  EXPECT_EQ(status_of("deleted"), "DOWNLOADING");
}

}  // namespace
}  // namespace vkcm::test
