#include "tools/smmvar/text_codec.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast to unsigned char is needed, as std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct AttributeName {
  const char* Name;
  std::uint32_t Bit;
};
// In bit order, which is also the order they are printed in.
constexpr AttributeName kAttributeNames[] = {
    {"NV", 0x01}, {"BS", 0x02}, {"RT", 0x04}, {"HR", 0x08}, {"AT", 0x10}, {"TA", 0x20}, {"AW", 0x40},
};

}  // namespace

// A known namespace is tried first, so an alias wins over the digit form. Otherwise the text must
// be 36 characters, or 38 with braces.
std::optional<EFI_GUID> ParseGuid(const std::string& input) {
  if (const WellKnownNamespace* ns = FindNamespace(input)) return ns->Guid;
  std::string text = input;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::uint8_t digits[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    // The fixed length less the four dashes leaves exactly 32 digits, so the array is filled and
    // cannot overflow.
    digits[n++] = static_cast<std::uint8_t>(v);
  }
  auto take = [&](std::size_t at, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 4) | digits[at + i];
    return v;
  };
  // The first three fields are read as numbers and the last eight bytes one by one, in written
  // order. That matches FormatGuid, which prints them the same way.
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(take(0, 8));
  g.Data2 = static_cast<UINT16>(take(8, 4));
  g.Data3 = static_cast<UINT16>(take(12, 4));
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(take(16 + 2 * i, 2));
  return g;
}

std::string FormatGuid(const EFI_GUID& g) {
  // The text takes 36 characters and a NUL.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidNamespaceName(const EFI_GUID& guid) {
  const WellKnownNamespace* ns = FindNamespace(guid);
  return ns != nullptr ? ns->Name : std::string();
}

std::string GuidNamespaceHelp() {
  std::string out;
  for (const WellKnownNamespace& ns : WellKnownNamespaces()) {
    if (!out.empty()) out += ", ";
    out += ns.Alias;
  }
  return out;
}

