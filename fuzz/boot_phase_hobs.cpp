// The import of the boot phase's HOBs over arbitrary bytes: the fuzzed
// input gives the data of a variable-store HOB (authenticated or plain name)
// and of up to eight record HOBs. They are laid out as a HOB list in a host
// buffer of exactly their size, so a read past any HOB's end is caught by
// the address sanitizer, and handed to the import of a booted driver in place
// of the boot phase's list. Afterwards the store serves an enumeration and a
// write, and the simulated memory must have recorded no fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "fuzz/fuzz_inputs.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "startup/boot_phase_import.h"
#include "uefi/unaligned.h"

namespace {

using fuzzin::Bytes;

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

void AppendHob(Bytes& list, std::uint16_t type, const EFI_GUID* name, const Bytes& data) {
  const std::size_t header = name != nullptr ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER);
  const std::size_t length = std::min<std::size_t>(header + data.size(), 0xFFFF);
  const std::size_t at = list.size();
  list.resize(at + length, 0);
  WriteU16(&list[at], type);
  WriteU16(&list[at + 2], static_cast<std::uint16_t>(length));
  if (name != nullptr) std::memcpy(&list[at + 8], name, sizeof *name);
  if (length > header) std::memcpy(&list[at + header], data.data(), length - header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool reuse = [] {
    sim::MemoryRegion::ReuseMappings(true);
    return true;
  }();
  (void)reuse;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::vector<Bytes> parts = fuzzin::Split(data + 1, size - 1, fuzzin::kHobMarker, 9);

  Bytes list;
  AppendHob(list, EFI_HOB_TYPE_HANDOFF, nullptr, {});  // the head, never compared
  for (std::size_t i = 1; i < parts.size(); ++i) AppendHob(list, EFI_HOB_TYPE_GUID_EXTENSION, &BootPhaseRecordHobGuid, parts[i]);
  const EFI_GUID& storeName = (mode & 1) != 0 ? BootPhaseAuthStoreGuid : BootPhasePlainStoreGuid;
  AppendHob(list, EFI_HOB_TYPE_GUID_EXTENSION, &storeName, parts[0]);
  AppendHob(list, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, {});
  // Exactly the list's bytes, so that the sanitizer sees its end.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[list.size()]);
  std::memcpy(exact.get(), list.data(), list.size());

  sim::Platform platform(fuzzin::MachineConfig(true, 0));
  if (platform.Boot(kDriver) != EFI_SUCCESS) return 0;
  gSmmEnv.HobList = exact.get();
  FindBootPhaseStore();
  ImportBootPhaseData();

  sim::CommClient client(platform);
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 32 && client.GetNextVariableName(&name, &guid, 512).Status == EFI_SUCCESS; ++i) {
  }
  client.SetVariable(u"FuzzWrite", fuzzin::kVendor, 0x07, {1, 2, 3});
  fuzzin::CheckMachine(platform);
  return 0;
}
