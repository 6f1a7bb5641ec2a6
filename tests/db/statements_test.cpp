/*
 * Checks the database functions below the commands: loading file and library rows into typed
 * structs, the small writers for status, location and installation, the meta table, and plain
 * execute. Each test plants rows by SQL in a temporary database, calls one of the functions and
 * compares the returned struct or the stored text. Results separate three outcomes that callers
 * depend on: an error, a successful read that found nothing, and a value.
 */
#include <gtest/gtest.h>

#include "db/statements.hpp"
#include "db_fixture.hpp"

using namespace vkcm;
using vkcm::test::DbFile;
using vkcm::test::is_db_error;

namespace {

// Reduces the rows to their ids, so that order and selection can be compared in one step.
std::vector<std::string> ids(const std::vector<db::FileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_id);
  return out;
}

}  // namespace

TEST(Statements, FilesComeInDownloadOrderThenInsertionOrder) {
  DbFile f;
  // Inserted as B, X, A, C: the ids are not in alphabetical order, so sorting by id would be
  // noticed, and X belongs to another product.
  f.exec(
      "INSERT INTO files (file_id, prod_num, file_size, first_file, type, status) VALUES ('B', 5, 10, 1, 'rar', "
      "'DOWNLOADING');"
      "INSERT INTO files (file_id, prod_num) VALUES ('X', 6);"
      "INSERT INTO files (file_id, prod_num) VALUES ('A', 5);"
      "INSERT INTO files (file_id, prod_num) VALUES ('C', 5);");
  auto rows = db::load_file_rows(f.db(), 5);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"B", "A", "C"}));
  // Fields are filled by position. Columns left unset in the insert must arrive as nullopt and not
  // as zero or empty text.
  db::FileRow b{"B", std::nullopt, 10, std::nullopt, std::nullopt, std::nullopt, 1, "rar", "DOWNLOADING"};
  EXPECT_EQ((*rows)[0], b);

  f.exec("UPDATE files SET download_order = 2 WHERE file_id = 'C'; UPDATE files SET download_order = 1 WHERE "
         "file_id = 'A';");
  rows = db::load_file_rows(f.db(), 5);
  ASSERT_TRUE(rows.ok()) << rows.error();
  // A has order 1, C has 2 and B none. SQLite sorts NULL first by default, so the query must place
  // unnumbered files after the numbered ones itself.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"A", "C", "B"}));

  // A product without files is a successful read with an empty list.
  rows = db::load_file_rows(f.db(), 99);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// Values that other writers could leave behind: each one fails the whole
// read instead of being converted.
TEST(Statements, ReadingIsStrictAboutStorageClasses) {
  struct Case {
    const char* what;
    const char* sql;
  };
  // SQLite can keep a value of another class in a column, which is how these updates succeed. Only
  // file b is damaged while a stays valid, so the checks show that one bad value fails the read of
  // the whole product.
  const Case file_cases[] = {
      {"NULL id", "UPDATE files SET file_id = NULL WHERE file_id = 'b'"},
      {"text size", "UPDATE files SET file_size = 'abc' WHERE file_id = 'b'"},
      {"real size", "UPDATE files SET file_size = 1.5 WHERE file_id = 'b'"},
      {"blob title", "UPDATE files SET file_title = X'6869' WHERE file_id = 'b'"},
      {"blob first_file", "UPDATE files SET first_file = X'01' WHERE file_id = 'b'"},
      {"non-UTF-8 status", "UPDATE files SET status = CAST(X'C328' AS TEXT) WHERE file_id = 'b'"},
  };
  for (const auto& c : file_cases) {
    // A fresh database for each case, as the damage from one would otherwise make the next fail
    // for the wrong reason.
    DbFile f;
    f.exec("INSERT INTO files (file_id, prod_num, file_size) VALUES ('a', 5, 1), ('b', 5, 2);");
    f.exec(c.sql);
    auto rows = db::load_file_rows(f.db(), 5);
    ASSERT_FALSE(rows.ok()) << c.what;
    EXPECT_TRUE(is_db_error(rows.error())) << c.what << ": " << rows.error();
  }

  // A fractional number in is_update is refused and not rounded or cut off to 0.
  const Case library_cases[] = {
      {"text is_update", "UPDATE libraries SET is_update = 'yes'"},
      {"real is_update", "UPDATE libraries SET is_update = 0.5"},
      {"blob name", "UPDATE libraries SET prod_name = X'00'"},
  };
  for (const auto& c : library_cases) {
    DbFile f;
    f.exec("INSERT INTO libraries (prod_num, prod_name) VALUES (5, 'Keys');");
    f.exec(c.sql);
    auto row = db::load_library_row(f.db(), 5);
    ASSERT_FALSE(row.ok()) << c.what;
    EXPECT_TRUE(is_db_error(row.error())) << c.what << ": " << row.error();
  }

  // A blob in meta must give an error and not be passed on as text.
  DbFile f;
  f.exec("INSERT INTO meta VALUES ('k', X'01');");
  auto meta = db::read_meta(f.db(), "k");
  ASSERT_FALSE(meta.ok());
  EXPECT_TRUE(is_db_error(meta.error()));
}

