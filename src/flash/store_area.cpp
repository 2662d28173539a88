#include "flash/store_area.h"

#include <cstring>
#include <utility>

#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/area_header.h"
#include "flash/erase_ahead.h"
#include "store/image_changes.h"
#include "store/nvar_record.h"
#include "store/variable_store.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

namespace {

FlashStoreInterface* Self(FlashInterface* self) { return reinterpret_cast<FlashStoreInterface*>(self); }

// The new area's state byte is programmed this many times in all before a
// commit is given up.
constexpr int kStateWriteAttempts = 3;

void SwapAreas(FlashStoreInterface* fs, const UINT8* image) {
  std::swap(fs->MainArea, fs->BackupArea);
  fs->ShadowOffset = static_cast<INT64>(fs->MainArea - AddressOf(image));
}

bool EnableDeviceWrites(FlashStoreInterface* fs) {
  if (EFI_ERROR(fs->Device->EnableWrites())) {
    ReportFlashFailure();
    return false;
  }
  return true;
}

// Erases the current area and writes the first keep bytes of the image to it,
// the state byte (the last of them) in a program of its own after the rest:
// a header that a power cut left incomplete never reads as a usable area.
// Blocks that read erased already are passed over, so a blank spare area
// costs no erase. On failure the affected bytes are read back so the image
// matches the flash.
EFI_STATUS RewriteAreaHeader(FlashStoreInterface* fs, UINT8* image, UINTN size, UINTN keep) {
  if (!EnableDeviceWrites(fs)) return EFI_DEVICE_ERROR;
  if (!EraseProgrammedBlocks(fs->Device, fs->MainArea, size)) {
    fs->Device->DisableWrites();
    fs->Device->Read(fs->MainArea, size, image);
    return EFI_DEVICE_ERROR;
  }
  bool written = WriteDevice(fs->Device, fs->MainArea, keep - 1, image) &&
                 WriteDevice(fs->Device, fs->MainArea + keep - 1, 1, image + keep - 1);
  fs->Device->DisableWrites();
  if (!written) {
    fs->Device->Read(fs->MainArea, keep, image);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Programs one state byte of the image through the interface (flash first).
bool WriteImageByte(FlashInterface* self, UINT8* image, UINTN size, UINT8* at, UINT8 value) {
  if (!self->BeginWrite(self, image, size)) return false;
  BOOLEAN ok = self->WriteRange(self, at, 1, &value);
  self->EndWrite(self, image, size);
  return ok != FALSE;
}

// Marks the area that is not current as superseded (0x1F) when it still
// holds a usable state that could be chosen over the current one; an area
// taken despite a damaged volume header is marked at its own state byte.
bool SupersedeOtherArea(FlashStoreInterface* fs) {
  UINT8 probe[AREA_PROBE_SIZE];
  if (EFI_ERROR(fs->Device->Read(fs->BackupArea, sizeof probe, probe))) return false;
  const bool salvaged = fs->BackupArea == gFlashStoreState.SalvagedArea;
  const UINT32 d = salvaged ? AreaDataOffsetIgnoringHeader(probe) : AreaDataOffset(probe);
  if (d == 0) return true;
  const UINT8 byte = probe[d + AREA_FILE_STATE_OFFSET];
  const UINT8 other = byte == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~byte);
  if (!AreaStateUsable(other) || (other & EFI_FILE_DELETED) != 0) return true;
  const UINT8 value =
      static_cast<UINT8>(byte & ~(EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID));
  if (!EnableDeviceWrites(fs)) return false;
  bool ok = WriteDevice(fs->Device, fs->BackupArea + d + AREA_FILE_STATE_OFFSET, 1, &value);
  fs->Device->DisableWrites();
  if (ok && salvaged) gFlashStoreState.SalvagedArea = 0;
  return ok;
}

// Whether the records of an area image read sound from offset d on: every
// one valid, packed up to erased space, nothing but erased bytes from there
// to the GUID slots in use, and at least one record.
bool RecordsReadSound(UINT8* image, UINTN size, UINT32 d) {
  VariableStore s{};
  s.Begin = image;
  s.Size = size;
  s.HeaderSize = d + static_cast<UINT32>(AREA_FILE_HEADER_SIZE);
  s.FirstRecord = image + s.HeaderSize;
  s.UsedEnd = image + size;
  s.GuidTableTop = image + size - sizeof(EFI_GUID);
  UINT8* r = s.FirstRecord;
  UINTN guids = 0;
  bool any = false;
  while (r + NvarSizeOffset + sizeof(UINT16) <= image + size && RecordSize(r) != NvarErasedSize) {
    if (!IsValidRecord(r, &s)) return false;
    if ((RecordFlags(r) & (InlineGuid | Continuation)) == 0 && r[NvarGuidOffset] + 1u > guids)
      guids = r[NvarGuidOffset] + 1u;
    any = true;
    r += RecordSize(r);
  }
  UINT8* freeEnd = image + size - sizeof(EFI_GUID) * guids;
  if (!any || r > freeEnd) return false;
  for (UINT8* p = r; p < freeEnd; ++p)
    if (*p != 0xFF) return false;
  return true;
}

// An area whose volume header is damaged (its signature, its header length or
// its length) but whose records read sound holds the store still: it is read
// into the image and its header mended there, so it is used rather than
// formatted over. Only a usable state that is not superseded qualifies.
bool SalvageArea(FlashStoreInterface* fs, UINT64 area, UINT8* image, UINTN size) {
  if (EFI_ERROR(fs->Device->Read(area, AREA_PROBE_SIZE, image))) return false;
  if (AreaDataOffset(image) != 0 && ReadU64(image + AREA_FV_LENGTH_OFFSET) == size) return false;
  const UINT32 d = AreaDataOffsetIgnoringHeader(image);
  if (d == 0) return false;
  const UINT8 byte = image[d + AREA_FILE_STATE_OFFSET];
  const UINT8 state = byte == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~byte);
  if (!AreaStateUsable(state) || (state & EFI_FILE_DELETED) != 0) return false;
  if (EFI_ERROR(fs->Device->Read(area, size, image))) return false;
  if (!RecordsReadSound(image, size, d)) return false;
  WriteU64(image + AREA_FV_LENGTH_OFFSET, size);
  WriteU32(image + AREA_SIGNATURE_OFFSET, EFI_FVH_SIGNATURE);
  WriteU16(image + AREA_HEADER_LENGTH_OFFSET, AREA_HEADER_LENGTH);
  if (d == AREA_HEADER_LENGTH) WriteU16(image + AREA_EXT_HEADER_OFFSET_OFFSET, 0);
  return AreaDataOffset(image) == d;
}

}  // namespace

