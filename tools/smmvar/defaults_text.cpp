#include "tools/smmvar/defaults_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tools/smmvar/image_file.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

// The size limit is enforced while reading, by ReadBoundedFile. The string is only a byte
// container here: NULs and bytes that are not text are kept, which file: values depend on.
bool ReadWholeFile(const std::string& path, std::uint64_t limit, std::string* text, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!ReadBoundedFile(path, limit, &bytes, error)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

// Appends to data instead of replacing it, so that u16list can call it once per element. A kind
// other than the three narrow ones gets 8 bytes, so callers must pass a checked kind.
bool NumberValue(const std::string& kind, const std::string& text, std::vector<std::uint8_t>* data,
                 std::string* error) {
  const int width = kind == "u8" ? 1 : kind == "u16" ? 2 : kind == "u32" ? 4 : 8;
  auto v = ParseNumber(text);
  // The width test comes first because shifting a 64-bit value by 64 is undefined. For u16, 65536
  // >> 16 is 1 and is refused, while 65535 >> 16 is 0 and passes.
  if (!v || (width < 8 && *v >> (8 * width) != 0)) {
    *error = "'" + text + "' is not a " + kind;
    return false;
  }
  // Low byte first, whatever the host's byte order: u16 with 258 (0x0102) appends 02 01.
  for (int i = 0; i < width; ++i) data->push_back(static_cast<std::uint8_t>(*v >> (8 * i)));
  return true;
}

// One value given as kind and text.
bool MakeValue(const std::string& kind, const std::string& text, const std::string& baseDir,
               std::vector<std::uint8_t>* data, std::string* error) {
  data->clear();
  if (kind == "hex") {
    auto bytes = ParseHexData(text, error, " \t:-");
    if (!bytes) return false;
    *data = *bytes;
  } else if (kind == "string") {
    for (unsigned char c : text)
      if (c >= 0x80) {
        *error = "string: takes ASCII; '" + EscapeControls(text) + "' is not (ucs2: takes any text)";
        return false;
      }
    *data = AsciiZ(text);
  } else if (kind == "ucs2") {
    auto u = Utf8ToUcs2(text);
    if (!u) {
      *error = "'" + text + "' cannot be written in UCS-2";
      return false;
    }
    *data = Ucs2Z(*u);
  } else if (kind == "u8" || kind == "u16" || kind == "u32" || kind == "u64") {
    return NumberValue(kind, text, data, error);
  } else if (kind == "u16list") {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      if (!NumberValue("u16", text.substr(start, end - start), data, error)) return false;
      start = end + 1;
    }
  } else if (kind == "file") {
    std::filesystem::path p(text);
    if (p.is_relative()) p = std::filesystem::path(baseDir) / p;
    std::string bytes;
    if (!ReadWholeFile(p.string(), kMaxDataFile, &bytes, error)) return false;
    data->assign(bytes.begin(), bytes.end());
  } else if (kind == "fill") {
    const std::size_t colon = text.find(':');
    auto count = ParseNumber(text.substr(0, colon));
    auto byte = colon == std::string::npos ? std::optional<std::uint64_t>(0) : ParseNumber(text.substr(colon + 1));
    if (!count || !byte || *byte > 0xFF) {
      *error = "fill takes SIZE:BYTE (a size, and a byte of 0 to 0xFF), not '" + text + "'";
      return false;
    }
    if (*count > 0xFFFF) {
      *error = "fill:" + text + " asks for " + std::to_string(*count) + " bytes; a variable holds at most 65535";
      return false;
    }
    data->assign(static_cast<std::size_t>(*count), static_cast<std::uint8_t>(*byte));
  } else {
    *error = "unknown value kind '" + kind + "' (hex, string, ucs2, u8, u16, u32, u64, u16list, file, fill)";
    return false;
  }
  if (data->empty()) {
    *error = "a default variable needs data";
    return false;
  }
  return true;
}

// Checks the parts in the order they are written, so the message names the first bad one. The
// value is converted last, after v already holds name, GUID and attributes; on false the caller
// must drop v.
bool MakeVariable(const std::string& name, const std::string& guid, const std::string& attrs, const std::string& kind,
                  const std::string& value, const std::string& baseDir, sim::DefaultVariable* v, std::string* error) {
  auto n = Utf8ToUcs2(name);
  // The search for a NUL matters because the UCS-2 string carries its own length: a NUL inside it
  // would pass unnoticed here, yet end the name early for code that reads it as NUL-terminated.
  if (!n || n->empty() || n->find(u'\0') != std::u16string::npos) {
    *error = "'" + EscapeControls(name) + "' is not a variable name (UTF-8 text within UCS-2, not empty, no NUL)";
    return false;
  }
  auto g = ParseGuid(guid);
  if (!g) {
    *error = "'" + guid + "' is not a GUID";
    return false;
  }
  auto a = ParseAttributes(attrs);
  if (!a) {
    *error = "'" + attrs + "' is not an attribute set";
    return false;
  }
  // Two tests: both low bits must be set, and no bit above 0x20 may be. 0x7 passes; 0x6 lacks the
  // lowest bit and 0x43 carries the append bit 0x40, so both are refused.
  if ((*a & 0x3) != 0x3 || (*a & ~0x3Fu) != 0) {
    *error = "a default variable carries NV|BS and at most RT, HR, AT and TA, not " + FormatAttributes(*a);
    return false;
  }
  v->Name = *n;
  v->Guid = *g;
  v->Attributes = *a;
  return MakeValue(kind, value, baseDir, &v->Data, error);
}

