/*
 * Turns response bytes into UTF-8 text in two stages: choosing an encoding, then converting.
 * decode_body_text checks for a byte-order mark first; without one it passes the Content-Type
 * through charset_of_content_type and encoding_for_label, and keeps UTF-8 when either yields
 * nothing. decode_with_encoding handles two special encodings itself and hands the others to
 * convert, which drives iconv and substitutes U+FFFD for input iconv rejects. The encoding names
 * in kLabels tie the stages together: iconv_name, convert and decode_with_encoding compare against
 * those exact spellings. No state is kept between calls, as each conversion opens its own iconv
 * descriptor.
 */
#include "api/text_decoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace vkcm {
namespace {

// One row of the lookup table. Both strings are literals, so a view of either stays valid for the
// whole run.
struct Label {
  // Must be lower case: the lookup lowers the caller's label and then compares exactly.
  const char* label;
  const char* encoding;
};

// The labels of the Encoding Standard and the encodings they name.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The system converter's name for an encoding of the standard.
std::string iconv_name(std::string_view encoding) {
  // The two names differ only in text direction; the byte mapping is the same.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  if (encoding == "macintosh") return "MACINTOSH";
  if (encoding == "windows-874") return "WINDOWS-874";
  if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
  // GB18030 extends GBK, so one converter reads both.
  if (encoding == "GBK" || encoding == "gb18030") return "GB18030";
  if (encoding == "Big5") return "BIG5-HKSCS";
  // CP932 and CP949 are the supersets of Shift_JIS and EUC-KR that the standard's decoders follow.
  if (encoding == "Shift_JIS") return "CP932";
  if (encoding == "EUC-KR") return "CP949";
  // Turns "windows-1251" into "CP1251". The windows-874 case has to stay above this line, or it
  // would become "CP874".
  if (encoding.substr(0, 8) == "windows-") return "CP" + std::string(encoding.substr(8));
  return std::string(encoding);
}

// White space trimmed from encoding labels. It includes form feed, which the HTTP set below does
// not.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_http_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Written out instead of using tolower, so the result does not depend on the locale and bytes
// above 0x7F pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// True for an HTTP token: at least one character, with no space, control character, non-ASCII byte
// or delimiter. Used for both halves of a media type.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Appends one code point as one to four UTF-8 bytes. For example 0x81 gives C2 81 and 0xF780 gives
// EF 9E 80. Surrogates and values above 0x10FFFF are not checked, so callers must not pass them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Owns one iconv descriptor that converts to UTF-8, and closes it on every path out of convert.
// Copying is disabled because two owners would close the same descriptor twice.
struct Converter {
  iconv_t cd;
  explicit Converter(const char* from) : cd(iconv_open("UTF-8", from)) {}
  ~Converter() {
    // iconv_open reports failure as -1 cast to iconv_t, which must not be passed to iconv_close.
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Runs the system converter, putting U+FFFD for each malformed unit.
std::string convert(std::string_view bytes, std::string_view encoding) {
  Converter conv(iconv_name(encoding).c_str());
  if (!conv.ok()) return std::string(bytes);  // not reached: every name above exists
  const bool windows_1252 = encoding == "windows-1252";
  // The number of bytes skipped after a malformed sequence. UTF-16 needs two, since skipping one
  // would misalign all the code units that follow.
  const size_t unit = (encoding == "UTF-16LE" || encoding == "UTF-16BE") ? 2 : 1;
  std::string out;
  // Only a guess to save reallocations: a non-ASCII character often takes more bytes in UTF-8 than
  // in its source encoding.
  out.reserve(bytes.size() + bytes.size() / 2);
  // iconv's signature wants a non-const pointer, but it does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  for (;;) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // iconv moves in and in_left past what it consumed, so each turn resumes where the last one
    // stopped. Once no input is left, null arguments ask it to write out any stored state instead;
    // an empty body takes that path at once.
    size_t r = iconv(conv.cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &o, &o_left);
    // Must come before the result is examined: iconv may have written good output before it
    // stopped on an error.
    out.append(buf, static_cast<size_t>(o - buf));
    // Success returns a count of irreversible conversions, so any value except -1 counts as
    // success, not just zero.
    if (r != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // Flush a stateful converter's pending output.
        o = buf;
        o_left = sizeof buf;
        iconv(conv.cd, nullptr, nullptr, &o, &o_left);
        out.append(buf, static_cast<size_t>(o - buf));
        return out;
      }
      continue;
    }
    // The output buffer was full. Its content is already in out, so the next turn goes on with an
    // empty buffer.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      // On EILSEQ iconv leaves in at the start of the rejected sequence, so this is its first
      // byte.
      const auto b = static_cast<unsigned char>(*in);
      // Five bytes that windows-1252 leaves undefined map to the C1 controls.
      if (windows_1252 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)) append_utf8(out, b);
      else out += kReplacement;
      // Capped by what remains, so in_left cannot wrap below zero. With UTF-16, a lone surrogate
      // costs two bytes and one U+FFFD, and decoding resumes at the next code unit.
      const size_t skip = in_left < unit ? in_left : unit;
      in += skip;
      in_left -= skip;
      if (in_left == 0) return out;
      continue;
    }
    // EINVAL: the input ends inside a sequence.
    out += kReplacement;
    // The incomplete tail becomes a single U+FFFD, however many bytes it has, and ends the
    // conversion.
    return out;
  }
}

}  // namespace

