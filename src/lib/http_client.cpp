#include "lib/http_client.hpp"

#include <algorithm>
#include <memory>

#include "lib/curl_handles.hpp"

namespace vkcm {

void ensure_curl_global() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
  ensure_curl_global();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->share_ = curl_share_init();
  if (!client->share_) return fail("cannot build the HTTP client: curl_share_init failed");
  curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock_cb);
  curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock_cb);
  curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get());
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return client;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(share_);
}

void HttpClient::lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].lock();
}

void HttpClient::unlock_cb(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].unlock();
}

void HttpClient::apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  if (options_.stall_timeout.count() > 0) {
    // Less than one byte per second for the whole window counts as a stall.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
}

std::string redact_url(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "<unparsable URL>";
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return "<unparsable URL>";
  std::string s(out);
  curl_free(out);
  return s;
}

std::string url_for_text(const std::string& url) {
  std::string shown = redact_url(url);
  if (shown != "<unparsable URL>") return shown;
  return url.substr(0, url.find_first_of("?#"));
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Where a URL in free text ends.
bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == 0x7f;
}

// One URL of free text, from its scheme to its end.
std::string redact_url_token(std::string_view url, std::size_t authority) {
  std::string_view rest = url.substr(authority);
  std::string out(url.substr(0, authority));
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (const std::size_t at = rest.substr(0, host_end).rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  const std::size_t cut = rest.find_first_of("?#");
  if (cut == std::string_view::npos) return out.append(rest);
  // "(see https://h/p?token=x)." keeps its ")."
  std::size_t tail = rest.size();
  while (tail > cut + 1 && std::string_view(")]},.;:!").find(rest[tail - 1]) != std::string_view::npos) --tail;
  out.append(rest.substr(0, cut));
  if (tail > cut + 1) out.append(rest.substr(tail));
  return out;
}

}  // namespace

std::string redact_urls_in(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    while (start < sep && !is_letter(text[start])) ++start;
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out.append(redact_url_token(text.substr(start, end - start), sep + 3 - start));
    done = search = end;
  }
  return out.append(text.substr(done));
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace vkcm
