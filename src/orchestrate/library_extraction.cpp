// The extraction pass and completion of a worker run.
#include "orchestrate/library_extraction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "download/digests.hpp"
#include "download/download_file.hpp"
#include "extract/archive_extraction.hpp"
#include "extract/unrar_tool.hpp"
#include "extract/version_file.hpp"
#include "lib/host_text.hpp"
#include "lib/saturating.hpp"
#include "orchestrate/download_queue.hpp"
#include "orchestrate/product_worker.hpp"
#include "orchestrate/update_record.hpp"
#include "orchestrate/update_staging.hpp"
#include "orchestrate/library_folder.hpp"
#include "preferences/preferences.hpp"
#include "volumes/volume_names.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;

void raise_last_percentage(std::optional<std::uint64_t>& last, std::uint64_t extracted, std::uint64_t library_total) {
  const std::uint64_t now = library_percentage(extracted, library_total);
  if (!last || *last < now) last = now;
}


const ListingResult* find_listing(const std::vector<ListingResult>& listings, const std::string& file_id) {
  for (const auto& l : listings)
    if (l.file_id == file_id) return &l;
  return nullptr;
}

void write_installed_version(const WorkerRun& run, const std::string& folder) {
  vkcm::write_installed_version(run.prod_num, run.library_name, folder, run.version, run.display_version);
}

}  // namespace

std::uint64_t library_percentage(std::uint64_t extracted, std::uint64_t library_total) {
  if (library_total == 0) return 0;
  return saturating_mul(extracted, 100) / library_total;
}

void report_extraction_progress(ExtractionProgress& p, std::uint8_t percent) {
  std::uint64_t part = saturating_mul(p.archive_total / 100, percent);
  if (part > p.archive_total) part = p.archive_total;
  p.tracker.counters.extracted_size = saturating_add(p.archive_base, part);
  const std::uint64_t now = library_percentage(p.tracker.counters.extracted_size, p.library_total);
  if (p.last_percentage && now <= *p.last_percentage) return;
  p.last_percentage = now;
  publish_library_status(p.tracker);
}

void notify_installed(Shell& shell, const std::string& library_name) {
  try {
    (void)shell.notify("Successfully Installed", library_name);
  } catch (...) {
    // A notification that cannot be shown is no failure of the install.
  }
}

bool is_further_volume(std::string_view first, std::string_view candidate) {
  const auto index = VolumeNames(std::string(first)).index_of(candidate);
  return index && *index > 0;
}

void delete_downloaded_archives(db::Connection& db, const fs::path& target, std::string_view library_name,
                                const std::vector<db::FileRow>& files, const std::set<std::string>& unpacked_ids) {
  if (!read_meta_flag(db, "should_delete_rar")) return;
  std::vector<std::string> first_names;
  for (const auto& row : files) {
    if (is_pdf_file(row) || !is_first_volume(row) || !unpacked_ids.count(row.file_id)) continue;
    if (auto path = file_destination_path(target, library_name, row)) first_names.push_back(path->filename().string());
  }
  for (const auto& row : files) {
    if (is_pdf_file(row)) continue;
    auto path = file_destination_path(target, library_name, row);
    if (!path) continue;
    bool unpacked = false;
    if (is_first_volume(row)) {
      unpacked = unpacked_ids.count(row.file_id) > 0;
    } else {
      const std::string name = path->filename().string();
      for (const auto& first : first_names) unpacked = unpacked || is_further_volume(first, name);
    }
    if (!unpacked) continue;
    // unlink: a folder is never removed, a link is removed, not its target.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      print_stderr_line("could not delete the archive " + path_text(*path) + " after install: " + os_error_text(errno));
  }
}

namespace {

// What the extraction pass carries from one file to the next.
struct ExtractionPass {
  ExtractionPass(WorkerRun& run, fs::path tool)
      : run(run), tool(std::move(tool)), library_folder(run.library.install_location) {}

