// One module's state record as the driver-state list names it: where it lies
// and how large it is, so that the whole driver state can be saved and put
// back byte for byte (a machine snapshot) besides being reset.
#pragma once

#include <type_traits>

#include "uefi/base.h"

struct ModuleStateRecord {
  VOID* Record;
  UINTN Size;
};

// Records are plain data: their bytes are their state.
template <typename T>
ModuleStateRecord StateRecordOf(T& record) {
  static_assert(std::is_trivially_copyable_v<T>, "a module state record must be plain data");
  return ModuleStateRecord{&record, sizeof(T)};
}
