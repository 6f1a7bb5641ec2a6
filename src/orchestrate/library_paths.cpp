/*
 * Derives folders and local file names from database rows. A file's path is built in steps: a PDF
 * of a named library is named after the library, other files after their URL, and the name must
 * pass the plain-name check before it is joined to the target folder. Partial-file paths reuse the
 * same derivation, so they match the download's own names only when given the same target and
 * library name. The update folder and the extraction folder are worked out as a pair: one appends
 * "updates" to the library's parent, the other strips it again.
 */
#include "orchestrate/library_paths.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "lib/glib_handles.hpp"
#include "lib/host_text.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

// The start of the UTF-8 character that holds byte `at` (at most `at`).
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead
  // byte. For "aé" (61 C3 A9), position 2 gives 1, and a cut there keeps "a" whole. A position at
  // the end of the text is returned unchanged.
  return at;
}

// Unicode lower case of UTF-8 text (the database hands out valid UTF-8).
std::string unicode_lower(const std::string& text) {
  if (text.find('\0') != std::string::npos) return text;  // refused later as it is
  // GLib returns a newly allocated C string, which is copied before the handle goes out of scope.
  GText lowered(g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())));
  return lowered ? std::string(lowered.get()) : text;
}

// A name as an error text shows it: quoted, with control bytes escaped.
std::string quoted_name(const std::string& name) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw while the error
  // text is being built.
  return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_update_install(const db::LibraryRow& row, const std::vector<db::FileRow>& files) {
  if (row.is_update && *row.is_update == 1) return true;
  for (const auto& f : files)
    if (f.type && *f.type == "update") return true;
  return false;
}

// For an update, "/music/updates" gives "/music". A target without a usable parent, such as "/"
// (its own parent) or a bare "updates" (empty parent), is returned itself.
fs::path extraction_destination(const fs::path& target, bool update) {
  if (!update) return target;
  fs::path parent = target.parent_path();
  return parent.empty() || parent == target ? target : parent;
}

std::optional<std::string> cannot_create_error(const std::error_code& ec, const fs::path& folder) {
  if (!ec) return std::nullopt;
  return "cannot create " + path_text(folder) + ": " + os_error_text(ec.value());
}

bool is_pdf_file(const db::FileRow& row) {
  // The length test comes first so that the three indexes below are in range.
  if (row.type && row.type->size() == 3) {
    const std::string& t = *row.type;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(t[0]) == 'p' && lower(t[1]) == 'd' && lower(t[2]) == 'f') return true;
  }
  return row.download_url && row.download_url->find("downloadpdf.php") != std::string::npos;
}

std::string library_file_name(std::string_view library_name, std::string_view extension) {
  std::string base(library_name);
  std::string ext = "." + std::string(extension);
  // Both parts are cleaned, since a "/" in the type would split the path just as one in the
  // library's name would.
  for (std::string* part : {&base, &ext})
    for (char& c : *part)
      if (c == '/' || c == '\0') c = '-';
  if (base.size() + ext.size() <= kMadeNameMax) return base + ext;
  // Without this branch the subtraction below would leave no room for the base, or wrap around as
  // an unsigned value when the extension is longer than the limit.
  if (ext.size() >= kMadeNameMax) {
    // An extension that fills the name on its own is cut instead.
    std::string whole = base + ext;
    return whole.substr(0, character_start(whole, kMadeNameMax));
  }
  // With ".pdf" the base keeps at most kMadeNameMax - 4 bytes, fewer when the cut would fall
  // inside a character.
  return base.substr(0, character_start(base, kMadeNameMax - ext.size())) + ext;
}

std::optional<std::string> file_name_for(std::string_view library_name, const db::FileRow& row) {
  if (is_pdf_file(row)) {
    std::string_view name = trim_whitespace(library_name);
    // Library "Strings/Vol 1" with type "PDF" gives "Strings-Vol 1.pdf". A row known as a PDF only
    // by its URL may have no type and then gets "pdf". A blank library name falls through to the
    // URL's name.
    if (!name.empty()) return library_file_name(name, row.type ? unicode_lower(*row.type) : std::string("pdf"));
  }
  if (!row.download_url) return std::nullopt;
  return file_name_from_url(*row.download_url);
}

Result<void> check_file_name(const std::string& name, const std::string& file_id) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos;
  if (plain) return ok();
  return fail("refusing the file name " + quoted_name(name) + " of file " + file_id +
              ": it must be a plain name inside the download folder");
}

Result<fs::path> file_destination_path(const fs::path& target, std::string_view library_name, const db::FileRow& row) {
  // The URL is required even for a PDF whose name would come from the library.
  if (!row.download_url) return fail("file " + row.file_id + " has no download_url");
  auto name = file_name_for(library_name, row);
  if (!name) return fail("cannot derive a file name from " + url_for_text(*row.download_url));
  if (auto checked = check_file_name(*name, row.file_id); !checked) return std::move(checked).take_error();
  // Joining an absolute name would replace the target altogether, which is why the check has to
  // come before this.
  return target / *name;
}

// Files without a usable path are left out and their errors dropped. The paths are only computed,
// so the partial files need not exist.
std::vector<fs::path> partial_file_paths(const fs::path& target, std::string_view library_name,
                                        const std::vector<db::FileRow>& files) {
  std::vector<fs::path> paths;
  for (const auto& file : files)
    if (auto path = file_destination_path(target, library_name, file))
      paths.push_back(path->string() + std::string(kPartialSuffix));
  return paths;
}

Result<fs::path> update_target_folder(const std::optional<std::string>& install_location, std::int64_t prod_num) {
  const std::string location = install_location ? std::string(trim_whitespace(*install_location)) : std::string();
  if (location.empty()) return fail("update for prod_num " + std::to_string(prod_num) + " has no install_location");
  // A relative location would put the update beside whatever folder the
  // process happens to run in.
  if (location.front() != '/')
    return fail("install_location " + location + " is not an absolute path");
  // The parent of "/music/Lib/" is "/music/Lib" itself, so the slashes must go first; the result
  // is then "/music/updates". A location such as "//" shrinks to "/" and is refused below.
  std::string library = location;
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  if (library == "/") return fail("install_location " + location + " has no parent directory");
  fs::path parent = fs::path(library).parent_path();
  return parent / "updates";
}

}  // namespace vkcm
