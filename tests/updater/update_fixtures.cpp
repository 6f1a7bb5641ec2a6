/*
 * Builds what the updater tests feed to the code under test: signed texts, release archives and
 * application folders, plus helpers to inspect a folder and run a program. The application's files
 * come from one set of small scripts and texts, which the folder, the archive entries and the file
 * list share, so an update can be compared with a folder written directly. Archive entries are
 * plain values: a test can alter them, move them under a top folder and then pack them into a
 * string held in memory. The signing side calls libsodium directly but takes base64, key id text
 * and the release identity line from the updater, so both sides agree on those forms.
 */
#include "update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "temp_dir.hpp"
#include "updater/minisign.hpp"

namespace vkcm::test {

namespace fs = std::filesystem;

// libsodium has to be initialised before the calls below. The id is random and not derived from
// the key, so a test can give two different keys the same id.
TestKey::TestKey() {
  if (!updater::sodium_ready()) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(id.data(), id.size());
}

// The second line encodes 2 letters, 8 id bytes and 32 key bytes: 42 bytes, or 56 base64
// characters.
std::string TestKey::public_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  return "untrusted comment: minisign public key " + updater::key_id_hex(id) + "\n" + updater::base64_encode(raw) +
         "\n";
}

std::string TestKey::pubkey_base64() const { return updater::base64_encode(public_file()); }

// Makes two signatures with the same key. The first covers the data or its digest; the second
// covers the first signature followed by the trusted comment, which ties that comment to this
// signature.
std::string TestKey::sign(const std::string& data, bool prehashed, const std::string& trusted_comment) const {
  std::array<unsigned char, 64> sig{};
  if (prehashed) {
    // The prehashed form signs the 64-byte unkeyed BLAKE2b digest in place of the data.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, sk.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         sk.data());
  }
  // The case of the second letter tells a reader which form was signed. The line holds 2 + 8 + 64
  // = 74 bytes, or 100 base64 characters.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  // Takes the 64 raw signature bytes without the letters and id, then the comment without its
  // "trusted comment: " label or newline. Signing any other bytes would make the comment check
  // fail.
  std::string global_msg(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_msg += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                       global_msg.size(), sk.data());
  return "untrusted comment: signature from the test key\n" + updater::base64_encode(line) +
         "\ntrusted comment: " + trusted_comment + "\n" +
         updater::base64_encode(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

std::string TestKey::sign_release(const std::string& data, const std::string& version,
                                  const std::string& platform) const {
  return sign(data, true, updater::release_identity_line({version, platform}));
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
  };
  // Declared before the archive so that it is destroyed after it: if an exception unwinds, freeing
  // the archive may still write into this string.
  std::string out;
  std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // Keeps the last block at its real length instead of padding it to a full block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Captures nothing, so it converts to the C callback; the string arrives through the user
  // pointer. Returning n tells libarchive that the whole buffer was taken.
  auto writer = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, writer, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // A fixed time keeps the entries the same from run to run.
    archive_entry_set_mtime(entry.get(), 1765000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size belongs to the tar header, so it must be set before the header is written; the
        // content follows separately.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Hardlink:
        // A hard link is a regular file entry with a link target; it gets no size and no content.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a.get()));
    if (e.kind == ArchiveEntry::File && !e.content.empty())
      archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing writes the end of the archive and flushes the compressor into `out`, so it must happen
  // before the string is returned.
  archive_write_close(a.get());
  return out;
}

// Describes entries as text so that two folders compare as maps. lstat looks at a link itself, and
// the iterator does not descend into linked folders.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mode number holds the file type as well as the permissions: a regular file with 0644 is
    // 0100644 in octal, so its text starts "33188:".
    std::string desc = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) desc += ":" + read_file(it->path());
    if (S_ISLNK(st.st_mode)) desc += "->" + fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = desc;
  }
  struct stat st {};
  ::lstat(root.c_str(), &st);
  // The iteration does not yield the root, so its own mode is added under ".".
  out["."] = std::to_string(st.st_mode);
  return out;
}

