#pragma once
// Text helpers shared by the whole program: trimming of Unicode white
// space, paths as display text, and the system's error texts.
#include <filesystem>
#include <string>
#include <string_view>

namespace vkcm {

// `text` without Unicode white space (the White_Space property) at either
// end. Bytes that are not valid UTF-8 stop the trimming on their side.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);
std::string_view trim_end_whitespace(std::string_view text);

// True when the bytes are well-formed UTF-8 (NUL included).
bool is_utf8(std::string_view bytes);

// Bytes as UTF-8 text: every invalid byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The system's message for an error number: "{message} (os error {n})".
std::string os_error_text(int err);

// Text for a log line: every control character (C0 and DEL, and the C1
// controls U+0080..U+009F) is written as \xHH, so a text from the store or
// the page cannot forge lines or terminal sequences. `keep_tab_lf_cr`
// writes tab, line feed and carriage return as \t, \n and \r instead.
std::string escape_controls(std::string_view text, bool keep_tab_lf_cr = false);

// Text as the body of a desktop notification, whose servers read it as
// markup: "&", "<", ">", quotes and control characters escaped, so a name
// shows as it is and never as markup. Invalid UTF-8 becomes U+FFFD first.
std::string notification_body_text(std::string_view text);

// Writes one line to standard error: the text with its control characters
// escaped, then a line feed, in one write.
void print_stderr_line(std::string_view text);

}  // namespace vkcm
