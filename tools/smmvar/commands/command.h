// A command of the tool behind one interface: the session opens, checks,
// boots and saves; a command says what it needs of that and answers its
// requests, text and JSON rendered beside it in its own file. The table of
// every command is command_table.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/smmvar/answer.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/image_file.h"
#include "uefi/guid.h"

namespace smmvar {

class Session;

class Command {
 public:
  virtual ~Command() = default;

  // Whether the request may change the store: the image is then locked for
  // writing, a write over variables the driver does not serve is refused
  // (unless --force), the request's writes count as acknowledged, and the
  // flash is saved after it.
  virtual bool Writes(const Request&) const { return false; }
  // A file the request reads or writes that is the image itself, refused
  // before the boot: the message, or nullopt. The default refuses --out.
  virtual std::optional<std::string> ClashWithImage(const ImageFile& image, const Request& request) const;
  // Before the session's boot: what the boot needs besides the image (the
  // import's boots ahead and its HOB). An exit status stops the run.
  virtual std::optional<int> BeforeBoot(Session&, const Request&) { return std::nullopt; }
  // After the boot, a command that serves the machine for the rest of the
  // run (mount) takes it over: its exit status. nullopt: the session runs
  // the requests.
  virtual std::optional<int> Serve(Session&, const Request&) { return std::nullopt; }
  // One request against the booted machine. The session adds the notes of
  // the run to its JSON answer and prints it.
  virtual Outcome Run(Session& session, const Request& request) = 0;
};

// --- What the commands' text shares ---------------------------------------------------

// A GUID with its well-known name: "8BE4DF61-... (GlobalVariable)".
std::string GuidText(const EFI_GUID& guid);
// "1 byte", "2 bytes".
std::string Bytes(std::uint64_t n);
// "1 variable", "2 variables".
std::string Plural(std::uint64_t n, const char* one, const char* many);
// Padded to a width in UTF-8 code points, so names with accents line up.
std::string Pad(const std::string& s, std::size_t width);

}  // namespace smmvar
