// The machine the benchmarks measure: the driver booted on the simulated
// platform over a store filled with a realistic set of variables, reached
// through the communication buffer (the OS path) or through the SMM variable
// protocol the driver installs (the SMM callers' path).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/boot_time/comm_client.h"
#include "sim/flash/nor_flash.h"
#include "sim/platform.h"
#include "uefi/smm_variable.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr EFI_GUID kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kSetupGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr EFI_GUID kNetworkGuid = MakeGuid("6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC");
inline constexpr EFI_GUID kHealthGuid = MakeGuid("4B5C1D93-7E2A-4F60-8D31-0A9C6E5B2F48");
inline constexpr EFI_GUID kBenchGuid = MakeGuid("9D3E5F71-2C4B-4A86-B1D0-5E7F3A2C8B64");
inline constexpr EFI_GUID kImageSecurityGuid = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");

inline constexpr UINT32 kNv = 0x01, kBs = 0x02, kRt = 0x04, kAppend = 0x40;
inline constexpr UINT32 kNvBsRt = kNv | kBs | kRt;
inline constexpr UINT32 kTimeAuth = 0x20;

struct VarSpec {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
};

// N variables as a populated board holds them, in four families: boot
// options (Boot####), setup pages, long names sharing a 42-character prefix,
// and short health records. All are NV+BS+RT so that they stay readable
// after the end of boot services, where the name index is off.
std::vector<VarSpec> LookupSet(std::size_t count);
// count of the smallest variables: one-character one-byte names, one data
// byte, 189 names under each of as many GUIDs as it takes.
std::vector<VarSpec> BrimSet(std::size_t count);
// The variable set of one board for the density figures: boot options,
// console paths, languages, setup variables and the Secure Boot key databases.
std::vector<VarSpec> DensitySet();
// Deterministic filler bytes.
Bytes Filler(std::size_t size, std::uint32_t seed);

// What the store area looks like.
struct StoreShape {
  std::uint32_t AreaSize = sim::kDefaultAreaSize;
  bool SingleArea = false;
};

// One booted machine. Only one may be live at a time (the platform's rule).
class Machine {
 public:
  // Boots over a blank part of the shape's layout.
  explicit Machine(StoreShape shape = {});
  // Boots over a part holding these bytes.
  Machine(StoreShape shape, Bytes flash);
  ~Machine();

  sim::Platform& Platform() { return *platform_; }
  sim::CommClient& Client() { return *client_; }
  sim::NorFlash& Flash() { return platform_->Flash(); }
  EFI_SMM_VARIABLE_PROTOCOL& Direct() { return *direct_; }
  EFI_RUNTIME_SERVICES& SmmRuntime() { return *platform_->Smm().RuntimeServicesTable(); }

  // Boots again over the same part (or these bytes).
  EFI_STATUS Reboot();
  EFI_STATUS Reboot(Bytes flash);
  // SetVariable through the buffer; aborts with a message when it fails.
  void MustSet(const VarSpec& v);
  void MustSet(const std::vector<VarSpec>& vars) {
    for (const auto& v : vars) MustSet(v);
  }
  EFI_STATUS Set(const VarSpec& v);
  // The exit-boot-services notice (command 5): runtime rules, index off.
  void EnterRuntime();

 private:
  void Attach();
  static sim::PlatformConfig ConfigFor(StoreShape shape);

  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::CommClient> client_;
  EFI_SMM_VARIABLE_PROTOCOL* direct_ = nullptr;
};

// Flash images of populated stores, built once per process and reused.
// Names: "lookup-N" (N variables of LookupSet; the benchmarks use 100, 500,
// 1000, 1500 and 2000), "churned" (100 live variables among 500 deleted and
// 500 superseded records), "brim" (the store filled with BrimSet variables
// until it refuses one).
const Bytes& StoreImage(const std::string& name);
std::vector<VarSpec> StoreVariables(const std::string& name);

// The device counters between two points.
struct FlashDelta {
  std::uint64_t Programs = 0;
  std::uint64_t BytesProgrammed = 0;
  std::uint64_t Erases = 0;
  sim::FlashTime Time{};
  FlashDelta& operator+=(const FlashDelta& o) {
    Programs += o.Programs;
    BytesProgrammed += o.BytesProgrammed;
    Erases += o.Erases;
    Time += o.Time;
    return *this;
  }
};
struct FlashMark {
  std::uint64_t Programs, BytesProgrammed, Erases, TypicalUs, MaxUs;
};
FlashMark Mark(const sim::NorFlash& flash);
FlashDelta Since(const sim::NorFlash& flash, const FlashMark& mark);

// Which area of a two-area part (areas of areaSize from its start, no
// extension header) is current, by the state bytes a start reads; 2 when
// neither is. A compaction switches it.
int CurrentArea(const sim::NorFlash& flash, std::uint32_t areaSize = sim::kDefaultAreaSize);

// A NUL-terminated UCS-2 name a direct caller can pass.
std::vector<CHAR16> Ucs2(const std::u16string& name);

[[noreturn]] void Fail(const std::string& what);

}  // namespace bench
