/*
 * Turns command line words into an Invocation: global options, one command and its requests,
 * checked before anything boots. CLI11 fills the plain fields of RawRequest, and FinishRequest
 * converts them into a Request, for a single command and for each batch line alike, so both take
 * the same syntax. ParseCommandLine drives this: it declares the options, parses, converts
 * numbers, checks combinations, reads the defaults and batch files and builds the requests.
 * Helpers report a mistake through their result and an error string, which ParseCommandLine turns
 * into a UsageError. Proceed is set only at its end, so an Invocation is complete only then.
 */
#include "tools/smmvar/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "sim/peers/defaults_file.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/load_option.h"
#include "tools/smmvar/defaults_text.h"
#include "tools/smmvar/load_option_build.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

// The switch has no default label, so a compiler that checks switches over enums can point out a
// kind added without a name; the "?" is for a value outside the enum.
const char* CommandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Init: return "init";
    case CommandKind::List: return "list";
    case CommandKind::Get: return "get";
    case CommandKind::Set: return "set";
    case CommandKind::Delete: return "delete";
    case CommandKind::Info: return "info";
    case CommandKind::Dump: return "dump";
    case CommandKind::Reclaim: return "reclaim";
    case CommandKind::Batch: return "batch";
    case CommandKind::Import: return "import";
    case CommandKind::Merge: return "merge";
    case CommandKind::Keys: return "keys";
    case CommandKind::Mount: return "mount";
    case CommandKind::Umount: return "umount";
  }
  return "?";
}

