// The extraction pass and completion of a worker run.
#include "library_extraction.hpp"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <regex>

#include "archive_extraction.hpp"
#include "download_queue.hpp"
#include "host_text.hpp"
#include "preferences.hpp"
#include "product_worker.hpp"
#include "unrar_tool.hpp"
#include "version_file.hpp"

namespace vkcm {

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

void raise_last_percentage(std::optional<std::uint64_t>& last, std::uint64_t extracted, std::uint64_t library_total) {
  const std::uint64_t now = library_percentage(extracted, library_total);
  if (!last || *last < now) last = now;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const ListingResult* find_listing(const std::vector<ListingResult>& listings, const std::string& file_id) {
  for (const auto& l : listings)
    if (l.file_id == file_id) return &l;
  return nullptr;
}

// Places a file that is kept as it was downloaded (a PDF, a first volume
// that is no RAR archive): its status, and its path as the library folder
// unless an archive of the library already gave the content root.
std::optional<RunStop> place_file(WorkerRun& run, const db::FileRow& row, std::string_view status,
                                  std::optional<std::string>& library_folder, bool archive_located) {
  if (auto written = db::set_file_status(run.db, row.file_id, status); !written)
    return RunStop::failed(written.error());
  auto path = file_destination_path(run.target, run.library_name, row);
  if (!path) return RunStop::failed(path.error());
  if (archive_located) return std::nullopt;
  std::string text = path_text(*path);
  if (auto stored = db::set_install_location(run.db, run.prod_num, text); !stored)
    return RunStop::failed(stored.error());
  library_folder = std::move(text);
  return std::nullopt;
}

// The version file goes into the library folder, or beside a placed file.
fs::path version_file_folder(const std::string& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  fs::path parent = fs::path(folder).parent_path();
  return parent.empty() ? fs::path(folder) : parent;
}

void write_installed_version(const WorkerRun& run, const std::string& folder) {
  extract::VersionFile file{run.prod_num, run.library_name, run.library.version_latest.value_or(""),
                            run.library.display_version_latest.value_or("")};
  std::string error;
  try {
    auto written = extract::write_version_file(version_file_folder(folder), file);
    if (written) return;
    error = written.error();
  } catch (const std::exception& e) {
    error = e.what();
  }
  print_stderr_line("could not write the version.lib for " + std::to_string(run.prod_num) + ": " + error);
}

// "{base}.part{N}.rar" (any case of ".part" and ".rar"): base and N.
bool split_part_name(std::string_view name, std::string& base, unsigned long long& number) {
  static const std::regex part(R"(^(.*)\.part([0-9]+)\.rar$)", std::regex::icase);
  std::cmatch m;
  if (!std::regex_match(name.data(), name.data() + name.size(), m, part)) return false;
  base = m[1].str();
  const std::string digits = m[2].str();
  if (digits.size() > 18) return false;
  number = std::stoull(digits);
  return true;
}

}  // namespace

std::uint64_t library_percentage(std::uint64_t extracted, std::uint64_t library_total) {
  if (library_total == 0) return 0;
  return saturating_mul(extracted, 100) / library_total;
}

void report_extraction_progress(ExtractionProgress& p, std::uint8_t percent) {
  std::uint64_t part = p.archive_total / 100;
  if (percent != 0 && part > kMax / percent) {
    part = p.archive_total;
  } else {
    part *= percent;
    if (part > p.archive_total) part = p.archive_total;
  }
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
  std::string first_base, candidate_base;
  unsigned long long first_number = 0, candidate_number = 0;
  if (split_part_name(first, first_base, first_number))
    return split_part_name(candidate, candidate_base, candidate_number) && candidate_base == first_base &&
           candidate_number > first_number;
  if (first.size() <= 4 || strncasecmp(first.data() + first.size() - 4, ".rar", 4) != 0) return false;
  const std::string_view stem = first.substr(0, first.size() - 4);
  if (candidate.size() < stem.size() + 4 || candidate.substr(0, stem.size()) != stem) return false;
  const std::string_view suffix = candidate.substr(stem.size());  // ".rNN"
  if (suffix[0] != '.' || (suffix[1] != 'r' && suffix[1] != 'R')) return false;
  for (std::size_t i = 2; i < suffix.size(); ++i)
    if (suffix[i] < '0' || suffix[i] > '9') return false;
  return true;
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

std::variant<LibraryOutcome, RunStop> extract_and_complete(WorkerRun& run) {
  if (auto moved = run.transition(LibraryState::Extracting); !moved) return RunStop::transition_failed(moved.error());
  auto tool = extract::find_unrar();
  if (!tool) return RunStop::failed(tool.error());

  LibraryStateTracker& tracker = run.tracker;
  std::optional<std::string> library_folder = run.library.install_location;
  std::optional<std::uint64_t> last_percentage;
  std::set<std::string> unpacked_ids;
  // The content root of the archives is the install location: once an
  // archive gave one (in this run, or in an earlier run that unpacked it
  // and stored it), a PDF or other placed file does not move it.
  bool archive_located = false;

  for (const auto& row : run.files) {
    if (is_pdf_file(row)) {
      if (auto stop = place_file(run, row, file_status::kVerified, library_folder, archive_located)) return *stop;
      // Its bytes are in the library total already (verification pass).
      tracker.counters.extracted_size = saturating_add(tracker.counters.extracted_size, counted_size(row));
      raise_last_percentage(last_percentage, tracker.counters.extracted_size, tracker.counters.uncompressed_size);
      publish_library_status(tracker);
      if (run.stop_requested()) return RunStop::paused();
      continue;
    }
    if (!is_first_volume(row)) continue;  // reached through its first volume

    const std::uint64_t archive_base = tracker.counters.extracted_size;
    const ListingResult* listed = find_listing(run.listings, row.file_id);
    if (listed && listed->not_rar) {
      if (auto stop = place_file(run, row, file_status::kNotRar, library_folder, archive_located)) return *stop;
      tracker.counters.extracted_size = saturating_add(archive_base, listed->total);
      raise_last_percentage(last_percentage, tracker.counters.extracted_size, tracker.counters.uncompressed_size);
      publish_library_status(tracker);
      continue;
    }
    const std::uint64_t archive_total = listed ? listed->total : 0;
    const std::uint64_t counted_sum = saturating_add(archive_base, archive_total);
    const std::uint64_t library_total = tracker.counters.uncompressed_size;

    if (row.status && *row.status == file_status::kUnpacked) {
      // Unpacked by an earlier run, which stored its content root.
      if (run.library.install_location && !trim_whitespace(*run.library.install_location).empty())
        archive_located = true;
      tracker.counters.extracted_size = counted_sum;
      raise_last_percentage(last_percentage, counted_sum, library_total);
      publish_library_status(tracker);
      unpacked_ids.insert(row.file_id);
      continue;
    }

    auto path = file_destination_path(run.target, run.library_name, row);
    if (!path) return RunStop::failed(path.error());
    if (!is_regular_file_followed(*path)) {
      // Counted as downloaded but gone: the next run downloads it again
      // instead of failing here once more.
      (void)db::set_file_status(run.db, row.file_id, file_status::kFailed);
      return RunStop::failed("archive " + path_text(*path) + " is missing");
    }

    ExtractionProgress progress{tracker, archive_base, archive_total, last_percentage, library_total};
    auto outcome = extract::extract_with_progress(*tool, *path, run.extract_dest, [&progress](std::uint8_t percent) {
      report_extraction_progress(progress, percent);
    });
    if (!outcome) {
      (void)db::set_file_status(run.db, row.file_id, file_status::kUnpackingFailed);
      return RunStop::failed(outcome.error());
    }
    if (auto written = db::set_file_status(run.db, row.file_id, outcome->status); !written)
      return RunStop::failed(written.error());
    if (outcome->library_dir) {
      if (auto stored = db::set_install_location(run.db, run.prod_num, *outcome->library_dir); !stored)
        return RunStop::failed(stored.error());
      library_folder = *outcome->library_dir;
      archive_located = true;
    }
    unpacked_ids.insert(row.file_id);
    tracker.counters.extracted_size = counted_sum;
    raise_last_percentage(last_percentage, counted_sum, library_total);
    publish_library_status(tracker);
    if (run.stop_requested()) return RunStop::paused();
  }

  // Completion.
  const std::string folder = library_folder ? std::string(trim_whitespace(*library_folder)) : std::string();
  if (folder.empty()) return RunStop::failed("no library directory was reported for prod_num " + std::to_string(run.prod_num));
  if (auto marked = db::mark_library_installed(run.db, run.prod_num, folder,
                                               run.library.version_latest.value_or(""),
                                               run.library.display_version_latest.value_or(""));
      !marked)
    return RunStop::failed(marked.error());
  write_installed_version(run, folder);
  if (auto moved = run.transition(LibraryState::Installed); !moved) return RunStop::transition_failed(moved.error());
  notify_installed(run.app.shell, run.library_name);
  tracker.counters.downloaded = tracker.counters.size;
  tracker.counters.extracted_size = tracker.counters.uncompressed_size;
  publish_library_status(tracker);
  unregister_active_product(*run.queue, run.prod_num);
  delete_downloaded_archives(run.db, run.target, run.library_name, run.files, unpacked_ids);
  return installed_outcome(tracker, folder);
}

}  // namespace vkcm
