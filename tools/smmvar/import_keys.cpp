/*
 * Carries authenticated variables from an imported store into the running machine and records the
 * outcome of each by its index in the file. One pass over the file skips what already matches,
 * signs and sends private variables immediately, and sorts the Secure Boot keys into groups. The
 * groups are then written in an order that leaves the PK for last, since enrolling it ends the
 * mode in which unsigned writes are accepted. SetupMode is read before and after, so the result
 * shows the effect.
 */
#include "tools/smmvar/import_keys.h"

#include <vector>

#include "tools/smmvar/one_off_signer.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

constexpr std::uint32_t kCountBased = 0x10;
constexpr std::uint32_t kTimeBased = 0x20;
// Cleared from the attributes of each write, so the data replaces a value instead of being added
// to it.
constexpr std::uint32_t kAppendWrite = 0x40;

// An empty SignedData (version 1, no digest algorithms, data content, no
// certificates, no signers): the descriptor's PKCS#7 when no signature is
// checked.
constexpr std::uint8_t kEmptySignedData[] = {0x30, 0x14, 0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A,
                                             0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0x31, 0x00};

bool IsUpperHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// The time stamp a write of the record carries: the record's, with the
// fields a whole (not appending) write must leave 0 cleared. The driver keeps
// the time in seconds, which those fields do not change.
std::array<std::uint8_t, 16> WriteTime(const SourceVariable& v) {
  std::array<std::uint8_t, 16> t = v.TimeStamp;
  // Bytes 0 to 6 stay: the year in two bytes, then month, day, hour, minute and second.
  for (std::size_t i = 7; i < t.size(); ++i) t[i] = 0;  // Pad1, Nanosecond, TimeZone, Daylight, Pad2
  return t;
}

bool ReadsBackSame(Machine& machine, const SourceVariable& v, bool* exists) {
  const VariableRead r = machine.Get(v.Name, v.Guid);
  *exists = r.Status == EFI_SUCCESS || r.Status == EFI_BUFFER_TOO_SMALL;
  return r.Status == EFI_SUCCESS && r.Attributes == v.Attributes && r.Data == v.Data;
}

// Empty when the variable cannot be read or is not exactly one byte long, so an unknown mode is
// not mistaken for 0.
std::optional<std::uint8_t> ByteVariable(Machine& machine, const std::u16string& name) {
  const VariableRead r = machine.Get(name, kGlobalNamespace);
  if (r.Status != EFI_SUCCESS || r.Data.size() != 1) return std::nullopt;
  return r.Data[0];
}

// Sends the time-based write; the status (EFI_NO_RESPONSE when unanswered).
EFI_STATUS Send(Machine& machine, const SourceVariable& v, std::span<const std::uint8_t> p7) {
  const std::array<std::uint8_t, 16> time = WriteTime(v);
  // The attributes and time here must equal those passed to TimeBasedSignedBytes for a private
  // variable, or its signature would not cover what is sent.
  const sim::CommReply r =
      machine.Set(v.Name, v.Guid, v.Attributes & ~kAppendWrite, TimeBasedWriteData(time, p7, v.Data));
  return r.Answered ? r.Status : EFI_NO_RESPONSE;
}

std::string Refused(EFI_STATUS status, bool existed, const char* existingMeaning) {
  std::string why = "the driver refused the write: " + StatusName(status);
  if (existed) why += std::string(" (the target holds another value of it: ") + existingMeaning + ")";
  return why;
}

// Why a key variable cannot be written over an enrolled PK.
std::string NeedsTargetKey(KeyClass c) {
  const char* signer = c == KeyClass::Database     ? "a KEK entry or the PK"
                       : c == KeyClass::OsRecovery ? "a dbr entry, a KEK entry or the PK"
                                                   : "the PK";
  return std::string("the target has a PK enrolled: the write must be signed with the private key of ") + signer +
         " of the target, which the file does not hold";
}

}  // namespace

KeyClass ClassOfKeyVariable(const std::u16string& name, const EFI_GUID& guid) {
  // The namespace alone decides here, whatever the variable's name.
  if (guid == kImageSecurityNamespace) return KeyClass::Database;
  const bool global = guid == kGlobalNamespace;
  if (global && name == u"PK") return KeyClass::PlatformKey;
  if (global && name == u"KEK") return KeyClass::KeyExchangeKey;
  if (global && name == u"OsRecoveryOrder") return KeyClass::OsRecovery;
  const std::u16string prefix = u"OsRecovery";
  // The name must be the prefix plus four upper-case hex digits: "OsRecovery001F" matches,
  // "OsRecovery001f" does not. The namespace is not compared for these.
  if (name.size() == prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0) {
    bool hex = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) hex = hex && IsUpperHexDigit(name[i]);
    if (hex) return KeyClass::OsRecovery;
  }
  return KeyClass::Private;
}