EFI_STATUS EFIAPI FlashStartNewArea(FlashInterface* self, UINT8* image, UINTN size) {
  FlashStoreInterface* fs = Self(self);
  if (!AtRuntime()) ReportStatus(STATUS_TYPE_PROGRESS, STATUS_CODE_AREA_STARTED);
  // The header, the state byte and everything behind them may change, on
  // every path out of here.
  NoteImageChange(image, size);
  bool hadHeader = EnsureAreaHeader(image, size, true);
  UINT32 d = AreaDataOffset(image);
  if (d == 0) return EFI_UNSUPPORTED;
  const UINTN keep = d + AREA_FILE_HEADER_SIZE;

  if (fs->BackupArea != 0) {
    if (!hadHeader) {
      // The image got a fresh header: the current area first holds just that
      // header, in state 0x0F, so the commit below has a state to supersede.
      EFI_STATUS status = RewriteAreaHeader(fs, image, size, keep);
      if (EFI_ERROR(status)) return status;
    }
    SwapAreas(fs, image);
    gFlashStoreState.SwapPending = true;
    UINT8* state = image;
    UINT8 value = 0;
    if (EFI_ERROR(PrepareStateByte(&state, &value))) return EFI_DEVICE_ERROR;
    *state = static_cast<UINT8>(~AREA_STATE_BUILDING);
  } else {
    // A single area is current as soon as its header is back, whatever
    // state the image read from a damaged area showed.
    image[d + AREA_FILE_STATE_OFFSET] = static_cast<UINT8>(~AREA_STATE_CURRENT);
  }

  EFI_STATUS status = RewriteAreaHeader(fs, image, size, keep);
  if (EFI_ERROR(status)) {
    if (gFlashStoreState.SwapPending) {
      // The spare area could not be prepared. The store stays in the area it
      // was in, and the image shows that area again, so nothing written from
      // now on goes to an area that a restart would not choose.
      SwapAreas(fs, image);
      gFlashStoreState.SwapPending = false;
      fs->Device->Read(fs->MainArea, size, image);
    }
    return status;
  }
  std::memset(image + keep, 0xFF, size - keep);
  // The area the records go to now has a sound header.
  if (fs->MainArea == gFlashStoreState.SalvagedArea) gFlashStoreState.SalvagedArea = 0;
  return fs->BackupArea != 0 ? EFI_SUCCESS : STATUS_SINGLE_AREA_RESTARTED;
}

