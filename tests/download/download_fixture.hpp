#pragma once
// Shared by the download and queue suites: files served by the local HTTPS
// test server, digests of expected bytes, event payloads, raw SQL.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "download/digests.hpp"
#include "lib/command_table.hpp"
#include "temp_dir.hpp"

namespace vkcm::test {

inline std::string sha256_hex(const std::string& bytes) {
  DigestState d(DigestState::Algorithm::Sha256);
  d.update(bytes);
  return hex_digest(d.finish());
}

inline std::string md5_hex(const std::string& bytes) {
  DigestState d(DigestState::Algorithm::Md5);
  d.update(bytes);
  return hex_digest(d.finish());
}

// Deterministic bytes that differ from offset to offset.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// An event payload as the page receives it (texts written in key order).
inline nlohmann::json payload_json(const Payload& payload) { return nlohmann::json::parse(to_json_text(payload)); }

inline void sql_exec(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = db::open_database(db_path);
  ASSERT_TRUE(db.ok()) << db.error();
  char* message = nullptr;
  if (sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (message ? message : "?");
    sqlite3_free(message);
  }
}

// The first column of the first row as text ("~" for NULL or no row).
inline std::string sql_text(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = db::open_database(db_path);
  if (!db) return "open failed";
  auto stmt = db::prepare(db->get(), sql);
  if (!stmt) return "prepare failed: " + stmt.error();
  if (sqlite3_step(stmt->get()) != SQLITE_ROW || sqlite3_column_type(stmt->get(), 0) == SQLITE_NULL) return "~";
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
}

// Collects lines (retry lines) from any thread.
struct LineSink {
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return lines;
  }
};

}  // namespace vkcm::test
