// The two update commands against a local HTTPS update server: the manifest
// reading, the version comparison, the signed download with its progress
// events, and the refusals that leave the installed application untouched.
#include <gtest/gtest.h>

#include <future>

#include "command_harness.hpp"
#include "lib/command_table.hpp"
#include "recording_shell.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "update_fixtures.hpp"
#include "updater/minisign.hpp"
#include "updater/updater_commands.hpp"

namespace vkcm::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ArchiveEntry;

// Runs the check and download commands against a local HTTPS server and a small application folder
// in a temporary directory, then compares replies, error texts, progress events and the files on
// disk. A test builds a release, which puts the archive on the server at once, and calls publish
// to announce it; the commands see the manifest published last. config() joins the parts: the
// server's manifest, the test key's public half and the folder to be replaced. The request log and
// the event list grow through a test, so checks that expect none must come before a download.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "velmora-manager";
    test::write_app_folder(app, "2.0.0");
    // Taken after the folder is written, so it is the reference expect_untouched compares with. A
    // test that rewrites the folder has to take it again.
    before = test::snapshot(app);
  }

  // Builds a fresh configuration on each call, so a test can spoil its own copy without touching
  // the next call's.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server.file_url("downloads/latest.json");
    c.pubkey = key.pubkey_base64();
    c.current_version = "2.0.0";
    c.target = target_key();
    // Without the server's own CA file the TLS handshake is refused, as
    // EndpointFailuresAreCheckFailures shows by clearing it.
    c.ca_file = server.ca_file().string();
    c.install_dir = app;
    c.executable_name = "velmora-manager";
    return c;
  }

  // Overwrites the one manifest file the endpoint names, so a loop can publish case after case and
  // each call reads the newest.
  void publish(const json& manifest) const {
    test::write_file(server.files_root() / "downloads" / "latest.json", manifest.dump());
  }

  // Publishes `archive` with the signature text and answers the manifest
  // that announces it for this platform (and a second platform).
  json release(const std::string& version, const std::string& archive, const std::string& signature) const {
    // Each release gets a file of its own.
    const std::string name =
        "releases/velmora-manager-" + version + "-" + std::to_string(++published_) + ".tar.gz";
    // The archive is in place from here on, even if the manifest is never published. Tables of
    // cases call this many times with version 2.1.0 before the first case runs; with a shared name
    // the last archive would replace the earlier ones. The counter gives names such as
    // velmora-manager-2.1.0-3.tar.gz.
    test::write_file(server.files_root() / name, archive);
    // The manifest carries the whole signature text in base64, so a test that wants invalid base64
    // has to overwrite the field afterwards.
    json entry = {{"url", server.file_url(name)}, {"signature", base64_encode(signature)}};
    return {{"version", version},
            {"notes", "Faster downloads."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{target_key(), entry}, {"windows-x86_64", entry}}}};
  }

  // The good case: the version in the archive, in the signature and in the manifest is the same
  // one, which is what the updater insists on before it installs.
  json signed_release(const std::string& version) const {
    const std::string archive = test::make_tar_gz(test::app_entries(version));
    return release(version, archive, key.sign_release(archive, version));
  }

  // Each version, published, is answered upToDate by both commands, and no
  // archive is asked for.
  void expect_up_to_date_for(std::initializer_list<const char*> versions) {
    // Each version gets a correctly signed release, so a refusal for a bad signature cannot pass
    // for an upToDate answer.
    for (const char* version : versions) {
      publish(signed_release(version));
      for (int command = 0; command < 2; ++command) {
        auto r = command == 0 ? check_for_update(config()) : download_update(shell, config());
        // A failed ASSERT leaves just this helper, not the test that called it, so the caller's
        // later checks still run.
        ASSERT_TRUE(r.ok()) << version << ": " << r.error();
        EXPECT_EQ(update_status_reply(*r), update_status_reply(make_update_status(UpToDate{}))) << version;
      }
    }
    // Counts from the start of the test, not of this helper; call the helper before anything that
    // downloads an archive.
    EXPECT_EQ(archive_requests(), 0u);
  }

  // Looks for the release folder at the very start of the path (find gives 0), so requests for the
  // manifest under downloads are not counted.
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r["path"].get<std::string>().find("/files/releases/") == 0) ++n;
    return n;
  }

  // Two checks are needed: the snapshot shows that the application folder is unchanged, and the
  // count shows that nothing was left beside it. The single entry allowed in the temporary
  // directory is the application folder itself; a forgotten download or unpacking folder there
  // would make it two.
  void expect_untouched() const {
    EXPECT_EQ(test::snapshot(app), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }

  // GoogleTest makes a new fixture object for each test, so the server's log, the directory, the
  // key and the recorded events start afresh.
  test::TestServer server;
  test::TempDir dir;
  fs::path app;
  std::map<std::string, std::string> before;
  test::TestKey key;
  test::RecordingShell shell;
  // Mutable because release() is const but has to number its files.
  mutable int published_ = 0;
};

