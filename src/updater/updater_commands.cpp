/*
 * Connects the update service to the application's two commands. Each call builds its
 * configuration from the application context and the running executable, creates a fresh Updater
 * and asks the endpoint anew, so a download does not depend on an earlier check. Results become
 * UpdateStatus records, sent as ready JSON text both as the command's answer and as progress
 * events.
 */
#include "updater/updater_commands.hpp"

#include "lib/app_location.hpp"

namespace vkcm {
namespace updater {
namespace {

constexpr const char* kProgressEvent = "update://progress";

// The fallback applies to a missing key only. A key that is present with null or another type is
// an error, even for an optional field.
Result<std::string> string_field(const json& object, const char* key, bool required, const char* fallback = "") {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return std::string(fallback);
  }
  if (!it->is_string()) return fail(json_type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

// Stops at the first problem and returns no partial manifest. Within a platform entry the
// signature is read before the url, so an entry lacking both is reported for its signature.
Result<Manifest> read_manifest(const json& value) {
  if (!value.is_object()) return fail(json_type_mismatch(value, "struct Manifest"));
  Manifest m;
  auto version = string_field(value, "version", true);
  if (!version) return std::move(version).take_error();
  m.version = std::move(*version);
  auto notes = string_field(value, "notes", false);
  if (!notes) return std::move(notes).take_error();
  m.notes = std::move(*notes);
  // Unlike `notes`, this field may be null, which is treated like a missing one.
  if (auto it = value.find("pub_date"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail(json_type_mismatch(*it, "a string"));
    m.pub_date = it->get<std::string>();
  }
  // A manifest without this key reads as an empty map; check_for_update then reports that the
  // target has no release.
  if (auto it = value.find("platforms"); it != value.end()) {
    if (!it->is_object()) return fail(json_type_mismatch(*it, "a map"));
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return fail(json_type_mismatch(entry, "struct PlatformRelease"));
      auto signature = string_field(entry, "signature", true);
      if (!signature) return std::move(signature).take_error();
      auto url = string_field(entry, "url", true);
      if (!url) return std::move(url).take_error();
      m.platforms.emplace(key, PlatformRelease{std::move(*signature), std::move(*url)});
    }
  }
  return m;
}

// Fields not set here keep the defaults of UpdaterConfig: the size limits stay as declared and
// there is no before_swap hook. The executable's path supplies both the folder to replace and the
// file name expected in it.
Result<UpdaterConfig> updater_config(const AppContext& app) {
  auto exe = running_executable();
  if (!exe) return std::move(exe).take_error();
  UpdaterConfig c;
  c.endpoint = app.config.update_endpoint;
  c.pubkey = app.config.update_pubkey;
  c.current_version = app.config.version;
  c.target = target_key();
  c.ca_file = app.config.ca_file;
  c.install_dir = exe->parent_path();
  c.executable_name = exe->filename().string();
  return c;
}

Result<Updater> build_updater(const UpdaterConfig& config) {
  auto updater = Updater::build(config);
  if (!updater) return fail("cannot build the updater: " + updater.error());
  return updater;
}

// The manifest is read in full only when a newer version exists, so a malformed entry does not
// disturb an application that is up to date. When there is something newer, a missing entry for
// this platform is an error, not "up to date".
Result<UpdateStatus> check_for_update(const UpdaterConfig& config) {
  auto updater = build_updater(config);
  if (!updater) return std::move(updater).take_error();
  auto release = updater->check();
  if (!release) return fail("cannot check for an update: " + release.error());
  if (!*release) return make_update_status(UpToDate{});
  auto manifest = read_manifest((*release)->manifest);
  if (!manifest) return fail("cannot parse the update manifest: " + manifest.error());
  if (!manifest->platforms.count(config.target))
    return fail("the update manifest announces " + shown(manifest->version) + " but lists no release for " +
                config.target);
  return make_update_status(Available{manifest->version, manifest->notes});
}

// Uses the manifest that its own check just fetched. Between that check and an earlier
// check_for_update the endpoint may have changed, so the answer can be UpToDate although an update
// was offered before.
Result<UpdateStatus> download_update(Shell& shell, const UpdaterConfig& config) {
  auto updater = build_updater(config);
  if (!updater) return std::move(updater).take_error();
  auto release = updater->check();
  if (!release) return fail("cannot check for an update: " + release.error());
  if (!*release) return make_update_status(UpToDate{});

  // Pieces arrive as single sizes and are summed here, because the status carries a total: after
  // 1000 and 500 bytes of 3000 it reports 1500, shown as 50%. The lambda captures this by
  // reference, which works because it is called during download_and_install only.
  std::uint64_t downloaded = 0;
  auto progress = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    downloaded += piece;
    const UpdateStatus status = make_update_status(Downloading{downloaded, total});
    // An exception leaving this lambda would be caught by the download's sink, which stops the
    // transfer and reports it as cancelled.
    try {
      // Written as its text, so the page gets the record's key order.
      shell.emit(kProgressEvent, raw_json_answer(update_status_reply(status)));
    } catch (...) {
      // A lost progress event does not stop the download.
    }
  };
  if (auto r = updater->download_and_install(**release, progress); !r)
    return fail("cannot download the update: " + r.error());
  // The one status here that sets offersRestart: it is returned after the installation has
  // succeeded.
  return make_update_status(ReadyToRestart{}, true);
}

}  // namespace updater

namespace {

// Sends the text already serialized in the record's key order, so command answers and progress
// events have the same form.
CommandResult answer(Result<updater::UpdateStatus> status) {
  if (!status) return std::move(status).take_error();
  return raw_json_answer(updater::update_status_reply(*status));
}

}  // namespace

void register_updater_commands(CommandTable& table) {
  // Learn the install location now, before any update can replace it.
  (void)running_executable();

  // A failure to find the executable gets the same prefix as a failure in build_updater, so both
  // read alike to the user.
  table.add({"check_for_update", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               auto config = updater::updater_config(call.app());
               if (!config) return fail("cannot build the updater: " + config.error());
               return answer(updater::check_for_update(*config));
             }});
  table.add({"download_update", CommandMode::Task, [](CommandCall& call) -> CommandResult {
               auto config = updater::updater_config(call.app());
               if (!config) return fail("cannot build the updater: " + config.error());
               return answer(updater::download_update(call.shell(), *config));
             }});
}

}  // namespace vkcm
