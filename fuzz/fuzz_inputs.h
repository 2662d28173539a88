// The input formats of the fuzz targets, shared by the targets (which parse
// them) and the seed generator (which composes them), and the machine layout
// the targets boot. Inputs are split into parts at fixed four-byte markers so
// that the mutator can grow, shrink and swap parts without keeping length
// fields consistent; each marker is also in the target's dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "sim/flash/store_area_format.h"

namespace fuzzin {

using Bytes = std::vector<std::uint8_t>;

// A fuzz target stops the process on a broken invariant, so that libFuzzer
// records the input as a crash.
#define FUZZ_CHECK(condition, message)                                  \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", message, __FILE__, __LINE__); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

// Says what went wrong before the check stops the process.
inline void CheckMachine(sim::Platform& platform) {
  for (const sim::MemoryFault& f : platform.MemoryFaults())
    std::fprintf(stderr, "memory fault at 0x%llx: %s\n", static_cast<unsigned long long>(f.Address), f.Detail.c_str());
  if (!platform.Flash().Violations().empty())
    std::fprintf(stderr, "%s\n", sim::DescribeViolations(platform.Flash().Violations()).c_str());
  FUZZ_CHECK(platform.MemoryFaults().empty(), "the simulated memory recorded a fault");
  // FUZZ_IGNORE_FLASH_CONTRACT=1 lets a run go past a known contract finding
  // to look for others.
  static const bool ignoreFlash = std::getenv("FUZZ_IGNORE_FLASH_CONTRACT") != nullptr;
  if (!ignoreFlash) FUZZ_CHECK(platform.Flash().Violations().empty(), "the driver broke the flash part's contract");
}

inline constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kVendor = MakeGuid("3C9F5A21-8E47-4B6D-A0C3-5D2E7F1B9A64");
inline constexpr EFI_GUID kOther = MakeGuid("A7D40E18-62B5-4F93-8C1A-E5B09D3F2C77");

// The machine every target boots: two 64 KiB areas, small memories, so that
// a boot (and a copy of the whole flash) stays cheap.
inline constexpr std::uint64_t kAreaSize = 0x10000;
inline constexpr std::uint64_t kFlashBase = sim::kDefaultFlashBase;
inline constexpr std::uint64_t kFlashSize = 2 * kAreaSize;

inline sim::PlatformConfig MachineConfig(bool twoAreas, std::uint32_t configFlags) {
  sim::PlatformConfig c;
  c.SmramSize = 4 * sim::kMiB;
  c.BootMemorySize = 2 * sim::kMiB;
  c.FlashBase = kFlashBase;
  c.FlashSize = kFlashSize;
  c.Store.MainAreaAddress = kFlashBase;
  c.Store.BackupAreaAddress = twoAreas ? kFlashBase + kAreaSize : 0;
  c.Store.AreaSize = static_cast<std::uint32_t>(kAreaSize);
  c.Store.ConfigFlags = configFlags;
  return c;
}

// Splits data at every occurrence of the four-byte marker (after the
// first maxParts - 1 the rest is one part). Searched with memmem, not byte
// by byte: the instrumented compares of a byte loop cost more than the work
// of a whole input.
inline std::vector<Bytes> Split(const std::uint8_t* data, std::size_t size, const char (&marker)[5],
                                std::size_t maxParts) {
  std::vector<Bytes> parts;
  parts.reserve(4);
  std::size_t i = 0;
  while (true) {
    const void* hit = parts.size() + 1 < maxParts && size - i >= 4 ? memmem(data + i, size - i, marker, 4) : nullptr;
    const std::size_t end = hit != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) : size;
    parts.emplace_back(data + i, data + end);
    if (hit == nullptr) break;
    i = end + 4;
  }
  return parts;
}

