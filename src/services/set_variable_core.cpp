#include "services/set_variable_core.h"

#include <cstring>

#include "auth/authenticated_write.h"
#include "auth/secure_boot_variables.h"
#include "core/phases.h"
#include "core/ucs2.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "services/get_next_variable_name.h"
#include "store/record_commit.h"
#include "store/record_writer.h"
#include "store/torn_tail.h"
#include "services/set_variable_checks.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/locate_variable.h"
#include "store/store_table.h"
#include "uefi/attributes.h"

namespace {

constexpr CHAR16 PlatformLangName[] = u"PlatformLang";
// A lookup is repeated once after a reload; a second reload in a row means
// the store cannot be trusted.
constexpr int LookupPasses = 2;

// The working values of one request.
struct Request {
  CHAR16* Name;
  EFI_GUID* Guid;
  UINT32 Attributes;
  UINTN DataSize;
  VOID* Data;
  // The rules that bind callers (off for the firmware's reports of its own
  // state): the runtime-access rules for stored variables and for volatile
  // deletions.
  bool CallerRules;

  UINT8* LiveRecord = nullptr;  // head of the current variable in a writable store
  UINT8* LiveLast = nullptr;
  VariableStore* LiveStore = nullptr;
  UINTN LiveNameSize = 0;
  UINT8* FirstRecord = nullptr;  // visible head, possibly in a defaults image
  VariableStore* FirstStore = nullptr;
  const UINT8* OldData = nullptr;
  UINTN OldSize = 0;
  VariableStore* Target = nullptr;
  AuthState Auth = {};
  bool TailClean = false;
  UINTN EffectiveSize = 0;
  bool IsDefaultsImage = false;
};

bool HasBit(UINT32 attributes, UINT32 bit) { return (attributes & bit) != 0; }

VariableStore* StoreSelectedBy(UINT32 attributes) {
  return HasBit(attributes, EFI_VARIABLE_NON_VOLATILE) ? gStores.MainStore : gStores.VolatileStore;
}

// One lookup: the variable as the stores show it now, and the store to write.
EFI_STATUS Lookup(Request* r) {
  UINTN visibleNameSize = 0;
  LocateVariable(r->Name, r->Guid, &visibleNameSize, &r->FirstRecord, nullptr, &r->FirstStore, &r->LiveRecord,
                 &r->LiveLast, &r->LiveStore);
  r->Auth = AuthState{};
  r->OldData = nullptr;
  r->OldSize = 0;
  r->LiveNameSize = 0;

  if (r->LiveRecord != nullptr) {
    if (r->CallerRules && RuntimeOnly() && (RecordFlags(r->LiveRecord) & RuntimeAccess) == 0)
      return EFI_INVALID_PARAMETER;
    // A variable never moves between the non-volatile and the volatile store.
    if (HasBit(r->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS) && r->LiveStore != StoreSelectedBy(r->Attributes))
      return EFI_INVALID_PARAMETER;
    ReadAuthState(r->LiveRecord, r->LiveStore, &r->Auth);
    r->LiveNameSize = StoredNameSize(r->LiveRecord);
    if (r->LiveLast == nullptr) r->LiveLast = r->LiveRecord;
    r->OldData = LocateData(r->LiveLast, r->LiveNameSize, r->LiveStore, &r->OldSize);
    if (r->OldData == nullptr) r->OldSize = 0;
    r->Target = r->LiveStore;
    return EFI_SUCCESS;
  }

  if (r->FirstRecord != nullptr) {
    // Only a defaults image holds it, and defaults are non-volatile.
    if ((r->Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) ==
        EFI_VARIABLE_BOOTSERVICE_ACCESS)
      return EFI_INVALID_PARAMETER;
    ReadAuthState(r->FirstRecord, r->FirstStore, &r->Auth);
    r->OldData = LocateData(r->FirstRecord, visibleNameSize, r->FirstStore, &r->OldSize);
    if (r->OldData == nullptr) r->OldSize = 0;
  }
  r->Target = StoreSelectedBy(r->Attributes);
  if (r->Target == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool FitsOneRecord(const Request& r) {
  const bool append = HasBit(r.Attributes, EFI_VARIABLE_APPEND_WRITE);
  const UINTN kept = append ? r.OldSize : 0;
  if (r.EffectiveSize > NvarMaxSize || kept > NvarMaxSize) return false;
  const UINT8* form = r.LiveRecord;  // a compaction keeps the head's GUID form
  return FullRecordSize(r.Name, r.Guid, r.Attributes & ~EFI_VARIABLE_APPEND_WRITE, r.EffectiveSize + kept, r.Target,
                        form) != 0;
}

bool IsWrite(const Request& r) {
  return (HasBit(r.Attributes, EFI_VARIABLE_APPEND_WRITE) || r.EffectiveSize != 0) &&
         HasBit(r.Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

EFI_STATUS Delete(Request* r) {
  if (r->LiveRecord == nullptr) return EFI_NOT_FOUND;  // a default alone cannot be deleted
  VariableStore* target = r->Target;
  if (r->CallerRules && AtRuntime() && (target->StoreFlags & StoreNonVolatile) == 0)
    return EFI_INVALID_PARAMETER;
  if (r->IsDefaultsImage) return EFI_WRITE_PROTECTED;
  const EFI_STATUS status = CommitDeletion(target, r->LiveRecord);
  if (EFI_ERROR(status)) return status;
  if (r->FirstStore == target) IndexOnDelete(r->Name, r->Guid, target);
  return EFI_SUCCESS;
}

// After a defaults image changed, the stores that read it are reopened.
void AfterDefaultsImageChange() {
  ReopenDefaultsStores();
  RebuildNameIndex();
}

// The variable a compaction leaves out because the pending write replaces it.
struct PendingWrite {
  const CHAR16* Name;
  const EFI_GUID* Guid;
};

bool NotThePendingVariable(const VOID* argument, const CHAR16* name, const EFI_GUID* guid) {
  const auto* pending = static_cast<const PendingWrite*>(argument);
  return !(GuidBytesEqual(guid, pending->Guid) && Ucs2Equal(name, pending->Name));
}

// Compacts the target store with the write applied to the compacted image:
// every other live variable is copied, the pending one is written last (an
// append as the old data followed by the new). A write that does not fit
// even then changes nothing: no other variable is ever dropped to make room.
// previous is the failure of the direct write that led here, if there was one.
EFI_STATUS Reclaim(Request* r, bool hasPrevious, EFI_STATUS previous) {
  VariableStore* target = r->Target;
  const PendingWrite pending{r->Name, r->Guid};
  const VOID* prefix = HasBit(r->Attributes, EFI_VARIABLE_APPEND_WRITE) ? r->OldData : nullptr;
  const UINTN prefixSize = prefix != nullptr ? r->OldSize : 0;

  VariableStore temp{};
  EFI_STATUS status = BuildCompactedImage(target, NotThePendingVariable, &pending, &temp, nullptr);
  if (EFI_ERROR(status)) {
    status = hasPrevious ? previous : status;
  } else {
    status = WriteNewRecord(r->Name, r->Guid, r->Attributes, r->EffectiveSize, r->Data, &temp, nullptr, &r->Auth,
                            prefix, prefixSize);
    if (!EFI_ERROR(status)) {
      status = CommitCompactedImage(target, &temp);
      ReleaseTempStore(&temp);
      if (!EFI_ERROR(status)) return EFI_SUCCESS;
    } else {
      ReleaseTempStore(&temp);
    }
  }
  // The store image was never edited to steer the copy; a failed commit has
  // read the current area back. The re-check settles any other difference.
  ResyncStore(target);
  return status;
}

// Whether the write can go to the target's tail as it is: clean, or made so by
// stepping over a record a cut tore there (only once the write is decided,
// so a refused request programs nothing).
bool TailReady(Request* r) { return r->TailClean || (r->TailClean = MendTornTail(r->Target)); }

// A direct write that found no room, or failed and left the tail damaged,
// is retried by compaction; any other result stands.
EFI_STATUS AfterDirectWrite(Request* r, EFI_STATUS result) {
  if (result == EFI_OUT_OF_RESOURCES || (result == EFI_DEVICE_ERROR && !StoreTailIsClean(r->Target)))
    return Reclaim(r, true, result);
  // A write can fail after all of its bytes landed (the device reports an
  // error on the last program): the record is then complete and live, and
  // the index, which only learns of successful writes, must not keep
  // answering that the variable is absent or elsewhere.
  if (result == EFI_DEVICE_ERROR) RebuildNameIndex();
  return result;
}

// Whether a defaults image that the platform searches ahead of the store to
// be written holds the variable: every value written there would stay
// hidden behind the default, so such a write is refused rather than
// acknowledged and never read back.
bool HiddenByDefaultAhead(const Request& r) {
  if (r.FirstStore == nullptr || r.FirstStore == r.Target || (r.FirstStore->StoreFlags & StoreDefaults) == 0)
    return false;
  return StoreIndexOf(r.FirstStore) < StoreIndexOf(r.Target);
}

EFI_STATUS Update(Request* r) {
  if (r->IsDefaultsImage) {
    // An image is replaced whole. An append would leave the stored image
    // followed by the new bytes, while the check sees only those: the image
    // of its own bytes passes and doubles it, again and again, until the
    // store is full of an image that cannot be deleted.
    if (HasBit(r->Attributes, EFI_VARIABLE_APPEND_WRITE)) return EFI_ACCESS_DENIED;
    EFI_STATUS status = CheckDefaultsImageUpdate(r->Name, r->EffectiveSize, r->Data);
    if (EFI_ERROR(status)) return status;
  }
  // The attributes must agree with the variable whichever path the write
  // takes: a damaged tail goes straight to compaction.
  if (!UpdateAttributesAgree(r->LiveRecord, r->LiveStore, r->Attributes)) return EFI_INVALID_PARAMETER;
  if (HiddenByDefaultAhead(*r)) return EFI_WRITE_PROTECTED;
  if (!TailReady(r)) return Reclaim(r, false, EFI_SUCCESS);
  VariableStore* target = r->Target;
  if (target->Interface == nullptr) return EFI_UNSUPPORTED;
  const EFI_STATUS result = WriteUpdateRecord(r->LiveRecord, r->LiveNameSize, r->Attributes, r->EffectiveSize,
                                              r->Data, r->LiveLast, &r->Auth, target);
  if (result == EFI_SUCCESS && r->IsDefaultsImage) AfterDefaultsImageChange();
  return AfterDirectWrite(r, result);
}

EFI_STATUS Create(Request* r) {
  // Defaults images come only from the firmware's defaults file, which
  // start-up takes into the store. One a caller created would be compared
  // with nothing, and would choose every default, the Secure Boot keys and
  // mode bytes among them, for good: it cannot be deleted.
  if (r->IsDefaultsImage) return EFI_WRITE_PROTECTED;
  // A variable a defaults image holds keeps the default's attributes, as an
  // ordinary variable keeps its own.
  if (r->FirstRecord != nullptr && !UpdateAttributesAgree(r->FirstRecord, r->FirstStore, r->Attributes))
    return EFI_INVALID_PARAMETER;
  const bool append = HasBit(r->Attributes, EFI_VARIABLE_APPEND_WRITE);
  // Writing a variable's default as its value changes nothing a reader sees.
  if (r->OldData != nullptr && !append && r->OldSize == r->EffectiveSize &&
      (r->OldSize == 0 || std::memcmp(r->OldData, r->Data, r->OldSize) == 0))
    return EFI_SUCCESS;
  if (HiddenByDefaultAhead(*r)) return EFI_WRITE_PROTECTED;
  if (!TailReady(r)) return Reclaim(r, false, EFI_SUCCESS);
  VariableStore* target = r->Target;
  // An append to a default starts from the default's data, as the
  // compaction path does.
  const VOID* prefix = append ? r->OldData : nullptr;
  const EFI_STATUS result = WriteNewRecord(r->Name, r->Guid, r->Attributes, r->EffectiveSize, r->Data, target,
                                           nullptr, &r->Auth, prefix, prefix != nullptr ? r->OldSize : 0);
  if (result == EFI_SUCCESS) {
    UINT8* record = target->UsedEnd - target->LastWriteSize;
    if (r->IsDefaultsImage) {
      AfterDefaultsImageChange();
    } else if (r->FirstRecord != nullptr) {
      // The index follows the store search: a defaults image searched ahead
      // of the main store keeps the entry by itself.
      IndexUpdate(record, target);
    } else {
      IndexAdd(record, target);
    }
  }
  return AfterDirectWrite(r, result);
}

// The request as the checks passed it.
EFI_STATUS Apply(Request& r) {
  CHAR16* name = r.Name;
  EFI_GUID* guid = r.Guid;
  const UINT32 attributes = r.Attributes;
  EFI_STATUS status = EFI_SUCCESS;
  for (int pass = 1;; ++pass) {
    status = Lookup(&r);
    if (EFI_ERROR(status)) return status;
    SyncOutcome synced = SyncOutcome::InSync;
    status = ResyncStore(r.Target, &synced);
    if (EFI_ERROR(status)) return status;
    if (synced == SyncOutcome::InSync) break;
    // Reloaded: the records found may have moved.
    if (pass == LookupPasses) return EFI_DEVICE_ERROR;
  }

  r.TailClean = StoreTailIsClean(r.Target);

  const UINTN maxChars = static_cast<UINTN>(r.Target->Size / sizeof(CHAR16));
  const UINTN chars = Ucs2LengthBounded(name, maxChars);
  if (chars == maxChars || (chars + 1) * sizeof(CHAR16) > r.Target->Size) return EFI_OUT_OF_RESOURCES;

  AuthOutcome verified = AuthOutcome::Store;
  status = VerifyAuthenticatedWrite(name, guid, &r.Attributes, &r.Data, &r.DataSize, const_cast<UINT8*>(r.OldData),
                                    r.OldSize, &r.Auth, &verified);
  if (EFI_ERROR(status)) return status;
  if (verified == AuthOutcome::NothingNew) return EFI_SUCCESS;

  r.EffectiveSize = attributes == 0 ? 0 : r.DataSize;
  r.IsDefaultsImage = IsDefaultsVariable(name, guid);

  if (!IsWrite(r)) return Delete(&r);
  // Appending nothing changes nothing, unless it brings a newer time stamp:
  // then a record of the data as they are carries it.
  if (HasBit(r.Attributes, EFI_VARIABLE_APPEND_WRITE) && r.EffectiveSize == 0 &&
      verified != AuthOutcome::TimeStampOnly)
    return EFI_SUCCESS;
  // The variable as it will be must fit one record, since a compaction
  // rewrites it as one: an append that grows a chain beyond that is refused
  // before anything is written.
  if (!FitsOneRecord(r)) return EFI_OUT_OF_RESOURCES;
  return r.LiveRecord != nullptr ? Update(&r) : Create(&r);
}

}  // namespace

EFI_STATUS SetVariableCore(const CheckedRequest& checked) {
  const SetVariableRequest& q = checked.Request();
  Request r{q.Name, q.Guid, q.Attributes, q.DataSize, q.Data, checked.CallerRules()};
  return Apply(r);
}

namespace {

constexpr UINT32 AuthenticationAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Whether a default must keep its bytes in a new image: the checks report it
// write-protected (a read-only property, a lock, a policy), it is
// authenticated (only a signed write may change it), or it is one of the
// Secure Boot keys or the variables that report the firmware's mode.
bool DefaultIsFrozen(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, bool checksProtect) {
  return checksProtect || (attributes & AuthenticationAttributes) != 0 ||
         SecureBootVariableClass(name, guid) != SecureBootClass::Private || IsSecureBootStateVariable(name, guid);
}

// The first status of the walk over one image's variables that is not
// EFI_NOT_FOUND ends it; visit answers for each (name, GUID).
template <typename Visit>
EFI_STATUS ForEachVariable(VariableStore* store, CHAR16* name, UINTN nameCapacity, Visit visit) {
  name[0] = 0;
  EFI_GUID guid{};
  for (;;) {
    UINTN nameSize = nameCapacity;
    EFI_STATUS status = NextNameInStore(&nameSize, name, &guid, store);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    status = visit(name, &guid);
    if (EFI_ERROR(status)) return status;
  }
}

}  // namespace

EFI_STATUS CheckDefaultsImageUpdate(CHAR16* name, UINTN newSize, VOID* newImage) {
  VariableStore incoming{};
  incoming.Begin = BytePtr(newImage);
  incoming.Size = newSize;
  incoming.StoreFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
  incoming.HeaderSize = 0;
  incoming.Interface = nullptr;
  InitStoreDescriptor(&incoming);

  VariableStore stored{};
  if (OpenDefaultsStore(name, gStores.MainStore, &stored) == nullptr) return EFI_NOT_FOUND;
  // The image may only grow or shrink by what "PlatformLang" does.
  UINT64 budget = static_cast<UINT64>(newSize) - stored.Size;

  // Names of either image fit the larger one.
  const UINTN nameCapacity = newSize > stored.Size ? newSize : static_cast<UINTN>(stored.Size);
  ScratchGuard nameBuffer(nameCapacity);
  ScratchGuard newData(newSize);
  ScratchGuard storedData(newSize);
  if (!nameBuffer || !newData || !storedData) return EFI_OUT_OF_RESOURCES;
  auto* varName = reinterpret_cast<CHAR16*>(nameBuffer.get());

  // Every variable of the new image exists in the stored one and differs
  // from it only where an ordinary SetVariable could change it.
  EFI_STATUS result = ForEachVariable(&incoming, varName, nameCapacity, [&](CHAR16* n, EFI_GUID* g) {
    UINT32 newAttributes = 0;
    UINTN newVarSize = newSize;
    EFI_STATUS status = GetFromStore(n, g, &newAttributes, &newVarSize, newData.get(), &incoming, nullptr);
    if (EFI_ERROR(status)) return status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : status;
    status = CheckSetVariableRequest(n, g, newAttributes, newVarSize, newData.get());
    if (EFI_ERROR(status) && status != EFI_WRITE_PROTECTED) return EFI_ACCESS_DENIED;
    const bool frozen = DefaultIsFrozen(n, g, newAttributes, status == EFI_WRITE_PROTECTED);

    UINT32 storedAttributes = 0;
    UINTN storedVarSize = newSize;
    status = GetFromStore(n, g, &storedAttributes, &storedVarSize, storedData.get(), &stored, nullptr);
    if (EFI_ERROR(status)) return status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : status;
    if (newVarSize != storedVarSize) {
      const bool platformLang = *g == GlobalVariableGuid && Ucs2Equal(n, PlatformLangName);
      if (!platformLang || static_cast<UINT64>(newVarSize) - storedVarSize != budget) return EFI_ACCESS_DENIED;
      budget = 0;
    }
    if (newAttributes != storedAttributes ||
        (frozen && (newVarSize != storedVarSize || std::memcmp(newData.get(), storedData.get(), newVarSize) != 0)))
      return EFI_ACCESS_DENIED;
    return EFI_SUCCESS;
  });
  // ... and no variable of the stored image is missing from the new one:
  // a default dropped would make a locked or key variable vanish.
  if (!EFI_ERROR(result)) {
    result = ForEachVariable(&stored, varName, nameCapacity, [&](CHAR16* n, EFI_GUID* g) {
      UINTN size = 0;
      const EFI_STATUS status = GetFromStore(n, g, nullptr, &size, nullptr, &incoming, nullptr);
      if (status == EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
      return status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL ? EFI_SUCCESS : status;
    });
  }
  if (budget != 0) return EFI_ACCESS_DENIED;
  return result;
}
