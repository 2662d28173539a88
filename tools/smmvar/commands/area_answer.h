// A store area's header as info and dump show it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/smmvar/store_reader.h"

namespace smmvar {

// offset, state and its name, whether it has a volume and a store file, and
// whether the header's checksum holds.
nlohmann::json AreaJson(std::uint64_t offset, const AreaHeaderView& header);
// "0x00000000  state 0x0F current", and what is wrong with the header.
std::string AreaLine(std::uint64_t offset, const AreaHeaderView& header);

}  // namespace smmvar
