// What list and get show of a variable beside its bytes: where its value
// comes from, and a load option (Boot####, ...) decoded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/smmvar/load_option.h"
#include "tools/smmvar/machine.h"
#include "uefi/guid.h"

namespace smmvar {

// Where the value a read returned comes from: "store", "override" (the
// store's value over a default), "default" (only a defaults image holds it)
// or "volatile".
std::string ValueSource(Machine& machine, const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes);

// A load option of the global namespace (Boot####, Driver####, ...).
bool IsLoadOption(const std::u16string& name, const EFI_GUID& guid);
// A load option decoded, for --json.
nlohmann::json LoadOptionJson(const LoadOptionView& option);

}  // namespace smmvar