// Takes a number or a list of names: "7", "0x7" and "nv, BS+rt" all give 0x7. A number may carry
// bits that have no name here; an unknown word fails the whole text.
std::optional<std::uint32_t> ParseAttributes(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    auto v = ParseNumber(text);
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::uint32_t attributes = 0;
  std::size_t start = 0;
  // The loop also runs with start at the very end, so a trailing separator, as in "NV|", leaves an
  // empty word and is refused.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("|,+", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    while (!word.empty() && word.front() == ' ') word.erase(word.begin());
    while (!word.empty() && word.back() == ' ') word.pop_back();
    bool known = false;
    for (const AttributeName& a : kAttributeNames) {
      if (Lower(word) == Lower(a.Name)) {
        attributes |= a.Bit;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    start = end + 1;
  }
  return attributes;
}

std::string FormatAttributes(std::uint32_t attributes) {
  std::string out;
  std::uint32_t rest = attributes;
  for (const AttributeName& a : kAttributeNames) {
    if ((attributes & a.Bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += a.Name;
    // Named bits are struck from rest; what is left is appended as one hex number, so no bit goes
    // unshown. The "-" for no bits is for display only: ParseAttributes does not take it back.
    rest &= ~a.Bit;
  }
  if (rest != 0) {
    if (!out.empty()) out += '|';
    out += Hex(rest);
  }
  return out.empty() ? "-" : out;
}

// Decimal unless it starts with 0x: "010" is ten, not octal. A bare "0x" falls through to the
// decimal loop, which fails on the x.
std::optional<std::uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Eighteen characters are the prefix and 16 digits, which is all 64 bits hold, so the shift
    // below loses nothing.
    if (text.size() > 18) return std::nullopt;
    for (std::size_t i = 2; i < text.size(); ++i) {
      const int d = HexValue(text[i]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a last digit of 5
    // gives UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// digits is a minimum width filled with zeros; a larger value prints in full. The buffer has room
// for widths up to 21.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

namespace {

std::string SeparatorNames(const char* separators) {
  std::string out;
  for (const char* c = separators; *c != '\0'; ++c) {
    if (!out.empty()) out += ", ";
    out += *c == ' ' ? "spaces" : *c == '\t' ? "tabs" : std::string("'") + *c + "'";
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHexData(const std::string& input, std::string* error,
                                                      const char* separators) {
  std::string text = input;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  std::vector<std::uint8_t> out;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\0' && std::strchr(separators, c) != nullptr) {
      if (high >= 0) {
        if (error) *error = "a hex byte is split by a separator at position " + std::to_string(i + 1);
        return std::nullopt;
      }
      continue;
    }
    const int d = HexValue(c);
    if (d < 0) {
      if (error)
        *error = std::string("'") + c + "' is not a hex digit (bytes may be separated by " + SeparatorNames(separators) +
                 ")";
      return std::nullopt;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | d));
      high = -1;
    }
  }
  if (high >= 0) {
    if (error) *error = "an odd number of hex digits";
    return std::nullopt;
  }
  return out;
}

std::string HexString(std::span<const std::uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::u16string> Utf8ToUcs2(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return std::nullopt;
    }
    if (extra != 0 && i + extra >= text.size()) return std::nullopt;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000))
      return std::nullopt;  // overlong
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    if (cp >= 0x10000) {
      // Beyond the basic plane: a surrogate pair, as UEFI names hold it.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

namespace {

bool HighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool LowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks the code units: a surrogate pair as one character, a lone surrogate
// handed to lone().
template <typename Lone>
std::string ToUtf8(const std::u16string& text, Lone lone) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (HighSurrogate(u) && i + 1 < text.size() && LowSurrogate(text[i + 1])) {
      AppendUtf8(0x10000 + ((std::uint32_t{u} - 0xD800) << 10) + (std::uint32_t{text[i + 1]} - 0xDC00), &out);
      ++i;
    } else if (HighSurrogate(u) || LowSurrogate(u)) {
      lone(u, &out);
    } else {
      AppendUtf8(u, &out);
    }
  }
  return out;
}

}  // namespace

std::string Ucs2ToUtf8(const std::u16string& text) {
  return ToUtf8(text, [](char16_t, std::string* out) { AppendUtf8(0xFFFD, out); });
}

bool HasLoneSurrogate(const std::u16string& text) {
  bool lone = false;
  ToUtf8(text, [&](char16_t, std::string*) { lone = true; });
  return lone;
}

std::string NameForPeople(const std::u16string& name) {
  // Escaped first, so that the backslash of a \uXXXX written here stays one.
  std::string out;
  std::u16string run;
  auto flush = [&] {
    out += EscapeControls(Ucs2ToUtf8(run));
    run.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    const bool pair = HighSurrogate(u) && i + 1 < name.size() && LowSurrogate(name[i + 1]);
    if (!pair && (HighSurrogate(u) || LowSurrogate(u))) {
      flush();
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04X", static_cast<unsigned>(u));
      out += e;
      continue;
    }
    run.push_back(u);
    if (pair) run.push_back(name[++i]);
  }
  flush();
  return out;
}

std::string Ucs2Hex(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) {
    char e[6];
    std::snprintf(e, sizeof e, "%04X", static_cast<unsigned>(u));
    out += e;
  }
  return out;
}

std::optional<std::u16string> ParseUcs2Hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.empty() || digits.size() % 4 != 0) return std::nullopt;
  std::u16string out;
  for (std::size_t i = 0; i < digits.size(); i += 4)
    out.push_back(static_cast<char16_t>(std::stoul(digits.substr(i, 4), nullptr, 16)));
  return out;
}