  WorkerRun& run;
  fs::path tool;  // the unrar tool
  std::optional<std::string> library_folder;
  std::optional<std::uint64_t> last_percentage;
  std::set<std::string> unpacked_ids;
  // The content root of the archives is the install location: once an
  // archive gave one (in this run, or in an earlier run that unpacked it
  // and stored it), a PDF or other placed file does not move it.
  bool archive_located = false;
  // An update's archives are unpacked here and moved into place at
  // completion; their first volumes are recorded "UNPACKED" only then.
  std::optional<StagingFolder> staging;
  std::vector<std::string> staged_ids;
  // The top folder of the first of them that has one: it goes onto the
  // library's folder, whatever that is called now.
  std::optional<std::string> library_top;
};

// One volume of an archive's set: its row and its downloaded file.
struct Volume {
  const db::FileRow* row;
  fs::path path;
  bool first;
};

// The volumes of the set that starts at a first volume: the first, then
// the library's further volumes by name.
Result<std::vector<Volume>> volume_set(const WorkerRun& run, const db::FileRow& first) {
  auto first_path = file_destination_path(run.target, run.library_name, first);
  if (!first_path) return std::move(first_path).take_error();
  const std::string first_name = first_path->filename().string();
  std::vector<Volume> set{{&first, std::move(*first_path), true}};
  for (const auto& row : run.files) {
    if (is_pdf_file(row) || is_first_volume(row)) continue;
    auto path = file_destination_path(run.target, run.library_name, row);
    if (path && is_further_volume(first_name, path->filename().string())) set.push_back({&row, std::move(*path), false});
  }
  return set;
}

// What is wrong with a volume on disk: missing, or not of its recorded size.
std::optional<std::string> volume_problem(const Volume& volume) {
  struct stat st {};
  if (::stat(volume.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return (volume.first ? "archive " : "volume ") + path_text(volume.path) + " is missing";
  const db::FileRow& row = *volume.row;
  if (row.file_size && *row.file_size >= 0 && st.st_size != *row.file_size)
    return "volume " + path_text(volume.path) + " holds " + std::to_string(st.st_size) + " bytes, not " +
           std::to_string(*row.file_size);
  return std::nullopt;
}

bool has_digest(const db::FileRow& row) {
  auto given = [](const std::optional<std::string>& digest) { return digest && !trim_whitespace(*digest).empty(); };
  return given(row.sha256_checksum) || given(row.md5_checksum);
}

// The volume on disk still holds the bytes the store's digest names (the
// SHA-256 when given, else the MD5): what is wrong in it came from the
// store, and fetching it again brings it back unchanged.
bool digest_vouches(const Volume& volume) {
  const db::FileRow& row = *volume.row;
  if (!has_digest(row)) return false;
  const bool sha = row.sha256_checksum && !trim_whitespace(*row.sha256_checksum).empty();
  auto digests = rehash_partial_file(volume.path, sha ? DigestChoice{false, true} : DigestChoice{true, false});
  if (!digests) return false;
  return sha ? compare_checksum(row.sha256_checksum, digests->sha256) == 0
             : compare_checksum(row.md5_checksum, digests->md5) == 0;
}

// Marks volumes of a set to be fetched again. Volumes that were on disk
// from an earlier run go back to "DOWNLOADING", so that the next run, the
// resume at the next start included, fetches them once. When this run had
// just fetched every one of them, or when a volume's digest vouches for
// the bytes it holds, fetching it again at once would bring the same
// bytes: it becomes "DAMAGED", fetched again by the library's next run
// that the user starts (its retry, which asks the store for its list
// first), not at every start.
void fetch_again(WorkerRun& run, const std::vector<const Volume*>& volumes) {
  const bool all_fresh = std::all_of(volumes.begin(), volumes.end(),
                                     [](const Volume* v) { return !counts_as_downloaded(*v->row); });
  for (const Volume* volume : volumes) {
    const bool same_again = all_fresh || digest_vouches(*volume);
    run.note_file_status(volume->row->file_id, same_again ? file_status::kDamaged : file_status::kDownloading);
  }
}

// Every volume of the set must be on disk at its recorded size before the
// tool runs. One that is not is marked to be fetched again, and the run
// fails naming it.
Result<void> check_volumes(WorkerRun& run, const std::vector<Volume>& set) {
  std::string problems;
  std::vector<const Volume*> faulty;
  for (const auto& volume : set) {
    auto problem = volume_problem(volume);
    if (!problem) continue;
    faulty.push_back(&volume);
    problems += (problems.empty() ? "" : "; ") + *problem;
  }
  if (problems.empty()) return ok();
  fetch_again(run, faulty);
  return fail(ErrorCode::NotFound, problems);
}

// The tool must have read every volume of the set that the store lists: a
// set whose headers end before one of them was not unpacked whole, however
// well the rest went.
Result<void> check_volumes_read(const std::vector<Volume>& set, const extract::ExtractOutcome& outcome) {
  if (set.size() < 2) return ok();
  const auto& read = outcome.volumes_read;
  for (const auto& volume : set) {
    if (std::find(read.begin(), read.end(), volume.path.string()) != read.end()) continue;
    return fail(ErrorCode::BadInput, "volume " + path_text(volume.path) + " was not unpacked: the archive " +
                                         path_text(set.front().path) + " ends before it");
  }
  return ok();
}

// The error names the member: its name followed by ": ", at the start of
// a line or after a folder separator or a blank (the tool shows it below
// the destination).
bool names_member(const std::string& tool_error, const std::string& name) {
  if (name.empty()) return false;
  const std::string needle = name + ": ";
  for (std::size_t at = tool_error.find(needle); at != std::string::npos; at = tool_error.find(needle, at + 1)) {
    if (at == 0) return true;
    const char before = tool_error[at - 1];
    if (before == '/' || before == '\\' || before == '\n' || before == ' ') return true;
  }
  return false;
}

// The places in the set (counted from 0, the first volume first) of the
// volumes that hold the data of members the error names as damaged. A
// named member whose volumes the listing does not give counts as held by
// every volume.
std::set<std::size_t> volumes_of_damaged_members(const std::vector<Volume>& set, const ListingResult* listed,
                                                 const std::string& tool_error) {
  std::set<std::size_t> places;
  if (!listed) return places;
  for (const auto& member : listed->spans) {
    if (!names_member(tool_error, member.name)) continue;
    const std::size_t first = member.volumes ? member.volumes->first : 0;
    const std::size_t last = member.volumes ? member.volumes->second : set.size() - 1;
    for (std::size_t at = first; at <= last; ++at) places.insert(at);
  }
  return places;
}

// The tool names a volume of the set ("Volume {path}: {why}", starting a
// line or after a blank) that the store does not list for it: the store's list lacks
// part of the set.
bool names_unlisted_volume(const std::vector<Volume>& set, const std::string& tool_error) {
  constexpr std::string_view kVolume = "Volume ";
  for (std::size_t at = tool_error.find(kVolume); at != std::string::npos; at = tool_error.find(kVolume, at + 1)) {
    if (at != 0 && tool_error[at - 1] != '\n' && tool_error[at - 1] != ' ') continue;
    const std::size_t start = at + kVolume.size();
    const std::size_t end = std::min(tool_error.find(": ", start), tool_error.find('\n', start));
    if (end == std::string::npos) continue;
    const std::string named = tool_error.substr(start, end - start);
    const bool listed = std::any_of(set.begin(), set.end(), [&](const Volume& v) { return path_text(v.path) == named; });
    if (!listed) return true;
  }
  return false;
}

// A volume's place in its set: 0 for the first, else by its name.
std::optional<std::size_t> place_in_set(const std::vector<Volume>& set, const Volume& volume) {
  if (volume.first) return 0;
  return VolumeNames(set.front().path.filename().string()).index_of(volume.path.filename().string());
}

// After the tool failed on a set, by the failure's cause. A file or folder
// that could not be created or written here, or a tool that could not run
// or ended otherwise, fetches nothing: the retry unpacks the set again.
// An archive that cannot be read whole (ErrorCode::BadInput) has the
// volumes the tool named as faulty ("Volume {path}: {why}"), those that
// hold the data of a member it named as damaged, and those that no digest
// vouches for fetched again (fetch_again); the others are kept. When the
// tool names a volume the store does not list, the first volume is marked
// too: the set waits for the user's try, which asks the store for its list
// again. The first volume, when kept, is recorded "UNPACKING-FAILED".
void mark_failed_set(WorkerRun& run, const std::vector<Volume>& set, const ListingResult* listed, ErrorCode cause,
                     const std::string& tool_error) {
  std::vector<const Volume*> faulty;
  if (cause == ErrorCode::BadInput) {
    const std::set<std::size_t> damaged = volumes_of_damaged_members(set, listed, tool_error);
    for (const auto& volume : set) {
      const bool named = tool_error.find("Volume " + path_text(volume.path) + ": ") != std::string::npos;
      const auto place = place_in_set(set, volume);
      const bool holds_damage = place && damaged.count(*place) > 0;
      if (named || holds_damage || !has_digest(*volume.row)) faulty.push_back(&volume);
    }
    if (names_unlisted_volume(set, tool_error) && (faulty.empty() || faulty.front() != &set.front()))
      faulty.insert(faulty.begin(), &set.front());
  }
  fetch_again(run, faulty);
  const Volume& first = set.front();
  if (std::find(faulty.begin(), faulty.end(), &first) == faulty.end())
    run.note_file_status(first.row->file_id, file_status::kUnpackingFailed);
}

// Sets the library's extracted bytes and publishes them.
void count_extracted(ExtractionPass& pass, std::uint64_t extracted) {
  LibraryStateTracker& tracker = pass.run.tracker;
  tracker.counters.extracted_size = extracted;
  raise_last_percentage(pass.last_percentage, extracted, tracker.counters.uncompressed_size);
  publish_library_status(tracker);
}

// Places a file that is kept as it was downloaded (a PDF, a first volume
// that is no RAR archive): its status, and its path as the library folder
// unless an archive of the library already gave the content root. An
// update's files stay in its folder and never move the library.
Result<void> place_file(ExtractionPass& pass, const db::FileRow& row, std::string_view status) {
  WorkerRun& run = pass.run;
  if (auto written = run.write([&] { return db::set_file_status(run.db, row.file_id, status); }); !written)
    return written;
  auto path = file_destination_path(run.target, run.library_name, row);
  if (!path) return std::move(path).take_error();
  if (pass.archive_located || run.is_update) return ok();
  std::string text = path_text(*path);
  if (auto stored = run.write([&] { return db::set_install_location(run.db, run.prod_num, text); }); !stored)
    return stored;
  pass.library_folder = std::move(text);
  return ok();
}

// A first volume unpacked by an earlier run, which stored its content root.
void count_unpacked_earlier(ExtractionPass& pass, const db::FileRow& row, std::uint64_t archive_total) {
  const std::optional<std::string>& location = pass.run.library.install_location;
  if (location && !trim_whitespace(*location).empty()) pass.archive_located = true;
  count_extracted(pass, saturating_add(pass.run.tracker.counters.extracted_size, archive_total));
  pass.unpacked_ids.insert(row.file_id);
}

// The paths under `dest` that unpacking the members would create and that
// are not there now: for each member, the first part of its path that is
// missing. Names that would leave `dest` are not followed.
std::set<fs::path> paths_new_under(const std::vector<std::string>& members, const fs::path& dest) {
  std::set<fs::path> fresh;
  for (const auto& name : members) {
    fs::path at = dest;
    std::size_t start = 0;
    while (start <= name.size()) {
      const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
      const std::string part = name.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") break;
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        fresh.insert(at);
        break;
      }
    }
  }
  return fresh;
}

// What a stopped unpacking wrote where nothing was before goes again: no
// row says it is there.
void remove_unrecorded(const std::set<fs::path>& fresh) {
  for (const auto& path : fresh) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) print_stderr_line("could not remove " + path_text(path) + ": " + os_error_text(ec.value()));
  }
}

