/*
 * Runs the query and single-value write commands through a command table, and checks the
 * row-to-JSON converters directly on an open connection. A command test builds its own harness,
 * usually seeds rows by SQL at the harness's database path, calls commands by name with JSON
 * arguments, then looks at the answer or the stored rows. Where exact bytes matter the answer is
 * taken as raw text, elsewhere as a parsed value. The converter tests feed literal SELECTs to
 * query_to_json and query_to_json_text, which must agree byte for byte.
 */
#include <gtest/gtest.h>

#include <climits>

#include "command_harness.hpp"
#include "db/queries.hpp"
#include "db/rows_text.hpp"
#include "db_fixture.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::DbFile;
using vkcm::test::is_db_error;

namespace {

// A synchronous command's answer exactly as the page receives it.
std::string raw_answer(CommandHarness& h, const std::string& name, const json& args, bool* ok = nullptr) {
  // Both locals are captured by reference and read as soon as invoke returns, so this helper only
  // suits commands that answer before invoke comes back. A later answer would write into variables
  // that no longer exist.
  std::string text;
  bool answered_ok = false;
  CommandMessage m{name, args, "main", [&](bool okay, std::string t) {
                     answered_ok = okay;
                     text = std::move(t);
                   }};
  // The fatal ASSERT macros need a void function, and this one returns a string, so a refused
  // message is recorded as a failure and the helper still returns whatever text it has.
  EXPECT_TRUE(h.table().invoke(std::move(m)));
  if (ok) *ok = answered_ok;
  return text;
}

// Goes to the file by its path instead of through a command, so a test can plant values of any
// storage class.
void exec(CommandHarness& h, const std::string& sql) { DbFile::exec_at(h.db_path(), sql); }

}  // namespace

TEST(QueryCommands, LibrariesAnswerExactRowsNewestFirst) {
  CommandHarness h;
  // Insertion order is Old, Undated, New, which differs from the expected order, so an unsorted
  // answer would fail. Row 4 has the latest date but belongs to account 8: if the account filter
  // were lost it would come first.
  exec(h,
       "INSERT INTO libraries (prod_num, prod_name, date_purchased, thumb, serial_no, download_code, user_id, "
       "is_update, discontinued, version_latest) VALUES "
       "(1, 'Old', 100, '', 'S1', 'D1', 7, 1, 0, '1.0'),"
       "(2, 'Undated', NULL, '', NULL, NULL, 7, NULL, NULL, NULL),"
       "(3, 'New', 300, '', 'S3', 'D3', 7, NULL, 1, '2.0'),"
       "(4, 'Other account', 999, '', NULL, NULL, 8, NULL, NULL, NULL);"
       "UPDATE libraries SET is_installed = 'INSTALLED', install_location = '/lib/new' WHERE prod_num = 3;");
  bool ok = false;
  std::string text = raw_answer(h, "db_get_libraries", json{{"userId", 7}}, &ok);
  EXPECT_TRUE(ok) << text;
  // The dates 300, 100 and NULL give the order New, Old, Undated, so an undated row goes last.
  // Members are in alphabetical order, NULL columns appear as null instead of being left out, and
  // user_id and is_update are not part of the answer. Adding, dropping or renaming a selected
  // column changes this text.
  EXPECT_EQ(text,
            "[{\"change_log\":null,\"date_purchased\":300,\"discontinued\":1,\"display_version_installed\":null,"
            "\"display_version_latest\":null,\"download_code\":\"D3\",\"download_count\":null,"
            "\"download_state\":null,\"install_location\":\"/lib/new\",\"is_installed\":\"INSTALLED\","
            "\"nicnt_name\":null,\"prod_name\":\"New\",\"prod_num\":3,\"serial_no\":\"S3\",\"thumb\":\"\","
            "\"version_installed\":null,\"version_latest\":\"2.0\"},"
            "{\"change_log\":null,\"date_purchased\":100,\"discontinued\":0,\"display_version_installed\":null,"
            "\"display_version_latest\":null,\"download_code\":\"D1\",\"download_count\":null,"
            "\"download_state\":null,\"install_location\":null,\"is_installed\":null,"
            "\"nicnt_name\":null,\"prod_name\":\"Old\",\"prod_num\":1,\"serial_no\":\"S1\",\"thumb\":\"\","
            "\"version_installed\":null,\"version_latest\":\"1.0\"},"
            "{\"change_log\":null,\"date_purchased\":null,\"discontinued\":null,\"display_version_installed\":null,"
            "\"display_version_latest\":null,\"download_code\":null,\"download_count\":null,"
            "\"download_state\":null,\"install_location\":null,\"is_installed\":null,"
            "\"nicnt_name\":null,\"prod_name\":\"Undated\",\"prod_num\":2,\"serial_no\":null,\"thumb\":\"\","
            "\"version_installed\":null,\"version_latest\":null}]");
  // An account without rows gets an empty list, not null and not an error.
  EXPECT_EQ(raw_answer(h, "db_get_libraries", json{{"userId", 9}}), "[]");
}

