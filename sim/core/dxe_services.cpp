#include "sim/core/dxe_services.h"

#include "sim/machine/sim_check.h"
#include "sim/machine/unexpected_call.h"

namespace sim {

DxeServices* DxeServices::active_ = nullptr;

namespace {

EFIAPI EFI_STATUS DxeGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  DxeServices* dxe = DxeServices::Active();
  SIM_CHECK(dxe != nullptr, "a DXE service was called without a live DxeServices");
  return dxe->GetMemorySpaceDescriptor(base, descriptor);
}

}  // namespace

DxeServices::DxeServices(MemoryRegion& memory) : memory_(memory) {
  SIM_CHECK(active_ == nullptr, "only one DxeServices may be live");
  active_ = this;
  table_ = static_cast<DXE_SERVICES*>(memory_.AllocatePlatform(sizeof(DXE_SERVICES)));
  DXE_SERVICES& t = *table_;
  t.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  t.Hdr.Revision = (1u << 16) | 70u;
  t.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  t.AddMemorySpace = UnexpectedSlotPointer<"DxeServices.AddMemorySpace">();
  t.AllocateMemorySpace = UnexpectedSlotPointer<"DxeServices.AllocateMemorySpace">();
  t.FreeMemorySpace = UnexpectedSlotPointer<"DxeServices.FreeMemorySpace">();
  t.RemoveMemorySpace = UnexpectedSlotPointer<"DxeServices.RemoveMemorySpace">();
  t.GetMemorySpaceDescriptor = &DxeGetMemorySpaceDescriptor;
  t.SetMemorySpaceAttributes = UnexpectedSlotPointer<"DxeServices.SetMemorySpaceAttributes">();
  t.GetMemorySpaceMap = UnexpectedSlotPointer<"DxeServices.GetMemorySpaceMap">();
  t.AddIoSpace = UnexpectedSlotPointer<"DxeServices.AddIoSpace">();
  t.AllocateIoSpace = UnexpectedSlotPointer<"DxeServices.AllocateIoSpace">();
  t.FreeIoSpace = UnexpectedSlotPointer<"DxeServices.FreeIoSpace">();
  t.RemoveIoSpace = UnexpectedSlotPointer<"DxeServices.RemoveIoSpace">();
  t.GetIoSpaceDescriptor = UnexpectedSlotPointer<"DxeServices.GetIoSpaceDescriptor">();
  t.GetIoSpaceMap = UnexpectedSlotPointer<"DxeServices.GetIoSpaceMap">();
  t.Dispatch = UnexpectedSlotPointer<"DxeServices.Dispatch">();
  t.Schedule = UnexpectedSlotPointer<"DxeServices.Schedule">();
  t.Trust = UnexpectedSlotPointer<"DxeServices.Trust">();
  t.ProcessFirmwareVolume = UnexpectedSlotPointer<"DxeServices.ProcessFirmwareVolume">();
  t.SetMemorySpaceCapabilities = UnexpectedSlotPointer<"DxeServices.SetMemorySpaceCapabilities">();
}

DxeServices::~DxeServices() {
  memory_.FreePlatform(table_);
  active_ = nullptr;
}

void DxeServices::AddRange(const MemorySpaceRange& range) {
  SIM_CHECK(range.Length != 0, "a memory-space range needs a length");
  for ([[maybe_unused]] const MemorySpaceRange& r : map_)
    SIM_CHECK(range.Base + range.Length <= r.Base || r.Base + r.Length <= range.Base, "memory-space ranges overlap");
  map_.push_back(range);
}

EFI_STATUS DxeServices::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  ++lookups_;
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const MemorySpaceRange& r : map_) {
    if (base >= r.Base && base - r.Base < r.Length) {
      descriptor->BaseAddress = r.Base;
      descriptor->Length = r.Length;
      descriptor->Capabilities = r.Capabilities;
      descriptor->Attributes = r.Attributes;
      descriptor->GcdMemoryType = r.Type;
      descriptor->ImageHandle = nullptr;
      descriptor->DeviceHandle = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace sim
