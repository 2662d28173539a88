#include "flash/defaults.h"

#include <cstring>

#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "flash/defaults_table.h"
#include "flash/flash_interface.h"
#include "flash/reclaim.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "uefi/firmware_volume2.h"

namespace {

EFI_GUID gFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

}  // namespace

EFI_STATUS OpenMainStore(NvStoreDescriptor* descriptor) {
  VariableStore* main = MainStoreAsOpened();
  EFI_STATUS status = OpenFlashStore(descriptor, main);
  if (EFI_ERROR(status)) return status;
  // A restore compares used sizes, so the store's end must be known before it.
  ScanStoreEnd(main);
  // Taken despite a damaged volume header: with a second area the store is
  // compacted into it at once, under a sound header, and the damaged area is
  // superseded. A single area keeps it until its next rewrite.
  if (gFlashStoreState.SalvagedArea != 0 && main->Interface == &gFlashStore.Ops && !RewritesInPlace(main->Interface)) {
    VariableStore temp{};
    if (!EFI_ERROR(BuildCompactedImage(main, nullptr, nullptr, &temp, nullptr))) {
      CommitCompactedImage(main, &temp);
      ReleaseTempStore(&temp);
    }
  }

  bool fromFirmware = false;
  VariableStore probe;
  if (OpenDefaultsStore(StdDefaultsName, main, &probe) == nullptr) {
    gStores.StoreConfigFlags |= ConfigRestoreDefaults;
    fromFirmware = true;
  }
  if ((gStores.StoreConfigFlags & ConfigRestoreDefaults) != 0) {
    RestoreDefaults(main, fromFirmware, RestoreKeepUndefaulted | RestoreKeepPreserved);
    gStores.StoreConfigFlags &= ~ConfigRestoreDefaults;
    if (descriptor != nullptr) descriptor->ConfigFlags &= ~ConfigRestoreDefaults;
  }
  BuildStoreTable(main);
  return EFI_SUCCESS;
}

EFI_STATUS RestoreDefaults(VariableStore* store, bool fromFirmware, UINT32 mode) {
  ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_DEFAULTS_APPLIED);
  VariableStore temp;
  EFI_STATUS status = CreateTempStore(&temp, store->Size, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) return status;
  // The area header is carried over unchanged, so the scratch image has the same layout as the
  // store it may replace.
  std::memcpy(temp.Begin, store->Begin, store->HeaderSize);

  VOID* fileImage = nullptr;
  VariableStore fileStore{};
  VariableStore* source = store;
  if (fromFirmware) {
    UINTN fileSize = 0;
    if (EFI_ERROR(ReadDefaultsFile(&fileImage, &fileSize))) {
      ReleaseTempStore(&temp);
      return EFI_SUCCESS;
    }
    fileStore.Begin = static_cast<UINT8*>(fileImage);
    fileStore.Size = fileSize;
    fileStore.StoreFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
    // The section has no area header; its records start at the first byte.
    fileStore.HeaderSize = 0;
    fileStore.Interface = nullptr;
    InitStoreDescriptor(&fileStore);
    source = &fileStore;
  }

  // An image the source lacks is no error; one whose data cannot be located
  // ends the restore.
  CopyOutcome copied = CopyOutcome::Copied;
  // The two images go in first and from the source alone. KeepForDefaults refuses them later, so
  // the store's old copies do not come along as well.
  status = CopyVariable(StdDefaultsName, &DefaultsGuid, source, &temp, &copied);
  if (!EFI_ERROR(status) && copied == CopyOutcome::Unreadable) status = EFI_ABORTED;
  if (!EFI_ERROR(status)) {
    status = CopyVariable(MfgDefaultsName, &DefaultsGuid, source, &temp, &copied);
    if (!EFI_ERROR(status) && copied == CopyOutcome::Unreadable) status = EFI_ABORTED;
  }
  if (!EFI_ERROR(status)) {
    VariableStore defaults;
    // If the source has no "StdDefaults", Defaults is null, and RestoreKeepUndefaulted then keeps
    // every variable except the images.
    RestoreContext context{OpenDefaultsStore(StdDefaultsName, source, &defaults), mode};
    status = CopyVariables(store, &temp, KeepForDefaults, &context,
                           (mode & RestoreKeepPreserved) != 0 ? RunDefaultPostCopyHooks : nullptr);
  }
  // Freed only after the copying, since both the source records and the defaults lookups read from
  // this buffer.
  if (fileImage != nullptr) FreePoolBlock(fileImage);

  EFI_STATUS result = status;
  // A scratch store without records is not committed, so the store is not replaced by an empty
  // one.
  if (!EFI_ERROR(status) && temp.UsedEnd > temp.FirstRecord) {
    // Equal used lengths count as no change only when the store was its own source, which spares a
    // needless rewrite. Content from the file is committed even at equal length.
    const bool unchanged = source == store && (temp.UsedEnd - temp.Begin) == (store->UsedEnd - store->Begin);
    if (!unchanged) result = CommitCompactedImage(store, &temp);
  }
  ReleaseTempStore(&temp);
  return result;
}

bool KeepForDefaults(const VOID* context, const CHAR16* name, const EFI_GUID* guid) {
  if (IsDefaultsVariable(name, guid)) return false;
  // Without a context everything but the two images is kept.
  if (context == nullptr) return true;
  const auto* ctx = static_cast<const RestoreContext*>(context);
  if ((ctx->Mode & RestoreKeepUndefaulted) != 0 &&
      (ctx->Defaults == nullptr || FindInStore(name, guid, nullptr, ctx->Defaults) == nullptr))
    return true;
  // With both mode bits set, a variable that has a default gets here and survives only if a hook
  // accepts it. With mode 0 nothing survives.
  if ((ctx->Mode & RestoreKeepPreserved) != 0) return AnyHookAccepts(MergeKeepHooks, name, guid);
  return false;
}

EFI_STATUS ReadDefaultsFile(VOID** image, UINTN* size) {
  if (size == nullptr || image == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gSmmEnv.BootServices;
  if (bs == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gFv2Guid, nullptr, &count, &handles)) || handles == nullptr)
    return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gFv2Guid, reinterpret_cast<VOID**>(&fv))) || fv == nullptr)
      continue;
    // Null on each pass, which asks ReadSection to allocate the buffer itself.
    VOID* buffer = nullptr;
    UINTN bufferSize = 0;
    UINT32 authentication = 0;
    // Compared with EFI_SUCCESS because a warning status, such as one for a truncated read, would
    // pass EFI_ERROR.
    if (fv->ReadSection(fv, &DefaultsFileGuid, DefaultsFileSectionType, 0, &buffer, &bufferSize,
                        &authentication) == EFI_SUCCESS &&
        buffer != nullptr) {
      *image = buffer;
      *size = bufferSize;
      result = EFI_SUCCESS;
      break;
    }
  }
  // Only the handle list is freed here; the section buffer now belongs to the caller.
  bs->FreePool(handles);
  return result;
}
