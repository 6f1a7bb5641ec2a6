#include "download/download_file.hpp"

#include "download/trailing_digests.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/host_text.hpp"
#include "lib/http_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace vkcm {

namespace {

using Clock = std::chrono::steady_clock;

// A chunk is handed on when it holds this much, or when its first byte
// arrived this long ago: cheap per-chunk work at loopback speed, yet a live
// progress bar on a slow line.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr auto kChunkAge = std::chrono::milliseconds(50);
// libcurl's receive buffer for a file's body.
constexpr long kReceiveBuffer = 512L * 1024;
// A chunk goes to the partial file in writes of at most this much. The
// kernel sizes the page-cache folios it allocates by the write, and on a
// virtual machine that hands free memory back to its host the large ones
// mostly come from memory the host has taken back, faulted in again as they
// are filled: writing 1 GiB into fresh page cache took 1.5 to 3 s in 1 MiB
// writes and 0.2 s in 128 KiB writes. Elsewhere 128 KiB writes cost no more.
constexpr std::size_t kWriteBytes = 128 * 1024;

Error local_error(const std::string& text) { return fail(ErrorCode::Disk, "download error: " + text); }
Error interrupted(const std::string& text) { return fail(ErrorCode::Network, "download error: " + text); }
Error cancelled(const std::string& file_id) { return fail(ErrorCode::Cancelled, "download cancelled: " + file_id); }

// A client error text with every trace of the URL's query removed.
std::string scrub(std::string text, const std::string& url) {
  auto replace_all = [&](const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
      text.replace(pos, what.size(), with);
  };
  replace_all(url, url_for_text(url));
  if (auto q = url.find('?'); q != std::string::npos) replace_all(url.substr(q), "");
  return text;
}

std::string_view reason_phrase(long code) {
  std::string_view phrase = http_reason_phrase(code);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

std::string status_text(long code) { return std::to_string(code) + " " + std::string(reason_phrase(code)); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A Content-Range value: "bytes a-b/c", "bytes a-b/*" or "bytes */c".
struct ContentRange {
  std::optional<std::uint64_t> first;  // none for "*/c"
  std::optional<std::uint64_t> total;  // none for "/*"
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim_ascii(v);
  if (v.size() < 6 || v.substr(0, 6) != "bytes ") return std::nullopt;
  v = trim_ascii(v.substr(6));
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  ContentRange out;
  if (total != "*") {
    out.total = parse_u64(total);
    if (!out.total) return std::nullopt;
  }
  if (range != "*") {
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.first = parse_u64(range.substr(0, dash));
    if (!out.first || !parse_u64(range.substr(dash + 1))) return std::nullopt;
  }
  return out;
}

bool given(const std::optional<std::string>& digest) { return digest && !trim_whitespace(*digest).empty(); }

// A digest to check the finished file against: a SHA-256, or an MD5.
bool has_digest(const FileDownloadRequest& req) { return given(req.expected_sha256) || given(req.expected_md5); }

bool any_set(const std::vector<SharedFlag>& flags) {
  for (const auto& f : flags)
    if (f && f->load()) return true;
  return false;
}

// Only the network breaking off and a wrong digest are worth another
// attempt; every other answer stays the same.
bool worth_retrying(ErrorCode code) { return code == ErrorCode::Network || code == ErrorCode::Checksum; }

// One HTTP exchange of an attempt, with the body streamed into the partial
// file as it arrives. The answer's status and range are checked when its
// first body byte arrives (or when it ends without one).
class Transfer final : public HttpSink {
 public:
  enum class Stop { None, NotBody, Restart, Failed };

  Transfer(const FileDownloadRequest& req, const std::filesystem::path& partial, std::uint64_t offset,
           const SharedFlag& chunk_flag, const ProgressReporter& progress)
      : req_(req), partial_(partial), offset_(offset), chunk_flag_(chunk_flag), progress_(progress),
        size_binding_(!has_digest(req)) {}

  // Runs the request; answers the curl result code.
  CURLcode perform(const HttpClient& client) {
    HttpRequest request;
    request.url = req_.url;
    request.range_from = offset_;
    request.receive_buffer = kReceiveBuffer;
    request.tick = true;
    outcome_ = http_transfer(client, request, *this);
    // No final head reached on_head: the transfer's last head tells.
    if (!head_seen_) take_head(outcome_.head, outcome_.content_length);
    return outcome_.code;
  }

  // Called after perform when no body byte arrived: the head is checked now.
  void check_head_if_needed() {
    if (!head_checked_ && stop_ == Stop::None) check_head();
  }

  // Hands on what is still buffered.
  bool drain() { return buffer_.empty() || hand_on(); }

  std::string client_error() const {
    return scrub(outcome_.error_text, req_.url) + " for url (" + url_for_text(req_.url) + ")";
  }

  Stop stop() const { return stop_; }
  bool head_checked() const { return head_checked_; }
  long status() const { return status_; }
  const std::optional<std::string>& content_range() const { return content_range_; }
  Error& error() { return error_; }
  std::uint64_t bytes() const { return n_; }
  std::optional<std::uint64_t> total() const { return total_; }
  FileDescriptor& file() { return file_; }
  TrailingDigests& digests() { return *digests_; }

  bool on_head(const HttpHead& head, std::optional<std::uint64_t> content_length) override {
    take_head(head, content_length);
    return true;
  }

  bool on_body(std::string_view bytes) override {
    return guarded([&] {
      if (!head_checked_ && !check_head()) return false;
      if (buffer_.empty()) chunk_start_ = Clock::now();
      buffer_.append(bytes);
      if (buffer_.size() >= kChunkBytes || Clock::now() - chunk_start_ >= kChunkAge) return hand_on();
      return true;
    });
  }

  bool on_tick() override {
    return guarded([&] { return buffer_.empty() || Clock::now() - chunk_start_ < kChunkAge || hand_on(); });
  }

 private:
  // A step that throws ends the attempt as a local failure.
  template <typename F>
  bool guarded(F&& step) {
    try {
      return step();
    } catch (const std::exception& e) {
      return stop_with(local_error(e.what()));
    }
  }

  void take_head(const HttpHead& head, std::optional<std::uint64_t> content_length) {
    head_seen_ = true;
    status_ = head.status;
    content_range_ = head.header("content-range");
    content_length_ = content_length;
  }

  // The status and range of the response decide what happens to the body.
  bool check_head() {
    head_checked_ = true;
    if (status_ != 200 && status_ != 206) {
      stop_ = Stop::NotBody;
      return false;
    }
    std::optional<ContentRange> range;
    if (status_ == 206) {
      range = content_range_ ? parse_content_range(*content_range_) : std::nullopt;
      if (!range || !range->first || *range->first != offset_) {
        // Not the bytes we asked for: never spliced into the partial file.
        if (offset_ > 0) {
          stop_ = Stop::Restart;
        } else {
          stop_ = Stop::Failed;
          error_ = interrupted("the server answered a range that does not start at 0 for url (" +
                               url_for_text(req_.url) + ")");
        }
        return false;
      }
    }
    const std::uint64_t kept = (offset_ > 0 && status_ == 206) ? offset_ : 0;
    if (req_.expected_size) {
      total_ = req_.expected_size;
    } else if (content_length_) {
      total_ = kept + *content_length_;
    } else if (range && range->total) {
      total_ = range->total;
    }

    // A file cancelled meanwhile (its library removed) leaves no new partial.
    if (chunk_flag_ && chunk_flag_->load()) return stop_with(cancelled(req_.file_id));
    const int flags = kept > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    file_ = FileDescriptor(::open(partial_.c_str(), flags, 0666));
    if (file_.get() < 0) return stop_with(local_error(os_error_text(errno)));
    // The kept bytes are hashed while the rest arrives.
    auto started = TrailingDigests::start(partial_, digests_for(req_), kept);
    if (!started) return stop_with(local_error(started.error()));
    digests_ = std::move(*started);
    n_ = kept;
    report();
    return true;
  }

  bool stop_with(Error e) {
    stop_ = Stop::Failed;
    error_ = std::move(e);
    return false;
  }

  // The total shown never falls below the bytes already held: the store's
  // size may be off when a digest decides.
  void report() {
    if (!progress_) return;
    progress_(n_, total_ && *total_ < n_ ? std::optional<std::uint64_t>(n_) : total_);
  }

  bool hand_on() {
    if (chunk_flag_ && chunk_flag_->load()) return stop_with(cancelled(req_.file_id));
    if (digests_->failed()) return stop_with(local_error(digests_->failure()));
    // Without a digest the known size is all there is to check the file by.
    if (size_binding_ && total_ && n_ + buffer_.size() > *total_)
      return stop_with(
          interrupted("the server sent more than the " + std::to_string(*total_) + " bytes of the file"));
    for (std::string_view rest = buffer_; !rest.empty(); rest.remove_prefix(std::min(rest.size(), kWriteBytes)))
      if (int err = write_all(file_.get(), rest.substr(0, kWriteBytes)); err != 0)
        return stop_with(local_error(os_error_text(err)));
    n_ += buffer_.size();
    buffer_.clear();
    digests_->written(n_);
    report();
    return true;
  }

  const FileDownloadRequest& req_;
  const std::filesystem::path& partial_;
  const std::uint64_t offset_;
  const SharedFlag& chunk_flag_;
  const ProgressReporter& progress_;
  const bool size_binding_;

  HttpOutcome outcome_;
  bool head_seen_ = false;
  long status_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::string> content_range_;
  bool head_checked_ = false;
  Stop stop_ = Stop::None;
  Error error_{"", ErrorCode::Network};

  FileDescriptor file_;
  std::unique_ptr<TrailingDigests> digests_;
  std::uint64_t n_ = 0;
  std::optional<std::uint64_t> total_;
  std::string buffer_;
  Clock::time_point chunk_start_;
};

// Compares the digests and moves the finished partial file into place.
// `size_problem` tells how the file's length differs from the known size: a
// matching digest outweighs it; otherwise the attempt counts as interrupted
// and the partial file stays for the next one.
Result<DownloadedFile> finish_file(const FileDownloadRequest& req, const std::string& name,
                                   const std::filesystem::path& partial, const std::filesystem::path& finished,
                                   FileDigests digests, std::uint64_t n, std::optional<std::uint64_t> total,
                                   const std::optional<std::string>& size_problem = std::nullopt) {
  DownloadedFile out;
  out.md5 = std::move(digests.md5);
  out.sha256 = std::move(digests.sha256);
  int r = compare_checksum(req.expected_sha256, out.sha256);
  if (r == 2) r = compare_checksum(req.expected_md5, out.md5);
  if (size_problem && r != 0) return interrupted(*size_problem);
  if (r == 1) {
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    return fail(ErrorCode::Checksum, "checksum mismatch for " + req.file_id);
  }
  out.status = r == 0 ? "DOWNLOADED-VERIFIED" : "DOWNLOADED-UNVERIFIED";
  if (::rename(partial.c_str(), finished.c_str()) != 0) return local_error(os_error_text(errno));
  out.file_name = name;
  out.path = finished;
  out.downloaded = n;
  out.total = total;
  return out;
}

Result<DownloadedFile> run_attempt(const HttpClient& client, const FileDownloadRequest& req,
                                   const SharedFlag& chunk_flag, const ProgressReporter& progress) {
  std::optional<std::string> name = req.file_name ? req.file_name : file_name_from_url(req.url);
  if (!name) return fail(ErrorCode::Disk, "cannot derive a file name from " + url_for_text(req.url));
  std::error_code ec;
  std::filesystem::create_directories(req.dest_dir, ec);
  if (ec) return local_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  const std::filesystem::path partial = req.dest_dir / (*name + std::string(kPartialSuffix));
  const std::filesystem::path finished = req.dest_dir / *name;

  std::uint64_t offset = 0;
  struct stat st {};
  if (::stat(partial.c_str(), &st) == 0) offset = static_cast<std::uint64_t>(st.st_size);
  if (req.expected_size && offset >= *req.expected_size) offset = 0;

  for (;;) {
    Transfer t(req, partial, offset, chunk_flag, progress);
    CURLcode rc = t.perform(client);
    if (rc == CURLE_OK) t.check_head_if_needed();

    if (t.stop() == Transfer::Stop::Restart) {
      offset = 0;
      continue;
    }
    if (t.stop() == Transfer::Stop::Failed) return std::move(t.error());
    if (t.stop() == Transfer::Stop::NotBody || (rc == CURLE_OK && !t.head_checked())) {
      const long status = t.status();
      if (status == 0) return interrupted(t.client_error());
      if (status == 416 && offset > 0) {
        // The partial file may already hold the whole file.
        auto range = t.content_range() ? parse_content_range(*t.content_range()) : std::nullopt;
        if (range && !range->first && range->total && *range->total == offset) {
          auto rehashed = rehash_partial_file(partial, digests_for(req));
          if (!rehashed) return std::move(rehashed).take_error();
          const std::optional<std::uint64_t> total = req.expected_size ? req.expected_size : range->total;
          std::optional<std::string> size_problem;
          if (total && *total != offset)
            size_problem = "the file holds " + std::to_string(offset) + " of " + std::to_string(*total) + " bytes";
          if (progress) progress(offset, total && *total < offset ? offset : total);
          return finish_file(req, *name, partial, finished, std::move(rehashed).value(), offset, total,
                             size_problem);
        }
        offset = 0;
        continue;
      }
      if (status >= 400 && status <= 499)
        return fail(ErrorCode::Refused, "download error: " + status_text(status) + " for " + req.file_id +
                                            " (the link may have expired)");
      if (status >= 500 && status <= 599)
        return interrupted("HTTP status server error (" + status_text(status) + ") for url (" +
                           url_for_text(req.url) + ")");
      return interrupted("unexpected HTTP status " + status_text(status) + " for url (" + url_for_text(req.url) +
                         ")");
    }
    if (rc != CURLE_OK) {
      // What arrived before the failure is kept for the next attempt.
      if (!t.drain()) return std::move(t.error());
      return interrupted(t.client_error());
    }
    if (!t.drain()) return std::move(t.error());
    std::optional<std::string> size_problem;
    if (t.total() && t.bytes() != *t.total())
      size_problem = "the body ended after " + std::to_string(t.bytes()) + " of " + std::to_string(*t.total()) + " bytes";
    if (int err = t.file().close_checked(); err != 0) return local_error(os_error_text(err));
    // The digests may still be reading back the resumed bytes: a cancel ends
    // the wait and keeps the partial file.
    auto digests = t.digests().finish([&chunk_flag] { return chunk_flag && chunk_flag->load(); });
    if (!digests) return digests.code() == ErrorCode::Stopped ? cancelled(req.file_id) : local_error(digests.error());
    return finish_file(req, *name, partial, finished, std::move(*digests), t.bytes(), t.total(), size_problem);
  }
}

}  // namespace

std::string_view download_error_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Network: return "Interrupted";
    case ErrorCode::Checksum: return "ChecksumMismatch";
    case ErrorCode::Refused: return "Refused";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Disk: return "Local";
    default: return error_code_name(code);
  }
}