namespace {

// What CLI11 fills in; converted and checked afterwards.
struct RawRequest {
  std::string Name;
  std::optional<std::string> Guid;
  std::optional<std::string> NameHex;
  std::string Attrs;
  // An optional tells an option left out from one given as empty text: --data '' is a source with
  // no bytes, while an empty Out, Attrs or Area counts as not given.
  std::optional<std::string> Data, File, String, Ucs2;
  bool Append = false;
  bool DryRun = false;
  bool Raw = false;
  bool Verbose = false;
  std::string Out;
  bool Force = false;
  bool Other = false;
  std::string Area;
  std::string FromRecord;
  bool Defaults = false;
  bool AsRead = false;
  std::string BatchFile;
  LoadOptionText LoadOption;
};

// The subcommands belong to the CLI::App that made them, so these pointers are valid only as long
// as that app lives. ChosenRequest asks them which one was parsed.
struct RequestCommands {
  CLI::App* List = nullptr;
  CLI::App* Get = nullptr;
  CLI::App* Set = nullptr;
  CLI::App* Delete = nullptr;
  CLI::App* Info = nullptr;
  CLI::App* Dump = nullptr;
  CLI::App* Reclaim = nullptr;
  CLI::App* Keys = nullptr;
};

const char* kGuidHelp = "vendor GUID, or a namespace name (default: global; db, dbx, dbt, dbr: their own)";
const char* kNameHelp = "variable name (UTF-8; characters beyond U+FFFF become surrogate pairs)";
const char* kNameHexHelp = "the name as UCS-2 code units in hex, four digits each (0041D83D...): any name list shows";

// CLI11 keeps references to the fields of r and writes them during the parse, so r must live at
// least that long. get, set and delete share Name, NameHex and Guid, which works because both
// callers allow exactly one subcommand per parse.
RequestCommands AddRequestCommands(CLI::App& app, RawRequest& r) {
  RequestCommands c;
  c.List = app.add_subcommand("list", "every variable: name, GUID, attributes, size (GetNextVariableName order)");
  c.List->add_flag("--verbose,-v", r.Verbose,
                   "also each load option (Boot####, ...) decoded: attributes, description, device path");

  c.Get = app.add_subcommand("get", "a variable's data: a hex dump with ASCII, decoded where it obviously is text");
  // Not marked as required, since --name-hex can take its place; FinishRequest refuses a request
  // with neither.
  c.Get->add_option("name", r.Name, kNameHelp);
  c.Get->add_option("--name-hex", r.NameHex, kNameHexHelp)->type_name("HEX");
  c.Get->add_option("--guid", r.Guid, kGuidHelp);
  c.Get->add_flag("--raw", r.Raw, "write the data as it is to standard output");
  c.Get->add_option("--out", r.Out, "write the data as it is to this file");

  c.Set = app.add_subcommand("set", "create or change a variable");
  c.Set->add_option("name", r.Name, kNameHelp);
  c.Set->add_option("--name-hex", r.NameHex, kNameHexHelp)->type_name("HEX");
  c.Set->add_option("--guid", r.Guid, kGuidHelp);
  c.Set->add_option("--attrs", r.Attrs, "attributes: 0x7, or names NV,BS,RT,HR,AT,TA,AW joined by , or | (required but with --load-option)");
  c.Set->add_option("--data", r.Data, "the data in hex (00ff..., spaces and ':' allowed)");
  c.Set->add_option("--file", r.File, "the data is this file's contents");
  c.Set->add_option("--string", r.String, "the data is this ASCII string with a NUL");
  c.Set->add_option("--ucs2", r.Ucs2, "the data is this string in UCS-2 with a NUL");
  c.Set->add_option("--from-record", r.FromRecord,
                    "bring back a variable of the area not in use: the record at this image offset (dump --area "
                    "other) gives name, GUID, attributes and data")
      ->type_name("OFFSET");
  AddLoadOptionOptions(c.Set, &r.LoadOption);
  c.Set->add_flag("--append", r.Append, "append to the variable's data (adds AW)");
  c.Set->add_flag("--dry-run", r.DryRun,
                  "run the write and report its outcome, the bytes it programs and whether it compacts; save nothing");

  c.Delete = app.add_subcommand("delete", "delete a variable");
  c.Delete->add_option("name", r.Name, kNameHelp);
  c.Delete->add_option("--name-hex", r.NameHex, kNameHexHelp)->type_name("HEX");
  c.Delete->add_option("--guid", r.Guid, kGuidHelp);
  c.Delete->add_flag("--dry-run", r.DryRun, "run the deletion and report its outcome; save nothing");

  c.Info = app.add_subcommand("info", "QueryVariableInfo of both stores, and the store's areas and space");

  c.Dump = app.add_subcommand("dump", "every record of the area in use, in physical order");
  c.Dump->add_flag("--other", r.Other, "the area not in use instead (the superseded one: what a bad update left)");
  c.Dump->add_option("--area", r.Area, "current (default) or other, as --other")->type_name("current|other");
  c.Dump->add_flag("--defaults", r.Defaults, "also the records inside the defaults images");
  c.Dump->add_flag("--as-read", r.AsRead, "the image as read from the file, before the driver started");

  c.Reclaim = app.add_subcommand("reclaim", "compact the store now, through the driver's own reclaim");
  c.Reclaim->add_flag("--force", r.Force, "also when the store holds no dead records");

  c.Keys = app.add_subcommand("keys", "the Secure Boot mode and every list of PK, KEK, db, dbx, dbt, dbr");
  return c;
}

// set --load-option: the data is the option built from its text.
bool FinishLoadOption(const RawRequest& raw, Request* out, std::string* error) {
  if (raw.Append) {
    *error = "--load-option builds the whole option: it does not go with --append";
    return false;
  }
  // Name and Guid must already be settled by FinishRequest: Boot0001 under a vendor GUID is
  // refused just as a wrong name is.
  if (!(out->Guid == kGlobalNamespace && IsLoadOptionName(out->Name))) {
    *error = "'" + EscapeControls(out->NameText) +
             "' is no load option: those are Boot####, Driver####, SysPrep####, PlatformRecovery#### (#### four "
             "hex digits in upper case) in the global namespace";
    return false;
  }
  return BuildLoadOption(raw.LoadOption, &out->Data, error);
}

// Converts one request's raw fields and checks them in a fixed order: name and GUID, then what get
// or set needs, then the flags. The first mistake sets *error and returns false with *out partly
// filled, so callers must not use it then. The order matters for set: FinishLoadOption reads the
// name and GUID written by the first block.
bool FinishRequest(CommandKind kind, const RawRequest& raw, Request* out, std::string* error) {
  out->Kind = kind;
  if ((kind == CommandKind::Get || kind == CommandKind::Set || kind == CommandKind::Delete) &&
      !(kind == CommandKind::Set && !raw.FromRecord.empty())) {
    if (!raw.Name.empty() && raw.NameHex) {
      *error = "give the name once: as text or with --name-hex";
      return false;
    }
    std::optional<std::u16string> name = raw.NameHex ? ParseUcs2Hex(*raw.NameHex) : Utf8ToUcs2(raw.Name);
    // An empty name covers the name left out altogether. A NUL inside is refused because UEFI
    // names end at the first NUL: 0041 0000 0042 would be read as just A.
    if (!name || name->empty() || name->find(u'\0') != std::u16string::npos) {
      *error = raw.NameHex ? "--name-hex '" + EscapeControls(*raw.NameHex) +
                                 "' is not a name (UCS-2 code units, four hex digits each, no 0000)"
                           : "'" + EscapeControls(raw.Name) + "' is not a variable name (UTF-8 text, not empty)";
      return false;
    }
    out->Name = *name;
    // Text is kept as the user typed it; a name from hex may hold a lone surrogate, which
    // NameForPeople spells out so that messages can show it.
    out->NameText = raw.NameHex ? NameForPeople(*name) : raw.Name;
    // The namespace is settled in three steps, later ones winning: global, then the database
    // namespace for db, dbx, dbt and dbr, then --guid. The comparison is exact, so DB stays
    // global.
    out->Guid = kGlobalNamespace;
    // The image-security databases live in their own namespace, as the OS's
    // key tools take them.
    for (const char16_t* db : {u"db", u"dbx", u"dbt", u"dbr"})
      if (*name == db) out->Guid = kImageSecurityNamespace;
    if (raw.Guid) {
      auto g = ParseGuid(*raw.Guid);
      if (!g) {
        *error = "'" + EscapeControls(*raw.Guid) + "' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX or one of " +
                 GuidNamespaceHelp() + ")";
        return false;
      }
      out->Guid = *g;
    }
  }
  if (kind == CommandKind::Get) {
    out->Raw = raw.Raw;
    out->OutFile = raw.Out;
    if (raw.Raw && !raw.Out.empty()) {
      *error = "--raw and --out both say where the data goes; give one";
      return false;
    }
  }
  if (kind == CommandKind::Set && !raw.FromRecord.empty()) {
    // Everything comes from the record, read once the machine is up.
    auto offset = ParseNumber(raw.FromRecord);
    if (!offset) {
      *error = "--from-record: '" + EscapeControls(raw.FromRecord) + "' is not an offset (decimal, or hex with 0x)";
      return false;
    }
    // The record supplies all of these, so a value given here would have no effect; --dry-run
    // stays allowed.
    if (!raw.Name.empty() || raw.NameHex || raw.Guid || !raw.Attrs.empty() || raw.Data || raw.File || raw.String ||
        raw.Ucs2 || raw.Append || raw.LoadOption.AnyGiven()) {
      *error = "--from-record takes the name, GUID, attributes and data from the record: give none of them";
      return false;
    }
    out->FromRecord = *offset;
    out->NameText = "record " + Hex(*offset);
  } else if (kind == CommandKind::Set) {
    const bool loadOption = raw.LoadOption.AnyGiven();
    // With --load-option the attributes may be left out, and the next step fills in NV,BS,RT,
    // which is 0x07. Without it they must be given, so the default does not apply to plain data.
    if (raw.Attrs.empty() && !loadOption) {
      *error = "set needs --attrs (or --from-record)";
      return false;
    }
    auto attrs = ParseAttributes(raw.Attrs.empty() ? "NV,BS,RT" : raw.Attrs);
    if (!attrs) {
      *error = "'" + raw.Attrs + "' is not an attribute set (0x7, or names such as NV|BS|RT)";
      return false;
    }
    // 0x40 is AW, the append bit: 0x07 with --append becomes 0x47, and attributes that already
    // name AW are unchanged.
    out->Attributes = *attrs | (raw.Append ? 0x40u : 0u);
    // Each bool adds 0 or 1, so sources counts the options given, even those with empty text:
    // --data '' alone is 1 and passes, --data with --file is 2 and is refused. The branches below
    // rely on exactly one being present, and the last takes --ucs2 without testing it.
    const int sources =
        raw.Data.has_value() + raw.File.has_value() + raw.String.has_value() + raw.Ucs2.has_value() + loadOption;
    if (sources != 1) {
      *error = "set takes its data from exactly one of --data, --file, --string, --ucs2, --load-option";
      return false;
    }
    if (loadOption) {
      if (!FinishLoadOption(raw, out, error)) return false;
    } else if (raw.Data) {
      std::string why;
      auto bytes = ParseHexData(*raw.Data, &why);
      if (!bytes) {
        *error = "--data: " + why;
        return false;
      }
      out->Data = *bytes;
    } else if (raw.File) {
      std::string why;
      if (!ReadBoundedFile(*raw.File, kMaxDataFile, &out->Data, &why)) {
        *error = "--file: " + why;
        return false;
      }
    } else if (raw.String) {
      // The unsigned char matters: where plain char is signed, a byte such as 0xC3 is negative and
      // would pass the test below.
      for (unsigned char c : *raw.String)
        if (c >= 0x80) {
          *error = "--string takes ASCII; use --ucs2 for other characters";
          return false;
        }
      out->Data = AsciiZ(*raw.String);
    } else {
      auto u = Utf8ToUcs2(*raw.Ucs2);
      if (!u) {
        *error = "--ucs2: the text cannot be written in UCS-2";
        return false;
      }
      out->Data = Ucs2Z(*u);
    }
    // Checked after the terminators are added, so they count: 65535 ASCII characters with their
    // NUL make 65536 bytes and are refused.
    if (out->Data.size() > 0xFFFF) {
      *error = "the data is " + std::to_string(out->Data.size()) + " bytes; a variable holds at most 65535";
      return false;
    }
  }
  // Copied for every kind: a flag the chosen subcommand does not define was not written by CLI11
  // and is still false.
  out->Verbose = raw.Verbose;
  out->DryRun = raw.DryRun;
  out->Force = raw.Force;
  if (!raw.Area.empty() && raw.Area != "current" && raw.Area != "other") {
    *error = "--area takes current or other, not '" + EscapeControls(raw.Area) + "'";
    return false;
  }
  out->Other = raw.Other || raw.Area == "other";
  out->Defaults = raw.Defaults;
  out->AsRead = raw.AsRead;
  return true;
}

// Gives no value when the parsed subcommand is none of these, as for init, batch, import, merge,
// mount and umount, which ParseCommandLine handles before it asks.
std::optional<CommandKind> ChosenRequest(const RequestCommands& c) {
  if (c.List->parsed()) return CommandKind::List;
  if (c.Get->parsed()) return CommandKind::Get;
  if (c.Set->parsed()) return CommandKind::Set;
  if (c.Delete->parsed()) return CommandKind::Delete;
  if (c.Info->parsed()) return CommandKind::Info;
  if (c.Dump->parsed()) return CommandKind::Dump;
  if (c.Reclaim->parsed()) return CommandKind::Reclaim;
  if (c.Keys->parsed()) return CommandKind::Keys;
  return std::nullopt;
}

// The quotes are already gone from the words, so set "My Var" becomes set My Var: text to show,
// not to parse again.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A plain literal: the attribute bits and exit codes in it have to be kept in step with their
// definitions by hand. In the rule 10 + n, EFI_WRITE_PROTECTED is error 8 and so gives 18.
const char* kFooter = R"(
Attributes: NV 0x01  BS 0x02  RT 0x04  HR 0x08 (hardware error record)
            AT 0x10 (authenticated write)  TA 0x20 (time-based authenticated)  AW 0x40 (append)
Exit status: 0 success; 2 bad arguments (nothing booted); 3 the injected power cut struck
  (the image holds what the flash held); 4 an image or output file problem; 5 driver start-up failed;
  6 no answer from the driver; 7 done in part: what was done is kept and listed, the rest listed
  with its reason (an import some of whose variables did not come over); 8 mount could not
  mount its directory (no FUSE); 9 an error status outside
  the standard range (a vendor's or the driver's own); 10 + n an EFI error n
  from the driver (EFI_NOT_FOUND 24, EFI_INVALID_PARAMETER 12, EFI_WRITE_PROTECTED 18,
  EFI_OUT_OF_RESOURCES 19, ...); 128 + n stopped by signal n (SIGINT 130, SIGTERM 143): the writes
  acknowledged before it are kept, as after a failing batch line.
A write is refused (exit 4) when the image holds variables the driver does not serve (a damaged
header, a contradicting layout); --force writes anyway. A set of empty data or attributes 0 deletes.
One invocation is one boot: volatile variables do not outlive it. A failed command leaves
the image file as it was.
Batch files: one request per line, as on the command line without 'smmvar' (list, get, set,
  delete, info, dump, reclaim, keys); blanks separate words, "..." and '...' quote, a backslash
  escapes the next character, '#' outside quotes starts a comment, blank lines are skipped.
Load options (set Boot#### --load-option): --device-path takes the text list --verbose prints, nodes
  joined by '/', instances by ','; a file path as it stands (\EFI\BOOT\BOOTX64.EFI), a node without
  a form of its own as Path(TYPE,SUBTYPE,HEX); a mistake names the node and the character.
--defaults FILE: [StdDefaults] / [MfgDefaults] sections of 'NAME GUID ATTRS VALUE' lines, or the
  same in JSON; see docs/defaults.md.)";

// A mistake on the command line: nothing was asked of the driver, so no EFI
// status is named.
ParseOutcome UsageError(const std::string& why) {
  ParseOutcome o;
  o.ExitCode = kExitUsage;
  o.MessageIsError = true;
  o.Message = why + "\nRun 'smmvar --help' for more information.";
  return o;
}

const char* kRequestNames = "list, get, set, delete, info, dump, reclaim, keys";

// The first word that is neither an option nor an option's value: the
// command the user meant. Options that take a value are those the
// application (or its subcommands) define with one.
std::optional<std::string> FirstCommandWord(const CLI::App& app, const std::vector<std::string>& args) {
  // In --image a.img get the word a.img must be skipped to reach get, while --image=a.img carries
  // its value itself. An option the application does not know counts as taking none, so the word
  // after it is read as the command.
  auto takesValue = [&](const std::string& word) {
    if (word.find('=') != std::string::npos) return false;
    const CLI::Option* opt = nullptr;
    // This runs while another error is being reported, so a failing lookup is treated as an
    // unknown option instead of replacing that error.
    try {
      opt = app.get_option_no_throw(word);
    } catch (...) {
      opt = nullptr;
    }
    return opt != nullptr && opt->get_items_expected_max() > 0;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // A single '-' is a word, not an option: batch uses it for standard input.
    if (w.size() > 1 && w[0] == '-') {
      if (takesValue(w)) ++i;
      continue;
    }
    return w;
  }
  return std::nullopt;
}

// Runs CLI11 over words in their order (the vector form of its parse takes
// them reversed, and would report them so).
void ParseWords(CLI::App& app, const std::vector<std::string>& words) {
  // The first entry stands for the program name, which CLI11 skips. The pointers refer into words,
  // which lives through the call.
  std::vector<const char*> argv = {"smmvar"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  app.parse(static_cast<int>(argv.size()), argv.data());
}

// Words left over are collected rather than thrown: CLI11 names them in
// reverse order.
void CollectExtras(CLI::App& app) {
  // Has to run after the last add_subcommand, as it visits the subcommands that exist now. The
  // empty filter makes get_subcommands return all of them; without an argument it would give just
  // the parsed ones.
  app.allow_extras();
  for (CLI::App* sub : app.get_subcommands({})) sub->allow_extras();
}

std::string ExtrasMessage(const CLI::App& app) {
  // The argument true also collects what the subcommands left over. For get A B C the name takes
  // A, and the message reads: unexpected words 'B' 'C'. An empty result means nothing was left,
  // which is what both callers test.
  const std::vector<std::string> extra = app.remaining(true);
  if (extra.empty()) return {};
  std::string words;
  for (const std::string& w : extra) words += (words.empty() ? "'" : " '") + EscapeControls(w) + "'";
  return (extra.size() == 1 ? "unexpected word " : "unexpected words ") + words;
}

// Tells a mistyped command from a mistake in the options of a real one: the callers blame the
// first word only when it names no subcommand.
bool KnownCommand(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == word) return true;
  return false;
}

std::optional<std::uint64_t> NumberOption(const std::string& option, const std::string& text, std::string* error) {
  auto v = ParseNumber(text);
  if (!v) *error = option + ": '" + text + "' is not a number (decimal, or hex with 0x)";
  return v;
}

}  // namespace