EFI_STATUS EFIAPI FlashCommitNewArea(FlashInterface* self, UINT8 failed, UINT8* image) {
  FlashStoreInterface* fs = Self(self);
  if (fs->BackupArea == 0) return EFI_SUCCESS;
  if (failed != 0) {
    // Only a switch that is still pending is undone: a restart that failed
    // has already gone back by itself.
    if (gFlashStoreState.SwapPending) SwapAreas(fs, image);
    gFlashStoreState.SwapPending = false;
    return EFI_SUCCESS;
  }

  // The superseded area's byte is derived from what that area holds, at the
  // offset its own header gives: a value taken from the new image could ask
  // the flash to set bits.
  if (!SupersedeOtherArea(fs)) return EFI_DEVICE_ERROR;

  UINT8* state = image;
  UINT8 current = EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID;
  if (EFI_ERROR(PrepareStateByte(&state, &current))) return EFI_DEVICE_ERROR;
  const UINTN size = ReadU64(image + AREA_FV_LENGTH_OFFSET);
  // Once the old area is superseded, a state byte the program left partly
  // written (0xF8: complete, not current) already makes the new area the one
  // a start chooses; it is written again, while power holds, rather than
  // answered as a failure.
  bool written = false;
  for (int attempt = 0; attempt < kStateWriteAttempts && !written; ++attempt)
    written = WriteImageByte(self, image, size, state, current);
  if (!written) return EFI_DEVICE_ERROR;
  gFlashStoreState.SwapPending = false;
  RestartEraseAhead();
  return EFI_SUCCESS;
}

// The state of an area in flash, or none when its FvLength is not the area
// size: such an area was not made for this store and is never chosen.
UINT8 AreaStateOfThisStore(FlashStoreInterface* fs, UINT64 area, UINT32 stateOffset, UINT64 areaSize) {
  UINT8 state = AreaStateInFlash(fs->Device->Read, area, stateOffset);
  if (state == AREA_STATE_NONE || areaSize == 0) return state;
  UINT8 length[8];
  if (EFI_ERROR(fs->Device->Read(area + AREA_FV_LENGTH_OFFSET, sizeof length, length))) return AREA_STATE_NONE;
  return ReadU64(length) == areaSize ? state : AREA_STATE_NONE;
}

