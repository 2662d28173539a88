#include "tools/smmvar/load_option_build.h"

#include <strings.h>

#include <CLI/CLI.hpp>

#include "tools/smmvar/device_path_parse.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

struct AttributeName {
  const char* Name;
  std::uint32_t Bits;
};
// LOAD_OPTION_ACTIVE, _FORCE_RECONNECT, _HIDDEN and the categories.
constexpr AttributeName kAttributeNames[] = {
    {"ACTIVE", 0x1}, {"FORCE_RECONNECT", 0x2}, {"HIDDEN", 0x8}, {"CATEGORY_BOOT", 0x0}, {"CATEGORY_APP", 0x100},
};

void Put(std::vector<std::uint8_t>* b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void AddLoadOptionOptions(CLI::App* set, LoadOptionText* t) {
  set->add_flag("--load-option", t->Requested,
                "the data is a load option (Boot####, Driver####, SysPrep####, PlatformRecovery####) built from "
                "--description and --device-path; --attrs defaults to NV,BS,RT");
  set->add_option("--description", t->Description, "with --load-option: the description boot menus show")
      ->type_name("TEXT");
  set->add_option("--device-path", t->DevicePath,
                  "with --load-option: the device path in the text form list --verbose shows, nodes joined by '/' "
                  "(PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,GUID,0x800,0x100000)/"
                  "\\EFI\\BOOT\\BOOTX64.EFI)")
      ->type_name("TEXT");
  set->add_option("--load-attrs", t->Attributes,
                  "with --load-option: ACTIVE, FORCE_RECONNECT, HIDDEN, CATEGORY_BOOT, CATEGORY_APP joined by , or "
                  "|, or a number (default ACTIVE)")
      ->type_name("ATTRS");
  set->add_option("--optional-data", t->OptionalData, "with --load-option: optional data in hex (default none)")
      ->type_name("HEX");
  set->add_option("--optional-data-file", t->OptionalDataFile, "with --load-option: the optional data is this file")
      ->type_name("FILE");
}

std::optional<std::uint32_t> ParseLoadOptionAttributes(const std::string& text, std::string* error) {
  if (auto n = ParseNumber(text)) {
    if (*n > 0xFFFFFFFFull) {
      *error = "'" + text + "' does not fit in the option's 32 attribute bits";
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
  }
  std::uint32_t bits = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != '|') continue;
    std::string word = text.substr(start, i - start);
    start = i + 1;
    if (word.size() > 12 && strncasecmp(word.c_str(), "LOAD_OPTION_", 12) == 0) word = word.substr(12);
    const AttributeName* found = nullptr;
    for (const AttributeName& a : kAttributeNames)
      if (strcasecmp(word.c_str(), a.Name) == 0) found = &a;
    if (found == nullptr) {
      *error = "'" + EscapeControls(word) +
               "' is not a load option attribute (ACTIVE, FORCE_RECONNECT, HIDDEN, CATEGORY_BOOT, CATEGORY_APP, or "
               "a number)";
      return std::nullopt;
    }
    bits |= found->Bits;
  }
  return bits;
}

bool BuildLoadOption(const LoadOptionText& t, std::vector<std::uint8_t>* option, std::string* error) {
  if (!t.Requested) {
    *error = "--description, --device-path, --load-attrs and --optional-data go with --load-option";
    return false;
  }
  if (!t.Description || !t.DevicePath) {
    *error = "--load-option needs --description and --device-path";
    return false;
  }
  std::uint32_t attributes = 0x1;  // active
  if (t.Attributes) {
    std::string why;
    auto a = ParseLoadOptionAttributes(*t.Attributes, &why);
    if (!a) {
      *error = "--load-attrs: " + why;
      return false;
    }
    attributes = *a;
  }
  auto description = Utf8ToUcs2(*t.Description);
  if (!description) {
    *error = "--description: the text cannot be written in UCS-2";
    return false;
  }
  std::string why;
  auto path = ParseDevicePathText(*t.DevicePath, &why);
  if (!path) {
    *error = "--device-path: " + why;
    return false;
  }
  std::vector<std::uint8_t> optional;
  if (t.OptionalData && t.OptionalDataFile) {
    *error = "give the optional data once: --optional-data or --optional-data-file";
    return false;
  }
  if (t.OptionalData) {
    auto bytes = ParseHexData(*t.OptionalData, &why);
    if (!bytes) {
      *error = "--optional-data: " + why;
      return false;
    }
    optional = *bytes;
  } else if (t.OptionalDataFile && !ReadBoundedFile(*t.OptionalDataFile, kMaxDataFile, &optional, &why)) {
    *error = "--optional-data-file: " + why;
    return false;
  }
  option->clear();
  Put(option, attributes, 4);
  Put(option, path->size(), 2);  // the parser keeps a path within 16 bits
  for (char16_t c : *description) Put(option, c, 2);
  Put(option, 0, 2);
  option->insert(option->end(), path->begin(), path->end());
  option->insert(option->end(), optional.begin(), optional.end());
  if (option->size() > 0xFFFF) {
    *error = "the load option is " + std::to_string(option->size()) +
             " bytes (description, device path and optional data); a variable holds at most 65535";
    return false;
  }
  return true;
}

}  // namespace smmvar
