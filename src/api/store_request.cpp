#include "store_request.hpp"

#include <strings.h>

#include <charconv>
#include <limits>
#include <memory>

#include "command_table.hpp"
#include "curl_handles.hpp"

namespace vkcm {
namespace {

using json = nlohmann::json;


bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What one transfer saw. Heads of followed redirects and 1xx heads are
// replaced by the next head; the final head stays.
struct Transfer {
  ApiBody body_mode = ApiBody::Read;
  bool status_rule = true;
  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_location = false;
  bool head_complete = false;  // the final head has arrived
  bool stopped_at_head = false;
  bool redirected = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t.head_complete) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    t.status = 0;
    t.reason.clear();
    t.headers.clear();
    t.has_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto code_end = rest.find(' ');
      std::string_view code = rest.substr(0, code_end);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
      if (code_end != std::string_view::npos) t.reason = std::string(trim_http_space(rest.substr(code_end + 1)));
    }
    return len;
  }
  if (line.empty()) {
    const bool redirect = t.status >= 300 && t.status < 400 && t.has_location;
    if (t.status >= 200 && !redirect) {
      t.head_complete = true;
      if (t.body_mode == ApiBody::Skip || (t.status_rule && t.status >= 400 && t.status <= 599)) {
        t.stopped_at_head = true;
        return 0;  // ends the transfer: the body is not read
      }
    } else if (redirect) {
      t.redirected = true;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trim_http_space(line.substr(0, colon));
  std::string_view value = trim_http_space(line.substr(colon + 1));
  if (iequals(name, "location")) t.has_location = true;
  t.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t.head_complete && t.body_mode == ApiBody::Read) t.body.append(data, len);
  return len;
}

std::string for_url(const std::string& url) { return " for url (" + redact_url(url) + ")"; }

std::string status_error(long status, const std::string& carried_reason, const std::string& url) {
  std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(status);
  std::string_view phrase = carried_reason.empty() ? status_reason(status) : std::string_view(carried_reason);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  text += ')';
  return api_error(text + for_url(url));
}

// Describes what was found where another JSON type was expected. String
// contents are never quoted: the value might be a secret.
std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      std::string s(buf, ec == std::errc() ? end : buf);
      if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> read_secret(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + found_text(v) + ", expected a string");
  return v.get<std::string>();
}

Result<std::int64_t> read_user_id(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail("invalid type: " + found_text(v) + ", expected i64");
}

}  // namespace

std::string api_error(std::string_view description) { return "shipvault api error: " + std::string(description); }

std::string form_urlencode(std::string_view text) {
  if (text.empty()) return {};  // a length of 0 would make libcurl measure the text itself
  ensure_curl_global();
  // libcurl keeps the RFC 3986 unreserved set; the form serializer differs
  // in three characters, which are adjusted in its output.
  CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  std::string out;
  std::string_view e(escaped.get());
  out.reserve(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    if (e.substr(i, 3) == "%20") {
      out += '+';
      i += 2;
    } else if (e.substr(i, 3) == "%2A") {
      out += '*';
      i += 2;
    } else if (e[i] == '~') {
      out += "%7E";
    } else {
      out += e[i];
    }
  }
  return out;
}

Result<std::string> parse_store_url(std::string_view text) {
  ensure_curl_global();
  const std::string input(text);
  CurlUrl u(curl_url());
  if (!u) return fail(api_error("builder error: out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0); rc != CURLUE_OK)
    return fail(api_error(std::string("builder error: ") + curl_url_strerror(rc)));
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK || !raw)
    return fail(api_error(std::string("builder error: ") + curl_url_strerror(rc)));
  CurlText serialized(raw);
  return std::string(serialized.get());
}

Result<std::string> build_api_url(std::string_view base_url, std::string_view page, const QueryPairs& pairs) {
  auto parsed = parse_store_url(std::string(base_url) + std::string(page));
  if (!parsed) return parsed;
  std::string url = std::move(*parsed);
  if (auto hash = url.find('#'); hash != std::string::npos) url.erase(hash);
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_urlencode(key);
    query += '=';
    query += form_urlencode(value);
  }
  // The base URL has no query: one is started, empty when no pair follows.
  const auto q = url.find('?');
  if (q == std::string::npos) url += '?' + query;
  else if (q + 1 != url.size() && !query.empty()) url += '&' + query;
  else url += query;
  return url;
}

