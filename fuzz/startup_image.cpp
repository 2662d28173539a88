// Start-up over an arbitrary flash image: the fuzzed bytes fill the main and
// backup areas (behind a valid area header when the mode byte asks for one,
// so that the record walkers are reached often) and, optionally, the defaults
// file of a firmware volume. The driver boots over them; when it starts, a
// few lookups, an enumeration, a write and a size query go through the
// communication buffer, which walks every store the boot opened (the defaults
// images included) and the writer over the hostile area.
//
// Beyond the sanitizers, a run fails when the simulated memory records a
// fault or the driver breaks the flash part's contract.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "fuzz/fuzz_images.h"
#include "fuzz/fuzz_inputs.h"
#include "sim/boot_time/comm_client.h"
#include "sim/peers/firmware_volume_service.h"
#include "sim/platform.h"

namespace {

using fuzzin::Bytes;

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

// One area: the header (when asked) and the fuzzed bytes, erased behind them.
void FillArea(Bytes& flash, std::size_t at, bool withHeader, std::uint8_t state, const Bytes& bytes) {
  std::size_t offset = at;
  if (withHeader) {
    const Bytes header = fuzzin::AreaHeader(state);
    std::copy(header.begin(), header.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += header.size();
  }
  const std::size_t room = at + fuzzin::kAreaSize - offset;
  const std::size_t n = std::min(room, bytes.size());
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
            flash.begin() + static_cast<std::ptrdiff_t>(offset));
}

const Bytes& BuiltInFile() {
  static const Bytes* file = new Bytes(sim::BuiltInDefaultsFile());
  return *file;
}

void Exercise(sim::Platform& platform) {
  sim::CommClient client(platform);
  struct Name {
    std::u16string name;
    EFI_GUID guid;
  };
  const Name names[] = {{u"Lang", fuzzin::kGlobal},
                        {u"Timeout", fuzzin::kGlobal},
                        {u"Chained", fuzzin::kVendor},
                        {u"Setup", sim::kBuiltInSetupGuid},
                        {sim::kStdDefaultsName, sim::kDefaultsVariableGuid},
                        {sim::kMfgDefaultsName, sim::kDefaultsVariableGuid}};
  for (const Name& n : names) {
    UINT32 attributes = 0;
    std::vector<std::uint8_t> data;
    client.GetVariable(n.name, n.guid, &attributes, &data, 512);
  }
  // The enumeration, each name read back, bounded for stores that repeat names.
  std::u16string name;
  EFI_GUID guid{};
  for (int i = 0; i < 64; ++i) {
    if (client.GetNextVariableName(&name, &guid, 512).Status != EFI_SUCCESS) break;
    UINT32 attributes = 0;
    std::vector<std::uint8_t> data;
    client.GetVariable(name, guid, &attributes, &data, 64);
  }
  client.SetVariable(u"FuzzWrite", fuzzin::kVendor, 0x07, {1, 2, 3, 4});
  client.SetVariable(u"Lang", fuzzin::kGlobal, 0x07, {'f', 'r', 'a'});
  UINT64 max = 0, remaining = 0, maxVariable = 0;
  client.QueryVariableInfo(0x07, &max, &remaining, &maxVariable);
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
  client.GetVariable(u"FuzzWrite", fuzzin::kVendor, &attributes, &data, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each machine takes over the memory of the one before instead of faulting
  // in fresh pages: the boot is the whole cost of an input.
  static const bool reuse = [] {
    sim::MemoryRegion::ReuseMappings(true);
    return true;
  }();
  (void)reuse;
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t config = data[1];
  const std::vector<Bytes> parts = fuzzin::Split(data + 2, size - 2, fuzzin::kAreaMarker, 3);
  const bool oneArea = (mode & 0x40) != 0;

  Bytes flash(fuzzin::kFlashSize, 0xFF);
  FillArea(flash, 0, (mode & 0x01) != 0, fuzzin::StateOfCode(mode >> 2), parts[0]);
  if (!oneArea && parts.size() > 1)
    FillArea(flash, fuzzin::kAreaSize, (mode & 0x02) != 0, fuzzin::StateOfCode(mode >> 4), parts[1]);

  sim::PlatformConfig c = fuzzin::MachineConfig(!oneArea, config);
  if ((mode & 0x80) != 0) {
    c.FirmwareVolumes.push_back(
        sim::DefaultsVolume(parts.size() > 2 ? parts[2] : BuiltInFile()));
  }
  sim::Platform platform(c, std::move(flash));
  const EFI_STATUS status = platform.Boot(kDriver);
  if (status == EFI_SUCCESS) Exercise(platform);
  if (!platform.HasMachine()) return 0;
  fuzzin::CheckMachine(platform);
  return 0;
}
