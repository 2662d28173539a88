#include "sim/boot_time/comm_client.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "sim/flash/store_image_builder.h"
#include "uefi/unaligned.h"

namespace sim {

namespace {

void Put(std::vector<std::uint8_t>& out, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<std::uint8_t> Fixed(std::size_t size, UINT64 command) {
  std::vector<std::uint8_t> out(size, 0);
  WriteU64(out.data(), command);
  return out;
}

EFI_GUID ReadGuid(const std::uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

// The UCS-2 name in [p, p + size), up to its first null (or the area's end).
std::u16string ReadName(const std::uint8_t* p, std::size_t size) {
  std::u16string name;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(ReadU16(p + i));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

std::vector<std::uint8_t> NameBytes(const std::u16string& name) {
  std::vector<std::uint8_t> out(2 * (name.size() + 1), 0);
  for (std::size_t i = 0; i < name.size(); ++i) WriteU16(out.data() + 2 * i, name[i]);
  return out;
}

std::vector<std::uint8_t> EncodeAccess(UINT64 command, const std::u16string& name, const EFI_GUID& guid,
                                       UINT32 attributes, const std::vector<std::uint8_t>& data) {
  const std::vector<std::uint8_t> nameBytes = NameBytes(name);
  std::vector<std::uint8_t> out = Fixed(varcomm::kAccessFixed + nameBytes.size() + data.size(), command);
  Put(out, 8, GuidBytes(guid));
  WriteU32(out.data() + 24, attributes);
  WriteU64(out.data() + 32, nameBytes.size());
  WriteU64(out.data() + 40, data.size());
  Put(out, varcomm::kAccessFixed, nameBytes);
  Put(out, varcomm::kAccessFixed + nameBytes.size(), data);
  return out;
}

std::vector<std::uint8_t> EncodeNextName(const std::u16string& previous, const EFI_GUID& guid,
                                         std::uint64_t nameAreaSize) {
  const std::vector<std::uint8_t> nameBytes = NameBytes(previous);
  const std::size_t area = std::max<std::size_t>(nameAreaSize, nameBytes.size());
  std::vector<std::uint8_t> out = Fixed(varcomm::kNextNameFixed + area, varcomm::kGetNextVariableName);
  WriteU64(out.data() + 8, area);
  Put(out, 16, GuidBytes(guid));
  Put(out, varcomm::kNextNameFixed, nameBytes);
  return out;
}

std::vector<std::uint8_t> EncodeQueryInfo(UINT32 attributes) {
  std::vector<std::uint8_t> out = Fixed(varcomm::kQueryInfoSize, varcomm::kQueryVariableInfo);
  WriteU32(out.data() + 8, attributes);
  return out;
}

std::vector<std::uint8_t> EncodeLock(const std::u16string& name, const EFI_GUID& guid) {
  const std::vector<std::uint8_t> nameBytes = NameBytes(name);
  std::vector<std::uint8_t> out = Fixed(varcomm::kLockFixed + nameBytes.size(), varcomm::kLockVariable);
  WriteU64(out.data() + 8, nameBytes.size());
  Put(out, 16, GuidBytes(guid));
  Put(out, varcomm::kLockFixed, nameBytes);
  return out;
}

std::vector<std::uint8_t> EncodeProperty(UINT64 command, const std::u16string& name, const EFI_GUID& guid,
                                         const CommVariableProperty& property) {
  const std::vector<std::uint8_t> nameBytes = NameBytes(name);
  std::vector<std::uint8_t> out = Fixed(varcomm::kPropertyFixed + nameBytes.size(), command);
  Put(out, 8, GuidBytes(guid));
  WriteU64(out.data() + 24, nameBytes.size());
  WriteU16(out.data() + 32, property.Revision);
  WriteU16(out.data() + 34, property.Property);
  WriteU32(out.data() + 36, property.Attributes);
  WriteU64(out.data() + 40, property.MinSize);
  WriteU64(out.data() + 48, property.MaxSize);
  Put(out, varcomm::kPropertyFixed, nameBytes);
  return out;
}

std::vector<std::uint8_t> EncodeNotice(UINT64 command) { return Fixed(varcomm::kNoticeSize, command); }

RawCommReply CommClient::SendRaw(const RawCommRequest& request) {
  SIM_CHECK(request.Misalignment < 16, "a raw request lies 0 to 15 bytes past a 16-byte boundary");
  BootServices& boot = machine_.Uefi();
  const std::size_t backing = std::max<std::size_t>(request.Bytes.size(), request.CommBufferSize.value_or(0));
  std::uint8_t* block = nullptr;
  std::uint8_t* buffer = nullptr;
  if (request.Address) {
    buffer = reinterpret_cast<std::uint8_t*>(*request.Address);
  } else {
    VOID* p = nullptr;
    SIM_CHECK(boot.AllocatePool(EfiBootServicesData, backing + request.Misalignment, &p) == EFI_SUCCESS,
              "no boot-services memory for a communication buffer");
    block = static_cast<std::uint8_t*>(p);
    buffer = block + request.Misalignment;
  }
  // An empty request has no bytes to copy (and no data pointer to copy from).
  if (!request.Bytes.empty()) std::memcpy(buffer, request.Bytes.data(), request.Bytes.size());
  std::memset(buffer + request.Bytes.size(), 0, backing - request.Bytes.size());

  RawCommReply reply;
  reply.Address = reinterpret_cast<std::uint64_t>(buffer);
  reply.CommBufferSize = request.CommBufferSize.value_or(request.Bytes.size());
  reply.SmiStatus = machine_.RaiseSmi(guid_, buffer, &reply.CommBufferSize);
  reply.Bytes.assign(buffer, buffer + backing);
  if (block != nullptr) SIM_CHECK(boot.FreePool(block) == EFI_SUCCESS, "a communication buffer was lost");
  return reply;
}

CommReply CommClient::Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* after) {
  RawCommReply raw = SendRaw({request, 0, std::nullopt, std::nullopt});
  CommReply reply;
  reply.SmiStatus = raw.SmiStatus;
  const UINT64 first = ReadU64(raw.Bytes.data());
  reply.Answered = first != ReadU64(request.data());
  if (reply.Answered) reply.Status = first;
  *after = std::move(raw.Bytes);
  return reply;
}

CommReply CommClient::GetVariable(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes,
                                  std::vector<std::uint8_t>* data, std::uint64_t dataSize) {
  std::vector<std::uint8_t> after;
  CommReply reply = Exchange(EncodeAccess(varcomm::kGetVariable, name, guid, 0,
                                          std::vector<std::uint8_t>(dataSize, 0)),
                             &after);
  const std::size_t dataAt = varcomm::kAccessFixed + NameBytes(name).size();
  reply.Size = ReadU64(after.data() + 40);
  if (attributes != nullptr) *attributes = ReadU32(after.data() + 24);
  if (data != nullptr) {
    data->clear();
    if (reply.Answered && reply.Status == EFI_SUCCESS) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(reply.Size, dataSize));
      data->assign(after.begin() + static_cast<std::ptrdiff_t>(dataAt),
                   after.begin() + static_cast<std::ptrdiff_t>(dataAt + n));
    }
  }
  return reply;
}

CommReply CommClient::GetNextVariableName(std::u16string* name, EFI_GUID* guid, std::uint64_t nameAreaSize) {
  SIM_CHECK(name != nullptr && guid != nullptr, "GetNextVariableName walks from a name and a GUID");
  std::vector<std::uint8_t> after;
  const std::vector<std::uint8_t> request = EncodeNextName(*name, *guid, nameAreaSize);
  CommReply reply = Exchange(request, &after);
  reply.Size = ReadU64(after.data() + 8);
  if (reply.Answered && reply.Status == EFI_SUCCESS) {
    const std::size_t area = request.size() - varcomm::kNextNameFixed;
    *name = ReadName(after.data() + varcomm::kNextNameFixed,
                     static_cast<std::size_t>(std::min<std::uint64_t>(reply.Size, area)));
    *guid = ReadGuid(after.data() + 16);
  }
  return reply;
}

CommReply CommClient::SetVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                                  const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> after;
  return Exchange(EncodeAccess(varcomm::kSetVariable, name, guid, attributes, data), &after);
}

CommReply CommClient::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                        UINT64* maximumVariableSize) {
  std::vector<std::uint8_t> after;
  CommReply reply = Exchange(EncodeQueryInfo(attributes), &after);
  if (maximumStorage != nullptr) *maximumStorage = ReadU64(after.data() + 16);
  if (remainingStorage != nullptr) *remainingStorage = ReadU64(after.data() + 24);
  if (maximumVariableSize != nullptr) *maximumVariableSize = ReadU64(after.data() + 32);
  return reply;
}

