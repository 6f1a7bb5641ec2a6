// The store commands against the fake store on a local HTTPS server with a
// test CA. Secrets: no test prints a password, code or session secret: they
// are compared without being shown.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/store_commands.hpp"
#include "api/store_request.hpp"
#include "app/startup.hpp"
#include "command_harness.hpp"
#include "db/database.hpp"
#include "lib/task_runtime.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

using namespace vkcm;
using vkcm::test::Answer;
using vkcm::test::CommandHarness;
using vkcm::test::TestServer;
using json = nlohmann::json;

namespace {

// A file that does not exist reads as empty text, so a check on vm.log also works when nothing has
// been logged yet.
std::string slurp(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return vkcm::test::read_file(p);
}

// One server is shared by the whole suite, while a new command harness, with its own data folder
// and database, is made for each test. What a test does to the server therefore has to be undone
// in SetUp, whereas the application's state starts afresh by itself.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    // This copy is taken before the first test runs. SetUp puts it back into the server, and
    // account() reads the expected values from it.
    default_store_ = server_->store();
  }
  static void TearDownTestSuite() {
    // Stalled replies are let go first, so that none is still being held when the server is
    // destroyed.
    if (server_) server_->release_stalls();
    server_.reset();
  }

  // The server is reset before the harness exists, so nothing left from an earlier test reaches
  // the new application. The test server's settings go into the configuration before setup() runs,
  // so that setup() already works with them.
  void SetUp() override {
    server().release_stalls();
    server().clear_faults();
    server().set_store(default_store_);
    server().clear_requests();
    harness_ = std::make_unique<CommandHarness>(false);
    server().apply_to(h().app().config);
    auto r = setup(h().app());
    ASSERT_TRUE(r.ok()) << r.error();
  }

  static TestServer& server() { return *server_; }
  Answer call(const std::string& name, json args = json::object()) { return h().call(name, std::move(args)); }
  CommandHarness& h() { return *harness_; }

  // Account 0 is alice, number 1001, whose login needs no code. Account 1 is bob, number 1002, who
  // must verify a one-time code first.
  static json account(size_t i) { return default_store_["accounts"][i]; }
  // The store names the number `user_id`, while the commands expect `userId` inside `auth`.
  static json auth_of(const json& acct) { return {{"secret", acct["secret"]}, {"userId", acct["user_id"]}}; }
  std::string api(const std::string& page) const { return server().store_base_url() + page; }
  // The path as the server records it, used for looking up requests and placing faults. api()
  // gives the full URL instead, as it appears in error texts.
  std::string page_path(const std::string& page) const { return "/shipvault/api/1.0/" + page; }

  // The query of the only request to a store page.
  std::string only_query(const std::string& page) {
    // EXPECT_EQ records a wrong count but lets the test go on, so the empty case needs its own
    // answer before back() is used. A test that calls a page again must call clear_requests() in
    // between, or the count will no longer be one.
    auto seen = server().requests_to(page_path(page));
    EXPECT_EQ(seen.size(), 1u) << page;
    return seen.empty() ? std::string() : seen.back()["query"].get<std::string>();
  }

  // No secret of the default accounts may show in a text.
  static void expect_no_secret(const std::string& text, const std::string& what) {
    for (const auto& acct : default_store_["accounts"]) {
      for (const char* key : {"password", "secret"}) {
        const std::string s = acct[key];
        // The comparison sits inside EXPECT_TRUE because the macros that compare two values print
        // both of them on failure, which would show the secret.
        EXPECT_TRUE(text.find(s) == std::string::npos) << "a " << key << " appears in " << what;
      }
    }
    // This also catches a session pair whose secret is not one of the default accounts', or whose
    // escaped form differs from the plain one.
    EXPECT_TRUE(text.find("sk=") == std::string::npos) << "a session pair appears in " << what;
  }

  void expect_no_secret_in_logs() {
    expect_no_secret(slurp(h().data_dir() / "vm.log"), "vm.log");
  }

  static std::unique_ptr<TestServer> server_;
  static json default_store_;
  std::unique_ptr<CommandHarness> harness_;
};

std::unique_ptr<TestServer> StoreTest::server_;
json StoreTest::default_store_;

// ---- login and one-time code -------------------------------------------

TEST_F(StoreTest, LoginSendsTheFormEncodedPairsAndAnswersTheReply) {
  const json alice = account(0);
  testing::internal::CaptureStderr();
  Answer a = call("api_login", {{"username", alice["username"]}, {"password", alice["password"]}});
  // The captured text is fetched before the first ASSERT, since a failing ASSERT leaves the
  // function and the capture would stay on.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << "login failed";
  EXPECT_EQ(a.value["result"]["loggedin"], true);
  EXPECT_EQ(a.value["result"]["perform2fa"], false);
  EXPECT_EQ(a.value["result"]["userinfo"]["user_id"], 1001);
  EXPECT_TRUE(a.value["result"]["userinfo"]["secret"] == alice["secret"]) << "the reply reaches the page as sent";
  // "p&ss=w+rd %#/~*é": every reserved character escaped, the space as "+".
  EXPECT_TRUE(only_query("login.php") == "u=alice%40example.com&p=p%26ss%3Dw%2Brd+%25%23%2F%7E*%C3%A9")
      << "login query differs from the form encoding";
  expect_no_secret(err, "stderr");
  expect_no_secret_in_logs();
}

