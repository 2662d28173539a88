#include "tools/smmvar/tool.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "sim/flash/nor_flash.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/executor.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/image_check.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/image_merge.h"
#include "tools/smmvar/interruption.h"
#include "tools/smmvar/machine.h"
#include "tools/smmvar/mount/mount_command.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_import.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

void PrintError(const std::string& message) { std::cerr << "smmvar: " << message << "\n"; }

// Every answer carries the exit status it gives and its outcome
// (docs/json.md).
void PrintJson(json j, bool batch, int exitCode) {
  j["exit"] = exitCode;
  j["outcome"] = OutcomeName(exitCode);
  std::cout << (batch ? j.dump() : j.dump(2)) << "\n";
}

// The status and exit code of a failure that is not a request's answer.
int Stop(const Invocation& inv, int exitCode, EFI_STATUS status, const std::string& why) {
  PrintError(StatusName(status) + ": " + why);
  if (inv.Global.Json)
    PrintJson({{"command", CommandName(inv.Command)}, {"status", StatusName(status)}, {"error", why}}, false, exitCode);
  return exitCode;
}

// A problem with a file, not an answer of the driver: the status names it.
int StopFile(const Invocation& inv, const std::string& why, EFI_STATUS status = EFI_ACCESS_DENIED) {
  PrintError(why);
  if (inv.Global.Json)
    PrintJson({{"command", CommandName(inv.Command)}, {"status", StatusName(status)}, {"error", why}}, false,
              kExitImage);
  return kExitImage;
}
int StopFile(const Invocation& inv, const ImageFile::Failure& f) { return StopFile(inv, f.Message, f.Status); }

// With --defaults, the blank image as the driver's first boot over it leaves
// it: the store then holds those defaults. false with why.
bool ApplyDefaults(const Options& g, const sim::DriverImage& driver, std::vector<std::uint8_t>* image,
                   std::string* why) {
  FlashLayout layout;
  if (!ResolveLayout(*image, g.Layout, &layout, why)) return false;
  BootPlan plan;
  plan.Image = *image;
  plan.Layout = layout;
  plan.DefaultsFile = g.DefaultsFile;
  plan.ConfigFlags = g.ConfigFlags;
  Machine machine(std::move(plan), driver);
  const EFI_STATUS boot = machine.Boot();
  if (EFI_ERROR(boot)) {
    *why = "the driver's start-up over the new image failed: " + StatusName(boot);
    return false;
  }
  const AreaView area = ReadArea(machine.CurrentArea());
  if (area.Store.FindLive(u"StdDefaults", kDefaultsNamespace) == nullptr) {
    *why = "the driver did not take the defaults into the new store";
    return false;
  }
  image->assign(machine.Flash().begin(), machine.Flash().end());
  return true;
}

