/*
 * Boots the driver on a simulated platform, fills its variable store through the communication
 * client, and hands out flash images and counter differences for benchmarks to measure. A Machine
 * boots, then Attach binds the client and the SMM protocol pointer to that boot. Image building
 * sits on top: a variable set is generated from indexes, written through a temporary Machine, and
 * the flash snapshot is cached by store name. Since only one machine may be live, building an
 * image first drops the shared one, so obtain the image before taking a reference to a machine.
 */
#include "bench/bench_machine.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench/current_machine.h"
#include "startup/driver_entry.h"
#include "startup/driver_state.h"

namespace bench {
namespace {

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

// Converts char by char with no decoding, so it is right for ASCII text only.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The format must consume exactly one unsigned argument. Output beyond 95 characters is cut off.
std::string Format(const char* fmt, unsigned value) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

const char* const kSetupPages[] = {"Cpu", "Chipset", "Memory", "Power", "Sata", "Usb", "Pcie", "Audio"};

}  // namespace

// Leaves through std::exit, so destructors of objects on the stack do not run.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
  std::exit(2);
}

// A linear congruential generator whose arithmetic wraps modulo 2^32. Bits 16 to 23 become the
// byte because the lowest bits of such a generator repeat after short periods. With one seed, a
// shorter result is a prefix of a longer one.
Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

int CurrentArea(const sim::NorFlash& flash, std::uint32_t areaSize) {
  constexpr std::size_t kStateByte = 0x5F;
  for (int a = 0; a < 2; ++a) {
    const std::size_t at = static_cast<std::size_t>(a) * areaSize + kStateByte;
    // The bounds test comes first so that a part too short for a second area yields 2 instead of a
    // read past its end. If both areas carry 0xF0, area 0 wins.
    if (at < flash.Bytes().size() && flash.Bytes()[at] == 0xF0) return a;
  }
  return 2;
}

// The vector owns the characters, so a caller passing data() must keep it alive for the whole
// call.
std::vector<CHAR16> Ucs2(const std::u16string& name) {
  std::vector<CHAR16> out(name.begin(), name.end());
  out.push_back(0);
  return out;
}

std::vector<VarSpec> LookupSet(std::size_t count) {
  std::vector<VarSpec> vars;
  vars.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // i % 4 picks the family and k numbers the variable within it: i = 5 gives k = 1 and the name
    // SetupChipsetPage0001. Nothing depends on count, so a smaller set is always the beginning of
    // a larger one.
    const unsigned k = static_cast<unsigned>(i / 4);
    switch (i % 4) {
      case 0:  // a load option: attributes, path length, description, device path
        // Data sizes cycle through 80, 92, 104, 116 and 128 bytes.
        vars.push_back({Widen(Format("Boot%04X", k)), kGlobalGuid, kNvBsRt, Filler(80 + (k % 5) * 12, k)});
        break;
      case 1:
        vars.push_back({Widen(std::string("Setup") + kSetupPages[k % 8] + Format("Page%04u", k)), kSetupGuid,
                        kNvBsRt, Filler(48, k + 1000)});
        break;
      case 2:
        vars.push_back({Widen(Format("DeviceManagerNetworkInterfaceConfiguration%04u", k)), kNetworkGuid, kNvBsRt,
                        Filler(24, k + 2000)});
        break;
      default:
        vars.push_back({Widen(Format("DriverHealth%04u", k)), kHealthGuid, kNvBsRt, Filler(8, k + 3000)});
        break;
    }
  }
  return vars;
}

