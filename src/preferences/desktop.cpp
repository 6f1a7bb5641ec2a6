/*
 * Checks and normalizes what callers hand over before a Shell acts on it: addresses and folders to
 * open, a progress fraction, a start folder for the picker. Both open functions trim the text
 * first and pass on that same trimmed text, so what was checked is what is opened. Folders go
 * through the same open_uri call as web addresses, as file URIs, and therefore skip the http and
 * https test. Nothing is kept between calls.
 */
#include "preferences/desktop.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/glib_handles.hpp"
#include "lib/host_text.hpp"
#include "lib/http_client.hpp"

namespace vkcm {

namespace {

// Only ASCII capitals of the text are folded, so the prefixes compared against must be lower case.
bool has_http_scheme(std::string_view text) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
}

// stat() following links; a text with a NUL byte names nothing.
bool stat_path(std::string_view path, struct stat& st) {
  // c_str() would end at the NUL, and stat() would then answer for a shorter path than the one
  // given.
  if (path.find('\0') != std::string_view::npos) return false;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// A refused address as its refusal shows it: without query, fragment or
// the user name and password before the host.
std::string refused_url_text(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  if (auto scheme_end = shown.find("://"); scheme_end != std::string::npos) {
    const std::size_t host_start = scheme_end + 3;
    const std::size_t host_end = std::min(shown.find('/', host_start), shown.size());
    const std::size_t at = shown.rfind('@', host_end == 0 ? 0 : host_end - 1);
    if (at != std::string::npos && at >= host_start) shown.erase(host_start, at + 1 - host_start);
  }
  return shown;
}

}  // namespace

Result<void> open_url(Shell& shell, std::string_view url) {
  const std::string t(trim_whitespace(url));
  if (!has_http_scheme(t))
    return fail("refusing to open " + refused_url_text(t) + ": only http and https urls are opened");
  if (auto r = shell.open_uri(t); !r) return fail("cannot open " + redact_url(t) + ": " + r.error());
  return ok();
}

Result<void> open_path(Shell& shell, std::string_view path) {
  const std::string t(trim_whitespace(path));
  struct stat st {};
  if (t.empty() || !stat_path(t, st) || !S_ISDIR(st.st_mode))
    return fail("refusing to open " + t + ": not an existing directory");

  std::error_code ec;
  // g_filename_to_uri accepts absolute paths only, so a relative one is resolved against the
  // working directory first.
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(t), ec);
  if (ec) return fail("cannot open " + t + ": " + os_error_text(ec.value()));
  GError* raw_error = nullptr;
  GText uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!uri) return fail("cannot open " + t + ": " + (error ? std::string(error->message) : "not a local path"));
  if (auto r = shell.open_uri(uri.get()); !r) return fail("cannot open " + t + ": " + r.error());
  return ok();
}

// Any kind of entry counts, but a link whose target is gone does not.
bool path_exists(std::string_view path) {
  std::string_view t = trim_whitespace(path);
  struct stat st {};
  return !t.empty() && stat_path(t, st);
}

std::optional<unsigned> progress_percent(std::optional<double> fraction) {
  // NaN would pass both comparisons of the clamp unchanged, and converting it to unsigned is
  // undefined.
  if (!fraction || !std::isfinite(*fraction)) return std::nullopt;
  double v = *fraction < 0.0 ? 0.0 : (*fraction > 1.0 ? 1.0 : *fraction);
  return static_cast<unsigned>(std::round(v * 100.0));
}

void show_progress(Shell& shell, std::optional<double> fraction) {
  auto percent = progress_percent(fraction);
  // The shell gets whole percent steps: 0.456 becomes 46 and is sent as 0.46.
  shell.set_progress(percent ? std::optional<double>(*percent / 100.0) : std::nullopt);
}

std::optional<std::string> choose_folder(Shell& shell, const std::optional<std::string>& default_path) {
  std::optional<std::string> start;
  // A blank default counts as none; any other is passed on untrimmed.
  if (default_path && !trim_whitespace(*default_path).empty()) start = default_path;
  auto chosen = shell.pick_folder(start);
  if (!chosen) return std::nullopt;
  return lossy_utf8(*chosen);
}

}  // namespace vkcm
