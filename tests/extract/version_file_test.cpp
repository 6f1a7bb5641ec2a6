/*
 * Pins down how a library's version file is written, read, completed and used to mark a library as
 * installed. The tests climb in layers: first the text format alone, then loading and writing
 * version.lib in a folder, then filling empty fields, and last the two commands that build on
 * these. Loading gives a result around an optional, so "no file" counts as success and stays apart
 * from "unreadable" or "unparsable". The command tests share a database and folders within one
 * test, so later calls there see what earlier ones left behind.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "extract/version_file.hpp"
#include "extract_fixtures.hpp"

using namespace vkcm;
using namespace vkcm::extract;
using vkcm::test::TempDir;
namespace fs = std::filesystem;

TEST(VersionFileFormat, CompactJsonWithItsEscapes) {
  VersionFile f{-42, "Grand \"Piano\" \\ 1/2\t\n\x01 Flügel", "1.2", ""};
  EXPECT_EQ(serialize_version_file(f),
            R"({"prod_num":-42,"name":"Grand \"Piano\" \\ 1/2\t\n\u0001 Flügel","version":"1.2","display_version":""})");
}

TEST(VersionFileFormat, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<VersionFile> expected;
    // Only a part of the message is compared, so the parser's wording around it may change. Rows
    // that expect a value leave this empty.
    std::string error_part;
  };
  // An array is read by position: prod_num, name, version, display_version. Only the first two are
  // required in either form, and absent versions become empty texts. The last row's number is
  // 2^63, one more than a signed 64-bit integer can hold.
  std::vector<Case> cases = {
      {"full object", R"( {"display_version":"1.0 b","name":"N","prod_num":7,"version":"1.0"} )",
       VersionFile{7, "N", "1.0", "1.0 b"}, ""},
      {"two fields only", R"({"prod_num":7,"name":"N"})", VersionFile{7, "N", "", ""}, ""},
      {"extra key ignored", R"({"prod_num":7,"name":"N","x":[1,{"name":2}]})", VersionFile{7, "N", "", ""}, ""},
      {"array of four", R"([7,"N","1","one"])", VersionFile{7, "N", "1", "one"}, ""},
      {"array of three", R"([7,"N","1"])", VersionFile{7, "N", "1", ""}, ""},
      {"name twice", R"({"prod_num":7,"name":"N","name":"M"})", std::nullopt, "duplicate field `name`"},
      {"no prod_num", R"({"name":"N"})", std::nullopt, "missing field `prod_num`"},
      {"no name", R"({"prod_num":1})", std::nullopt, "missing field `name`"},
      {"prod_num as text", R"({"prod_num":"7","name":"N"})", std::nullopt, "invalid type: string, expected i64"},
      {"name as number", R"({"prod_num":7,"name":3})", std::nullopt, "invalid type: integer, expected a string"},
      {"a string", R"("x")", std::nullopt, "expected struct VersionFile"},
      {"array of one", R"([7])", std::nullopt, "expected struct VersionFile"},
      {"trailing text", R"({"prod_num":7,"name":"N"} x)", std::nullopt, "line 1, column"},
      {"prod_num too large", R"({"prod_num":9223372036854775808,"name":"N"})", std::nullopt, "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = parse_version_file(c.text);
    // A mismatch ends the whole table here, because the lines below read either the value or the
    // error and need the result to be in that state.
    ASSERT_EQ(r.ok(), c.expected.has_value()) << c.what << (r.ok() ? "" : r.error());
    if (c.expected)
      EXPECT_EQ(*r, *c.expected) << c.what;
    else
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(VersionFileIo, LoadWriteRoundTripAndErrors) {
  TempDir dir;
  EXPECT_FALSE(load_version_file(dir.path())->has_value());
  EXPECT_FALSE(load_version_file(dir / "missing")->has_value());
  // A plain file stands where the folder should be. Unlike a missing folder, which loads as "no
  // file", this is reported as an error.
  test::write_file(dir / "plain", "x");
  auto under_file = load_version_file(dir / "plain");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), "cannot read " + (dir / "plain" / "version.lib").string() + ": Not a directory (os error 20)");

  VersionFile f{12, "Strings ✓", "2.0", "2.0 final"};
  auto written = write_version_file(dir.path(), f);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, dir / "version.lib");
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**load_version_file(dir.path()), f);
  // Replaced whole, and no temporary file is left beside it.
  f.name = "S";
  // The new name is shorter than the old one, so bytes left over from the earlier content would
  // show in the comparison below.
  ASSERT_TRUE(write_version_file(dir.path(), f).ok());
  EXPECT_EQ(test::read_file(dir / "version.lib"), serialize_version_file(f));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order. The listing also has to come before the "bad" and
  // "corrupt" folders are added below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "version.lib"}));

  // Writing does not create the folder: what loading treats as absent is an error here.
  auto no_folder = write_version_file(dir / "missing", f);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(),
            "cannot write " + (dir / "missing" / "version.lib").string() + ": No such file or directory (os error 2)");

  // The byte 0xff never occurs in UTF-8, so this fails as a read error before any JSON error is
  // reported. The cut-off text in the next case is valid UTF-8 and fails as a parse error instead.
  test::write_file(dir / "bad" / "version.lib", "{\"prod_num\":1,\"name\":\"\xff\"}");
  EXPECT_EQ(load_version_file(dir / "bad").error(),
            "cannot read " + (dir / "bad" / "version.lib").string() + ": stream did not contain valid UTF-8");
  test::write_file(dir / "corrupt" / "version.lib", "{\"prod_num\":1,");
  auto corrupt = load_version_file(dir / "corrupt");
  ASSERT_FALSE(corrupt.ok());
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the parser's own text open.
  EXPECT_EQ(corrupt.error().rfind("cannot parse " + (dir / "corrupt" / "version.lib").string() + ": ", 0), 0u);
}

TEST(VersionFileIo, FillDefaultsOnlyEmptyFields) {
  VersionFile f{3, "", "1", ""};
  // The version "1" is already set and wins over the default "9"; the empty name and display
  // version take theirs.
  EXPECT_EQ(fill_version_file_defaults(f, "Name", "9", "9 d"), (VersionFile{3, "Name", "1", "9 d"}));
  EXPECT_EQ(fill_version_file_defaults(f, "", "", ""), f);
}

namespace {

// The values are spliced in as SQL text: one or more bracketed rows, each with the five columns in
// the order named below. A failed assertion returns from this helper only, and the calling test
// runs on.
void add_library(const fs::path& db_path, const std::string& values) {
  auto db = db::open_database(db_path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db::exec(db->get(), ("INSERT INTO libraries (prod_num, prod_name, version_latest, display_version_latest, "
                                   "download_state) VALUES " + values)
                                      .c_str())
                  .ok());
}

// install_location, is_installed, version_installed, display_version_installed, download_state
std::vector<std::optional<std::string>> installed_columns(const fs::path& db_path, int prod) {
  auto db = db::open_database(db_path);
  auto stmt = db::prepare(db->get(),
                          "SELECT install_location, is_installed, version_installed, display_version_installed, "
                          "download_state FROM libraries WHERE prod_num = " + std::to_string(prod));
  std::vector<std::optional<std::string>> out;
  // An unknown product gives an empty vector, so callers that index into the result need the row
  // to exist.
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return out;
  for (int i = 0; i < 5; ++i) {
    // SQLite returns a null pointer for SQL NULL, which keeps NULL distinct from an empty text.
    // The text is copied because the pointer does not outlive the statement.
    auto t = sqlite3_column_text(stmt->get(), i);
    out.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt);
  }
  return out;
}

}  // namespace

TEST(VersionFileCommands, ReadVersionFile) {
  test::CommandHarness h;
  TempDir dir;
  auto none = h.call("read_version_file", nlohmann::json{{"location", dir.path().string()}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  // The short array form on disk still comes back as an object with all four keys.
  test::write_file(dir / "version.lib", R"([5,"Lib"])");
  auto some = h.call("read_version_file", nlohmann::json{{"location", dir.path().string()}});
  ASSERT_TRUE(some.ok);
  EXPECT_EQ(some.value, (nlohmann::json{{"prod_num", 5}, {"name", "Lib"}, {"version", ""}, {"display_version", ""}}));
  auto blank = h.call("read_version_file", nlohmann::json{{"location", " " + dir.path().string()}});
  EXPECT_TRUE(blank.ok && blank.value.is_null());  // used as received: a folder " /tmp/..." does not exist
}

TEST(VersionFileCommands, MarkInstalled) {
  test::CommandHarness h;
  add_library(h.db_path(), "(1, 'Strings \"A\"', '2.0', '2.0 final', 'FAILED'), (2, 'Brass', NULL, NULL, ''), "
                           "(3, 'Keys', '3', '3 x', '')");
  TempDir dir;
  auto call = [&](std::int64_t prod, const std::string& location) {
    return h.call("mark_installed", nlohmann::json{{"prodNum", prod}, {"location", location}});
  };

  // No file: written from the row; the stored location is the trimmed text.
  fs::create_directories(dir / "s");
  auto a = call(1, "  " + (dir / "s").string() + "\t");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, (nlohmann::json{{"prod_num", 1}, {"name", "Strings \"A\""}, {"version", "2.0"},
                                     {"display_version", "2.0 final"}}));
  // The file gets the same four values as the answer, in the compact form.
  EXPECT_EQ(test::read_file(dir / "s" / "version.lib"),
            R"({"prod_num":1,"name":"Strings \"A\"","version":"2.0","display_version":"2.0 final"})");
  // The row began as FAILED, so this also shows that marking replaces an earlier download state.
  EXPECT_EQ(installed_columns(h.db_path(), 1),
            (std::vector<std::optional<std::string>>{(dir / "s").string(), "INSTALLED", "2.0", "2.0 final", "INSTALLED"}));

  // NULL versions in the row give empty texts.
  fs::create_directories(dir / "b");
  auto b = call(2, (dir / "b").string());
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(b.value["version"], "");

  // Another product's file: its prod_num and versions are kept; library 3 is marked with them.
  test::write_file(dir / "k" / "version.lib", R"({"prod_num":99,"name":"","version":"7","display_version":"7 y"})");
  auto k = call(3, (dir / "k").string());
  ASSERT_TRUE(k.ok) << k.error();
  EXPECT_EQ(k.value, (nlohmann::json{{"prod_num", 99}, {"name", "Keys"}, {"version", "7"}, {"display_version", "7 y"}}));
  // The answer took its empty name from the row, yet the file keeps its bytes: an empty name alone
  // does not cause a rewrite.
  EXPECT_EQ(test::read_file(dir / "k" / "version.lib"), R"({"prod_num":99,"name":"","version":"7","display_version":"7 y"})");
  EXPECT_EQ(installed_columns(h.db_path(), 3)[2], "7");

  // A file with an empty version is completed and rewritten.
  test::write_file(dir / "c" / "version.lib", R"({"prod_num":3,"name":"Old","version":"1"})");
  auto c = call(3, (dir / "c").string());
  ASSERT_TRUE(c.ok) << c.error();
  // Here display_version is the absent field, filled with "3 x" from the row, while the file's own
  // name and version "1" stay.
  EXPECT_EQ(test::read_file(dir / "c" / "version.lib"), R"({"prod_num":3,"name":"Old","version":"1","display_version":"3 x"})");

  // Failures leave the database alone.
  auto before = installed_columns(h.db_path(), 2);
  EXPECT_EQ(call(2, " \t ").error(), "no install location was given");
  // This folder holds a readable version file from the first call, so the error can only come from
  // the product lookup.
  EXPECT_EQ(call(77, (dir / "s").string()).error(), "unknown prod_num 77");
  // A missing folder first reads as "no file" and fails only when the file is written, so the
  // database may be updated only after that write.
  EXPECT_EQ(call(2, (dir / "missing").string()).error(),
            "cannot write " + (dir / "missing" / "version.lib").string() + ": No such file or directory (os error 2)");
  test::write_file(dir / "broken" / "version.lib", "{");
  EXPECT_EQ(call(2, (dir / "broken").string()).error().rfind("cannot parse ", 0), 0u);
  // Product 2 was marked with folder "b" earlier, so a failed call that stored its own location
  // would show up here.
  EXPECT_EQ(installed_columns(h.db_path(), 2), before);
}
