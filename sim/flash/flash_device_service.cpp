/*
 * Fills a table of flash operations that forward to one NorFlash, and a protocol whose GetDevice
 * gives callers that table. The static functions find the service through the pointer the
 * constructor sets and the destructor clears, and the device operations return the part's own
 * status unchanged. SetGetDeviceBehaviour affects only later GetDevice calls; a table already
 * handed out keeps working.
 */
#include "sim/flash/flash_device_service.h"

#include <cstdio>
#include <cstdlib>

#include "sim/machine/unexpected_call.h"

namespace sim {

namespace {

// Flushes before aborting, since abort need not flush open streams.
[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "FlashDeviceService: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

FlashDeviceService* FlashDeviceService::active_ = nullptr;

FlashDeviceService::FlashDeviceService(NorFlash& flash) : flash_(flash) {
  if (active_ != nullptr) Fatal("only one FlashDeviceService may be live");
  active_ = this;
  protocol_.GetDevice = &GetDevice;
  device_.Read = &DeviceRead;
  device_.Erase = &DeviceErase;
  device_.Write = &DeviceWrite;
  device_.Reserved = UnexpectedSlotPointer<"FlashDevice.Reserved">();
  device_.EnableWrites = &DeviceEnableWrites;
  device_.DisableWrites = &DeviceDisableWrites;
}

FlashDeviceService::~FlashDeviceService() { active_ = nullptr; }

void FlashDeviceService::SetGetDeviceBehaviour(GetDeviceBehaviour behaviour, EFI_STATUS status) {
  // The status is checked only for Fail; the other behaviours store it, but GetDevice does not use
  // it.
  if (behaviour == GetDeviceBehaviour::Fail && !EFI_ERROR(status)) Fatal("a failing GetDevice needs an error status");
  behaviour_ = behaviour;
  failStatus_ = status;
}

FlashDeviceService& FlashDeviceService::Live() {
  if (active_ == nullptr) Fatal("a flash device operation was called without a live FlashDeviceService");
  return *active_;
}

EFIAPI EFI_STATUS FlashDeviceService::GetDevice(FlashDevice** device) {
  FlashDeviceService& service = Live();
  // Counted before the argument check, so a call refused for a null out-pointer is counted too.
  ++service.getDeviceCalls_;
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  switch (service.behaviour_) {
    case GetDeviceBehaviour::HandOutDevice: *device = &service.device_; return EFI_SUCCESS;
    case GetDeviceBehaviour::HandOutNull: *device = nullptr; return EFI_SUCCESS;
    case GetDeviceBehaviour::Fail: return service.failStatus_;
  }
  // Reached only if behaviour_ holds a value outside the three enumerators.
  return EFI_DEVICE_ERROR;
}

EFIAPI EFI_STATUS FlashDeviceService::DeviceRead(UINT64 address, UINTN size, VOID* buffer) {
  return Live().flash_.Read(address, size, buffer);
}

EFIAPI EFI_STATUS FlashDeviceService::DeviceErase(UINT64 address, UINTN size) {
  return Live().flash_.EraseBlocks(address, size);
}

EFIAPI EFI_STATUS FlashDeviceService::DeviceWrite(UINT64 address, UINTN size, const VOID* buffer) {
  return Live().flash_.Program(address, size, buffer);
}

// The write window is state of the part, not of this service, so it stays as it was when the
// service goes away.
EFIAPI EFI_STATUS FlashDeviceService::DeviceEnableWrites() { return Live().flash_.EnableWrites(); }

EFIAPI EFI_STATUS FlashDeviceService::DeviceDisableWrites() { return Live().flash_.DisableWrites(); }

}  // namespace sim
