/*
 * Finds, fetches and installs a newer release in separate steps. Updater::build validates the
 * configuration once, check() fetches the manifest and decides whether it announces something
 * newer, and download_and_install() takes that same manifest, loads the release into memory,
 * verifies it and hands it to install_release. Both requests run through http_get, where a
 * LimitedBody sink bounds the size and remembers why it stopped a transfer. The order in
 * download_and_install matters: nothing reaches the installer until the version, signature and
 * trusted comment have passed.
 */
#include "updater/update_service.hpp"

#include <sys/utsname.h>

#include <exception>

#include "lib/command_table.hpp"
#include "lib/curl_handles.hpp"
#include "lib/http_transfer.hpp"

namespace vkcm::updater {
namespace {

using json = nlohmann::json;


// Lets libcurl parse the URL instead of comparing a prefix. With flags 0 it does not guess a
// scheme, so "host/path" without one is refused, as is text it cannot parse.
bool is_https_url(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || !raw) return false;
  CurlText scheme(raw);
  return std::string_view(scheme.get()) == "https";
}

// One GET whose body is kept in memory up to a limit; any status but 2xx
// refuses the body.
class LimitedBody : public HttpSink {
 public:
  // The progress function is held by pointer and must outlive the transfer. Both a null pointer
  // and an empty function mean that no progress is reported.
  LimitedBody(std::uint64_t limit, const ProgressFn* progress) : limit_(limit), progress_(progress) {}

  // Returning false stops the transfer; the reason stays in a public field for http_get to read
  // afterwards. A stated length above the limit is refused here, before any of the body is stored.
  bool on_head(const HttpHead& head, std::optional<std::uint64_t> content_length) override {
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    content_length_ = content_length;
    if (content_length && *content_length > limit_) {
      too_large = true;
      return false;
    }
    return true;
  }

  bool on_body(std::string_view bytes) override {
    // The stated length may be absent or wrong, so the bytes received are counted too. The check
    // precedes the append, so the body never grows past the limit; a body of exactly the limit is
    // accepted.
    if (body.size() + bytes.size() > limit_) {
      too_large = true;
      return false;
    }
    // An exception from the append or the progress callback becomes a flag and a false return, so
    // it does not travel out through the transfer code. The callback gets the size of this piece,
    // not the running sum.
    try {
      body.append(bytes);
      if (progress_ && *progress_) (*progress_)(bytes.size(), content_length_);
    } catch (...) {
      callback_failed = true;
      return false;
    }
    return true;
  }

  std::string body;
  long refused_status = 0;
  bool too_large = false;
  bool callback_failed = false;