// The server path of a manifest's release for this platform.
std::string release_path(const json& manifest, const test::TestServer& server) {
  const std::string url = manifest["platforms"][target_key()]["url"];
  return url.substr(server.base_url().size() - 1);
}

// Each row publishes one manifest and runs the check alone. Rows with a bad version and no
// platforms expect the version error, so the version is judged before the platform is looked up.
// Long texts are cut after 120 characters: "3.0.0-" is 6 and 114 letters follow, then the
// ellipsis. The version with 200 letters b has 206 bytes, under the limit of 256, so it passes as
// a version and fails at the platform lookup. The row with control characters gives its length,
// 11, because a plain C string would end at the NUL.
TEST_F(UpdateServiceTest, ManifestReadingTable) {
  const std::string target = target_key();
  const json entry = {{"url", "https://127.0.0.1/x"}, {"signature", "c2ln"}};
  struct Case {
    const char* what;
    json manifest;
    // Holds either kind of outcome in one field, told apart by the prefix; no expected error text
    // may therefore begin with "available:".
    std::string answer;  // the error text, or "available:<notes>"
  } cases[] = {
      {"complete", {{"version", "2.1.0"}, {"notes", "n"}, {"platforms", {{target, entry}}}}, "available:n"},
      {"notes absent", {{"version", "2.1.0"}, {"platforms", {{target, entry}}}}, "available:"},
      {"pub_date null, extra keys", {{"version", "2.1.0"}, {"pub_date", nullptr}, {"x", 1}, {"platforms", {{target, entry}}}},
       "available:"},
      {"notes null", {{"version", "2.1.0"}, {"notes", nullptr}, {"platforms", {{target, entry}}}},
       "cannot parse the update manifest: invalid type: null, expected a string"},
      {"pub_date a number", {{"version", "2.1.0"}, {"pub_date", 5}, {"platforms", {{target, entry}}}},
       "cannot parse the update manifest: invalid type: integer, expected a string"},
      {"another platform's entry lacks url",
       {{"version", "2.1.0"}, {"platforms", {{target, entry}, {"linux-other", {{"signature", "s"}}}}}},
       "cannot parse the update manifest: missing field `url`"},
      {"another platform's entry is no object",
       {{"version", "2.1.0"}, {"platforms", {{target, entry}, {"linux-other", "x"}}}},
       "cannot parse the update manifest: invalid type: string, expected struct PlatformRelease"},
      {"no entry for this platform", {{"version", "2.1.0"}, {"platforms", {{"windows-x86_64", entry}}}},
       "the update manifest announces 2.1.0 but lists no release for " + target},
      {"no platforms", {{"version", "2.1.0"}}, "the update manifest announces 2.1.0 but lists no release for " + target},
      {"version missing", {{"notes", "n"}}, "cannot check for an update: the update manifest has no field `version`"},
      {"version not semantic", {{"version", "two"}},
       "cannot check for an update: the update manifest's version two is not a semantic version"},
      {"not an object", json::array({1}), "cannot check for an update: the update manifest is not a JSON object"},
      // Texts from the manifest reach the dialog escaped and cut.
      {"version of 200 KB", {{"version", "3.0.0-" + std::string(200 * 1024, 'a')}},
       "cannot check for an update: the update manifest's version 3.0.0-" + std::string(114, 'a') +
           "\u2026 is longer than 256 bytes"},
      {"version with ESC, NUL and LF", {{"version", std::string("2.1.0\x1b[2J\0\n", 11)}},
       "cannot check for an update: the update manifest's version 2.1.0\\x1b[2J\\x00\\x0a is not a semantic "
       "version"},
      {"no entry for a long version", {{"version", "2.1.0-" + std::string(200, 'b')}, {"platforms", json::object()}},
       "the update manifest announces 2.1.0-" + std::string(114, 'b') + "\u2026 but lists no release for " + target},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    auto r = check_for_update(config());
    // rfind with position 0 can match at the start only, which makes it a prefix test. The prefix
    // has 10 characters, so substr(10) of "available:n" is "n", and of "available:" the empty
    // notes.
    if (c.answer.rfind("available:", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      // The version is fixed here, so a row that expects success has to announce 2.1.0.
      EXPECT_EQ(update_status_reply(*r),
                update_status_reply(make_update_status(Available{"2.1.0", c.answer.substr(10)})))
          << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.answer) << c.what;
    }
  }
  EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(UpdateServiceTest, SameOrOlderVersionIsUpToDateAndNothingIsDownloaded) {
  // By semantic version precedence 2.0.0-rc.1 comes before 2.0.0, and the build part of
  // 2.0.0+build.5 does not count, which makes it equal to the running version.
  expect_up_to_date_for({"2.0.0", "1.9.9", "2.0.0-rc.1", "2.0.0+build.5"});
  EXPECT_TRUE(shell.events().empty());
  expect_untouched();
}

TEST_F(UpdateServiceTest, NewerReleaseIsDownloadedVerifiedAndInstalled) {
  // A release big enough to arrive in several pieces.
  auto entries = test::app_entries("2.1.0");
  // 3 << 20 is 3145728 bytes. The content must not compress well: left as zeros it would shrink to
  // a few kilobytes and could arrive in a single piece, which would fail the check for at least
  // two events.
  std::string blob(3 << 20, '\0');
  // Takes bits 13 to 20 of the product as the byte, so the content varies but is the same on each
  // run. For i = 1 the product shifted right by 13 is 324027, whose low eight bits are 187.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  entries.push_back({ArchiveEntry::File, "resources/samples.bin", blob});
  auto files = test::app_files("2.1.0");
  files["resources/samples.bin"] = blob;
  // The extra file has to be in both the entries and the file map before this call, and the
  // archive has to be packed after it, so that the release's file list and its contents agree.
  test::set_file_list(entries, files);
  const std::string archive = test::make_tar_gz(entries);
  const json manifest = release("2.1.0", archive, key.sign_release(archive, "2.1.0"));
  publish(manifest);

  // The check runs first and must not fetch the archive; the single request counted at the end
  // belongs to the download.
  auto checked = check_for_update(config());
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(update_status_reply(*checked),
            update_status_reply(make_update_status(Available{"2.1.0", "Faster downloads."})));

  auto r = download_update(shell, config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(update_status_reply(*r),
            R"({"state":{"state":"readyToRestart"},"message":"The update is installed. Restart the Velmora Manager to finish.","offersRestart":true})");

  // Starting the program from its installed path shows more than a comparison of bytes would: the
  // new file is in place and can be executed.
  EXPECT_EQ(test::run_program({(app / "velmora-manager").string()}), "velmora-manager 2.1.0\n");
  EXPECT_EQ(test::read_file(app / "resources" / "samples.bin"), blob);
  std::size_t entries_beside = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries_beside;
  EXPECT_EQ(entries_beside, 1u);

  // One event per piece, counting up to the whole file.
  auto events = shell.events_named("update://progress");
  // With a single event the rising count in the loop would prove nothing.
  ASSERT_GE(events.size(), 2u);
  // Starts at 0 and is compared with greater-than, so an event that reports no bytes or repeats a
  // count fails.
  std::uint64_t last = 0;
  for (const auto& e : events) {
    const json payload = json::parse(to_json_text(e.payload));
    const auto& state = payload["state"];
    EXPECT_EQ(state["state"], "downloading");
    EXPECT_EQ(state["total"], archive.size());
    EXPECT_GT(state["downloaded"].get<std::uint64_t>(), last);
    // Updated before the message check below, which builds the expected text from this event's own
    // count.
    last = state["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(payload["offersRestart"], false);
    EXPECT_EQ(payload["message"], update_status_message(Downloading{last, archive.size()}));
  }
  EXPECT_EQ(last, archive.size());
  // The page receives the record's text in its key order.
  EXPECT_EQ(to_json_text(events.back().payload),
            "{\"state\":{\"state\":\"downloading\",\"downloaded\":" + std::to_string(archive.size()) +
                ",\"total\":" + std::to_string(archive.size()) +
                "},\"message\":\"Downloading the update\u2026 100%\",\"offersRestart\":false}");

  auto requests = server.requests_to(release_path(manifest, server));
  ASSERT_EQ(requests.size(), 1u);
  // The header is read from the archive's request, not from the manifest's.
  EXPECT_EQ(test::TestServer::header(requests[0], "Accept"), "application/octet-stream");
}

// The download reads only this platform's entry; another platform's broken
// entry (which fails the dialog's check) does not stop it.
TEST_F(UpdateServiceTest, DownloadReadsOnlyThisPlatformsEntry) {
  json manifest = signed_release("2.1.0");
  manifest["platforms"]["linux-other"] = {{"signature", "s"}};
  // A second reason for the check to fail, next to the entry without url: the check refuses null
  // notes, while the download does not need the notes.
  manifest["notes"] = nullptr;
  publish(manifest);
  EXPECT_FALSE(check_for_update(config()).ok());
  auto r = download_update(shell, config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::run_program({(app / "velmora-manager").string()}), "velmora-manager 2.1.0\n");
}

// The unsafe archives are signed with the right key, so they pass the signature check and it is
// the unpacking rules that have to refuse them. The other rows fail earlier: at the platform
// lookup, at the transfer or at the signature.
TEST_F(UpdateServiceTest, RefusedReleasesLeaveTheInstalledApplicationAlone) {
  const std::string archive = test::make_tar_gz(test::app_entries("2.1.0"));
  const std::string sig = key.sign_release(archive, "2.1.0");
  test::TestKey other;
  auto hostile = test::app_entries("2.1.0");
  hostile.push_back({ArchiveEntry::File, "../escaped", "x"});
  const std::string hostile_archive = test::make_tar_gz(hostile);
  auto symlinked = test::app_entries("2.1.0");
  symlinked.push_back({ArchiveEntry::Symlink, "resources/out", "../../.."});
  const std::string symlinked_archive = test::make_tar_gz(symlinked);
  auto absolute = test::app_entries("2.1.0");
  // The absolute path points into the temporary directory, so a file written there would show up
  // in expect_untouched and in the check after the loop.
  absolute.push_back({ArchiveEntry::File, (dir.path() / "absolute-escape").string(), "x"});
  const std::string absolute_archive = test::make_tar_gz(absolute);

  struct Case {
    const char* what;
    json manifest;
    // Kept apart from the manifest because the path it applies to is known only from the release's
    // generated name; the loop fills it in.
    json fault;  // a server fault for the release's path, or null
    std::string error_part;
  } cases[] = {
      {"tampered archive", release("2.1.0", archive, sig),
       {{"mode", "corrupt"}},
       "the signature does not match the downloaded file"},
      {"wrong key", release("2.1.0", archive, other.sign_release(archive, "2.1.0")), nullptr,
       "the signature was made with key"},
      {"truncated signature", release("2.1.0", archive, sig.substr(0, sig.size() - 30)), nullptr,
       "the global signature line is malformed"},
      {"signature not base64", [&] {
         // release() encodes whatever signature it is given, so the invalid text has to be put in
         // after it returns.
         json m = release("2.1.0", archive, sig);
         m["platforms"][target_key()]["signature"] = "%%%";
         return m;
       }(), nullptr, "the release signature is not valid base64"},
      {"hostile archive ../", release("2.1.0", hostile_archive, key.sign_release(hostile_archive, "2.1.0")), nullptr,
       "not a plain file or folder with a relative name: ../escaped"},
      {"hostile archive symlink out",
       release("2.1.0", symlinked_archive, key.sign_release(symlinked_archive, "2.1.0")), nullptr,
       "not a plain file or folder with a relative name: resources/out"},
      {"hostile archive absolute path",
       release("2.1.0", absolute_archive, key.sign_release(absolute_archive, "2.1.0")), nullptr,
       "not a plain file or folder with a relative name: /"},
      {"missing archive", release("2.1.0", archive, sig),
       {{"mode", "status"}, {"status", 404}},
       "Download request failed with status: 404 Not Found"},
      {"no entry for this platform", {{"version", "2.1.0"}, {"platforms", json::object()}}, nullptr,
       "the update manifest lists no release for " + target_key()},
  };
  for (const auto& c : cases) {
    // Drops the previous case's rule, so that a case without a fault meets a server that behaves
    // normally.
    server.clear_faults();
    publish(c.manifest);
    if (!c.fault.is_null()) {
      json rule = c.fault;
      // Limits the fault to the archive. The manifest still arrives intact, and the error comes
      // from the release itself.
      rule["path"] = release_path(c.manifest, server);
      server.add_fault(rule);
    }
    auto r = download_update(shell, config());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind("cannot download the update: ", 0), 0u) << c.what << ": " << r.error();
    // Just a part is compared, since some messages go on with changing text such as key ids or
    // temporary paths.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    expect_untouched();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "absolute-escape"));
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  // The signature is checked after the whole file arrived.
  EXPECT_FALSE(shell.events_named("update://progress").empty());
}

// Genuine releases, signed with the trusted key, that are not the announced
// 2.1.0 for this platform: what the signature vouches for is compared before
// anything is unpacked, and the unpacked marker must agree with it.
TEST_F(UpdateServiceTest, SignedReleaseOtherThanTheAnnouncedOneIsRefused) {
  const std::string target = target_key();
  // The manifest announces 2.1.0 in each case; the version and platform inside the archive and the
  // signed comment are set separately, so either one can disagree. The signature itself is valid
  // throughout.
  auto signed_as = [&](const std::string& archive_version, const std::string& archive_platform,
                       const std::string& comment) {
    const std::string archive = test::make_tar_gz(test::app_entries(archive_version, archive_platform));
    return release("2.1.0", archive, key.sign(archive, true, comment));
  };
  auto line = [](const std::string& version, const std::string& platform) {
    return release_identity_line({version, platform});
  };
  struct Case {
    const char* what;
    json manifest;
    // The whole text is compared, which also fixes the order of the checks: the older release is
    // wrong in both comment and marker, and the comment is the one reported. The marker's message
    // appears only where the comment is right. The row 2.1.0-rc.1 shows that the version must
    // equal the announced one; being newer than 2.0.0 is not enough.
    std::string error;
  } cases[] = {
      {"an older release", signed_as("1.0.0", target, line("1.0.0", target)),
       "the release signature's trusted comment names version 1.0.0, but version 2.1.0 was announced"},
      {"the running release", signed_as("2.0.0", target, line("2.0.0", target)),
       "the release signature's trusted comment names version 2.0.0, but version 2.1.0 was announced"},
      {"a pre-release of the announced version", signed_as("2.1.0-rc.1", target, line("2.1.0-rc.1", target)),
       "the release signature's trusted comment names version 2.1.0-rc.1, but version 2.1.0 was announced"},
      {"another platform", signed_as("2.1.0", "linux-other", line("2.1.0", "linux-other")),
       "the release signature's trusted comment names the platform linux-other, but this is " + target},
      {"another application", signed_as("2.1.0", target, "velmora-helper 2.1.0 " + target),
       "the release signature's trusted comment names the application velmora-helper, not velmora-manager"},
      {"a comment that names no release", signed_as("2.1.0", target, "timestamp:1765000000\tfile:x.tar.gz"),
       "the release signature's trusted comment \"timestamp:1765000000\\x09file:x.tar.gz\" does not name an "
       "application, a version and a platform"},
      {"a marker of an older release", signed_as("1.0.0", target, line("2.1.0", target)),
       "the release marker .velmora-release names version 1.0.0, but version 2.1.0 was announced"},
      {"a marker of another platform", signed_as("2.1.0", "linux-other", line("2.1.0", target)),
       "the release marker .velmora-release names the platform linux-other, but this is " + target},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    auto r = download_update(shell, config());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "cannot download the update: " + c.error) << c.what;
    expect_untouched();
  }
  EXPECT_EQ(test::run_program({(app / "velmora-manager").string()}), "velmora-manager 2.0.0\n");
}

// 2.2.0 installed and waiting for a restart while 2.0.0 runs: 2.1.0, or
// 2.2.0 again, is not offered and not downloaded.
TEST_F(UpdateServiceTest, ReleaseNotNewerThanTheOneOnDiskIsNotOffered) {
  fs::remove_all(app);
  test::write_app_folder(app, "2.2.0");
  // The snapshot from SetUp shows 2.0.0, so expect_untouched would fail without a new one.
  // config() still gives 2.0.0 as the running version.
  before = test::snapshot(app);
  // 2.1.0 is newer than the running 2.0.0 but older than 2.2.0 on disk, so comparing with the
  // running version alone would offer it. This has to come before the 2.3.0 download, which adds
  // an archive request.
  expect_up_to_date_for({"2.1.0", "2.2.0"});
  expect_untouched();
  publish(signed_release("2.3.0"));
  auto r = download_update(shell, config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::run_program({(app / "velmora-manager").string()}), "velmora-manager 2.3.0\n");
}

// Whoever hands the updater a release, it never installs one that is not
// newer than the running version, and does not even download it.
TEST_F(UpdateServiceTest, ReleaseNotNewerThanTheRunningOneIsNeverInstalled) {
  // Calls the updater directly and so goes round the comparison the commands make first; the
  // updater has to refuse by itself.
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater.ok()) << updater.error();
  for (const char* version : {"1.0.0", "2.0.0", "2.0.0-rc.1"}) {
    // signed_release puts a real, well signed archive on the server, so the count of zero requests
    // below means that none was asked for, not that none was there.
    auto r = updater->download_and_install(Release{version, signed_release(version)}, {});
    ASSERT_FALSE(r.ok()) << version;
    EXPECT_EQ(r.error(), std::string("the release ") + version + " is not newer than the running version 2.0.0");
  }
  EXPECT_EQ(archive_requests(), 0u);
  expect_untouched();
}

TEST_F(UpdateServiceTest, DownloadLargerThanTheLimitIsRefused) {
  publish(signed_release("2.1.0"));
  auto c = config();
  // Far below the archive's size, so the transfer has to be given up; the limit is a field of the
  // configuration and is quoted in the error.
  c.max_download_bytes = 100;
  auto r = download_update(shell, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot download the update: the release is larger than the limit of 100 bytes");
  expect_untouched();
}

TEST_F(UpdateServiceTest, UnusableConfigurationRefusesEveryUpdate) {
  publish(signed_release("2.1.0"));
  struct Case {
    const char* what;
    // Spoils one field of a good configuration. The malformed key keeps 100 characters, a multiple
    // of 4, so the outer base64 still decodes, to 75 bytes, and the cut falls in the key line
    // inside it. In the endpoint row the five letters of "https" give way to "http".
    std::function<void(UpdaterConfig&)> change;
    std::string error;
  } cases[] = {
      {"empty key", [](UpdaterConfig& c) { c.pubkey.clear(); },
       "cannot build the updater: the update public key is not usable: no public key is configured"},
      {"malformed key", [](UpdaterConfig& c) { c.pubkey = c.pubkey.substr(0, 100); },
       "cannot build the updater: the update public key is not usable: the key line is not valid base64"},
      {"plain http endpoint",
       [](UpdaterConfig& c) { c.endpoint.replace(0, 5, "http"); },
       "cannot build the updater: the update endpoint is not an https URL"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.change(cfg);
    for (int command = 0; command < 2; ++command) {
      auto r = command == 0 ? check_for_update(cfg) : download_update(shell, cfg);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // A manifest was published and could have been fetched, so an empty log shows that the
  // configuration is refused before the network is used.
  EXPECT_TRUE(server.requests_to("/files/downloads/latest.json").empty());
  expect_untouched();
}

TEST_F(UpdateServiceTest, EndpointFailuresAreCheckFailures) {
  publish(signed_release("2.1.0"));
  server.add_fault({{"path", "/files/downloads/latest.json"}, {"mode", "status"}, {"status", 500}});
  auto r = check_for_update(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot check for an update: the update endpoint answered with status: 500 Internal Server Error");

  // Added for the same path without clearing the first rule; the test relies on the newer rule
  // giving the answer.
  server.add_fault({{"path", "/files/downloads/latest.json"}, {"mode", "reply"}, {"body", "{not json"}});
  r = check_for_update(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot check for an update: the update manifest is not valid JSON");

  // A server whose certificate is not trusted is not asked.
  auto untrusted = config();
  untrusted.ca_file.clear();
  // Fetching the manifest is the download's first step, and a failure there is worded as a failed
  // check. Only the start of the text is compared because the rest comes from the TLS layer.
  r = download_update(shell, untrusted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("cannot check for an update: request to " + server.file_url("downloads/latest.json") +
                                " failed: ",
                            0),
            0u)
      << r.error();
  expect_untouched();
}

// Through the command table, as the page calls them.
TEST_F(UpdateServiceTest, CommandsAnswerTheStatusTextInItsKeyOrder) {
  test::CommandHarness harness(false);
  // A reference, so the key cleared near the end of the test changes the configuration that the
  // next command reads.
  auto& cfg = harness.app().config;
  cfg.version = "2.0.0";  // the running version (a program takes its build's)
  cfg.update_endpoint = server.file_url("downloads/latest.json");
  cfg.update_pubkey = key.pubkey_base64();
  cfg.ca_file = server.ca_file().string();

  // Returns the answer as the raw text the page would get. Parsing it first would lose the key
  // order, because nlohmann::json sorts object keys. The promise is shared with the callback, so
  // it stays alive for an answer that comes late or from another thread, and the wait is bounded
  // at 60 seconds.
  auto raw_call = [&](const std::string& name) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    CommandMessage m;
    m.name = name;
    m.args = json::object();
    m.respond = [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); };
    EXPECT_TRUE(harness.table().invoke(std::move(m)));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  };

  publish(signed_release("2.1.0"));
  auto [ok, text] = raw_call("check_for_update");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text,
            R"({"state":{"state":"available","version":"2.1.0","notes":"Faster downloads."},"message":"Version 2.1.0 is available.","offersRestart":false})");

  // The running version is published again, so the download command ends at upToDate and installs
  // nothing.
  publish(signed_release("2.0.0"));
  std::tie(ok, text) = raw_call("download_update");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text,
            R"({"state":{"state":"upToDate"},"message":"You are running the latest version of the Velmora Manager.","offersRestart":false})");

  cfg.update_pubkey.clear();
  auto answer = harness.call("download_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "cannot build the updater: the update public key is not usable: no public key is configured");
}

}  // namespace
}  // namespace vkcm::updater