inline Bytes Join(const std::vector<Bytes>& parts, const char (&marker)[5]) {
  Bytes out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.insert(out.end(), marker, marker + 4);
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

// --- boot_phase_hobs ------------------------------------------------------------------
// [mode][store HOB data]{"HOB|"[record HOB data]}: mode bit 0 names the store
// HOB as authenticated (else plain); up to eight record HOBs follow.
inline constexpr char kHobMarker[5] = "HOB|";
inline constexpr EFI_GUID kBootPhaseAuthStore = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
inline constexpr EFI_GUID kBootPhasePlainStore = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");

// --- smi_handler ----------------------------------------------------------------------
// Requests separated by kSmiMarker, at most kSmiMaxRequests, each sent as one
// SMI on the same boot. A request is [control][bytes...]:
//   control bits 0-3  the buffer starts that many bytes past a 16-byte boundary
//   control bits 4-6  *CommBufferSize: 0 the bytes' length; 1-3 that many times
//                     8 bytes more (zero-backed); 4-6 that many times 8 bytes
//                     fewer (at least 0); 7 zero
//   control bit 7     no size at all: the SMI gets a null CommBufferSize
inline constexpr char kSmiMarker[5] = "SMI|";
inline constexpr std::size_t kSmiMaxRequests = 12;

struct SmiRequest {
  std::size_t Misalignment = 0;
  std::size_t CommBufferSize = 0;
  Bytes Bytes_;
};

inline SmiRequest DecodeSmiRequest(const Bytes& part) {
  SmiRequest r;
  if (part.empty()) return r;
  const std::uint8_t control = part[0];
  r.Bytes_.assign(part.begin() + 1, part.end());
  r.Misalignment = control & 0x0F;
  const unsigned mode = (control >> 4) & 0x07;
  const std::size_t n = r.Bytes_.size();
  if (mode == 0) r.CommBufferSize = n;
  else if (mode <= 3) r.CommBufferSize = n + 8 * mode;
  else if (mode <= 6) r.CommBufferSize = n > 8 * (mode - 3) ? n - 8 * (mode - 3) : 0;
  else r.CommBufferSize = 0;
  return r;
}

inline Bytes EncodeSmiRequest(std::uint8_t control, const Bytes& request) {
  Bytes out{control};
  out.insert(out.end(), request.begin(), request.end());
  return out;
}

// --- startup_image ----------------------------------------------------------------------
// [mode][config][main area bytes] AREA [backup area bytes] AREA [defaults file bytes]
//   mode bit 0    a valid area header in front of the main area's bytes
//   mode bit 1    a valid area header in front of the backup area's bytes
//   mode bits 2-3 state of the main area's header (Current, Complete, Building, Superseded)
//   mode bits 4-5 state of the backup area's header (the same order)
//   mode bit 6    one area only (the backup bytes are then ignored)
//   mode bit 7    a firmware volume holds the defaults file: the third part, or
//                 the board's built-in file when there is none
// config is the configuration word of the NvStoreHob (its low byte).
inline constexpr char kAreaMarker[5] = "AREA";

inline std::uint8_t StateOfCode(unsigned code) {
  static constexpr std::uint8_t states[4] = {sim::kAreaCurrent, sim::kAreaComplete, sim::kAreaBuilding,
                                             sim::kAreaSuperseded};
  return states[code & 3];
}

// --- store_lookup -----------------------------------------------------------------------
// [control] STOR [store 0] STOR [store 1] ... QRY| [query] QRY| [query] ...
//   control bit 0    the name index is built and used
//   control bit 1    runtime: AtRuntime is set (the runtime filter applies)
//   control bits 2-3 StoreConfigFlags bits 0 and 2
// A store part is [flags][header size][image bytes]: flags bits 0-2 the
// StoreFlags, header size the image's HeaderSize (clamped to the image). A
// defaults store (StoreDefaults) is opened as defaults images are, the others
// are scanned to their end as writable stores are. At most kMaxStores stores.
// A query is [16 bytes GUID][name as UCS-2 bytes]; the name ends at the
// query's end (a terminator is added), so it can hold any character.
inline constexpr char kStoreMarker[5] = "STOR";
inline constexpr char kQueryMarker[5] = "QRY|";
inline constexpr std::size_t kMaxStores = 6;
inline constexpr std::size_t kMaxQueries = 16;

// --- policy_handler ---------------------------------------------------------------------
// Requests separated by kPolicyMarker, at most kPolicyMaxRequests, sent on one
// machine in its booted state. A request is [kind][bytes...]; kind bits 0-2:
//   0 raw       [control][bytes]: the bytes as the policy buffer; control as
//               a smi_handler request (alignment, stated size, bit 7 no size)
//   1 disable   2 is-enabled   5 lock (kind bit 3: the platform's ready-to-lock
//               event instead); [control]: bits 0-3 the buffer's misalignment
//   3 register  [control][namespace][lock][min][max][required][forbidden]
//               [state value][edit at][edit xor][name bytes]: a record composed
//               of these fields (PolicyFields), sent at the control's alignment
//   4 dump      every page from 0 while HasMore says so; kind bit 3: the one
//               page [page] only
//   6 SetVariable through the variable buffer: [namespace][attributes][length]
//               [fill][name bytes]: length bytes of fill
//   7 GetVariable: [namespace][data size][name bytes]
// Names are one character a byte, up to the first zero byte. Namespace bits
// 0-1 choose kVendor, kOther, kGlobal or kStateNamespace.
inline constexpr char kPolicyMarker[5] = "VCP|";
inline constexpr std::size_t kPolicyMaxRequests = 16;
inline constexpr EFI_GUID kStateNamespace = MakeGuid("5B2E8C47-1D93-4A6F-B0E5-8C7D2A1F9E36");

inline const EFI_GUID& PolicyNamespace(std::uint8_t selector) {
  static constexpr EFI_GUID spaces[4] = {kVendor, kOther, kGlobal, kStateNamespace};
  return spaces[selector & 3];
}

// The register fields behind [control]. namespace bit 2: no name; lock bits
// 0-1 LockKind, bit 7: the whole byte is LockKind; max 0xFF: no upper limit;
// a non-zero edit xor changes the record's byte at edit at (modulo its size).
// A LockOnVarState name is [policy name] '/' [state name] ("State" without).
struct PolicyFields {
  std::uint8_t Namespace = 0, Lock = 0, Min = 0, Max = 0xFF, Required = 0, Forbidden = 0, StateValue = 0,
               EditAt = 0, EditXor = 0;
  Bytes Name;
};
inline constexpr std::size_t kPolicyFieldBytes = 9;

inline PolicyFields DecodePolicyFields(const std::uint8_t* p, std::size_t n) {
  PolicyFields f;
  std::uint8_t* fields[kPolicyFieldBytes] = {&f.Namespace, &f.Lock,       &f.Min,    &f.Max,    &f.Required,
                                             &f.Forbidden, &f.StateValue, &f.EditAt, &f.EditXor};
  for (std::size_t i = 0; i < kPolicyFieldBytes && i < n; ++i) *fields[i] = p[i];
  if (n > kPolicyFieldBytes) f.Name.assign(p + kPolicyFieldBytes, p + n);
  return f;
}

inline Bytes EncodePolicyFields(const PolicyFields& f) {
  Bytes out{f.Namespace, f.Lock, f.Min, f.Max, f.Required, f.Forbidden, f.StateValue, f.EditAt, f.EditXor};
  out.insert(out.end(), f.Name.begin(), f.Name.end());
  return out;
}

// The name bytes as a name: one character a byte, ending at a zero byte.
inline std::u16string NameOfBytes(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return {};
  const void* nul = std::memchr(p, 0, n);
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n;
  return std::u16string(p, p + length);
}

}  // namespace fuzzin