// Values of every storage class, as another tool could have stored them.
TEST(QueryToJson, ConvertsEachStorageClass) {
  DbFile f;
  auto db = db::open_database(f.path());
  ASSERT_TRUE(db.ok());
  // The expression is pasted into a one-column SELECT as v, and expected is the JSON value that v
  // must then have.
  struct Case {
    const char* expr;
    json expected;
  };
  // Both ends of the 64-bit integer range must survive unrounded. 9e999 is too large for a double
  // and becomes infinity, which JSON has no number for, so it turns into null. A blob becomes an
  // array of its byte values, X'00FF7F' giving [0,255,127]; this keeps the empty blob, [],
  // distinct from the empty text, "".
  const Case cases[] = {
      {"NULL", nullptr},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"0", 0},
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"9e999", nullptr},
      {"-9e999", nullptr},
      {"''", ""},
      {"'caf\xc3\xa9'", "caf\xc3\xa9"},
      {"X''", json::array()},
      {"X'00FF7F'", json::array({0, 255, 127})},
  };
  for (const auto& c : cases) {
    auto rows = db::query_to_json(db->get(), std::string("SELECT ") + c.expr + " AS v", {});
    ASSERT_TRUE(rows.ok()) << c.expr << ": " << rows.error();
    EXPECT_EQ(*rows, json::array({json{{"v", c.expected}}})) << c.expr;
  }
  // Bound values travel with their own class; the empty text stays text.
  auto bound = db::query_to_json(db->get(), "SELECT ? AS a, ? AS b, typeof(?) AS c",
                                 {std::int64_t{5}, std::string_view("x"), std::string_view()});
  // A default string_view has a null data pointer, and SQLite's text binding stores NULL when
  // handed one. Column c asks typeof for exactly that value and must see text, so the binder has
  // to treat this case specially.
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(*bound, json::parse(R"([{"a":5,"b":"x","c":"text"}])"));

  // Members are ordered by name; a later column of the same name wins.
  auto named = db::query_to_json(db->get(), "SELECT 1 AS b, 2 AS a, 3 AS b", {});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(to_json_text(*named), R"([{"a":2,"b":3}])");

  // The first three hold text that is not valid UTF-8: a byte that never occurs, an encoded
  // surrogate, and an overlong form. In the UNION the first row is good and the second is not, so
  // one bad row must fail the whole query instead of yielding a partial list. The last two fail on
  // an unknown column and on a placeholder with no value supplied.
  for (const char* bad : {"SELECT CAST(X'FF' AS TEXT) AS v", "SELECT CAST(X'EDA080' AS TEXT) AS v",
                          "SELECT 'ok' UNION ALL SELECT CAST(X'C0AF' AS TEXT)", "SELECT nope FROM meta",
                          "SELECT ? AS v"}) {
    auto rows = db::query_to_json(db->get(), bad, {});
    ASSERT_FALSE(rows.ok()) << bad;
    EXPECT_TRUE(is_db_error(rows.error())) << rows.error();
  }
}

