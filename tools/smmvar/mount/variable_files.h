// The variables of one boot as the OS's variable file system shows them:
// one file per variable, read as the 4-byte attributes (little-endian) and
// the data; one write(2) of attributes and data is one SetVariable (create
// or replace; an append with O_APPEND); unlink deletes; the directory is the
// GetNextVariableName walk. Each answer is an errno, the driver's statuses
// mapped as the OS maps them. Every request that changed the flash is
// committed (the image file written) before it is answered; a commit that
// fails answers EIO and marks the files failed, after which the mount ends.
//
// Files of variables that are not standard UEFI variables carry the
// immutable flag until it is cleared (FS_IOC_SETFLAGS), so that a stray
// unlink or write does not reach them; clients that write clear it first.
//
// No FUSE here: the file system glue calls these, and tests do too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tools/smmvar/machine.h"

namespace smmvar {

// The errno for a driver's error status, as the OS's variable file system
// reports it (EFI_WRITE_PROTECTED is EROFS, EFI_SECURITY_VIOLATION EACCES,
// ...); positive.
int ErrnoForStatus(EFI_STATUS status);

// The inode flag clients clear before writing (FS_IMMUTABLE_FL).
inline constexpr std::uint32_t kImmutableFlag = 0x10;

class VariableFiles {
 public:
  // Writes the flash to the image file; false with why when it could not.
  using Commit = std::function<bool(std::span<const std::uint8_t> flash, std::string* why)>;
  // One line for the log (no newline).
  using Log = std::function<void(const std::string& line)>;

  VariableFiles(Machine& machine, bool atRuntime, Commit commit, Log log);

  // Every answer below is 0 (or a byte count) on success, or -errno.

  // The file names, in GetNextVariableName order, then the files created
  // but not yet written.
  int List(std::vector<std::string>* names);
  // Whether the file exists, and its size (4 + data).
  int Stat(const std::string& file, std::uint64_t* size);
  // The whole content: attributes, then the data.
  int Read(const std::string& file, std::vector<std::uint8_t>* content);
  // A new, empty file for a variable that does not exist yet: it shows in
  // the directory until it is written, unlinked or the mount ends.
  int Create(const std::string& file);
  // An open for writing: EPERM while the file is immutable.
  int OpenForWrite(const std::string& file);
  // One write(2): the bytes count when the driver took it.
  int Write(const std::string& file, std::span<const std::uint8_t> bytes, std::uint64_t offset, bool append);
  int Unlink(const std::string& file);
  // Only to 0 (the data is replaced by the write that follows) or to the
  // file's size: neither changes anything.
  int Truncate(const std::string& file, std::uint64_t size);
  int GetFlags(const std::string& file, std::uint32_t* flags);
  int SetFlags(const std::string& file, std::uint32_t flags);
  // The non-volatile store's size and the room left in it, as
  // QueryVariableInfo reports them (the room once compacted).
  int Space(std::uint64_t* total, std::uint64_t* remaining);
  // A request the files cannot serve (a rename, a directory): EINVAL, logged.
  int Refuse(const std::string& what, const std::string& why);

  // Commits the flash when it changed since the last commit (the boot's own
  // writes, at the start); false (logged, and Failed from then on) when the
  // commit failed.
  bool Sync(const std::string& what);
  // A commit failed: the image no longer follows the flash, so nothing more
  // may be acknowledged.
  bool Failed() const { return failed_; }

 private:
  struct Key {
    std::u16string Name;
    EFI_GUID Guid{};
  };
  // The variable a file names, when the driver holds it; *pending when it is
  // a created file not yet written.
  std::optional<Key> Find(const std::string& file, bool* pending);
  bool Immutable(const std::string& file, const Key& key) const;
  int Answer(const std::string& what, const Key& key, std::uint32_t attributes, std::span<const std::uint8_t> data,
             const sim::CommReply& reply);

  Machine& m_;
  bool atRuntime_;
  Commit commit_;
  Log log_;
  std::set<std::string> pending_;
  // The immutable flag where it was changed from the default.
  std::map<std::string, bool> flags_;
  std::uint64_t committedOps_;
  bool failed_ = false;
};

}  // namespace smmvar
