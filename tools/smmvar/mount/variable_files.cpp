/*
 * Serves file operations by turning each one into driver calls on the machine and the outcome into
 * an errno. Operations on an existing file resolve its name through Find, which looks first among
 * the files created but not yet written and then asks the driver. Write and Unlink send a
 * SetVariable and pass the reply to Answer, which commits the flash before anything is reported.
 * Created files and changed immutable flags live only in this object's memory, not in the store.
 * Once a commit has failed, Write and Unlink stop reaching the driver.
 */
#include "tools/smmvar/mount/variable_files.h"

#include <cerrno>
#include <cstring>

#include "tools/smmvar/mount/variable_file_name.h"
#include "tools/smmvar/refusal.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

// Added to the attributes of an append. Answer also tests it, since an append with no data is not
// a deletion.
constexpr std::uint32_t kAppendWrite = 0x40;

// The glibc call gives null for a number it does not know; the number itself is shown then.
std::string ErrnoName(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : std::to_string(err);
}

// The variables UEFI defines: the global namespace's names and option
// patterns, and the image-security databases. Only these are writable and
// removable without clearing the immutable flag first.
bool IsStandardVariable(const std::u16string& name, const EFI_GUID& guid) {
  static const char16_t* const kGlobal[] = {
      u"LangCodes",  u"Lang",          u"Timeout",       u"PlatformLangCodes", u"PlatformLang", u"ConIn",
      u"ConOut",     u"ErrOut",        u"ConInDev",      u"ConOutDev",         u"ErrOutDev",    u"BootOrder",
      u"BootNext",   u"BootCurrent",   u"BootOptionSupport", u"DriverOrder",   u"SysPrepOrder", u"HwErrRecSupport",
      u"OsIndicationsSupported", u"OsIndications", u"SetupMode", u"KEK",       u"PK",           u"SignatureSupport",
      u"SecureBoot", u"KEKDefault",    u"PKDefault",     u"dbDefault",         u"dbxDefault",   u"dbtDefault",
      u"VendorKeys", u"dbrDefault",    u"OsRecoveryOrder", u"AuditMode",       u"DeployedMode"};
  static const char16_t* const kOptions[] = {u"Boot", u"Driver", u"Key", u"SysPrep", u"PlatformRecovery"};
  if (guid == kImageSecurityNamespace) return name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr";
  if (!(guid == kGlobalNamespace)) return false;
  for (const char16_t* n : kGlobal)
    if (name == n) return true;
  for (const char16_t* prefix : kOptions) {
    const std::u16string p(prefix);
    // Exactly four hex digits must follow the prefix, in either case: Boot0001 and Boot00af match,
    // Boot001 does not.
    if (name.size() != p.size() + 4 || name.compare(0, p.size(), p) != 0) continue;
    bool hex = true;
    for (std::size_t i = p.size(); i < name.size(); ++i) {
      const char16_t c = name[i];
      hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'));
    }
    if (hex) return true;
  }
  return false;
}

}  // namespace

int ErrnoForStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_WRITE_PROTECTED: return EROFS;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    // Not in the OS's own table, which answers EINVAL for them; the log
    // line names the status either way.
    case EFI_ACCESS_DENIED: return EACCES;
    case EFI_UNSUPPORTED: return EOPNOTSUPP;
    // Statuses without a case of their own, warnings included, come out as EINVAL, so callers
    // should test for success before they ask.
    default: return EINVAL;
  }
}

// The commit count starts at 0, so flash operations the machine made before this point are
// committed by the first Sync.
VariableFiles::VariableFiles(Machine& machine, bool atRuntime, Commit commit, Log log)
    : m_(machine), atRuntime_(atRuntime), commit_(std::move(commit)), log_(std::move(log)), committedOps_(0) {}