CommReply CommClient::LockVariable(const std::u16string& name, const EFI_GUID& guid) {
  std::vector<std::uint8_t> after;
  return Exchange(EncodeLock(name, guid), &after);
}

CommReply CommClient::ExitBootServices() {
  std::vector<std::uint8_t> after;
  return Exchange(EncodeNotice(varcomm::kExitBootServices), &after);
}

CommReply CommClient::EnableNvLock() {
  std::vector<std::uint8_t> after;
  return Exchange(EncodeNotice(varcomm::kEnableNvLock), &after);
}

CommReply CommClient::SetProperty(const std::u16string& name, const EFI_GUID& guid,
                                  const CommVariableProperty& property) {
  std::vector<std::uint8_t> after;
  return Exchange(EncodeProperty(varcomm::kSetProperty, name, guid, property), &after);
}

CommReply CommClient::GetProperty(const std::u16string& name, const EFI_GUID& guid, CommVariableProperty* property) {
  std::vector<std::uint8_t> after;
  CommReply reply = Exchange(EncodeProperty(varcomm::kGetProperty, name, guid, CommVariableProperty{}), &after);
  if (property != nullptr) {
    property->Revision = ReadU16(after.data() + 32);
    property->Property = ReadU16(after.data() + 34);
    property->Attributes = ReadU32(after.data() + 36);
    property->MinSize = ReadU64(after.data() + 40);
    property->MaxSize = ReadU64(after.data() + 48);
  }
  return reply;
}

}  // namespace sim
