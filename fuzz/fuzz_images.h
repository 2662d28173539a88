// Well-formed store contents composed with the simulator's independent
// builders: the flash the communication-buffer target boots over, and the
// material the seed generator starts from.
#pragma once

#include <string>
#include <vector>

#include "fuzz/fuzz_inputs.h"
#include "sim/peers/defaults_file.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"

namespace fuzzin {

// The records of a typical store: one-byte and UCS-2 names, an indexed GUID,
// a chain of two links, a deleted record, a checksummed trailer, a runtime
// variable and a defaults image held as the data of "StdDefaults".
inline void AppendTypicalRecords(sim::StoreImageBuilder& b, bool withDefaults) {
  b.PutGuid(0, kVendor);
  b.Append(sim::NvarRecord::Head(u"Lang", kGlobal).Text("eng").Runtime());
  b.Append(sim::NvarRecord::Head(u"Timeout", kGlobal).Data({5, 0}).Runtime().Checksum());
  std::size_t head = b.Append(sim::NvarRecord::Head(u"Chained", std::uint8_t{0}).Data({1, 2, 3}));
  b.AppendLink(head, sim::NvarRecord::Link().Data({4, 5, 6, 7}));
  b.Append(sim::NvarRecord::Head(u"Gone", kOther).Data({9}).Deleted());
  b.Append(sim::NvarRecord::Head(u"Wide\u0101", kOther).Ucs2().Data({0xAA, 0xBB}));
  if (withDefaults) {
    b.Append(sim::NvarRecord::Head(sim::kStdDefaultsName, sim::kDefaultsVariableGuid)
                 .Data(sim::BuildDefaultsImage(sim::BuiltInStdDefaults())));
  }
}

// An area formatted in state with the typical records behind its header.
inline Bytes TypicalArea(std::uint8_t state, bool withRecords) {
  const sim::AreaFormat format{kAreaSize, state};
  Bytes area = sim::FormatStoreArea(format);
  sim::StoreImageBuilder b(kAreaSize);
  b.Header(Bytes(area.begin(), area.begin() + sim::StoreRecordsOffset(format)));
  if (withRecords) AppendTypicalRecords(b, true);
  return b.Image();
}

// The whole flash: the current area with records, then a superseded spare.
inline Bytes TypicalFlash() {
  Bytes flash = TypicalArea(sim::kAreaCurrent, true);
  Bytes spare = TypicalArea(sim::kAreaSuperseded, false);
  flash.insert(flash.end(), spare.begin(), spare.end());
  return flash;
}

// The header bytes of an area in state (what comes before its first record).
inline Bytes AreaHeader(std::uint8_t state) {
  const sim::AreaFormat format{kAreaSize, state};
  Bytes area = sim::FormatStoreArea(format);
  return Bytes(area.begin(), area.begin() + sim::StoreRecordsOffset(format));
}

}  // namespace fuzzin
