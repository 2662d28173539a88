#include "sim/peers/buffer_validation.h"

#include <limits>

#include "sim/machine/sim_check.h"

namespace sim {

BufferValidation* BufferValidation::active_ = nullptr;

namespace {

BufferValidation& Live() {
  BufferValidation* service = BufferValidation::Active();
  SIM_CHECK(service != nullptr, "the buffer-validation service was called without a live BufferValidation");
  return *service;
}

// Both ranges are given by their first and last byte, so a range that ends at
// the top of the address space needs no special case.
bool Overlaps(std::uint64_t first, std::uint64_t last, std::uint64_t otherFirst, std::uint64_t otherLast) {
  return first <= otherLast && otherFirst <= last;
}

}  // namespace

BufferValidation::BufferValidation(SmmCore& smm, MemoryRegion& bootMemory, bool install)
    : smm_(smm), boot_(bootMemory) {
  SIM_CHECK(active_ == nullptr, "only one BufferValidation may be live");
  active_ = this;
  protocol_ = static_cast<SmmBufferValidationProtocol*>(smm_.Smram().AllocatePlatform(sizeof *protocol_));
  protocol_->ValidateBuffer = &ValidateSlot;
  if (install) {
    EFI_STATUS status = smm_.InstallProtocol(kSmmBufferValidationGuid, protocol_, &handle_);
    SIM_CHECK(status == EFI_SUCCESS, "the buffer-validation service could not be installed");
    installed_ = true;
  }
}

BufferValidation::~BufferValidation() {
  EFI_SMM_SYSTEM_TABLE2* smst = smm_.Smst();
  if (realAllocatePool_ != nullptr && smst->SmmAllocatePool == &AllocatePoolSlot)
    smst->SmmAllocatePool = realAllocatePool_;
  if (installed_) smm_.Protocols().Uninstall(handle_, kSmmBufferValidationGuid, protocol_);
  smm_.Smram().FreePlatform(protocol_);
  active_ = nullptr;
}

EFI_STATUS BufferValidation::ValidateSlot(const VOID* buffer, UINTN size) {
  return Live().Validate(reinterpret_cast<std::uint64_t>(buffer), size);
}

EFI_STATUS BufferValidation::AllocatePoolSlot(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  BufferValidation& service = Live();
  service.BeforeSmmAllocation();
  return service.realAllocatePool_(type, size, buffer);
}

BufferVerdict BufferValidation::Judge(std::uint64_t address, std::uint64_t size) const {
  if (size == 0) return BufferVerdict::EmptyBuffer;
  if (size - 1 > std::numeric_limits<std::uint64_t>::max() - address) return BufferVerdict::WrapsAddressSpace;
  const std::uint64_t last = address + (size - 1);
  const MemoryRegion& smram = smm_.Smram();
  if (Overlaps(address, last, smram.Base(), smram.Base() + smram.Size() - 1)) return BufferVerdict::OverlapsSmram;
  if (!boot_.ContainsRange(address, size)) return BufferVerdict::OutsideBootMemory;
  for (const auto& [first, length] : forbidden_)
    if (length != 0 && Overlaps(address, last, first, first + (length - 1))) return BufferVerdict::Forbidden;
  return BufferVerdict::Accepted;
}

EFI_STATUS BufferValidation::Validate(std::uint64_t address, std::uint64_t size) {
  const BufferVerdict verdict = Judge(address, size);
  const EFI_STATUS status = verdict == BufferVerdict::Accepted ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  calls_.push_back({address, size, verdict, status});
  if (status == EFI_SUCCESS) {
    lastAddress_ = address;
    lastSize_ = size;
    armed_ = true;
    allocationsSince_ = 0;
    if (atValidation_) atValidation_(reinterpret_cast<std::uint8_t*>(address), size);
  }
  return status;
}

void BufferValidation::AddForbiddenRange(std::uint64_t address, std::uint64_t size) {
  SIM_CHECK(size == 0 || size - 1 <= std::numeric_limits<std::uint64_t>::max() - address,
            "a forbidden range may not wrap");
  forbidden_.emplace_back(address, size);
}

void BufferValidation::SetTamperAtSmmAllocation(std::size_t n, TamperHook hook) {
  atAllocationN_ = n;
  atAllocation_ = n != 0 ? std::move(hook) : TamperHook{};
  if (atAllocation_ && realAllocatePool_ == nullptr) {
    // Stand in front of the SMST's allocation slot; the destructor steps back.
    EFI_SMM_SYSTEM_TABLE2* smst = smm_.Smst();
    realAllocatePool_ = smst->SmmAllocatePool;
    smst->SmmAllocatePool = &AllocatePoolSlot;
  }
}

void BufferValidation::BeforeSmmAllocation() {
  if (!armed_ || !atAllocation_) return;
  if (++allocationsSince_ != atAllocationN_) return;
  armed_ = false;
  atAllocation_(reinterpret_cast<std::uint8_t*>(lastAddress_), lastSize_);
}

}  // namespace sim