std::string append_auth_pairs(std::string url, const ApiAuth& auth) {
  const auto q = url.find('?');
  if (q == std::string::npos) url += '?';
  else if (q + 1 != url.size()) url += '&';
  url += "sk=" + form_urlencode(auth.secret) + "&user=" + std::to_string(auth.user_id);
  return url;
}

std::optional<std::string> ApiResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Result<ApiResponse> api_send(const HttpClient& client, const ApiRequest& request) {
  ensure_curl_global();
  CurlEasy easy(curl_easy_init());
  if (!easy) return fail(api_error("builder error: cannot create a request"));
  CURL* e = easy.get();
  client.apply(e);
  Transfer t;
  t.body_mode = request.body;
  t.status_rule = request.status_rule;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The store is reached over https only, redirects included.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (client.options().connect_timeout.count() <= 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kApiConnectTimeout.count()));
  if (client.options().stall_timeout.count() <= 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kApiStallTimeout.count()));
  }
  if (request.head_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.head_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CurlSlist headers;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return fail(api_error("builder error: out of memory"));
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.post_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(e);
  const bool ended_well = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_at_head);
  if (!ended_well) {
    const std::string why = curl_easy_strerror(rc);
    if (t.head_complete) return fail(api_error("request or response body error: " + why));
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (t.redirected && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)))
      return fail(api_error("error following redirect" + for_url(request.url) + ": " + why));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return fail(api_error("builder error" + for_url(request.url) + ": " + why));
    return fail(api_error("error sending request" + for_url(request.url) + ": " + why));
  }
  if (!t.head_complete && t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  if (request.status_rule && t.status >= 400 && t.status <= 599) return fail(status_error(t.status, t.reason, request.url));

  ApiResponse response;
  response.status = t.status;
  response.reason = std::move(t.reason);
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  return response;
}

Result<ApiResponse> api_get(const HttpClient& client, const std::string& url, ApiBody body) {
  ApiRequest request;
  request.url = url;
  request.body = body;
  return api_send(client, request);
}

Result<json> api_get_json(const HttpClient& client, const std::string& url) {
  auto response = api_get(client, url);
  if (!response) return std::move(response).take_error();
  try {
    return json::parse(response->body);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes what it read, and a login reply
    // holds the session secret: only the position is given.
    return fail(api_error("error decoding response body: not one JSON value (at byte " + std::to_string(e.byte) + ")"));
  }
}

Result<ApiAuth> read_api_auth(const json& value) {
  ApiAuth auth;
  if (value.is_object()) {
    auto secret = value.find("secret");
    auto user = value.find("userId");
    if (secret != value.end()) {
      auto s = read_secret(*secret);
      if (!s) return std::move(s).take_error();
      auth.secret = std::move(*s);
    }
    if (user != value.end()) {
      auto u = read_user_id(*user);
      if (!u) return std::move(u).take_error();
      auth.user_id = *u;
    }
    if (secret == value.end()) return fail("missing field `secret`");
    if (user == value.end()) return fail("missing field `userId`");
    return auth;
  }
  if (value.is_array()) {
    const size_t n = value.size();
    if (n < 2) return fail("invalid length " + std::to_string(n) + ", expected struct ApiAuth with 2 elements");
    auto s = read_secret(value[0]);
    if (!s) return std::move(s).take_error();
    auto u = read_user_id(value[1]);
    if (!u) return std::move(u).take_error();
    if (n > 2) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    auth.secret = std::move(*s);
    auth.user_id = *u;
    return auth;
  }
  return fail("invalid type: " + found_text(value) + ", expected struct ApiAuth");
}

ApiAuth auth_argument(CommandCall& call, std::string_view key) {
  const json& value = call.record(key);
  auto auth = read_api_auth(value);
  if (!auth) call.arg_fail(key, auth.error());
  return std::move(*auth);
}

std::string_view status_reason(long status) { return http_reason_phrase(status); }

}  // namespace vkcm
