#include "tools/smmvar/commands/command.h"

#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

std::optional<std::string> Command::ClashWithImage(const ImageFile& image, const Request& r) const {
  if (r.OutFile.empty() || !image.IsSameFile(r.OutFile)) return std::nullopt;
  return std::string(CommandName(r.Kind)) + " --out " + r.OutFile + " is the image itself; give another file";
}

std::string GuidText(const EFI_GUID& guid) {
  const std::string ns = GuidNamespaceName(guid);
  return ns.empty() ? FormatGuid(guid) : FormatGuid(guid) + " (" + ns + ")";
}

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Pad(const std::string& s, std::size_t width) {
  std::size_t points = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++points;
  return points >= width ? s : s + std::string(width - points, ' ');
}

}  // namespace smmvar
