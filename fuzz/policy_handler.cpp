// The "VCPC" policy buffer on a booted machine: any bytes, size and
// alignment, and well-formed disable, is-enabled, register, dump and lock
// requests whose records the input composes field by field, interleaved with
// SetVariable and GetVariable requests through the variable buffer so that
// the registered policies are enforced and read their state variables. Each
// input runs on the machine as booted over the same flash (fuzz_machine.h).
//
// Beyond the sanitizers, a run fails when
//   - the handler writes a byte of the caller's buffer that is not an output
//     of the request (Result; the enabled byte of an is-enabled request; the
//     page fields of a dump), or any byte of a buffer it must ignore;
//   - the simulated memory records a fault or the flash part's contract breaks;
//   - the answers disagree with what the client saw acknowledged before: an
//     is-enabled answer against an acknowledged disable, a registration or a
//     second lock acknowledged after the lock, a dump page (sizes, HasMore,
//     bytes) that is not the table as booted followed by every record whose
//     registration was acknowledged, in order, or a table whose records do
//     not all decode;
//   - after the ready-to-lock event, a write acknowledged that the exact-name
//     policy of its variable refuses (LockNow, sizes, attributes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_inputs.h"
#include "fuzz/fuzz_machine.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"

namespace {

using fuzzin::Bytes;
namespace vc = sim::vcpc;
namespace pk = sim::policy;

std::uint32_t U32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at + i < b.size() ? b[at + i] : 0) << (8 * i);
  return v;
}
std::uint64_t U64At(const Bytes& b, std::size_t at) {
  return U32At(b, at) | static_cast<std::uint64_t>(U32At(b, at + 4)) << 32;
}
std::u16string Text(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// What the client knows from the answers of this input.
struct Model {
  Bytes Table;  // the booted table, then every acknowledged record
  bool DisableAcked = false;
  bool Locked = false;    // a lock was acknowledged, or ready-to-lock was signalled
  bool Enforced = false;  // ready-to-lock was signalled: the check layer is in force
  std::optional<Bytes> Snapshot;  // the dump in progress
};

// The table right after a boot, as a dump shows it (taken once).
Bytes& BootTable() {
  static Bytes table;
  return table;
}

void CheckTableDecodes(const Bytes& table) {
  std::vector<sim::PolicySpec> records;
  FUZZ_CHECK(sim::DecodePolicies(table, &records), "the policy table holds a record that does not decode");
}

// Sends bytes as the policy buffer and checks which bytes changed.
struct Sent {
  bool Accepted = false;  // the handler had to take the buffer
  bool GoodHeader = false;
  std::uint32_t Command = 0;
  EFI_STATUS Result = EFI_NOT_STARTED;
  Bytes Before;  // the caller's memory before: the bytes, zero-backed to the stated size
  Bytes After;
};

Sent SendPolicy(sim::Platform& platform, sim::PolicyClient& client, const Bytes& bytes, std::size_t misalignment,
                std::optional<std::size_t> statedSize, bool noSize) {
  Sent sent;
  if (noSize) {
    // Without a size the handler must ignore the request.
    Bytes copy = bytes;
    if (copy.empty()) copy.push_back(0);
    VOID* block = nullptr;
    FUZZ_CHECK(platform.Uefi().AllocatePool(EfiBootServicesData, copy.size(), &block) == EFI_SUCCESS,
               "no boot-services memory");
    std::memcpy(block, copy.data(), copy.size());
    platform.RaiseSmi(sim::kPolicySmiGuid, block, nullptr);
    FUZZ_CHECK(std::memcmp(block, copy.data(), copy.size()) == 0, "a policy request without a size was written to");
    platform.Uefi().FreePool(block);
    return sent;
  }
  sim::RawCommRequest raw;
  raw.Bytes = bytes;
  if (raw.Bytes.empty()) raw.Bytes.push_back(0);
  raw.Misalignment = misalignment;
  const std::size_t size = statedSize.value_or(bytes.size());
  raw.CommBufferSize = size;
  sim::RawCommReply reply = client.SendRaw(raw);
  // A dump's buffer is 16 KiB: the request's bytes and the reply are moved
  // into the answer, not copied.
  Bytes before = std::move(raw.Bytes);
  before.resize(reply.Bytes.size(), 0);

  sent.Accepted = size >= vc::kHeaderSize && size <= vc::kMaxRequest;
  sent.GoodHeader = sent.Accepted && U32At(before, 0) == vc::kSignature && U32At(before, 4) == vc::kRevision;
  sent.Command = U32At(before, 8);
  // The outputs the request may carry back, in order; every byte between
  // them must be as it was (compared a range at a time: a dump buffer is 16 KiB).
  std::vector<std::pair<std::size_t, std::size_t>> outputs;
  if (sent.Accepted) outputs.emplace_back(vc::kResultAt, vc::kResultAt + 8);
  if (sent.GoodHeader && sent.Command == vc::kIsEnabled && size > vc::kEnabledAt)
    outputs.emplace_back(vc::kEnabledAt, vc::kEnabledAt + 1);
  if (sent.GoodHeader && sent.Command == vc::kDump && size >= vc::kDumpRequestSize)
    outputs.emplace_back(vc::kTotalSizeAt, vc::kPageDataAt + vc::kPageSize);
  outputs.emplace_back(reply.Bytes.size(), reply.Bytes.size());
  std::size_t from = 0;
  for (const auto& [lo, hi] : outputs) {
    const std::size_t to = std::min(lo, reply.Bytes.size());
    if (from < to && std::memcmp(reply.Bytes.data() + from, before.data() + from, to - from) != 0) {
      std::size_t i = from;
      while (reply.Bytes[i] == before[i]) ++i;
      std::fprintf(stderr, "byte %zu of a %zu-byte policy request (command %u) changed\n", i, size, sent.Command);
      FUZZ_CHECK(false, "a byte of the policy buffer that is no output was written");
    }
    from = std::max(from, hi);
  }
  if (sent.Accepted) sent.Result = U64At(reply.Bytes, vc::kResultAt);
  sent.Before = std::move(before);
  sent.After = std::move(reply.Bytes);
  return sent;
}

// Checks an answered policy request against the model and moves the model.
void Follow(fuzzin::KeptMachine& machine, Model& model, const Sent& sent, std::size_t size) {
  if (!sent.Accepted) return;
  const Bytes& request = sent.Before;
  if (!sent.GoodHeader) {
    FUZZ_CHECK(sent.Result == EFI_INVALID_PARAMETER, "a bad header was not refused");
    return;
  }
  if (sent.Command != vc::kDump) model.Snapshot.reset();
  switch (sent.Command) {
    case vc::kDisable:
      if (sent.Result == EFI_SUCCESS) {
        model.DisableAcked = true;
        machine.Changed();
      }
      break;
    case vc::kIsEnabled:
      if (sent.Result == EFI_SUCCESS) {
        FUZZ_CHECK(sent.After[vc::kEnabledAt] == (model.DisableAcked ? 0 : 1),
                   "is-enabled disagrees with the disable requests acknowledged");
      }
      break;
    case vc::kRegister:
      if (sent.Result == EFI_SUCCESS) {
        FUZZ_CHECK(!model.Locked, "a registration was acknowledged after the lock");
        const std::size_t recordSize = U32At(request, vc::kRecordAt + 4) & 0xFFFF;
        FUZZ_CHECK(vc::kRecordAt + recordSize <= size, "an acknowledged record passes the request");
        model.Table.insert(model.Table.end(), request.begin() + vc::kRecordAt,
                           request.begin() + static_cast<std::ptrdiff_t>(vc::kRecordAt + recordSize));
        machine.Changed();
      }
      break;
    case vc::kLock:
      if (sent.Result == EFI_SUCCESS) {
        FUZZ_CHECK(!model.Locked, "a second lock was acknowledged");
        model.Locked = true;
        machine.Changed();
      }
      break;
    case vc::kDump: {
      if (size < vc::kDumpRequestSize) {
        FUZZ_CHECK(sent.Result == EFI_INVALID_PARAMETER, "a short dump request was not refused");
        break;
      }
      // A dump left in progress holds a snapshot of the table (the driver's).
      const std::uint32_t page = U32At(request, vc::kPageRequestedAt);
      const std::uint32_t total = U32At(sent.After, vc::kTotalSizeAt);
      const std::uint32_t pageSize = U32At(sent.After, vc::kPageSizeAt);
      const std::uint8_t hasMore = sent.After[vc::kHasMoreAt];
      if (page == 0) {
        model.Snapshot.reset();
        if (sent.Result == EFI_OUT_OF_RESOURCES) break;
        FUZZ_CHECK(sent.Result == EFI_SUCCESS, "page 0 of a dump failed");
        FUZZ_CHECK(total == model.Table.size(), "a dump's total size is not the table's");
        FUZZ_CHECK(pageSize == 0 && hasMore == (model.Table.empty() ? 0 : 1), "page 0 of a dump is not its header");
        if (!model.Table.empty()) model.Snapshot = model.Table;
        break;
      }
      if (!model.Snapshot) {
        FUZZ_CHECK(sent.Result == EFI_TIMEOUT, "a dump page was served without a dump in progress");
        break;
      }
      const Bytes& snap = *model.Snapshot;
      const std::uint64_t pages = (snap.size() + vc::kPageSize - 1) / vc::kPageSize;
      FUZZ_CHECK(total == snap.size(), "a dump page reports another total size");
      if (page > pages) {
        FUZZ_CHECK(sent.Result == EFI_INVALID_PARAMETER, "a page past the dump's end was not refused");
        break;
      }
      FUZZ_CHECK(sent.Result == EFI_SUCCESS, "a dump page failed");
      const std::size_t from = static_cast<std::size_t>(page - 1) * vc::kPageSize;
      const std::size_t length = std::min<std::size_t>(vc::kPageSize, snap.size() - from);
      FUZZ_CHECK(pageSize == length, "a dump page has another size");
      FUZZ_CHECK(hasMore == (page < pages ? 1 : 0), "a dump page says HasMore wrongly");
      FUZZ_CHECK(std::equal(snap.begin() + static_cast<std::ptrdiff_t>(from),
                            snap.begin() + static_cast<std::ptrdiff_t>(from + length),
                            sent.After.begin() + static_cast<std::ptrdiff_t>(vc::kPageDataAt)),
                 "a dump page is not the table as registered");
      if (page == pages) model.Snapshot.reset();
      break;
    }
    default:
      FUZZ_CHECK(sent.Result == EFI_UNSUPPORTED, "an unknown policy command was not refused as unsupported");
      break;
  }
}

void SendFollowed(fuzzin::KeptMachine& machine, Model& model, sim::Platform& platform, sim::PolicyClient& client,
                  const Bytes& request, std::size_t misalignment) {
  const Sent sent = SendPolicy(platform, client, request, misalignment, std::nullopt, false);
  Follow(machine, model, sent, request.size());
}

// The record the register fields compose.
Bytes ComposeRecord(const fuzzin::PolicyFields& f) {
  sim::PolicySpec spec;
  spec.Namespace = fuzzin::PolicyNamespace(f.Namespace);
  spec.LockKind = (f.Lock & 0x80) != 0 ? f.Lock : (f.Lock & 0x03);
  spec.MinSize = f.Min;
  spec.MaxSize = f.Max == 0xFF ? 0xFFFFFFFF : f.Max;
  spec.AttributesRequired = f.Required;
  spec.AttributesForbidden = f.Forbidden;
  std::u16string name = fuzzin::NameOfBytes(f.Name.data(), f.Name.size());
  if (spec.LockKind == pk::kLockOnVarState) {
    spec.StateNamespace = fuzzin::kStateNamespace;
    spec.StateValue = f.StateValue;
    const std::size_t slash = name.find(u'/');
    spec.StateName = slash == std::u16string::npos ? Text("State") : name.substr(slash + 1);
    if (slash != std::u16string::npos) name.resize(slash);
  }
  if ((f.Namespace & 0x04) == 0) spec.Name = name;
  Bytes record = sim::EncodePolicy(spec);
  if (f.EditXor != 0 && !record.empty()) record[f.EditAt % record.size()] ^= f.EditXor;
  return record;
}

// After ready-to-lock every write passes the check layer: an acknowledged
// write must keep the exact-name policy of its variable (the first in the
// table; a name without '#' beats every pattern).
void CheckWriteAgainstPolicies(const Model& model, const std::u16string& name, const EFI_GUID& guid,
                               std::uint32_t attributes, std::size_t dataSize) {
  std::vector<sim::PolicySpec> records;
  if (!sim::DecodePolicies(model.Table, &records)) return;
  for (const sim::PolicySpec& r : records) {
    if (!(r.Namespace == guid) || !r.Name || *r.Name != name || r.Name->find(u'#') != std::u16string::npos) continue;
    FUZZ_CHECK(r.LockKind != pk::kLockNow, "a write to a variable locked by its policy was acknowledged");
    // Only what every layer passes on unchanged is judged: an append's size
    // may be counted with the data it extends, and APPEND_WRITE itself is
    // left out; a write without attributes deletes.
    constexpr std::uint32_t kAppend = 0x40;
    const std::uint32_t kept = attributes & ~kAppend;
    const bool deletion = (dataSize == 0 && (attributes & kAppend) == 0) || kept == 0;
    if (!deletion) {
      if ((attributes & kAppend) == 0)
        FUZZ_CHECK(r.MinSize == 0 || dataSize >= r.MinSize, "a write below its policy's MinSize was acknowledged");
      FUZZ_CHECK(dataSize <= r.MaxSize, "a write above its policy's MaxSize was acknowledged");
      FUZZ_CHECK((kept & r.AttributesRequired & ~kAppend) == (r.AttributesRequired & ~kAppend),
                 "a write without its policy's required attributes was acknowledged");
      FUZZ_CHECK((kept & r.AttributesForbidden) == 0,
                 "a write with its policy's forbidden attributes was acknowledged");
    }
    return;
  }
}

void Run(fuzzin::KeptMachine& machine, Model& model, sim::Platform& platform, sim::PolicyClient& policy,
         sim::CommClient& variables, const Bytes& part) {
  if (part.empty()) return;
  const std::uint8_t kind = part[0];
  const std::uint8_t* p = part.data() + 1;
  const std::size_t n = part.size() - 1;
  const std::size_t misalignment = n > 0 ? (p[0] & 0x0F) : 0;
  switch (kind & 0x07) {
    case 0: {
      const Bytes body(p, p + n);
      const fuzzin::SmiRequest r = fuzzin::DecodeSmiRequest(body);
      const bool noSize = !body.empty() && (body[0] & 0x80) != 0;
      const Sent sent = SendPolicy(platform, policy, r.Bytes_, r.Misalignment, r.CommBufferSize, noSize);
      if (!noSize) Follow(machine, model, sent, r.CommBufferSize);
      break;
    }
    case 1:
      SendFollowed(machine, model, platform, policy, sim::EncodePolicyRequest(vc::kDisable, {}), misalignment);
      break;
    case 2:
      SendFollowed(machine, model, platform, policy, sim::EncodePolicyRequest(vc::kIsEnabled, {0xEE}), misalignment);
      break;
    case 3: {
      const fuzzin::PolicyFields f = fuzzin::DecodePolicyFields(n > 0 ? p + 1 : p, n > 0 ? n - 1 : 0);
      SendFollowed(machine, model, platform, policy, sim::EncodePolicyRequest(vc::kRegister, ComposeRecord(f)),
                   misalignment);
      break;
    }
    case 4: {
      if ((kind & 0x08) != 0) {
        SendFollowed(machine, model, platform, policy, sim::EncodeDumpRequest(n > 0 ? p[0] : 0), 0);
        break;
      }
      // Every page, as a client reads the table (bounded: a table fits in few pages).
      for (std::uint32_t page = 0; page < 64; ++page) {
        const Bytes request = sim::EncodeDumpRequest(page);
        const Sent sent = SendPolicy(platform, policy, request, 0, std::nullopt, false);
        Follow(machine, model, sent, request.size());
        if (sent.Result != EFI_SUCCESS || sent.After[vc::kHasMoreAt] == 0) break;
      }
      break;
    }
    case 5:
      if ((kind & 0x08) != 0) {
        platform.SignalReadyToLock();
        machine.Changed();
        model.Locked = true;
        model.Enforced = true;
        break;
      }
      SendFollowed(machine, model, platform, policy, sim::EncodePolicyRequest(vc::kLock, {}), misalignment);
      break;
    case 6: {
      const std::uint8_t space = n > 0 ? p[0] : 0;
      const std::uint32_t attributes = n > 1 ? p[1] : 0x07;
      const std::size_t length = n > 2 ? p[2] : 1;
      const std::uint8_t fill = n > 3 ? p[3] : 0;
      const std::u16string name = n > 4 ? fuzzin::NameOfBytes(p + 4, n - 4) : std::u16string();
      const EFI_GUID& guid = fuzzin::PolicyNamespace(space);
      const sim::CommReply reply = variables.SetVariable(name, guid, attributes, Bytes(length, fill));
      if (reply.Answered && !fuzzin::RefusedUnchanged(reply.Status)) machine.Changed();
      if (reply.Answered && reply.Status == EFI_SUCCESS && model.Enforced)
        CheckWriteAgainstPolicies(model, name, guid, attributes, length);
      break;
    }
    case 7: {
      const std::uint8_t space = n > 0 ? p[0] : 0;
      const std::size_t dataSize = n > 1 ? p[1] : 16;
      const std::u16string name = n > 2 ? fuzzin::NameOfBytes(p + 2, n - 2) : std::u16string();
      UINT32 attributes = 0;
      std::vector<std::uint8_t> data;
      variables.GetVariable(name, fuzzin::PolicyNamespace(space), &attributes, &data, dataSize);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzin::KeptMachine& machine = fuzzin::TheKeptMachine();
  static const bool booted = [&machine] {
    // The table as booted, read once through the client; the dump leaves the
    // driver's copy of the table behind, which the restore at its end undoes.
    fuzzin::KeptMachine::Input input = machine.Begin();
    sim::PolicyClient client(input.Platform());
    FUZZ_CHECK(client.DumpAll(&BootTable()).Result == EFI_SUCCESS, "the booted policy table cannot be dumped");
    CheckTableDecodes(BootTable());
    machine.Changed();
    return true;
  }();
  (void)booted;
  fuzzin::KeptMachine::Input input = machine.Begin();
  sim::Platform& platform = input.Platform();
  sim::PolicyClient policy(platform);
  sim::CommClient variables(platform);
  Model model;
  model.Table = BootTable();
  const std::vector<Bytes> parts = fuzzin::Split(data, size, fuzzin::kPolicyMarker, fuzzin::kPolicyMaxRequests);
  for (const Bytes& part : parts) {
    Run(machine, model, platform, policy, variables, part);
    fuzzin::CheckMachine(platform);
  }
  CheckTableDecodes(model.Table);
  return 0;
}