// Unpacks the archive of a first volume with running counters, then stores
// the volume's status and the content root the archive gave. An update's
// archive goes into the staging folder; its status waits for the move.
// A removal of the library stops the tool.
Result<void> unpack_archive(ExtractionPass& pass, const db::FileRow& row, const ListingResult* listed) {
  WorkerRun& run = pass.run;
  const std::uint64_t archive_total = listed ? listed->total : 0;
  auto set = volume_set(run, row);
  if (!set) return std::move(set).take_error();
  if (auto checked = check_volumes(run, *set); !checked) return checked;
  const fs::path& path = set->front().path;
  const fs::path dest = pass.staging ? pass.staging->unpacked() : run.extract_dest;
  const std::set<fs::path> fresh = !pass.staging && listed ? paths_new_under(listed->members, dest) : std::set<fs::path>();

  const std::uint64_t archive_base = run.tracker.counters.extracted_size;
  ExtractionProgress progress{run.tracker, archive_base, archive_total, pass.last_percentage,
                              run.tracker.counters.uncompressed_size};
  bool begun = false;
  auto outcome = extract::extract_with_progress(
      pass.tool, path, dest,
      [&](std::uint8_t percent) {
        report_extraction_progress(progress, percent);
        if (!begun) {
          begun = true;
          run.point("unpack");
        }
      },
      [&run] { return run.removed(); });
  if (!outcome && outcome.code() == ErrorCode::Cancelled) {
    remove_unrecorded(fresh);  // an update's go with its staging folder
    return run_stopped();
  }
  if (outcome) {
    if (auto whole = check_volumes_read(*set, *outcome); !whole) outcome = std::move(whole).take_error();
  }
  if (!outcome) {
    mark_failed_set(run, *set, listed, outcome.code(), outcome.error());
    return std::move(outcome).take_error();
  }
  std::optional<std::string> content_root = outcome->library_dir;
  if (pass.staging) {
    pass.staged_ids.push_back(row.file_id);
    if (content_root && !pass.library_top) pass.library_top = fs::path(*content_root).filename().string();
    content_root.reset();
  } else {
    if (auto written = run.write([&] { return db::set_file_status(run.db, row.file_id, outcome->status); }); !written)
      return written;
    if (content_root) {
      auto stored = run.write([&] { return db::set_install_location(run.db, run.prod_num, *content_root); });
      if (!stored) return stored;
    }
  }
  if (content_root) {
    pass.library_folder = *content_root;
    pass.archive_located = true;
  }
  pass.unpacked_ids.insert(row.file_id);
  count_extracted(pass, saturating_add(archive_base, archive_total));
  if (run.stop_requested()) return run_stopped();
  return ok();
}