// Trims, lowers and then scans kLabels in order: " Latin1 " becomes "latin1" and gives
// "windows-1252". The returned view points into the static table, so it outlives the label passed
// in.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  const std::string key = lower(label);
  for (const auto& l : kLabels)
    if (key == l.label) return std::string_view(l.encoding);
  return std::nullopt;
}

// Checks type and subtype first, then walks the parameters until a charset turns up. For
// text/html; Charset="koi8-r"; x=1 the name is lowered to "charset" and the result is koi8-r,
// without x being looked at.
std::optional<std::string> charset_of_content_type(std::string_view value) {
  // One disallowed byte anywhere rejects the whole value, even if the charset part is well formed.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  std::string_view s = value;
  while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  size_t pos = slash + 1;
  size_t semi = s.find(';', pos);
  std::string_view subtype = s.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
  while (!subtype.empty() && is_http_space(subtype.back())) subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;
  // From here on, pos at the top of the loop is either the index of a ';' or npos, which ends the
  // loop. Every path that continues must restore this.
  pos = semi;
  while (pos != std::string_view::npos && pos < s.size()) {
    ++pos;  // past ';'
    while (pos < s.size() && is_http_space(s[pos])) ++pos;
    size_t name_end = pos;
    while (name_end < s.size() && s[name_end] != ';' && s[name_end] != '=') ++name_end;
    const std::string name = lower(s.substr(pos, name_end - pos));
    pos = name_end;
    if (pos >= s.size()) break;
    // A parameter without '=' is skipped; pos already stands on the next ';'.
    if (s[pos] == ';') continue;
    ++pos;  // past '='
    std::string value_text;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A missing closing quote takes the rest of the text.
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value_text += s[pos++];
      }
      // Drops anything between the closing quote and the next ';'.
      pos = s.find(';', pos);
    } else {
      size_t end = s.find(';', pos);
      std::string_view v = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      while (!v.empty() && is_http_space(v.back())) v.remove_suffix(1);
      value_text = std::string(v);
      pos = end;
      // An empty unquoted value is ignored, so a later charset can still count. An empty quoted
      // one is returned as it is.
      if (value_text.empty()) continue;
    }
    // The first charset wins; later duplicates are never read.
    if (name == "charset") return value_text;
  }
  return std::nullopt;
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  // A body under one of these labels is not decoded at all: whatever its length, it becomes one
  // U+FFFD, and an empty body stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (encoding == "x-user-defined") {
    std::string out;
    // ASCII stays, and 0x80 to 0xFF move to U+F780 to U+F7FF: 0xE9 becomes 0xF780 + 0x69 = U+F7E9.
    for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
    return out;
  }
  return convert(bytes, encoding);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // The mark is cut off before conversion so that it does not appear in the text. substr shortens
  // itself on bodies of fewer than three bytes, so these tests need no length check.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_with_encoding(bytes.substr(3), "UTF-8");
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_with_encoding(bytes.substr(2), "UTF-16BE");
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_with_encoding(bytes.substr(2), "UTF-16LE");
  std::string_view encoding = "UTF-8";
  if (content_type) {
    // charset is a local string, but encoding only ever refers to the static table or a literal,
    // so it remains valid after this block. An unknown label leaves UTF-8 in place.
    if (auto charset = charset_of_content_type(*content_type))
      if (auto e = encoding_for_label(*charset)) encoding = *e;
  }
  return decode_with_encoding(bytes, encoding);
}

}  // namespace vkcm
