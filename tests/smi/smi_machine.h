// A booted simulated machine on which the variable communication handler is
// registered as start-up registers it: SMM environment, scratch pool, a main
// and a volatile store in SMRAM, the name index, the recorded
// buffer-validation service, the phase switches. Tests then speak to it only through the
// communication client, as the boot-time half and the OS do.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup/driver_state.h"
#include "startup/phase_switches.h"
#include "support/scoped_phase.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "sim/flash/store_image_builder.h"
#include "smi/buffer_validation.h"
#include "smi/variable_smi_handler.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "uefi/unaligned.h"
#include "support/smm_entry.h"
#include "support/memory_store.h"

namespace smitest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr EFI_GUID kVendor = MakeGuid("3C9F5A21-8E47-4B6D-A0C3-5D2E7F1B9A64");
inline constexpr EFI_GUID kOther = MakeGuid("A7D40E18-62B5-4F93-8C1A-E5B09D3F2C77");
inline constexpr std::size_t kVolatileSize = 0x10000;
inline constexpr UINT32 kScratchEach = 0x10000;

// What the next boot puts in the stores.
struct MachineSetup {
  Bytes MainImage;  // records from offset 0; empty: a blank 32 KiB store
  bool RegisterHandler = true;
};

inline MachineSetup& NextBoot() {
  static MachineSetup setup;
  return setup;
}

// A store of the table over a copy of image in SMRAM pages.
inline VariableStore* InstallStore(const Bytes& image, UINT8 flags) { return store_model::InstallMemoryStore(image, flags); }

inline EFI_STATUS EFIAPI SmiMachineEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_STATUS status = store_model::EnvironmentOnlyEntry(image, st);
  if (EFI_ERROR(status)) return status;
  LocateBufferValidation();  // a machine without the service leaves none recorded
  InstallPhaseSwitches();    // the runtime notice switches the index off, as after start-up

  UINT8* pool = AllocateSmramPages(3 * kScratchEach);
  UINT8* nodes = AllocateSmramPages(NameIndexPoolSize);
  if (pool == nullptr || nodes == nullptr) return EFI_OUT_OF_RESOURCES;
  SetScratchPool(pool, 3 * kScratchEach);
  const Bytes main = NextBoot().MainImage.empty() ? Bytes(0x8000, 0xFF) : NextBoot().MainImage;
  gStores.MainStore = InstallStore(main, StoreNonVolatile);
  gStores.VolatileStore = InstallStore(Bytes(kVolatileSize, 0xFF), 0);
  if (gStores.MainStore == nullptr || gStores.VolatileStore == nullptr) return EFI_OUT_OF_RESOURCES;
  SetNameIndexPool(nodes, NameIndexPoolSize);
  RebuildNameIndex();
  return NextBoot().RegisterHandler ? RegisterVariableSmiHandler() : EFI_SUCCESS;
}

inline sim::PlatformConfig MachineConfig() {
  sim::PlatformConfig c;
  c.SmramSize = 8 * sim::kMiB;
  c.BootMemorySize = 4 * sim::kMiB;
  // A board without Secure Boot: the tests account for every variable and
  // every byte of the volatile store.
  c.SecureBoot.SecureBootSetup.reset();
  c.SecureBoot.PublishModeVariables = false;
  return c;
}

// The main store every SMI test starts from, unless it sets its own.
inline Bytes StandardMainImage() {
  sim::StoreImageBuilder b(0x8000);
  b.Append(sim::NvarRecord::Head(u"TenLetters", kVendor).Data({0x10}).Runtime());
  b.Append(sim::NvarRecord::Head(u"Boot", kVendor).Data({1, 2, 3, 4}).Runtime());
  b.Append(sim::NvarRecord::Head(u"AB", kVendor).Data({0xAB}).Runtime());
  b.Append(sim::NvarRecord::Head(u"BootOnly", kVendor).Data({7}));
  b.Append(sim::NvarRecord::Head(u"Boot", kOther).Data({9, 9}).Runtime());
  return b.Image();
}

