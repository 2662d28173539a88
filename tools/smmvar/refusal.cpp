#include "tools/smmvar/refusal.h"

#include <optional>

#include "tools/smmvar/commands/set_command.h"
#include "tools/smmvar/keys_report.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr std::uint32_t kNv = 0x01, kBs = 0x02, kRt = 0x04, kHr = 0x08, kAw = 0x40;
constexpr EFI_GUID kSecurityDatabase = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
constexpr EFI_GUID kHardwareError = MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");
constexpr EFI_GUID kMorControl = MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829");
constexpr EFI_GUID kMorLock = MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292");
constexpr EFI_GUID kBoardVariables = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
constexpr EFI_GUID kPasswordRequests = MakeGuid("5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF");

// A variable is identified by name and GUID together; the same name under another GUID is a
// different variable.
struct NamedVariable {
  const char16_t* Name;
  EFI_GUID Guid;
};

// Frozen by the board at the end of the boot services.
constexpr NamedVariable kSetupLocked[] = {
    {u"SetupVolatileData", MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")},
    {u"InitSetupVariable", MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")},
    {u"SetupCpuFeatures", MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")},
    {u"BoardInfoSetup", MakeGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7")},
    {u"CpuSetupVolatileData", MakeGuid("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32")},
    {u"SecureBootEnable", MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44")},
};

// Kept by the firmware's Secure Boot logic; nobody writes them.
constexpr const char16_t* kSecureBootReadOnly[] = {
    u"SetupMode",  u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault",  u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

// Name is compared by content, since r.Name is a string object and v.Name a pointer to a literal.
bool Is(const Request& r, const NamedVariable& v) { return r.Name == v.Name && r.Guid == v.Guid; }

bool IsDeletion(const Request& r) { return r.Kind == CommandKind::Delete || SetDeletes(r) != nullptr; }

// Control characters are escaped because the result goes into a one-line message.
std::string Name(const Request& r) { return EscapeControls(r.NameText); }

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

// The score of a policy against the name ('#' stands for one hex digit), as
// the dump's records are to be read; none when it does not apply.
std::optional<int> PolicyScore(const sim::PolicySpec& p, const Request& r) {
  if (!(p.Namespace == r.Guid)) return std::nullopt;
  // A policy without a name covers its whole namespace. 255 is also the cap for wildcards below,
  // so any named pattern with fewer than 255 wildcards beats it.
  if (!p.Name) return 255;
  const std::u16string& pattern = *p.Name;
  // Each '#' stands for exactly one character, so a pattern of another length can't match.
  if (pattern.size() != r.Name.size()) return std::nullopt;
  int score = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'#') {
      if (!IsHex(r.Name[i])) return std::nullopt;
      // Literal matches cost nothing and each wildcard costs one, so lower is more specific. For
      // the name "Boot0001", the pattern "Boot####" scores 4 and the pattern "Boot0001" scores 0.
      score = std::min(score + 1, 255);
    } else if (pattern[i] != r.Name[i]) {
      return std::nullopt;
    }
  }
  return score;
}

std::string LockKindName(std::uint8_t kind) {
  switch (kind) {
    case sim::policy::kLockNone: return "no lock";
    case sim::policy::kLockNow: return "lock-now";
    case sim::policy::kLockOnCreate: return "lock-on-create";
    case sim::policy::kLockOnVarState: return "lock-on-variable-state";
  }
  // A kind outside the four known ones is still shown by number, so the message never has an empty
  // lock description.
  return "lock kind " + std::to_string(kind);
}

// A policy without a name is described as covering "every name" in its namespace, which tells the
// user the rule isn't specific to this variable.
std::string PolicyName(const sim::PolicySpec& p) {
  return "the policy for " + (p.Name ? "'" + EscapeControls(Ucs2ToUtf8(*p.Name)) + "'" : std::string("every name")) +
         " in " + FormatGuid(p.Namespace);
}

// What the best-matching policy says about this write, or nothing.
std::optional<Refusal> FromPolicy(Machine& m, const Request& r, EFI_STATUS status) {
  std::vector<sim::PolicySpec> policies;
  if (!m.DumpPolicies(&policies)) return std::nullopt;
  const sim::PolicySpec* best = nullptr;
  int bestScore = 256;
  for (const sim::PolicySpec& p : policies) {
    const std::optional<int> score = PolicyScore(p, r);
    if (score && *score < bestScore) {
      best = &p;
      bestScore = *score;
      if (*score == 0) break;
    }
  }
  if (best == nullptr) return std::nullopt;
  const sim::PolicySpec& p = *best;
  const std::string who = PolicyName(p) + " (" + LockKindName(p.LockKind) + ")";
  const std::uint32_t attrs = r.Attributes;
  const std::uint64_t size = r.Data.size();
  if (status == EFI_INVALID_PARAMETER && !IsDeletion(r)) {
    if (p.MinSize != 0 && size < p.MinSize)
      return Refusal{"policy", who + " takes at least " + std::to_string(p.MinSize) + " bytes, not " +
                                   std::to_string(size)};
    if (p.MaxSize != 0 && size > p.MaxSize)
      return Refusal{"policy", who + " takes at most " + std::to_string(p.MaxSize) + " bytes, not " +
                                   std::to_string(size)};
    if ((attrs & p.AttributesRequired) != p.AttributesRequired)
      return Refusal{"policy", who + " requires the attributes " + FormatAttributes(p.AttributesRequired)};
    if ((attrs & p.AttributesForbidden) != 0)
      return Refusal{"policy", who + " forbids the attributes " + FormatAttributes(p.AttributesForbidden)};
  }
  if (status == EFI_WRITE_PROTECTED) {
    switch (p.LockKind) {
      case sim::policy::kLockNow: return Refusal{"policy", who + ": the variable is locked"};
      case sim::policy::kLockOnCreate:
        return Refusal{"policy", who + ": the variable exists, so it is locked"};
      case sim::policy::kLockOnVarState:
        return Refusal{"policy", who + ": locked while " + NameForPeople(p.StateName) + " " +
                                     FormatGuid(p.StateNamespace) + " holds " + Hex(p.StateValue, 2)};
      default: break;
    }
  }
  return std::nullopt;
}

// What the variable's property (command 8) says about this write, or nothing.
std::optional<Refusal> FromProperty(Machine& m, const Request& r, EFI_STATUS status) {
  sim::CommVariableProperty p;
  const sim::CommReply reply = m.GetProperty(r.Name, r.Guid, &p);
  // p is read only after a successful answer with revision 1; in all other cases the property
  // explains nothing.
  if (!reply.Answered || reply.Status != EFI_SUCCESS || p.Revision != 1) return std::nullopt;
  const std::string who = "the variable property of " + Name(r);
  // Bit 0 of Property is the read-only flag. It is tested before the deletion check below because
  // it blocks deletions as well.
  if (status == EFI_WRITE_PROTECTED && (p.Property & 1))
    return Refusal{"property", who + " makes it read-only (deletion included)"};
  if (status == EFI_INVALID_PARAMETER && r.Attributes != 0 && !IsDeletion(r)) {
    // The property demands an exact set, not a minimum: 0x07 against a required 0x03 is a
    // mismatch. Zero in the property means it has no demand, and the append bit is masked out of
    // the request first.
    if (p.Attributes != 0 && p.Attributes != (r.Attributes & ~kAw))
      return Refusal{"property", who + " requires exactly the attributes " + FormatAttributes(p.Attributes)};
    const std::uint64_t size = r.Data.size();
    // Both bounds are inclusive. An empty append can get this far, and its size of zero isn't held
    // against MinSize.
    if (size != 0 && (size < p.MinSize || size > p.MaxSize))
      return Refusal{"property", who + " takes " + std::to_string(p.MinSize) + " to " + std::to_string(p.MaxSize) +
                                     " bytes, not " + std::to_string(size)};
  }
  return std::nullopt;
}

// The record the driver would write for this request, and of what: an
// update of an existing variable is a data-only record (an append carries
// the current data too), a new one a full record with its GUID index (or
// the GUID inline when the table is full) and its name, one byte per
// character when every character fits.
struct RecordPlan {
  std::uint64_t Total = 0;
  std::string Parts;
  bool NewGuid = false;
};

RecordPlan PlanRecord(Machine& m, const Request& r, bool exists, std::uint64_t currentSize) {
  const bool authenticated = (r.Attributes & 0x30) != 0;
  RecordPlan p;
  if (exists) {
    const std::uint64_t old = (r.Attributes & kAw) ? currentSize : 0;
    p.Total = 10 + old + r.Data.size() + (authenticated ? 11 : 0);
    p.Parts = "header 10, " + std::string(old != 0 ? "the current data " + std::to_string(old) + ", " : "") +
              "data " + std::to_string(r.Data.size()) + (authenticated ? ", trailer 11" : "");
    return p;
  }
  const StoreView s = ReadArea(m.CurrentArea()).Store;
  bool inTable = false;
  for (std::size_t i = 0; i < s.GuidTable.size() && i < s.GuidCount; ++i)
    inTable = inTable || (!s.GuidSlotErased[i] && s.GuidTable[i] == r.Guid);
  const bool inlineGuid = !inTable && s.GuidCount > 255;
  p.NewGuid = !inTable && !inlineGuid;
  bool oneByte = true;
  for (char16_t c : r.Name) oneByte = oneByte && c < 0x100;
  const std::uint64_t name = oneByte ? r.Name.size() + 1 : 2 * (r.Name.size() + 1);
  p.Total = 10 + (inlineGuid ? 16 : 1) + name + r.Data.size() + (authenticated ? 43 : 0);
  p.Parts = "header 10, " + std::string(inlineGuid ? "GUID 16" : "GUID index 1") + ", name " + std::to_string(name) +
            ", data " + std::to_string(r.Data.size()) + (authenticated ? ", trailer 43" : "");
  return p;
}

constexpr std::uint64_t kLargestRecord = 0xFFFE;

Refusal Space(Machine& m, const Request& r, bool exists, std::uint64_t currentSize) {
  const RecordPlan plan = PlanRecord(m, r, exists, currentSize);
  const bool authenticated = (r.Attributes & 0x30) != 0;
  // An authenticated write's data carries its descriptor, which the driver
  // strips: the record is smaller than the request by that much.
  const std::string about = authenticated ? "at most " : "";
  if (plan.Total > kLargestRecord && !authenticated)
    return Refusal{"record-size", "the record would take " + std::to_string(plan.Total) + " bytes (" + plan.Parts +
                                      "); a record holds at most " + std::to_string(kLargestRecord) +
                                      ((r.Attributes & kAw) && exists
                                           ? " (an append rewrites the whole data into one record)"
                                           : "") +
                                      ": no store can take it"};
  const bool nv = (r.Attributes & kNv) != 0;
  const StorageInfo q = m.Query(nv ? (kNv | kBs) : kBs);
  std::string why = std::string("the ") + (nv ? "non-volatile" : "volatile") + " store is full: the record takes " +
                    about + std::to_string(plan.Total) + " bytes (" + plan.Parts + ")" +
                    (plan.NewGuid ? ", and its GUID a new table slot of 16" : "");
  if (nv) why += "; " + std::to_string(ReadArea(m.CurrentArea()).Store.FreeBytes) + " are free now";
  if (q.Answered && q.Status == EFI_SUCCESS)
    why += ", " + std::to_string(q.RemainingStorage) + " would be free once compacted";
  return Refusal{"store-full", why + "; delete variables to make room"};
}

bool IsSecureBootKey(const Request& r) {
  if (r.Guid == kGlobalNamespace) return r.Name == u"PK" || r.Name == u"KEK";
  return r.Guid == kSecurityDatabase && (r.Name == u"db" || r.Name == u"dbx" || r.Name == u"dbt" || r.Name == u"dbr");
}

}  // namespace

Refusal ExplainRefusal(Machine& m, const Request& r, EFI_STATUS status, bool atRuntime) {
  const bool deletion = IsDeletion(r);
  const std::uint32_t attrs = r.Attributes & ~kAw;
  const VariableRead now = m.Get(r.Name, r.Guid);
  const bool exists = now.Answered && now.Status == EFI_SUCCESS;

  if (deletion && status == EFI_NOT_FOUND) {
    if (exists && ReadArea(m.CurrentArea()).Store.FindLive(r.Name, r.Guid) == nullptr && (now.Attributes & kNv))
      return {"default", "only a defaults image holds " + Name(r) +
                             ": its default cannot be deleted; a write with set overrides it"};
    if (r.Kind == CommandKind::Delete) return {"not-found", "no variable " + Name(r) + " in " + FormatGuid(r.Guid)};
    return {"not-found", std::string("this set is a deletion (") + SetDeletes(r) + "), and there is no variable " +
                             Name(r) + " in " + FormatGuid(r.Guid) + " to delete"};
  }
  if (r.Guid == kDefaultsNamespace && (r.Name == u"StdDefaults" || r.Name == u"MfgDefaults"))
    return {"defaults-image", "the defaults images are read-only: the store's defaults come from the board"};

  // The memory-overwrite rules come first on every write, as they do in the driver.
  if (r.Name == u"MemoryOverwriteRequestControlLock" && r.Guid == kMorLock) {
    if (status == EFI_WRITE_PROTECTED)
      return {"memory-overwrite", "the memory-overwrite lock variable cannot be deleted"};
    if (status == EFI_ACCESS_DENIED)
      return {"memory-overwrite", "the memory-overwrite lock is set: only its 8-byte key (if one was given) opens it"};
    if (status == EFI_INVALID_PARAMETER)
      return {"memory-overwrite", "the memory-overwrite lock takes NV|BS|RT and 1 byte (0 or 1) or an 8-byte key"};
  }
  if (r.Name == u"MemoryOverwriteRequestControl" && r.Guid == kMorControl) {
    if (status == EFI_ACCESS_DENIED)
      return {"memory-overwrite", "the memory-overwrite request is locked (MemoryOverwriteRequestControlLock)"};
    if (status == EFI_INVALID_PARAMETER)
      return {"memory-overwrite", "the memory-overwrite request takes NV|BS|RT and 1 byte: 0x00, 0x01 or 0x11"};
  }
  if (status == EFI_OUT_OF_RESOURCES)
    return Space(m, r, exists && ReadArea(m.CurrentArea()).Store.FindLive(r.Name, r.Guid) != nullptr,
                 exists ? now.Data.size() : 0);
  if (status == EFI_UNSUPPORTED && (attrs & 0x10) && !(attrs & 0x20))
    return {"authentication", "the driver creates no count-based authenticated variable (AT, 0x10), a form UEFI "
                              "deprecates: write it time-based (TA, 0x20)"};
  if (status == EFI_UNSUPPORTED && (attrs & 0x30))
    return {"authentication", "the driver takes no authenticated write on this boot: its Secure Boot state could "
                              "not be read at start-up"};
  if ((status == EFI_SECURITY_VIOLATION || status == EFI_INVALID_PARAMETER) && IsSecureBootKey(r) && (attrs & 0x20)) {
    // The payload behind the descriptor (EFI_TIME, then a WIN_CERTIFICATE
    // whose first field is its length) must be sound signature lists.
    if (r.Data.size() >= 16 + 4) {
      const std::uint64_t certificate = ReadU32(r.Data.data() + 16);
      if (certificate >= 8 && 16 + certificate <= r.Data.size()) {
        const std::vector<std::uint8_t> payload(r.Data.begin() + static_cast<std::ptrdiff_t>(16 + certificate),
                                                r.Data.end());
        if (!payload.empty())
          if (std::string problem = SignatureListsProblem(payload); !problem.empty())
            return {"signature-list", Name(r) + "'s data behind its authentication descriptor is not sound "
                                                "signature lists: " + problem};
      } else {
        return {"authentication", Name(r) + "'s data does not begin with a time-based authentication descriptor "
                                            "(EFI_TIME, then a WIN_CERTIFICATE of a length within the data)"};
      }
    }
  }
  // The password requests: a check that failed, or an installation the lock
  // holds back until a correct check.
  if (r.Guid == kPasswordRequests && (status == EFI_NOT_READY || status == EFI_SECURITY_VIOLATION)) {
    if (r.Name == u"$SETUPPASSWD" || r.Name == u"$SETUPPASSWDANY")
      return {"setup-password", "the password check failed (a wrong or malformed password): the NV lock stays on"};
    if (r.Name == u"$SETADMINPASSWD" || r.Name == u"$SETUSERPASSWD")
      return {"setup-password", "the NV lock is on: a password is installed only after a correct $SETUPPASSWD "
                                "in the same boot"};
  }
  // At runtime the NV lock's filter (armed by the boot-time half, on from the
  // OS's first write until a setup password is given) refuses writes that are
  // not time-based authenticated.
  if (status == EFI_SECURITY_VIOLATION && atRuntime && !(attrs & 0x20)) {
    if (r.Name == u"MonotonicCounter" && r.Guid == kBoardVariables)
      return {"nv-lock", "under the NV lock MonotonicCounter takes 4 bytes and only counts up by one"};
    return {"nv-lock", "the NV lock is on at runtime: " + Name(r) +
                           " is one the store keeps across compactions (a default, a preserved name, the board's "
                           "own), which only a setup password unlocks"};
  }
  if (status == EFI_SECURITY_VIOLATION)
    return {"authentication", "the authenticated write did not verify (its signature, signer or time stamp)"};

  if (auto p = FromProperty(m, r, status)) return *p;
  if (auto p = FromPolicy(m, r, status)) return *p;

  if (status == EFI_WRITE_PROTECTED) {
    for (const NamedVariable& v : kSetupLocked)
      if (Is(r, v))
        return {"setup-lock", Name(r) + " is a setup variable the board freezes at the end of the boot services"};
    if (r.Guid == kGlobalNamespace)
      for (const char16_t* n : kSecureBootReadOnly)
        if (r.Name == n)
          return {"secure-boot", Name(r) + " is a read-only Secure Boot variable: the firmware keeps it"};
    return {"write-protected", Name(r) + " is write-protected by the firmware (no property, policy or lock of "
                                         "the tool's knowledge names it)"};
  }
  if (status == EFI_INVALID_PARAMETER) {
    if ((attrs & kRt) && !(attrs & kBs)) return {"attributes", "RT needs BS: a runtime variable is also a boot one"};
    if (atRuntime && r.Attributes != 0 && (!(attrs & kNv) || !(attrs & kRt)))
      return {"runtime", "at runtime a write must carry NV and RT (" + FormatAttributes(r.Attributes) + " does not)"};
    if (exists && !deletion && (now.Attributes & ~kAw) != attrs)
      return {"attributes", Name(r) + " exists with the attributes " + FormatAttributes(now.Attributes) +
                                "; a write must carry the same (delete it first to change them)"};
    if (!deletion && (attrs & kBs)) {
      const std::optional<std::uint32_t> defined =
          r.Guid == kGlobalNamespace ? GlobalVariableAttributes(r.Name) : std::nullopt;
      if (defined && *defined != attrs)
        return {"global-namespace", Name(r) + " is a UEFI-defined variable that takes exactly the attributes " +
                                        FormatAttributes(*defined) + ", not " + FormatAttributes(attrs)};
      if (r.Guid == kSecurityDatabase && IsSecureBootKey(r) && attrs != 0x27)
        return {"security-database", Name(r) + " takes exactly the attributes NV|BS|RT|TA"};
      if (IsSecureBootKey(r))
        return {"arguments", "the driver refused this write of " + Name(r) + " (its attributes and lists are "
                             "as the key variables take them)"};
      if (r.Guid == kGlobalNamespace && !defined)
        return {"global-namespace",
                Name(r) + " with " + FormatAttributes(attrs) +
                    " is not in the global namespace's table of UEFI-defined variables and their attributes; "
                    "a variable of your own belongs under its own GUID (--guid)"};
      if (r.Guid == kSecurityDatabase && !IsSecureBootKey(r))
        return {"security-database", "the image-security database holds only db, dbx, dbt and dbr, with NV|BS|RT|TA"};
      if (attrs & kHr)
        return {"hardware-error", "a hardware error record is HwErrRec#### (4 hex digits) under the "
                                  "hardware-error namespace " + FormatGuid(kHardwareError)};
    }
    return {"arguments", "the driver refused the request's name, attributes or size"};
  }
  if (status == EFI_ACCESS_DENIED) return {"access-denied", "the firmware denies this write"};
  return {"driver", "the driver answered " + StatusName(status)};
}

}  // namespace smmvar