// execv does no PATH search, so argv[0] must be the program's path. Standard error is not captured
// and goes where the test's own goes.
std::string run_program(const std::vector<std::string>& argv, int* exit_code) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The pointers refer to the strings in `argv`, which outlive the call; execv needs the null
  // pointer as the end mark.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves through _exit if execv fails, so it does not run the test process's exit
  // handlers or flush its copied buffers. The caller then sees exit code 127.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The parent closed its write end above, otherwise read would not reach the end. Reading comes
  // before waitpid because a child that fills the pipe would block while the parent waited for it.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit code and is reported as -1.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

namespace {
std::string exe_script(const std::string& version) { return "#!/bin/sh\necho velmora-manager " + version + "\n"; }
std::string unrar_script(const std::string& version) { return "#!/bin/sh\necho unrar stand-in " + version + "\n"; }
// The same identity line that sign_release() puts in the trusted comment, with a newline added.
std::string marker(const std::string& version, const std::string& platform) {
  return updater::release_identity_line({version, platform}) + "\n";
}
}  // namespace

// Each line is 64 hex digits, two spaces and the name, as sha256sum prints it. The map keeps the
// lines sorted by name.
std::string file_list(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    // Two digits per byte and one more place for the terminating null that sodium_bin2hex writes.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    out += std::string(hex) + "  " + name + "\n";
  }
  return out;
}

// Leaves out the list and the marker; the list could not contain its own digest.
std::map<std::string, std::string> app_files(const std::string& version) {
  return {{"velmora-manager", exe_script(version)},
          {"unrar", unrar_script(version)},
          {"resources/notes.txt", "resources of " + version + "\n"}};
}

// Compares just the last part of the name, so it also finds the list after in_own_folder() has put
// a folder in front. `files` need not match the entries, which lets a test make a list that
// disagrees with its archive.
void set_file_list(std::vector<ArchiveEntry>& entries, const std::map<std::string, std::string>& files) {
  for (auto& e : entries)
    if (fs::path(e.name).filename() == updater::kReleaseFileList) e.content = file_list(files);
}

void write_app_folder(const fs::path& dir, const std::string& version) {
  for (const auto& [name, content] : app_files(version)) write_file(dir / name, content);
  write_file(dir / updater::kReleaseFileList, file_list(app_files(version)));
  write_file(dir / ".velmora-release", marker(version, updater::target_key()));
  // The scripts must be executable for run_program to start them; app_entries() gives the same two
  // files 0755.
  fs::permissions(dir / "velmora-manager", fs::perms(0755));
  fs::permissions(dir / "unrar", fs::perms(0755));
}

std::vector<ArchiveEntry> app_entries(const std::string& version, const std::string& platform) {
  // The folder entry comes before the file inside it, and tar keeps this order.
  return {
      {ArchiveEntry::File, "velmora-manager", exe_script(version), 0755},
      {ArchiveEntry::File, "unrar", unrar_script(version), 0755},
      {ArchiveEntry::Folder, "resources", "", 0755},
      {ArchiveEntry::File, "resources/notes.txt", "resources of " + version + "\n", 0644},
      {ArchiveEntry::File, updater::kReleaseFileList, file_list(app_files(version)), 0644},
      {ArchiveEntry::File, ".velmora-release", marker(version, platform), 0644},
  };
}

std::vector<ArchiveEntry> in_own_folder(const std::vector<ArchiveEntry>& entries, const std::string& version,
                                        const std::string& platform) {
  const std::string top = "velmora-manager-" + version + "-" + platform;
  std::vector<ArchiveEntry> out = {{ArchiveEntry::Folder, top, "", 0755}};
  // Works on copies, so the caller's entries stay as they were. Just the name gets the prefix
  // ("unrar" becomes "velmora-manager-2.1.0-linux-x86_64/unrar"); a link's target is in `content`
  // and is left alone.
  for (auto e : entries) {
    e.name = top + "/" + e.name;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vkcm::test
