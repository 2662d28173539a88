// The authenticated variables of an imported store, which the boot-phase
// replay cannot write (a time-based write must carry its descriptor, and the
// file holds only the values), carried over through the communication buffer
// as an OS would write them:
// - the Secure Boot key variables (PK, KEK, the image-security databases and
//   the OS-recovery variables): on a target without a PK (Setup mode) the
//   driver checks and strips the descriptor without verifying a signature, so
//   each is written with a descriptor holding the record's own time stamp and
//   a PKCS#7 without signers, the databases first, then KEK, the PK last: the target
//   leaves Setup mode with the file's keys, in User mode. When one of them
//   fails, the PK is not written, so the target does not end in User mode
//   without the keys of the file. With a PK enrolled, a write needs a
//   signature by the target's PK or KEK, whose private keys the file does not
//   hold: each one is reported, nothing written;
// - the other time-based variables (private ones, such as a certificate
//   database the firmware keeps): the driver verifies each new one and makes
//   its signer its owner. They are signed with a key pair made for this run
//   and discarded with it, so each reads back as in the file and, as in the
//   file where only the firmware writes it, nobody can change or delete it
//   later;
// - count-based authenticated variables: the driver creates none any more;
//   reported.
// Variables that already read back as in the file are left alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tools/smmvar/machine.h"
#include "tools/smmvar/store_import.h"
#include "uefi/status.h"

namespace smmvar {

enum class KeyClass { Database, PlatformKey, KeyExchangeKey, OsRecovery, Private };

// How the driver classes a (name, namespace) for time-based writes.
KeyClass ClassOfKeyVariable(const std::u16string& name, const EFI_GUID& guid);

struct CarriedVariable {
  std::string Way;         // how it was written, when it was (for the report)
  EFI_STATUS Status = EFI_NOT_STARTED;  // of the write, EFI_NOT_STARTED when none was sent
  std::string Reason;      // why it was not written, or why the write failed
};

struct KeyImport {
  bool TargetHadPlatformKey = false;
  std::optional<std::uint8_t> SetupModeBefore, SetupModeAfter;
  // The one-off signer, when one signed a write.
  std::string SignerSubject, SignerSha256;
  // By index into the store's Variables: the authenticated ones the replay
  // did not bring over.
  std::map<std::size_t, CarriedVariable> Variables;
};

KeyImport CarryAuthenticatedVariables(Machine& machine, const BootPhaseStoreFile& store);

}  // namespace smmvar
