/*
 * Sends the support log to the store in pieces. The whole file is read into memory once and cut at
 * line ends, and each piece is posted in file order as a multipart request with its own boundary.
 * The address with the session pairs is built once and shared by all the requests. A failed
 * request ends the upload, and a later call starts again from the first piece.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "api/api_client_state.hpp"
#include "api/store_commands.hpp"
#include "lib/child_process.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "preferences/support_log.hpp"

namespace vkcm {
namespace {

// A log that does not exist is an error here, unlike an empty one, which gives an empty string and
// is still sent as one empty frame.
Result<std::string> read_support_log(const std::filesystem::path& path) {
  const std::string cannot = "cannot read the support log " + path_text(path) + ": ";
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(cannot + os_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read_retrying(fd.get(), buf, sizeof buf);
    if (n < 0) return fail(cannot + os_error_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// getrandom may be interrupted by a signal or return fewer bytes than asked for, hence the loop.
// If it fails in another way, random_device fills the rest from the point reached.
void random_bytes(unsigned char* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::getrandom(out + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < len) {
    std::random_device device;
    for (; done < len; ++done) out[done] = static_cast<unsigned char>(device());
  }
}

}  // namespace

// Frames are closed only at line starts, so they join up without gaps or overlap. With lines of
// 3000, 3000 and 2000 bytes the third would end at 8000, over the limit of 7000, so the result is
// [0, 6000) and [6000, 8000).
std::vector<std::pair<std::size_t, std::size_t>> cut_log_frames(std::string_view log) {
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  const std::size_t m = log.size();
  if (m == 0) {
    frames.emplace_back(0, 0);
    return frames;
  }
  std::size_t frame_start = 0, line_start = 0;
  for (;;) {
    const std::size_t nl = log.find('\n', line_start);
    const std::size_t line_end = nl == std::string_view::npos ? m : nl + 1;
    // Close the frame before the line that would make it too long.
    if (frame_start < line_start && line_end - frame_start > kLogFrameLimit) {
      // Reached only when the frame already holds a line, so an over-long line at a frame's start
      // does not leave an empty frame before it.
      frames.emplace_back(frame_start, line_start);
      frame_start = line_start;
    }
    if (line_end >= m) break;
    line_start = line_end;
  }
  if (frame_start < m) frames.emplace_back(frame_start, m);
  return frames;
}

// The result is 4 times 16 digits and 3 dashes, 67 characters, which fits the 70 that multipart
// allows for a boundary.
std::string new_multipart_boundary() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  std::string boundary;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | bytes[i * 8 + j];
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, v);
    if (i) boundary += '-';
    boundary += hex;
  }
  return boundary;
}

// The line break before the closing boundary belongs to the delimiter and not to the content, so
// the frame's own bytes arrive unchanged, with or without a final newline.
std::string log_frame_body(std::string_view boundary, std::string_view frame) {
  std::string body;
  body.reserve(frame.size() + 2 * boundary.size() + 128);
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n\r\n";
  body += frame;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

Result<void> send_log_file(const ApiClientState& api, const std::filesystem::path& data_dir, const ApiAuth& auth) {
  auto log = read_support_log(support_log_path(data_dir));
  if (!log) return std::move(log).take_error();
  auto url = build_api_url(api.base_url, "logfile.php", {});
  if (!url) return std::move(url).take_error();
  const std::string target = append_auth_pairs(std::move(*url), auth);

  const auto frames = cut_log_frames(*log);
  const std::string total = std::to_string(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto [begin, end] = frames[i];
    // The body and the Content-Type header below must carry the same boundary, or the receiver
    // cannot find the part.
    const std::string boundary = new_multipart_boundary();
    ApiRequest request;
    request.url = target;
    request.post = true;
    request.post_body = log_frame_body(boundary, std::string_view(*log).substr(begin, end - begin));
    request.headers = {"Content-Type: multipart/form-data; boundary=" + boundary,
                       // No 100-continue round trip before a large frame.
                       "Expect:"};
    request.body = ApiBody::Skip;
    auto sent = api_send(*api.client, request);
    if (!sent) return fail("cannot send frame " + std::to_string(i + 1) + " of " + total + ": " + sent.error());
  }
  return ok();
}

}  // namespace vkcm