TEST(QueryCommands, ForeignValuesInLibrariesReachThePageOrFailCleanly) {
  CommandHarness h;
  // Row 2 gets an infinite date and a blob where text is usual, row 1 a fractional date. SQLite's
  // flexible typing lets such values into the table, so the command has to cope with them.
  exec(h, "INSERT INTO libraries (prod_num, user_id, date_purchased, thumb) VALUES (1, 7, 1.5, ''), (2, 7, "
          "9e999, X'0102');");
  test::Answer a = h.call("db_get_libraries", json{{"userId", 7}});
  ASSERT_TRUE(a.ok) << a.error();
  // Must be fatal, because the lines below index both elements.
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0]["date_purchased"], nullptr);  // +inf sorts first, answered as null
  EXPECT_EQ(a.value[0]["thumb"], json::array({1, 2}));
  EXPECT_EQ(a.value[1]["date_purchased"], 1.5);

  // A lone continuation byte is not valid UTF-8. Row 1 is still readable, yet the command must
  // answer an error and not a shortened list.
  exec(h, "UPDATE libraries SET prod_name = CAST(X'80' AS TEXT) WHERE prod_num = 2;");
  a = h.call("db_get_libraries", json{{"userId", 7}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(is_db_error(a.error())) << a.error();
}

TEST(QueryCommands, FilesOfOneProductAndAccount) {
  CommandHarness h;
  // File b shares only the product with the request and file c only the account, so each half of
  // the filter is needed to leave just file a.
  exec(h, "INSERT INTO files (file_id, prod_num, user_id, status) VALUES ('a', 5, 7, 'DOWNLOADING'), ('b', 5, 8, "
          "NULL), ('c', 6, 7, NULL);");
  test::Answer a = h.call("db_get_files", json{{"prodNum", 5}, {"userId", 7}});
  ASSERT_TRUE(a.ok) << a.error();
  // Unlike the library list, this answer does include user_id.
  EXPECT_EQ(a.value, json::parse(R"([{"download_order":null,"download_url":null,"file_id":"a","file_name":null,
      "file_size":null,"file_title":null,"first_file":null,"md5_checksum":null,"prod_num":5,
      "sha256_checksum":null,"status":"DOWNLOADING","type":null,"user_id":7}])"));
  // Product 6 and account 8 both occur in the table, but never on the same row, so the two
  // conditions must be joined with AND.
  EXPECT_EQ(h.call("db_get_files", json{{"prodNum", 6}, {"userId", 8}}).value, json::array());
}

TEST(QueryCommands, MetaSetAndGet) {
  CommandHarness h;
  // A key that was never written is answered with null and a missing row is not an error.
  EXPECT_EQ(h.call("db_get_meta", json{{"metaKey", "sorting_order"}}).value, nullptr);
  // The second pass overwrites "name" with the empty text, which must come back as "" and not as
  // null, since null already stands for a missing key.
  for (const char* v : {"name", ""}) {
    test::Answer set = h.call("db_set_meta", json{{"metaKey", "sorting_order"}, {"metaValue", v}});
    ASSERT_TRUE(set.ok) << set.error();
    EXPECT_EQ(set.value, nullptr);
    EXPECT_EQ(h.call("db_get_meta", json{{"metaKey", "sorting_order"}}).value,
              (json{{"meta_key", "sorting_order"}, {"meta_value", v}}));
  }
  // Key lookup is case-sensitive.
  EXPECT_EQ(h.call("db_get_meta", json{{"metaKey", "Sorting_Order"}}).value, nullptr);
  // Two writes to one key leave one row, so the second write replaced the first.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT count(*) FROM meta WHERE meta_key = 'sorting_order'"), "1");
}

