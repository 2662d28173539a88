// The platform service that publishes a NorFlash to the driver: the
// FlashDevice table of operations behind the FlashDeviceProtocol, whose
// GetDevice hands the table out. The machine installs Protocol() under
// Guid() in the SMM protocol database.
//
// The table's operations carry no object pointer, so they reach the part
// through the one live service; a second live service, or a table call with
// none, aborts (both are bugs of the simulated platform, not of the driver).
#pragma once

#include <cstdint>

#include "flash/flash_device.h"
#include "sim/machine/saved_state.h"
#include "sim/flash/nor_flash.h"

namespace sim {

class FlashDeviceService {
 public:
  // What GetDevice does, so a test can boot a machine without a flash store.
  enum class GetDeviceBehaviour {
    HandOutDevice,  // EFI_SUCCESS with the table
    Fail,           // the configured error status; the out-pointer is untouched
    HandOutNull,    // EFI_SUCCESS with a null table
  };

  // flash must outlive the service.
  explicit FlashDeviceService(NorFlash& flash);
  ~FlashDeviceService();
  FlashDeviceService(const FlashDeviceService&) = delete;
  FlashDeviceService& operator=(const FlashDeviceService&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.protocol_, s.device_, s.behaviour_, s.failStatus_, s.getDeviceCalls_)

  static const EFI_GUID& Guid() { return FLASH_DEVICE_PROTOCOL_GUID; }
  FlashDeviceProtocol* Protocol() { return &protocol_; }
  // The table GetDevice hands out (tests may call it directly).
  FlashDevice* Device() { return &device_; }
  NorFlash& Flash() const { return flash_; }

  static FlashDeviceService* Active() { return active_; }

  // status is what GetDevice returns under Fail; it must be an error.
  void SetGetDeviceBehaviour(GetDeviceBehaviour behaviour, EFI_STATUS status = EFI_NOT_FOUND);
  std::uint64_t GetDeviceCalls() const { return getDeviceCalls_; }

 private:
  //   EFI_SUCCESS            *device is the table (or null under HandOutNull)
  //   EFI_INVALID_PARAMETER  no out-pointer
  //   other errors           as configured under Fail
  static EFIAPI EFI_STATUS GetDevice(FlashDevice** device);
  static EFIAPI EFI_STATUS DeviceRead(UINT64 address, UINTN size, VOID* buffer);
  static EFIAPI EFI_STATUS DeviceErase(UINT64 address, UINTN size);
  static EFIAPI EFI_STATUS DeviceWrite(UINT64 address, UINTN size, const VOID* buffer);
  static EFIAPI EFI_STATUS DeviceEnableWrites();
  static EFIAPI EFI_STATUS DeviceDisableWrites();
  static FlashDeviceService& Live();

  static FlashDeviceService* active_;

  NorFlash& flash_;
  FlashDeviceProtocol protocol_{};
  FlashDevice device_{};
  GetDeviceBehaviour behaviour_ = GetDeviceBehaviour::HandOutDevice;
  EFI_STATUS failStatus_ = EFI_NOT_FOUND;
  std::uint64_t getDeviceCalls_ = 0;
};

}  // namespace sim