// A refusal by the store is a successful call whose reply says so, and empty fields are sent like
// others. An absent argument is different: the command fails on its own, before a request goes
// out.
TEST_F(StoreTest, RefusedAndEmptyLoginsAreRepliesNotFailures) {
  Answer wrong = call("api_login", {{"username", "alice@example.com"}, {"password", "nope"}});
  ASSERT_TRUE(wrong.ok) << wrong.error();
  EXPECT_EQ(wrong.value["result"]["loggedin"], false);
  EXPECT_EQ(wrong.value["result"]["error"], "Incorrect username or password.");

  server().clear_requests();
  Answer empty = call("api_login", {{"username", ""}, {"password", ""}});
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(only_query("login.php"), "u=&p=");

  server().clear_requests();
  Answer missing = call("api_login", {{"username", "x"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "invalid args `password` for command `api_login`: command api_login missing required key password");
  EXPECT_TRUE(server().requests().empty());
}

// The whole second step runs here in order: login, a refused list, a wrong code, a resend, the
// right code, and then the list again. The same `auth` value is used throughout, so what changes
// between the two list calls is the store's view of the session.
TEST_F(StoreTest, OneTimeCodeVerifyAndResend) {
  const json bob = account(1);
  testing::internal::CaptureStderr();
  Answer login = call("api_login", {{"username", bob["username"]}, {"password", bob["password"]}});
  ASSERT_TRUE(login.ok) << "login failed";
  ASSERT_EQ(login.value["result"]["perform2fa"], true);
  const json info = login.value["result"]["userinfo"];
  const json auth = {{"secret", info["secret"]}, {"userId", info["user_id"]}};
  const std::string authy = info["authy_id"];
  // The secret is put in unescaped, so this comparison holds as long as bob's secret contains
  // nothing that the form encoding would change.
  const std::string session = "sk=" + bob["secret"].get<std::string>() + "&user=1002";

  // The session is not good for the lists until the code is verified.
  Answer early = call("api_get_libs", {{"auth", auth}});
  // An unverified session gives an ordinary reply with the store's own refusal in it, not a failed
  // command.
  ASSERT_TRUE(early.ok);
  EXPECT_EQ(early.value, json({{"status", "invalid"}, {"code", "unauthorized"}}));

  const std::string code = server().current_otp(authy);
  ASSERT_EQ(code.size(), 6u);
  // Should the current code happen to be 000000, the other value is taken, so the guess is certain
  // to be wrong.
  const std::string wrong_code = code == "000000" ? "000001" : "000000";
  Answer bad = call("api_verify_otp", {{"auth", auth}, {"otp", wrong_code}, {"authyId", authy}});
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.value["result"]["verified"], false);
  EXPECT_TRUE(only_query("verifyauthycode.php") == "otp=" + wrong_code + "&ai=" + authy + "&" + session)
      << "verify query: otp, ai, then the session pairs";

  server().clear_requests();
  Answer resend = call("api_resend_otp", {{"auth", auth}, {"authyId", authy}});
  ASSERT_TRUE(resend.ok);
  EXPECT_EQ(resend.value["result"]["sent"], true);
  EXPECT_TRUE(only_query("resendotp.php") == "ai=" + authy + "&" + session) << "resend query differs";

  // The code is read again after the resend, so the test does not depend on whether the store kept
  // the old one or made a new one.
  const std::string fresh = server().current_otp(authy);
  Answer good = call("api_verify_otp", {{"auth", auth}, {"otp", fresh}, {"authyId", authy}});
  ASSERT_TRUE(good.ok);
  EXPECT_EQ(good.value["result"]["verified"], true);

  Answer libs = call("api_get_libs", {{"auth", auth}});
  ASSERT_TRUE(libs.ok);
  ASSERT_TRUE(libs.value["libs"].is_array());
  EXPECT_EQ(libs.value["libs"].size(), 1u);
  expect_no_secret(testing::internal::GetCapturedStderr(), "stderr");
  expect_no_secret_in_logs();
}

// The raw login hands back the reply as text, decoded by its byte order mark or charset, whether
// or not it is JSON. The faults replace the store's answer, so the user name and password do not
// matter here.
TEST_F(StoreTest, LoginRawDecodesByCharsetAndByteOrderMark) {
  struct Case {
    std::string name, body, content_type, text;
  } cases[] = {
      {"iso-8859-1 reads as windows-1252", "caf\xE9 \x80", "text/plain; charset=iso-8859-1", "café €"},
      {"utf-16le bom wins", std::string("\xFF\xFE" "{\0}\0", 6), "text/html; charset=iso-8859-1", "{}"},
      {"no charset: utf-8", "<html>caf\xC3\xA9</html>", "text/html", "<html>café</html>"},
  };
  for (const auto& c : cases) {
    // The body travels as base64 because a JSON string cannot carry bytes that are not valid
    // UTF-8, such as a lone E9.
    server().add_fault({{"path", page_path("login.php")}, {"mode", "reply"},
                        {"body_b64", TestServer::encode_base64(c.body)}, {"content_type", c.content_type}});
    Answer raw = call("api_login_raw", {{"username", "u"}, {"password", "p"}});
    ASSERT_TRUE(raw.ok) << c.name << ": " << raw.error();
    EXPECT_EQ(raw.value, c.text) << c.name;
  }

  // The JSON login refuses what the raw login answers as text.
  server().add_fault({{"path", page_path("login.php")}, {"mode", "reply"}, {"body", "<html>down</html>"},
                      {"content_type", "text/html"}});
  Answer json_login = call("api_login", {{"username", "u"}, {"password", "p"}});
  ASSERT_FALSE(json_login.ok);
  EXPECT_EQ(json_login.error().rfind("shipvault api error: error decoding response body", 0), 0u) << json_login.error();
}

// ---- the lists ----------------------------------------------------------

TEST_F(StoreTest, ListPagesSendTheirPairsThenTheSession) {
  // Each page has its own pairs in a fixed order, and the session pairs come last. The queries are
  // compared as whole strings, so a changed order or an extra pair fails the test.
  const json alice = account(0);
  const json auth = auth_of(alice);
  const std::string session = "sk=" + alice["secret"].get<std::string>() + "&user=1001";
  testing::internal::CaptureStderr();

  Answer libs = call("api_get_libs", {{"auth", auth}});
  ASSERT_TRUE(libs.ok) << libs.error();
  EXPECT_EQ(libs.value["libs"].size(), 2u);
  EXPECT_EQ(libs.value["libs"][0]["download_code"], "DLC-101");
  EXPECT_TRUE(only_query("libs.php") == "u=1001&" + session) << "libs query differs";

  struct Case {
    std::optional<std::string> server;
    std::string s;
  } servers[] = {{std::nullopt, ""}, {"reg-us-east", "reg-us-east"}, {"a b&c", "a+b%26c"}};
  for (const auto& c : servers) {
    server().clear_requests();
    json args = {{"auth", auth}, {"downloadCode", "DLC-101"}};
    // The key is left out entirely when the case has no server. Leaving it out and giving null,
    // tried after the loop, both send an empty "s=".
    if (c.server) args["preferredServer"] = *c.server;
    Answer files = call("api_get_download_files", args);
    ASSERT_TRUE(files.ok) << files.error();
    EXPECT_TRUE(files.value["file_locations"].is_array());
    EXPECT_TRUE(only_query("service.php") == "d=DLC-101&f=json&renew=1&s=" + c.s + "&" + session)
        << "service query differs for server " << c.s;
  }
  server().clear_requests();
  Answer explicit_null =
      call("api_get_download_files", {{"auth", auth}, {"downloadCode", "DLC-101"}, {"preferredServer", nullptr}});
  ASSERT_TRUE(explicit_null.ok);
  EXPECT_TRUE(only_query("service.php") == "d=DLC-101&f=json&renew=1&s=&" + session);

  server().clear_requests();
  // Product numbers are signed, and a negative one is sent with its sign.
  Answer updates = call("api_get_update_files", {{"auth", auth}, {"prodNum", -5}});
  ASSERT_TRUE(updates.ok) << updates.error();
  EXPECT_EQ(updates.value, json({{"updates", json::array()}}));
  EXPECT_TRUE(only_query("update.php") == "p=-5&f=json&" + session);

  // The pair form of `auth` and a negative account number.
  server().clear_requests();
  Answer pair = call("api_get_libs", {{"auth", json::array({"xyz", -7})}});
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(pair.value, json({{"status", "invalid"}, {"code", "unauthorized"}}));
  // The account number appears twice, as the page's own "u" and again in the session pairs, both
  // taken from the one `auth` value.
  EXPECT_EQ(only_query("libs.php"), "u=-7&sk=xyz&user=-7");
  expect_no_secret(testing::internal::GetCapturedStderr(), "stderr");
  expect_no_secret_in_logs();
}

// The arguments are checked before a request is made. The error names the argument and the command
// first and then gives the reason. The list {"x", 1} becomes a JSON array, the pair form of
// `auth`, so those cases get past `auth` and fail on the next argument.
TEST_F(StoreTest, BadArgumentsSendNothing) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"api_get_libs", {{"auth", {{"secret", "x"}, {"userId", 7.0}}}},
       "invalid args `auth` for command `api_get_libs`: invalid type: floating point `7.0`, expected i64"},
      {"api_get_libs", {{"auth", {{"secret", "x"}, {"userId", 9223372036854775808ULL}}}},
       "invalid args `auth` for command `api_get_libs`: invalid value: integer `9223372036854775808`, expected i64"},
      {"api_get_libs", json::object(), "invalid args `auth` for command `api_get_libs`: command api_get_libs missing required key auth"},
      {"api_get_update_files", {{"auth", {"x", 1}}}, "invalid args `prodNum` for command `api_get_update_files`: command api_get_update_files missing required key prodNum"},
      {"api_get_download_files", {{"auth", {"x", 1}}, {"downloadCode", "D"}, {"preferredServer", 3}},
       "invalid args `preferredServer` for command `api_get_download_files`: invalid type: integer, expected a string"},
      {"send_log_file", {{"auth", "secret-text"}}, "invalid args `auth` for command `send_log_file`: invalid type: string, expected struct ApiAuth"},
      {"fetch_cover_art", {{"prodNum", "101"}}, "invalid args `prodNum` for command `fetch_cover_art`: invalid type: string, expected i64"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.error(), c.error);
  }
  // Checked once after the loop: the request list is not cleared in between, so a request from any
  // of the cases would show up here.
  EXPECT_TRUE(server().requests().empty());
}

