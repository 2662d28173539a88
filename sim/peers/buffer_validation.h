// The buffer-validation service of the simulated machine: the SMM protocol
// SMM drivers ask before they touch a buffer handed in from outside SMM.
//
// A buffer is accepted only when it lies wholly inside the machine's
// boot-services memory. Every refusal answers EFI_ACCESS_DENIED; the call
// record says why. A buffer of size 0 is refused too: no caller has a use for
// an empty buffer from outside, so accepting one would only hide a bug.
//
// For tests of callers that must copy before they check, the service can act
// as a hostile outside agent: a hook that rewrites an accepted buffer as the
// validation returns, or just before the n-th SMM pool allocation after it
// (the moment a caller that copies first has taken its copy).
//
// The protocol's operation has no object pointer; it reaches the service
// through a static pointer, so only one may be live at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "sim/core/smm_core.h"

namespace sim {

inline constexpr EFI_GUID kSmmBufferValidationGuid = MakeGuid("DA473D7F-4B31-4D63-92B7-3D905EF84B84");

using SmmBufferValidateFn = EFI_STATUS(EFIAPI*)(const VOID* Buffer, UINTN Size);
struct SmmBufferValidationProtocol {
  SmmBufferValidateFn ValidateBuffer;
};
static_assert(sizeof(SmmBufferValidationProtocol) == 8);
static_assert(offsetof(SmmBufferValidationProtocol, ValidateBuffer) == 0);

enum class BufferVerdict {
  Accepted,
  EmptyBuffer,        // size 0
  WrapsAddressSpace,  // the last byte lies beyond 2^64 - 1
  OverlapsSmram,
  OutsideBootMemory,  // not wholly inside the boot-services memory region
  Forbidden,          // overlaps a range a test marked forbidden
};

struct BufferValidationCall {
  std::uint64_t Address;
  std::uint64_t Size;
  BufferVerdict Verdict;
  EFI_STATUS Status;
};

class BufferValidation {
 public:
  // Given an accepted buffer (its first byte and its size); may rewrite it.
  using TamperHook = std::function<void(std::uint8_t* buffer, std::uint64_t size)>;

  // The protocol block lives in SMRAM; with install it is put in the SMM
  // protocol database (a machine without the service leaves it out).
  BufferValidation(SmmCore& smm, MemoryRegion& bootMemory, bool install = true);
  ~BufferValidation();
  BufferValidation(const BufferValidation&) = delete;
  BufferValidation& operator=(const BufferValidation&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.protocol_, s.installed_, s.handle_, s.forbidden_, s.calls_, s.atValidation_, s.atAllocation_, s.atAllocationN_, s.realAllocatePool_, s.lastAddress_, s.lastSize_, s.armed_, s.allocationsSince_)

  static BufferValidation* Active() { return active_; }

  SmmBufferValidationProtocol* Protocol() const { return protocol_; }
  bool Installed() const { return installed_; }

  //   EFI_SUCCESS        the buffer lies wholly in boot-services memory and
  //                      overlaps no forbidden range
  //   EFI_ACCESS_DENIED  any other buffer (see BufferVerdict for the reasons,
  //                      tested in that order)
  EFI_STATUS Validate(std::uint64_t address, std::uint64_t size);

  // A range every buffer overlapping it is refused for.
  void AddForbiddenRange(std::uint64_t address, std::uint64_t size);
  void ClearForbiddenRanges() { forbidden_.clear(); }

  // Every call, in order.
  const std::vector<BufferValidationCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // Runs at each accepted validation, before the answer returns. None removes it.
  void SetTamperAtValidation(TamperHook hook) { atValidation_ = std::move(hook); }
  // Runs just before the nth (from 1) SMM pool allocation through the SMM
  // system table after each accepted validation, on the buffer that was
  // validated. None (or n 0) removes it.
  void SetTamperAtSmmAllocation(std::size_t n, TamperHook hook);

 private:
  static EFIAPI EFI_STATUS ValidateSlot(const VOID* buffer, UINTN size);
  static EFIAPI EFI_STATUS AllocatePoolSlot(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  BufferVerdict Judge(std::uint64_t address, std::uint64_t size) const;
  void BeforeSmmAllocation();

  static BufferValidation* active_;
  SmmCore& smm_;
  MemoryRegion& boot_;
  SmmBufferValidationProtocol* protocol_ = nullptr;
  bool installed_ = false;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forbidden_;
  std::vector<BufferValidationCall> calls_;
  TamperHook atValidation_;
  TamperHook atAllocation_;
  std::size_t atAllocationN_ = 0;
  // The SMST's own SmmAllocatePool while this service stands in front of it.
  EFI_SMM_ALLOCATE_POOL realAllocatePool_ = nullptr;
  // The buffer last accepted and the SMM allocations since.
  std::uint64_t lastAddress_ = 0;
  std::uint64_t lastSize_ = 0;
  bool armed_ = false;
  std::size_t allocationsSince_ = 0;
};

}  // namespace sim
