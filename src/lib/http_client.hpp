#pragma once
// One HTTP client configuration shared by many requests: a libcurl share
// handle (connections, DNS, TLS sessions) plus the settings every request
// of this client gets. Safe to use from any thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "lib/result.hpp"

namespace vkcm {

class HttpClient {
 public:
  struct Options {
    // No bytes for this long ends the transfer (0: none). Never a total limit.
    std::chrono::seconds stall_timeout{0};
    std::chrono::seconds connect_timeout{0};
    // Extra trusted CA bundle (test builds only; empty: the system's).
    std::string ca_file;
  };

  static Result<std::shared_ptr<HttpClient>> create(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return options_; }

  // Applies the client's settings to a fresh easy handle: the share handle,
  // TLS verification on, http/https only (also for redirects), redirects
  // followed, signals off, the stall and connect time-outs.
  void apply(CURL* easy) const;

 private:
  explicit HttpClient(Options options);
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock_cb(CURL*, curl_lock_data data, void* self);

  Options options_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The standard reason phrase of an HTTP status ("Not Found"), or an empty
// text for a code without one.
std::string_view http_reason_phrase(long status);

// Ensures curl_global_init ran once (thread-safe).
void ensure_curl_global();

// The URL with its query string, fragment and user info removed: what error
// texts and logs may show of a request address.
std::string redact_url(const std::string& url);

// The URL as error texts show it: redact_url, or for an address that does
// not parse, the same cut made on its text (user info, query string and
// fragment dropped).
std::string url_for_text(const std::string& url);

// Free text with every URL in it ("scheme://..." up to white space, a
// double quote or an escape other than "\/") cut the same way: the query
// string and fragment dropped, the user info removed. URLs JSON-escaped
// ("https:\/\/...") count too. Closing punctuation after a query is kept.
std::string redact_urls_in(std::string_view text);

}  // namespace vkcm
