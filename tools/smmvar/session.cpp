#include "tools/smmvar/session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "sim/flash/nor_flash.h"
#include "tools/smmvar/answer.h"
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/image_check.h"
#include "tools/smmvar/interruption.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

}  // namespace

Session::Session(const Invocation& invocation, const sim::DriverImage& driver) : inv_(invocation), driver_(driver) {}

Session::~Session() = default;

int Session::Stop(int exitCode, EFI_STATUS status, const std::string& why) const {
  return StopRun(inv_, exitCode, status, why);
}

int Session::StopFile(const std::string& why, EFI_STATUS status) const { return StopOnFile(inv_, why, status); }

BootPlan Session::PlanOver(std::vector<std::uint8_t> image) const {
  BootPlan plan;
  plan.Image = std::move(image);
  plan.Layout = layout_;
  plan.DefaultsFile = inv_.Global.DefaultsFile;
  plan.ConfigFlags = inv_.Global.ConfigFlags;
  return plan;
}

Command& Session::CommandFor(CommandKind kind) {
  std::unique_ptr<Command>& c = commands_[kind];
  if (!c) c = CommandEntryFor(kind).Make();
  return *c;
}

int Session::Run() {
  if (auto stop = Open()) return *stop;
  for (const Request& r : inv_.Requests)
    if (auto stop = CommandFor(r.Kind).BeforeBoot(*this, r)) return *stop;
  if (auto stop = Boot()) return *stop;
  if (auto served = CommandFor(inv_.Requests.front().Kind).Serve(*this, inv_.Requests.front())) return *served;
  return RunRequests();
}

// The image, locked for the whole run. Only the default image is created on
// first use: a missing --image is a mistyped path, not a blank store.
std::optional<int> Session::Open() {
  const Options& g = inv_.Global;
  bool writes = false;
  for (const Request& r : inv_.Requests) writes = writes || CommandFor(r.Kind).Writes(r);
  std::vector<std::uint8_t> blank;
  if (!g.ImageGiven)
    blank = CreateBlankImage(g.Layout.Areas.value_or(2), g.Layout.AreaSize.value_or(kDefaultAreaSize));
  if (!g.ImageGiven && (g.Layout.MainOffset || g.Layout.BackupOffset) && !std::filesystem::exists(g.ImagePath))
    return StopFile(g.ImagePath + " does not exist (offsets need an existing image)", EFI_NOT_FOUND);
  // A first use records what its boot wrote (the defaults), whatever the command.
  std::error_code ec;
  const bool firstUse = !g.ImageGiven && !std::filesystem::exists(g.ImagePath, ec);
  if (auto f = file_.Open(g.ImagePath, writes || firstUse ? ImageFile::Mode::Write : ImageFile::Mode::Read,
                          g.ImageGiven ? nullptr : &blank, kMaxImageSize))
    return StopFile(*f);
  if (file_.Created()) PrintError("note: created " + g.ImagePath);
  saves_ = writes || file_.Created();
  for (const Request& r : inv_.Requests)
    if (auto clash = CommandFor(r.Kind).ClashWithImage(file_, r)) return StopFile(*clash);
  const std::vector<std::uint8_t>& image = file_.Bytes();
  if (!sim::NorFlash::IsValidSize(image.size()))
    return StopFile(g.ImagePath + " is " + std::to_string(image.size()) +
                        " bytes, not a whole number of 4 KiB flash blocks",
                    EFI_BAD_BUFFER_SIZE);
  if (std::string cut = TruncationProblem(image); !cut.empty())
    return Stop(kExitImage, EFI_VOLUME_CORRUPTED, g.ImagePath + ": " + cut + "; nothing was run");

  std::string why;
  if (!ResolveLayout(image, g.Layout, &layout_, &why)) {
    const bool given = g.Layout.MainOffset || g.Layout.BackupOffset || g.Layout.AreaSize || g.Layout.Areas;
    return Stop(given ? kExitUsage : kExitImage, given ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND,
                g.ImagePath + ": " + why);
  }
  if (g.DefaultsPath) {
    const AreaView area =
        ReadArea(std::span<const std::uint8_t>(image).subspan(CurrentAreaOffset(image, layout_), layout_.AreaSize));
    if (area.Store.FindLive(u"StdDefaults", kDefaultsNamespace) != nullptr)
      PrintError("note: the store already holds its defaults images; --defaults applies to a store without them");
  }
  bootImage_ = image;
  acknowledged_ = image;
  return std::nullopt;
}

