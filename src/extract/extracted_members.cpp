#include "extract/extracted_members.hpp"

#include "lib/host_text.hpp"

namespace vkcm::extract {
namespace {

constexpr std::string_view kExtracting = "Extracting  ";
constexpr std::string_view kCreating = "Creating    ";
constexpr std::string_view kVolume = "Extracting from ";
constexpr std::size_t kVerb = 12;             // both verbs with their blanks
constexpr std::size_t kMaxLine = 64 * 1024;  // a longer member line is not followed

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool starts_like_verb(std::string_view line) {
  std::size_t n = std::min(line.size(), kVerb);
  return line.substr(0, n) == kExtracting.substr(0, n) || line.substr(0, n) == kCreating.substr(0, n);
}

// A member line's name with the tool's ending taken off: "  ", the
// percentage ("%3d%"), more percentages each after four backspaces, then
// four backspaces and "  OK ". None when the line does not end that way.
std::optional<std::string_view> name_before_ending(std::string_view rest) {
  constexpr std::string_view kBack = "\b\b\b\b";
  constexpr std::string_view kOk = "\b\b\b\b  OK ";
  auto is_percent = [](std::string_view p) {
    return p.size() == 4 && p[3] == '%' && (p[0] == ' ' || (p[0] >= '0' && p[0] <= '9')) &&
           (p[1] == ' ' || (p[1] >= '0' && p[1] <= '9')) && p[2] >= '0' && p[2] <= '9';
  };
  if (!rest.ends_with(kOk)) return std::nullopt;
  rest.remove_suffix(kOk.size());
  for (;;) {
    if (rest.size() < 4 || !is_percent(rest.substr(rest.size() - 4))) return std::nullopt;
    rest.remove_suffix(4);
    if (!rest.ends_with(kBack)) break;
    rest.remove_suffix(kBack.size());
  }
  if (!rest.ends_with("  ")) return std::nullopt;
  rest.remove_suffix(2);
  return rest;
}

}  // namespace

ExtractedMembers::ExtractedMembers(const std::string& destination) : prefix_(destination) {
  if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

void ExtractedMembers::scan(std::string_view bytes) {
  for (char c : bytes) feed(c);
}

void ExtractedMembers::feed(char c) {
  if (c == '\n') {
    if (state_ == State::Collect) end_line();
    if (state_ == State::Volume) volumes_.push_back(line_.substr(kVolume.size()));
    state_ = State::Collect;
    line_.clear();
    return;
  }
  if (state_ == State::Skip) return;
  line_ += c;
  std::size_t n = line_.size();
  if (state_ == State::Volume) {
    if (n > kMaxLine) state_ = State::Skip;  // a volume named beyond reason is not taken
    return;
  }
  if (n <= kVolume.size()) {
    if (line_ == kVolume.substr(0, n)) {
      if (n == kVolume.size()) state_ = State::Volume;
      return;
    }
    if (!starts_like_verb(line_)) {
      state_ = State::Skip;  // neither a member line nor a volume line
      return;
    }
    if (n <= kVerb) return;
  }
  std::size_t name_at = kVerb + prefix_.size();
  if (n <= name_at) {
    if (line_[n - 1] != prefix_[n - 1 - kVerb]) {
      lost_ = true;  // a member outside the destination as given
      state_ = State::Skip;
    }
    return;
  }
  if (n > kMaxLine) {
    lost_ = true;
    state_ = State::Skip;
    return;
  }
  // The top component ends at the first separator after the leading ones.
  if (is_separator(c)) {
    std::string_view name = std::string_view(line_).substr(name_at, n - 1 - name_at);
    std::size_t start = name.find_first_not_of("/\\");
    if (start != std::string_view::npos) {
      member_top(name.substr(start));
      state_ = State::Skip;
    }
  }
}

void ExtractedMembers::end_line() {
  if (line_.size() < kVerb || !starts_like_verb(line_)) return;  // another line
  std::size_t name_at = kVerb + prefix_.size();
  if (line_.size() < name_at) {
    lost_ = true;
    return;
  }
  // No separator after the name's first component: the name ends where the
  // tool's ending starts.
  auto name = name_before_ending(std::string_view(line_).substr(name_at));
  if (!name) {
    lost_ = true;
    return;
  }
  std::size_t start = name->find_first_not_of("/\\");
  member_top(start == std::string_view::npos ? std::string_view() : name->substr(start));
}

void ExtractedMembers::member_top(std::string_view top) {
  ++members_;
  if (top.empty()) {
    differ_ = true;  // a name without a component
    return;
  }
  std::string text = lossy_utf8(top);
  if (!top_) {
    top_ = std::move(text);
  } else if (*top_ != text) {
    differ_ = true;
  }
}

bool ExtractedMembers::followed() const {
  return !lost_ && members_ > 0 && state_ == State::Collect && line_.empty();
}

std::optional<std::string> ExtractedMembers::common_top() const {
  if (differ_) return std::nullopt;
  return top_;
}

}  // namespace vkcm::extract