// One file of the extraction pass. Further volumes are reached through
// their first volume.
Result<void> extract_file(ExtractionPass& pass, const db::FileRow& row) {
  WorkerRun& run = pass.run;
  // An update leaves the library's earlier files as they are.
  if (!counts_in_run(run, row)) return ok();
  const std::uint64_t extracted = run.tracker.counters.extracted_size;
  if (is_pdf_file(row)) {
    if (auto placed = place_file(pass, row, file_status::kVerified); !placed) return placed;
    // Its bytes are in the library total already (verification pass).
    count_extracted(pass, saturating_add(extracted, counted_size(row)));
    if (run.stop_requested()) return run_stopped();
    return ok();
  }
  if (!is_first_volume(row)) return ok();

  const ListingResult* listed = find_listing(run.listings, row.file_id);
  if (listed && listed->not_rar) {
    if (auto placed = place_file(pass, row, file_status::kNotRar); !placed) return placed;
    count_extracted(pass, saturating_add(extracted, listed->total));
    return ok();
  }
  if (row.status && *row.status == file_status::kUnpacked) {
    count_unpacked_earlier(pass, row, listed ? listed->total : 0);
    return ok();
  }
  return unpack_archive(pass, row, listed);
}

// A library folder as a path without the separators it may end in.
fs::path folder_path(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Which top entry of the unpacked update is the library's folder: the
// folder named as the library's folder, else the archives' content root or
// the one folder at the top (loose files beside it). A top folder that the
// library already has inside it is one of the library's own folders: an
// archive whose top holds only such folders and files is laid out as the
// library folder itself (none). An error when several folders are left and
// none of them is named as the library's folder.
Result<std::optional<fs::path>> library_top_entry(const ExtractionPass& pass, const std::vector<fs::path>& tops,
                                                  const fs::path& library) {
  std::vector<fs::path> folders;
  for (const auto& top : tops) {
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (top.filename() == library.filename()) return std::optional<fs::path>(top);
    struct stat inside {};
    if (::stat((library / top.filename()).c_str(), &inside) == 0 && S_ISDIR(inside.st_mode)) continue;
    folders.push_back(top);
  }
  if (pass.library_top)
    for (const auto& folder : folders)
      if (folder.filename() == *pass.library_top) return std::optional<fs::path>(folder);
  if (folders.empty()) return std::optional<fs::path>();
  if (folders.size() == 1) return std::optional<fs::path>(folders.front());
  std::string names;
  for (const auto& folder : folders) names += (names.empty() ? "" : ", ") + path_text(folder.filename());
  return fail(ErrorCode::BadInput, "the update holds several folders (" + names +
                                       ") and none of them is named as the library's folder " + path_text(library));
}

// A failure that the downloads list shows as it is.
Error shown_failure(WorkerRun& run, Error error) {
  run.tracker.error_text = error.text;
  return error;
}

// Moves an update from its staging folder into place and records it: the
// library's top folder goes onto the library's folder (`location`), which
// must hold the library; the other top entries go into that folder too, so
// that an update never writes outside its library. Answers the library
// folder. A removal of the library during the move undoes it; one that
// comes once the move is done waits for its record.
Result<std::string> place_update(ExtractionPass& pass, const std::string& location) {
  WorkerRun& run = pass.run;
  StagingFolder& staging = *pass.staging;
  // The folder may have gone since the run began.
  if (auto held = check_library_folder(run.db, run.prod_num, location); !held)
    return shown_failure(run, std::move(held).take_error());
  const fs::path library = folder_path(location);
  struct stat st {};
  // A library that is a single placed file cannot take a folder: the top
  // folder then goes beside it and becomes the library folder.
  const bool takes_folder = ::stat(library.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string folder = location;
  std::vector<fs::path> tops;
  std::error_code ec;
  for (fs::directory_iterator it(staging.unpacked(), ec), end; !ec && it != end; it.increment(ec))
    tops.push_back(it->path());
  if (ec) return fail(ErrorCode::Disk, "cannot read " + path_text(staging.unpacked()) + ": " + os_error_text(ec.value()));
  std::sort(tops.begin(), tops.end());
  auto library_top = library_top_entry(pass, tops, library);
  if (!library_top) return shown_failure(run, std::move(library_top).take_error());
  std::vector<StagedEntry> entries;
  for (const auto& top : tops) {
    const fs::path beside = run.extract_dest / top.filename();
    if (*library_top && top == **library_top) {
      entries.push_back({top, takes_folder ? library : beside});
      if (!takes_folder) folder = path_text(beside);
    } else {
      entries.push_back({top, takes_folder ? library / top.filename() : beside});
    }
  }

  auto moved = staging.move(entries, [&run](std::size_t number) {
    run.point("rename", number);
    return run.removed();
  });
  if (!moved) return moved.code() == ErrorCode::Stopped ? run_stopped() : shown_failure(run, std::move(moved).take_error());
  run.point("moved");

  const UpdateRecord record{pass.staged_ids, folder, run.version, run.display_version};
  auto recorded = run.write([&]() -> Result<void> {
    if (auto closed = staging.close(record_text(record)); !closed) return closed;
    run.point("recording");
    return store_update_record(run.db, run.prod_num, run.library_name, record);
  });
  if (!recorded) {
    // Removed before the record: the move is undone. Otherwise a move that
    // could not be closed is undone as the staging folder goes, and a
    // closed one is recorded by the next run.
    if (recorded.code() == ErrorCode::Stopped && staging.undo()) return run_stopped();
    return std::move(recorded).take_error();
  }
  staging.finish();
  return folder;
}

// Completion: the install location, "version.lib", INSTALLED, the
// notification, and the deletion of the unpacked archives.
Result<LibraryOutcome> complete_install(ExtractionPass& pass) {
  WorkerRun& run = pass.run;
  LibraryStateTracker& tracker = run.tracker;
  std::string folder = pass.library_folder ? std::string(trim_whitespace(*pass.library_folder)) : std::string();
  if (folder.empty()) return fail("no library directory was reported for prod_num " + std::to_string(run.prod_num));
  if (pass.staging && !pass.staged_ids.empty()) {
    auto placed = place_update(pass, folder);
    if (!placed) return std::move(placed).take_error();
    folder = std::move(*placed);
  } else {
    auto marked = run.write([&] {
      return db::mark_library_installed(run.db, run.prod_num, folder, run.version, run.display_version);
    });
    if (!marked) return std::move(marked).take_error();
    write_installed_version(run, folder);
  }
  if (auto moved = run.transition(LibraryState::Installed); !moved) return std::move(moved).take_error();
  notify_installed(run.app.shell, run.library_name);
  tracker.counters.downloaded = tracker.counters.size;
  tracker.counters.extracted_size = tracker.counters.uncompressed_size;
  publish_library_status(tracker);
  unregister_active_product(*run.queue, run.prod_num);
  delete_downloaded_archives(run.db, run.target, run.library_name, run.files, pass.unpacked_ids);
  return installed_outcome(tracker, folder);
}

}  // namespace

Result<void> recover_interrupted_update(WorkerRun& run) {
  std::optional<UpdateRecord> record;
  auto settled = run.write([&]() -> Result<void> {
    auto left = settle_left_update(run.db, run.library);
    if (!left) return std::move(left).take_error();
    record = std::move(*left);
    return ok();
  });
  if (!settled) return settled.code() == ErrorCode::Stopped ? settled : shown_failure(run, std::move(settled).take_error());
  if (!record) return ok();
  // The run goes on from what is recorded now.
  for (auto& row : run.files)
    if (std::find(record->ids.begin(), record->ids.end(), row.file_id) != record->ids.end())
      row.status = std::string(file_status::kUnpacked);
  run.library.install_location = record->location;
  return ok();
}

Result<LibraryOutcome> extract_and_complete(WorkerRun& run) {
  if (auto moved = run.transition(LibraryState::Extracting); !moved) return std::move(moved).take_error();
  auto tool = extract::find_unrar();
  if (!tool) return std::move(tool).take_error();
  ExtractionPass pass(run, std::move(*tool));
  if (run.is_update) {
    auto staging = StagingFolder::create(staging_root(run.target, run.prod_num));
    if (!staging) return std::move(staging).take_error();
    pass.staging.emplace(std::move(*staging));
  }
  for (const auto& row : run.files)
    if (auto done = extract_file(pass, row); !done) return std::move(done).take_error();
  return complete_install(pass);
}

}  // namespace vkcm
