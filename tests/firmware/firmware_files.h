// The files the firmware build leaves, and the image loaded once for the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "firmware/pe_loader.h"

namespace firmware_files {

inline const std::filesystem::path kDir = SMMVAR_FIRMWARE_DIR;
inline const std::filesystem::path kImage = kDir / "SmmVariable.efi";
inline const std::filesystem::path kMap = kDir / "SmmVariable.map";
inline const std::filesystem::path kFfs = kDir / "SmmVariable.ffs";
inline const std::filesystem::path kLibrary = kDir / "libsmmdriver.a";

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

// The linked address of a symbol (its name as the linker has it), from the
// map: "section:offset  name  address  object".
std::optional<std::uint64_t> MapAddress(const std::string& symbol);

// The image parsed and loaded once for the whole run, as a board's loader
// keeps it; nothing when it cannot be read or mapped.
pe::LoadedImage* LoadedFirmware();
// Where a symbol of the map was loaded; nothing when the map lacks it.
void* LoadedSymbol(const std::string& symbol);

}  // namespace firmware_files
