#include "smi/variable_smi_handler.h"

#include <cstring>

#include "core/phases.h"
#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "policy/variable_policy.h"
#include "services/get_next_variable_name.h"
#include "entries/get_variable_entries.h"
#include "services/query_variable_info.h"
#include "entries/set_variable_entries.h"
#include "smi/buffer_validation.h"
#include "uefi/unaligned.h"

namespace {

struct VariableSmiState {
  EFI_HANDLE DispatchHandle = nullptr;  // from the registration; none once withdrawn
};
VariableSmiState gVariableSmi;

}  // namespace

void ResetVariableSmiState() { gVariableSmi = VariableSmiState{}; }
ModuleStateRecord VariableSmiStateRecord() { return StateRecordOf(gVariableSmi); }

namespace {

// An SMRAM pool copy of bytes of the caller's buffer, released when its scope
// ends so that no return path leaks it.
class PoolCopy {
 public:
  PoolCopy() = default;
  PoolCopy(UINTN size, const VOID* source) { Take(size, source); }
  ~PoolCopy() { Release(); }
  // Replaces the copy held with a copy of size bytes of source.
  void Take(UINTN size, const VOID* source) {
    Release();
    block_ = AllocateCopy(size, source);
    size_ = size;
  }
  // Replaces the copy held with the fixed part of size bytes at buffer, whose
  // command code the dispatcher has read already: the code comes from that
  // one read and only the bytes behind it from the buffer, so no byte of the
  // request is fetched twice.
  void TakeFixed(UINTN size, const UINT8* buffer, UINT64 command) {
    Release();
    block_ = AllocatePoolBlock(size);
    if (block_ == nullptr) return;
    size_ = size;
    WriteU64(block_, command);
    std::memcpy(BytePtr(block_) + sizeof(UINT64), buffer + sizeof(UINT64), size - sizeof(UINT64));
  }
  PoolCopy(const PoolCopy&) = delete;
  PoolCopy& operator=(const PoolCopy&) = delete;
  explicit operator bool() const { return block_ != nullptr; }
  VOID* get() const { return block_; }
  // The copy of a fixed part: pool blocks are aligned for any of them.
  template <typename T>
  const T* as() const {
    return static_cast<const T*>(block_);
  }
  CHAR16* name() const { return static_cast<CHAR16*>(block_); }

 private:
  // Copies may hold secrets (the memory-overwrite key, password data): they
  // are wiped before the pool block is given back.
  void Release() {
    if (block_ != nullptr && size_ != 0) std::memset(block_, 0, size_);
    FreePoolBlock(block_);
    block_ = nullptr;
    size_ = 0;
  }
  VOID* block_ = nullptr;
  UINTN size_ = 0;
};

// The size rules of a name that lies behind a fixed part, with room bytes of
// the request left there: at least one character, whole characters, inside
// the request.
bool NameSizeFits(UINT64 nameSize, UINTN room) { return nameSize >= 2 && (nameSize & 1) == 0 && nameSize <= room; }

// The last character of the copy must be the terminator; an earlier null
// just ends the name sooner.
bool EndsWithNull(const PoolCopy& name, UINT64 nameSize) {
  return ReadU16(BytePtr(name.get()) + (nameSize - 2)) == 0;
}

// The fixed part and the name of a GetVariable or SetVariable request,
// copied into SMRAM and checked: every later size comes from these copies.
struct AccessRequest {
  PoolCopy Fixed;
  PoolCopy Name;
  UINT8* Data = nullptr;  // the data area of the buffer itself, behind the name
  const VarCommAccess* fixed() const { return Fixed.as<VarCommAccess>(); }
};

EFI_STATUS CopyAccessRequest(UINT8* buffer, UINTN length, UINT64 command, AccessRequest* request) {
  constexpr UINTN fixedSize = sizeof(VarCommAccess);
  if (length <= fixedSize) return EFI_INVALID_PARAMETER;
  request->Fixed.TakeFixed(fixedSize, buffer, command);
  if (!request->Fixed) return EFI_OUT_OF_RESOURCES;
  const VarCommAccess* fixed = request->fixed();
  const UINT64 nameSize = fixed->NameSize;
  const UINTN room = length - fixedSize;
  if (!NameSizeFits(nameSize, room) || fixed->DataSize != room - nameSize) return EFI_INVALID_PARAMETER;
  request->Name.Take(nameSize, buffer + fixedSize);
  if (!request->Name) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithNull(request->Name, nameSize)) return EFI_INVALID_PARAMETER;
  request->Data = buffer + fixedSize + nameSize;
  return EFI_SUCCESS;
}

