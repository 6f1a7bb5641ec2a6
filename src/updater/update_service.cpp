#include "update_service.hpp"

#include <sys/utsname.h>

#include <exception>

#include "command_table.hpp"
#include "curl_handles.hpp"

namespace vkcm::updater {
namespace {

using json = nlohmann::json;


bool is_https_url(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
  const bool https = std::string(scheme) == "https";
  curl_free(scheme);
  return https;
}

// One GET whose body is kept in memory up to a limit.
struct Transfer {
  const ProgressFn* progress = nullptr;
  std::uint64_t limit = 0;
  std::string body;
  std::string reason;  // reason phrase of the last status line
  long refused_status = 0;
  bool too_large = false;
  bool callback_failed = false;
  CURL* easy = nullptr;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      // "HTTP/1.1 404 Not Found\r\n": the text after the code.
      t->reason.clear();
      auto code_start = line.find(' ');
      if (code_start != std::string_view::npos) {
        auto reason_start = line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos) {
          std::string_view r = line.substr(reason_start + 1);
          while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
          t->reason = std::string(r);
        }
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = status;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> content_length;
    if (length >= 0) content_length = static_cast<std::uint64_t>(length);
    if ((content_length && *content_length > t->limit) || t->body.size() + n > t->limit) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      t->body.append(data, n);
      if (t->progress && *t->progress) (*t->progress)(n, content_length);
    } catch (...) {
      t->callback_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

enum class Purpose { Manifest, Release };

Result<std::string> http_get(const HttpClient& client, const std::string& url, Purpose purpose, std::uint64_t limit,
                             const ProgressFn* progress) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("cannot start a request: curl_easy_init failed");
  client.apply(easy.get());
  CurlSlist headers(curl_slist_append(
      nullptr, purpose == Purpose::Release ? "Accept: application/octet-stream" : "Accept: application/json"));
  Transfer t;
  t.progress = progress;
  t.limit = limit;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
  // The manifest decides what is installed: it comes over verified TLS only,
  // redirects included.
  if (purpose == Purpose::Manifest) {
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  const CURLcode rc = curl_easy_perform(easy.get());

  long status = t.refused_status;
  if (status == 0 && rc == CURLE_OK) {
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) status = 0;
  }
  if (status != 0) {
    const std::string text = status_text(status, t.reason);
    if (purpose == Purpose::Release) return fail("Download request failed with status: " + text);
    return fail("the update endpoint answered with status: " + text);
  }
  if (t.too_large)
    return fail(std::string(purpose == Purpose::Release ? "the release" : "the update manifest") +
                " is larger than the limit of " + std::to_string(limit) + " bytes");
  if (t.callback_failed) return fail("the transfer of " + redact_url(url) + " was stopped");
  if (rc != CURLE_OK)
    return fail("request to " + redact_url(url) + " failed: " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return std::move(t.body);
}

// The manifest's entry for the target: its download URL and signature.
struct Entry {
  std::string url, signature;
};

Result<Entry> target_entry(const json& manifest, const std::string& target) {
  const json* platforms = manifest.contains("platforms") ? &manifest["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(target))
    return fail("the update manifest lists no release for " + target);
  const json& entry = (*platforms)[target];
  if (!entry.is_object()) return fail("the release entry for " + target + " is not an object");
  Entry out;
  for (auto [key, field] : {std::pair{"url", &out.url}, std::pair{"signature", &out.signature}}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
      return fail("the release entry for " + target + " has no text `" + key + "`");
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::string target_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  struct utsname u {};
  if (::uname(&u) == 0) return std::string("linux-") + u.machine;
  return "linux-unknown";
#endif
}

std::string status_text(long code, const std::string& server_reason) {
  // Only error and redirect statuses reach this text.
  std::string_view phrase = code >= 300 ? http_reason_phrase(code) : std::string_view();
  if (!phrase.empty()) return std::to_string(code) + " " + std::string(phrase);
  if (!server_reason.empty()) return std::to_string(code) + " " + server_reason;
  return std::to_string(code);
}

Result<Updater> Updater::build(UpdaterConfig config) {
  if (!sodium_ready()) return fail("the crypto library cannot start");
  auto key = parse_public_key_base64(config.pubkey);
  if (!key) return fail("the update public key is not usable: " + key.error());
  if (!is_https_url(config.endpoint)) return fail("the update endpoint is not an https URL");
  auto current = parse_semver(config.current_version);
  if (!current) return fail("the running version " + config.current_version + " is not a semantic version");
  HttpClient::Options options;
  options.ca_file = config.ca_file;
  // Nothing received for this long ends a transfer, so a stalled server
  // cannot keep an update waiting forever.
  options.stall_timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(30);
  auto client = HttpClient::create(options);
  if (!client) return std::move(client).take_error();
  return Updater(std::move(config), *key, std::move(*current), std::move(*client));
}

Result<std::optional<Release>> Updater::check() const {
  auto body = http_get(*client_, config_.endpoint, Purpose::Manifest, config_.max_manifest_bytes, nullptr);
  if (!body) return std::move(body).take_error();
  json manifest = json::parse(*body, nullptr, false);
  if (manifest.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  auto version = manifest.find("version");
  if (version == manifest.end()) return fail("the update manifest has no field `version`");
  if (!version->is_string())
    return fail("the update manifest's `version` is a " + json_type_name(*version) + ", not a string");
  const std::string text = version->get<std::string>();
  auto remote = parse_semver(text);
  if (!remote) return fail("the update manifest's version " + text + " is not a semantic version");
  if (compare_semver(*remote, current_) <= 0) return std::optional<Release>{};
  return std::optional<Release>{Release{text, std::move(manifest)}};
}

Result<std::string> Updater::download(const std::string& url, const ProgressFn& progress) const {
  return http_get(*client_, url, Purpose::Release, config_.max_download_bytes, &progress);
}

Result<void> Updater::download_and_install(const Release& release, const ProgressFn& progress) const {
  auto entry = target_entry(release.manifest, config_.target);
  if (!entry) return std::move(entry).take_error();
  auto bytes = download(entry->url, progress);
  if (!bytes) return std::move(bytes).take_error();

  auto sig_text = base64_decode(entry->signature);
  if (!sig_text) return fail("the release signature is not valid base64");
  auto sig = parse_signature_file(*sig_text);
  if (!sig) return std::move(sig).take_error();
  if (auto r = verify_signature(key_, *sig, *bytes); !r) return r;

  InstallOptions install;
  install.install_dir = config_.install_dir;
  install.executable_name = config_.executable_name;
  install.limits = config_.unpack_limits;
  install.before_swap = config_.before_swap;
  return install_release(*bytes, install);
}

}  // namespace vkcm::updater
