/*
 * Looks up a content type by the path's ending alone, whatever its letter case; unlisted endings
 * fall back to plain bytes.
 */
#include "shell/mime_types.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vkcm::gtkshell {

std::string mime_type_for(std::string_view path) {
  // The leading dot keeps endings apart: "a.mjs" does not end in ".js", so row order does not
  // matter.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  };
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size test keeps the subtraction from wrapping on short paths; "A.PNG" compares from 5 - 4
  // = 1.
  for (const auto& [ext, type] : kTypes)
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return std::string(type);
  return "application/octet-stream";
}

}  // namespace vkcm::gtkshell