// Statuses of 400 and above fail with the status, its phrase and the URL. Other replies, even a
// 302 without a Location, are read as JSON, and whatever single value they hold is the answer:
// null, text and numbers included. An empty body, HTML or two values in a row are decoding errors.
// Redirects are followed, but not from https to http and not in an endless loop.
TEST_F(StoreTest, StatusRuleAndReplyShapes) {
  const json auth = auth_of(account(0));
  const std::string url = api("libs.php");
  // The faults are set up in order before the call. One without a path applies to libs.php; the
  // redirect cases name a second path for the place they lead to.
  struct Case {
    std::string name;
    std::vector<json> faults;
    bool ok;
    json value;  // the answer, or the error text (or its beginning, ending in "...")
  } cases[] = {
      {"401", {{{"mode", "status"}, {"status", 401}}}, false,
       "shipvault api error: HTTP status client error (401 Unauthorized) for url (" + url + ")"},
      {"404", {{{"mode", "status"}, {"status", 404}}}, false,
       "shipvault api error: HTTP status client error (404 Not Found) for url (" + url + ")"},
      {"500", {{{"mode", "status"}, {"status", 500}}}, false,
       "shipvault api error: HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {"503", {{{"mode", "status"}, {"status", 503}}}, false,
       "shipvault api error: HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
      {"own phrase", {{{"mode", "reply"}, {"status", 599}, {"reason", "Store Asleep"}, {"body", "{}"}}}, false,
       "shipvault api error: HTTP status server error (599 Store Asleep) for url (" + url + ")"},
      {"empty body", {{{"mode", "reply"}, {"body", ""}}}, false, "shipvault api error: error decoding response body..."},
      {"html", {{{"mode", "reply"}, {"body", "<html>hi</html>"}, {"content_type", "text/html"}}}, false,
       "shipvault api error: error decoding response body..."},
      {"two values", {{{"mode", "reply"}, {"body", "{} {}"}}}, false, "shipvault api error: error decoding response body..."},
      {"null", {{{"mode", "reply"}, {"body", "null"}}}, true, nullptr},
      {"text", {{{"mode", "reply"}, {"body", "\"hello\""}}}, true, "hello"},
      {"number", {{{"mode", "reply"}, {"body", " 42 "}}}, true, 42},
      {"unauthorized is a reply", {{{"mode", "reply"}, {"body", R"({"status":"invalid","code":"unauthorized"})"}}}, true,
       {{"status", "invalid"}, {"code", "unauthorized"}}},
      {"3xx without Location", {{{"mode", "reply"}, {"status", 302}, {"body", "[1]"}}}, true, json::array({1})},
      {"redirect followed",
       {{{"mode", "redirect"}, {"location", "/moved"}},
        {{"path", "/moved"}, {"mode", "reply"}, {"body", R"({"moved":true})"}}},
       true, {{"moved", true}}},
      {"redirect to http refused",
       {{{"mode", "redirect"}, {"location", "http://127.0.0.1:" + std::to_string(server().port()) + "/moved"}}}, false,
       "shipvault api error: error following redirect for url (" + url + ")..."},
      {"redirect loop", {{{"mode", "redirect"}, {"location", "/loop"}, {"times", -1}},
                         {{"path", "/loop"}, {"mode", "redirect"}, {"location", "/loop"}, {"times", -1}}},
       false, "shipvault api error: error following redirect for url (" + url + ")..."},
      {"closed mid-body", {{{"mode", "close_after"}, {"after", 3}}}, false,
       "shipvault api error: request or response body error..."},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because a fault with "times" of -1, as in the redirect loop, would
    // stay in force for the cases after it.
    server().clear_faults();
    for (json f : c.faults) {
      if (!f.contains("path")) f["path"] = page_path("libs.php");
      server().add_fault(f);
    }
    Answer a = call("api_get_libs", {{"auth", auth}});
    // When a call fails, its value holds the error text, so printing it explains an unexpected
    // outcome.
    ASSERT_EQ(a.ok, c.ok) << c.name << ": " << a.value.dump();
    if (c.ok) {
      EXPECT_EQ(a.value, c.value) << c.name;
      continue;
    }
    const std::string expected = c.value.get<std::string>();
    // A text that ends in "..." is compared as a prefix, with the three dots cut off. This leaves
    // open the details after it, such as the parser's or the network layer's own message.
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...")
      EXPECT_EQ(a.error().rfind(expected.substr(0, expected.size() - 3), 0), 0u) << c.name << ": " << a.error();
    else
      EXPECT_EQ(a.error(), expected) << c.name;
    expect_no_secret(a.error(), c.name + " error text");
    // The URL in an error text ends before its query, so a question mark would mean that the
    // session pairs had come along.
    EXPECT_EQ(a.error().find('?'), std::string::npos) << c.name;
  }
  server().clear_faults();
}

// Callers decide on the code, never on the text.
TEST_F(StoreTest, FailuresCarryTheirCode) {
  // The requests are made directly and not through a command, because the command's answer carries
  // the error text and not the code.
  auto client = server().make_client();
  const std::string url = api("libs.php?u=1&sk=k&user=1");
  struct Case {
    std::string name;
    json fault;
    ErrorCode code;
  } cases[] = {
      {"status", {{"mode", "status"}, {"status", 404}}, ErrorCode::Refused},
      {"not JSON", {{"mode", "reply"}, {"body", "<html>hi</html>"}}, ErrorCode::BadInput},
      {"closed mid-body", {{"mode", "close_after"}, {"after", 3}}, ErrorCode::Network},
      {"redirect to http",
       {{"mode", "redirect"}, {"location", "http://127.0.0.1:" + std::to_string(server().port()) + "/moved"}},
       ErrorCode::Network},
  };
  for (const auto& c : cases) {
    server().clear_faults();
    json f = c.fault;
    f["path"] = page_path("libs.php");
    server().add_fault(f);
    auto r = api_get_json(*client, url);
    ASSERT_FALSE(r.ok()) << c.name;
    // The names are compared instead of the enum values, so that a failure prints something
    // readable.
    EXPECT_EQ(error_code_name(r.code()), error_code_name(c.code)) << c.name << ": " << r.error();
  }
  server().clear_faults();
  // Nothing is expected to listen on port 1, so the connection itself fails, before TLS or a
  // status can play a part.
  auto unreachable = api_get_json(*client, "https://127.0.0.1:1/shipvault/api/1.0/libs.php");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.code(), ErrorCode::Network) << unreachable.error();
}

