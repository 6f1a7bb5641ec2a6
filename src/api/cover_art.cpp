/*
 * Makes sure a product's picture is in the covers folder. The public call takes a mutex chosen by
 * the picture's path, looks for the file while holding it, and downloads when there is none. The
 * bytes go to a ".part" file that is renamed once it is written and closed, so the final name does
 * not show a half-written picture. The table of mutexes is shared by the whole process. A failed
 * fetch is logged and also returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "api/api_client_state.hpp"
#include "lib/host_text.hpp"

#include "api/store_commands.hpp"
#include "lib/file_descriptor.hpp"
#include "preferences/support_log.hpp"

namespace vkcm {
namespace {

// One fetch per picture at a time: a second call for the same product
// waits for the first and then finds the picture in place, so two writers
// never share the partial file.
class PictureLocks {
 public:
  // Returns the mutex for a key, making one when no caller still holds it. The table keeps weak
  // references, so the caller must keep the pointer for as long as it has the mutex locked. mutex_
  // guards the table alone and is released on return, so waiting for one picture does not hold up
  // lookups for others.
  std::shared_ptr<std::mutex> get(const std::string& key) {
    std::lock_guard guard(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second.expired()) it = locks_.erase(it);
      else ++it;
    }
    auto& slot = locks_[key];
    // A holder may let go between the sweep above and this line, since that does not need mutex_.
    // An empty result therefore covers both a new slot and one that has just expired.
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PictureLocks& picture_locks() {
  static PictureLocks locks;
  return locks;
}

// Creates or truncates the file (mode 0666 less the umask) and writes all
// the bytes.
Result<void> write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::string cannot = "cannot write " + path_text(path) + ": ";
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.get() < 0) return fail(ErrorCode::Disk, cannot + os_error_text(errno));
  if (int err = write_all(file.get(), bytes); err != 0) return fail(ErrorCode::Disk, cannot + os_error_text(err));
  // Some file systems report a failed write only at close, so the file counts as written once this
  // succeeds too.
  if (int err = file.close_checked(); err != 0) return fail(ErrorCode::Disk, cannot + os_error_text(err));
  return ok();
}

Result<void> fetch_picture(const ApiClientState& api, const std::filesystem::path& covers,
                           const std::filesystem::path& picture, std::int64_t prod_num) {
  auto url = build_api_url(api.base_url, "cover.php", {{"pn", std::to_string(prod_num)}});
  if (!url) return std::move(url).take_error();
  auto response = api_get(*api.client, *url);
  if (!response) return std::move(response).take_error();

  std::error_code ec;
  std::filesystem::create_directories(covers, ec);
  if (ec) return fail("cannot create " + path_text(covers) + ": " + os_error_text(ec.value()));

  // The partial file lies in the same folder as the picture, so the rename stays within one file
  // system and replaces the name in one step. A leftover from a failed try is truncated by the
  // next one.
  const auto partial = covers / (std::to_string(prod_num) + ".png.part");
  if (auto written = write_whole_file(partial, response->body); !written) return std::move(written).take_error();

  if (::rename(partial.c_str(), picture.c_str()) != 0)
    return fail("cannot rename into " + path_text(picture) + ": " + os_error_text(errno));
  return ok();
}

}  // namespace

Result<void> fetch_cover_art(const ApiClientState& api, const std::filesystem::path& data_dir, std::int64_t prod_num) {
  const auto covers = data_dir / "covers";
  const auto picture = covers / (std::to_string(prod_num) + ".png");
  auto lock = picture_locks().get(picture.string());
  std::lock_guard guard(*lock);

  std::error_code ec;
  if (std::filesystem::is_regular_file(picture, ec)) return ok();  // fetched once, kept for good

  auto fetched = fetch_picture(api, covers, picture, prod_num);
  if (!fetched) {
    (void)append_support_log(support_log_path(data_dir), "COVER ERROR",
                             "cannot fetch the cover art of " + std::to_string(prod_num) + ": " + fetched.error());
  }
  return fetched;
}

}  // namespace vkcm