TEST(Statements, LibraryRowReadsEveryFieldOrNone) {
  DbFile f;
  // The smallest 64-bit integer as key shows that the full range passes through both binding and
  // reading.
  f.exec(
      "INSERT INTO libraries (prod_num, prod_name, install_location, is_update, version_latest, "
      "display_version_latest, version_installed, display_version_installed, download_state) "
      "VALUES (-9223372036854775808, 'Keys', '/lib', 1, '2.0', '2.0 beta', '1.0', '', 'QUEUED');");
  auto row = db::load_library_row(f.db(), INT64_MIN);
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  // The display version was stored as '' and has to come back as an empty string, distinct from
  // nullopt.
  db::LibraryRow expected{INT64_MIN, "Keys", "/lib", 1, "2.0", "2.0 beta", "1.0", "", "QUEUED"};
  EXPECT_EQ(**row, expected);

  // A missing row is a success holding an empty optional, so callers must test both the result and
  // the optional before using the row.
  auto none = db::load_library_row(f.db(), 6);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Statements, MarkInstalledFallsBackToLatestOnlyForEmptyVersions) {
  DbFile f;
  // Product 5 is marked with empty versions and has no latest display version; product 6 is marked
  // with versions newer than its latest ones.
  f.exec("INSERT INTO libraries (prod_num, version_latest, display_version_latest) VALUES (5, '1.2', NULL), "
         "(6, '1.2', 'v1.2');");
  ASSERT_TRUE(db::mark_library_installed(f.db(), 5, "/music/Keys", "", "").ok());
  ASSERT_TRUE(db::mark_library_installed(f.db(), 6, "", "1.3", "v1.3").ok());
  const char* sql =
      "SELECT prod_num, install_location, is_installed, typeof(is_installed), download_state, version_installed, "
      "display_version_installed FROM libraries ORDER BY prod_num";
  // Product 5 takes '1.2' from version_latest, while its display version stays NULL because there
  // is nothing to fall back to. Product 6 keeps the given 1.3 over the stored 1.2. The fallback is
  // for versions only: its empty install location is stored as ''.
  EXPECT_EQ(f.rows(sql),
            "5|'/music/Keys'|'INSTALLED'|'text'|'INSTALLED'|'1.2'|~;"
            "6|''|'INSTALLED'|'text'|'INSTALLED'|'1.3'|'v1.3'");
  // A product without a row is no error.
  EXPECT_TRUE(db::mark_library_installed(f.db(), 7, "/x", "1", "1").ok());
}

