#include "board/config_chip.h"

#include "core/smm_environment.h"

namespace {

constexpr UINT16 ConfigIndexPort = 0x2E;
constexpr UINT16 ConfigDataPort = 0x2F;
constexpr UINT16 PostCodePort = 0xED;
constexpr UINT8 DeviceSelectRegister = 0x07;
constexpr UINT8 ConfigEnterKey = 0x87;
constexpr UINT8 ConfigExitKey = 0xAA;
// The selected device reads back 0xFF while configuration mode is closed.
constexpr UINT8 ConfigModeClosed = 0xFF;

// The chip's logical devices and registers the sequences touch.
constexpr UINT8 Device08 = 0x08;
constexpr UINT8 Device0B = 0x0B;  // also the device the probe selects
constexpr UINT8 Device0D = 0x0D;
constexpr UINT8 ActivateRegister = 0x30;

// Port access through the SMM CPU I/O service. Once an access fails the rest
// of the sequence is skipped: the board is not in a state worth driving.
class BoardPorts {
 public:
  BoardPorts() : smst_(gSmmEnv.Smst) {
    ok_ = smst_ != nullptr && smst_->SmmIo.Io.Read != nullptr && smst_->SmmIo.Io.Write != nullptr;
  }

  bool Ok() const { return ok_; }

  void Out(UINT16 port, UINT8 value) {
    if (!ok_) return;
    ok_ = !EFI_ERROR(smst_->SmmIo.Io.Write(&smst_->SmmIo, SMM_IO_UINT8, port, 1, &value));
  }
  UINT8 In(UINT16 port) {
    UINT8 value = ConfigModeClosed;
    if (!ok_) return value;
    ok_ = !EFI_ERROR(smst_->SmmIo.Io.Read(&smst_->SmmIo, SMM_IO_UINT8, port, 1, &value));
    return ok_ ? value : ConfigModeClosed;
  }

  void SelectDevice(UINT8 device) {
    Out(ConfigIndexPort, DeviceSelectRegister);
    Out(ConfigDataPort, device);
  }
  UINT8 ReadRegister(UINT8 device, UINT8 reg) {
    SelectDevice(device);
    Out(ConfigIndexPort, reg);
    return In(ConfigDataPort);
  }
  void WriteRegister(UINT8 device, UINT8 reg, UINT8 value) {
    SelectDevice(device);
    Out(ConfigIndexPort, reg);
    Out(ConfigDataPort, value);
  }
  void SetBits(UINT8 device, UINT8 reg, UINT8 bits) {
    const UINT8 value = ReadRegister(device, reg);
    WriteRegister(device, reg, static_cast<UINT8>(value | bits));
  }
  void ClearBits(UINT8 device, UINT8 reg, UINT8 bits) {
    const UINT8 value = ReadRegister(device, reg);
    WriteRegister(device, reg, static_cast<UINT8>(value & ~bits));
  }

  // Probes whether configuration mode is open, then opens it; returns the probe.
  UINT8 Enter() {
    SelectDevice(Device0B);
    Out(ConfigIndexPort, DeviceSelectRegister);
    const UINT8 probe = In(ConfigDataPort);
    Out(ConfigIndexPort, ConfigEnterKey);
    Out(ConfigIndexPort, ConfigEnterKey);
    return probe;
  }
  // Closes configuration mode only when the probe found it closed.
  void Leave(UINT8 probe) {
    if (probe == ConfigModeClosed) Out(ConfigIndexPort, ConfigExitKey);
  }

 private:
  EFI_SMM_SYSTEM_TABLE2* smst_;
  bool ok_ = false;
};

}  // namespace

void BoardPreWriteSequence() {
  BoardPorts ports;
  if (!ports.Ok()) return;
  const UINT8 probe = ports.Enter();
  ports.SetBits(Device0B, 0xE6, 0x40);
  ports.SetBits(Device0D, 0xF0, 0x80);
  ports.SetBits(Device08, ActivateRegister, 0x01);
  ports.ClearBits(Device08, 0xF5, 0x02);
  ports.WriteRegister(Device08, 0xF6, 0x00);
  ports.ClearBits(Device08, 0xF7, 0x10);
  ports.ClearBits(Device08, 0xF5, 0x08);
  ports.ReadRegister(Device08, 0xF6);
  ports.WriteRegister(Device08, 0xF6, 0x0F);
  ports.Leave(probe);
}

void BoardPostWriteSequence() {
  BoardPorts ports;
  if (!ports.Ok()) return;
  static constexpr UINT8 kPattern[4] = {0x55, 0xAA, 0x55, 0xAA};
  for (int round = 0; round < 5; ++round)
    for (UINT8 b : kPattern) ports.Out(PostCodePort, b);
  const UINT8 probe = ports.Enter();
  ports.ClearBits(Device0B, 0xE6, 0x40);
  ports.SetBits(Device08, ActivateRegister, 0x01);
  ports.WriteRegister(Device08, 0xF6, 0x00);
  ports.ClearBits(Device08, 0xF7, 0x10);
  ports.ClearBits(Device08, ActivateRegister, 0x01);
  ports.Leave(probe);
}
