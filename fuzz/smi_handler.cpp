// The variable communication buffer with any bytes, at any alignment, with
// any stated size, on a booted machine. Each input is a short sequence of
// requests sent on one fresh boot over the same flash, so a SetVariable can
// be followed by the GetVariable that reads it back and every run of an input
// behaves the same.
//
// Beyond the sanitizers, a run fails when the handler writes a byte of the
// caller's memory outside the buffer it was given (before the aligned start
// or past *CommBufferSize), when the simulated memory records a fault, or
// when the driver breaks the flash part's contract.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/driver_entry.h"
#include "core/driver_state.h"
#include "fuzz/fuzz_images.h"
#include "fuzz/fuzz_inputs.h"
#include "sim/comm_client.h"
#include "sim/platform.h"

namespace {

using fuzzin::Bytes;

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

struct Machine {
  Bytes flash = fuzzin::TypicalFlash();
  sim::PlatformConfig config = [] {
    sim::PlatformConfig c = fuzzin::MachineConfig(true, 0);
    c.FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuiltInDefaultsFile()));
    return c;
  }();
  std::unique_ptr<sim::Platform> platform = std::make_unique<sim::Platform>(config, flash);

  // A boot over the pristine flash: the flash part is replaced, the machine
  // and the driver's state are built anew.
  void Boot() {
    platform->ReplaceFlash(flash);
    const EFI_STATUS status = platform->Boot(kDriver);
    FUZZ_CHECK(status == EFI_SUCCESS, "the driver does not start on the pristine flash");
  }
};

Machine& TheMachine() {
  static Machine* machine = new Machine();
  return *machine;
}

// Sends one request and checks that nothing outside the buffer changed.
void Send(sim::Platform& platform, sim::CommClient& client, const fuzzin::SmiRequest& request, bool noSize) {
  if (noSize) {
    // A request without a size: the handler must ignore it.
    if (request.Bytes_.empty()) {
      platform.RaiseSmi(sim::kVariableCommGuid, nullptr, nullptr);
      return;
    }
    VOID* block = nullptr;
    FUZZ_CHECK(platform.Uefi().AllocatePool(EfiBootServicesData, request.Bytes_.size(), &block) == EFI_SUCCESS,
               "no boot-services memory");
    std::memcpy(block, request.Bytes_.data(), request.Bytes_.size());
    platform.RaiseSmi(sim::kVariableCommGuid, block, nullptr);
    FUZZ_CHECK(std::memcmp(block, request.Bytes_.data(), request.Bytes_.size()) == 0,
               "a request without a size was written to");
    platform.Uefi().FreePool(block);
    return;
  }
  if (request.Bytes_.empty() && request.CommBufferSize == 0) {
    UINTN size = 0;
    platform.RaiseSmi(sim::kVariableCommGuid, nullptr, &size);
    return;
  }
  sim::RawCommRequest raw;
  raw.Bytes = request.Bytes_;
  // The client copies from the bytes' storage; an empty request of a stated
  // size is the same zero-backed memory as one zero byte.
  if (raw.Bytes.empty()) raw.Bytes.push_back(0);
  raw.Misalignment = request.Misalignment;
  raw.CommBufferSize = request.CommBufferSize;
  const sim::RawCommReply reply = client.SendRaw(raw);

  // What the caller's memory held before: the bytes, then zeros.
  Bytes before = raw.Bytes;
  before.resize(reply.Bytes.size(), 0);
  const std::size_t head = static_cast<std::size_t>((8 - (reply.Address & 7)) & 7);
  const std::size_t end = request.CommBufferSize;
  for (std::size_t i = 0; i < reply.Bytes.size(); ++i) {
    if (i < head || i >= end) FUZZ_CHECK(reply.Bytes[i] == before[i], "a byte outside the buffer was written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine& m = TheMachine();
  m.Boot();
  sim::CommClient client(*m.platform);
  const std::vector<Bytes> parts = fuzzin::Split(data, size, fuzzin::kSmiMarker, fuzzin::kSmiMaxRequests);
  for (const Bytes& part : parts) {
    const fuzzin::SmiRequest request = fuzzin::DecodeSmiRequest(part);
    const bool noSize = !part.empty() && (part[0] & 0x80) != 0;
    Send(*m.platform, client, request, noSize);
    fuzzin::CheckMachine(*m.platform);
  }
  return 0;
}
