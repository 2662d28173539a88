// The command line and the batch lines: what the user asked for, checked and
// converted (GUIDs, attributes, data, files read) before anything is booted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/machine.h"
#include "uefi/guid.h"

namespace smmvar {

enum class CommandKind { Init, List, Get, Set, Delete, Info, Dump, Reclaim, Batch, Import, Merge, Keys, Mount, Umount };
const char* CommandName(CommandKind kind);

struct Request {
  CommandKind Kind = CommandKind::List;
  std::string Text;  // as the user wrote it, for messages
  int Line = 0;      // batch line number, 0 on the command line
  // get, set, delete
  std::string NameText;
  std::u16string Name;
  EFI_GUID Guid{};
  // set
  std::uint32_t Attributes = 0;
  std::vector<std::uint8_t> Data;
  // set --from-record: the image offset of a record of the area not in use
  // whose variable is written back (name, GUID, attributes, data: its own).
  std::optional<std::uint64_t> FromRecord;
  // set, delete: run the write, report what it did, save nothing
  bool DryRun = false;
  // list --verbose: load options decoded
  bool Verbose = false;
  // get
  bool Raw = false;
  std::string OutFile;
  // reclaim
  bool Force = false;
  // dump
  bool Other = false;     // the area not in use
  bool Defaults = false;  // also the records inside the defaults images
  bool AsRead = false;    // the image as read from the file, before the boot
  // import: the store file; merge: the new firmware image; mount, umount:
  // the directory
  std::string FilePath;
  // merge: the merged image goes to OutFile (or, InPlace, to FilePath
  // itself); Commit also makes it the running store's content.
  bool InPlace = false;
  bool Commit = false;
  // mount: stay in the foreground; the log's file (standard error when empty)
  bool Foreground = false;
  std::string LogPath;
};

struct Options {
  std::string ImagePath = "nvram.img";
  bool ImageGiven = false;  // --image: a missing file is then a mistake, not a first use
  bool Json = false;
  bool Runtime = false;
  std::optional<std::string> DefaultsPath;
  std::vector<std::uint8_t> DefaultsFile;  // built from DefaultsPath, or the board's own
  LayoutRequest Layout;
  FaultPlan Faults;
  std::uint32_t ConfigFlags = 0;
  bool ForceInit = false;
  // Write even an image whose store holds variables the driver does not serve.
  bool Force = false;
  // init --size: the image is the whole flash part, erased past the areas.
  std::optional<std::uint64_t> InitPartSize;
  // batch: a failing line saves none of the batch's writes (by default each
  // acknowledged write is kept, as the machine keeps it).
  bool AllOrNothing = false;
};

struct Invocation {
  Options Global;
  CommandKind Command = CommandKind::List;
  std::vector<Request> Requests;  // one, or a batch's lines
};

struct ParseOutcome {
  bool Proceed = false;  // false: stop with ExitCode, printing Message
  int ExitCode = 0;
  std::string Message;  // help (stdout) or the error (stderr)
  bool MessageIsError = false;
};

// Parses argv. Reads --defaults, set --file and the batch file, so that a
// missing or malformed one is refused before the machine is booted.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, Invocation* invocation);
// One batch line (already split into words) into a request.
bool ParseBatchLine(const std::vector<std::string>& words, Request* request, std::string* error);
// All lines of a batch text; blank lines and comments are skipped.
bool ParseBatch(const std::string& text, std::vector<Request>* requests, std::string* error);

}  // namespace smmvar