KeyImport CarryAuthenticatedVariables(Machine& machine, const BootPhaseStoreFile& store) {
  KeyImport out;
  const VariableRead pk = machine.Get(u"PK", kGlobalNamespace);
  // A readable PK counts as enrolled only if it carries one of the authenticated attributes.
  out.TargetHadPlatformKey = pk.Status == EFI_SUCCESS && (pk.Attributes & (kCountBased | kTimeBased)) != 0;
  out.SetupModeBefore = ByteVariable(machine, u"SetupMode");

  // The key variables in the order they are enrolled: databases and
  // OS-recovery variables in the file's order, then KEK, then the PK.
  std::vector<std::size_t> keys, kek, platformKey;
  // Remembers which variables had another value before this import wrote anything; the later loops
  // need it to explain a refusal.
  std::map<std::size_t, bool> existed;
  OneOffSigner signer;
  for (std::size_t i = 0; i < store.Variables.size(); ++i) {
    const SourceVariable& v = store.Variables[i];
    // Variables without an authenticated attribute, and those marked too large for the HOB, get no
    // entry in the result.
    if ((v.Attributes & (kCountBased | kTimeBased)) == 0 || v.TooLargeForHob) continue;
    bool exists = false;
    if (ReadsBackSame(machine, v, &exists)) continue;
    existed[i] = exists;
    // Creates the entry; its Status stays EFI_NOT_STARTED on the paths that send nothing.
    CarriedVariable& c = out.Variables[i];
    if ((v.Attributes & kCountBased) != 0) {
      c.Reason = "a count-based authenticated variable: the driver creates none any more (an existing one can "
                 "only be deleted)";
      continue;
    }
    const KeyClass cls = ClassOfKeyVariable(v.Name, v.Guid);
    if (cls == KeyClass::Private) {
      std::string why;
      const std::array<std::uint8_t, 16> time = WriteTime(v);
      // The signature covers name, namespace, attributes, time and data, so it is made anew for
      // each variable.
      const std::vector<std::uint8_t> p7 =
          signer.Sign(TimeBasedSignedBytes(v.Name, v.Guid, v.Attributes & ~kAppendWrite, time, v.Data), &why);
      if (p7.empty()) {
        c.Reason = why;
        continue;
      }
      c.Status = Send(machine, v, p7);
      if (c.Status == EFI_SUCCESS) {
        c.Way = "signed with a key pair made for this import and discarded: it now belongs to that signer, so, as "
                "in the file where only the firmware writes it, nobody can change or delete it";
      } else {
        c.Reason = Refused(c.Status, exists, "one of another signer, or with a time stamp not older than the file's");
      }
      continue;
    }
    // Tested after the private branch, so private variables are attempted even when the target has
    // a PK.
    if (out.TargetHadPlatformKey) {
      c.Reason = NeedsTargetKey(cls);
      continue;
    }
    (cls == KeyClass::PlatformKey ? platformKey : cls == KeyClass::KeyExchangeKey ? kek : keys).push_back(i);
  }
  // A file listing PK, db, KEK, dbx is thus written as db, dbx, KEK, and then PK from its own
  // list.
  keys.insert(keys.end(), kek.begin(), kek.end());

  const std::string setupWay =
      "written in Setup mode as a time-based write with the record's time stamp (without a PK the driver "
      "checks the descriptor but no signature)";
  std::string keysRefused;
  // One refusal does not stop the remaining keys; its name is collected, and any name in that list
  // holds back the PK below.
  for (std::size_t i : keys) {
    CarriedVariable& c = out.Variables[i];
    c.Status = Send(machine, store.Variables[i], kEmptySignedData);
    if (c.Status == EFI_SUCCESS) {
      c.Way = setupWay;
      continue;
    }
    c.Reason = Refused(c.Status, existed[i], "one with a time stamp not older than the file's");
    keysRefused += (keysRefused.empty() ? "" : ", ") + Ucs2ToUtf8(store.Variables[i].Name);
  }
  for (std::size_t i : platformKey) {
    CarriedVariable& c = out.Variables[i];
    if (!keysRefused.empty()) {
      c.Reason = "not written: " + keysRefused +
                 " did not come over, and enrolling the PK would leave Setup mode without the file's keys";
      continue;
    }
    c.Status = Send(machine, store.Variables[i], kEmptySignedData);
    // Success here changes the mode: a later key write would need a real signature, so no other
    // key may follow.
    if (c.Status == EFI_SUCCESS)
      c.Way = setupWay + ", the last of the keys: the target is in User mode now";
    else
      c.Reason = Refused(c.Status, existed[i], "one with a time stamp not older than the file's");
  }
  // The subject is reported only together with a certificate hash; without one both stay empty.
  out.SignerSubject = signer.CertificateSha256().empty() ? "" : signer.Subject();
  out.SignerSha256 = signer.CertificateSha256();
  // Read again after the last write, because enrolling the PK changes it.
  out.SetupModeAfter = ByteVariable(machine, u"SetupMode");
  return out;
}

}  // namespace smmvar
