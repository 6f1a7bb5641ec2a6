#pragma once
// Rows as JSON for the page, and the per-library key/value writer.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statements.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

// Runs a query and answers its rows as JSON objects keyed by column name
// (members in byte order of their names): NULL as null, INTEGER as an
// integer, REAL as a number (null when not finite), TEXT as a string (text
// that is not UTF-8 fails the query), BLOB as an array of byte values.
Result<nlohmann::json> query_to_json(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params);

// Keeps one row per (product, key) in `libmeta`: updates an existing pair's
// rows, inserts a new pair. One write transaction.
Result<void> upsert_libmeta(Connection& db, std::int64_t prod_num, std::string_view key, std::string_view value);

}  // namespace vkcm::db