int Session::FinishPowerCut(const std::string& during) {
  const Options& g = inv_.Global;
  // A run that only reads leaves the image alone, even when the cut froze
  // what its boot wrote.
  if (saves_)
    if (auto f = file_.Save(machine_->Flash())) return StopFile(*f);
  // The cut strikes after exactly the operations asked for; a torn one is the next.
  const std::uint64_t done = *g.Faults.CutPowerAfter;
  std::string when = "after " + Plural(done, "flash operation", "flash operations");
  if (g.Faults.TornCut) when = "in the middle of flash operation " + std::to_string(done + 1);
  const std::string message = "power cut " + when + " (" + during + "); " + g.ImagePath +
                              (saves_ ? " holds what the flash held" : " is unchanged (the command only reads)");
  PrintError(message);
  if (g.Json)
    PrintAnswer({{"command", CommandName(inv_.Command)},
               {"status", StatusName(EFI_DEVICE_ERROR)},
               {"error", message},
               {"flash_operations", done},
               {"torn", g.Faults.TornCut},
               {"during", during}},
              inv_.Command == CommandKind::Batch, kExitPowerCut);
  return kExitPowerCut;
}

std::optional<int> Session::Boot() {
  const Options& g = inv_.Global;
  const std::vector<std::uint8_t>& image = file_.Bytes();
  BootPlan plan = PlanOver(bootImage_);
  plan.ExtraHobs = std::move(bootHobs_);
  plan.Faults = g.Faults;
  machine_ = std::make_unique<Machine>(std::move(plan), driver_);
  Machine& machine = *machine_;

  const EFI_STATUS boot = machine.Boot();
  if (machine.PowerLost()) return FinishPowerCut("during the driver's start-up");
  if (EFI_ERROR(boot)) return Stop(kExitBootFailed, boot, "the driver's start-up failed: " + StatusExplanation(boot));
  // Records of the image the driver does not serve: a write would lose them.
  const UnservedReport report = FindUnservedVariables(image, machine);
  if (!report.Variables.empty()) {
    unserved_ = json::array();
    std::string names;
    for (const UnservedVariable& v : report.Variables) {
      unserved_.push_back({{"name", Ucs2ToUtf8(v.Name)}, {"guid", FormatGuid(v.Guid)}, {"why", v.Why}});
      names += "\n  " + NameForPeople(v.Name) + "  " + FormatGuid(v.Guid) + "  (" + v.Why + ")";
    }
    const std::string what = "the driver does not serve " + Plural(report.Variables.size(), "variable", "variables") +
                             " that " + g.ImagePath + " holds: " + report.Cause + ":" + names;
    if (saves_ && !g.Force) {
      const std::string why =
          what + "\nnothing was run: a write would lose them; --force (before the command) writes anyway";
      PrintError(StatusName(EFI_VOLUME_CORRUPTED) + ": " + why);
      if (g.Json)
        PrintAnswer({{"command", CommandName(inv_.Command)},
                   {"status", StatusName(EFI_VOLUME_CORRUPTED)},
                   {"error", why},
                   {"cause", report.Cause},
                   {"unserved", unserved_}},
                  false, kExitImage);
      return kExitImage;
    }
    PrintError("warning: " + what + (saves_ ? "\n--force: they are lost with this write" : ""));
  }
  if (g.Runtime) {
    std::string failed;
    sim::CommReply r = machine.EnterRuntime(&failed);
    if (machine.PowerLost()) return FinishPowerCut("on the way to runtime (ready-to-lock, exit boot services)");
    if (!failed.empty()) return Stop(kExitBootFailed, EFI_ABORTED, "the platform could not signal " + failed);
    if (!r.Answered) return Stop(kExitNoAnswer, EFI_NO_RESPONSE, "the exit-boot-services notice was not answered");
    if (EFI_ERROR(r.Status)) return Stop(ExitCodeForStatus(r.Status), r.Status, "the exit-boot-services notice failed");
  }

  // The store served is not the one the image held as current: say so, once
  // on standard error and in every JSON answer.
  const std::uint64_t served = machine.CurrentAreaOffset();
  const std::uint8_t state = ReadAreaHeader(machine.CurrentArea()).State;
  const std::uint64_t wasAt = CurrentAreaOffset(image, layout_);
  const AreaView was = ReadArea(std::span<const std::uint8_t>(image).subspan(wasAt, layout_.AreaSize));
  std::string note;
  // Variables live in the area the image held as its store that the served
  // store does not hold: the driver serves another store.
  std::size_t hidden = 0;
  if (served != wasAt && was.Header.DataOffset != 0) {
    const StoreView now = ReadArea(machine.CurrentArea()).Store;
    for (const RecordView& r : was.Store.Records)
      if (r.Kind == RecordKind::Head && r.Live && r.GuidKnown && now.FindLive(r.Name, r.Guid) == nullptr) ++hidden;
  }
  if (hidden != 0) {
    note = "the driver serves a fresh store at " + Hex(served, 8) + "; " + Plural(hidden, "variable", "variables") +
           " of the store the image held (area " + Hex(wasAt, 8) + ", state " + Hex(was.Header.State, 2) + " " +
           AreaStateName(was.Header.State) + ") are not served";
    areaNote_ = {{"served_offset", served},
                 {"fresh", true},
                 {"hidden_variables", hidden},
                 {"held_offset", wasAt},
                 {"held_state", was.Header.State},
                 {"held_state_name", AreaStateName(was.Header.State)},
                 {"note", note}};
  } else if (state != 0x0F) {
    const bool damaged = ReadAreaHeader(machine.CurrentArea()).DataOffset == 0;
    note = "the store is served from the area at " + Hex(served, 8) + ", whose state is " + Hex(state, 2) + " " +
           AreaStateName(state) +
           (damaged ? ": its firmware volume header is damaged, and the driver serves the records of its store file"
                    : ": it is not the current area (the other one is missing or unusable)");
    areaNote_ = {{"served_offset", served}, {"fresh", false}, {"state", state},
                 {"state_name", AreaStateName(state)}, {"note", note}};
  }
  if (!note.empty()) PrintError("note: " + note);
  return std::nullopt;
}

