#pragma once
// The desktop side of the page: opening web pages and folders with the
// desktop's default handlers, path tests, Dock progress and the folder
// picker. Nothing here waits on the browser or the file manager.
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "lib/shell.hpp"

namespace vkcm {

// Opens an http or https address (trimmed; the scheme's case is free and
// kept) in the default browser. Anything else is refused with
// "refusing to open {}: only http and https urls are opened".
Result<void> open_url(Shell& shell, std::string_view url);

// Opens an existing folder (trimmed; links followed) in the file manager, as
// an absolute file:// URI. Anything else is refused with
// "refusing to open {}: not an existing directory".
Result<void> open_path(Shell& shell, std::string_view path);

// True when the trimmed path names something (links followed).
bool path_exists(std::string_view path);

// The Dock percentage of a fraction: clamped to 0..1, rounded half away from
// zero; none (no bar) for none, NaN and the infinities.
std::optional<unsigned> progress_percent(std::optional<double> fraction);

// Shows or removes the Dock progress bar.
void show_progress(Shell& shell, std::optional<double> fraction);

// Asks the user for one folder; starts in `default_path` (as given) unless it
// is absent or blank. None when the user cancels.
std::optional<std::string> choose_folder(Shell& shell, const std::optional<std::string>& default_path);

}  // namespace vkcm
