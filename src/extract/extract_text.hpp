#pragma once
// Text helpers of the archive code: bytes to UTF-8 text, Unicode white-space
// trimming and the tool's name in error texts.
#include <filesystem>
#include <string>
#include <string_view>

namespace vkcm::extract {

// The bytes as UTF-8 text; every ill-formed sequence becomes U+FFFD.
std::string lossy_text(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_text(p.native()); }

bool is_valid_utf8(std::string_view bytes);

// Without Unicode white space (the White_Space property) at the start, the
// end, or both. Ill-formed bytes stop the trimming on their side.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace vkcm::extract