EFI_STATUS GetVariableCommand(UINT8* buffer, UINTN length) {
  AccessRequest request;
  const EFI_STATUS copied = CopyAccessRequest(buffer, length, VarCmdGetVariable, &request);
  if (EFI_ERROR(copied)) return copied;
  const VarCommAccess* fixed = request.fixed();
  EFI_GUID guid = fixed->VendorGuid;
  UINTN dataSize = fixed->DataSize;
  UINT8* data = dataSize != 0 ? request.Data : nullptr;
  // The aligned start keeps the Attributes field 4-byte aligned.
  auto* attributes = reinterpret_cast<UINT32*>(buffer + offsetof(VarCommAccess, Attributes));
  const EFI_STATUS status = GetVariableService(request.Name.name(), &guid, attributes, &dataSize, data);
  // Also on failure: EFI_BUFFER_TOO_SMALL tells the caller the size it needs.
  WriteU64(buffer + offsetof(VarCommAccess, DataSize), dataSize);
  return status;
}

EFI_STATUS GetNextVariableNameCommand(UINT8* buffer, UINTN length) {
  constexpr UINTN fixedSize = sizeof(VarCommNextName);
  if (length <= fixedSize) return EFI_INVALID_PARAMETER;
  PoolCopy fixedCopy;
  fixedCopy.TakeFixed(fixedSize, buffer, VarCmdGetNextVariableName);
  if (!fixedCopy) return EFI_OUT_OF_RESOURCES;
  const VarCommNextName* fixed = fixedCopy.as<VarCommNextName>();
  const UINT64 nameSize = fixed->NameSize;
  if (nameSize != length - fixedSize || nameSize < 2) return EFI_INVALID_PARAMETER;
  PoolCopy name(nameSize, buffer + fixedSize);
  if (!name) return EFI_OUT_OF_RESOURCES;
  const UINTN characters = nameSize / 2;
  if (Ucs2LengthBounded(name.name(), characters) == characters) return EFI_INVALID_PARAMETER;

  UINTN size = nameSize;
  EFI_GUID guid = fixed->VendorGuid;
  const EFI_STATUS status = GetNextVariableNameService(&size, name.name(), &guid);
  if (status == EFI_SUCCESS) {
    // Only the name and its terminator go back; the rest of the area is the caller's.
    const UINTN returned = Ucs2LengthBounded(name.name(), characters);
    const UINTN bytes = (returned < characters ? returned + 1 : returned) * sizeof(CHAR16);
    std::memcpy(buffer + fixedSize, name.get(), bytes);
    std::memcpy(buffer + offsetof(VarCommNextName, VendorGuid), &guid, sizeof guid);
  }
  WriteU64(buffer + offsetof(VarCommNextName, NameSize), size);
  return status;
}

