/*
 * Starts a Python HTTPS server as a child process, learns its port and CA file from one JSON line
 * on the child's standard output, and then steers it through HTTPS requests under __control/. The
 * constructor must read that line before it can build the control client, and it returns only
 * after a ping has been answered. The fault, request, store and log methods are thin wrappers that
 * all go through control, which turns transport errors and any status but 200 into exceptions. The
 * destructor ends the child and reaps it before the temporary folder with its certificates and
 * files is removed.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "lib/curl_handles.hpp"
#include "lib/file_descriptor.hpp"

extern char** environ;

namespace vkcm::test {
namespace {


// Returning the full byte count tells curl that the data was taken; a smaller number would abort
// the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Reads one line from fd, waiting at most `timeout` in all.
std::string read_line(int fd, std::chrono::seconds timeout) {
  std::string line;
  // One fixed deadline covers the whole line, so interrupted polls and partial reads do not extend
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test server did not report ready in time");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check, which then throws.
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("test server ended before it was ready");
    line.append(buf, static_cast<size_t>(n));
    // A line may arrive in several reads, so the search covers all text so far. Bytes after the
    // newline are dropped, as the caller needs just one line.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

}  // namespace

TestServer::TestServer() : files_root_(temp_.path() / "files") {
  std::filesystem::create_directories(files_root_);
  const std::string script = std::string(VKCM_SOURCE_DIR) + "/tests/support/test_server/test_server.py";
  const std::string cert_dir = (temp_.path() / "certs").string();
  const std::string files = files_root_.string();

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The copies that dup2 makes on
  // descriptors 0 and 1 lose that flag and stay open there.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FileDescriptor in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  // The -u switch turns off Python's output buffering, so the ready line reaches the pipe at once.
  // args must outlive the spawn call because argv points into its strings.
  std::vector<std::string> args = {"python3", "-u", script, "--cert-dir", cert_dir, "--files-root", files};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
  pid_ = pid;
  // The write end of the child's standard input leaves its guard here and is held open for the
  // server's lifetime; from now on the catch block or the destructor closes it.
  stdin_fd_ = in_write.release();
  in_read.reset();
  // With the parent's copy of the write end closed, a child that dies early causes end of file in
  // read_line instead of a wait until the deadline.
  out_write.reset();

  // A destructor does not run for an object whose constructor throws, so the handler below has to
  // kill and reap the child and close the pipe itself.
  try {
    auto ready = nlohmann::json::parse(read_line(out_read.get(), std::chrono::seconds(60)));
    port_ = ready.at("port").get<int>();
    ca_file_ = ready.at("ca_file").get<std::string>();
    HttpClient::Options options;
    options.ca_file = ca_file_.string();
    options.connect_timeout = std::chrono::seconds(30);
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error());
    control_client_ = *client;
    control("GET", "ping");
  } catch (...) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_fd_);
    throw;
  }
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Allows about 10 seconds (1000 checks, 10 ms apart) for a normal exit before SIGKILL.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      // An error other than EINTR means there is no child left to wait for, so it also ends the
      // loop.
      if (r == pid_ || (r < 0 && errno != EINTR)) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::string TestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string TestServer::store_base_url() const { return base_url() + "shipvault/api/1.0/"; }

std::string TestServer::file_url(const std::string& relative) const { return base_url() + "files/" + relative; }

void TestServer::apply_to(AppConfig& config) const {
  config.store_base_url = store_base_url();
  config.store_site_root = site_root();
  config.ca_file = ca_file_.string();
}

std::shared_ptr<HttpClient> TestServer::make_client(HttpClient::Options options) const {
  // Replaces any CA file the caller put in the options.
  options.ca_file = ca_file_.string();
  auto client = HttpClient::create(options);
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

nlohmann::json TestServer::control(const std::string& method, const std::string& name,
                                   const nlohmann::json& body) const {
  CurlEasy easy(curl_easy_init());
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  // The client's settings go on first, so the options set below win where both set the same one.
  control_client_->apply(easy.get());
  const std::string url = base_url() + "__control/" + name;
  std::string payload = body.is_null() ? "" : body.dump();
  std::string out;
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out);
  // Any other method is sent without the body. The name may carry a query string, as current_otp
  // does.
  if (method == "POST") {
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, payload.c_str());
    // curl does not copy CURLOPT_POSTFIELDS data, so payload has to live until the transfer ends.
    // The explicit size also makes an empty payload a valid body of length 0.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK) throw std::runtime_error("test server control " + name + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) throw std::runtime_error("test server control " + name + ": status " + std::to_string(status));
  return nlohmann::json::parse(out);
}

void TestServer::add_fault(const nlohmann::json& rule) const { control("POST", "faults", rule); }

void TestServer::clear_faults() const { control("POST", "faults/clear", nlohmann::json::object()); }

nlohmann::json TestServer::requests() const { return control("GET", "requests"); }

std::vector<nlohmann::json> TestServer::requests_to(const std::string& path) const {
  std::vector<nlohmann::json> out;
  // The path is compared whole and case-sensitively; matches stay in the server's order.
  for (auto& r : requests())
    if (r.at("path") == path) out.push_back(r);
  return out;
}

void TestServer::clear_requests() const { control("POST", "requests/clear", nlohmann::json::object()); }

nlohmann::json TestServer::store() const { return control("GET", "store"); }

void TestServer::set_store(const nlohmann::json& store) const { control("POST", "store", store); }

std::string TestServer::current_otp(const std::string& authy_id) const {
  // Escaping keeps characters such as & or + in the id from being read as query syntax.
  char* escaped = curl_easy_escape(nullptr, authy_id.c_str(), static_cast<int>(authy_id.size()));
  std::string name = std::string("otp?ai=") + (escaped ? escaped : "");
  curl_free(escaped);
  auto answer = control("GET", name);
  // An answer whose otp is not a string, such as null, becomes an empty string.
  return answer.at("otp").is_string() ? answer.at("otp").get<std::string>() : std::string();
}

nlohmann::json TestServer::log_frames() const { return control("GET", "log_frames"); }

void TestServer::release_stalls() const { control("POST", "release", nlohmann::json::object()); }

// Header names are compared without regard to case, and the first match wins when a header is
// repeated.
std::string TestServer::header(const nlohmann::json& request, const std::string& name) {
  for (auto& h : request.at("headers"))
    if (strcasecmp(h.at(0).get<std::string>().c_str(), name.c_str()) == 0) return h.at(1).get<std::string>();
  return {};
}

std::string TestServer::decode_base64(const std::string& text) {
  if (text.empty()) return {};
  // Each 4 characters decode to 3 bytes; the extra 3 leave room for rounding, so 8 characters get
  // a buffer of 9.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
  // For "TQ==" the decoder reports 3 bytes, both checks subtract one, and the single byte "M"
  // remains; "TWE=" keeps 2.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string TestServer::encode_base64(const std::string& bytes) {
  // Every started group of 3 bytes becomes 4 characters, plus one for the NUL that EVP_EncodeBlock
  // writes. For 5 bytes that is 7 / 3 * 4 + 1 = 9; the returned count of 8 leaves out the NUL,
  // which the resize cuts off.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Binds a socket without listening on it and reports its port; the guard closes the socket on
// return.
int unused_local_port() {
  FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then writes into addr.
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw std::runtime_error("getsockname failed");
  return ntohs(addr.sin_port);
}

}  // namespace vkcm::test
