#pragma once
// The store's request form: a page under the store's base URL, form-encoded
// query pairs in a fixed order (the session pairs last), a GET (the log
// upload alone is a POST), the status rule, and one error text for every
// failure: "shipvault api error: {}".
//
// The store takes the password, the one-time code and the session secret in
// the query. Error texts therefore name a request by scheme, host, port and
// path only, and nothing here writes a request address anywhere else.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http_client.hpp"
#include "lib/result.hpp"

namespace vkcm {

class CommandCall;

// The signed-in session the page passes as `auth`. Lives for one command.
struct ApiAuth {
  std::string secret;
  std::int64_t user_id = 0;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Store requests get these unless their client sets its own: a request
// whose peer goes silent fails instead of waiting for ever. There is no
// total limit (a log upload may take long).
inline constexpr std::chrono::seconds kApiConnectTimeout{30};
inline constexpr std::chrono::seconds kApiStallTimeout{60};

// "shipvault api error: " + description.
std::string api_error(std::string_view description);

// The application/x-www-form-urlencoded byte serializer: ASCII letters,
// digits and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// The text parsed as an absolute URL and written back, or
// "shipvault api error: builder error: {}".
Result<std::string> parse_store_url(std::string_view text);

// base_url + page, checked as an absolute URL, with the pairs appended as
// its query ("?" even without pairs).
Result<std::string> build_api_url(std::string_view base_url, std::string_view page, const QueryPairs& pairs);

// The URL with "sk" = secret and "user" = the account number appended.
std::string append_auth_pairs(std::string url, const ApiAuth& auth);

// The answer of the final response.
struct ApiResponse {
  long status = 0;
  std::string reason;  // as the reply carried it (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when the body was not read
  std::optional<std::string> header(std::string_view name) const;
};

enum class ApiBody { Read, Skip };

struct ApiRequest {
  std::string url;
  bool post = false;
  std::string post_body;
  std::vector<std::string> headers;  // "Name: value" lines
  ApiBody body = ApiBody::Read;
  // Off: a 400 to 599 answer is a response like any other.
  bool status_rule = true;
  // From the start until the response head has arrived (0: none).
  std::chrono::milliseconds head_timeout{0};
};

// Sends the request and applies the status rule: 400 to 599 fail with
// "HTTP status client error" / "HTTP status server error" and the status;
// every other final status succeeds. Redirects (https only) are followed
// first. With ApiBody::Skip, and for a failed status, the body is not read.
Result<ApiResponse> api_send(const HttpClient& client, const ApiRequest& request);

// A GET on the client with the status rule.
Result<ApiResponse> api_get(const HttpClient& client, const std::string& url, ApiBody body = ApiBody::Read);

// api_get, then the whole body as exactly one JSON value of any type.
Result<nlohmann::json> api_get_json(const HttpClient& client, const std::string& url);

// The `auth` argument: an object with "secret" (string) and "userId"
// (64-bit integer), or an array of the two. The error is the reader's
// description; a string's content is never quoted in it.
Result<ApiAuth> read_api_auth(const nlohmann::json& value);

// Reads `auth` of a call; an unreadable value fails the call's argument.
ApiAuth auth_argument(CommandCall& call, std::string_view key = "auth");

}  // namespace vkcm