// The place where the reply stops decides the text. With no head at all, sending the request is
// what failed, and the URL is given without its query. After a head and one byte, the body is what
// failed. The limit is set to one second to keep the test short.
TEST_F(StoreTest, StalledRepliesEndWithTheStallTimeOut) {
  HttpClient::Options options;
  options.stall_timeout = std::chrono::seconds(1);
  auto client = server().make_client(options);
  const std::string url = api("libs.php?u=1&sk=secret-value&user=1");

  server().add_fault({{"path", page_path("libs.php")}, {"mode", "stall"}});
  auto head = api_get_json(*client, url);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().rfind("shipvault api error: error sending request for url (" + api("libs.php") + "): ", 0), 0u)
      << head.error();

  server().add_fault({{"path", page_path("libs.php")}, {"mode", "stall_after"}, {"after", 1}});
  auto body = api_get_json(*client, url);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().rfind("shipvault api error: request or response body error", 0), 0u) << body.error();
  // The URL passed in holds this value in its session pair, so finding it would mean that the
  // query had reached the error text.
  EXPECT_EQ(body.error().find("secret-value"), std::string::npos);
  server().release_stalls();
}

TEST_F(StoreTest, UntrustedCertificateIsRefused) {
  // Without the test CA among its options, this client has no reason to accept the server's
  // certificate. The handshake fails before the HTTP request is sent, which is why the server has
  // no request on record.
  auto client = HttpClient::create({});  // the system's roots only
  ASSERT_TRUE(client.ok());
  auto r = api_get_json(**client, api("libs.php?u=1&sk=k&user=1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("shipvault api error: error sending request for url (" + api("libs.php") + "): ", 0), 0u)
      << r.error();
  EXPECT_TRUE(server().requests_to(page_path("libs.php")).empty());
}

// ---- online check -------------------------------------------------------

TEST_F(StoreTest, OnlineWhenTheSiteAnswersAtAll) {
  // Reaching the site is all that counts: a normal page, an error 500 and a head without its body
  // are all answered true. The count of three at the end shows that each call sent one request and
  // did not repeat it.
  Answer plain = call("api_is_online");
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.value, true);

  server().add_fault({{"path", "/"}, {"mode", "status"}, {"status", 500}});
  Answer error_page = call("api_is_online");
  EXPECT_EQ(error_page.value, true);

  // A head that arrives while the body stalls still counts.
  server().add_fault({{"path", "/"}, {"mode", "stall_after"}, {"after", 0}});
  Answer stalled_body = call("api_is_online");
  EXPECT_EQ(stalled_body.value, true);
  server().release_stalls();
  EXPECT_EQ(server().requests_to("/").size(), 3u);
}

// Being offline is a successful answer of false, both for a refused connection and for a server
// that stays silent. A URL that cannot be parsed is an error instead, since it says nothing about
// the connection.
TEST_F(StoreTest, OfflineOnAClosedPortAndOnASilentServer) {
  auto client = server().make_client();
  auto closed = api_is_online(*client, "https://127.0.0.1:" + std::to_string(vkcm::test::unused_local_port()) + "/");
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(*closed);

  // Through the command: its own 5-second limit ends the wait.
  server().add_fault({{"path", "/"}, {"mode", "stall"}});
  Answer silent = call("api_is_online");
  ASSERT_TRUE(silent.ok);
  EXPECT_EQ(silent.value, false);
  server().release_stalls();

  auto bad = api_is_online(*client, "no scheme here");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("shipvault api error: builder error", 0), 0u) << bad.error();
}

