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

}  // namespace vkcm
