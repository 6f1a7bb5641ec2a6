// The test server's file serving and fault modes, which the download and
// end-to-end suites rely on, and the file list its fake store hands out.
#include <gtest/gtest.h>

#include <memory>

#include "lib/curl_handles.hpp"
#include "test_server.hpp"

using vkcm::test::TestServer;
using json = nlohmann::json;

namespace {

// The outcome of one transfer. The text members are filled by the callbacks while the transfer
// runs, and status keeps its 0 if no response code ever arrived.
struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_range;
};

// The bytes carry no terminating zero, so the length s * n is passed along. libcurl aborts a
// transfer whose callback returns another count than it was given.
size_t collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// Called once for each header line, so lines other than Content-Range must be accepted too and
// still return their full size. The name with its colon is 14 characters: "Content-Range: bytes
// 10-99/100" plus line end is cut to " bytes 10-99/100", then trimmed to "bytes 10-99/100". The
// comparison is case-sensitive.
size_t collect_range(char* d, size_t s, size_t n, void* out) {
  std::string line(d, s * n);
  if (line.rfind("Content-Range:", 0) == 0) {
    auto v = line.substr(14);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    *static_cast<std::string*>(out) = v;
  }
  return s * n;
}

// Makes one request on a handle of its own. The client's settings go on first, so that an option
// set here afterwards wins where both set it. A null range leaves the option unset and asks for
// the whole file.
Fetched fetch(const vkcm::HttpClient& client, const std::string& url, const char* range = nullptr) {
  vkcm::CurlEasy easy(curl_easy_init());
  client.apply(easy.get());
  Fetched f;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &collect_range);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &f.content_range);
  if (range) curl_easy_setopt(easy.get(), CURLOPT_RANGE, range);
  f.rc = curl_easy_perform(easy.get());
  // The status is read whatever rc says: a transfer cut off in mid-body still has its 200, and the
  // cases below check both.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &f.status);
  return f;
}

TEST(TestServerFiles, RangesAndFaultModes) {
  TestServer server;
  std::string data(100, '\0');
  // The repeating alphabet makes an offset visible: byte 10 is 'k', so a reply to "10-" that
  // started at another nearby byte would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  vkcm::test::write_file(server.files_root() / "lib" / "a.bin", data);
  // (A stall after the head is covered by the store suite's stall test.)
  auto client = server.make_client();
  const std::string url = server.file_url("lib/a.bin");

  // One request and its expected outcome. The 100 bytes have offsets 0 to 99, so "10-" yields 90
  // bytes, while "100-" starts one past the last and gets 416. A delta of 5 announces 105 bytes of
  // which 100 come, hence a partial file; a delta of -5 announces 95, and curl is content after
  // those.
  struct Case {
    std::string name;
    json fault;  // null: none
    const char* range;
    CURLcode rc;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", nullptr, nullptr, CURLE_OK, 200, data, ""},
      {"range", nullptr, "10-", CURLE_OK, 206, data.substr(10), "bytes 10-99/100"},
      {"past the end", nullptr, "100-", CURLE_OK, 416, "", "bytes */100"},
      {"ignore range", {{"mode", "ignore_range"}}, "10-", CURLE_OK, 200, data, ""},
      {"503", {{"mode", "status"}, {"status", 503}}, nullptr, CURLE_OK, 503, "", ""},
      {"close mid-body", {{"mode", "close_after"}, {"after", 10}}, nullptr, CURLE_PARTIAL_FILE, 200, data.substr(0, 10), ""},
      {"longer than sent", {{"mode", "wrong_length"}, {"delta", 5}}, nullptr, CURLE_PARTIAL_FILE, 200, data, ""},
      {"shorter than the file", {{"mode", "wrong_length"}, {"delta", -5}}, nullptr, CURLE_OK, 200, data.substr(0, 95), ""},
      {"trickle", {{"mode", "trickle"}, {"chunk", 30}, {"delay_ms", 5}}, nullptr, CURLE_OK, 200, data, ""},
  };
  for (const auto& c : cases) {
    // A rule left over from the case before must not answer this request.
    server.clear_faults();
    if (!c.fault.is_null()) {
      // The case is const, so the path goes into a copy. It is the path of the request, with the
      // /files prefix, not the one below the files root.
      json rule = c.fault;
      rule["path"] = "/files/lib/a.bin";
      server.add_fault(rule);
    }
    Fetched f = fetch(*client, url, c.range);
    EXPECT_EQ(f.rc, c.rc) << c.name;
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.content_range, c.content_range) << c.name;
  }

  // A fault used up, the file is served normally again; "corrupt" keeps
  // the length but changes every byte.
  server.add_fault({{"path", "/files/lib/a.bin"}, {"mode", "corrupt"}});
  Fetched changed = fetch(*client, url);
  EXPECT_EQ(changed.body.size(), data.size());
  EXPECT_NE(changed.body, data);
  EXPECT_EQ(fetch(*client, url).body, data);
  // The path climbs out of the files folder towards another folder of the server, and must get a
  // 404 instead of a file.
  EXPECT_EQ(fetch(*client, server.file_url("lib/../../certs/ca.key")).status, 404);
}

// The store entry names only an id, a path, a first_file flag and a token. Size, checksums and
// download address in the listing must therefore be derived from the file itself and the server's
// own address.
TEST(TestServerFiles, StoreListsTheFilesOfItsLibraries) {
  TestServer server;
  vkcm::test::write_file(server.files_root() / "vs" / "Velvet Strings.part1.rar", "abc");
  // This is a copy; the server hands out the edited list only once set_store has been called.
  json store = server.store();
  store["libraries"][0]["files"] = json::array(
      {{{"file_id", "vs-1"}, {"path", "vs/Velvet Strings.part1.rar"}, {"first_file", 1}, {"token", "t0k"}}});
  server.set_store(store);
  const json alice = store["accounts"][0];
  auto client = server.make_client();
  const std::string page = server.store_base_url() + "service.php?d=DLC-101&f=json&renew=1&s=&sk=" +
                           alice["secret"].get<std::string>() + "&user=1001";
  Fetched listing = fetch(*client, page);
  ASSERT_EQ(listing.status, 200);
  json files = json::parse(listing.body)["file_locations"];
  // Stops the test on an empty list, where files[0] on a non-const array would add a null element
  // instead of failing.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["file_id"], "vs-1");
  EXPECT_EQ(files[0]["filesize"], 3);
  EXPECT_EQ(files[0]["md5_checksum"], "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(files[0]["sha256_checksum"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The space in the file name must arrive as %20 and the token as a query, so that the address
  // can be fetched as it stands, as the next check does.
  EXPECT_EQ(files[0]["download_url"], server.file_url("vs/Velvet%20Strings.part1.rar") + "?token=t0k");
  EXPECT_EQ(fetch(*client, files[0]["download_url"]).body, "abc");
}

}  // namespace