// Resolves a file name in three steps: a pending file is answered from memory, a hashed name by
// walking the variables, and a plain name by asking the driver for it. The key of a pending hashed
// name would have no name in it, which is why Create refuses such names.
std::optional<VariableFiles::Key> VariableFiles::Find(const std::string& file, bool* pending) {
  *pending = false;
  const std::optional<ParsedFileName> parsed = ParseVariableFileName(file);
  if (!parsed) return std::nullopt;
  if (pending_.count(file) != 0) {
    *pending = true;
    return Key{parsed->Name, parsed->Guid};
  }
  if (parsed->Hashed) {
    // A name too long to show: the walk finds the variable of that file name.
    std::u16string name;
    EFI_GUID guid{};
    // Starts from an empty name, which asks for the first variable; each call then replaces name
    // and guid with the next one. Reaching the end, an error or no answer all count as not found.
    for (;;) {
      const NextName n = m_.Next(&name, &guid);
      if (!n.Answered || n.Status != EFI_SUCCESS) return std::nullopt;
      if (guid == parsed->Guid && VariableFileName(name, guid) == file) return Key{name, guid};
    }
  }
  const VariableRead v = m_.Get(parsed->Name, parsed->Guid);
  // Only EFI_NOT_FOUND means there is no such variable. With another error the file still exists,
  // and Read reports that error.
  if (!v.Answered || v.Status == EFI_NOT_FOUND) return std::nullopt;
  return Key{parsed->Name, parsed->Guid};
}

// An entry in flags_ wins over the default, even when it is false; without an entry, a file is
// immutable unless its variable is a standard one.
bool VariableFiles::Immutable(const std::string& file, const Key& key) const {
  auto it = flags_.find(file);
  return it != flags_.end() ? it->second : !IsStandardVariable(key.Name, key.Guid);
}

// Compares the machine's count of flash operations with the count at the last commit, so a request
// that changed nothing does not rewrite the image. A failure is permanent: later calls return
// false without trying again.
bool VariableFiles::Sync(const std::string& what) {
  if (failed_) return false;
  if (m_.FlashOperations() == committedOps_) return true;
  std::string why;
  if (!commit_(m_.Flash(), &why)) {
    failed_ = true;
    log_(what + ": EIO: the image could not be written (" + why +
         "); it holds every write acknowledged before, and the mount ends");
    return false;
  }
  // Moved forward only after a successful commit, so the count stands for what the image holds.
  committedOps_ = m_.FlashOperations();
  return true;
}

// Returns the negative errno itself, so that a caller can log and answer in one return statement.
int VariableFiles::Refuse(const std::string& what, const std::string& why) {
  log_(what + ": EINVAL: " + why);
  return -EINVAL;
}

// Walks the driver's variables from an empty name until EFI_NOT_FOUND, the normal end. On an
// error, names keeps the entries gathered so far, so the caller must look at the result first.
int VariableFiles::List(std::vector<std::string>* names) {
  names->clear();
  std::set<std::string> seen;
  std::u16string name;
  EFI_GUID guid{};
  for (;;) {
    const NextName n = m_.Next(&name, &guid);
    if (!n.Answered) return -EIO;
    if (n.Status == EFI_NOT_FOUND) break;
    if (n.Status != EFI_SUCCESS) {
      log_("list: GetNextVariableName answered " + StatusName(n.Status));
      return -ErrnoForStatus(n.Status);
    }
    // A walk that comes round again would never end.
    std::string file = VariableFileName(name, guid);
    if (!seen.insert(file).second) {
      log_("list: GetNextVariableName returned " + EscapeControls(file) + " twice; the listing stops there");
      return -EIO;
    }
    names->push_back(std::move(file));
  }
  // A created file whose variable the walk has already returned is not listed twice.
  for (const std::string& p : pending_)
    if (seen.count(p) == 0) names->push_back(p);
  return 0;
}

// Existence and size are separate answers: a variable that cannot be read still yields 0, with a
// size of 0. One data byte gives a size of 5.
int VariableFiles::Stat(const std::string& file, std::uint64_t* size) {
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  *size = 0;
  if (pending) return 0;
  const VariableRead v = m_.Get(key->Name, key->Guid);
  if (v.Status == EFI_SUCCESS) *size = 4 + v.Data.size();
  return 0;
}