TEST(QueryCommands, LibmetaKeepsOneRowPerProductAndKey) {
  CommandHarness h;
  EXPECT_EQ(h.call("db_get_libmeta", json{{"prodNum", 5}, {"metaKey", "alpha"}}).value, nullptr);
  // Writes the same product and key twice; the second value has to replace the first instead of
  // adding a row.
  for (const char* v : {"one", "two"}) {
    test::Answer a = h.call("db_set_libmeta", json{{"prodNum", 5}, {"metaKey", "alpha"}, {"metaValue", v}});
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value, nullptr);
  }
  // The same key under another product is a separate entry, so uniqueness is on the pair and not
  // on the key alone.
  ASSERT_TRUE(h.call("db_set_libmeta", json{{"prodNum", 6}, {"metaKey", "alpha"}, {"metaValue", "six"}}).ok);
  std::string text = raw_answer(h, "db_get_libmeta", json{{"prodNum", 5}, {"metaKey", "alpha"}});
  // The id is still 1 after the second write: replacing a value keeps the row it is in.
  EXPECT_EQ(text, R"({"id":1,"meta_key":"alpha","meta_value":"two","prod_num":5})");
  EXPECT_EQ(h.call("db_get_libmeta", json{{"prodNum", 6}, {"metaKey", "alpha"}}).value["meta_value"], "six");
  EXPECT_EQ(h.call("db_get_libmeta", json{{"prodNum", 5}, {"metaKey", "Alpha"}}).value, nullptr);
  // Three writes end as two rows with ids 1 and 2, so the replacing write did not use up an id
  // either.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT id, prod_num, meta_key, meta_value FROM libmeta ORDER BY id"),
            "1|5|'alpha'|'two';2|6|'alpha'|'six'");
}

TEST(QueryCommands, FileStatusAndInstallLocationAreStoredAsGiven) {
  CommandHarness h;
  exec(h, "INSERT INTO files (file_id, prod_num) VALUES ('f1', 5); INSERT INTO libraries (prod_num) VALUES (5);");
  EXPECT_EQ(h.call("db_set_file_status", json{{"fileId", "f1"}, {"status", "DOWNLOADED"}}).value, nullptr);
  // An unknown file id is answered just like a successful write. The caller cannot tell from the
  // answer that nothing was changed.
  EXPECT_EQ(h.call("db_set_file_status", json{{"fileId", "nope"}, {"status", "X"}}).value, nullptr);
  EXPECT_EQ(h.call("db_set_library_install_location", json{{"prodNum", 5}, {"installLocation", " /a b "}}).value,
            nullptr);
  // Only one row comes back, so the write to the unknown id did not insert a file.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT status FROM files"), "'DOWNLOADED'");
  // The spaces at both ends are part of the value: the path is not trimmed.
  EXPECT_EQ(DbFile::rows_at(h.db_path(), "SELECT install_location FROM libraries"), "' /a b '");
}

TEST(QueryCommands, ArgumentAndDatabaseErrors) {
  CommandHarness h;
  // The error field is only the beginning of the expected message, as the wording after it is not
  // fixed here.
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // The cases cover a missing argument, text where a number is wanted ("7" is not converted), and
  // null where text is wanted. In the db_get_libmeta case both arguments are wrong, and the
  // message must name prodNum, the first one.
  const Case cases[] = {
      {"db_get_libraries", json::object(), "invalid args `userId` for command `db_get_libraries`: "},
      {"db_get_libraries", json{{"userId", "7"}}, "invalid args `userId` for command `db_get_libraries`: "},
      {"db_get_files", json{{"prodNum", 5}}, "invalid args `userId` for command `db_get_files`: "},
      {"db_get_libmeta", json{{"prodNum", 1.5}, {"metaKey", 3}}, "invalid args `prodNum` for command "},
      {"db_set_meta", json{{"metaKey", "k"}, {"metaValue", nullptr}}, "invalid args `metaValue` for command "},
      {"db_set_file_status", json{{"fileId", "f"}}, "invalid args `status` for command `db_set_file_status`"},
  };
  // The database file is unreadable: an argument error still comes first.
  test::write_file(h.db_path(), "not a database, just text\n");
  for (const auto& c : cases) {
    test::Answer a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means
    // that the message starts with the expected text.
    EXPECT_EQ(a.error().rfind(c.error, 0), 0u) << c.command << ": " << a.error();
  }
  // The arguments are well formed this time, so each call gets as far as the unreadable file and
  // must answer a database error.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"db_get_libraries", {{"userId", 1}}},
           {"db_get_files", {{"prodNum", 1}, {"userId", 1}}},
           {"db_get_meta", {{"metaKey", "k"}}},
           {"db_set_meta", {{"metaKey", "k"}, {"metaValue", "v"}}},
           {"db_get_libmeta", {{"prodNum", 1}, {"metaKey", "k"}}},
           {"db_set_libmeta", {{"prodNum", 1}, {"metaKey", "k"}, {"metaValue", "v"}}},
           {"db_set_file_status", {{"fileId", "f"}, {"status", "s"}}},
           {"db_set_library_install_location", {{"prodNum", 1}, {"installLocation", "/x"}}}}) {
    test::Answer a = h.call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_TRUE(is_db_error(a.error())) << name << ": " << a.error();
  }
  // Neither the rejected arguments nor the failed openings may alter the file; in particular it
  // must not be replaced by a fresh database.
  EXPECT_EQ(test::read_file(h.db_path()), "not a database, just text\n");
}

