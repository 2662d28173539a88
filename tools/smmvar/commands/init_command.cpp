// `init`: a blank image (one or two store areas, the whole flash part with
// --size), its store holding the --defaults when they are given; it runs
// before any image is opened, an existing one replaced only with --force.
#include <iostream>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/machine.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

int Stop(const Invocation& inv, int exitCode, EFI_STATUS status, const std::string& why) {
  return StopRun(inv, exitCode, status, why);
}
int StopFile(const Invocation& inv, const std::string& why) { return StopOnFile(inv, why); }
int StopFile(const Invocation& inv, const ImageFile::Failure& f) { return StopOnFile(inv, f.Message, f.Status); }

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

}  // namespace

int RunInit(const Invocation& inv, const sim::DriverImage& driver) {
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
    PrintAnswer({{"command", "init"},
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

}  // namespace smmvar