bool Session::KeepAcknowledged(const std::string& stoppedAt, json* answer, std::string* failure) {
  const Options& g = inv_.Global;
  const bool keep = !g.AllOrNothing && !savedLines_.empty();
  std::string note = stoppedAt + "; ";
  if (keep) {
    note += "the writes of " + Plural(savedLines_.size(), "line", "lines") + " before it are saved in " + g.ImagePath +
            " (--all-or-nothing would save none)";
  } else if (g.AllOrNothing) {
    note += "nothing is saved (--all-or-nothing)";
  } else {
    note += "no write before it to save";
  }
  PrintError(note);
  (*answer)["saved"] = keep;
  (*answer)["saved_lines"] = keep ? savedLines_ : std::vector<int>{};
  if (keep)
    if (auto f = file_.Save(acknowledged_)) {
      (*answer)["saved"] = false;
      *failure = f->Message;
      return false;
    }
  return true;
}

int Session::RunRequests() {
  const Options& g = inv_.Global;
  const bool batch = inv_.Command == CommandKind::Batch;
  const std::vector<std::uint8_t>& image = file_.Bytes();
  Machine& machine = *machine_;
  std::uint64_t operationsSeen = machine.FlashOperations();
  int exitCode = kExitSuccess;
  bool partial = false;
  for (const Request& request : inv_.Requests) {
    if (const int signal = TerminationSignal(); signal != 0) {
      // Stopped between two requests: as a failing line would stop it.
      const std::string where =
          request.Line != 0 ? "before batch line " + std::to_string(request.Line) : "before " + request.Text;
      json answer =
          ErrorJson(request, StatusName(EFI_ABORTED), std::string("stopped by ") + TerminationSignalName(signal));
      std::string failure;
      const bool saved = KeepAcknowledged(std::string("stopped by ") + TerminationSignalName(signal) + " " + where,
                                          &answer, &failure);
      if (g.Json) PrintAnswer(answer, batch, 128 + signal);
      if (!saved) return StopFile(failure);
      return 128 + signal;
    }
    Command& command = CommandFor(request.Kind);
    Outcome o = command.Run(*this, request);
    if (!areaNote_.is_null() && o.Json.is_object()) o.Json["served_area"] = areaNote_;
    if (!unserved_.is_null() && o.Json.is_object()) o.Json["unserved"] = unserved_;
    if (machine.PowerLost()) {
      std::string during = "during " + std::string(CommandName(request.Kind));
      if (!request.NameText.empty()) during += " " + request.NameText;
      if (request.Line != 0) during += ", batch line " + std::to_string(request.Line);
      return FinishPowerCut(during);
    }
    if (o.Failed()) {
      PrintError(o.Error);
      if (!o.Reason.empty()) PrintError(o.Reason);
      if (batch) {
        std::string failure;
        if (!KeepAcknowledged("batch stopped at line " + std::to_string(request.Line), &o.Json, &failure)) {
          if (g.Json) PrintAnswer(o.Json, batch, o.ExitCode);
          return StopFile(failure);
        }
      }
      if (g.Json) PrintAnswer(o.Json, batch, o.ExitCode);
      exitCode = o.ExitCode;
      break;
    }
    partial = partial || o.Partial;
    if (command.Writes(request) && machine.FlashOperations() != operationsSeen) {
      const std::span<const std::uint8_t> flash = machine.Flash();
      acknowledged_.assign(flash.begin(), flash.end());
      operationsSeen = machine.FlashOperations();
      if (request.Line != 0) savedLines_.push_back(request.Line);
    }
    if (o.HasRaw) {
      std::fwrite(o.Raw.data(), 1, o.Raw.size(), stdout);
      std::fflush(stdout);
    } else if (g.Json) {
      PrintAnswer(o.Json, batch, o.Partial ? kExitPartial : kExitSuccess);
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
  if (saves_ && !std::equal(flash.begin(), flash.end(), image.begin(), image.end()))
    if (auto f = file_.Save(flash)) return StopFile(*f);
  return partial ? kExitPartial : kExitSuccess;
}

}  // namespace smmvar