class SmiMachine : public ::testing::Test {
 protected:
  explicit SmiMachine(sim::PlatformConfig config = MachineConfig()) : platform(config), client(platform) {}

  void SetUp() override {
    if (NextBoot().MainImage.empty()) NextBoot().MainImage = StandardMainImage();
    ASSERT_EQ(platform.Boot({SmiMachineEntry, ResetDriverState}), EFI_SUCCESS);
  }
  // Boots again with a main store of these records (from offset 0).
  void Reboot(const Bytes& mainImage) {
    NextBoot().MainImage = mainImage;
    ASSERT_EQ(platform.Boot({SmiMachineEntry, ResetDriverState}), EFI_SUCCESS);
  }

  void TearDown() override {
    NextBoot() = MachineSetup{};
    EXPECT_EQ(platform.Smram().CheckPoolRedzones(), 0u);
    EXPECT_EQ(platform.BootMemory().CheckPoolRedzones(), 0u);
    EXPECT_TRUE(platform.MemoryFaults().empty());
    EXPECT_EQ(gScratchPool.InUse, 0u);
  }

  // Caller-owned SMRAM pool blocks alive now: every copy a request takes must
  // be gone when it is answered.
  std::size_t SmramPoolBlocks() const { return platform.Smram().LiveCount(sim::AllocationKind::Pool); }

  // Sends the bytes at a 16-byte boundary plus misalignment.
  sim::RawCommReply Send(const Bytes& bytes, std::size_t misalignment = 0) {
    return client.SendRaw({bytes, misalignment, std::nullopt, std::nullopt});
  }
  static EFI_STATUS StatusAt(const sim::RawCommReply& reply, std::size_t offset = 0) {
    return ReadU64(reply.Bytes.data() + offset);
  }

  sim::Platform platform;
  sim::CommClient client;
};

// --- Requests composed field by field (names given as raw bytes) -----------------------

struct Request {
  Bytes b;
  Request& U16(std::uint16_t v) { return N(v, 2); }
  Request& U32(std::uint32_t v) { return N(v, 4); }
  Request& U64(std::uint64_t v) { return N(v, 8); }
  Request& N(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& Guid(const EFI_GUID& g) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&g);
    b.insert(b.end(), p, p + sizeof g);
    return *this;
  }
  Request& Raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

// UCS-2 bytes of the characters exactly as given (no terminator added).
inline Bytes Chars(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Commands 0 and 2 with the given name area and data area.
inline Bytes AccessRequest(UINT64 command, const Bytes& nameArea, const EFI_GUID& guid, UINT32 attributes,
                           const Bytes& data) {
  return Request{}
      .U64(command)
      .Guid(guid)
      .U32(attributes)
      .U32(0)
      .U64(nameArea.size())
      .U64(data.size())
      .Raw(nameArea)
      .Raw(data)
      .b;
}
// Commands 7 and 8 with the given name area.
inline Bytes PropertyRequest(UINT64 command, const Bytes& nameArea, const EFI_GUID& guid,
                             const sim::CommVariableProperty& p) {
  return Request{}
      .U64(command)
      .Guid(guid)
      .U64(nameArea.size())
      .U16(p.Revision)
      .U16(p.Property)
      .U32(p.Attributes)
      .U64(p.MinSize)
      .U64(p.MaxSize)
      .Raw(nameArea)
      .b;
}
// Command 4 with the given name area.
inline Bytes LockRequest(const Bytes& nameArea, const EFI_GUID& guid) {
  return Request{}.U64(sim::varcomm::kLockVariable).U64(nameArea.size()).Guid(guid).Raw(nameArea).b;
}

inline std::string Hex(EFI_STATUS s) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(s));
  return text;
}

}  // namespace smitest
