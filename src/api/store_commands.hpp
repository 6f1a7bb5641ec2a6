#pragma once
// The store commands: login and one-time code, the library, file and update
// lists, the online check, the direct-download link, cover art and the
// support-log upload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client_state.hpp"
#include "api/store_request.hpp"
#include "lib/command_table.hpp"
#include "lib/result.hpp"

namespace vkcm {

void register_api_commands(CommandTable& table);

// How long the online check waits for the site root's response head.
inline constexpr std::chrono::seconds kOnlineCheckTimeout{5};

// True when the site root answers with any status within the time-out,
// false on any network failure; an error only for an unparsable address.
Result<bool> api_is_online(const HttpClient& client, const std::string& site_root,
                           std::chrono::milliseconds timeout = kOnlineCheckTimeout);

// The store's page for downloading a library in the browser:
// site root + "dlg/cart/downloadvm.php?d={code}&s={server}&p={prodNum}".
Result<std::string> api_direct_download_link(const std::filesystem::path& db_path, const std::string& site_root,
                                             std::int64_t prod_num);

// Makes sure "covers/{prodNum}.png" exists in the data folder, fetching it
// from the store when missing. A failure is written to the support log
// ("COVER ERROR") and also returned.
Result<void> fetch_cover_art(const ApiClientState& api, const std::filesystem::path& data_dir, std::int64_t prod_num);

// The support log cut into frames of whole lines of at most
// kLogFrameLimit bytes (a longer line forms a frame of its own): the
// [begin, end) byte ranges in file order. An empty log is one empty frame.
inline constexpr std::size_t kLogFrameLimit = 7000;
std::vector<std::pair<std::size_t, std::size_t>> cut_log_frames(std::string_view log);

// A fresh multipart boundary: four random 64-bit numbers in 16 lower-case
// hex digits each, joined by "-".
std::string new_multipart_boundary();

// The multipart/form-data body of one frame: one part "logfile" with the
// file name "vm.log" and no Content-Type.
std::string log_frame_body(std::string_view boundary, std::string_view frame);

// Uploads the data folder's "vm.log" frame by frame; stops at the first
// frame that fails.
Result<void> send_log_file(const ApiClientState& api, const std::filesystem::path& data_dir, const ApiAuth& auth);

}  // namespace vkcm