int VariableFiles::Read(const std::string& file, std::vector<std::uint8_t>* content) {
  content->clear();
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  if (pending) return 0;
  const VariableRead v = m_.Get(key->Name, key->Guid);
  if (!v.Answered) return -EIO;
  if (v.Status != EFI_SUCCESS) {
    log_("read " + EscapeControls(file) + ": " + StatusName(v.Status) + " (" + ErrnoName(ErrnoForStatus(v.Status)) +
         "): " + StatusExplanation(v.Status));
    return -ErrnoForStatus(v.Status);
  }
  // Lowest byte first, the order Write expects: attributes 0x7 become the bytes 07 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) content->push_back(static_cast<std::uint8_t>(v.Attributes >> shift));
  content->insert(content->end(), v.Data.begin(), v.Data.end());
  return 0;
}

// Sends no SetVariable, because a variable without data cannot exist in the driver. The name is
// only remembered in pending_ until the first successful write.
int VariableFiles::Create(const std::string& file) {
  const std::optional<ParsedFileName> parsed = ParseVariableFileName(file);
  if (!parsed)
    return Refuse("create " + EscapeControls(file),
                  "a variable's file is named Name-guid, the GUID in lower case (8be4df61-93ca-11d2-aa0d-00e098032b8c)");
  if (parsed->Hashed)
    return Refuse("create " + EscapeControls(file), "a shortened name (%h) stands for a variable that exists");
  bool pending = false;
  // True for a variable the driver holds and for a file already pending, so a second create fails
  // too.
  if (Find(file, &pending)) return -EEXIST;
  pending_.insert(file);
  return 0;
}

// Write does not look at the immutable flag, so the caller has to pass this check before it
// writes.
int VariableFiles::OpenForWrite(const std::string& file) {
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  if (Immutable(file, *key)) {
    log_("open " + EscapeControls(file) + " for writing: EPERM: the file is immutable (not a standard variable); "
         "chattr -i clears the flag");
    return -EPERM;
  }
  return 0;
}

int VariableFiles::Answer(const std::string& what, const Key& key, std::uint32_t attributes,
                          std::span<const std::uint8_t> data, const sim::CommReply& reply) {
  // Comes before the reply is examined, because a request that was refused or not answered may
  // still have changed the flash, and the image must follow it.
  if (!Sync(what)) return -EIO;
  if (!reply.Answered) {
    log_(what + ": EIO: no SMI handler answered the request");
    return -EIO;
  }
  if (!EFI_ERROR(reply.Status)) return 0;
  const int err = ErrnoForStatus(reply.Status);
  log_(what + ": " + StatusName(reply.Status) + " (" + ErrnoName(err) + "): " + StatusExplanation(reply.Status));
  // Rebuilds the request as a command, the form ExplainRefusal takes. Empty data without the
  // append bit is how SetVariable deletes, so it is explained as a deletion.
  Request r;
  r.Kind = data.empty() && !(attributes & kAppendWrite) ? CommandKind::Delete : CommandKind::Set;
  r.NameText = Ucs2ToUtf8(key.Name);
  r.Name = key.Name;
  r.Guid = key.Guid;
  r.Attributes = attributes;
  r.Data.assign(data.begin(), data.end());
  // The explanation takes the machine as input, so it is left out once power is lost; the errno is
  // still returned.
  if (!m_.PowerLost()) {
    const Refusal why = ExplainRefusal(m_, r, reply.Status, atRuntime_);
    log_("reason [" + why.Rule + "]: " + why.Reason);
  }
  return -err;
}

