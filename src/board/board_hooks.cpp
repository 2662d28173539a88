#include "board/board_hooks.h"

#include <cstring>

#include "board/board_settings.h"
#include "board/secret_bytes.h"
#include "core/phases.h"
#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "services/get_variable.h"

namespace {

constexpr EFI_GUID kOcmrGuid = MakeGuid("A3A3B874-7636-4182-BA1E-F52C584494E3");

constexpr UINTN kFlagTableReadSize = 2;
// Room for the read, not a required length: 82 bytes (1 + 81) are enough for the substitution.
constexpr UINTN kSavedStoreReadSize = 163;
constexpr UINTN kBoardFlagTableReadSize = 33;
constexpr UINTN kBoardItemControlSize = 31;
// Non-volatile with boot-service and runtime access; a fixed answer, since the saved copy's own
// attributes are not asked for.
constexpr UINT32 kSubstitutedStoreAttributes = 0x07;
constexpr UINT32 kDroppedBootFlow = 6;

// Looked up afresh on each call, so a null result only means the service has no table entry at
// this moment.
SETUP_ITEM_SERVICE* SetupItems() { return static_cast<SETUP_ITEM_SERVICE*>(FindSmmConfigTable(SetupItemServiceGuid)); }

bool Is(const CHAR16* name, const EFI_GUID* guid, const CHAR16* expectedName, const EFI_GUID& expectedGuid) {
  return GuidBytesEqual(guid, &expectedGuid) && Ucs2Equal(name, expectedName);
}

// A controlling variable through the core (the runtime filter applies: these
// serve the caller). True only when the read succeeded and covers need bytes.
bool ReadControl(const CHAR16* name, const EFI_GUID& guid, UINT8* buffer, UINTN readSize, UINTN need,
                 UINT32* attributes = nullptr) {
  EFI_GUID g = guid;
  // Goes in as the buffer's capacity and comes back as the stored length, which is what need is
  // compared with.
  UINTN size = readSize;
  // The core only reads the name.
  return GetVariableCore(const_cast<CHAR16*>(name), &g, attributes, &size, buffer) == EFI_SUCCESS && size >= need;
}

// The answer of a substitution of fixed bytes into the caller's area.
EFI_STATUS Substitute(UINTN* dataSize, VOID* data, const UINT8* source, UINTN size) {
  // Tested before the copy, so a caller offering 10 bytes for an 81-byte answer gets 81 back in
  // *dataSize and can retry with a larger area.
  if (*dataSize < size) {
    *dataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, source, size);
  *dataSize = size;
  return EFI_SUCCESS;
}

}  // namespace

// One variable has several rows, so the hooks scan the whole table instead of stopping at a match.
// With fewer rows than SetupItemRowCount, the rest would be zero rows with a null Name that the
// loops still visit.
const SetupItemRow SetupItemTable[SetupItemRowCount] = {
    {0x8000000000007015, kOcmrGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 537, 1},
    {0x8000000000007016, kOcmrGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 536, 1},
    {0x8000000000007001, SaSetupGuid, u"SaSetup", 250, 1},
    {0x8000000000007002, SaSetupGuid, u"SaSetup", 1001, 1},
    {0x8000000000007003, SaSetupGuid, u"SaSetup", 251, 31},
    {0x8000000000007004, SaSetupGuid, u"SaSetup", 282, 31},
    {0x8000000000007005, SaSetupGuid, u"SaSetup", 313, 31},
    {0x8000000100007006, BoardSetupGuid, u"Setup", 3269, 1},
    {0x8000000100007007, BoardSetupGuid, u"Setup", 3223, 1},
    {0x8000000000007011, BoardSetupGuid, u"Setup", 3300, 1},
    {0x8000000000007012, BoardSetupGuid, u"Setup", 3301, 1},
    {0x8000000000007013, BoardSetupGuid, u"Setup", 3302, 1},
    {0x8000000000007014, BoardSetupGuid, u"Setup", 3303, 1},
    {0x8000000000007019, BoardSetupGuid, u"Setup", 3304, 1},
    {0x8000000000007017, BoardSetupGuid, u"Setup", 3306, 1},
    {0x8000000000007018, BoardSetupGuid, u"Setup", 2812, 1},
};

HookVerdict SetupItemOverlayHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  SETUP_ITEM_SERVICE* service = SetupItems();
  if (service == nullptr || service->GetItem == nullptr) return HookVerdict::PassOn();
  bool read = false;
  bool overlaid = false;
  UINTN sizeRead = 0;
  for (const SetupItemRow& row : SetupItemTable) {
    if (!Is(name, guid, row.Name, row.Guid)) continue;
    if (!read) {
      // Read with a copy of the size: a failed read leaves the caller's
      // arguments as they came, and the rest of the chain answers with the
      // area the caller offered (not the size the failed read reported).
      UINTN size = *dataSize;
      if (GetVariableCore(name, guid, attributes, &size, data) != EFI_SUCCESS) return HookVerdict::PassOn();
      *dataSize = size;
      sizeRead = size;
      read = true;
    }
    UINT64 id = row.ItemId;
    VOID* bytes = nullptr;
    UINTN width = 0;
    if (EFI_ERROR(service->GetItem(&id, &bytes, &width)) || bytes == nullptr) continue;
    if (width != row.Width || row.Offset + row.Width > sizeRead) continue;
    std::memcpy(static_cast<UINT8*>(data) + row.Offset, bytes, row.Width);
    overlaid = true;
  }
  return overlaid ? HookVerdict::Done(EFI_SUCCESS) : HookVerdict::PassOn();
}

