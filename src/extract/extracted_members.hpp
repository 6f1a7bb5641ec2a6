#pragma once
// Follows what the tool reports while it extracts: the members, to find
// the content root without listing the archive a second time, and the
// volumes it reads. Each member has one line in the tool's output:
//   "Extracting  {dest}/{name}  {pct}%" or "Creating    {dest}/{name}  {pct}%",
//   the percentage repeated after four backspaces as it grows, and the
//   line ending in four backspaces and "  OK ".
// Each volume has a line "Extracting from {volume}" when the tool reaches it.
// Of the members only their common top component is kept, and the current
// line up to its first separator, so the memory stays flat in the number of
// members; the volumes are kept whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkcm::extract {

class ExtractedMembers {
 public:
  // `destination`: the destination as given to the tool.
  explicit ExtractedMembers(const std::string& destination);

  // The next bytes of the tool's standard output.
  void scan(std::string_view bytes);

  // After the output's end: true when at least one member line was seen and
  // every member line was understood. Otherwise the caller lists the
  // archive instead.
  bool followed() const;

  // The top component (text) shared by every member seen, when there is
  // one; none when two members differ or a name has no component.
  std::optional<std::string> common_top() const;

  // The volumes the tool named as it reached them, in order.
  const std::vector<std::string>& volumes() const { return volumes_; }

 private:
  enum class State { Collect, Volume, Skip };
  void feed(char c);
  void end_line();
  void member_top(std::string_view top);

  std::string prefix_;  // "{dest}/"
  State state_ = State::Collect;
  std::string line_;
  bool lost_ = false;
  bool differ_ = false;
  std::size_t members_ = 0;
  std::optional<std::string> top_;
  std::vector<std::string> volumes_;
};

}  // namespace vkcm::extract