// Checks the request, splits it into attributes and data, sends one SetVariable and lets Answer
// commit and judge it. The checks come before the driver call, so a malformed write leaves the
// store alone.
int VariableFiles::Write(const std::string& file, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                         bool append) {
  const std::string what = "write " + EscapeControls(file);
  // Stops before the driver is called, since a further change to the flash could not reach the
  // image.
  if (failed_) return -EIO;
  bool pending = false;
  std::optional<Key> key = Find(file, &pending);
  if (!key) {
    const std::optional<ParsedFileName> parsed = ParseVariableFileName(file);
    if (!parsed || parsed->Hashed) return Refuse(what, "the file names no variable");
    // Its variable was deleted meanwhile through another file: the write
    // creates it again, as a write to a fresh file would.
    key = Key{parsed->Name, parsed->Guid};
  }
  // An append may come with the file's end as its offset, so the offset counts only for other
  // writes.
  if (offset != 0 && !append)
    return Refuse(what, "a variable is written whole, attributes and data in one write at offset 0 (this one is at " +
                            std::to_string(offset) + ")");
  // Exactly 4 bytes pass: attributes with no data, which deletes the variable unless it is an
  // append.
  if (bytes.size() < 4)
    return Refuse(what, "a write holds the 4-byte attributes, then the data (this one holds " +
                            std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte)" : " bytes)"));
  std::uint32_t attributes = 0;
  // The bytes 07 00 00 00 give 0x7; an append then makes it 0x47.
  for (int i = 0; i < 4; ++i) attributes |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  if (append) attributes |= kAppendWrite;
  const std::span<const std::uint8_t> data = bytes.subspan(4);
  const sim::CommReply reply = m_.Set(key->Name, key->Guid, attributes, {data.begin(), data.end()});
  if (const int err = Answer(what, *key, attributes, data, reply); err != 0) return err;
  // Reached only on success, so a refused write leaves a created file in place for another try.
  pending_.erase(file);
  // A variable written anew after its deletion gets its file's default flag.
  if (data.empty() && !append) flags_.erase(file);
  // Counts the 4 attribute bytes too, as the caller handed them over.
  return static_cast<int>(bytes.size());
}

// A pending file is dropped from memory alone, whatever its flag, since the driver holds nothing
// for it. Otherwise the flag is checked before the variable is deleted.
int VariableFiles::Unlink(const std::string& file) {
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  if (pending) {
    pending_.erase(file);
    return 0;
  }
  if (Immutable(file, *key)) {
    log_("unlink " + EscapeControls(file) + ": EPERM: the file is immutable (not a standard variable); "
         "chattr -i clears the flag");
    return -EPERM;
  }
  if (failed_) return -EIO;
  // Zero attributes and no data ask SetVariable to delete.
  const sim::CommReply reply = m_.Set(key->Name, key->Guid, 0, {});
  const int err = Answer("unlink " + EscapeControls(file), *key, 0, {}, reply);
  // Forgets a changed flag, so a file created later under this name starts with the default. A
  // failed deletion keeps it.
  if (err == 0) flags_.erase(file);
  return err;
}

// Accepts the truncate that precedes a rewrite without touching the variable, so Stat goes on
// showing the old size until the write. For a 5-byte file, 0 and 5 succeed and 3 is refused.
int VariableFiles::Truncate(const std::string& file, std::uint64_t size) {
  std::uint64_t now = 0;
  if (const int err = Stat(file, &now); err != 0) return err;
  if (size == 0 || size == now) return 0;
  return Refuse("truncate " + EscapeControls(file) + " to " + std::to_string(size),
                "a variable is replaced by a write, never cut (only a truncate to 0 before the write is taken)");
}

// Asks about non-volatile variables with boot and runtime access. The outputs are set only on
// success.
int VariableFiles::Space(std::uint64_t* total, std::uint64_t* remaining) {
  const StorageInfo q = m_.Query(0x7);
  if (!q.Answered) return -EIO;
  if (q.Status != EFI_SUCCESS) return -ErrnoForStatus(q.Status);
  *total = q.MaximumStorage;
  *remaining = q.RemainingStorage;
  return 0;
}

int VariableFiles::GetFlags(const std::string& file, std::uint32_t* flags) {
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  *flags = Immutable(file, *key) ? kImmutableFlag : 0;
  return 0;
}

int VariableFiles::SetFlags(const std::string& file, std::uint32_t flags) {
  bool pending = false;
  const std::optional<Key> key = Find(file, &pending);
  if (!key) return -ENOENT;
  // Tested before anything is stored, so a request with other flags leaves the immutable flag as
  // it was.
  if ((flags & ~kImmutableFlag) != 0) {
    log_("set flags of " + EscapeControls(file) + ": EOPNOTSUPP: only the immutable flag is kept (asked " +
         Hex(flags) + ")");
    return -EOPNOTSUPP;
  }
  // Clearing stores false rather than removing the entry; without an entry, a non-standard
  // variable would fall back to immutable.
  flags_[file] = (flags & kImmutableFlag) != 0;
  return 0;
}

}  // namespace smmvar