bool ParseBatchLine(const std::vector<std::string>& words, Request* request, std::string* error) {
  // A fresh app and RawRequest for each line, so no option of one line is still set in the next.
  // Options of the whole run such as --json and --image, and commands such as init and mount, are
  // not defined here, so a line that uses them is refused.
  CLI::App app("batch line", "smmvar");
  app.require_subcommand(1, 1);
  RawRequest raw;
  RequestCommands commands = AddRequestCommands(app, raw);
  CollectExtras(app);
  try {
    ParseWords(app, words);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help too, with exit code 0. An unknown command is looked for next, and
    // CLI11's own text is left for the other mistakes.
    if (e.get_exit_code() == 0) {
      *error = "help is not available inside a batch";
    } else if (auto word = FirstCommandWord(app, words); word && !KnownCommand(app, *word)) {
      *error = "unknown request '" + EscapeControls(*word) + "' (" + kRequestNames + ")";
    } else {
      *error = e.what();
    }
    return false;
  }
  if (std::string extra = ExtrasMessage(app); !extra.empty()) {
    *error = extra;
    return false;
  }
  auto kind = ChosenRequest(commands);
  if (!kind) {
    *error = std::string("not a request (") + kRequestNames + ")";
    return false;
  }
  if (!FinishRequest(*kind, raw, request, error)) return false;
  request->Text = Joined(words);
  return true;
}