// The bytes are copied as they are, without a check that they are ASCII.
std::vector<std::uint8_t> AsciiZ(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> Ucs2Z(const std::u16string& text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    // Low byte first, whatever the byte order of the host.
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string HexDump(std::span<const std::uint8_t> data, std::uint64_t baseOffset) {
  std::string out;
  // A full line needs 78 characters and a NUL with an 8-digit offset, and 8 more should the offset
  // grow to 16 digits.
  char line[128];
  for (std::size_t at = 0; at < data.size(); at += 16) {
    int n = std::snprintf(line, sizeof line, "%08llx  ", static_cast<unsigned long long>(baseOffset + at));
    for (std::size_t i = 0; i < 16; ++i) {
      // Missing bytes of the last line are filled with three blanks each, which keeps its text
      // column aligned.
      if (at + i < data.size())
        n += std::snprintf(line + n, sizeof line - n, "%02x ", data[at + i]);
      else
        n += std::snprintf(line + n, sizeof line - n, "   ");
      if (i == 7) n += std::snprintf(line + n, sizeof line - n, " ");
    }
    n += std::snprintf(line + n, sizeof line - n, " |");
    for (std::size_t i = 0; i < 16 && at + i < data.size(); ++i) {
      const std::uint8_t b = data[at + i];
      line[n++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    line[n++] = '|';
    line[n] = 0;
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

// Takes a 32-bit value so that it serves both single bytes and UCS-2 units.
bool Printable(std::uint32_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; }

bool IsU16ListName(const std::u16string& name) {
  static const std::u16string kLists[] = {u"BootOrder", u"DriverOrder", u"SysPrepOrder"};
  for (const auto& n : kLists)
    if (name == n) return true;
  return false;
}

bool IsU16Name(const std::u16string& name) {
  static const std::u16string kNumbers[] = {u"Timeout", u"BootCurrent", u"BootNext"};
  for (const auto& n : kNumbers)
    if (name == n) return true;
  return false;
}

std::string U16Text(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

}  // namespace

// The tests run from the most certain to the least. Known names in the global namespace come
// first, because their short values could pass for text. A known name with an unexpected size is
// not forced into its form but goes on to the text tests. Data that passes none is returned with
// no Kind or Text set here.
DecodedData DecodeData(const std::u16string& name, const EFI_GUID& guid, std::span<const std::uint8_t> data) {
  DecodedData d;
  if (data.empty()) {
    d.Kind = DataKind::Empty;
    return d;
  }
  const bool global = guid == kGlobalNamespace;
  if (global && data.size() == 2 && IsU16Name(name)) {
    d.Kind = DataKind::U16;
    d.Values.push_back(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
    d.Text = std::to_string(d.Values[0]);
    // Timeout is a count and stays decimal; the other two are option numbers, shown as four hex
    // digits like the lists.
    if (name != u"Timeout") d.Text = U16Text(d.Values[0]);
    return d;
  }
  if (global && data.size() % 2 == 0 && IsU16ListName(name)) {
    d.Kind = DataKind::U16List;
    for (std::size_t i = 0; i < data.size(); i += 2) {
      // Low byte first: 01 00 03 00 becomes "0001 0003".
      const std::uint16_t v = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
      d.Values.push_back(v);
      if (!d.Text.empty()) d.Text += ' ';
      d.Text += U16Text(v);
    }
    return d;
  }
  // UCS-2: at least one character, a NUL unit at the end and nowhere before.
  if (data.size() >= 4 && data.size() % 2 == 0 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) {
    std::u16string text;
    bool ok = true;
    // Stops before the closing NUL unit. 41 00 42 00 00 00 gives "AB".
    for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
      const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      // A unit made of two printable ASCII bytes is more likely ASCII text.
      const bool asciiPair = c >= 0x100 && Printable(data[i]) && Printable(data[i + 1]);
      // Apart from printable ASCII, units from 0xA0 up pass unless they are surrogates. A NUL unit
      // before the end fails here too.
      if (asciiPair || (!Printable(c) && !(c >= 0xA0 && (c < 0xD800 || c > 0xDFFF)))) {
        ok = false;
        break;
      }
      text.push_back(c);
    }
    if (ok) {
      d.Kind = DataKind::Ucs2;
      d.Text = Ucs2ToUtf8(text);
      return d;
    }
  }
  // ASCII: printable bytes, at most one NUL and only at the end; a lone byte
  // without the NUL is not taken for text.
  {
    std::size_t end = data.size();
    // Reading the last byte is valid because empty data has already returned.
    const bool terminated = data[end - 1] == 0;
    if (terminated) --end;
    // 41 00 counts as the text "A", while 41 alone does not, and neither does a single NUL.
    bool ok = end >= 2 || (end == 1 && terminated);
    for (std::size_t i = 0; ok && i < end; ++i) ok = Printable(data[i]);
    if (ok) {
      d.Kind = DataKind::Ascii;
      d.Text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
      return d;
    }
  }
  return d;
}

const char* DataKindName(DataKind kind) {
  // Without a default, compilers can warn when a new kind is not handled; the return below catches
  // values outside the enum.
  switch (kind) {
    case DataKind::Binary: return "binary";
    case DataKind::Ascii: return "ascii";
    case DataKind::Ucs2: return "ucs2";
    case DataKind::U16List: return "u16-list";
    case DataKind::U16: return "u16";
    case DataKind::Empty: return "empty";
  }
  return "binary";
}

// Only a mark at the very start is dropped.
std::string WithoutByteOrderMark(const std::string& text) {
  return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
}

std::string EscapeControls(const std::string& text, bool keepBackslash) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || (c == '\\' && !keepBackslash)) {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Quotes group characters without ending a word: set "a b"c gives the words set and a bc. On
// failure, words still holds those finished before the open quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  // Kept apart from the word's text so that "" yields an empty word instead of nothing.
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
      continue;
    }
    // A comment starts only where a word could start: a#b stays one word.
    if (c == '#' && !inWord) break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (quote != 0) {
    if (error) *error = "an unterminated quote";
    return false;
  }
  if (inWord) words->push_back(word);
  return true;
}

}  // namespace smmvar
