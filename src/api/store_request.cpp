/*
 * Builds store addresses, sends requests, and turns each outcome into a response or a described
 * error. An address goes through libcurl's parser, then gets its encoded pairs and, where needed,
 * the session pairs. During the transfer a sink decides at the response head whether the body is
 * read, and api_send then sorts failures by how far the transfer got. The session record is read
 * from JSON by hand, with messages that name the type found but do not show a secret.
 */
#include "api/store_request.hpp"

#include <charconv>
#include <limits>
#include <memory>

#include "lib/command_table.hpp"
#include "lib/curl_handles.hpp"
#include "lib/http_transfer.hpp"
#include "lib/json_integer.hpp"

namespace vkcm {
namespace {

using json = nlohmann::json;


// Keeps the final response's body, or stops at its head when the body is
// not wanted or the status rule already failed the request.
class StoreSink : public HttpSink {
 public:
  // Keeps a reference, so the request must outlive the sink. In api_send it does, as the caller's
  // request lasts for the whole call.
  explicit StoreSink(const ApiRequest& request) : request_(request) {}

  // Returning false ends the transfer, which api_send sees as a write error with "stopped" set. A
  // 404 stops here when the status rule is on; with the rule off and the body wanted, it is read
  // like a 200.
  bool on_head(const HttpHead& head, std::optional<std::uint64_t>) override {
    return !(request_.body == ApiBody::Skip || (request_.status_rule && head.status >= 400 && head.status <= 599));
  }
  bool on_body(std::string_view bytes) override {
    if (request_.body == ApiBody::Read) body.append(bytes);
    return true;
  }

  std::string body;

