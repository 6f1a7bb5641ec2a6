#pragma once
// Turning a reply body into text the way a browser does: the charset of
// the Content-Type picks the encoding by its label, a byte-order mark wins
// over it, and malformed bytes become U+FFFD. Decoding never fails.
#include <optional>
#include <string>
#include <string_view>

namespace vkcm {

// The canonical name of the encoding a label stands for ("windows-1252"
// for "iso-8859-1"), or nothing when the label names none. Surrounding
// ASCII white space and ASCII case are ignored.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type value, when the value is
// visible ASCII (tab allowed) and parses as a media type.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The body as UTF-8: a BOM (UTF-8, UTF-16LE, UTF-16BE) decides and is
// dropped; else the encoding of the Content-Type's charset; else UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Bytes in the named encoding (a canonical name) as UTF-8.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

}  // namespace vkcm