// The match is exact, including case. The pointer leads into the caller's set, and null means the
// name is unknown, which both parsers turn into an error.
std::vector<sim::DefaultVariable>* Section(DefaultSet* defaults, const std::string& name) {
  if (name == "StdDefaults") return &defaults->Std;
  if (name == "MfgDefaults") return &defaults->Mfg;
  return nullptr;
}

// Where each variable was given ("line 4", "StdDefaults[2]"), to name both
// places of a duplicate.
struct Origins {
  // Each list runs parallel to the section of the same name: entry i tells where variable i was
  // given.
  std::vector<std::string> Std, Mfg;
};

bool AddVariable(std::vector<sim::DefaultVariable>* section, std::vector<std::string>* origins,
                 sim::DefaultVariable v, const std::string& where, std::string* error) {
  for (std::size_t i = 0; i < section->size(); ++i)
    if ((*section)[i].Name == v.Name && (*section)[i].Guid == v.Guid) {
      *error = where + ": " + NameForPeople(v.Name) + " " + FormatGuid(v.Guid) +
               " is given twice in the section, first at " + (*origins)[i];
      return false;
    }
  section->push_back(std::move(v));
  origins->push_back(where);
  return true;
}

// An empty Mfg list is accepted; BuildDefaultsFileBytes then leaves that image out.
bool Finish(const DefaultSet& defaults, std::string* error) {
  if (defaults.Std.empty()) {
    *error = "the defaults need at least one variable in StdDefaults";
    return false;
  }
  return true;
}

}  // namespace

// Works as a small state machine: a section line selects the list that the following variable
// lines go to. A section may be opened again later and simply continues. On false, defaults can
// hold the variables read up to the error.
bool ParseDefaultsText(const std::string& text, const std::string& baseDir, DefaultSet* defaults, std::string* error) {
  *defaults = {};
  Origins origins;
  std::vector<sim::DefaultVariable>* section = nullptr;
  std::vector<std::string>* sectionOrigins = nullptr;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    std::vector<std::string> words;
    std::string why;
    if (!SplitWords(line, &words, &why)) {
      *error = where + why;
      return false;
    }
    if (words.empty()) continue;
    if (words.size() == 1 && words[0].size() > 2 && words[0].front() == '[' && words[0].back() == ']') {
      section = Section(defaults, words[0].substr(1, words[0].size() - 2));
      // For an unknown name this picks the Mfg list, but the null check that follows returns
      // before it is used.
      sectionOrigins = section == &defaults->Std ? &origins.Std : &origins.Mfg;
      if (section == nullptr) {
        *error = where + "unknown section " + words[0] + " (StdDefaults or MfgDefaults)";
        return false;
      }
      continue;
    }
    if (section == nullptr) {
      *error = where + "a variable before the first [StdDefaults] or [MfgDefaults]";
      return false;
    }
    if (words.size() != 4) {
      *error = where + "expected NAME GUID ATTRIBUTES KIND:VALUE";
      return false;
    }
    // Only the first colon separates the kind, so the value may hold more of them: "fill:16:255"
    // becomes kind "fill" and value "16:255".
    const std::size_t colon = words[3].find(':');
    if (colon == std::string::npos) {
      *error = where + "the value needs a kind, as in hex:0500 or string:eng";
      return false;
    }
    sim::DefaultVariable v;
    if (!MakeVariable(words[0], words[1], words[2], words[3].substr(0, colon), words[3].substr(colon + 1), baseDir, &v,
                      &why)) {
      *error = where + why;
      return false;
    }
    if (!AddVariable(section, sectionOrigins, std::move(v), "line " + std::to_string(number), error)) return false;
  }
  return Finish(*defaults, error);
}