 private:
  std::uint64_t limit_;
  const ProgressFn* progress_;
  std::optional<std::uint64_t> content_length_;
};

enum class Purpose { Manifest, Release };

// Returns the full body or one error. The sink's own reasons are examined before the general
// transfer code, because a transfer the sink stopped would otherwise be reported as a network
// failure instead of a bad status, an oversized body or a cancellation.
Result<std::string> http_get(const HttpClient& client, const std::string& url, Purpose purpose, std::uint64_t limit,
                             const ProgressFn* progress) {
  HttpRequest request;
  request.url = url;
  request.headers = {purpose == Purpose::Release ? "Accept: application/octet-stream" : "Accept: application/json"};
  // The manifest decides what is installed: it comes over verified TLS only,
  // redirects included.
  if (purpose == Purpose::Manifest) request.protocols = request.redirect_protocols = "https";
  LimitedBody sink(limit, progress);
  const HttpOutcome out = http_transfer(client, request, sink);
  if (out.code == CURLE_FAILED_INIT && !out.head_complete)
    return fail("cannot start a request: curl_easy_init failed");

  // From here zero means that the status is no obstacle. If the sink refused nothing and the
  // transfer succeeded, the final head's status is checked once more, and a 2xx is turned back
  // into zero.
  long status = sink.refused_status;
  if (status == 0 && out.code == CURLE_OK) {
    status = out.head.status;
    if (status >= 200 && status <= 299) status = 0;
  }
  if (status != 0) {
    const std::string text = status_text(status, out.head.reason);
    if (purpose == Purpose::Release) return fail(ErrorCode::Refused, "Download request failed with status: " + text);
    return fail(ErrorCode::Refused, "the update endpoint answered with status: " + text);
  }
  if (sink.too_large)
    return fail(std::string(purpose == Purpose::Release ? "the release" : "the update manifest") +
                " is larger than the limit of " + std::to_string(limit) + " bytes");
  if (sink.callback_failed)
    return fail(ErrorCode::Cancelled, "the transfer of " + shown(redact_url(url)) + " was stopped");
  if (out.code != CURLE_OK)
    return fail(ErrorCode::Network, "request to " + shown(redact_url(url)) + " failed: " + out.error_text);
  return std::move(sink.body);
}

// The manifest's entry for the target: its download URL and signature.
struct Entry {
  std::string url, signature;
};

// Looks at the entry of one platform only, so a malformed entry of another platform does not
// matter here. Both texts are required, but their content is not judged: the signature is decoded
// later by download_and_install.
Result<Entry> target_entry(const json& manifest, const std::string& target) {
  // The presence test must come first, since operator[] on a const JSON object may not be used
  // with a missing key.
  const json* platforms = manifest.contains("platforms") ? &manifest["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(target))
    return fail("the update manifest lists no release for " + target);
  const json& entry = (*platforms)[target];
  if (!entry.is_object()) return fail("the release entry for " + target + " is not an object");
  Entry out;
  // Pairs each key with the member it fills, so both fields share the same checks and error text.
  for (auto [key, field] : {std::pair{"url", &out.url}, std::pair{"signature", &out.signature}}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
      return fail("the release entry for " + target + " has no text `" + key + "`");
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

// The result has to match a key under the manifest's "platforms" and the platform in a release's
// trusted comment. Known architectures are settled at compile time; others ask the kernel, so a
// machine named "riscv64" gives "linux-riscv64".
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

// The standard phrase wins over the server's. The server's own text is used for codes without one
// and passes through shown(), as it may hold control characters; with neither, the bare number is
// returned.
std::string status_text(long code, const std::string& server_reason) {
  // Only error and redirect statuses reach this text.
  std::string_view phrase = code >= 300 ? http_reason_phrase(code) : std::string_view();
  if (!phrase.empty()) return std::to_string(code) + " " + std::string(phrase);
  if (!server_reason.empty()) return std::to_string(code) + " " + shown(server_reason);
  return std::to_string(code);
}

// Does every check that needs no network, so an unusable key, endpoint or version fails here and
// not in the middle of an update. The crypto library is started before the key is parsed, and the
// configuration is moved into the Updater last because the earlier steps still read it.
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

// An empty optional means there is nothing to offer, while an error means the question could not
// be answered. The manifest's version is compared first with the running version, then with the
// one in the install folder.
Result<std::optional<Release>> Updater::check() const {
  auto body = http_get(*client_, config_.endpoint, Purpose::Manifest, config_.max_manifest_bytes, nullptr);
  if (!body) return std::move(body).take_error();
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  json manifest = json::parse(*body, nullptr, false);
  if (manifest.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  auto version = manifest.find("version");
  if (version == manifest.end()) return fail("the update manifest has no field `version`");
  if (!version->is_string())
    return fail("the update manifest's `version` is a " + json_type_name(*version) + ", not a string");
  const std::string text = version->get<std::string>();
  // The version is shown to the user as it is written: a sane length only.
  constexpr std::size_t kMostVersionBytes = 256;
  if (text.size() > kMostVersionBytes)
    return fail("the update manifest's version " + shown(text) + " is longer than " +
                std::to_string(kMostVersionBytes) + " bytes");
  auto remote = parse_semver(text);
  if (!remote) return fail("the update manifest's version " + shown(text) + " is not a semantic version");
  // Equal counts as nothing new: with 2.1.0 running, an announced "2.1.0+5" compares equal, as
  // build metadata is ignored, and is not offered.
  if (compare_semver(*remote, current_) <= 0) return std::optional<Release>{};
  // A newer release may already be installed and wait for a restart: never
  // offer one that is not newer than that either.
  if (!config_.install_dir.empty())
    if (auto newer = check_newer_than_installed(config_.install_dir, text); !newer) {
      // Refused is the answer that the announced version is not newer than the installed one, so
      // it becomes "no update". Other codes are real failures and are passed on.
      if (newer.code() == ErrorCode::Refused) return std::optional<Release>{};
      return std::move(newer).take_error();
    }
  // Keeps the version exactly as written, since the trusted comment is later compared with that
  // text, and the whole manifest, so that the install step needs no second fetch. `text` is a copy
  // and survives the move.
  return std::optional<Release>{Release{text, std::move(manifest)}};
}

Result<std::string> Updater::download(const std::string& url, const ProgressFn& progress) const {
  return http_get(*client_, url, Purpose::Release, config_.max_download_bytes, &progress);
}

// Repeats the version test of check(), because a Release is a plain struct that a caller can fill
// or keep for a while. An unparsable version is refused by the same test.
Result<void> Updater::download_and_install(const Release& release, const ProgressFn& progress) const {
  // Never back to an older or the same version, whoever announced it.
  auto announced = parse_semver(release.version);
  if (!announced || compare_semver(*announced, current_) <= 0)
    return fail("the release " + shown(release.version) + " is not newer than the running version " +
                config_.current_version);
  auto entry = target_entry(release.manifest, config_.target);
  if (!entry) return std::move(entry).take_error();
  auto bytes = download(entry->url, progress);
  if (!bytes) return std::move(bytes).take_error();

  // The manifest carries the signature file as base64, so it is decoded once to get the file's
  // text, which is then parsed as a signature.
  auto sig_text = base64_decode(entry->signature);
  if (!sig_text) return fail("the release signature is not valid base64");
  auto sig = parse_signature_file(*sig_text);
  if (!sig) return std::move(sig).take_error();
  // Must precede the use of the trusted comment below: until the signature has been verified
  // against the downloaded bytes, that comment is just text from the manifest.
  if (auto r = verify_signature(key_, *sig, *bytes); !r) return r;
  // A genuine release of another version or platform is signed as well:
  // what the signature vouches for must be what was announced.
  const ReleaseIdentity identity{release.version, config_.target};
  // With 2.2.0 announced for linux-x86_64, the comment must name exactly that pair. A correctly
  // signed 2.0.0 archive listed under the new version stops here.
  if (auto r = check_release_identity("the release signature's trusted comment", sig->trusted_comment, identity); !r)
    return r;

  // The same identity goes along to the installer as the release it should expect, together with
  // the folder, the unpack limits and the hook from the configuration.
  InstallOptions install;
  install.install_dir = config_.install_dir;
  install.executable_name = config_.executable_name;
  install.release = identity;
  install.limits = config_.unpack_limits;
  install.before_swap = config_.before_swap;
  return install_release(*bytes, install);
}

}  // namespace vkcm::updater