 private:
  const ApiRequest& request_;
};

// The query can hold the password or the session secret, so the address goes through redact_url
// before it enters a message.
std::string for_url(const std::string& url) { return " for url (" + redact_url(url) + ")"; }

// Called for 400 to 599 only, so anything below 500 is a client error. The reason sent by the
// server is preferred; HTTP/2 carries none, and then the looked-up phrase is used, or the number
// alone if that is empty too. Example: "HTTP status client error (404 Not Found)".
std::string status_error(long status, const std::string& carried_reason, const std::string& url) {
  std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(status);
  std::string_view phrase = carried_reason.empty() ? http_reason_phrase(status) : std::string_view(carried_reason);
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
      // to_chars writes 2.0 as "2", so ".0" is added to show that it is not an integer. Text with
      // a point or an exponent, such as "1e+30", stays as it is, and so do "nan" and "inf".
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
  const JsonInteger n = read_json_i64(v);
  // The JSON library keeps integers above the int64 maximum, such as 9223372036854775808, as
  // unsigned, so the message reads the value in that type.
  if (n.problem == JsonIntegerProblem::OutOfRange)
    return fail("invalid value: integer `" + std::to_string(v.get<std::uint64_t>()) + "`, expected i64");
  if (n.problem == JsonIntegerProblem::NotInteger) return fail("invalid type: " + found_text(v) + ", expected i64");
  return n.value;
}

}  // namespace

std::string api_error(std::string_view description) { return "shipvault api error: " + std::string(description); }

// Encodes a key or value for a query. For "a b*~" libcurl gives "a%20b%2A~", and the result is
// "a+b*%7E".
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
  // A percent sign in the text has already become "%25", so a "%20" or "%2A" found here stands for
  // a real space or asterisk. Adding 2, plus the loop's own step, passes over all three
  // characters.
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

// Returns the address as libcurl writes it after parsing. With no flags set, an address without a
// scheme is refused and not guessed at.
Result<std::string> parse_store_url(std::string_view text) {
  ensure_curl_global();
  // libcurl needs a terminated string, which a string_view does not promise.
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

// The page name is appended to the base as plain text, so the base must already end in its slash.
// The pairs {"u", "a b"} and {"p", "x&y"} give "?u=a+b&p=x%26y".
Result<std::string> build_api_url(std::string_view base_url, std::string_view page, const QueryPairs& pairs) {
  auto parsed = parse_store_url(std::string(base_url) + std::string(page));
  if (!parsed) return parsed;
  std::string url = std::move(*parsed);
  // The fragment has to go first, because pairs added after a "#" would not be sent to the server.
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
  // Three cases: without a "?" one is added; after "page?x=1" the pairs are joined with "&"; after
  // a bare "page?" they follow directly.
  if (q == std::string::npos) url += '?' + query;
  else if (q + 1 != url.size() && !query.empty()) url += '&' + query;
  else url += query;
  return url;
}

// Expects an address without a fragment, which is what build_api_url returns. With no page pairs
// that address ends in "?", and the session pairs then follow without an "&".
std::string append_auth_pairs(std::string url, const ApiAuth& auth) {
  const auto q = url.find('?');
  if (q == std::string::npos) url += '?';
  else if (q + 1 != url.size()) url += '&';
  url += "sk=" + form_urlencode(auth.secret) + "&user=" + std::to_string(auth.user_id);
  return url;
}

std::optional<std::string> ApiResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

Result<ApiResponse> api_send(const HttpClient& client, const ApiRequest& request) {
  HttpRequest http;
  http.url = request.url;
  http.headers = request.headers;
  if (request.post) http.post_body = request.post_body;
  // The store is reached over https only, redirects included.
  http.redirect_protocols = "https";
  http.connect_timeout = kApiConnectTimeout;
  http.stall_timeout = kApiStallTimeout;
  // The limit covers the whole transfer, not just the head, so it suits requests that skip the
  // body.
  http.total_timeout = request.head_timeout;
  StoreSink sink(request);
  HttpOutcome out = http_transfer(client, http, sink);

  // Stopping at the head is how a skipped or refused body ends.
  const bool ended_well = out.code == CURLE_OK || (out.code == CURLE_WRITE_ERROR && out.stopped);
  if (!ended_well) {
    // The order of these tests matters. Once the head is complete, the failure lies in the body
    // whatever the code. An unsupported protocol or malformed address after a redirect is the
    // server's doing and counts as a network error; without a redirect the same codes mean a bad
    // address from the caller, hence BadInput.
    const std::string why = curl_easy_strerror(out.code);
    if (out.code == CURLE_FAILED_INIT) return fail(api_error("builder error: cannot create a request"));
    if (out.head_complete) return fail(ErrorCode::Network, api_error("request or response body error: " + why));
    if (out.code == CURLE_TOO_MANY_REDIRECTS ||
        (out.redirected && (out.code == CURLE_UNSUPPORTED_PROTOCOL || out.code == CURLE_URL_MALFORMAT)))
      return fail(ErrorCode::Network, api_error("error following redirect" + for_url(request.url) + ": " + why));
    if (out.code == CURLE_URL_MALFORMAT || out.code == CURLE_UNSUPPORTED_PROTOCOL)
      return fail(ErrorCode::BadInput, api_error("builder error" + for_url(request.url) + ": " + why));
    return fail(ErrorCode::Network, api_error("error sending request" + for_url(request.url) + ": " + why));
  }
  // The sink has stopped such a reply at its head, and the transfer counts as well ended, so this
  // is where the status becomes an error.
  if (request.status_rule && out.head.status >= 400 && out.head.status <= 599)
    return fail(ErrorCode::Refused, status_error(out.head.status, out.head.reason, request.url));

  ApiResponse response;
  response.status = out.head.status;
  response.reason = std::move(out.head.reason);
  response.headers = std::move(out.head.headers);
  response.body = std::move(sink.body);
  return response;
}

Result<ApiResponse> api_get(const HttpClient& client, const std::string& url, ApiBody body) {
  ApiRequest request;
  request.url = url;
  request.body = body;
  return api_send(client, request);
}

// An empty body is a parse error too, as is further text after the first value.
Result<json> api_get_json(const HttpClient& client, const std::string& url) {
  auto response = api_get(client, url);
  if (!response) return std::move(response).take_error();
  try {
    return json::parse(response->body);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes what it read, and a login reply
    // holds the session secret: only the position is given.
    return fail(ErrorCode::BadInput, api_error("error decoding response body: not one JSON value (at byte " + std::to_string(e.byte) + ")"));
  }
}

// Accepts an object with "secret" and "userId", or an array with the two in that order. In an
// object, the fields present are checked before a missing one is reported, so {"userId": "x"}
// fails for its type and not for the missing secret. Other keys are ignored, while extra array
// elements are refused.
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
    // Tested after both elements, so in a longer array a wrong type is reported before the length.
    if (n > 2) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    auth.secret = std::move(*s);
    auth.user_id = *u;
    return auth;
  }
  return fail("invalid type: " + found_text(value) + ", expected struct ApiAuth");
}

// Relies on arg_fail not returning, since the result is dereferenced right after it.
ApiAuth auth_argument(CommandCall& call, std::string_view key) {
  const json& value = call.record(key);
  auto auth = read_api_auth(value);
  if (!auth) call.arg_fail(key, auth.error());
  return std::move(*auth);
}

}  // namespace vkcm
