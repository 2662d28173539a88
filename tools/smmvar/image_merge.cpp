#include "tools/smmvar/image_merge.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "sim/flash/nor_flash.h"
#include "sim/peers/flash_update_peer.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

// Puts the same reason into the text error and the JSON, so both forms of output agree.
Outcome Failure(EFI_STATUS status, int exitCode, const std::string& why) {
  Outcome o;
  o.Status = status;
  o.ExitCode = exitCode;
  o.Error = StatusName(status) + ": " + why;
  o.Json = {{"command", "merge"}, {"status", StatusName(status)}, {"error", why}};
  return o;
}

}  // namespace

Outcome RunMerge(Machine& machine, const Request& request, const std::string& runningImagePath) {
  const std::string& newImagePath = request.FilePath;
  const bool writeSource = request.InPlace && !request.DryRun;
  std::error_code ec;
  if (!request.InPlace && std::filesystem::equivalent(request.OutFile, newImagePath, ec))
    return Failure(EFI_INVALID_PARAMETER, kExitUsage,
                   "--out " + request.OutFile + " is the new image itself; say --in-place to replace it");
  // Locked for the run; written back whole only when it is the output.
  ImageFile file;
  if (auto f = file.Open(newImagePath, writeSource ? ImageFile::Mode::Write : ImageFile::Mode::Read, nullptr,
                         kMaxImageSize))
    return Failure(EFI_ACCESS_DENIED, kExitImage, f->Message);
  std::vector<std::uint8_t> image = file.Bytes();
  std::string why;
  if (!sim::NorFlash::IsValidSize(image.size()))
    return Failure(EFI_BAD_BUFFER_SIZE, kExitImage, newImagePath + " is not a whole number of 4 KiB flash blocks");
  FlashLayout layout;
  if (!ResolveLayout(image, LayoutRequest{}, &layout, &why)) return Failure(EFI_NOT_FOUND, kExitImage, newImagePath + ": " + why);
  const std::uint64_t offset = CurrentAreaOffset(image, layout);
  if (request.Commit && layout.AreaSize != machine.Layout().AreaSize)
    return Failure(EFI_BAD_BUFFER_SIZE, kExitImage,
                   newImagePath + ": its store area is " + Hex(layout.AreaSize) + " bytes, the running store's " +
                       Hex(machine.Layout().AreaSize) + "; a merge with --commit needs equal sizes");
  std::vector<std::uint8_t> area(image.begin() + offset, image.begin() + offset + layout.AreaSize);
  const AreaView before = ReadArea(area);

  sim::FlashUpdatePeer peer(machine.Board());
  const EFI_STATUS s = peer.MergeIntoImage(&area, request.Commit && !request.DryRun);
  if (EFI_ERROR(s))
    return Failure(s, ExitCodeForStatus(s), "the store-maintenance merge failed: " + StatusExplanation(s));

  const AreaView after = ReadArea(area);
  nlohmann::json carried = nlohmann::json::array(), left = nlohmann::json::array();
  std::ostringstream carriedLines, leftLines;
  for (const RecordView& r : after.Store.Records) {
    if (r.Kind != RecordKind::Head || !r.Live || before.Store.FindLive(r.Name, r.Guid) != nullptr) continue;
    carried.push_back({{"name", Ucs2ToUtf8(r.Name)}, {"guid", FormatGuid(r.Guid)}});
    carriedLines << "  " << NameForPeople(r.Name) << "  " << FormatGuid(r.Guid) << "\n";
  }
  // The running store's variables that the merged image does not take.
  const AreaView running = ReadArea(machine.CurrentArea());
  for (const RecordView& r : running.Store.Records) {
    if (r.Kind != RecordKind::Head || !r.Live || !r.GuidKnown) continue;
    const bool carriedOver = after.Store.FindLive(r.Name, r.Guid) != nullptr &&
                             before.Store.FindLive(r.Name, r.Guid) == nullptr;
    if (carriedOver) continue;
    const char* reason = before.Store.FindLive(r.Name, r.Guid) != nullptr
                             ? "the new image holds its own value"
                             : "neither a preserved variable nor a boot option BootOrder lists";
    left.push_back({{"name", Ucs2ToUtf8(r.Name)}, {"guid", FormatGuid(r.Guid)}, {"reason", reason}});
    leftLines << "  " << NameForPeople(r.Name) << "  " << FormatGuid(r.Guid) << "  (" << reason << ")\n";
  }
  std::copy(area.begin(), area.end(), image.begin() + offset);
  const std::string output = request.InPlace ? newImagePath : request.OutFile;
  if (!request.DryRun) {
    if (request.InPlace) {
      if (auto f = file.Save(image)) return Failure(EFI_DEVICE_ERROR, kExitImage, f->Message);
    } else {
      ImageFile out;
      if (auto f = out.Open(output, ImageFile::Mode::Write, &image, kMaxImageSize))
        return Failure(EFI_ACCESS_DENIED, kExitImage, f->Message);
      if (!out.Created())
        if (auto f = out.Save(image)) return Failure(EFI_DEVICE_ERROR, kExitImage, f->Message);
    }
  }

  Outcome o;
  std::ostringstream t;
  if (request.DryRun) t << "dry run: ";
  t << "merged the preserved variables and boot options of " << runningImagePath << " into a copy of "
    << newImagePath << "'s store (area at " << Hex(offset) << "); "
    << (request.DryRun ? "would write " : "wrote ") << output << "\n"
    << "carried over " << carried.size() << (carried.size() == 1 ? " variable" : " variables")
    << (carried.empty() ? "\n" : ":\n") << carriedLines.str() << "not carried over " << left.size()
    << (left.size() == 1 ? " variable" : " variables") << (left.empty() ? "\n" : ":\n") << leftLines.str();
  if (request.DryRun)
    t << "nothing was written\n";
  else if (request.Commit)
    t << runningImagePath << " now holds the merged store: the variables not carried over are gone from it\n";
  else
    t << runningImagePath << " is unchanged (--commit would give it the merged store)\n";
  o.Text = t.str();
  o.Json = {{"command", "merge"},
            {"status", "EFI_SUCCESS"},
            {"image", newImagePath},
            {"output", output},
            {"area_offset", offset},
            {"carried", carried},
            {"not_carried", left},
            {"committed", request.Commit && !request.DryRun},
            {"dry_run", request.DryRun}};
  return o;
}

}  // namespace smmvar
