// `import FILE`: bringing a variable store of the boot-phase store format (the
// layout the common open-source firmware keeps its variables in, such as a
// *_VARS.fd file) into this store. The tool hands the file's store to the
// driver as the boot phase's store HOB, and the driver's own start-up import
// replays it. A HOB holds at most 0xFFE0 bytes: a larger store is cut into
// stores of whole records, in the file's order, each handed to a boot of its
// own over the flash the previous boot left, so the latest record of a name
// still wins. The authenticated variables, which no replay can write, are
// carried over afterwards through the communication buffer (import_keys.h).
// Then every variable of the file is read back and compared (the command:
// commands/import_command.cpp).
//
// The tool reads the file itself, by the format, to cut the store into HOBs
// and to know what to compare: this file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

struct SourceVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0;
  std::vector<std::uint8_t> Data;
  // The record's EFI_TIME (authenticated records; zeros in the plain format).
  std::array<std::uint8_t, 16> TimeStamp{};
  // Its record (header, name, data) does not fit one HOB beside the store
  // header: no boot hands it to the driver.
  bool TooLargeForHob = false;
  std::uint64_t RecordSize = 0;
};

struct BootPhaseStoreFile {
  bool Authenticated = false;     // the record format the store's GUID names
  std::uint64_t StoreOffset = 0;  // in the file
  bool InVolume = false;          // found inside a firmware volume
  std::uint64_t VolumeOffset = 0;  // that volume's, in the file (a whole flash dump: not 0)
  std::size_t Records = 0;        // records walked, in every state
  // The added records, in store order (a later one of the same name and GUID
  // replaces an earlier one).
  std::vector<SourceVariable> Variables;
  // Variables whose only record is marked in transition to deletion (state
  // 0x3E, what an interrupted update leaves): the firmware that wrote the
  // file still reads them, the replay takes only added records (0x3F). The
  // latest such record of each; reported, not brought over.
  std::vector<SourceVariable> InTransition;
  // The added records as stores of whole records in the file's order, each
  // with its own header and no more than one HOB's data: one per boot. The
  // records in other states are left out (the replay passes over them). At
  // least one, if only the header of an empty store.
  std::vector<std::vector<std::uint8_t>> HobStores;
  // Where the walk (the driver's) stopped before the store's end, and why;
  // empty when it reached the end or erased space. The bytes behind it that
  // are not erased: what the import leaves unread.
  std::string WalkStop;
  std::uint64_t WalkStoppedAt = 0;  // in the file
  std::uint64_t BytesBehindStop = 0;
};

// The largest HOB data a HOB's 16-bit length leaves room for.
inline constexpr std::size_t kMaxHobData = 0xFFE0;

// Finds the store (at the start of the file, or as the data of the firmware
// volume the file starts with) and reads it. false with error when there is no
// healthy store.
bool ReadBootPhaseStoreFile(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error);

// The HOB that carries part (0-based) of the store to the driver.
sim::GuidHob BootPhaseStoreHob(const BootPhaseStoreFile& store, std::size_t part);

}  // namespace smmvar