// The straight-to-text writer of row lists answers exactly the bytes the
// JSON tree serialises to, for every kind of value a row can hold.
TEST(QueryToJsonText, SameBytesAsTheJsonTree) {
  DbFile f;
  auto db = db::open_database(f.path());
  ASSERT_TRUE(db.ok());
  // The list aims at places where two serialisers could drift apart: number formatting (3.0, 0.1,
  // 1e300, infinity), escaping of quotes and control characters, multi-byte text, and blobs. It
  // also has repeated and empty column names, a result with no rows, and a column whose class
  // changes from row to row.
  const char* queries[] = {
      "SELECT NULL AS v",
      "SELECT -9223372036854775808 AS v, 9223372036854775807 AS w, 0 AS x",
      "SELECT 1.5 AS v, -0.25 AS w, 1e300 AS x, 9e999 AS y, 0.1 AS z, 3.0 AS u, -0.0 AS t",
      "SELECT '' AS v, 'caf\xc3\xa9 \xf0\x9f\x8e\xb9' AS w, 'a\"b\\c/d' AS x",
      "SELECT CAST(X'0001080A0C0D1F207F' AS TEXT) AS v, char(9, 10, 13, 8, 12, 31, 34, 92) AS w",
      "SELECT '<b>&amp;</b>' AS v, '\xe2\x80\xa8\xe2\x80\xa9' AS w",
      "SELECT X'' AS v, X'00FF7F' AS w",
      "SELECT 1 AS b, 2 AS a, 3 AS b, 4 AS \"\xc3\xa9\", 5 AS \"Z\", 6 AS \"\"",
      "SELECT 1 AS v WHERE 0",
      "SELECT 1 AS v UNION ALL SELECT 'two' UNION ALL SELECT NULL UNION ALL SELECT 2.5",
  };
  for (const char* sql : queries) {
    auto tree = db::query_to_json(db->get(), sql, {});
    auto text = db::query_to_json_text(db->get(), sql, {});
    ASSERT_TRUE(tree.ok()) << sql << ": " << tree.error();
    ASSERT_TRUE(text.ok()) << sql << ": " << text.error();
    // The tree is the reference. Its repeated column b keeps the value 3 and its members are
    // sorted by name, so the direct writer has to do both without building a tree.
    EXPECT_EQ(*text, to_json_text(*tree)) << sql;
  }
  // A failure found while writing must surface as an error and not as text cut short.
  for (const char* bad : {"SELECT CAST(X'FF' AS TEXT) AS v", "SELECT nope FROM meta", "SELECT ? AS v"}) {
    auto text = db::query_to_json_text(db->get(), bad, {});
    ASSERT_FALSE(text.ok()) << bad;
    EXPECT_TRUE(is_db_error(text.error())) << text.error();
  }
}