// ---- direct-download link ----------------------------------------------

TEST_F(StoreTest, DirectDownloadLink) {
  {
    // The braces close this connection before the commands use the same database file.
    auto db = db::open_database(h().db_path());
    ASSERT_TRUE(db.ok()) << db.error();
    // The rows differ in how the code is stored: 101 has text, 102 NULL, 103 empty text, 104 a
    // blob, and 105 text that is not valid UTF-8. NULL is answered like a library that does not
    // exist, while empty text still gives a link. The blob and the malformed text are database
    // errors.
    ASSERT_TRUE(db::exec(db->get(),
                         "INSERT INTO libraries (prod_num, download_code) VALUES (101, 'A&B C'), (102, NULL), "
                         "(103, ''), (104, X'41'), (105, CAST(X'FF41' AS TEXT));")
                    .ok());
  }
  const std::string site = server().site_root();
  // A null pointer deletes the stored server, while an empty string stores an empty one. Both
  // cases must fall back to reg-eu-ireland. The row is replaced or removed before each case, so no
  // setting carries over to the next.
  auto set_server = [&](const char* value) {
    auto db = db::open_database(h().db_path());
    ASSERT_TRUE(db.ok());
    std::string sql = value ? std::string("INSERT OR REPLACE INTO meta VALUES ('download_server', '") + value + "')"
                            : "DELETE FROM meta WHERE meta_key = 'download_server'";
    ASSERT_TRUE(db::exec(db->get(), sql.c_str()).ok());
  };
  struct Case {
    const char* stored_server;
    std::int64_t prod;
    bool ok;
    std::string answer;
  } cases[] = {
      {nullptr, 101, true, site + "dlg/cart/downloadvm.php?d=A&B C&s=reg-eu-ireland&p=101"},
      {"", 101, true, site + "dlg/cart/downloadvm.php?d=A&B C&s=reg-eu-ireland&p=101"},
      {"us east&x", 101, true, site + "dlg/cart/downloadvm.php?d=A&B C&s=us east&x&p=101"},
      {nullptr, 103, true, site + "dlg/cart/downloadvm.php?d=&s=reg-eu-ireland&p=103"},
      {nullptr, 102, false, "no library 102 in the collection"},
      {nullptr, -77, false, "no library -77 in the collection"},
      {nullptr, 104, false, "database error: ..."},
      {nullptr, 105, false, "database error: ..."},
  };
  for (const auto& c : cases) {
    set_server(c.stored_server);
    Answer a = call("api_direct_download_link", {{"prodNum", c.prod}});
    ASSERT_EQ(a.ok, c.ok) << c.prod << ": " << a.value.dump();
    // Texts ending in "..." are compared as prefixes of the error. The others are compared with
    // the value, which holds the link on success and the error text on failure, so the "no
    // library" cases are covered there too.
    if (c.answer.size() > 3 && c.answer.substr(c.answer.size() - 3) == "...")
      EXPECT_EQ(a.error().rfind(c.answer.substr(0, c.answer.size() - 3), 0), 0u) << a.error();
    else
      EXPECT_EQ(a.value, c.answer);
  }
  EXPECT_TRUE(server().requests().empty()) << "the link sends nothing";
}