std::vector<VarSpec> DensitySet() {
  std::vector<VarSpec> v;
  const unsigned bootSizes[] = {122, 138, 98, 62, 58, 74};
  for (unsigned i = 0; i < 6; ++i)
    v.push_back({Widen(Format("Boot%04X", i)), kGlobalGuid, kNvBsRt, Filler(bootSizes[i], i)});
  // 12 bytes is room for six 16-bit option numbers, matching the six Boot#### variables above.
  v.push_back({u"BootOrder", kGlobalGuid, kNvBsRt, Filler(12, 10)});
  v.push_back({u"Timeout", kGlobalGuid, kNvBsRt, Filler(2, 11)});
  v.push_back({u"ConIn", kGlobalGuid, kNvBsRt, Filler(72, 12)});
  v.push_back({u"ConOut", kGlobalGuid, kNvBsRt, Filler(94, 13)});
  v.push_back({u"ErrOut", kGlobalGuid, kNvBsRt, Filler(94, 14)});
  v.push_back({u"Lang", kGlobalGuid, kNvBsRt, {'e', 'n', 'g', 0}});
  v.push_back({u"PlatformLang", kGlobalGuid, kNvBsRt, {'e', 'n', '-', 'U', 'S', 0}});
  v.push_back({u"SetupCpuConfiguration", kSetupGuid, kNv | kBs, Filler(320, 20)});
  v.push_back({u"SetupChipsetConfiguration", kSetupGuid, kNv | kBs, Filler(640, 21)});
  v.push_back({u"SetupPowerPolicy", kSetupGuid, kNv | kBs, Filler(96, 22)});
  v.push_back({u"SetupNetworkStack", kSetupGuid, kNv | kBs, Filler(16, 23)});
  v.push_back({u"MemoryTrainingData", kSetupGuid, kNv | kBs, Filler(2400, 24)});
  // The Secure Boot key databases (sizes of a common board: one platform
  // key, two KEK certificates, two db certificates, a dbx of 77 hashes).
  // They are marked authenticated for the layout arithmetic; the simulated
  // machine has no signature service, so the benchmark stores them plain.
  v.push_back({u"PK", kGlobalGuid, kNvBsRt | kTimeAuth, Filler(825, 30)});
  v.push_back({u"KEK", kGlobalGuid, kNvBsRt | kTimeAuth, Filler(1560, 31)});
  v.push_back({u"db", kImageSecurityGuid, kNvBsRt | kTimeAuth, Filler(3143, 32)});
  v.push_back({u"dbx", kImageSecurityGuid, kNvBsRt | kTimeAuth, Filler(3724, 33)});
  return v;
}

sim::PlatformConfig Machine::ConfigFor(StoreShape shape) {
  sim::PlatformConfig config;
  config.Store.AreaSize = shape.AreaSize;
  // The backup area starts right where the main one ends, the spacing CurrentArea assumes. Address
  // 0 stands for no backup area.
  config.Store.BackupAreaAddress = shape.SingleArea ? 0 : config.Store.MainAreaAddress + shape.AreaSize;
  return config;
}

Machine::Machine(StoreShape shape) : platform_(std::make_unique<sim::Platform>(ConfigFor(shape))) {
  if (platform_->Boot(kDriver) != EFI_SUCCESS) Fail("boot over a blank part");
  Attach();
}

Machine::Machine(StoreShape shape, Bytes flash)
    : platform_(std::make_unique<sim::Platform>(ConfigFor(shape), std::move(flash))) {
  if (platform_->Boot(kDriver) != EFI_SUCCESS) Fail("boot over a store image");
  Attach();
}

// Members go in reverse order of declaration, so the client is destroyed before the platform it
// was built on.
Machine::~Machine() = default;

// Must run after every boot. It replaces the client, so a reference obtained earlier from Client()
// dangles afterwards.
void Machine::Attach() {
  client_ = std::make_unique<sim::CommClient>(*platform_);
  direct_ = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(platform_->Smm().Protocols().Find(EFI_SMM_VARIABLE_PROTOCOL_GUID));
  if (direct_ == nullptr) Fail("the SMM variable protocol is not installed");
}

EFI_STATUS Machine::Reboot() {
  const EFI_STATUS s = platform_->Boot(kDriver);
  Attach();
  return s;
}

EFI_STATUS Machine::Reboot(Bytes flash) {
  // The contents are swapped before the boot so that the driver starts from the new bytes.
  platform_->ReplaceFlash(std::move(flash));
  return Reboot();
}

// Returns the status unjudged, for callers that expect a refusal or time the call. Empty Data asks
// for a deletion.
EFI_STATUS Machine::Set(const VarSpec& v) {
  return client_->SetVariable(v.Name, v.Guid, v.Attributes, v.Data).Status;
}

void Machine::MustSet(const VarSpec& v) {
  const EFI_STATUS s = Set(v);
  if (s != EFI_SUCCESS) {
    Fail("SetVariable of " + std::string(v.Name.begin(), v.Name.end()) + " returned 0x" +
         [&] {
           char b[32];
           std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(s));
           return std::string(b);
         }());
  }
}

void Machine::EnterRuntime() {
  if (client_->ExitBootServices().Status != EFI_SUCCESS) Fail("the exit-boot-services notice");
}

namespace {
// How many BrimSet variables the "brim" image holds (set when it is built).
std::size_t gBrimCount = 0;
}  // namespace