HookVerdict BoardItemSubstituteHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (data == nullptr || !Is(name, guid, u"SIBoardItemControl", BoardItemControlGuid)) return HookVerdict::PassOn();
  UINT8 table[kBoardFlagTableReadSize] = {};
  UINT32 tableAttributes = 0;
  if (!ReadControl(u"SIBoardFlagTable", BoardFlagTableGuid, table, sizeof table, sizeof table, &tableAttributes) ||
      table[1] == 0)
    return HookVerdict::PassOn();
  const EFI_STATUS status = Substitute(dataSize, data, table + 2, kBoardItemControlSize);
  if (status == EFI_SUCCESS && attributes != nullptr) {
    // The stored variable's own attributes, so that writing back what was
    // read keeps them; without one, those of the table the bytes come from.
    UINT32 stored = 0;
    UINTN probe = 0;
    const EFI_STATUS found = GetVariableCore(name, guid, &stored, &probe, nullptr);
    *attributes = found == EFI_SUCCESS || found == EFI_BUFFER_TOO_SMALL ? stored : tableAttributes;
  }
  return HookVerdict::Done(status);
}

HookVerdict PasswordStoreSubstituteHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                        VOID* data) {
  const bool store = Is(name, guid, u"QELKIVSetup", PasswordStoreGuid);
  // The stored form of a password is the password XORed with a constant the
  // setup browser shares: whoever reads it has the password. Nobody reads
  // it once the OS runs (this driver's own checks read past the hooks).
  if (AtRuntime() && (store || Is(name, guid, u"SaveQELKIVSetup", SavedPasswordStoreGuid)))
    return HookVerdict::Done(EFI_NOT_FOUND);
  if (data == nullptr || !store) return HookVerdict::PassOn();
  UINT8 flags[kFlagTableReadSize] = {};
  if (!ReadControl(u"ZORVPSWFlagTable", PasswordFlagTableGuid, flags, sizeof flags, 1) || flags[0] == 0)
    return HookVerdict::PassOn();
  UINT8 saved[kSavedStoreReadSize] = {};
  if (!ReadControl(u"SaveQELKIVSetup", SavedPasswordStoreGuid, saved, sizeof saved, 1 + PasswordStoreReadSize))
    return HookVerdict::PassOn();
  const EFI_STATUS status = Substitute(dataSize, data, saved + 1, PasswordStoreReadSize);
  if (attributes != nullptr) *attributes = kSubstitutedStoreAttributes;
  WipeSecret(saved, sizeof saved);
  return HookVerdict::Done(status);
}

HookVerdict BootFlowFilterHook(const CheckedRequest& request, const RequestWriter&) {
  const VOID* data = request.Data();
  if (data == nullptr || !Is(request.Name(), request.Guid(), u"BootFlow", BootFlowGuid)) return HookVerdict::PassOn();
  UINT8 control[kBoardItemControlSize] = {};
  if (!ReadControl(u"SIBoardItemControl", BoardItemControlGuid, control, sizeof control, 2))
    return HookVerdict::PassOn();
  if (control[0] != 1 || control[1] != 0 || request.DataSize() < sizeof(UINT32)) return HookVerdict::PassOn();
  UINT32 value;
  std::memcpy(&value, data, sizeof value);
  return value == kDroppedBootFlow ? HookVerdict::Done(EFI_SUCCESS) : HookVerdict::PassOn();
}

HookVerdict SetupItemPushHook(const SetVariableRequest& request, EFI_STATUS result) {
  const CHAR16* name = request.Name;
  const EFI_GUID* guid = request.Guid;
  const UINTN dataSize = request.DataSize;
  VOID* data = request.Data;
  if (EFI_ERROR(result) || name == nullptr || guid == nullptr) return HookVerdict::PassOn();
  SETUP_ITEM_SERVICE* service = SetupItems();
  if (service == nullptr || service->SetItem == nullptr) return HookVerdict::PassOn();
  for (const SetupItemRow& row : SetupItemTable) {
    if (data == nullptr || !Is(name, guid, row.Name, row.Guid) || row.Offset + row.Width > dataSize) continue;
    UINT64 id = row.ItemId;
    if (service->SetItem(&id, static_cast<UINT8*>(data) + row.Offset, row.Width) == EFI_WRITE_PROTECTED &&
        service->GetItem != nullptr) {
      VOID* bytes = nullptr;
      UINTN width = 0;
      id = row.ItemId;
      service->GetItem(&id, &bytes, &width);
    }
  }
  return HookVerdict::Done(EFI_SUCCESS);
}
