// set --load-option: an EFI_LOAD_OPTION built from a description, a device
// path in its text form (device_path_parse.h), the option's attributes and
// its optional data, as the user wrote them on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace smmvar {

struct LoadOptionText {
  bool Requested = false;  // --load-option
  std::optional<std::string> Description, DevicePath, Attributes, OptionalData, OptionalDataFile;
  // Whether any option that describes a load option was given.
  bool AnyGiven() const {
    return Requested || Description || DevicePath || Attributes || OptionalData || OptionalDataFile;
  }
};

// The set command's options for it.
void AddLoadOptionOptions(CLI::App* set, LoadOptionText* text);

// "ACTIVE,HIDDEN" (names joined by ',' or '|', either case: ACTIVE,
// FORCE_RECONNECT, HIDDEN, CATEGORY_BOOT, CATEGORY_APP) or a number.
std::optional<std::uint32_t> ParseLoadOptionAttributes(const std::string& text, std::string* error);

// The option's bytes: attributes, the device path's length, the description
// in UCS-2 with its NUL, the device path, the optional data. false with
// *error (naming the option at fault) when something does not fit or
// parse; --optional-data-file is read here.
bool BuildLoadOption(const LoadOptionText& text, std::vector<std::uint8_t>* option, std::string* error);

}  // namespace smmvar
