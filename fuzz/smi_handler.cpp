// The variable communication buffer with any bytes, at any alignment, with
// any stated size, on a booted machine. Each input is a short sequence of
// requests sent to the machine in its state after a boot over the same
// flash, so a SetVariable can be followed by the GetVariable that reads it
// back and every run of an input behaves the same. The machine is booted
// once and restored from its snapshot before each input (fuzz_machine.h).
//
// Beyond the sanitizers, a run fails when the handler writes a byte of the
// caller's memory outside the buffer it was given (before the aligned start
// or past *CommBufferSize), when the simulated memory records a fault, or
// when the driver breaks the flash part's contract.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_inputs.h"
#include "fuzz/fuzz_machine.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "uefi/unaligned.h"

namespace {

using fuzzin::Bytes;

// The commands that change the variables or the driver's state (counted for
// FUZZ_MACHINE_STATS; every input starts from the snapshot whatever it sent).
bool MayChangeState(std::uint64_t command) {
  using namespace sim::varcomm;
  return command == kSetVariable || command == kLockVariable || command == kExitBootServices ||
         command == kEnableNvLock || command == kSetProperty;
}

// Sends one request and checks that nothing outside the buffer changed.
void Send(fuzzin::KeptMachine& machine, sim::Platform& platform, sim::CommClient& client,
          const fuzzin::SmiRequest& request, bool noSize) {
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
  std::uint64_t command = 0;
  for (std::size_t i = 0; i < 8 && head + i < before.size(); ++i)
    command |= static_cast<std::uint64_t>(before[head + i]) << (8 * i);
  // An ignored request (the code still in place) or a refusal changed nothing.
  const std::uint64_t answer =
      head + 8 <= reply.Bytes.size() ? ReadU64(reply.Bytes.data() + head) : command;
  if (MayChangeState(command) && answer != command && !fuzzin::RefusedUnchanged(answer)) machine.Changed();
  for (std::size_t i = 0; i < reply.Bytes.size(); ++i) {
    if (i < head || i >= end) FUZZ_CHECK(reply.Bytes[i] == before[i], "a byte outside the buffer was written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzin::KeptMachine& m = fuzzin::TheKeptMachine();
  fuzzin::KeptMachine::Input input = m.Begin();
  sim::Platform& platform = input.Platform();
  sim::CommClient client(platform);
  const std::vector<Bytes> parts = fuzzin::Split(data, size, fuzzin::kSmiMarker, fuzzin::kSmiMaxRequests);
  for (const Bytes& part : parts) {
    const fuzzin::SmiRequest request = fuzzin::DecodeSmiRequest(part);
    const bool noSize = !part.empty() && (part[0] & 0x80) != 0;
    Send(m, platform, client, request, noSize);
    fuzzin::CheckMachine(platform);
  }
  return 0;
}