bool ParseBatch(const std::string& text, std::vector<Request>* requests, std::string* error) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> words;
    std::string why;
    // The order of the conditions matters: a request is appended only when the line could be split
    // and has words, and it is parsed in place. When that parse fails, the half-filled request
    // stays in the vector, which the caller must then not use.
    if (!SplitWords(line, &words, &why) ||
        (!words.empty() && !ParseBatchLine(words, &(requests->emplace_back()), &why))) {
      *error = "batch line " + std::to_string(number) + ": " + why;
      return false;
    }
    if (!words.empty()) requests->back().Line = number;
  }
  // A file of blanks and comments alone gets here and is refused instead of booting for nothing.
  if (requests->empty()) {
    *error = "the batch holds no request";
    return false;
  }
  return true;
}

// Fills *invocation step by step, so after a usage error it holds whatever was converted until
// then. The defaults and batch files are read here and the requests' form is checked, so a mistake
// in them is reported before the board boots.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, Invocation* invocation) {
  CLI::App app(
      "Boots the simulated board over a flash image and serves variable requests through the\n"
      "driver's communication buffer.",
      "smmvar");
  app.require_subcommand(1, 1);
  // Lets global options follow the command, as in get Lang --json: what a subcommand does not know
  // goes to its parent. Subcommands inherit this when they are created, so it is set before the
  // first one.
  app.fallthrough(true);

  Options& g = invocation->Global;
  // Numbers are read as text and converted by ParseNumber, so they follow the tool's own rule,
  // where 010 is ten; an empty string means the option was not given.
  std::string mainOffset, backupOffset, areaSize, areas, cutAfter, failOp, configFlags, seed, defaultsPath;
  app.add_option("--image", g.ImagePath, "flash image file (default nvram.img, created on first use)")
      ->type_name("PATH");
  app.add_flag("--json", g.Json, "output for programs: one JSON object per request");
  app.add_flag("--runtime", g.Runtime,
               "first the board's events up to the OS (SMM ready-to-lock, end of the pre-boot phase, exit boot "
               "services): the locks, policies and runtime rules apply");
  app.add_option("--defaults", defaultsPath, "defaults file (text or JSON) for the board's firmware volume")
      ->type_name("FILE");
  app.add_option("--main-offset", mainOffset, "offset of the store area in use in the image")->type_name("N");
  app.add_option("--backup-offset", backupOffset, "offset of the second store area")->type_name("N");
  app.add_option("--area-size", areaSize, "size of one store area (init: default 0x40000)")->type_name("N");
  app.add_option("--areas", areas, "number of store areas, 1 or 2 (init: default 2)")->type_name("1|2");
  app.add_option("--config-flags", configFlags, "the NvStoreHob configuration word (default 0)")->type_name("N");
  app.add_option("--cut-power-after", cutAfter, "cut the flash's power after N program/erase operations of this run")
      ->type_name("N");
  app.add_flag("--torn", g.Faults.TornCut, "with --cut-power-after: the next operation is torn midway");
  app.add_option("--seed", seed, "with --torn or --fail-flash-op: seed of the operation's bits")->type_name("N");
  app.add_option("--fail-flash-op", failOp, "the Nth program/erase operation of this run fails")->type_name("N");
  app.add_flag("--force", g.Force,
               "write even an image that holds variables the driver does not serve (a damaged header, a layout "
               "forced on it): the write loses them");

  RawRequest raw;
  RequestCommands commands = AddRequestCommands(app, raw);
  CLI::App* init = app.add_subcommand("init", "create a blank image (--areas, --area-size)");
  // A different flag from the global --force, and reclaim has a third: init --force sets
  // ForceInit, reclaim --force sets Force in RawRequest, and after other commands the word reaches
  // the global flag through the fallthrough.
  init->add_flag("--force", g.ForceInit, "replace an existing image");
  std::string partSize;
  init->add_option("--size", partSize, "size of the whole flash part the areas start (erased after them)")
      ->type_name("N");
  CLI::App* batch = app.add_subcommand("batch", "many requests in one boot, one per line, each answered in turn");
  batch->add_option("file", raw.BatchFile, "file of requests, or - for standard input")->required();
  batch->add_flag("--all-or-nothing", g.AllOrNothing,
                  "a failing line saves none of the batch's writes (default: each acknowledged write is kept)");
  std::string storeFile;
  CLI::App* import = app.add_subcommand(
      "import", "bring the variables of a boot-phase variable store file (a *_VARS.fd, or a bare store) in");
  import->add_option("file", storeFile, "the store file")->required();
  CLI::App* merge = app.add_subcommand(
      "merge", "carry the preserved variables and boot options into a copy of a new firmware image's store");
  merge->add_option("file", storeFile, "the new firmware image (read; written only with --in-place)")->required();
  Request mergeRequest;
  merge->add_option("--out", mergeRequest.OutFile, "write the merged image to this file (created or replaced)")
      ->type_name("FILE");
  merge->add_flag("--in-place", mergeRequest.InPlace, "write the merged image over the new image itself");
  merge->add_flag("--commit", mergeRequest.Commit,
                  "also make the merged store the running image's content (--image is rewritten: its variables "
                  "that are not carried over are lost)");
  merge->add_flag("--dry-run", mergeRequest.DryRun, "report what would be carried over and what not; write nothing");
  // mount and umount both write their directory into this one request, which works since only one
  // command can be parsed; import and merge share storeFile in the same way.
  Request mountRequest;
  bool preBoot = false;
  CLI::App* mount = app.add_subcommand(
      "mount", "the variables as the OS's variable file system shows them, for efibootmgr, efivar, mokutil");
  mount->add_option("dir", mountRequest.FilePath, "the directory to mount on")->required();
  mount->add_flag("--pre-boot", preBoot,
                  "the view before the board's events to the OS (default: as --runtime, the OS's view)");
  mount->add_flag("--foreground", mountRequest.Foreground, "serve in this process instead of in the background");
  mount->add_option("--log", mountRequest.LogPath, "append the refusals and errors to this file (default: standard error)")
      ->type_name("FILE");
  CLI::App* umount = app.add_subcommand("umount", "end a mount; returns once the image is written and free");
  umount->add_option("dir", mountRequest.FilePath, "the mounted directory")->required();

  // The attribute table and the exit codes once, in the main help; a
  // subcommand's help is about that subcommand.
  app.footer(std::string(kFooter) + "\nNamespaces (--guid, besides a GUID): " + GuidNamespaceHelp() +
             ";\n  the default is global, for db, dbx, dbt and dbr the image-security database's.");
  // This loop blanks every subcommand's footer, so import's own has to be set after it.
  for (CLI::App* sub : app.get_subcommands({})) sub->footer("");
  import->footer(
      "The driver's boot-phase import replays the file's store (in several boots when it is larger than one\n"
      "HOB). Authenticated variables follow through the communication buffer: on a target without a PK\n"
      "(Setup mode) the Secure Boot keys are written with their records' time stamps, db, dbx, dbt, dbr\n"
      "first, then KEK, the PK last, so the target ends in User mode with the file's keys (the PK is not\n"
      "written when another key fails); with a PK enrolled they need the target's PK or KEK private key\n"
      "and are reported, not written. Other time-based variables are signed with a key pair made for this\n"
      "run and discarded: they read back as in the file and nobody can change or delete them afterwards.\n"
      "Every variable of the file is then read back and listed as brought over or not, with the reason;\n"
      "when any did not come over, the image keeps those that did and the exit status is 7.");
  CollectExtras(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 would print to standard output and standard error by itself; the streams catch the
    // text and hand it back in Message. A request for help arrives here as an exception with code
    // 0 and is no error. For real mistakes CLI11's code is dropped and UsageError sets kExitUsage.
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    if (code == 0) {
      ParseOutcome o;
      o.Message = out.str();
      return o;
    }
    // A word that names no command is a command the user thinks exists.
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (auto word = FirstCommandWord(app, words); word && !KnownCommand(app, *word))
      return UsageError("unknown command '" + EscapeControls(*word) + "' (" + kRequestNames +
                        ", init, batch, import, merge, mount, umount)");
    return UsageError(e.what());
  }

  if (std::string extra = ExtrasMessage(app); !extra.empty()) return UsageError(extra);
  std::string why;
  // These conversions assign first and then test whether the optional holds a value: --main-offset
  // 0 stores 0 and goes on, while --main-offset x stores no value and ends here with the reason in
  // why.
  if (!mainOffset.empty() && !(g.Layout.MainOffset = NumberOption("--main-offset", mainOffset, &why)))
    return UsageError(why);
  if (!backupOffset.empty() && !(g.Layout.BackupOffset = NumberOption("--backup-offset", backupOffset, &why)))
    return UsageError(why);
  if (!areaSize.empty()) {
    if (!(g.Layout.AreaSize = NumberOption("--area-size", areaSize, &why))) return UsageError(why);
    // CheckAreaSize returns the complaint, or an empty string for a size it accepts; a size left
    // to the default is not checked here.
    if (std::string bad = CheckAreaSize(*g.Layout.AreaSize); !bad.empty()) return UsageError(bad);
  }
  if (!partSize.empty() && !(g.InitPartSize = NumberOption("--size", partSize, &why))) return UsageError(why);
  if (!areas.empty()) {
    if (areas != "1" && areas != "2") return UsageError("--areas takes 1 or 2");
    g.Layout.Areas = areas == "1" ? 1 : 2;
  }
  if (!configFlags.empty()) {
    auto v = NumberOption("--config-flags", configFlags, &why);
    // The test for a value comes first, so *v is read only when there is one. 0xFFFFFFFF passes
    // and 0x100000000 is refused, which keeps the cast below from losing bits.
    if (!v || *v > 0xFFFFFFFFull) return UsageError(v ? "--config-flags is a 32-bit word" : why);
    g.ConfigFlags = static_cast<std::uint32_t>(*v);
  }
  if (!cutAfter.empty() && !(g.Faults.CutPowerAfter = NumberOption("--cut-power-after", cutAfter, &why)))
    return UsageError(why);
  if (!failOp.empty()) {
    if (!(g.Faults.FailFlashOp = NumberOption("--fail-flash-op", failOp, &why))) return UsageError(why);
    // The first operation is number 1, so 0 would name none; --cut-power-after, a count of
    // operations, does accept 0.
    if (*g.Faults.FailFlashOp == 0) return UsageError("--fail-flash-op counts from 1");
  }
  if (!seed.empty()) {
    auto v = NumberOption("--seed", seed, &why);
    if (!v) return UsageError(why);
    g.Faults.Seed = *v;
  }
  // The checks across options need the values converted first. This one asks whether CutPowerAfter
  // was given, not how large it is, so a count of 0 satisfies --torn.
  if (g.Faults.TornCut && !g.Faults.CutPowerAfter) return UsageError("--torn goes with --cut-power-after");
  if (!seed.empty() && !g.Faults.TornCut && !g.Faults.FailFlashOp)
    return UsageError("--seed chooses the bits of a torn or failed operation: it goes with --torn or --fail-flash-op");
  if (g.ImagePath.empty()) return UsageError("--image needs a path");
  // Tells a path the user typed from the default, even when both are the same text.
  g.ImageGiven = app.count("--image") != 0;

  // Either branch fills DefaultsFile, so later code need not know where the bytes came from. The
  // user's file is parsed and rebuilt as bytes here, which makes its mistakes usage errors.
  if (!defaultsPath.empty()) {
    g.DefaultsPath = defaultsPath;
    DefaultSet defaults;
    if (!LoadDefaultSet(defaultsPath, &defaults, &why) || !BuildDefaultsFileBytes(defaults, &g.DefaultsFile, &why))
      return UsageError("--defaults: " + why);
  } else {
    g.DefaultsFile = sim::BuiltInDefaultsFile();
  }

  if (init->parsed()) {
    // init adds no request: its settings are all in the global options.
    invocation->Command = CommandKind::Init;
  } else if (import->parsed() || merge->parsed()) {
    invocation->Command = import->parsed() ? CommandKind::Import : CommandKind::Merge;
    Request r = import->parsed() ? Request{} : mergeRequest;
    r.Kind = invocation->Command;
    r.FilePath = storeFile;
    // The two sides are equal exactly when the choice is wrong: with neither option it is true ==
    // true, with both false == false. Just one of --out and --in-place passes, and InPlace then
    // tells which message fits.
    if (r.Kind == CommandKind::Merge && r.OutFile.empty() == !r.InPlace)
      return UsageError(r.InPlace ? "merge: --out and --in-place both say where the merged image goes; give one"
                                  : "merge: say where the merged image goes: --out FILE, or --in-place to "
                                    "replace " + storeFile);
    r.Text = std::string(CommandName(r.Kind)) + " " + storeFile;
    invocation->Requests.push_back(std::move(r));
  } else if (mount->parsed() || umount->parsed()) {
    invocation->Command = mount->parsed() ? CommandKind::Mount : CommandKind::Umount;
    // umount skips these checks. The clash with --runtime has to be tested before Runtime is
    // overwritten below, because a mount without --pre-boot turns it on by itself.
    if (mount->parsed()) {
      if (g.Runtime && preBoot) return UsageError("--runtime and --pre-boot ask for two views; give one");
      if (g.Faults.CutPowerAfter || g.Faults.FailFlashOp)
        return UsageError("a mount serves until it is unmounted; power cuts and flash faults are for one command");
      g.Runtime = !preBoot;
      std::error_code ec;
      // The form with an error code returns false instead of throwing when the path is missing or
      // cannot be examined, so both end as a usage error.
      if (!std::filesystem::is_directory(mountRequest.FilePath, ec))
        return UsageError("mount: " + mountRequest.FilePath + " is not a directory");
    }
    mountRequest.Kind = invocation->Command;
    mountRequest.Text = std::string(CommandName(mountRequest.Kind)) + " " + mountRequest.FilePath;
    invocation->Requests.push_back(std::move(mountRequest));
  } else if (batch->parsed()) {
    invocation->Command = CommandKind::Batch;
    std::vector<std::uint8_t> bytes;
    if (!ReadBoundedFile(raw.BatchFile, kMaxBatchFile, &bytes, &why)) return UsageError("batch: " + why);
    const std::string text = WithoutByteOrderMark(std::string(bytes.begin(), bytes.end()));
    if (!ParseBatch(text, &invocation->Requests, &why)) return UsageError(why);
    // Checked once the whole batch has parsed, since ParseBatchLine accepts the same request
    // options as a single command. --out stays allowed in a batch.
    for (const Request& r : invocation->Requests) {
      if (r.Kind == CommandKind::Get && r.Raw)
        return UsageError("batch line " + std::to_string(r.Line) + ": --raw is for a single get");
      if (r.DryRun)
        return UsageError("batch line " + std::to_string(r.Line) + ": --dry-run is for a single set or delete");
    }
  } else {
    auto kind = ChosenRequest(commands);
    if (!kind) return UsageError("no command given");
    invocation->Command = *kind;
    Request r;
    if (!FinishRequest(*kind, raw, &r, &why)) return UsageError(why);
    // Only the command and the name, not the options, unlike a batch line, whose Text is all its
    // words.
    r.Text = CommandName(*kind);
    if (!r.NameText.empty()) r.Text += " " + r.NameText;
    invocation->Requests.push_back(std::move(r));
  }
  // Both would write to standard output, and raw bytes would break the JSON. A batch with --raw is
  // already refused above, so this concerns a single get.
  for (const Request& r : invocation->Requests)
    if (r.Kind == CommandKind::Get && r.Raw && g.Json) return UsageError("--raw and --json do not go together");

  ParseOutcome o;
  o.Proceed = true;
  return o;
}

}  // namespace smmvar
