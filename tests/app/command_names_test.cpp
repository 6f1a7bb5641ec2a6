/*
 * Compares the command table of a CommandHarness with a fixed list of names, in both directions:
 * each listed name must be in the table, and the equal count leaves no room for a further one.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"

using vkcm::test::CommandHarness;

// The page's whole command interface: every name answers, spelled exactly.
TEST(CommandNames, TheTableHoldsEveryCommandOfThePage) {
  const char* names[] = {
      "greet", "read_eula", "get_preferences", "set_preferences", "download_location_preference",
      "download_servers", "get_saved_password", "set_saved_password", "log_message", "open_url", "open_path",
      "path_exists", "set_progress", "userdata_dir", "show_directory_dialog", "restart_app", "db_get_meta",
      "db_set_meta", "db_get_libmeta", "db_set_libmeta", "db_get_libraries", "db_get_files", "db_set_file_status",
      "db_set_library_install_location", "db_upsert_libraries", "db_upsert_files", "download_library",
      "pause_downloads", "resume_downloads", "downloads_paused", "downloads_in_progress", "is_downloading",
      "remove_from_downloads", "start_download", "cancel_download", "resume_pending_downloads", "list_archive",
      "extract_archive", "read_version_file", "mark_installed", "api_login", "api_login_raw", "api_verify_otp",
      "api_resend_otp", "api_get_libs", "api_get_download_files", "api_get_update_files", "api_is_online",
      "api_direct_download_link", "fetch_cover_art", "send_log_file", "check_for_update", "download_update",
      // Before a retry or an update, the library's rows follow the store's list.
      "refresh_library_files"};
  CommandHarness h;
  // Guards the list itself, so that a name dropped here by mistake is noticed.
  EXPECT_EQ(std::size(names), 54u);
  for (const char* name : names) EXPECT_TRUE(h.table().has(name)) << name;
  // With 54 different names found above, a table of 54 entries holds nothing else. A new command
  // therefore needs its name in the list and both counts raised.
  EXPECT_EQ(h.table().size(), 54u);
}