// Brings each entry to the same kind and text that a text line would give, then uses the same
// MakeVariable. Types are checked before values are taken out, because the JSON library throws on
// a mismatch and only the parse itself is inside a try.
bool ParseDefaultsJson(const std::string& text, const std::string& baseDir, DefaultSet* defaults, std::string* error) {
  *defaults = {};
  Origins origins;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The byte the parser stopped at, as a line and a column.
    const std::size_t at = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    // Keeps only what follows the last ": " of the library's message, since its own error code and
    // position would repeat the ones worked out above.
    if (const std::size_t colon = what.rfind(": "); colon != std::string::npos) what = what.substr(colon + 2);
    *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": not valid JSON (" + what + ")";
    return false;
  }
  if (!doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::vector<sim::DefaultVariable>* section = Section(defaults, it.key());
    if (section == nullptr) {
      *error = "unknown key '" + it.key() + "' (StdDefaults or MfgDefaults)";
      return false;
    }
    if (!it->is_array()) {
      *error = it.key() + " must be an array";
      return false;
    }
    std::size_t index = 0;
    for (const nlohmann::json& entry : *it) {
      const std::string where = it.key() + "[" + std::to_string(index++) + "]: ";
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        *error = where + "an entry is an object with a \"name\" string";
        return false;
      }
      static const char* const kKeys[] = {"name", "guid", "attrs", "hex", "string", "ucs2", "u8",
                                          "u16",  "u32",  "u64",   "u16list", "file", "fill"};
      // Unknown keys are refused rather than ignored, so a misspelt "attr" cannot quietly leave
      // the default attributes in force.
      for (auto k = entry.begin(); k != entry.end(); ++k) {
        if (std::find(std::begin(kKeys), std::end(kKeys), k.key()) == std::end(kKeys)) {
          *error = where + "unknown key '" + EscapeControls(k.key()) +
                   "' (name, guid, attrs, and one of hex, string, ucs2, u8, u16, u32, u64, u16list, file, fill)";
          return false;
        }
      }
      for (const char* key : {"guid", "attrs"})
        if (entry.contains(key) && !entry[key].is_string()) {
          *error = where + "\"" + key + "\" takes a string";
          return false;
        }
      // Must run after the type check above, as get<std::string> throws on anything but a string.
      // The fallback stands in for an absent key only.
      auto text = [&](const char* key, const char* fallback) {
        return entry.contains(key) ? entry[key].get<std::string>() : std::string(fallback);
      };
      std::string kind, value;
      int kinds = 0;
      for (const char* k : {"hex", "string", "ucs2", "u8", "u16", "u32", "u64", "u16list", "file", "fill"}) {
        if (!entry.contains(k)) continue;
        ++kinds;
        kind = k;
        const nlohmann::json& v = entry[k];
        const bool numeric = kind == "u8" || kind == "u16" || kind == "u32" || kind == "u64";
        // Numeric kinds accept a string as well, which lets JSON users write any form that
        // ParseNumber takes. A u16list has to be an array.
        if (v.is_string() && kind != "u16list") {
          value = v.get<std::string>();
        } else if (v.is_number_unsigned() && numeric) {
          value = std::to_string(v.get<std::uint64_t>());
        } else if (v.is_array() && kind == "u16list") {
          // Joined with commas for MakeValue to split again: [1, 2] becomes "1,2". Range is
          // checked there too, so 70000 passes this loop and is refused by NumberValue. Negative
          // numbers and fractions stop here.
          for (const nlohmann::json& n : v) {
            if (!n.is_number_unsigned()) {
              *error = where + "u16list holds numbers";
              return false;
            }
            if (!value.empty()) value += ',';
            value += std::to_string(n.get<std::uint64_t>());
          }
        } else {
          *error = where + "'" + kind + "' has a value of the wrong type";
          return false;
        }
      }
      // Zero means the value is missing. With two or more, kind and value hold a mix of the
      // entries, so this has to come before they are used.
      if (kinds != 1) {
        *error = where + "give exactly one value (hex, string, ucs2, u8, u16, u32, u64, u16list, file or fill)";
        return false;
      }
      sim::DefaultVariable v;
      std::string why;
      if (!MakeVariable(entry["name"].get<std::string>(), text("guid", "global"), text("attrs", "NV|BS|RT"), kind,
                        value, baseDir, &v, &why)) {
        *error = where + why;
        return false;
      }
      if (!AddVariable(section, section == &defaults->Std ? &origins.Std : &origins.Mfg, std::move(v),
                       where.substr(0, where.size() - 2), error))
        return false;
    }
  }
  return Finish(*defaults, error);
}

bool LoadDefaultSet(const std::string& path, DefaultSet* defaults, std::string* error) {
  std::string text;
  if (!ReadWholeFile(path, kMaxDefaultsFile, &text, error)) return false;  // the error names the file
  // The mark has to go first, or it would be taken for the first character of the file and hide
  // the brace that tells JSON from text.
  text = WithoutByteOrderMark(text);
  const std::string baseDir = std::filesystem::path(path).parent_path().string();
  std::string why;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // The content decides, not the file's extension. A leading '[' means text, because there it
  // opens a section. A file with nothing but blanks goes to the text parser and fails in Finish.
  const bool json = first != std::string::npos && text[first] == '{';
  const bool ok =
      json ? ParseDefaultsJson(text, baseDir, defaults, &why) : ParseDefaultsText(text, baseDir, defaults, &why);
  if (!ok) *error = path + ": " + why;
  return ok;
}

// Turns the builder's exception into an error string, so callers see one style of failure. When
// the builder throws, bytes keeps its old content.
bool BuildDefaultsFileBytes(const DefaultSet& defaults, std::vector<std::uint8_t>* bytes, std::string* error) {
  sim::DefaultsFileOptions options;
  options.WithMfg = !defaults.Mfg.empty();
  try {
    *bytes = sim::BuildDefaultsFile(defaults.Std, defaults.Mfg, options);
  } catch (const std::exception& e) {
    *error = std::string("the defaults do not fit a defaults image: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace smmvar
