// A reader of the flash store written for the tests alone: it decodes the
// area headers, the area state bytes, the records, their chains and the GUID
// table straight from the flash bytes, by the format of docs/format.md, and
// shares no code with the driver. The power-cut runs compare what it finds with what
// the driver answers, so a bug that the driver's reader and writer share
// cannot hide behind itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "uefi/guid.h"

namespace powercut {

// (name, GUID), ordered by the name, then the GUID's bytes.
struct VarKey {
  std::u16string Name;
  EFI_GUID Guid{};
  bool operator<(const VarKey& other) const {
    if (Name != other.Name) return Name < other.Name;
    return std::memcmp(&Guid, &other.Guid, sizeof Guid) < 0;
  }
  bool operator==(const VarKey& other) const { return Name == other.Name && Guid == other.Guid; }
};

struct VarValue {
  std::uint32_t Attributes = 0;
  std::vector<std::uint8_t> Data;
  bool operator==(const VarValue&) const = default;
};

using VarMap = std::map<VarKey, VarValue>;

// Area states (the complement of the state byte); 0x20 for none.
inline constexpr std::uint8_t kNoState = 0x20;

struct AreaView {
  std::uint64_t Offset = 0;      // of the area in the flash array
  std::uint32_t DataOffset = 0;  // D: where the file header starts; 0 when the header is unusable
  std::uint8_t State = kNoState;
  bool LengthMatches = false;    // FvLength equals the area size
  // Taken despite a damaged volume header: its records read sound.
  bool Salvaged = false;
};

struct StoreView {
  AreaView Areas[2];
  int AreaCount = 0;
  int Chosen = -1;  // the area a start would use, -1 when none is usable
  VarMap Variables;
  // Facts a correct writer never leaves behind (an index into a missing GUID
  // slot, two live records of one variable, records over the GUID table).
  std::vector<std::string> Problems;
  std::uint64_t UsedEnd = 0;  // offset inside the chosen area
  std::uint32_t GuidCount = 0;
  // Offsets (inside the chosen area) that the Next of a record names but
  // that hold no link: a torn link's. A record later written at one must
  // never join that chain.
  std::vector<std::uint64_t> UnlinkedTargets;
};

// How the Next field of a link counts. The format's validity rule tests it
// (a Next below Size or beyond UsedEnd makes the record invalid); the driver
// does not, because Next is the one field programmed after the signature and
// a power cut can leave it torn, which under the rule would invalidate a
// complete link and bring back an older value (or lose the variable when the
// link is the head). Strict reads as the rule is written; Tolerant as the
// driver reads: a chain then ends at a link whose Next leads nowhere valid.
enum class NextRule { Strict, Tolerant };

// mainOffset/backupOffset are offsets into the flash array; hasBackup false
// for a single-area store.
StoreView ReadStore(std::span<const std::uint8_t> flash, std::uint64_t mainOffset, bool hasBackup,
                    std::uint64_t backupOffset, std::uint32_t areaSize, NextRule rule = NextRule::Tolerant);

// The variables of one store image (records from headerSize, GUID table at
// the top), as the format defines them. nonVolatile adds attribute 0x1.
// Every link is checked: it must land where a record starts, and no record
// may be the link of two others.
VarMap ReadRecords(std::span<const std::uint8_t> image, std::uint32_t headerSize, bool nonVolatile,
                   std::vector<std::string>* problems = nullptr, std::uint64_t* usedEnd = nullptr,
                   std::uint32_t* guidCount = nullptr, NextRule rule = NextRule::Tolerant,
                   std::vector<std::uint64_t>* unlinkedTargets = nullptr);

// The variables a lookup sees when the "StdDefaults" image, kept as a
// variable of the store, is searched behind it (the board's configuration
// word 0: the manufacturing image is not searched): the store's own
// variables, then those only the image holds, non-volatile.
VarMap WithStandardDefaults(const VarMap& store, std::vector<std::string>* problems = nullptr);

std::string Describe(const VarKey& key);
std::string Describe(const VarMap& variables);

}  // namespace powercut
