// Whole boots of the driver driven through its lock phases: the platform
// events that start them, and the two kinds of caller whose writes are
// checked differently from ready-to-lock on — the OS and the boot-time half
// through the communication buffer, and SMM drivers through the SMM variable
// protocol (or the other SMM entries), with their buffers in SMRAM.
#pragma once

#include <cstring>

#include "scenario/scenario_fixture.h"
#include "uefi/smm_variable.h"

inline constexpr EFI_GUID kMorControlGuid = MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829");
inline constexpr EFI_GUID kMorLockGuid = MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292");
inline constexpr char16_t kMorControl[] = u"MemoryOverwriteRequestControl";
inline constexpr char16_t kMorLock[] = u"MemoryOverwriteRequestControlLock";
inline constexpr EFI_GUID kSmmVariableGuid = MakeGuid("ED32D533-99E6-4209-9CC0-2D72CDD998A7");
inline constexpr EFI_GUID kPrivateVariableGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");

// A SetVariable through an SMM entry, as an SMM driver makes it: name and
// data in SMRAM. With noData the data pointer is none whatever the size.
inline EFI_STATUS SetThroughSmmEntry(sim::Platform& platform, EFI_SET_VARIABLE entry, const std::u16string& name,
                                     const EFI_GUID& guid, UINT32 attributes, const std::vector<std::uint8_t>& data,
                                     bool noData = false, UINTN sizeOverride = ~UINTN{0}) {
  auto* n = static_cast<CHAR16*>(platform.Smram().AllocatePlatform((name.size() + 1) * sizeof(CHAR16)));
  std::memcpy(n, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  auto* d = static_cast<UINT8*>(platform.Smram().AllocatePlatform(data.size() + 1));
  if (!data.empty()) std::memcpy(d, data.data(), data.size());
  EFI_GUID g = guid;
  const UINTN size = sizeOverride != ~UINTN{0} ? sizeOverride : data.size();
  const EFI_STATUS status = entry(n, &g, attributes, size, noData ? nullptr : d);
  platform.Smram().FreePlatform(d);
  platform.Smram().FreePlatform(n);
  return status;
}

// The SMM variable protocol the SMM database holds.
inline EFI_SMM_VARIABLE_PROTOCOL* LocateSmmVariable(sim::Platform& platform) {
  void* interface = nullptr;
  EXPECT_EQ(platform.Smm().Protocols().Locate(kSmmVariableGuid, nullptr, &interface), EFI_SUCCESS);
  return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(interface);
}

class LockPhasesTest : public ScenarioTest {
 protected:
  // The interface the SMM database holds under the GUID.
  template <typename T>
  T* Located(const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(platform.Smm().Protocols().Locate(guid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<T*>(interface);
  }
  EFI_SMM_VARIABLE_PROTOCOL* SmmVariable() { return LocateSmmVariable(platform); }

  EFI_STATUS SetIn(EFI_SET_VARIABLE entry, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                   const Bytes& data, bool noData = false, UINTN sizeOverride = ~UINTN{0}) {
    return SetThroughSmmEntry(platform, entry, name, guid, attributes, data, noData, sizeOverride);
  }
  EFI_STATUS SmmSet(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    return SetIn(SmmVariable()->SmmSetVariable, name, guid, attributes, data);
  }

  // The stored bytes, or an empty vector when the variable cannot be read.
  Bytes Stored(const std::u16string& name, const EFI_GUID& guid) {
    Read r = Get(name, guid);
    return r.Status == EFI_SUCCESS ? r.Data : Bytes{};
  }

  void ReadyToLock() { ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS); }
  void BootAndLock() {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ReadyToLock();
  }
};
