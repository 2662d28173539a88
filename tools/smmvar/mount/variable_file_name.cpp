/*
 * Turns a variable's name and GUID into one file name and back, without keeping any state. Going
 * out, the name is encoded unit by unit, cut and hashed if the result is too long, and followed by
 * '-' and the GUID. Coming in, the GUID is split off the end by its fixed length, the rest is
 * decoded, and the result is encoded again and compared with the input. That comparison ties the
 * two directions together: a change to the encoding changes which names are accepted.
 */
#include "tools/smmvar/mount/variable_file_name.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "tools/smmvar/keys_report.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

// '-' and the 36 characters of the GUID.
constexpr std::size_t kGuidPart = 37;
// "%h" and 32 hex digits.
constexpr std::size_t kHashPart = 34;

bool IsSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool Uncarried(char16_t u) { return u == u'/' || IsSurrogate(u); }

std::string LowerGuid(const EFI_GUID& guid) {
  std::string g = FormatGuid(guid);
  for (char& c : g) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return g;
}

// A '%' alone does not force escaping: "50%" stays as it is, while "a%u" becomes "a%u0025u".
bool NeedsEscape(const std::u16string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (Uncarried(name[i])) return true;
    if (name[i] == u'%' && i + 1 < name.size() && (name[i + 1] == u'u' || name[i + 1] == u'h')) return true;
  }
  return false;
}

std::string EscapedUnit(char16_t u) {
  char text[8];
  std::snprintf(text, sizeof text, "%%u%04X", static_cast<unsigned>(u));
  return text;
}

// The name part and, for each unit, the offset at which it ends (so that a
// hashed name is cut between units).
std::string NamePart(const std::u16string& name, std::vector<std::size_t>* ends) {
  // Decided once for the whole name, because one '/' means that every '%' must be escaped too:
  // "a/5%" becomes "a%u002F5%u0025".
  const bool escape = NeedsEscape(name);
  std::string out;
  for (char16_t u : name) {
    if (escape && (Uncarried(u) || u == u'%'))
      out += EscapedUnit(u);
    else
      out += Ucs2ToUtf8(std::u16string(1, u));
    ends->push_back(out.size());
  }
  return out;
}

bool IsHexDigit(char c, bool upper) {
  if (c >= '0' && c <= '9') return true;
  return upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
}

std::optional<EFI_GUID> ParseLowerGuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The shape is checked here so that upper-case digits are refused before ParseGuid sees them.
    if (dash ? text[i] != '-' : !IsHexDigit(text[i], false)) return std::nullopt;
  }
  return ParseGuid(text);
}

std::string NameHash(const std::u16string& name) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : name) {
    // Low byte first, whatever the host's byte order, so the hash of a name is the same
    // everywhere.
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return Sha256Hex(bytes).substr(0, 32);
}

// The name of an escaped name part: "%uXXXX" units between UTF-8 runs.
std::optional<std::u16string> Unescape(const std::string& part) {
  std::u16string out;
  std::string run;
  // Converts the plain bytes gathered so far in one go, since a UTF-8 character can span several
  // of them.
  auto flush = [&]() {
    auto u = Utf8ToUcs2(run);
    run.clear();
    if (!u) return false;
    out += *u;
    return true;
  };
  for (std::size_t i = 0; i < part.size();) {
    if (part[i] != '%') {
      run += part[i++];
      continue;
    }
    // The length test comes first and keeps the reads below inside the string. A '%' without 'u'
    // is refused, since an escaped name spells each '%' as "%u0025".
    if (i + 6 > part.size() || part[i + 1] != 'u') return std::nullopt;
    for (std::size_t k = 2; k < 6; ++k)
      if (!IsHexDigit(part[i + k], true)) return std::nullopt;
    if (!flush()) return std::nullopt;
    out += static_cast<char16_t>(std::stoul(part.substr(i + 2, 4), nullptr, 16));
    i += 6;
  }
  if (!flush()) return std::nullopt;
  return out;
}

}  // namespace

std::string VariableFileName(const std::u16string& name, const EFI_GUID& guid) {
  std::vector<std::size_t> ends;
  std::string part = NamePart(name, &ends);
  // The name part may take 255 - 37 = 218 bytes. A longer one keeps at most 255 - 37 - 34 = 184
  // bytes, cut at the last unit that ends within them.
  if (part.size() + kGuidPart > kMaxFileNameBytes) {
    std::size_t keep = 0;
    for (std::size_t end : ends)
      if (end + kHashPart + kGuidPart <= kMaxFileNameBytes) keep = end;
    part = part.substr(0, keep) + "%h" + NameHash(name);
  }
  return part + "-" + LowerGuid(guid);
}

std::optional<ParsedFileName> ParseVariableFileName(const std::string& fileName) {
  if (fileName.size() < kGuidPart || fileName.size() > kMaxFileNameBytes) return std::nullopt;
  // Counted from the end, because the name may hold '-' itself.
  const std::size_t dash = fileName.size() - kGuidPart;
  if (fileName[dash] != '-') return std::nullopt;
  ParsedFileName parsed;
  auto guid = ParseLowerGuid(fileName.substr(dash + 1));
  if (!guid) return std::nullopt;
  parsed.Guid = *guid;
  const std::string part = fileName.substr(0, dash);
  const std::size_t hash = part.find("%h");
  if (hash != std::string::npos) {
    // Only the end of a name too long to show holds a hash.
    if (hash + kHashPart != part.size()) return std::nullopt;
    for (std::size_t i = hash + 2; i < part.size(); ++i)
      if (!IsHexDigit(part[i], false)) return std::nullopt;
    parsed.Hashed = true;
    return parsed;
  }
  std::optional<std::u16string> name =
      part.find("%u") != std::string::npos ? Unescape(part) : Utf8ToUcs2(part);
  // Refuses spellings that decode but are not canonical: "a%u0041" reads as "aA", whose own file
  // name holds no escape.
  if (!name || VariableFileName(*name, parsed.Guid) != fileName) return std::nullopt;
  parsed.Name = *name;
  return parsed;
}

}  // namespace smmvar
