/*
 * Sets up libcurl for HTTP transfers and shortens URLs for display. Creating a client initialises
 * libcurl, then builds one share object through which the handles passed to apply() reuse DNS
 * results, TLS sessions and connections; libcurl calls back into the client to lock that data, so
 * the client has to outlive those handles. For display, a single URL goes through curl's parser
 * first and through a text scanner if that fails, while free text goes straight to the scanner.
 * Both ways drop user info, query string and fragment.
 */
#include "lib/http_client.hpp"

#include <algorithm>
#include <memory>

#include "lib/curl_handles.hpp"

namespace vkcm {

void ensure_curl_global() {
  // A function-local static is initialised once even when several threads arrive together; later
  // calls do nothing.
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
  // The lock callbacks receive this raw pointer; it stays valid because the destructor releases
  // the share while the object's locks still exist.
  curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get());
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return client;
}

HttpClient::~HttpClient() {
  // libcurl refuses to free a share that an easy handle still uses, so those handles must be
  // cleaned up first. The share is null when create() failed to make it.
  if (share_) curl_share_cleanup(share_);
}

// The access kind is ignored: readers take the same exclusive lock as writers. The data kind is
// the index, so work on DNS entries does not wait for work on TLS sessions.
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
  // A redirect to another scheme, such as file, fails the transfer instead of being followed.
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
  // Setting a part to null clears it: u:p@h/p?t=1#f after the scheme becomes h/p.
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

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 0x7F simply do
// not match.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where a URL in free text ends. An apostrophe does not end it: paths hold
// them ("/Player's_Guide/").
bool ends_url(char c) {
  // The cast keeps the bytes of non-ASCII characters in the URL: as a signed char they would be
  // negative and count as <= ' '.
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == 0x7f;
}

// The length of the "//" that follows a scheme's colon at `colon`, written
// plain or JSON-escaped ("\/\/", any number of backslashes before each
// slash); 0 when none follows.
std::size_t slashes_after(std::string_view text, std::size_t colon) {
  std::size_t i = colon + 1;
  for (int slash = 0; slash < 2; ++slash) {
    while (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size() || text[i] != '/') return 0;
    ++i;
  }
  // Counts the backslashes too: 2 for "//", 4 for "\/\/", so colon + 1 + the result is where the
  // authority starts.
  return i - colon - 1;
}

// Where the URL that goes on at `from` ends. In escaped text a backslash
// that escapes a slash or a character ("\u00e9") belongs to the URL; any
// other escape ("\"", "\n") ends it before its backslashes.
std::size_t url_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && !ends_url(text[i])) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    // Looks past the whole run of backslashes before moving i, so that the break leaves i at the
    // first of them. In h\/p\" the first run leads to a slash and is kept, the second leads to a
    // quote and ends the URL after p.
    std::size_t run = i;
    while (run < text.size() && text[run] == '\\') ++run;
    if (run < text.size() && text[run] == '/') {
      i = run + 1;
    } else if (run + 4 < text.size() && text[run] == 'u' && is_hex(text[run + 1]) && is_hex(text[run + 2]) &&
               is_hex(text[run + 3]) && is_hex(text[run + 4])) {
      i = run + 5;
    } else {
      break;
    }
  }
  return i;
}

// One URL, from its scheme to its end, whose authority starts at
// `authority`: the user info, query string and fragment dropped.
std::string redact_url_token(std::string_view url, std::size_t authority) {
  std::string_view rest = url.substr(authority);
  std::string out(url.substr(0, authority));
  // The user info is sought before the first of / ? #, so the @ in h/@name stays. The last @ there
  // counts: u:p@x@h is cut to h.
  const std::size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (const std::size_t at = rest.substr(0, host_end).rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  const std::size_t cut = rest.find_first_of("?#");
  if (cut == std::string_view::npos) return out.append(rest);
  // "(see https://h/p?token=x)." keeps its ")."
  std::size_t tail = rest.size();
  while (tail > cut + 1 && std::string_view(")]},.;:!'").find(rest[tail - 1]) != std::string_view::npos) --tail;
  out.append(rest.substr(0, cut));
  // If the loop above got back to the ? or #, what follows is punctuation throughout and is
  // dropped with the query: "h/p?)." gives "h/p".
  if (tail > cut + 1) out.append(rest.substr(tail));
  return out;
}

}  // namespace

std::string url_for_text(const std::string& url) {
  std::string shown = redact_url(url);
  // This text must match the one redact_url() returns on failure.
  if (shown != "<unparsable URL>") return shown;
  // Not an address curl reads: cut as free text is, the whole of it one URL.
  for (std::size_t colon = url.find(':'); colon != std::string::npos; colon = url.find(':', colon + 1)) {
    if (const std::size_t slashes = slashes_after(url, colon)) return redact_url_token(url, colon + 1 + slashes);
  }
  // With no slashes after a colon, the whole text is read from its start as an authority:
  // "u:p@h/x?t" gives "h/x".
  return redact_url_token(url, 0);
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  // Text before done is already in the output; search is where the next colon is looked for. The
  // two part when a colon turns out not to belong to a URL, as in "10:30", whose text is copied
  // later.
  std::size_t done = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t colon = text.find(':', search);
    if (colon == std::string_view::npos) break;
    const std::size_t slashes = slashes_after(text, colon);
    // Walks back over scheme characters but not into text already written, then forward to a
    // letter, which a scheme must start with: in "1https" it begins at h.
    std::size_t start = colon;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    while (start < colon && !is_letter(text[start])) ++start;
    if (slashes == 0 || start == colon) {
      search = colon + 1;
      continue;
    }
    const std::size_t authority = colon + 1 + slashes;
    const std::size_t end = url_end(text, authority);
    out.append(text.substr(done, start - done));
    out.append(redact_url_token(text.substr(start, end - start), authority - start));
    done = search = end;
  }
  return out.append(text.substr(done));
}

// Unlisted codes give an empty view, not an error. The views point at string literals and stay
// valid for the life of the program.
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