EFI_STATUS EFIAPI FlashVerifyAreaState(FlashInterface* self, UINT8* image) {
  FlashStoreInterface* fs = Self(self);
  UINT32 d = AreaDataOffset(image);
  if (d == 0) return EFI_INVALID_PARAMETER;
  UINT8 s = AreaStateInImage(image);
  if ((s & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  const UINT32 stateOffset = d + AREA_FILE_STATE_OFFSET;
  const UINT64 areaSize = ReadU64(image + AREA_FV_LENGTH_OFFSET);
  UINT8 m = AreaStateOfThisStore(fs, fs->MainArea, stateOffset, areaSize);
  if (fs->MainArea == gFlashStoreState.SalvagedArea) {
    // Its volume header stays damaged in flash until the store moves.
    UINT8 byte = 0xFF;
    m = AREA_STATE_NONE;
    if (!EFI_ERROR(fs->Device->Read(fs->MainArea + stateOffset, 1, &byte)) && byte != 0xFF)
      m = static_cast<UINT8>(~byte);
  }
  UINT8 b = fs->BackupArea != 0 ? AreaStateOfThisStore(fs, fs->BackupArea, stateOffset, areaSize) : AREA_STATE_NONE;
  if (m == s && (b == AREA_STATE_NONE || PreferFirstArea(m, b, nullptr))) return EFI_SUCCESS;
  if (m == AREA_STATE_COMPLETE || (fs->BackupArea != 0 && b == AREA_STATE_COMPLETE)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS EFIAPI FlashLoadArea(FlashInterface* self, UINT8* image, UINTN size, UINT8 noRepair, UINT32* headerSize) {
  FlashStoreInterface* fs = Self(self);
  if (size < AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  // Read in again from flash (or partly, when a read fails).
  NoteImageChange(image, size);
  EFI_STATUS status = fs->Device->Read(fs->MainArea, AREA_PROBE_SIZE, image);
  if (EFI_ERROR(status)) return status;
  // An area whose FvLength is not the area size was not made for this store:
  // it is never chosen, and when nothing else can be, the store is refused
  // rather than erased.
  bool foreignSize = false;
  auto stateOf = [&](const UINT8* probe) {
    UINT8 state = AreaStateInImage(probe);
    if (AreaStateUsable(state) && ReadU64(probe + AREA_FV_LENGTH_OFFSET) != size) {
      foreignSize = true;
      return AREA_STATE_NONE;
    }
    return state;
  };
  UINT8 a = stateOf(image);
  UINT8 b = AREA_STATE_NONE;
  if (fs->BackupArea != 0) {
    if (size < 2 * AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    status = fs->Device->Read(fs->BackupArea, AREA_PROBE_SIZE, image + AREA_PROBE_SIZE);
    if (EFI_ERROR(status)) return status;
    b = stateOf(image + AREA_PROBE_SIZE);
  }

  bool backupUsable = false;
  bool preferMain = PreferFirstArea(a, b, &backupUsable);
  const bool preferMainBeforeSwap = preferMain || !backupUsable;
  // No area with a sound header holds a current store (none is usable, or the
  // only one is superseded): an area whose volume header is damaged but whose
  // records read sound is taken instead, and never formatted over.
  const UINT8 chosen = preferMain ? a : (backupUsable ? b : AREA_STATE_NONE);
  gFlashStoreState.SalvagedArea = 0;
  if (!AreaStateUsable(chosen) || (chosen & EFI_FILE_DELETED) != 0) {
    const UINT64 candidates[2] = {fs->MainArea, fs->BackupArea};
    for (UINT64 area : candidates) {
      if (area == 0 || !SalvageArea(fs, area, image, size)) continue;
      if (area != fs->MainArea) std::swap(fs->MainArea, fs->BackupArea);
      fs->ShadowOffset = static_cast<INT64>(fs->MainArea - AddressOf(image));
      gFlashStoreState.SalvagedArea = area;
      break;
    }
    if (gFlashStoreState.SalvagedArea != 0) {
      if (headerSize != nullptr) *headerSize = AreaDataOffset(image) + static_cast<UINT32>(AREA_FILE_HEADER_SIZE);
      return EFI_SUCCESS;
    }
  }
  if (!preferMain && !backupUsable && foreignSize) return EFI_INVALID_PARAMETER;
  if (!preferMain && backupUsable) {
    std::swap(fs->MainArea, fs->BackupArea);
    preferMain = true;
  }
  const INT64 oldShadowOffset = fs->ShadowOffset;
  fs->ShadowOffset = static_cast<INT64>(fs->MainArea - AddressOf(image));
  status = fs->Device->Read(fs->MainArea, size, image);
  if (EFI_ERROR(status)) {
    // Nothing was chosen: the interface keeps addressing the area it did, so
    // a caller that puts its old image back finds it consistent.
    if (!preferMainBeforeSwap) std::swap(fs->MainArea, fs->BackupArea);
    fs->ShadowOffset = oldShadowOffset;
    return status;
  }

  EFI_STATUS result = EFI_SUCCESS;
  if (!preferMain) {
    if (noRepair != 0) {
      result = EFI_VOLUME_CORRUPTED;
    } else {
      EFI_STATUS started = self->StartNewArea(self, image, size);
      EFI_STATUS committed = self->CommitNewArea(self, EFI_ERROR(started) ? 1 : 0, image);
      if (EFI_ERROR(started) || EFI_ERROR(committed)) return EFI_DEVICE_ERROR;
      result = STATUS_STORE_REINITIALISED;
    }
  }

  if (!EFI_ERROR(result)) {
    if (ReadU64(image + AREA_FV_LENGTH_OFFSET) != size) return EFI_INVALID_PARAMETER;
    if (noRepair == 0 && AreaStateInImage(image) == AREA_STATE_COMPLETE) {
      // The area it replaces is superseded first: left current beside the
      // adopted one, it would win the choice at the next start again. A cut
      // between the two writes leaves 0x1F beside 0x07, which still picks
      // the adopted area.
      if (fs->BackupArea != 0 && !SupersedeOtherArea(fs)) return EFI_DEVICE_ERROR;
      UINT8* state = image;
      UINT8 value = EFI_FILE_MARKED_FOR_UPDATE;
      if (EFI_ERROR(PrepareStateByte(&state, &value))) return EFI_DEVICE_ERROR;
      if (!WriteImageByte(self, image, size, state, value)) return EFI_DEVICE_ERROR;
      result = STATUS_AREA_ADOPTED;
    }
  }

  if (headerSize != nullptr) {
    UINT32 d = AreaDataOffset(image);
    *headerSize = d != 0 ? d + static_cast<UINT32>(AREA_FILE_HEADER_SIZE) : 0;
  }
  RestartEraseAhead();
  return result;
}
