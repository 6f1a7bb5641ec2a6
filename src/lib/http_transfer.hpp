#pragma once
// One HTTP transfer over libcurl: the request, the final response head, the
// body handed to a sink as it arrives, a periodic tick for progress and
// cancellation. Callers keep their own policies (status rules, ranges,
// retries, what an error text may show of the address); this file only
// moves bytes and reads heads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "lib/http_client.hpp"

namespace vkcm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (names compare case-insensitively).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// A response head: the status line's code and reason, the header lines in
// order (names and values trimmed of spaces and tabs).
struct HttpHead {
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Reads header lines as libcurl hands them over, one response after the
// other: heads of 1xx answers and of followed redirects (3xx with a
// Location) are replaced by the next one; the final head stays, and lines
// after it (trailers) are ignored.
class HttpHeadParser {
 public:
  enum class Line { Head, Redirect, Final };
  // Takes one line (with or without its CRLF). Answers Final when this
  // line ended the final head, Redirect when it ended a redirect's head.
  Line feed(std::string_view line);
  bool complete() const { return complete_; }
  const HttpHead& head() const { return head_; }
  HttpHead take_head() { return std::move(head_); }

 private:
  HttpHead head_;
  bool has_location_ = false;
  bool complete_ = false;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;       // "Name: value" lines
  std::optional<std::string> post_body;  // a POST of these bytes when set
  std::optional<std::uint64_t> range_from;  // "Range: bytes=N-"
  // Schemes allowed for the request itself and for redirects
  // (e.g. "https"); empty: the client's (http and https).
  std::string protocols;
  std::string redirect_protocols;
  // From the start until the transfer ends (0: none).
  std::chrono::milliseconds total_timeout{0};
  // Used when the client sets none of its own (0: libcurl's defaults).
  std::chrono::seconds connect_timeout{0};
  std::chrono::seconds stall_timeout{0};
  long receive_buffer = 0;  // libcurl's receive buffer size (0: default)
  bool tick = false;        // call on_tick while the transfer runs
};

// What the caller does with the response. Answering false from any call
// ends the transfer; the outcome then says `stopped`.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The final head has arrived. `content_length` is the body's announced
  // length, when there is one.
  virtual bool on_head(const HttpHead& head, std::optional<std::uint64_t> content_length) = 0;
  // Body bytes of the final response, in order.
  virtual bool on_body(std::string_view bytes) = 0;
  // About every second, and more often while bytes flow (when asked for).
  virtual bool on_tick() { return true; }
};

struct HttpOutcome {
  CURLcode code = CURLE_OK;
  bool stopped = false;     // the sink ended it
  bool redirected = false;  // a redirect was followed
  bool head_complete = false;
  HttpHead head;            // the final head, or the last one seen
  std::optional<std::uint64_t> content_length;
  // libcurl's description of what failed (empty when code is CURLE_OK).
  // It may hold the request's address: callers redact it.
  std::string error_text;
};

// Runs one transfer with the client's settings. Never throws: a sink that
// throws ends the transfer as stopped.
HttpOutcome http_transfer(const HttpClient& client, const HttpRequest& request, HttpSink& sink);

}  // namespace vkcm
