// `import FILE`: bringing a variable store of the boot-phase store format (the
// layout the common open-source firmware keeps its variables in, such as a
// *_VARS.fd file) into this store. The tool hands the file's store to the
// driver as the boot phase's store HOB, and the driver's own start-up import
// replays it; afterwards every variable of the file is read back through the
// communication buffer and compared.
//
// The tool reads the file itself, by the format, only to cut the store to its
// records (a HOB holds at most 0xFFE0 bytes) and to know what to compare.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "tools/smmvar/executor.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

struct SourceVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0;
  std::vector<std::uint8_t> Data;
};

struct BootPhaseStoreFile {
  bool Authenticated = false;     // the record format the store's GUID names
  std::uint64_t StoreOffset = 0;  // in the file
  bool InVolume = false;          // found inside a firmware volume
  std::size_t Records = 0;        // records walked, in every state
  // The added records, in store order (a later one of the same name and GUID
  // replaces an earlier one).
  std::vector<SourceVariable> Variables;
  // The store cut behind its last record, with its size field saying so.
  std::vector<std::uint8_t> HobData;
};

// The largest HOB data a HOB's 16-bit length leaves room for.
inline constexpr std::size_t kMaxHobData = 0xFFE0;

// Finds the store (at the start of the file, or as the data of the firmware
// volume the file starts with) and reads it. false with error when there is no
// healthy store, or its records do not fit one HOB.
bool ReadBootPhaseStoreFile(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error);

// The HOB that carries the store to the driver.
sim::GuidHob BootPhaseStoreHob(const BootPhaseStoreFile& store);

// After the boot: each variable of the file read back and compared; the
// answer lists what came over and what did not, and why.
Outcome ReportImport(Machine& machine, const std::string& sourcePath, const BootPhaseStoreFile& store);

}  // namespace smmvar