EFI_STATUS SetVariableCommand(UINT8* buffer, UINTN length) {
  AccessRequest request;
  const EFI_STATUS copied = CopyAccessRequest(buffer, length, VarCmdSetVariable, &request);
  if (EFI_ERROR(copied)) return copied;
  const VarCommAccess* fixed = request.fixed();
  const UINTN dataSize = fixed->DataSize;
  // A deletion carries no data and takes no copy.
  PoolCopy data;
  if (dataSize != 0) {
    data.Take(dataSize, request.Data);
    if (!data) return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID guid = fixed->VendorGuid;
  return SmmSetVariable(request.Name.name(), &guid, fixed->Attributes, dataSize, data.get());
}

EFI_STATUS QueryVariableInfoCommand(UINT8* buffer, UINTN length) {
  if (length != sizeof(VarCommQueryInfo)) return EFI_INVALID_PARAMETER;
  const UINT32 attributes = ReadU32(buffer + offsetof(VarCommQueryInfo, Attributes));
  // The outputs go straight into the buffer; the aligned start keeps them aligned.
  auto* maximumStorage = reinterpret_cast<UINT64*>(buffer + offsetof(VarCommQueryInfo, MaximumVariableStorageSize));
  auto* remaining = reinterpret_cast<UINT64*>(buffer + offsetof(VarCommQueryInfo, RemainingVariableStorageSize));
  auto* maximumSize = reinterpret_cast<UINT64*>(buffer + offsetof(VarCommQueryInfo, MaximumVariableSize));
  return QueryVariableInfoService(attributes, maximumStorage, remaining, maximumSize);
}

// The fixed part of type T and the name behind it, copied into SMRAM and
// checked: whole characters inside the request (filling the rest of it when
// nameFillsRequest), ending with the terminator.
template <typename T>
struct NamedRequest {
  PoolCopy Fixed;
  PoolCopy Name;
  const T* fixed() const { return Fixed.as<T>(); }
};

template <typename T>
EFI_STATUS CopyNamedRequest(UINT8* buffer, UINTN length, UINT64 command, bool nameFillsRequest,
                            NamedRequest<T>* request) {
  constexpr UINTN fixedSize = sizeof(T);
  if (length <= fixedSize) return EFI_INVALID_PARAMETER;
  request->Fixed.TakeFixed(fixedSize, buffer, command);
  if (!request->Fixed) return EFI_OUT_OF_RESOURCES;
  const UINT64 nameSize = request->fixed()->NameSize;
  const UINTN room = length - fixedSize;
  if (!NameSizeFits(nameSize, room) || (nameFillsRequest && nameSize != room)) return EFI_INVALID_PARAMETER;
  request->Name.Take(nameSize, buffer + fixedSize);
  if (!request->Name) return EFI_OUT_OF_RESOURCES;
  if (!EndsWithNull(request->Name, nameSize)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS LockVariableCommand(UINT8* buffer, UINTN length) {
  NamedRequest<VarCommLock> request;
  const EFI_STATUS copied = CopyNamedRequest(buffer, length, VarCmdLockVariable, true, &request);
  if (EFI_ERROR(copied)) return copied;
  // A malformed request is reported as such even after the lock phase began.
  if (ReadyToLock()) return EFI_ACCESS_DENIED;
  EFI_GUID guid = request.fixed()->VendorGuid;
  return RequestVariableLock(request.Name.name(), &guid);
}

EFI_STATUS ExitBootServicesCommand(UINTN length) {
  if (length != VarCommNoticeSize) return EFI_INVALID_PARAMETER;
  // The OS runs from here: what that switches (the pre-boot phase ended, the
  // setup-variable lock armed, the name index off) is the phase's own list.
  EnterRuntime();
  return EFI_SUCCESS;
}

EFI_STATUS EnableNvLockCommand(UINTN length) {
  if (length != VarCommNoticeSize) return EFI_INVALID_PARAMETER;
  return EnableNvLock();
}

EFI_STATUS SetPropertyCommand(UINT8* buffer, UINTN length) {
  // Properties are frozen from ready-to-lock on, whatever the request holds.
  if (ReadyToLock()) return EFI_ACCESS_DENIED;
  NamedRequest<VarCommProperty> request;
  const EFI_STATUS copied = CopyNamedRequest(buffer, length, VarCmdSetProperty, false, &request);
  if (EFI_ERROR(copied)) return copied;
  EFI_GUID guid = request.fixed()->VendorGuid;
  VariableProperty property = request.fixed()->Property;
  return SetVariableProperty(request.Name.name(), &guid, &property);
}

EFI_STATUS GetPropertyCommand(UINT8* buffer, UINTN length) {
  NamedRequest<VarCommProperty> request;
  const EFI_STATUS copied = CopyNamedRequest(buffer, length, VarCmdGetProperty, false, &request);
  if (EFI_ERROR(copied)) return copied;
  EFI_GUID guid = request.fixed()->VendorGuid;
  VariableProperty property{};
  const EFI_STATUS status = GetVariableProperty(request.Name.name(), &guid, &property);
  if (status == EFI_SUCCESS)
    std::memcpy(buffer + offsetof(VarCommProperty, Property), &property, sizeof property);
  return status;
}

// The command code is read here once; each command copies its fixed part
// from behind it.
EFI_STATUS RunCommand(UINT8* buffer, UINTN length) {
  switch (ReadU64(buffer)) {
    case VarCmdGetVariable:
      return GetVariableCommand(buffer, length);
    case VarCmdGetNextVariableName:
      return GetNextVariableNameCommand(buffer, length);
    case VarCmdSetVariable:
      return SetVariableCommand(buffer, length);
    case VarCmdQueryVariableInfo:
      return QueryVariableInfoCommand(buffer, length);
    case VarCmdLockVariable:
      return LockVariableCommand(buffer, length);
    case VarCmdExitBootServices:
      return ExitBootServicesCommand(length);
    case VarCmdEnableNvLock:
      return EnableNvLockCommand(length);
    case VarCmdSetProperty:
      return SetPropertyCommand(buffer, length);
    case VarCmdGetProperty:
      return GetPropertyCommand(buffer, length);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE /*dispatchHandle*/, const VOID* /*context*/, VOID* commBuffer,
                                     UINTN* commBufferSize) {
  if (commBuffer == nullptr || commBufferSize == nullptr) return EFI_SUCCESS;
  // Read once: the dispatcher's size word is not looked at again.
  const UINTN size = ReadU64(commBufferSize);
  if (!OutsideBufferUsable(commBuffer, size)) return EFI_SUCCESS;
  if (size < 8) return EFI_SUCCESS;
  const UINTN skip = (8 - (AddressOf(commBuffer) & 7)) & 7;
  const UINTN length = size - skip;
  if (length < 8) return EFI_SUCCESS;
  UINT8* buffer = BytePtr(commBuffer) + skip;
  EFI_STATUS status;
  {
    const BufferRequestScope fromOutside;
    status = RunCommand(buffer, length);
  }
  WriteU64(buffer, status);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterVariableSmiHandler() {
  if (gSmmEnv.Smst == nullptr) return EFI_NOT_READY;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = gSmmEnv.Smst->SmiHandlerRegister(&VariableSmiHandler, &VariableCommGuid, &handle);
  if (!EFI_ERROR(status)) gVariableSmi.DispatchHandle = handle;
  return status;
}

void UnregisterVariableSmiHandler() {
  if (gVariableSmi.DispatchHandle == nullptr || gSmmEnv.Smst == nullptr) return;
  gSmmEnv.Smst->SmiHandlerUnRegister(gVariableSmi.DispatchHandle);
  gVariableSmi.DispatchHandle = nullptr;
}
