#include "tools/smmvar/tool.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "sim/flash/nor_flash.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/executor.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/machine.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

void PrintError(const std::string& message) { std::cerr << "smmvar: " << message << "\n"; }

void PrintJson(const json& j, bool batch) { std::cout << (batch ? j.dump() : j.dump(2)) << "\n"; }

// The status and exit code of a failure that is not a request's answer.
int Stop(const Invocation& inv, int exitCode, EFI_STATUS status, const std::string& why) {
  PrintError(StatusName(status) + ": " + why);
  if (inv.Global.Json)
    PrintJson({{"command", CommandName(inv.Command)}, {"status", StatusName(status)}, {"error", why}}, false);
  return exitCode;
}

int Init(const Invocation& inv) {
  const Options& g = inv.Global;
  if (g.Layout.MainOffset || g.Layout.BackupOffset)
    return Stop(inv, kExitUsage, EFI_INVALID_PARAMETER, "init lays the areas out from offset 0; it takes no offsets");
  const int areas = g.Layout.Areas.value_or(2);
  const std::uint64_t areaSize = g.Layout.AreaSize.value_or(kDefaultAreaSize);
  std::error_code ec;
  if (std::filesystem::exists(g.ImagePath, ec) && !g.ForceInit)
    return Stop(inv, kExitImage, EFI_ACCESS_DENIED, g.ImagePath + " exists; --force replaces it");
  const std::vector<std::uint8_t> image = CreateBlankImage(areas, areaSize);
  std::string why;
  const EFI_STATUS s = sim::WriteFlashImageFile(g.ImagePath, image, &why);
  if (s != EFI_SUCCESS) return Stop(inv, kExitImage, s, "cannot write " + g.ImagePath + ": " + why);
  if (g.Json) {
    PrintJson({{"command", "init"},
               {"status", "EFI_SUCCESS"},
               {"image", g.ImagePath},
               {"size", image.size()},
               {"areas", areas},
               {"area_size", areaSize}},
              false);
  } else {
    std::cout << "created " << g.ImagePath << ": " << areas << (areas == 1 ? " area" : " areas") << " of "
              << Hex(areaSize) << " bytes (" << Hex(image.size()) << " in all)\n";
  }
  return kExitSuccess;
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
    } else {
      std::cout << parsed.Message;
    }
    return parsed.ExitCode;
  }
  if (inv.Command == CommandKind::Init) return Init(inv);
  const Options& g = inv.Global;
  const bool batch = inv.Command == CommandKind::Batch;

  // The image: read, or blank when it does not exist yet (written only if
  // the command succeeds).
  std::vector<std::uint8_t> image;
  bool created = false;
  std::error_code ec;
  if (std::filesystem::exists(g.ImagePath, ec)) {
    std::string why;
    const EFI_STATUS s = sim::ReadFlashImageFile(g.ImagePath, &image, &why);
    if (s != EFI_SUCCESS) return Stop(inv, kExitImage, s, g.ImagePath + ": " + why);
    if (image.size() > kMaxImageSize)
      return Stop(inv, kExitImage, EFI_BAD_BUFFER_SIZE, g.ImagePath + " is larger than " + Hex(kMaxImageSize));
  } else {
    if (g.Layout.MainOffset || g.Layout.BackupOffset)
      return Stop(inv, kExitImage, EFI_NOT_FOUND, g.ImagePath + " does not exist (offsets need an existing image)");
    image = CreateBlankImage(g.Layout.Areas.value_or(2), g.Layout.AreaSize.value_or(kDefaultAreaSize));
    created = true;
  }

  FlashLayout layout;
  {
    std::string why;
    if (!ResolveLayout(image, g.Layout, &layout, &why)) {
      const bool given = g.Layout.MainOffset || g.Layout.BackupOffset || g.Layout.AreaSize;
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

  BootPlan plan;
  plan.Image = image;
  plan.Layout = layout;
  plan.DefaultsFile = g.DefaultsFile;
  plan.ConfigFlags = g.ConfigFlags;
  plan.Faults = g.Faults;
  Machine machine(std::move(plan), driver);

  auto finishPowerCut = [&](const std::string& during) {
    std::string why;
    const EFI_STATUS s = sim::WriteFlashImageFile(g.ImagePath, machine.Flash(), &why);
    if (s != EFI_SUCCESS) return Stop(inv, kExitImage, s, "cannot write " + g.ImagePath + ": " + why);
    // The cut strikes after exactly the operations asked for; a torn one is the next.
    const std::uint64_t done = *g.Faults.CutPowerAfter;
    std::string when = "after " + Plural(done, "flash operation", "flash operations");
    if (g.Faults.TornCut) when = "in the middle of flash operation " + std::to_string(done + 1);
    const std::string message =
        "power cut " + when + " (" + during + "); " + g.ImagePath + " holds what the flash held";
    PrintError(message);
    if (g.Json)
      PrintJson({{"command", CommandName(inv.Command)},
                 {"status", "POWER_CUT"},
                 {"flash_operations", done},
                 {"torn", g.Faults.TornCut},
                 {"during", during}},
                batch);
    return kExitPowerCut;
  };

  const EFI_STATUS boot = machine.Boot();
  if (machine.PowerLost()) return finishPowerCut("during the driver's start-up");
  if (EFI_ERROR(boot))
    return Stop(inv, kExitBootFailed, boot, "the driver's start-up failed: " + StatusExplanation(boot));
  if (g.Runtime) {
    sim::CommReply r = machine.ExitBootServices();
    if (machine.PowerLost()) return finishPowerCut("at the exit-boot-services notice");
    if (!r.Answered) return Stop(inv, kExitNoAnswer, EFI_NO_RESPONSE, "the exit-boot-services notice was not answered");
    if (EFI_ERROR(r.Status))
      return Stop(inv, ExitCodeForStatus(r.Status), r.Status, "the exit-boot-services notice failed");
  }

  Executor executor(machine, {g.ImagePath, image.size(), g.Runtime, image});
  int exitCode = kExitSuccess;
  for (const Request& request : inv.Requests) {
    Outcome o = executor.Run(request);
    if (machine.PowerLost()) {
      std::string during = "during " + std::string(CommandName(request.Kind));
      if (!request.NameText.empty()) during += " " + request.NameText;
      if (request.Line != 0) during += ", batch line " + std::to_string(request.Line);
      return finishPowerCut(during);
    }
    if (o.Failed()) {
      PrintError(o.Error);
      if (g.Json) PrintJson(o.Json, batch);
      exitCode = o.ExitCode;
      break;
    }
    if (o.HasRaw) {
      std::fwrite(o.Raw.data(), 1, o.Raw.size(), stdout);
      std::fflush(stdout);
    } else if (g.Json) {
      PrintJson(o.Json, batch);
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
  if (exitCode != kExitSuccess) return exitCode;

  // The flash goes back to the file only when it changed (or is new).
  const std::span<const std::uint8_t> flash = machine.Flash();
  if (created || !std::equal(flash.begin(), flash.end(), image.begin(), image.end())) {
    std::string why;
    const EFI_STATUS s = sim::WriteFlashImageFile(g.ImagePath, flash, &why);
    if (s != EFI_SUCCESS) return Stop(inv, kExitImage, s, "cannot write " + g.ImagePath + ": " + why);
    if (created) PrintError("note: created " + g.ImagePath);
  }
  return kExitSuccess;
}

}  // namespace smmvar