bool DownloadedFile::verified() const { return status == "DOWNLOADED-VERIFIED"; }

std::optional<std::string> file_name_from_url(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find('?'));
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

DigestChoice digests_for(const FileDownloadRequest& request) {
  if (request.both_digests) return DigestChoice::both();
  if (given(request.expected_sha256)) return {false, true};
  if (given(request.expected_md5)) return {true, false};
  return {};
}

Result<FileDigests> rehash_partial_file(const std::filesystem::path& path, DigestChoice choice) {
  auto started = TrailingDigests::start(path, choice, 0);
  if (!started) return local_error(started.error());
  TrailingDigests& digests = **started;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return local_error(os_error_text(ec.value()));
  digests.written(size);
  auto out = digests.finish();
  if (!out) return local_error(out.error());
  return out;
}

int compare_checksum(const std::optional<std::string>& expected, std::string_view computed) {
  if (!expected) return 2;
  std::string_view e = trim_whitespace(*expected);
  if (e.empty()) return 2;
  if (e.size() != computed.size()) return 1;
  for (std::size_t i = 0; i < e.size(); ++i) {
    unsigned char a = e[i], b = computed[i];
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return 1;
  }
  return 0;
}

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1000000000 == 0 && ns != 0) return std::to_string(ns / 1000000000) + "s";
  if (ns % 1000000 == 0 && ns != 0) return std::to_string(ns / 1000000) + "ms";
  if (ns % 1000 == 0 && ns != 0) return std::to_string(ns / 1000) + "µs";
  return std::to_string(ns) + "ns";
}