// ---- cover art ------------------------------------------------------------

TEST_F(StoreTest, CoverArtFetchedOnceAndKept) {
  // The bytes are not valid UTF-8 and include CR and LF, so the comparison below fails if the
  // picture is treated as text anywhere on its way to the file.
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x7f');
  vkcm::test::write_file(server().files_root() / "covers" / "101.png", picture);
  vkcm::test::write_file(server().files_root() / "covers" / "-3.png", "neg");
  const auto covers = h().data_dir() / "covers";

  Answer first = call("fetch_cover_art", {{"prodNum", 101}});
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.value.is_null());
  EXPECT_EQ(vkcm::test::read_file(covers / "101.png"), picture);
  // The picture is kept under its final name only; no ".part" file may remain beside it once the
  // call has ended.
  EXPECT_FALSE(std::filesystem::exists(covers / "101.png.part"));
  EXPECT_EQ(only_query("cover.php"), "pn=101");

  Answer again = call("fetch_cover_art", {{"prodNum", 101}});
  EXPECT_TRUE(again.value.is_null());
  // Still one request after two calls: the file already in the folder answers the second.
  EXPECT_EQ(server().requests_to(page_path("cover.php")).size(), 1u);

  Answer negative = call("fetch_cover_art", {{"prodNum", -3}});
  EXPECT_TRUE(negative.value.is_null());
  EXPECT_EQ(vkcm::test::read_file(covers / "-3.png"), "neg");

  // Any picture in place, even an empty one, stops at once.
  vkcm::test::write_file(covers / "7.png", "");
  server().clear_requests();
  call("fetch_cover_art", {{"prodNum", 7}});
  EXPECT_TRUE(server().requests().empty());

  // An HTML page with status 200 is stored as it came.
  server().add_fault({{"path", page_path("cover.php")}, {"mode", "reply"}, {"body", "<html>x</html>"},
                      {"content_type", "text/html"}});
  call("fetch_cover_art", {{"prodNum", 8}});
  EXPECT_EQ(vkcm::test::read_file(covers / "8.png"), "<html>x</html>");
  // Empty or absent, the log shows that none of these calls was treated as a failure, not even the
  // one that stored HTML.
  EXPECT_EQ(slurp(h().data_dir() / "vm.log"), "");
}

