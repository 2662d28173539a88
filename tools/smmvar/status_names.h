// Names of EFI status values and the tool's exit codes.
#pragma once

#include <string>

#include "uefi/status.h"

namespace smmvar {

// Exit codes of the tool. A status the driver answered with maps to
// kExitStatusBase + its error code, so every EFI error has its own code.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitInternal = 1;     // a bug or an unexpected condition of the tool
inline constexpr int kExitUsage = 2;        // bad arguments, refused before anything was booted
inline constexpr int kExitPowerCut = 3;     // the injected power cut struck; the image holds what the flash held
inline constexpr int kExitImage = 4;        // the image (or --out) file could not be read or written
inline constexpr int kExitBootFailed = 5;   // the driver's entry point returned an error
inline constexpr int kExitNoAnswer = 6;     // no SMI handler answered a request
// Done in part: what was done is kept (and saved) and listed, the rest is
// listed with its reason. An import some of whose variables did not come over.
inline constexpr int kExitPartial = 7;
inline constexpr int kExitMount = 8;        // mount: the directory could not be mounted (FUSE missing or refused)
inline constexpr int kExitStatusBase = 10;  // + the EFI error code (EFI_NOT_FOUND = 14 -> 24)
inline constexpr int kExitOtherStatus = 9;  // an error status outside the standard range

// What an exit code says became of the request, for --json's "outcome":
// success, internal, usage, power-cut, file, start-up, no-answer, partial,
// error (the driver's error status), interrupted (128 + a signal).
const char* OutcomeName(int exitCode);

// "EFI_NOT_FOUND", or the value in hexadecimal when it has no name.
std::string StatusName(EFI_STATUS status);
// The exit code for an error status (kExitSuccess for a success or warning).
int ExitCodeForStatus(EFI_STATUS status);
// A short explanation of what the status means for a variable request.
std::string StatusExplanation(EFI_STATUS status);

}  // namespace smmvar
