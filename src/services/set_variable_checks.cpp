#include "services/set_variable_checks.h"

#include <cstring>

#include "core/phases.h"
#include "core/ucs2.h"
#include "flash/scratch_pool.h"
#include "services/var_check.h"
#include "store/nvar_record.h"
#include "store/locate_variable.h"
#include "store/store_table.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

const AttributeEntry GlobalVariableAttributes[] = {
    {u"LangCodes", 0x06},        {u"Lang", 0x07},
    {u"Timeout", 0x07},          {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},     {u"ConIn", 0x07},
    {u"ConOut", 0x07},           {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},         {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},        {u"BootOrder", 0x07},
    {u"BootNext", 0x07},         {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06}, {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},     {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06}, {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},        {u"KEK", 0x27},
    {u"PK", 0x27},               {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},       {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},        {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},       {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},       {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},  {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},     {nullptr, 0},
};

const AttributeEntry GlobalWildcardAttributes[] = {
    {u"Boot****", 0x07}, {u"Driver****", 0x07}, {u"Key****", 0x07},
    {u"SysPrep****", 0x07}, {u"PlatformRecovery****", 0x06}, {nullptr, 0},
};

const AttributeEntry SecurityDatabaseAttributes[] = {
    {u"db", 0x27}, {u"dbx", 0x27}, {u"dbt", 0x27}, {u"dbr", 0x27}, {nullptr, 0},
};

bool MatchesAttributeEntry(const AttributeEntry* table, const CHAR16* name, UINT32 attributes) {
  for (const AttributeEntry* row = table; row->Name != nullptr; ++row)
    if (row->Attributes == attributes && Ucs2Equal(row->Name, name)) return true;
  return false;
}

bool CheckGlobalVariableAttributes(const CHAR16* name, UINT32 attributes) {
  if (MatchesAttributeEntry(GlobalVariableAttributes, name, attributes)) return true;
  const UINTN length = Ucs2Length(name);
  if (length <= 4) return false;
  for (const AttributeEntry* row = GlobalWildcardAttributes; row->Name != nullptr; ++row) {
    if (row->Attributes != attributes) continue;
    const NumberedMatch match = MatchNumberedName(row->Name, name);
    if (match == NumberedMatch::Other) continue;
    return match == NumberedMatch::Match;
  }
  return false;
}

namespace {

bool IsHardwareErrorRecordName(const CHAR16* name) {
  static constexpr CHAR16 kPrefix[] = u"HwErrRec";
  if (Ucs2LengthBounded(name, 13) != 12) return false;
  for (UINTN i = 0; i < 8; ++i)
    if (CharAt(name, i) != kPrefix[i]) return false;
  for (UINTN i = 8; i < 12; ++i)
    if (!IsHexDigit(CharAt(name, i))) return false;
  return true;
}

// Size of the time stamp in front of the certificate of a time-based write;
// the certificate's length is the u32 right behind it.
constexpr UINTN kAuth2TimeStampSize = 16;
constexpr UINTN kAuth2LengthFieldSize = 4;

}  // namespace

EFI_STATUS CheckSetVariableArguments(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                     const VOID* data) {
  if (name == nullptr || CharAt(name, 0) == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~EFI_VARIABLE_ATTRIBUTES_MASK) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS CheckSetVariableShape(UINT32 attributes, UINTN dataSize) {
  if (dataSize > SetVariableMaxDataSize) return EFI_OUT_OF_RESOURCES;
  // An append never deletes, whatever its size; without boot-service access
  // it names an attribute set no variable can have.
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS CheckRequest(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const UINT32 requested = attributes;
  const EFI_STATUS arguments = CheckSetVariableArguments(name, guid, attributes, dataSize, data);
  if (EFI_ERROR(arguments)) return arguments;
  if (AtRuntime() && attributes != 0) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if (EnforceRuntimeAccess() && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)
      return EFI_INVALID_PARAMETER;
  }

  const bool appendWrite = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && attributes != 0 &&
                           (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  const bool writes = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || dataSize != 0;
  if (writes && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    attributes &= ~EFI_VARIABLE_APPEND_WRITE;
    if (*guid == GlobalVariableGuid) {
      if (!CheckGlobalVariableAttributes(name, attributes)) return EFI_INVALID_PARAMETER;
    } else if (*guid == ImageSecurityDatabaseGuid) {
      if (!MatchesAttributeEntry(SecurityDatabaseAttributes, name, attributes)) return EFI_INVALID_PARAMETER;
    } else if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
      if (!(*guid == HardwareErrorVariableGuid) || !IsHardwareErrorRecordName(name)) return EFI_INVALID_PARAMETER;
    }
  }

  // A time-based write is checked on its payload, behind the descriptor. A
  // descriptor that does not fit inside the data is passed on whole, so
  // nothing outside the data is read; the authentication step refuses it.
  VOID* checkData = data;
  UINTN checkSize = dataSize;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
      dataSize >= kAuth2TimeStampSize + kAuth2LengthFieldSize) {
    const UINT64 descriptor = kAuth2TimeStampSize + static_cast<UINT64>(ReadU32(BytePtr(data) + kAuth2TimeStampSize));
    if (descriptor <= dataSize) {
      checkData = BytePtr(data) + descriptor;
      checkSize = dataSize - descriptor;
    }
  }
  // An append is checked as the variable it leaves: the current data
  // followed by the new piece. Checked on the piece alone, an append of no
  // data would pass as a deletion, and size limits would see only the piece.
  UINT8* appended = nullptr;
  if (appendWrite) {
    UINTN nameSize = 0;
    UINT8* head = nullptr;
    UINT8* chainEnd = nullptr;
    VariableStore* holder = nullptr;
    UINTN currentSize = 0;
    const UINT8* current = nullptr;
    if (LocateVariable(name, guid, &nameSize, &head, &chainEnd, &holder, nullptr, nullptr, nullptr))
      current = LocateData(chainEnd != nullptr ? chainEnd : head, nameSize, holder, &currentSize);
    if (current != nullptr && currentSize != 0) {
      const UINT64 total = static_cast<UINT64>(currentSize) + checkSize;
      appended = AcquireScratch(static_cast<UINTN>(total));
      if (appended == nullptr) return EFI_OUT_OF_RESOURCES;
      std::memcpy(appended, current, currentSize);
      if (checkSize != 0) std::memcpy(appended + currentSize, checkData, checkSize);
      checkData = appended;
      checkSize = static_cast<UINTN>(total);
    }
  }
  // An append that leaves no data keeps its append bit for the checks: without
  // it, a size of 0 would read as a deletion and pass attributes that the
  // same append to a variable with data is refused for.
  const UINT32 checkAttributes = appendWrite && checkSize == 0 ? attributes | EFI_VARIABLE_APPEND_WRITE : attributes;
  const UINTN mode = (ReadyToLock() && UntrustedCaller()) ? CheckModeStrict : CheckModeRelaxed;
  EFI_STATUS status = RunSetVariableChecks(name, guid, checkAttributes, checkSize, checkData, mode);
  if (appended != nullptr) ReleaseScratch(appended);
  if (status != EFI_NOT_READY && EFI_ERROR(status)) return status;
  return CheckSetVariableShape(requested, dataSize);
}

}  // namespace

RequestCheck CheckSetVariableRequest(const SetVariableRequest& request) {
  const EFI_STATUS status =
      CheckRequest(request.Name, request.Guid, request.Attributes, request.DataSize, request.Data);
  return RequestCheck(status, request, true);
}

EFI_STATUS CheckSetVariableRequest(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  return CheckRequest(name, guid, attributes, dataSize, data);
}
