/*
 * Runs the unrar tool's technical listing on an archive and turns the text it prints into entries
 * with a total size. Control goes from finding the tool, through starting it and collecting both
 * of its streams, to a line parser that builds one entry at a time. The exit status and the tool's
 * own wording are both judged before the parser sees the text, so a failed run gives an error and
 * not a partial listing. The finished listing can then be written as ordered JSON.
 */
#include "extract/archive_listing.hpp"

#include <limits>
#include <stdexcept>

#include "extract/unrar_tool.hpp"
#include "lib/child_process.hpp"
#include "lib/host_text.hpp"

namespace vkcm::extract {

// Nothing but digits may follow the optional sign, so an empty value, a lone "+", a blank or a "-"
// gives none.
std::optional<std::uint64_t> parse_listing_number(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that n never wraps. With n = 1844674407370955161 a next
    // digit 5 still fits and gives the 64-bit maximum, while a 6 lowers the limit to
    // 1844674407370955160 and gives none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::pair<std::size_t, std::size_t>> parse_volume_span(std::string_view value) {
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_listing_number(value.substr(0, dash));
  auto last = parse_listing_number(value.substr(dash + 1));
  // The order matters: once both numbers are known to have parsed, value[0] and value[dash + 1]
  // are sure to exist. The sign tests are needed because parse_listing_number would accept a "+".
  // "0-2", "3-2" and "+1-2" all give none.
  if (!first || !last || *first == 0 || *last < *first || value[0] == '+' || value[dash + 1] == '+') return std::nullopt;
  if (*last > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  // "2-4" becomes the pair (1, 3).
  return std::pair<std::size_t, std::size_t>(*first - 1, *last - 1);
}

std::vector<ArchiveEntry> parse_unrar_listing(std::string_view output) {
  std::vector<ArchiveEntry> entries;
  std::optional<ArchiveEntry> open;
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_start_whitespace(line);
    // The shortest label, "Name: ", has six characters, so a shorter line cannot hold a field.
    if (line.size() < 6) return;
    auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (line.substr(0, prefix.size()) == prefix) return line.substr(prefix.size());
      return std::nullopt;
    };
    if (auto name = rest_after("Name: ")) {
      // A name line starts a new entry, which also closes the one before it; the fields that
      // follow belong to the new entry until the next name.
      if (open) entries.push_back(std::move(*open));
      open.emplace();
      open->name = std::string(*name);
      return;
    }
    // Whatever the tool prints before the first name, such as its heading, belongs to no entry.
    if (!open) return;
    if (auto type = rest_after("Type: ")) {
      std::string_view v = trim_whitespace(*type);
      open->is_directory = v == "Directory";
      open->is_service = v == "Service";
    } else if (auto size = rest_after("Size: ")) {
      // A missing or unreadable size counts as 0, while an unreadable packed size or volume span
      // stays empty and so can be told apart from a real value.
      open->size = parse_listing_number(trim_whitespace(*size)).value_or(0);
    } else if (auto packed = rest_after("Packed size: ")) {
      open->compressed_size = parse_listing_number(trim_whitespace(*packed));
    } else if (auto volumes = rest_after("Volumes: ")) {
      open->volumes = parse_volume_span(trim_whitespace(*volumes));
    }
  };
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      handle_line(output.substr(start));  // last piece without a line feed
      break;
    }
    handle_line(output.substr(start, nl - start));
    start = nl + 1;
  }
  // No further name line follows the last entry, so it is closed here.
  if (open) entries.push_back(std::move(*open));
  return entries;
}

Result<ArchiveListing> unrar_list(const std::filesystem::path& tool, const std::filesystem::path& archive) {
  // The "--" ends the switches, so an archive whose name starts with "-" is still taken as a file
  // name.
  auto child = ChildProcess::spawn(tool, {"lt", "-p-", "-c-", "--", archive.string()});
  if (!child.ok()) return fail(unrar_spawn_error(tool, child.error()));
  // The output is read before the wait: a child that fills its pipe blocks until someone reads,
  // and would then never end.
  auto output = child->read_both();
  if (!output.ok()) return fail("cannot read the output of " + tool_name(tool) + ": " + output.error());
  auto status = child->wait();
  if (!status.ok()) return fail(unrar_spawn_error(tool, status.error()));
  // The tool says so in words when a file is no RAR archive: on either
  // stream, with or without a failing exit status.
  constexpr std::string_view kNotArchive = "is not RAR archive";
  std::string text = lossy_utf8(output->out);
  std::string err = lossy_utf8(output->err);
  const bool not_archive =
      text.find(kNotArchive) != std::string::npos || err.find(kNotArchive) != std::string::npos;
  // The wording picks just the error code here; a failing status is an error either way. The next
  // check catches the same wording after a successful exit.
  if (!status->success())
    return fail(not_archive ? ErrorCode::NotArchive : ErrorCode::Failed, unrar_exit_error(tool, *status, err));
  if (not_archive) return fail(ErrorCode::NotArchive, "unrar: " + path_text(archive) + " is not RAR archive");
  ArchiveListing listing;
  listing.path = path_text(archive);
  listing.entries = parse_unrar_listing(text);
  for (const auto& e : listing.entries) listing.uncompressed_size += e.size;
  return listing;
}

Result<ArchiveListing> run_archive_listing(const std::filesystem::path& archive) {
  auto tool = find_unrar();
  if (!tool.ok()) return std::move(tool).take_error();
  return unrar_list(*tool, archive);
}

nlohmann::ordered_json listing_json(const ArchiveListing& listing) {
  nlohmann::ordered_json out;
  out["path"] = listing.path;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : listing.entries) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["size"] = e.size;
    // An unknown packed size is written as null, so the key is present for every entry.
    item["compressedSize"] = e.compressed_size ? nlohmann::ordered_json(*e.compressed_size) : nlohmann::ordered_json();
    item["isDirectory"] = e.is_directory;
    entries.push_back(std::move(item));
  }
  out["entries"] = std::move(entries);
  out["uncompressedSize"] = listing.uncompressed_size;
  return out;
}

}  // namespace vkcm::extract