// The page gets null whether or not the picture came, so the log is where a failure can be seen.
// Two places are tried: the download itself, with a 404, and the folder, after a download that
// succeeded.
TEST_F(StoreTest, CoverArtFailuresAreLoggedAndAnsweredNull) {
  const auto covers = h().data_dir() / "covers";
  const auto log = h().data_dir() / "vm.log";
  Answer missing = call("fetch_cover_art", {{"prodNum", 555}});
  ASSERT_TRUE(missing.ok);
  EXPECT_TRUE(missing.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(covers)) << "no folder before a picture arrived";
  const std::string line = slurp(log);
  // The line is searched for its tab-separated fields and not compared whole, which leaves open
  // what stands before the first tab.
  EXPECT_NE(line.find("\tCOVER ERROR\tcannot fetch the cover art of 555: shipvault api error: HTTP status client "
                      "error (404 Not Found) for url (" + api("cover.php") + ")\n"),
            std::string::npos)
      << line;

  vkcm::test::write_file(server().files_root() / "covers" / "9.png", "png");
  // A plain file takes the folder's name, so creating the folder fails and the log names the path.
  vkcm::test::write_file(covers, "a file where the folder should be");
  Answer blocked = call("fetch_cover_art", {{"prodNum", 9}});
  EXPECT_TRUE(blocked.ok && blocked.value.is_null());
  EXPECT_NE(slurp(log).find("\tCOVER ERROR\tcannot fetch the cover art of 9: cannot create " + covers.string() + ": "),
            std::string::npos)
      << slurp(log);
}

// Six calls ask for the same picture at once. One request in total shows that the later calls
// waited for the first one's result instead of fetching it again, and the full content shows that
// no half-written file was left.
TEST_F(StoreTest, ConcurrentCoverFetchesNeverLeaveAPartialPicture) {
  const std::string picture(64 * 1024, 'p');
  vkcm::test::write_file(server().files_root() / "covers" / "101.png", picture);
  // A slow answer keeps the first fetch busy while the others arrive.
  server().add_fault({{"path", page_path("cover.php")}, {"mode", "trickle"}, {"chunk", 8192}, {"delay_ms", 20}});
  std::vector<std::thread> callers;
  // The vector has its full size before the threads start, and each thread writes its own element,
  // so no lock is needed. The answers are read after the joins.
  std::vector<Answer> answers(6);
  for (size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = call("fetch_cover_art", {{"prodNum", 101}}); });
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_TRUE(a.ok && a.value.is_null());
  EXPECT_EQ(vkcm::test::read_file(h().data_dir() / "covers" / "101.png"), picture);
  EXPECT_EQ(server().requests_to(page_path("cover.php")).size(), 1u);
}

// ---- support-log upload ---------------------------------------------------

TEST_F(StoreTest, LogUploadSendsFramesOfWholeLines) {
  const json alice = account(0);
  // Each line gets its own letter, so a frame holding the wrong line is noticed even when its
  // length is right.
  auto line = [](size_t n, char c) { return std::string(n - 1, c) + "\n"; };
  struct Case {
    std::string name;
    std::string log;
    std::vector<std::string> frames;
  } cases[] = {
      {"empty", "", {""}},
      {"exactly 7000", line(3500, 'a') + line(3500, 'b'), {line(3500, 'a') + line(3500, 'b')}},
      {"7001", line(3500, 'a') + line(3500, 'b') + "c", {line(3500, 'a') + line(3500, 'b'), "c"}},
      {"long line in the middle", line(50, 'a') + line(10000, 'b') + line(60, 'c'),
       {line(50, 'a'), line(10000, 'b'), line(60, 'c')}},
      {"no final line feed", line(20, 'a') + "last", {line(20, 'a') + "last"}},
  };
  const std::string session = "sk=" + alice["secret"].get<std::string>() + "&user=1001";
  // The server keeps the received frames when its requests are cleared, so they add up over the
  // cases: 1, 1, 2, 3 and 1, or 8 in the end. This count marks where the current case's frames
  // begin.
  size_t frames_before = 0;
  for (const auto& c : cases) {
    vkcm::test::write_file(h().data_dir() / "vm.log", c.log);
    server().clear_requests();
    Answer a = call("send_log_file", {{"auth", auth_of(alice)}});
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error();
    EXPECT_TRUE(a.value.is_null());
    json frames = server().log_frames();
    ASSERT_EQ(frames.size(), frames_before + c.frames.size()) << c.name;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const json& f = frames[frames_before + i];
      EXPECT_EQ(f["user_id"], 1001);
      // The content is compared byte for byte after decoding, line feeds included, so a frame that
      // lost its last line feed or gained one would fail.
      EXPECT_TRUE(TestServer::decode_base64(f["content_b64"]) == c.frames[i]) << c.name << " frame " << i + 1;
    }
    frames_before = frames.size();
    auto seen = server().requests_to(page_path("logfile.php"));
    ASSERT_EQ(seen.size(), c.frames.size()) << c.name;
    for (const auto& r : seen) {
      EXPECT_EQ(r["status"], 200) << c.name;
      EXPECT_TRUE(r["query"] == session) << "upload query differs";
      // The upload must not ask the server for a go-ahead with an Expect header, and it must state
      // the exact size of its body in advance.
      EXPECT_EQ(TestServer::header(r, "Expect"), "");
      EXPECT_EQ(TestServer::header(r, "Content-Length"), std::to_string(r["body_length"].get<size_t>()));
    }
  }
  // cases[4] is the last one written to vm.log, so its text must still be there unchanged.
  EXPECT_EQ(vkcm::test::read_file(h().data_dir() / "vm.log"), cases[4].log) << "the log is only read";
}

