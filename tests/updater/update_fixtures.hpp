#pragma once
// Test material for the self-update: a minisign key pair made with
// libsodium at test time, release archives built in memory (also hostile
// ones), folder snapshots and running a program.
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "updater/update_service.hpp"

namespace vkcm::test {

class TestKey {
 public:
  TestKey();  // a fresh key pair with a random key id

  // The public-key file's text and its base64 (the configured form).
  std::string public_file() const;
  std::string pubkey_base64() const;

  // A signature file's text over `data` ("ED" prehashed unless legacy).
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1765000000\tfile:release.tar.gz") const;
  // A signature as the release script makes it: its trusted comment names
  // the application, `version` and `platform`.
  std::string sign_release(const std::string& data, const std::string& version,
                           const std::string& platform = updater::target_key()) const;

  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
};

struct ArchiveEntry {
  enum Kind { File, Folder, Symlink, Hardlink, Fifo } kind = File;
  std::string name;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};

// A gzip-compressed tar of the entries, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// Every entry below `root`: relative name -> kind, mode and content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Runs a program without a shell and answers its standard output.
std::string run_program(const std::vector<std::string>& argv, int* exit_code = nullptr);

// An installed application folder of version `version`: an executable
// script that prints the version, an "unrar" stand-in, a resource file,
// the list of these files and the release marker naming the version and
// this platform.
void write_app_folder(const std::filesystem::path& dir, const std::string& version);
// The same application as release archive entries, for `platform`, at the
// archive's top (the marker is the last entry).
std::vector<ArchiveEntry> app_entries(const std::string& version,
                                      const std::string& platform = updater::target_key());
// The entries inside the release's own folder "velmora-manager-{version}-
// {platform}", as the release script packs them.
std::vector<ArchiveEntry> in_own_folder(const std::vector<ArchiveEntry>& entries, const std::string& version,
                                        const std::string& platform = updater::target_key());
// The list file's text for these files (name -> content).
std::string file_list(const std::map<std::string, std::string>& files);
// The application's files of `version` as the list names them.
std::map<std::string, std::string> app_files(const std::string& version);
// Rewrites the list entry among `entries` to name `files`.
void set_file_list(std::vector<ArchiveEntry>& entries, const std::map<std::string, std::string>& files);

}  // namespace vkcm::test
