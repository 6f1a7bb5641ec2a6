#pragma once
// A real database file in a temporary folder, with raw SQL access for
// setting up rows the way other writers could leave them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/database.hpp"
#include "temp_dir.hpp"

namespace vkcm::test {

class DbFile {
 public:
  DbFile() : path_(temp_ / "vkcm.db") {
    auto db = db::open_database(path_);
    if (!db) ADD_FAILURE() << db.error();
  }
  const std::filesystem::path& path() const { return path_; }

  // A connection of the test's own, as a command or worker run holds one;
  // opened on first use and kept for the test.
  db::Connection& db() {
    if (!conn_) {
      auto opened = db::open_database(path_);
      if (!opened) ADD_FAILURE() << opened.error();
      else conn_ = std::move(*opened);
    }
    return conn_;
  }

  // Runs a batch on a connection of its own; the test fails on an error.
  void exec(const std::string& sql) const { exec_at(path_, sql); }

  static void exec_at(const std::filesystem::path& path, const std::string& sql) {
    auto db = db::open_database(path);
    ASSERT_TRUE(db.ok()) << db.error();
    char* message = nullptr;
    if (sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
      sqlite3_free(message);
    }
  }

  // The rows of a query as text: columns joined by '|', rows by ';', NULL as
  // "~", texts quoted so that the empty text and NULL differ.
  std::string rows(const std::string& sql) const { return rows_at(path_, sql); }

  static std::string rows_at(const std::filesystem::path& path, const std::string& sql) {
    auto db = db::open_database(path);
    if (!db) return "open failed: " + db.error();
    auto stmt = db::prepare(db->get(), sql);
    if (!stmt) return "prepare failed: " + stmt.error();
    std::string out;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      if (!out.empty()) out += ";";
      for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) {
        if (i) out += "|";
        switch (sqlite3_column_type(stmt->get(), i)) {
          case SQLITE_NULL: out += "~"; break;
          case SQLITE_TEXT:
            out += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), i))) + "'";
            break;
          default: out += reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), i)); break;
        }
      }
    }
    return out;
  }

 private:
  TempDir temp_;
  std::filesystem::path path_;
  db::Connection conn_;  // closed before the folder goes
};

inline bool is_db_error(const std::string& text) { return text.rfind("database error: ", 0) == 0; }

}  // namespace vkcm::test
