/*
 * Builds and checks the one-line form of a release's identity: application, version and platform,
 * separated by single blanks. check_release_identity compares the words in that order and reports
 * the first that differs, passing the quoted words through shown.
 */
#include "updater/release_identity.hpp"

#include <vector>

#include "lib/host_text.hpp"

namespace vkcm::updater {
namespace {

// The words of `line` between single blanks; none when a word is empty.
std::vector<std::string_view> words_of(std::string_view line) {
  // One empty word discards the whole result: "a  b", with two blanks, gives no words, so
  // check_release_identity refuses the line by its count.
  std::vector<std::string_view> words;
  while (true) {
    const auto blank = line.find(' ');
    words.push_back(line.substr(0, blank));
    if (words.back().empty()) return {};
    if (blank == std::string_view::npos) return words;
    line.remove_prefix(blank + 1);
  }
}

}  // namespace

std::string shown(std::string_view text) {
  // The limit counts bytes of the raw text, before escaping, so the result can be longer than 120.
  constexpr std::size_t kMost = 120;
  if (text.size() <= kMost) return escape_controls(text);
  return escape_controls(text.substr(0, kMost)) + "\u2026";
}

std::string release_identity_line(const ReleaseIdentity& identity) {
  return std::string(kReleaseApplication) + " " + identity.version + " " + identity.platform;
}

Result<void> check_release_identity(std::string_view source, std::string_view line, const ReleaseIdentity& expected) {
  const auto words = words_of(line);
  // Exactly three words are required, which makes the indexing below valid.
  if (words.size() != 3)
    return fail(std::string(source) + " \"" + shown(line) +
                "\" does not name an application, a version and a platform");
  if (words[0] != kReleaseApplication)
    return fail(std::string(source) + " names the application " + shown(words[0]) + ", not " +
                std::string(kReleaseApplication));
  if (words[1] != expected.version)
    return fail(std::string(source) + " names version " + shown(words[1]) + ", but version " + shown(expected.version) +
                " was announced");
  if (words[2] != expected.platform)
    return fail(std::string(source) + " names the platform " + shown(words[2]) + ", but this is " +
                shown(expected.platform));
  return ok();
}

}  // namespace vkcm::updater
