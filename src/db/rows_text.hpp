#pragma once
// Rows written straight from a statement to the JSON text of the answer,
// without building a JSON tree first. The text is byte for byte what
// query_to_json's value serialises to.
#include <string>
#include <string_view>
#include <vector>

#include "db/statements.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

Result<std::string> query_to_json_text(sqlite3* db, std::string_view sql, const std::vector<SqlParam>& params);

}  // namespace vkcm::db
