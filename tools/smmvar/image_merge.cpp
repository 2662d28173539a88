/*
 * Merges the running store into the current store area of another image file and lists what
 * arrived. The area is cut out into its own buffer, changed there by the flash-update peer, and
 * copied back before the whole image is saved. The store is parsed before and after the merge, and
 * the difference between the two views gives the list.
 */
#include "tools/smmvar/image_merge.h"

#include <algorithm>
#include <sstream>

#include "sim/flash/nor_flash.h"
#include "sim/flash_update_peer.h"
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

Outcome RunMerge(Machine& machine, const std::string& newImagePath) {
  // Locked for the run and written back whole, as the running image is.
  ImageFile file;
  if (auto f = file.Open(newImagePath, ImageFile::Mode::Write, nullptr, kMaxImageSize))
    return Failure(EFI_ACCESS_DENIED, kExitImage, f->Message);
  std::vector<std::uint8_t> image = file.Bytes();
  std::string why;
  if (!sim::NorFlash::IsValidSize(image.size()))
    return Failure(EFI_BAD_BUFFER_SIZE, kExitImage, newImagePath + " is not a whole number of 4 KiB flash blocks");
  FlashLayout layout;
  if (!ResolveLayout(image, LayoutRequest{}, &layout, &why)) return Failure(EFI_NOT_FOUND, kExitImage, newImagePath + ": " + why);
  // With two areas only the one in use is merged; the other keeps its bytes.
  const std::uint64_t offset = CurrentAreaOffset(image, layout);
  if (layout.AreaSize != machine.Layout().AreaSize)
    return Failure(EFI_BAD_BUFFER_SIZE, kExitImage,
                   newImagePath + ": its store area is " + Hex(layout.AreaSize) + " bytes, the running store's " +
                       Hex(machine.Layout().AreaSize) + "; a merge with commit needs equal sizes");
  // The layout has placed this range within the image. Working on a copy means a failed merge
  // returns with the file untouched.
  std::vector<std::uint8_t> area(image.begin() + offset, image.begin() + offset + layout.AreaSize);
  // Must be read before the merge, which changes area in place.
  const AreaView before = ReadArea(area);

  sim::FlashUpdatePeer peer(machine.Board());
  const EFI_STATUS s = peer.MergeIntoImage(&area, true);
  if (EFI_ERROR(s))
    return Failure(s, ExitCodeForStatus(s), "the store-maintenance merge failed: " + StatusExplanation(s));

  const AreaView after = ReadArea(area);
  nlohmann::json carried = nlohmann::json::array();
  std::ostringstream lines;
  std::size_t count = 0;
  for (const RecordView& r : after.Store.Records) {
    // Lists live head records whose name and GUID had no live record before. A variable that was
    // already there is left out, even if its value changed.
    if (r.Kind != RecordKind::Head || !r.Live || before.Store.FindLive(r.Name, r.Guid) != nullptr) continue;
    carried.push_back({{"name", Ucs2ToUtf8(r.Name)}, {"guid", FormatGuid(r.Guid)}});
    lines << "  " << Ucs2ToUtf8(r.Name) << "  " << FormatGuid(r.Guid) << "\n";
    ++count;
  }
  // Everything outside the area is written back exactly as it was read.
  std::copy(area.begin(), area.end(), image.begin() + offset);
  if (auto f = file.Save(image)) return Failure(EFI_DEVICE_ERROR, kExitImage, f->Message);

  Outcome o;
  o.Text = "merged into " + newImagePath + " (store area at " + Hex(offset) + "), carried over " +
           std::to_string(count) + (count == 1 ? " variable" : " variables") + ":\n" + lines.str();
  o.Json = {{"command", "merge"},
            {"status", "EFI_SUCCESS"},
            {"image", newImagePath},
            {"area_offset", offset},
            {"carried", carried}};
  return o;
}

}  // namespace smmvar
