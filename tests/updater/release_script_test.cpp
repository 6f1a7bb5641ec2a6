// The project's release script: its archive, signature and manifest are
// what the updater installs.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording_shell.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "update_fixtures.hpp"
#include "updater/minisign.hpp"
#include "updater/updater_commands.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;

// Walks one release from key to installed program: make a key, stage 2.1.0, run the script, unpack
// and verify its archive by hand, then let an installed 2.0.0 find and install it from the test
// server.
TEST(ReleaseScript, BuildsASignedReleaseThatInstalls) {
  test::TestServer server;
  test::TempDir dir;
  int code = -1;
  test::run_program({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (dir / "release.pub").string(), "-s",
                     (dir / "release.key").string()},
                    &code);
  ASSERT_EQ(code, 0);

  const fs::path staged = dir / "stage";
  test::write_app_folder(staged, "2.1.0");
  // The script writes straight into the folder the server publishes, so the base URL passed below
  // and the manifest endpoint further down both lead to these files.
  const fs::path out = server.files_root() / "downloads";
  // The quotes in the notes have to survive the JSON manifest; they are compared again after the
  // update check. The platform is this machine's, as the updater configured below asks for the
  // same target_key().
  std::string printed = test::run_program(
      {"/bin/bash", VKCM_SOURCE_DIR "/scripts/make-release.sh", "--app-dir", staged.string(), "--key",
       (dir / "release.key").string(), "--out", out.string(), "--version", "2.1.0", "--notes", "New \"things\"",
       "--base-url", server.file_url("downloads") + "/", "--platform", target_key()},
      &code);
  ASSERT_EQ(code, 0) << printed;
  const std::string archive_name = "velmora-manager-2.1.0-" + target_key() + ".tar.gz";
  EXPECT_TRUE(fs::exists(out / archive_name));
  EXPECT_TRUE(fs::exists(out / (archive_name + ".minisig")));

  // Unpacked where users unpack downloads, it makes a folder of its own and
  // touches nothing else there; that folder is all the release's.
  const fs::path downloads = dir / "Downloads";
  test::write_file(downloads / "thesis.pdf", "the user's own");
  test::run_program({"/bin/tar", "-xzf", (out / archive_name).string(), "-C", downloads.string()}, &code);
  ASSERT_EQ(code, 0);
  const fs::path unpacked = downloads / ("velmora-manager-2.1.0-" + target_key());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"thesis.pdf", unpacked.filename().string()}));
  EXPECT_EQ(test::read_file(downloads / "thesis.pdf"), "the user's own");
  auto own = read_release_files(unpacked, "velmora-manager");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_TRUE(own->listed);
  // Three files are listed: the program, unrar and the resource. The marker and the list itself
  // are not among them, yet neither may show up as foreign below.
  EXPECT_EQ(own->files.size(), test::app_files("2.1.0").size());
  auto foreign = foreign_entries(unpacked, *own);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_EQ(*foreign, std::vector<std::string>{});

  // The minisign tool accepts the signature with the public key.
  test::run_program({"/usr/bin/minisign", "-V", "-q", "-p", (dir / "release.pub").string(), "-m",
                     (out / archive_name).string()},
                    &code);
  // Without -x the tool looks for the signature at the archive's name plus ".minisig", so this
  // also checks the name the script gave it.
  EXPECT_EQ(code, 0);

  const fs::path app = dir / "installed" / "velmora-manager";
  // The installed copy is older than the release, so there is an update to offer.
  test::write_app_folder(app, "2.0.0");
  UpdaterConfig config;
  config.endpoint = server.file_url("downloads/latest.json");
  // The configured key is the base64 of the whole key file, comment line included, not just its
  // second line.
  config.pubkey = base64_encode(test::read_file(dir / "release.pub"));
  config.current_version = "2.0.0";
  config.target = target_key();
  config.ca_file = server.ca_file().string();
  config.install_dir = app;
  config.executable_name = "velmora-manager";

  auto checked = check_for_update(config);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(update_status_reply(*checked),
            update_status_reply(make_update_status(Available{"2.1.0", "New \"things\""})));

  test::RecordingShell shell;
  // This call installs as well as downloads: the checks below read the new version from the
  // application folder with no further step.
  auto r = download_update(shell, config);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->offersRestart);
  // The folder as staged, with the marker and the list the script writes.
  EXPECT_EQ(test::read_file(app / ".velmora-release"), "velmora-manager 2.1.0 " + target_key() + "\n");
  EXPECT_EQ(test::read_file(app / kReleaseFileList), test::file_list(test::app_files("2.1.0")));
  // Snapshots compare modes as well as contents, including the mode of the folder itself. The
  // marker was checked on its own above and is dropped from both sides; the file list stays in.
  auto installed = test::snapshot(app), expected = test::snapshot(staged);
  installed.erase(".velmora-release");
  expected.erase(".velmora-release");
  EXPECT_EQ(installed, expected);
  // Running the installed program shows that it kept its executable bit through packing and
  // unpacking and that it is the new version.
  EXPECT_EQ(test::run_program({(app / "velmora-manager").string()}), "velmora-manager 2.1.0\n");
}

// A link in the staged folder must stop the release: the script has to exit with an error and
// leave no latest.json, the manifest an updater would read to find it.
TEST(ReleaseScript, RefusesAFolderWithALink) {
  test::TempDir dir;
  test::write_app_folder(dir / "stage", "2.1.0");
  fs::create_symlink("/etc", dir / "stage" / "etc");
  test::write_file(dir / "key", "not used");
  int code = -1;
  test::run_program({"/bin/bash", VKCM_SOURCE_DIR "/scripts/make-release.sh", "--app-dir", (dir / "stage").string(),
                     "--key", (dir / "key").string(), "--out", (dir / "out").string(), "--version", "2.1.0",
                     "--base-url", "https://127.0.0.1/x", "--platform", "linux-x86_64"},
                    &code);
  EXPECT_NE(code, 0);
  EXPECT_FALSE(fs::exists(dir / "out" / "latest.json"));
}

}  // namespace
}  // namespace vkcm::updater