int Init(const Invocation& inv, const sim::DriverImage& driver) {
  const Options& g = inv.Global;
  if (g.Layout.MainOffset || g.Layout.BackupOffset)
    return Stop(inv, kExitUsage, EFI_INVALID_PARAMETER, "init lays the areas out from offset 0; it takes no offsets");
  const int areas = g.Layout.Areas.value_or(2);
  const std::uint64_t areaSize = g.Layout.AreaSize.value_or(kDefaultAreaSize);
  std::vector<std::uint8_t> image = CreateBlankImage(areas, areaSize);
  if (g.InitPartSize) {
    if (*g.InitPartSize < image.size() || *g.InitPartSize % 0x1000 != 0 || *g.InitPartSize > kMaxImageSize)
      return Stop(inv, kExitUsage, EFI_INVALID_PARAMETER,
                  "--size " + Hex(*g.InitPartSize) + " is no whole number of 4 KiB blocks holding the " +
                      Hex(image.size()) + " bytes of the areas");
    image.resize(*g.InitPartSize, 0xFF);
  }
  if (g.DefaultsPath) {
    std::string why;
    if (!ApplyDefaults(g, driver, &image, &why))
      return StopFile(inv, "--defaults " + *g.DefaultsPath + ": " + why + "; nothing was created");
  }
  ImageFile file;
  if (auto f = file.Open(g.ImagePath, ImageFile::Mode::Write, &image, kMaxImageSize)) return StopFile(inv, *f);
  if (!file.Created()) {
    if (!g.ForceInit) return StopFile(inv, g.ImagePath + " exists; --force replaces it");
    if (auto f = file.Save(image)) return StopFile(inv, *f);
  }
  if (g.Json) {
    PrintJson({{"command", "init"},
               {"status", "EFI_SUCCESS"},
               {"defaults", g.DefaultsPath ? json(*g.DefaultsPath) : json(nullptr)},
               {"image", g.ImagePath},
               {"size", image.size()},
               {"areas", areas},
               {"area_size", areaSize}},
              false, kExitSuccess);
  } else {
    std::cout << "created " << g.ImagePath << ": " << areas << (areas == 1 ? " area" : " areas") << " of "
              << Hex(areaSize) << " bytes (" << Hex(image.size()) << " in all)"
              << (g.DefaultsPath ? ", its store holding the defaults of " + *g.DefaultsPath : std::string()) << "\n";
  }
  return kExitSuccess;
}

// Whether the command line asks for JSON, wherever --json stands.
bool UsageWantsJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json") return true;
  return false;
}

