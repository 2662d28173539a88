#include "sim/boot_time/policy_client.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "uefi/unaligned.h"

namespace sim {

namespace {

void PutGuid(std::vector<std::uint8_t>& out, std::size_t at, const EFI_GUID& guid) {
  std::memcpy(out.data() + at, &guid, sizeof guid);
}

void PutName(std::vector<std::uint8_t>& out, std::size_t at, const std::u16string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) WriteU16(out.data() + at + 2 * i, name[i]);
  WriteU16(out.data() + at + 2 * name.size(), 0);
}

EFI_GUID GetGuid(const std::uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

// The name starting at at, ending with its NUL before end; none otherwise.
// The NUL is found first and the string made at its length in one go: the
// fuzz targets decode a table on every request.
std::optional<std::u16string> GetName(const std::uint8_t* record, std::size_t at, std::size_t end) {
  std::size_t nul = at;
  while (nul + 2 <= end && ReadU16(record + nul) != 0) nul += 2;
  if (nul + 2 > end) return std::nullopt;
  std::u16string name((nul - at) / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(ReadU16(record + at + 2 * i));
  return name;
}

}  // namespace

bool PolicySpec::operator==(const PolicySpec& o) const {
  const bool state = LockKind == policy::kLockOnVarState;
  return Namespace == o.Namespace && Name == o.Name && MinSize == o.MinSize && MaxSize == o.MaxSize &&
         AttributesRequired == o.AttributesRequired && AttributesForbidden == o.AttributesForbidden &&
         LockKind == o.LockKind && Version == o.Version &&
         (!state || (StateNamespace == o.StateNamespace && StateValue == o.StateValue && StateName == o.StateName));
}

std::vector<std::uint8_t> EncodePolicy(const PolicySpec& spec) {
  const bool state = spec.LockKind == policy::kLockOnVarState;
  const std::size_t nameOffset = state ? policy::kStateNameAt + 2 * (spec.StateName.size() + 1) : policy::kFixedSize;
  const std::size_t size = nameOffset + (spec.Name ? 2 * (spec.Name->size() + 1) : 0);
  std::vector<std::uint8_t> out(size, 0);
  WriteU32(out.data() + 0, spec.Version);
  WriteU16(out.data() + 4, spec.SizeOverride.value_or(static_cast<std::uint16_t>(size)));
  WriteU16(out.data() + 6, spec.NameOffsetOverride.value_or(static_cast<std::uint16_t>(nameOffset)));
  PutGuid(out, 8, spec.Namespace);
  WriteU32(out.data() + 24, spec.MinSize);
  WriteU32(out.data() + 28, spec.MaxSize);
  WriteU32(out.data() + 32, spec.AttributesRequired);
  WriteU32(out.data() + 36, spec.AttributesForbidden);
  out[40] = spec.LockKind;
  if (state) {
    PutGuid(out, 44, spec.StateNamespace);
    out[60] = spec.StateValue;
    PutName(out, policy::kStateNameAt, spec.StateName);
  }
  if (spec.Name) PutName(out, nameOffset, *spec.Name);
  return out;
}

bool DecodePolicies(const std::vector<std::uint8_t>& table, std::vector<PolicySpec>* records) {
  SIM_CHECK(records != nullptr, "DecodePolicies needs an output");
  records->clear();
  std::size_t at = 0;
  while (at < table.size()) {
    if (table.size() - at < policy::kFixedSize) return false;
    const std::uint8_t* r = table.data() + at;
    const std::size_t size = ReadU16(r + 4);
    const std::size_t nameOffset = ReadU16(r + 6);
    if (size < policy::kFixedSize || size > table.size() - at || nameOffset > size) return false;
    PolicySpec spec;
    spec.Version = ReadU32(r + 0);
    spec.Namespace = GetGuid(r + 8);
    spec.MinSize = ReadU32(r + 24);
    spec.MaxSize = ReadU32(r + 28);
    spec.AttributesRequired = ReadU32(r + 32);
    spec.AttributesForbidden = ReadU32(r + 36);
    spec.LockKind = r[40];
    if (spec.LockKind == policy::kLockOnVarState) {
      if (size <= policy::kStateNameAt) return false;
      spec.StateNamespace = GetGuid(r + 44);
      spec.StateValue = r[60];
      std::optional<std::u16string> stateName = GetName(r, policy::kStateNameAt, nameOffset);
      if (!stateName) return false;
      spec.StateName = *stateName;
    }
    if (nameOffset != size) {
      spec.Name = GetName(r, nameOffset, size);
      if (!spec.Name) return false;
    }
    records->push_back(std::move(spec));
    at += size;
  }
  return true;
}

std::vector<std::uint8_t> EncodePolicyRequest(std::uint32_t command, const std::vector<std::uint8_t>& payload,
                                              std::uint32_t signature, std::uint32_t revision) {
  std::vector<std::uint8_t> out(vcpc::kHeaderSize + payload.size(), 0);
  WriteU32(out.data() + 0, signature);
  WriteU32(out.data() + 4, revision);
  WriteU32(out.data() + 8, command);
  WriteU64(out.data() + vcpc::kResultAt, EFI_NOT_STARTED);
  std::copy(payload.begin(), payload.end(), out.begin() + vcpc::kHeaderSize);
  return out;
}

std::vector<std::uint8_t> EncodeDumpRequest(std::uint32_t page) {
  std::vector<std::uint8_t> payload(vcpc::kDumpRequestSize - vcpc::kHeaderSize, 0);
  WriteU32(payload.data(), page);
  return EncodePolicyRequest(vcpc::kDump, payload);
}

PolicyReply PolicyClient::ReplyOf(const RawCommReply& raw) {
  PolicyReply reply;
  reply.SmiStatus = raw.SmiStatus;
  if (raw.Bytes.size() >= vcpc::kResultAt + 8) {
    reply.Result = ReadU64(raw.Bytes.data() + vcpc::kResultAt);
    reply.Answered = reply.Result != EFI_NOT_STARTED;
  }
  if (!reply.Answered) reply.Result = EFI_NOT_STARTED;
  return reply;
}

PolicyReply PolicyClient::Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* after) {
  RawCommReply raw = raw_.SendRaw({request, 0, std::nullopt, std::nullopt});
  PolicyReply reply = ReplyOf(raw);
  *after = std::move(raw.Bytes);
  return reply;
}

PolicyReply PolicyClient::Disable() {
  std::vector<std::uint8_t> after;
  return Exchange(EncodePolicyRequest(vcpc::kDisable, {}), &after);
}

PolicyReply PolicyClient::IsEnabled(std::uint8_t* enabled) {
  std::vector<std::uint8_t> after;
  // 0xEE: a byte the handler never writes, so an unanswered request shows.
  PolicyReply reply = Exchange(EncodePolicyRequest(vcpc::kIsEnabled, {0xEE}), &after);
  if (enabled != nullptr) *enabled = after[vcpc::kEnabledAt];
  return reply;
}

PolicyReply PolicyClient::Register(const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> after;
  return Exchange(EncodePolicyRequest(vcpc::kRegister, record), &after);
}

PolicyReply PolicyClient::Lock() {
  std::vector<std::uint8_t> after;
  return Exchange(EncodePolicyRequest(vcpc::kLock, {}), &after);
}

DumpPageReply PolicyClient::DumpPage(std::uint32_t page) {
  std::vector<std::uint8_t> after;
  DumpPageReply out;
  out.Reply = Exchange(EncodeDumpRequest(page), &after);
  out.TotalSize = ReadU32(after.data() + vcpc::kTotalSizeAt);
  out.PageSize = ReadU32(after.data() + vcpc::kPageSizeAt);
  out.HasMore = after[vcpc::kHasMoreAt];
  const std::size_t n = std::min<std::size_t>(out.PageSize, vcpc::kPageSize);
  out.Data.assign(after.begin() + vcpc::kPageDataAt, after.begin() + static_cast<std::ptrdiff_t>(vcpc::kPageDataAt + n));
  return out;
}

PolicyReply PolicyClient::DumpAll(std::vector<std::uint8_t>* table) {
  SIM_CHECK(table != nullptr, "DumpAll needs an output");
  table->clear();
  DumpPageReply start = DumpPage(0);
  if (!start.Reply.Answered || start.Reply.Result != EFI_SUCCESS) return start.Reply;
  bool more = start.HasMore != 0;
  for (std::uint32_t page = 1; more; ++page) {
    DumpPageReply next = DumpPage(page);
    if (!next.Reply.Answered || next.Reply.Result != EFI_SUCCESS) return next.Reply;
    table->insert(table->end(), next.Data.begin(), next.Data.end());
    more = next.HasMore != 0;
  }
  return start.Reply;
}

}  // namespace sim