// The three lines have 5000 bytes each, and two together would exceed 7000, so the log makes three
// frames. The first is accepted and the second gets a 500. The upload then ends: two requests, one
// stored frame, and the third frame is not tried.
TEST_F(StoreTest, LogUploadStopsAtTheFirstFailedFrame) {
  const json alice = account(0);
  vkcm::test::write_file(h().data_dir() / "vm.log",
                         std::string(4999, 'a') + "\n" + std::string(4999, 'b') + "\n" + std::string(4999, 'c') + "\n");
  // The faults are used up in the order they were added, so this "pass" lets the first frame
  // through to the store and the 500 meets the second.
  server().add_fault({{"path", page_path("logfile.php")}, {"mode", "pass"}});
  server().add_fault({{"path", page_path("logfile.php")}, {"mode", "status"}, {"status", 500}});
  testing::internal::CaptureStderr();
  Answer a = call("send_log_file", {{"auth", auth_of(alice)}});
  expect_no_secret(testing::internal::GetCapturedStderr(), "stderr");
  ASSERT_FALSE(a.ok);
  // Frames are counted from 1 in the text, and the total is known because the log is cut before
  // the first frame is sent.
  EXPECT_EQ(a.error(), "cannot send frame 2 of 3: shipvault api error: HTTP status server error (500 Internal Server "
                       "Error) for url (" + api("logfile.php") + ")");
  EXPECT_EQ(server().requests_to(page_path("logfile.php")).size(), 2u);
  EXPECT_EQ(server().log_frames().size(), 1u);

  // A log that does not exist is an error and sends nothing, unlike an empty log, which is sent as
  // one empty frame.
  std::filesystem::remove(h().data_dir() / "vm.log");
  server().clear_requests();
  Answer missing = call("send_log_file", {{"auth", auth_of(alice)}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "cannot read the support log " + (h().data_dir() / "vm.log").string() +
                                 ": No such file or directory (os error 2)");
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace

// Many calls for different pictures are started at once, and three things are checked: each is
// answered, at least two fetches overlap, and no more than four run together. At 60 ms a request
// and four at a time, 24 calls need at least six rounds, or about 360 ms, so there are calls
// waiting while the threads are counted.
TEST_F(StoreTest, ManyCoverCallsTakeTurnsOnAFewThreads) {
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i)
    vkcm::test::write_file(server().files_root() / "covers" / (std::to_string(1000 + i) + ".png"), "png");
  // "times" of -1 keeps the delay in force for all the calls, not just the first.
  server().add_fault({{"path", page_path("cover.php")}, {"mode", "delay"}, {"delay_ms", 60}, {"times", -1}});
  // The server remembers the highest number of overlapping requests, so what earlier tests left
  // there is cleared first.
  server().control("POST", "concurrency/clear");

  // The callbacks hold these three by reference, so they must outlive the last answer.
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> answers;
  for (int i = 0; i < kCalls; ++i) {
    // The command goes straight to the table, since call() waits for its answer and the calls
    // would then run one after another. Answers can arrive on several task threads at once, so the
    // lock guards the vector. A failure is stored as text, which the null check further down
    // reports.
    CommandMessage msg{"fetch_cover_art", json{{"prodNum", 1000 + i}}, "main", [&](bool ok, std::string text) {
                         std::lock_guard lock(m);
                         answers.push_back(ok ? json::parse(text) : json("failed: " + text));
                         cv.notify_all();
                       }};
    ASSERT_TRUE(h().table().invoke(std::move(msg)));
  }
  // The waiting calls hold no thread of their own.
  EXPECT_LE(TaskRuntime::running(), 4u);
  {
    std::unique_lock lock(m);
    // The predicate is checked before the first wait, so answers that came in early are not
    // missed. The 60 seconds are just an upper bound for a run that hangs.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers.size() == kCalls; }));
  }
  // An answer is given from inside a task, so its thread may still be finishing when the last
  // answer is counted. Without this wait the final check for zero running threads could fail by
  // chance.
  TaskRuntime::wait_idle();
  for (const auto& a : answers) EXPECT_TRUE(a.is_null()) << a.dump();
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(slurp(h().data_dir() / "covers" / (std::to_string(1000 + i) + ".png")), "png") << i;
  // The highest overlap is kept per page, so requests to other pages do not count.
  const auto most = server().control("GET", "concurrency")["max"][page_path("cover.php")].get<int>();
  EXPECT_GE(most, 2) << "the pictures are fetched side by side";
  EXPECT_LE(most, 4);
  EXPECT_EQ(TaskRuntime::running(), 0u);
}