std::string format_retry_line(std::string_view file_id, unsigned attempt, const Error& error,
                              std::chrono::nanoseconds wait, unsigned retries) {
  return "download retry: file " + std::string(file_id) + " attempt " + std::to_string(attempt) + " failed (" +
         std::string(download_error_name(error.code)) + "): " + error.text + "; waiting " +
         format_duration(wait) + " before retry " + std::to_string(attempt) + "/" + std::to_string(retries);
}

DownloadFileResult download_file(const HttpClient& client, const FileDownloadRequest& request,
                                 const std::vector<SharedFlag>& watched, const SharedFlag& chunk_flag,
                                 const ProgressReporter& progress, const RetryPolicy& policy) {
  DownloadFileResult result;
  for (;;) {
    if (any_set(watched)) {
      result.outcome = cancelled(request.file_id);
      return result;
    }
    ++result.attempts;
    try {
      result.outcome = run_attempt(client, request, chunk_flag, progress);
    } catch (const std::exception& e) {
      result.outcome = local_error(e.what());
    }
    if (result.outcome.ok()) return result;
    const ErrorCode code = result.outcome.code();
    const unsigned a = result.attempts;
    if (!worth_retrying(code) || a >= policy.max_attempts) return result;
    std::chrono::nanoseconds wait{0};
    if (code == ErrorCode::Network && a - 1 < policy.interrupted_waits.size()) wait = policy.interrupted_waits[a - 1];
    const Error e{result.outcome.error(), code};
    const std::string line = format_retry_line(request.file_id, a, e, wait, policy.max_attempts - 1);
    if (policy.retry_line_sink) {
      policy.retry_line_sink(line);
    } else {
      print_stderr_line(line);
    }
    auto left = wait;
    while (left.count() > 0) {
      if (any_set(watched)) {
        result.outcome = cancelled(request.file_id);
        return result;
      }
      auto slice = std::min<std::chrono::nanoseconds>(policy.wait_slice, left);
      std::this_thread::sleep_for(slice);
      left -= slice;
    }
  }
}

}  // namespace vkcm
