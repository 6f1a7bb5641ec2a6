#pragma once
// The library and file records that the page stores, their readers and the
// upserts that store a whole list in one transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite_handle.hpp"
#include "lib/result.hpp"

namespace vkcm::db {

// One library as the page sends it (member order = the array form's order).
// Texts are views into the JSON list they were read from.
struct LibraryInput {
  std::int64_t prod_num = 0;
  std::optional<std::string_view> prod_name;
  std::optional<std::int64_t> date;
  std::optional<std::string_view> serial_no;
  std::optional<std::string_view> download_code;
  std::optional<std::string_view> prod_version;
  std::optional<std::int64_t> discontinued;
  std::optional<std::string_view> display_version;
  std::optional<std::string_view> nicnt_name;
  std::optional<std::string_view> change_log;
};

// One download file as the page sends it; texts are views into its list.
struct FileInput {
  std::string_view file_id;
  std::optional<std::string_view> file_title;
  std::optional<std::int64_t> filesize;
  std::optional<std::string_view> download_url;
  std::optional<std::string_view> md5_checksum;
  std::optional<std::string_view> sha256_checksum;
  std::optional<std::int64_t> first_file;
  std::int64_t product_id = 0;
  std::optional<std::string_view> type;
};

// Read an array of records, each an object or an array of all its values in
// member order. The error is the reader's description (for example
// "missing field `prod_num`"), for the command's argument error. The records
// refer to the list's texts: the list must outlive them.
Result<std::vector<LibraryInput>> read_library_inputs(const nlohmann::json& libs);
Result<std::vector<FileInput>> read_file_inputs(const nlohmann::json& files);

// Stores the libraries for the account in one write transaction; answers the
// number of records.
Result<std::int64_t> upsert_libraries(Connection& db, std::int64_t account, const std::vector<LibraryInput>& records);

// Stores the files for the account in one write transaction; answers the
// number of records. A status word (not empty) marks the listed files and
// their libraries; update-only leaves file ids that are not stored alone.
Result<std::int64_t> upsert_files(Connection& db, std::int64_t account, const std::vector<FileInput>& records,
                                  const std::optional<std::string>& status, bool update_only);

// Stores the files inside the caller's transaction, `statuses[i]` being the
// status of `records[i]`, new or stored. Products and accounts of stored
// files stay as they are.
Result<void> store_files_each_with_status(Connection& db, std::int64_t account, const std::vector<FileInput>& records,
                                          const std::vector<std::string>& statuses);

}  // namespace vkcm::db