// Every writer binds the value first and the key last; the empty text is
// stored as text, never as NULL.
TEST(Statements, WritersBindInOrderAndKeepEmptyTexts) {
  DbFile f;
  f.exec("INSERT INTO files (file_id, prod_num, status) VALUES ('f1', 5, 'DOWNLOADING');"
         "INSERT INTO libraries (prod_num) VALUES (5);");
  ASSERT_TRUE(db::set_file_status(f.db(), "f1", "DOWNLOADED").ok());
  ASSERT_TRUE(db::set_file_status(f.db(), "F1", "FAILED").ok());       // keys are case-sensitive
  ASSERT_TRUE(db::set_file_status(f.db(), "missing", "FAILED").ok());  // no row: no error
  // The single row is unchanged by the last two calls, so they neither matched it nor inserted a
  // new one.
  EXPECT_EQ(f.rows("SELECT file_id, status FROM files"), "'f1'|'DOWNLOADED'");

  ASSERT_TRUE(db::store_download_state(f.db(), 5, "").ok());
  ASSERT_TRUE(db::set_install_location(f.db(), 5, std::string_view()).ok());
  // The location was passed as a default string_view, whose data pointer is null; it must still be
  // stored as text.
  EXPECT_EQ(f.rows("SELECT typeof(download_state), typeof(install_location) FROM libraries"), "'text'|'text'");
  ASSERT_TRUE(db::set_install_location(f.db(), 5, "  /a b  ").ok());
  ASSERT_TRUE(db::store_download_state(f.db(), 5, "QUEUED").ok());
  EXPECT_EQ(f.rows("SELECT download_state, install_location FROM libraries"), "'QUEUED'|'  /a b  '");
}

TEST(Statements, MetaValuesNullEmptyAndReplaced) {
  DbFile f;
  // Planted by SQL because write_meta is handed a text here, and the read below needs a real NULL.
  f.exec("INSERT INTO meta VALUES ('null_value', NULL);");
  ASSERT_TRUE(db::write_meta(f.db(), "k", "first").ok());
  ASSERT_TRUE(db::write_meta(f.db(), "k", "second").ok());
  ASSERT_TRUE(db::write_meta(f.db(), "empty", "").ok());
  EXPECT_EQ(f.rows("SELECT meta_key, meta_value FROM meta WHERE meta_key IN ('k', 'empty') ORDER BY meta_key"),
            "'empty'|'';'k'|'second'");

  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  // A key holding NULL and an absent key both read as nullopt, so a caller cannot tell them apart,
  // whereas the empty text is a value. "K" finds nothing, as keys are case-sensitive.
  for (const Case& c : {Case{"k", "second"}, Case{"K", std::nullopt}, Case{"empty", ""},
                        Case{"null_value", std::nullopt}, Case{"absent", std::nullopt}}) {
    auto v = db::read_meta(f.db(), c.key);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, c.value) << c.key;
  }
}

TEST(Statements, EveryOperationAnswersTheOpenError) {
  test::TempDir t;
  // SQLite can create a missing file but not a missing directory, so opening this path has to
  // fail.
  const auto bad = t / "missing" / "vkcm.db";
  // The operations for callers without a connection open one of their own.
  std::vector<std::string> errors = {
      db::set_file_status(bad, "a", "b").error(), db::load_library_row(bad, 1).error(),
      db::mark_library_installed(bad, 1, "", "", "").error(), db::read_meta(bad, "k").error(),
      db::write_meta(bad, "k", "v").error(),
  };
  for (const auto& e : errors) EXPECT_TRUE(is_db_error(e)) << e;
}

TEST(Statements, ParameterCountMustMatch) {
  DbFile f;
  auto db = db::open_database(f.path());
  ASSERT_TRUE(db.ok());
  // Two placeholders but one value. SQLite treats an unbound placeholder as NULL, so without a
  // count check this update would run, match no row and look successful.
  auto r = db::execute(db->get(), "UPDATE files SET status = ? WHERE file_id = ?", {std::string_view("x")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_db_error(r.error())) << r.error();
  // The same mismatch must be caught when execute is given f.db().
  r = db::execute(f.db(), "UPDATE files SET status = ? WHERE file_id = ?", {std::string_view("x")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_db_error(r.error())) << r.error();
}
