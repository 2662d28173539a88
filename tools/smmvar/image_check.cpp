#include "tools/smmvar/image_check.h"

#include <cstring>

#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr EFI_GUID kStoreFile = MakeGuid("CEF5B9A3-476D-497F-9FDC-E98143E0422C");

bool StoreFileAt(std::span<const std::uint8_t> image, std::uint64_t at) {
  return at + 24 <= image.size() && GuidBytesEqual(image.data() + at, &kStoreFile) &&
         image[at + 18] == EFI_FV_FILETYPE_RAW;
}

}  // namespace

std::vector<FoundArea> FindAreasLeniently(std::span<const std::uint8_t> image) {
  std::vector<FoundArea> found;
  for (std::uint64_t at = 0; at + 0x100 <= image.size();) {
    const AreaHeaderView h = ReadAreaHeader(image.subspan(at, std::min<std::uint64_t>(image.size() - at, 0x1000)));
    std::uint32_t d = 0;
    if (h.DataOffset != 0 && StoreFileAt(image, at + h.DataOffset)) {
      d = h.DataOffset;
    } else {
      // The volume header does not lead to the file: look where a header
      // of any extension size would put it.
      for (std::uint32_t guess = 0x48; guess < 0x100 && d == 0; guess += 8)
        if (StoreFileAt(image, at + guess)) d = guess;
    }
    const std::uint64_t fileSize = d != 0 ? ReadU24(image.data() + at + d + 20) : 0;
    if (d == 0 || fileSize == 0xFFFFFF || (d + fileSize) % kBlockSize != 0 || d + fileSize < kMinAreaSize) {
      at += kBlockSize;
      continue;
    }
    FoundArea a;
    a.Offset = at;
    a.Size = d + fileSize;
    a.FileOffset = d;
    const std::uint8_t state = image[at + d + 23];
    a.State = state == 0xFF ? kStateNone : static_cast<std::uint8_t>(~state);
    if (!h.Volume)
      a.HeaderProblem = "its firmware volume header is damaged (no \"_FVH\" signature or header length)";
    else if (h.FvLength != a.Size)
      a.HeaderProblem = "its firmware volume header gives a length of " + Hex(h.FvLength) + ", not the " +
                        Hex(a.Size) + " its store file fills";
    else if (!h.ChecksumOk)
      a.HeaderProblem = "its firmware volume header's checksum is wrong";
    found.push_back(a);
    at += a.Size;
  }
  return found;
}

std::string TruncationProblem(std::span<const std::uint8_t> image) {
  for (const FoundArea& a : FindAreasLeniently(image)) {
    if (a.Offset + a.Size <= image.size()) continue;
    const std::uint64_t missing = a.Offset + a.Size - image.size();
    return "the image is truncated: its store area at " + Hex(a.Offset) + " is " + Hex(a.Size) +
           " bytes, but the file ends " + Hex(image.size() - a.Offset) + " bytes into it; the last " +
           std::to_string(missing) + " bytes (from " + Hex(image.size()) + ") are missing";
  }
  return {};
}

UnservedReport FindUnservedVariables(std::span<const std::uint8_t> imageAsRead, Machine& machine) {
  UnservedReport report;
  // The store the image holds: the area its states make current.
  const std::vector<FoundArea> areas = FindAreasLeniently(imageAsRead);
  const FoundArea* held = nullptr;
  for (const FoundArea& a : areas) {
    if (a.Offset + a.Size > imageAsRead.size() || !AreaStateUsable(a.State)) continue;
    if (held == nullptr || !PreferFirstArea(held->State, a.State)) held = &a;
  }
  if (held == nullptr) return report;
  const std::span<const std::uint8_t> bytes = imageAsRead.subspan(held->Offset, held->Size);
  const StoreView store = ReadStoreImage(bytes, held->FileOffset + 24);
  const bool sameArea = machine.CurrentAreaOffset() == held->Offset && machine.Layout().AreaSize == held->Size;
  for (const RecordView& r : store.Records) {
    if (r.Kind != RecordKind::Head || !r.Live || !r.GuidKnown) continue;
    const VariableRead read = machine.Get(r.Name, r.Guid);
    if (!read.Answered) continue;
    std::string why;
    if (read.Status == EFI_NOT_FOUND) {
      why = "not served";
    } else if (read.Status == EFI_SUCCESS && !sameArea) {
      const std::span<const std::uint8_t> data = store.CurrentData(bytes, r);
      if (!std::equal(data.begin(), data.end(), read.Data.begin(), read.Data.end()))
        why = "served with other data, from the area at " + Hex(machine.CurrentAreaOffset());
    }
    if (!why.empty()) report.Variables.push_back({r.Name, r.Guid, why});
  }
  if (report.Variables.empty()) return report;
  report.Cause = "the image's store is the area at " + Hex(held->Offset) + " (state " + Hex(held->State, 2) + " " +
                 AreaStateName(held->State) + ")";
  if (!held->HeaderProblem.empty()) report.Cause += ", and " + held->HeaderProblem;
  if (!sameArea)
    report.Cause += "; the driver serves the area at " + Hex(machine.CurrentAreaOffset()) + " of " +
                    Hex(machine.Layout().AreaSize) + " bytes instead";
  else
    report.Cause += "; the driver serves that area but steps over these records";
  return report;
}

}  // namespace smmvar
