#pragma once
// What the core asks of the desktop shell. The GTK shell implements it for
// the real window; tests use a recording shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/payload.hpp"
#include "lib/result.hpp"

namespace vkcm {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its payload to the page. Any thread.
  virtual void emit(std::string_view event, const Payload& payload) = 0;

  // The per-user application data folder (not created here).
  virtual Result<std::filesystem::path> data_dir() = 0;

  // Starts the application again and ends this process.
  virtual void relaunch() = 0;

  // Folder picker titled "Select Folder". Blocks the calling (task) thread
  // until the user answers; none when the user cancels.
  virtual std::optional<std::string> pick_folder(const std::optional<std::string>& start_folder) = 0;

  // Desktop notification with a title and a body.
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;

  // Dock progress: a fraction 0..1, or none to remove the bar.
  virtual void set_progress(std::optional<double> fraction) = 0;

  // Hands a URI (https page, file:// folder) to the desktop's default
  // handler without waiting for it.
  virtual Result<void> open_uri(const std::string& uri) = 0;
};

}  // namespace vkcm