std::vector<VarSpec> BrimSet(std::size_t count) {
  std::vector<VarSpec> vars;
  vars.reserve(count);
  // Printable characters below 256: '!'..'~' and 0xA1..0xFF.
  constexpr std::size_t kNamesPerGuid = 94 + 95;
  for (std::size_t i = 0; i < count; ++i) {
    EFI_GUID guid = kBenchGuid;
    // Division binds tighter than the shift: the GUID number i / 189 is split into its high and
    // low byte. For example, i = 189 starts GUID 1 again at '!', while i = 94 is still GUID 0 with
    // the name 0xA1.
    guid.Data4[6] = static_cast<UINT8>(i / kNamesPerGuid >> 8);
    guid.Data4[7] = static_cast<UINT8>(i / kNamesPerGuid);
    const std::size_t k = i % kNamesPerGuid;
    const char16_t c = static_cast<char16_t>(k < 94 ? u'!' + k : 0xA1 + (k - 94));
    vars.push_back({std::u16string(1, c), guid, kNvBsRt, {static_cast<UINT8>(i)}});
  }
  return vars;
}

std::vector<VarSpec> StoreVariables(const std::string& name) {
  if (name == "churned") return LookupSet(100);
  if (name == "brim") {
    // Called for its side effect: gBrimCount is 0 until the image has been built once in this
    // process.
    StoreImage("brim");
    return BrimSet(gBrimCount);
  }
  // "lookup-N": N variables of the four families.
  if (name.rfind("lookup-", 0) == 0) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(name.c_str() + 7, &end, 10);
    // Requiring a positive count and a fully consumed string turns away "lookup-", "lookup-0" and
    // "lookup-10x".
    if (count > 0 && end != nullptr && *end == 0) return LookupSet(count);
  }
  Fail("unknown store " + name);
}

const Bytes& StoreImage(const std::string& name) {
  // Map nodes never move, so returned references stay valid as further images are added.
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Bytes image;
  Release();  // the platform allows one live machine
  {
    Machine m;
    if (name == "brim") {
      // The smallest variables until the store refuses one: it then holds
      // no dead record a reclaim could free.
      const std::vector<VarSpec> all = BrimSet(40000);
      // Counts only accepted variables, so the first gBrimCount entries of BrimSet are exactly
      // what the image holds.
      std::size_t count = 0;
      while (count < all.size() && m.Set(all[count]) == EFI_SUCCESS) ++count;
      gBrimCount = count;
      image = m.Flash().Snapshot();
      return cache.emplace(name, std::move(image)).first->second;
    }
    // "brim" has already returned above, so this call cannot recurse back here.
    std::vector<VarSpec> live = StoreVariables(name);
    m.MustSet(live);
    if (name == "churned") {
      // Each round: a variable created, a live one given new data, the new
      // one deleted; 500 deleted and 500 superseded records in all.
      for (unsigned round = 0; round < 5; ++round) {
        for (unsigned i = 0; i < live.size(); ++i) {
          // With 100 live variables the number runs from 0 to 499 without repeats: round 2, i = 7
          // gives TransientRecord0207.
          VarSpec temp{Widen(Format("TransientRecord%04u", round * 100 + i)), kBenchGuid, kNvBsRt, Filler(32, i)};
          m.MustSet(temp);
          // The size stays the same and only the seed changes, so the image ends up with other
          // data than StoreVariables("churned") lists, under the same names and GUIDs.
          live[i].Data = Filler(live[i].Data.size(), 50000 + round * 1000 + i);
          m.MustSet(live[i]);
          temp.Data.clear();
          m.MustSet(temp);
        }
      }
    }
    image = m.Flash().Snapshot();
  }
  return cache.emplace(name, std::move(image)).first->second;
}

// Copies running totals, so a mark keeps its values while the part goes on counting.
FlashMark Mark(const sim::NorFlash& flash) {
  const auto& c = flash.Counters();
  return {c.CallsOf(sim::FlashOp::Program), c.BytesProgrammed, c.TotalErases(), c.Time.TypicalUs, c.Time.MaxUs};
}

// The mark must be an earlier one of the same part, as these unsigned subtractions would wrap
// otherwise. Totals of 1200 programs at the mark and 1207 now give 7.
FlashDelta Since(const sim::NorFlash& flash, const FlashMark& mark) {
  const FlashMark now = Mark(flash);
  FlashDelta d;
  d.Programs = now.Programs - mark.Programs;
  d.BytesProgrammed = now.BytesProgrammed - mark.BytesProgrammed;
  d.Erases = now.Erases - mark.Erases;
  d.Time.TypicalUs = now.TypicalUs - mark.TypicalUs;
  d.Time.MaxUs = now.MaxUs - mark.MaxUs;
  return d;
}

}  // namespace bench
