// Handing the store images back to the boot-time half of the variable
// service after every change, so that its own copies (which it serves from
// until the OS runs, and which outlive this driver's SMRAM view) stay equal
// to ours. Start-up saves where the boot-time images lie and the two shared
// sync bytes; from then on each copy moves the bytes that changed since the
// last one (the first copy after start-up moves whole images).
#pragma once

#include "core/module_state.h"
#include "store/image_changes.h"
#include "uefi/base.h"

// The two bytes shared with the boot-time half.
inline constexpr UINTN SyncFlagsCopyBackStop = 0;  // byte: 1 = no more copies
inline constexpr UINTN SyncFlagsImagesCopied = 1;  // byte: bit 0 non-volatile, bit 1 volatile
inline constexpr UINT8 ImagesCopiedNonVolatile = 0x01;
inline constexpr UINT8 ImagesCopiedVolatile = 0x02;

// Where the boot-time half keeps its images, as its store descriptors gave
// them at start-up.
struct BootTimeImages {
  UINT8* NvBegin = nullptr;
  UINT64 NvSize = 0;
  UINT32 NvHeaderSize = 0;
  UINT8* VolatileBegin = nullptr;
  UINT64 VolatileSize = 0;
  UINT8* SyncFlags = nullptr;  // two bytes in boot-time memory
};

// The module's state stays inside it; its record is for the driver-state list.
void ResetCopyBackState();
ModuleStateRecord CopyBackStateRecord();
// The images and sync bytes start-up saved.
const BootTimeImages& SavedBootTimeImages();
// Whether copying back has stopped for good (sizes differ, or the boot-time
// half asked it to).
bool CopyBackStopped();

// Start-up records the boot-time images and the sync bytes.
void SaveBootTimeImages(const BootTimeImages& images);

// Copies the main store's image (nv) and the volatile store's image (vol)
// over the boot-time images and marks them in ImagesCopied: the bytes noted
// as changed since the image's last copy, or the whole image when it moved,
// changed size or was never copied. When the sizes
// or the header size no longer agree with the saved ones (or nothing was
// saved), copies nothing, sets CopyBackOff and sets CopyBackStop so both
// sides stop for good. Never fails: there is nobody to report to.
void CopyBackImages(bool nv, bool vol);

// Whether the boot-time half set CopyBackStop (false without sync bytes).
bool CopyBackStopRequested();

// CopyBackImages after a change, unless copies have stopped: CopyBackOff is
// set, or the boot-time half set CopyBackStop (which sets CopyBackOff).
void CopyBackUnlessStopped(bool nv, bool vol);

// CopyBackUnlessStopped after a request: the images it names (nv, vol) and
// every image it changed since before was taken, also when it failed.
// Nothing when neither is named and nothing changed.
void CopyBackAfterRequest(const ImageChangeMark& before, bool nv, bool vol);

// CopyBackAfterRequest naming no image: only what changed since before
// (a CopyBackChangesFn).
void CopyBackChangesSince(const ImageChangeMark& before);
