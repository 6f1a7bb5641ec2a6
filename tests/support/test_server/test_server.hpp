#pragma once
// The local HTTPS test server (test_server.py beside this file) run as a
// child process: a file server with Range and fault modes, and a fake store.
// Its CA is made for the one server and trusted only by clients that are
// given ca_file(). The destructor stops the server.
//
//   TestServer server;                         // started and ready
//   server.apply_to(harness.app().config);     // store URLs and CA
//   server.add_fault({{"path", "/files/a.bin"}, {"mode", "close_after"}, {"after", 100}});
//   auto seen = server.requests();              // what clients asked
//
// Fault rules are described in test_server.py; the mode "pass" (any name
// the server does not know) answers normally and only uses up a turn.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_config.hpp"
#include "lib/http_client.hpp"
#include "temp_dir.hpp"

namespace vkcm::test {

class TestServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error
  // when it cannot start. Files are served from files_root() (a fresh
  // folder of its own).
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT/": also the store's site root.
  std::string base_url() const;
  std::string site_root() const { return base_url(); }
  // The store's base URL: base_url() + "shipvault/api/1.0/".
  std::string store_base_url() const;
  // The address of a file under files_root().
  std::string file_url(const std::string& relative) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& files_root() const { return files_root_; }

  // Points a configuration at this server: store base URL, site root, CA.
  void apply_to(AppConfig& config) const;
  // A client that trusts this server's CA (options as given otherwise).
  std::shared_ptr<HttpClient> make_client(HttpClient::Options options = {}) const;

  // The control interface. Each throws std::runtime_error on failure.
  nlohmann::json control(const std::string& method, const std::string& name,
                         const nlohmann::json& body = nullptr) const;
  void add_fault(const nlohmann::json& rule) const;
  void clear_faults() const;
  // Every request seen (oldest first): method, path, query (as sent),
  // headers [[name, value]...], body_length, body_b64, status.
  nlohmann::json requests() const;
  // Only the requests to this path.
  std::vector<nlohmann::json> requests_to(const std::string& path) const;
  void clear_requests() const;
  nlohmann::json store() const;
  void set_store(const nlohmann::json& store) const;
  // The one-time code the fake store expects for this authy id (empty: none).
  std::string current_otp(const std::string& authy_id) const;
  // The support-log frames the store accepted: user_id, length, content_b64.
  nlohmann::json log_frames() const;
  // Ends every stall now.
  void release_stalls() const;

  // A request header's value from a requests() entry (empty when absent).
  static std::string header(const nlohmann::json& request, const std::string& name);
  static std::string decode_base64(const std::string& text);
  static std::string encode_base64(const std::string& bytes);

 private:
  TempDir temp_;
  std::filesystem::path files_root_;
  std::filesystem::path ca_file_;
  std::shared_ptr<HttpClient> control_client_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (just closed).
int unused_local_port();

}  // namespace vkcm::test