// The command a command line names, or null.
json UsageCommand(int argc, const char* const* argv) {
  static const char* const kCommands[] = {"list", "get",    "set",   "delete", "info",  "dump",
                                          "reclaim", "keys", "init", "batch", "import", "merge"};
  for (int i = 1; i < argc; ++i)
    for (const char* c : kCommands)
      if (std::string(argv[i]) == c) return c == std::string("batch") ? json(nullptr) : json(c);
  return nullptr;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int RunTool(int argc, const char* const* argv, const sim::DriverImage& driver) {
  Invocation inv;
  ParseOutcome parsed = ParseCommandLine(argc, argv, &inv);
  if (!parsed.Proceed) {
    if (parsed.MessageIsError) {
      PrintError(parsed.Message);
      // A program asked for JSON gets its answer for a usage error too.
      if (UsageWantsJson(argc, argv))
        PrintJson({{"command", UsageCommand(argc, argv)},
                   {"status", StatusName(EFI_INVALID_PARAMETER)},
                   {"error", parsed.Message}},
                  false, parsed.ExitCode);
    } else {
      std::cout << parsed.Message;
    }
    return parsed.ExitCode;
  }
  if (inv.Command == CommandKind::Init) return Init(inv, driver);
  if (inv.Command == CommandKind::Umount) return Unmount(inv);
  const Options& g = inv.Global;
  const bool batch = inv.Command == CommandKind::Batch;

  // The image, locked for the whole run. Only the default image is created
  // on first use: a missing --image is a mistyped path, not a blank store.
  bool writes = false;
  for (const Request& r : inv.Requests) writes = writes || Writes(r);
  std::vector<std::uint8_t> blank;
  if (!g.ImageGiven)
    blank = CreateBlankImage(g.Layout.Areas.value_or(2), g.Layout.AreaSize.value_or(kDefaultAreaSize));
  if (!g.ImageGiven && (g.Layout.MainOffset || g.Layout.BackupOffset) && !std::filesystem::exists(g.ImagePath))
    return StopFile(inv, g.ImagePath + " does not exist (offsets need an existing image)", EFI_NOT_FOUND);
  // A first use records what its boot wrote (the defaults), whatever the command.
  std::error_code ec;
  const bool firstUse = !g.ImageGiven && !std::filesystem::exists(g.ImagePath, ec);
  ImageFile file;
  if (auto f = file.Open(g.ImagePath, writes || firstUse ? ImageFile::Mode::Write : ImageFile::Mode::Read,
                         g.ImageGiven ? nullptr : &blank, kMaxImageSize))
    return StopFile(inv, *f);
  if (file.Created()) PrintError("note: created " + g.ImagePath);
  const bool saves = writes || file.Created();
  for (const Request& r : inv.Requests) {
    if (!r.OutFile.empty() && file.IsSameFile(r.OutFile))
      return StopFile(inv, std::string(CommandName(r.Kind)) + " --out " + r.OutFile +
                               " is the image itself; give another file" +
                               (r.Kind == CommandKind::Merge ? " (--commit gives the running image the merged store)" : ""));
    if (r.Kind == CommandKind::Merge && file.IsSameFile(r.FilePath))
      return StopFile(inv, "merge " + r.FilePath + " is the running image itself; give the new image");
  }
  const std::vector<std::uint8_t>& image = file.Bytes();
  if (!sim::NorFlash::IsValidSize(image.size()))
    return StopFile(inv, g.ImagePath + " is " + std::to_string(image.size()) +
                             " bytes, not a whole number of 4 KiB flash blocks", EFI_BAD_BUFFER_SIZE);
  if (std::string cut = TruncationProblem(image); !cut.empty())
    return Stop(inv, kExitImage, EFI_VOLUME_CORRUPTED, g.ImagePath + ": " + cut + "; nothing was run");

  FlashLayout layout;
  {
    std::string why;
    if (!ResolveLayout(image, g.Layout, &layout, &why)) {
      const bool given = g.Layout.MainOffset || g.Layout.BackupOffset || g.Layout.AreaSize || g.Layout.Areas;
      return Stop(inv, given ? kExitUsage : kExitImage, given ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND,
                  g.ImagePath + ": " + why);
    }
  }
  if (g.DefaultsPath) {
    const AreaView area =
        ReadArea(std::span<const std::uint8_t>(image).subspan(CurrentAreaOffset(image, layout), layout.AreaSize));
    if (area.Store.FindLive(u"StdDefaults", kDefaultsNamespace) != nullptr)
      PrintError("note: the store already holds its defaults images; --defaults applies to a store without them");
  }

  // import: the file's store goes to the driver as the boot phase's HOB.
  BootPhaseStoreFile importStore;
  if (inv.Command == CommandKind::Import) {
    const std::string& path = inv.Requests.front().FilePath;
    std::vector<std::uint8_t> source;
    std::string why;
    if (!ReadBoundedFile(path, kMaxImageSize, &source, &why)) return StopFile(inv, path + ": " + why);
    if (!ReadBootPhaseStoreFile(source, &importStore, &why))
      return Stop(inv, kExitImage, EFI_VOLUME_CORRUPTED, path + ": " + why);
  }

  // A store larger than one HOB goes over in several boots, each over the
  // flash the previous one left; the requests run after the last one.
  std::vector<std::uint8_t> bootImage = image;
  const std::size_t importBoots = inv.Command == CommandKind::Import ? importStore.HobStores.size() : 0;
  if (importBoots > 1 && (g.Faults.CutPowerAfter || g.Faults.FailFlashOp))
    return Stop(inv, kExitUsage, EFI_INVALID_PARAMETER,
                "this import takes " + std::to_string(importBoots) +
                    " boots (its store is larger than one HOB); a power cut or flash fault applies to one boot");
  for (std::size_t part = 0; part + 1 < importBoots; ++part) {
    BootPlan early;
    early.Image = bootImage;
    early.Layout = layout;
    early.DefaultsFile = g.DefaultsFile;
    early.ConfigFlags = g.ConfigFlags;
    early.ExtraHobs.push_back(BootPhaseStoreHob(importStore, part));
    Machine m(std::move(early), driver);
    const EFI_STATUS boot = m.Boot();
    if (EFI_ERROR(boot))
      return Stop(inv, kExitBootFailed, boot,
                  "the driver's start-up with part " + std::to_string(part + 1) + " of " +
                      std::to_string(importBoots) + " of the import failed: " + StatusExplanation(boot) +
                      "; nothing was saved");
    if (std::string v = m.FlashViolations(); !v.empty())
      PrintError("warning: the flash saw contract violations in boot " + std::to_string(part + 1) + ":\n" + v);
    bootImage.assign(m.Flash().begin(), m.Flash().end());
  }

  BootPlan plan;
  if (importBoots != 0) plan.ExtraHobs.push_back(BootPhaseStoreHob(importStore, importBoots - 1));
  plan.Image = bootImage;
  plan.Layout = layout;
  plan.DefaultsFile = g.DefaultsFile;
  plan.ConfigFlags = g.ConfigFlags;
  plan.Faults = g.Faults;
  Machine machine(std::move(plan), driver);

  auto finishPowerCut = [&](const std::string& during) {
    // A run that only reads leaves the image alone, even when the cut froze
    // what its boot wrote.
    if (saves)
      if (auto f = file.Save(machine.Flash())) return StopFile(inv, *f);
    // The cut strikes after exactly the operations asked for; a torn one is the next.
    const std::uint64_t done = *g.Faults.CutPowerAfter;
    std::string when = "after " + Plural(done, "flash operation", "flash operations");
    if (g.Faults.TornCut) when = "in the middle of flash operation " + std::to_string(done + 1);
    const std::string message =
        "power cut " + when + " (" + during + "); " + g.ImagePath +
        (saves ? " holds what the flash held" : " is unchanged (the command only reads)");
    PrintError(message);
    if (g.Json)
      PrintJson({{"command", CommandName(inv.Command)},
                 {"status", StatusName(EFI_DEVICE_ERROR)},
                 {"error", message},
                 {"flash_operations", done},
                 {"torn", g.Faults.TornCut},
                 {"during", during}},
                batch, kExitPowerCut);
    return kExitPowerCut;
  };

  const EFI_STATUS boot = machine.Boot();
  if (machine.PowerLost()) return finishPowerCut("during the driver's start-up");
  if (EFI_ERROR(boot))
    return Stop(inv, kExitBootFailed, boot, "the driver's start-up failed: " + StatusExplanation(boot));
  // Records of the image the driver does not serve: a write would lose them.
  json unserved;
  {
    const UnservedReport report = FindUnservedVariables(image, machine);
    if (!report.Variables.empty()) {
      unserved = json::array();
      std::string names;
      for (const UnservedVariable& v : report.Variables) {
        unserved.push_back({{"name", Ucs2ToUtf8(v.Name)}, {"guid", FormatGuid(v.Guid)}, {"why", v.Why}});
        names += "\n  " + NameForPeople(v.Name) + "  " + FormatGuid(v.Guid) + "  (" + v.Why + ")";
      }
      const std::string what = "the driver does not serve " + Plural(report.Variables.size(), "variable", "variables") +
                               " that " + g.ImagePath + " holds: " + report.Cause + ":" + names;
      if (saves && !g.Force) {
        const std::string why = what + "\nnothing was run: a write would lose them; --force (before the command) "
                                       "writes anyway";
        PrintError(StatusName(EFI_VOLUME_CORRUPTED) + ": " + why);
        if (g.Json)
          PrintJson({{"command", CommandName(inv.Command)},
                     {"status", StatusName(EFI_VOLUME_CORRUPTED)},
                     {"error", why},
                     {"cause", report.Cause},
                     {"unserved", unserved}},
                    false, kExitImage);
        return kExitImage;
      }
      PrintError("warning: " + what + (saves ? "\n--force: they are lost with this write" : ""));
    }
  }
  if (g.Runtime) {
    std::string failed;
    sim::CommReply r = machine.EnterRuntime(&failed);
    if (machine.PowerLost()) return finishPowerCut("on the way to runtime (ready-to-lock, exit boot services)");
    if (!failed.empty()) return Stop(inv, kExitBootFailed, EFI_ABORTED, "the platform could not signal " + failed);
    if (!r.Answered) return Stop(inv, kExitNoAnswer, EFI_NO_RESPONSE, "the exit-boot-services notice was not answered");
    if (EFI_ERROR(r.Status))
      return Stop(inv, ExitCodeForStatus(r.Status), r.Status, "the exit-boot-services notice failed");
  }

  // The store served is not the one the image held as current: say so, once
  // on standard error and in every JSON answer.
  json areaNote;
  {
    const std::uint64_t served = machine.CurrentAreaOffset();
    const std::uint8_t state = ReadAreaHeader(machine.CurrentArea()).State;
    const std::uint64_t wasAt = CurrentAreaOffset(image, layout);
    const AreaView was = ReadArea(std::span<const std::uint8_t>(image).subspan(wasAt, layout.AreaSize));
    std::string note;
    // Variables live in the area the image held as its store that the
    // served store does not hold: the driver serves another store.
    std::size_t hidden = 0;
    if (served != wasAt && was.Header.DataOffset != 0) {
      const StoreView now = ReadArea(machine.CurrentArea()).Store;
      for (const RecordView& r : was.Store.Records)
        if (r.Kind == RecordKind::Head && r.Live && r.GuidKnown && now.FindLive(r.Name, r.Guid) == nullptr) ++hidden;
    }
    if (hidden != 0) {
      note = "the driver serves a fresh store at " + Hex(served, 8) + "; " +
             Plural(hidden, "variable", "variables") + " of the store the image held (area " + Hex(wasAt, 8) +
             ", state " + Hex(was.Header.State, 2) + " " + AreaStateName(was.Header.State) + ") are not served";
      areaNote = {{"served_offset", served},
                  {"fresh", true},
                  {"hidden_variables", hidden},
                  {"held_offset", wasAt},
                  {"held_state", was.Header.State},
                  {"held_state_name", AreaStateName(was.Header.State)},
                  {"note", note}};
    } else if (state != 0x0F) {
      note = "the store is served from the area at " + Hex(served, 8) + ", whose state is " + Hex(state, 2) + " " +
             AreaStateName(state) + ": it is not the current area (the other one is missing or unusable)";
      areaNote = {{"served_offset", served}, {"fresh", false}, {"state", state},
                  {"state_name", AreaStateName(state)}, {"note", note}};
    }
    if (!note.empty()) PrintError("note: " + note);
  }

  if (inv.Command == CommandKind::Mount) return Mount(inv, machine, file);

  Executor executor(machine, {g.ImagePath, image.size(), g.Runtime, image});
  // The flash after the last acknowledged write: what a failing batch keeps.
  std::vector<std::uint8_t> acknowledged = image;
  std::vector<int> savedLines;
  std::uint64_t operationsSeen = machine.FlashOperations();
  int exitCode = kExitSuccess;
  bool partial = false;
  // What a batch stopped before its end keeps: the writes acknowledged
  // before it, unless --all-or-nothing. The note says which; false when the
  // image could not be written.
  auto keepAcknowledged = [&](const std::string& stoppedAt, json* answer, std::string* failure) {
    const bool keep = !g.AllOrNothing && !savedLines.empty();
    std::string note = stoppedAt + "; ";
    if (keep) {
      note += "the writes of " + Plural(savedLines.size(), "line", "lines") + " before it are saved in " +
              g.ImagePath + " (--all-or-nothing would save none)";
    } else if (g.AllOrNothing) {
      note += "nothing is saved (--all-or-nothing)";
    } else {
      note += "no write before it to save";
    }
    PrintError(note);
    (*answer)["saved"] = keep;
    (*answer)["saved_lines"] = keep ? savedLines : std::vector<int>{};
    if (keep)
      if (auto f = file.Save(acknowledged)) {
        (*answer)["saved"] = false;
        *failure = f->Message;
        return false;
      }
    return true;
  };
  for (const Request& request : inv.Requests) {
    if (const int signal = TerminationSignal(); signal != 0) {
      // Stopped between two requests: as a failing line would stop it.
      const std::string where =
          request.Line != 0 ? "before batch line " + std::to_string(request.Line) : "before " + request.Text;
      json answer =
          ErrorJson(request, StatusName(EFI_ABORTED), std::string("stopped by ") + TerminationSignalName(signal));
      std::string failure;
      const bool saved = keepAcknowledged(std::string("stopped by ") + TerminationSignalName(signal) + " " + where,
                                          &answer, &failure);
      if (g.Json) PrintJson(answer, batch, 128 + signal);
      if (!saved) return StopFile(inv, failure);
      return 128 + signal;
    }
    Outcome o = request.Kind == CommandKind::Import  ? FinishImport(machine, request.FilePath, importStore, image)
                : request.Kind == CommandKind::Merge ? RunMerge(machine, request, g.ImagePath)
                                                     : executor.Run(request);
    if (!areaNote.is_null() && o.Json.is_object()) o.Json["served_area"] = areaNote;
    if (!unserved.is_null() && o.Json.is_object()) o.Json["unserved"] = unserved;
    if (machine.PowerLost()) {
      std::string during = "during " + std::string(CommandName(request.Kind));
      if (!request.NameText.empty()) during += " " + request.NameText;
      if (request.Line != 0) during += ", batch line " + std::to_string(request.Line);
      return finishPowerCut(during);
    }
    if (o.Failed()) {
      PrintError(o.Error);
      if (!o.Reason.empty()) PrintError(o.Reason);
      if (batch) {
        std::string failure;
        if (!keepAcknowledged("batch stopped at line " + std::to_string(request.Line), &o.Json, &failure)) {
          if (g.Json) PrintJson(o.Json, batch, o.ExitCode);
          return StopFile(inv, failure);
        }
      }
      if (g.Json) PrintJson(o.Json, batch, o.ExitCode);
      exitCode = o.ExitCode;
      break;
    }
    partial = partial || o.Partial;
    if (Writes(request) && machine.FlashOperations() != operationsSeen) {
      const std::span<const std::uint8_t> flash = machine.Flash();
      acknowledged.assign(flash.begin(), flash.end());
      operationsSeen = machine.FlashOperations();
      if (request.Line != 0) savedLines.push_back(request.Line);
    }
    if (o.HasRaw) {
      std::fwrite(o.Raw.data(), 1, o.Raw.size(), stdout);
      std::fflush(stdout);
    } else if (g.Json) {
      PrintJson(o.Json, batch, o.Partial ? kExitPartial : kExitSuccess);
    } else {
      std::cout << o.Text;
      if (batch) std::cout.flush();
    }
  }

  if (std::string v = machine.FlashViolations(); !v.empty())
    PrintError("warning: the flash saw contract violations:\n" + v);
  if (g.Faults.CutPowerAfter)
    PrintError("note: the power cut was not reached (" +
               Plural(machine.FlashOperations(), "flash operation", "flash operations") + " in this run)");
  if (g.Faults.FailFlashOp && *g.Faults.FailFlashOp > machine.FlashOperations())
    PrintError("note: the flash fault was not reached: --fail-flash-op " + std::to_string(*g.Faults.FailFlashOp) +
               ", " + Plural(machine.FlashOperations(), "flash operation", "flash operations") + " in this run");
  if (exitCode != kExitSuccess) return exitCode;

  // Only a run that writes (or created the image) goes back to the file, and
  // only when the flash changed.
  const std::span<const std::uint8_t> flash = machine.Flash();
  if (saves && !std::equal(flash.begin(), flash.end(), image.begin(), image.end()))
    if (auto f = file.Save(flash)) return StopFile(inv, *f);
  return partial ? kExitPartial : kExitSuccess;
}

}  // namespace smmvar
