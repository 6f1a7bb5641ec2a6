/*
 * Checks the two commands that store lists of records, db_upsert_libraries and db_upsert_files,
 * from their JSON arguments to the resulting rows. Records come from small builders or from
 * literal JSON, in object or array form; SQL run on the harness's file seeds the state beforehand
 * and reads it back afterwards. The tests fix which columns a second store may change, how a
 * status word spreads from files to libraries, that a failing record undoes its whole list, and
 * that malformed lists are rejected before the database is touched.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "db_fixture.hpp"

using namespace vkcm;
using vkcm::test::CommandHarness;
using vkcm::test::DbFile;
using vkcm::test::is_db_error;

namespace {

// Returns the result as one string: columns joined by |, rows by ;, text in quotes and NULL as ~.
// That makes '' and ~ distinguishable in the expected values below.
std::string rows(CommandHarness& h, const std::string& sql) { return DbFile::rows_at(h.db_path(), sql); }
void exec(CommandHarness& h, const std::string& sql) { DbFile::exec_at(h.db_path(), sql); }

// Builds a full record of ten members whose values follow from the arguments, so product 1 has the
// date 1001 and the display version "v1.0". The member names differ from the columns in places:
// date is stored as date_purchased, prod_version as version_latest and display_version as
// display_version_latest.
json library(std::int64_t prod_num, const char* version = "1.0") {
  return json{{"prod_num", prod_num},   {"prod_name", "Lib " + std::to_string(prod_num)},
              {"date", 1000 + prod_num}, {"serial_no", "S"},
              {"download_code", "D"},   {"prod_version", version},
              {"discontinued", 0},      {"display_version", std::string("v") + version},
              {"nicnt_name", "n.nicnt"}, {"change_log", ""}};
}

// Builds a full record of nine members. Here filesize is stored as file_size and product_id as
// prod_num; the checksum left null shows that optional members may be null.
json file(const char* id, std::int64_t product, const char* title = "T") {
  return json{{"file_id", id},         {"file_title", title}, {"filesize", 10},    {"download_url", "http://127.0.0.1/x"},
              {"md5_checksum", "m"},  {"sha256_checksum", nullptr}, {"first_file", 1}, {"product_id", product},
              {"type", "rar"}};
}

// Puts the columns filled from a record next to those that a record does not carry, such as
// install_location, so one comparison shows both what changed and what was left alone. Sorting by
// prod_num makes the text independent of storage order.
constexpr const char* kLibraryState =
    "SELECT prod_num, prod_name, date_purchased, thumb, user_id, download_state, is_installed, install_location, "
    "version_installed, display_version_installed, version_latest, display_version_latest FROM libraries ORDER BY "
    "prod_num";

}  // namespace

TEST(UpsertLibraries, InsertsThenUpdatesOnlyTheStoreColumns) {
  CommandHarness h;
  test::Answer a = h.call("db_upsert_libraries", json{{"userId", 7}, {"libs", json::array({library(1), library(2)})}});
  ASSERT_TRUE(a.ok) << a.error();
  // The answer is the number of records in the list.
  EXPECT_EQ(a.value, 2);
  // thumb is stored as the empty text although the records have no such member, while the
  // installation columns start as NULL.
  EXPECT_EQ(rows(h, kLibraryState),
            "1|'Lib 1'|1001|''|7|~|~|~|~|~|'1.0'|'v1.0';2|'Lib 2'|1002|''|7|~|~|~|~|~|'1.0'|'v1.0'");

  // The host's own columns survive a second store; the account follows the call.
  exec(h, "UPDATE libraries SET install_location = '/lib', version_installed = '1.0', display_version_installed = "
          "'v1.0', is_installed = 'INSTALLED', download_state = 'INSTALLED' WHERE prod_num = 1;");
  // A member that the reader does not know, even one with a nested value, is ignored and does not
  // fail the record.
  json extra = library(1, "1.1");
  extra["unknown_key"] = json{{"anything", json::array({1, 2})}};
  a = h.call("db_upsert_libraries", json{{"userId", 9}, {"libs", json::array({extra})}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, 1);
  // For product 1 only the account (7 to 9) and the latest versions (1.0 to 1.1) move;
  // version_installed stays at 1.0, so an available update remains visible. Product 2 was not in
  // the second list and keeps account 7.
  EXPECT_EQ(rows(h, kLibraryState),
            "1|'Lib 1'|1001|''|9|'INSTALLED'|'INSTALLED'|'/lib'|'1.0'|'v1.0'|'1.1'|'v1.1';"
            "2|'Lib 2'|1002|''|7|~|~|~|~|~|'1.0'|'v1.0'");

  // The array form, nulls included, and an empty list.
  a = h.call("db_upsert_libraries",
             json{{"userId", 9}, {"libs", json::parse(R"([[-3, "Neg", null, null, null, null, null, "", null, null]])")}});
  ASSERT_TRUE(a.ok) << a.error();
  // Array elements are taken by position in the order used by the library builder: the third is
  // the date and the eighth the display version. The null date is stored as NULL and the "" as
  // empty text. A negative product number is accepted.
  EXPECT_EQ(rows(h, "SELECT prod_num, prod_name, date_purchased, display_version_latest FROM libraries WHERE "
                    "prod_num = -3"),
            "-3|'Neg'|~|''");
  a = h.call("db_upsert_libraries", json{{"userId", 9}, {"libs", json::array()}});
  EXPECT_EQ(a.value, 0);
  // Products 1, 2 and -3 remain: an empty list is a successful call that stores nothing and does
  // not clear the table.
  EXPECT_EQ(rows(h, "SELECT count(*) FROM libraries"), "3");
}

// Each case starts from: libraries 5, 6 and 7 stored, file "old" of product 5
// with status UNPACKED.
TEST(UpsertFiles, ModesAndKeys) {
  // The arguments leave out userId, which the loop adds. Both expected texts describe the complete
  // tables after the call.
  struct Case {
    const char* what;
    json args;
    std::int64_t answer;
    const char* files;      // file_id|prod_num|user_id|file_title|status
    const char* libraries;  // prod_num|download_state
  };
  // Without a status word, or with an empty or null one, new files start as DOWNLOADING, stored
  // files keep their status and no library is marked. With a word, both new and stored files take
  // it, and so does the library of each product named in the list. Under updateOnly an unknown
  // file id is not inserted, yet its product is still marked: "ghost" leaves no row, but library 6
  // becomes DOWNLOADING.
  const Case cases[] = {
      {"no status word", json{{"files", {file("new1", 5), file("old", 5, "T2"), file("new2", 6)}}}, 3,
       "'new1'|5|9|'T'|'DOWNLOADING';'new2'|6|9|'T'|'DOWNLOADING';'old'|5|7|'T2'|'UNPACKED'", "5|~;6|~;7|~"},
      {"empty status word", json{{"files", {file("new1", 5), file("old", 5, "T2")}}, {"libStatus", ""}}, 2,
       "'new1'|5|9|'T'|'DOWNLOADING';'old'|5|7|'T2'|'UNPACKED'", "5|~;6|~;7|~"},
      {"null status word", json{{"files", {file("old", 5, "T2")}}, {"libStatus", nullptr}, {"updateOnly", nullptr}},
       1, "'old'|5|7|'T2'|'UNPACKED'", "5|~;6|~;7|~"},
      {"UPDATING", json{{"files", {file("a", 6), file("old", 5), file("b", 6), file("c", 5)}}, {"libStatus", "UPDATING"}},
       4, "'a'|6|9|'T'|'UPDATING';'b'|6|9|'T'|'UPDATING';'c'|5|9|'T'|'UPDATING';'old'|5|7|'T'|'UPDATING'",
       "5|'UPDATING';6|'UPDATING';7|~"},
      {"updateOnly with an unknown id", json{{"files", {file("ghost", 6), file("old", 5, "T3")}},
                                             {"libStatus", "DOWNLOADING"}, {"updateOnly", true}},
       2, "'old'|5|7|'T3'|'DOWNLOADING'", "5|'DOWNLOADING';6|'DOWNLOADING';7|~"},
      {"updateOnly false", json{{"files", {file("n", 7)}}, {"updateOnly", false}}, 1,
       "'n'|7|9|'T'|'DOWNLOADING';'old'|5|7|'T'|'UNPACKED'", "5|~;6|~;7|~"},
      {"file id stored under another product", json{{"files", {file("old", 7, "Moved")}}, {"libStatus", "DOWNLOADING"}},
       1, "'old'|5|7|'Moved'|'DOWNLOADING'", "5|~;6|~;7|'DOWNLOADING'"},
      {"product without a library row", json{{"files", {file("x", 99)}}, {"libStatus", "DOWNLOADING"}}, 1,
       "'old'|5|7|'T'|'UNPACKED';'x'|99|9|'T'|'DOWNLOADING'", "5|~;6|~;7|~"},
      {"duplicate ids: the later record wins", json{{"files", {file("d", 6, "first"), file("d", 5, "second")}}}, 2,
       "'d'|6|9|'second'|'DOWNLOADING';'old'|5|7|'T'|'UNPACKED'", "5|~;6|~;7|~"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.what);
    // A new harness per case, so rows stored by one case cannot reach the next.
    CommandHarness h;
    exec(h, "INSERT INTO libraries (prod_num) VALUES (5), (6), (7);"
            "INSERT INTO files (file_id, prod_num, user_id, file_title, status) VALUES ('old', 5, 7, 'T', "
            "'UNPACKED');");
    json args = c.args;
    // Account 9 differs from the 7 on the stored file, which lets the expected rows show whose id
    // a file ends up with. The arguments were copied because the table is const.
    args["userId"] = 9;
    test::Answer a = h.call("db_upsert_files", args);
    ASSERT_TRUE(a.ok) << a.error();
    // Counts the records given, not the rows stored: the ghost case and the duplicate case both
    // answer 2 although each adds or changes just one row.
    EXPECT_EQ(a.value, c.answer);
    // An existing file keeps its product and account. In the "Moved" case the record says product
    // 7 and the call says account 9, but the row stays at 5 and 7 and only its title and status
    // change. With duplicate ids the second record does not find such a row from before the call,
    // and the product ends as 6 from the first record with the title of the second.
    EXPECT_EQ(rows(h, "SELECT file_id, prod_num, user_id, file_title, status FROM files ORDER BY file_id"), c.files);
    // The mark follows the product in the record and not the one stored with the file, so the
    // "Moved" case marks library 7 and leaves 5 alone. A product without a library row, such as
    // 99, is passed over and no row is created for it.
    EXPECT_EQ(rows(h, "SELECT prod_num, download_state FROM libraries ORDER BY prod_num"), c.libraries);
  }
}

TEST(UpsertFiles, StoresEveryValueWithItsClass) {
  CommandHarness h;
  // Read by position: -5 is the size, the null the download address, 42 the product. Zero,
  // negative and empty values are legitimate here and must not be turned into NULL.
  json f = json::parse(R"(["id1", "", -5, null, "", "abc", 0, 42, "zip"])");
  ASSERT_TRUE(h.call("db_upsert_files", json{{"userId", -1}, {"files", json::array({f})}}).ok);
  // typeof confirms that the numbers were bound as integers and not as text.
  EXPECT_EQ(rows(h, "SELECT file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, "
                    "first_file, prod_num, user_id, type, status, typeof(file_size), typeof(prod_num) FROM files"),
            "'id1'|''|-5|~|''|'abc'|0|42|-1|'zip'|'DOWNLOADING'|'integer'|'integer'");
}

// A failure on the last record of a list undoes the whole list, also the
// records before it and the marking of the libraries. The last record fails
// as a new row (insert) or as a stored one (update).
TEST(Upserts, AFailingRecordLeavesNothingStored) {
  // Ten records per list, the files all of product 5. The triggers on f10 and on product 10 let
  // nine records through first, so there is something to undo.
  std::vector<json> files, libs;
  for (int i = 1; i <= 10; ++i) {
    files.push_back(file(("f" + std::to_string(i)).c_str(), 5));
    libs.push_back(library(i));
  }
  struct Case {
    const char* stored;  // rows stored before the call
    const char* trigger;
    const char* command;
    json args;
    const char* files_after;      // file_id|file_title
    const char* libraries_after;  // prod_num|download_state
  };
  // The failure is provoked at four points: inserting the last file, updating it when it is
  // already stored, marking the library, and updating the last library. Library 5 starts as
  // QUEUED, so a mark that was not undone would show up as DOWNLOADING.
  const Case cases[] = {
      {"", "CREATE TRIGGER t BEFORE INSERT ON files WHEN NEW.file_id = 'f10' BEGIN SELECT RAISE(ABORT, 'disk is full'); "
       "END;",
       "db_upsert_files", json{{"userId", 1}, {"files", files}}, "", "5|'QUEUED'"},
      {"INSERT INTO files (file_id, prod_num, file_title) VALUES ('f10', 5, 'old');",
       "CREATE TRIGGER t BEFORE UPDATE ON files WHEN NEW.file_id = 'f10' BEGIN SELECT RAISE(ABORT, 'disk is full'); "
       "END;",
       "db_upsert_files", json{{"userId", 1}, {"files", files}, {"libStatus", "DOWNLOADING"}}, "'f10'|'old'",
       "5|'QUEUED'"},
      {"", "CREATE TRIGGER t BEFORE UPDATE ON libraries WHEN NEW.download_state = 'DOWNLOADING' BEGIN SELECT "
       "RAISE(ABORT, 'disk is full'); END;",
       "db_upsert_files", json{{"userId", 1}, {"files", files}, {"libStatus", "DOWNLOADING"}}, "", "5|'QUEUED'"},
      {"INSERT INTO libraries (prod_num) VALUES (10);",
       "CREATE TRIGGER t BEFORE UPDATE ON libraries WHEN NEW.prod_num = 10 BEGIN SELECT RAISE(ABORT, 'disk is "
       "full'); END;",
       "db_upsert_libraries", json{{"userId", 1}, {"libs", libs}}, "", "5|'QUEUED';10|~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    CommandHarness h;
    exec(h, "INSERT INTO libraries (prod_num, download_state) VALUES (5, 'QUEUED');");
    exec(h, std::string(c.stored) + c.trigger);
    test::Answer a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // The trigger's own message has to reach the caller, behind the fixed prefix.
    EXPECT_EQ(a.error(), "database error: disk is full");
    // RAISE(ABORT) by itself takes back only the statement that failed. The earlier records
    // disappear only because the command runs the whole list in one transaction and rolls it back.
    EXPECT_EQ(rows(h, "SELECT file_id, file_title FROM files"), c.files_after);
    EXPECT_EQ(rows(h, "SELECT prod_num, download_state FROM libraries ORDER BY prod_num"), c.libraries_after);
    // The connection was released: a later write goes through.
    exec(h, "DROP TRIGGER t;");
    // Repeats the identical call, which also shows that the trigger was the only reason for the
    // failure.
    EXPECT_TRUE(h.call(c.command, c.args).ok);
  }
}

TEST(Upserts, ReaderErrorsComeBeforeTheDatabase) {
  struct Case {
    const char* command;
    const char* key;
    const char* list;  // the JSON text of `libs` / `files`
    const char* description;
  };
  // Types are matched strictly: 3.0 is refused although it is a whole number, and so is "12".
  // 9223372036854775808 is one above the largest i64 and gets a message of its own. A faulty
  // record is enough to reject the list, even between good ones. In array form the length must
  // match exactly, 10 for a library and 9 for a file, and optional positions may hold null but
  // prod_num may not.
  const Case cases[] = {
      {"db_upsert_libraries", "libs", R"("abc")", "invalid type: string, expected a sequence"},
      {"db_upsert_libraries", "libs", R"({"prod_num": 1})", "invalid type: map, expected a sequence"},
      {"db_upsert_libraries", "libs", R"([5])", "invalid type: integer, expected struct LibraryInput"},
      {"db_upsert_libraries", "libs", R"([null])", "invalid type: null, expected struct LibraryInput"},
      {"db_upsert_libraries", "libs", R"([{"prod_name": "x"}])", "missing field `prod_num`"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": 1}, {"prod_num": 1.5}, {"prod_num": 3}])",
       "invalid type: floating point, expected i64"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": 3.0}])", "invalid type: floating point, expected i64"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": "12"}])", "invalid type: string, expected i64"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": 9223372036854775808}])",
       "invalid value: integer out of range, expected i64"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": 1, "prod_name": 5}])", "invalid type: integer, expected a string"},
      {"db_upsert_libraries", "libs", R"([{"prod_num": 1, "date": true}])", "invalid type: boolean, expected i64"},
      {"db_upsert_libraries", "libs", R"([[1, null, null, null, null, null, null, null, null]])",
       "invalid length 9, expected struct LibraryInput with 10 elements"},
      {"db_upsert_libraries", "libs", R"([[1, null, null, null, null, null, null, null, null, null, null]])",
       "invalid length 11, expected fewer elements in array"},
      {"db_upsert_libraries", "libs", R"([[null, null, null, null, null, null, null, null, null, null]])",
       "invalid type: null, expected i64"},
      {"db_upsert_files", "files", R"([{"file_id": "a"}])", "missing field `product_id`"},
      {"db_upsert_files", "files", R"([{"product_id": 5}])", "missing field `file_id`"},
      {"db_upsert_files", "files", R"([{"file_id": 7, "product_id": 5}])", "invalid type: integer, expected a string"},
      {"db_upsert_files", "files", R"([{"file_id": "a", "product_id": 5, "filesize": "10"}])",
       "invalid type: string, expected i64"},
      {"db_upsert_files", "files", R"(["a"])", "invalid type: string, expected struct FileInput"},
      {"db_upsert_files", "files", R"([["a", null, null, null, null, null, null, 5]])",
       "invalid length 8, expected struct FileInput with 9 elements"},
  };
  // One harness serves all the cases, because none of these calls is expected to change the file.
  CommandHarness h;
  // An unreadable database file: a reader error must still be the answer.
  test::write_file(h.db_path(), "plain text\n");
  for (const auto& c : cases) {
    // The arguments are assembled as text and then parsed, so each list reaches the command just
    // as it is spelled in the table, including the difference between 3 and 3.0.
    json args = json::parse(std::string(R"({"userId": 1, ")") + c.key + "\": " + c.list + "}");
    test::Answer a = h.call(c.command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.description)
        << c.list;
  }
  // A list that is absent altogether has its own wording, different from that for a record with a
  // missing field.
  EXPECT_EQ(h.call("db_upsert_files", json{{"userId", 1}}).error(),
            "invalid args `files` for command `db_upsert_files`: command db_upsert_files missing required key files");
  // The file list is empty, so this shows that libStatus is checked even when there is no record
  // to apply it to. Only the start of the message is compared.
  EXPECT_EQ(h.call("db_upsert_files", json{{"userId", 1}, {"files", json::array()}, {"libStatus", 5}})
                .error()
                .rfind("invalid args `libStatus` for command `db_upsert_files`: ", 0),
            0u);
  // The rejected calls must leave the file as it was.
  EXPECT_EQ(test::read_file(h.db_path()), "plain text\n");
  // A well-formed call reaches the database and answers its error.
  EXPECT_TRUE(is_db_error(h.call("db_upsert_libraries", json{{"userId", 1}, {"libs", json::array()}}).error()));
}

TEST(Upserts, KeyGivenTwiceCountsWithItsLaterValue) {
  CommandHarness h;
  test::Answer a = h.call("db_upsert_libraries",
                    json::parse(R"({"userId": 1, "libs": [{"prod_num": 1, "prod_name": "a", "prod_name": "b"}]})"));
  ASSERT_TRUE(a.ok) << a.error();
  // json::parse already folds the repeated member into one with the last value, so the command
  // sees only "b".
  EXPECT_EQ(rows(h, "SELECT prod_name FROM libraries"), "'b'");
}
