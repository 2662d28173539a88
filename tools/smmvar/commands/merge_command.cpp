// `merge NEW.img`: preparing a firmware update offline. The board's
// flash-update driver asks the store's maintenance protocol to carry the
// preserved variables and boot options of the running store into the store
// area of the new image, as it does before it writes the new firmware. The
// merged image goes where the user says (`--out FILE`, or `--in-place` over
// NEW.img); only `--commit` also gives the running store that content, and
// so rewrites the running image. What was carried over is listed, and every
// variable of the running store that was not, with the reason.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "sim/flash/nor_flash.h"
#include "sim/peers/flash_update_peer.h"
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

Outcome Failure(const Request& r, EFI_STATUS status, int exitCode, const std::string& why) {
  Outcome o;
  o.Status = status;
  o.ExitCode = exitCode;
  o.Error = StatusName(status) + ": " + why;
  o.Json = ErrorJson(r, StatusName(status), why);
  return o;
}

Outcome Merge(Machine& machine, const Request& request, const std::string& runningImagePath) {
  const std::string& newImagePath = request.FilePath;
  const bool writeSource = request.InPlace && !request.DryRun;
  std::error_code ec;
  if (!request.InPlace && std::filesystem::equivalent(request.OutFile, newImagePath, ec))
    return Failure(request, EFI_INVALID_PARAMETER, kExitUsage,
                   "--out " + request.OutFile + " is the new image itself; say --in-place to replace it");
  // Locked for the run; written back whole only when it is the output.
  ImageFile file;
  if (auto f = file.Open(newImagePath, writeSource ? ImageFile::Mode::Write : ImageFile::Mode::Read, nullptr,
                         kMaxImageSize))
    return Failure(request, EFI_ACCESS_DENIED, kExitImage, f->Message);
  std::vector<std::uint8_t> image = file.Bytes();
  std::string why;
  if (!sim::NorFlash::IsValidSize(image.size()))
    return Failure(request, EFI_BAD_BUFFER_SIZE, kExitImage, newImagePath + " is not a whole number of 4 KiB flash blocks");
  FlashLayout layout;
  if (!ResolveLayout(image, LayoutRequest{}, &layout, &why)) return Failure(request, EFI_NOT_FOUND, kExitImage, newImagePath + ": " + why);
  const std::uint64_t offset = CurrentAreaOffset(image, layout);
  if (request.Commit && layout.AreaSize != machine.Layout().AreaSize)
    return Failure(request, EFI_BAD_BUFFER_SIZE, kExitImage,
                   newImagePath + ": its store area is " + Hex(layout.AreaSize) + " bytes, the running store's " +
                       Hex(machine.Layout().AreaSize) + "; a merge with --commit needs equal sizes");
  std::vector<std::uint8_t> area(image.begin() + offset, image.begin() + offset + layout.AreaSize);
  const AreaView before = ReadArea(area);

  sim::FlashUpdatePeer peer(machine.Board());
  const EFI_STATUS s = peer.MergeIntoImage(&area, request.Commit && !request.DryRun);
  if (EFI_ERROR(s))
    return Failure(request, s, ExitCodeForStatus(s), "the store-maintenance merge failed: " + StatusExplanation(s));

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
      if (auto f = file.Save(image)) return Failure(request, EFI_DEVICE_ERROR, kExitImage, f->Message);
    } else {
      ImageFile out;
      if (auto f = out.Open(output, ImageFile::Mode::Write, &image, kMaxImageSize))
        return Failure(request, EFI_ACCESS_DENIED, kExitImage, f->Message);
      if (!out.Created())
        if (auto f = out.Save(image)) return Failure(request, EFI_DEVICE_ERROR, kExitImage, f->Message);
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

class MergeCommand : public Command {
 public:
  bool Writes(const Request& r) const override { return r.Commit && !r.DryRun; }

  std::optional<std::string> ClashWithImage(const ImageFile& image, const Request& r) const override {
    if (!r.OutFile.empty() && image.IsSameFile(r.OutFile))
      return "merge --out " + r.OutFile +
             " is the image itself; give another file (--commit gives the running image the merged store)";
    if (image.IsSameFile(r.FilePath)) return "merge " + r.FilePath + " is the running image itself; give the new image";
    return std::nullopt;
  }

  Outcome Run(Session& session, const Request& r) override {
    return Merge(session.Booted(), r, session.Global().ImagePath);
  }
};

}  // namespace

std::unique_ptr<Command> MakeMergeCommand() { return std::make_unique<MergeCommand>(); }

}  // namespace smmvar
