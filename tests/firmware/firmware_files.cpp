/*
 * Turns the build's output files into bytes, symbol addresses and one mapped image. LoadedSymbol
 * joins the parts: it takes a linked address from the map, subtracts the image base and asks the
 * shared image where that offset was loaded.
 */
#include "firmware/firmware_files.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace firmware_files {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint64_t> MapAddress(const std::string& symbol) {
  std::ifstream in(kMap);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string where, name, address;
    if (words >> where >> name >> address && name == symbol) return std::stoull(address, nullptr, 16);
  }
  return std::nullopt;
}

// A failed parse is not remembered, so the next call reads the file again. An image that parsed
// but could not be mapped is kept, and later calls return null too.
pe::LoadedImage* LoadedFirmware() {
  static std::unique_ptr<pe::Image> parsed;
  static std::unique_ptr<pe::LoadedImage> loaded;
  if (loaded == nullptr) {
    std::string error;
    auto image = pe::Parse(ReadBytes(kImage), &error);
    if (!image) return nullptr;
    parsed = std::make_unique<pe::Image>(std::move(*image));
    loaded = std::make_unique<pe::LoadedImage>(*parsed);
  }
  return loaded->Loaded() ? loaded.get() : nullptr;
}

void* LoadedSymbol(const std::string& symbol) {
  pe::LoadedImage* image = LoadedFirmware();
  auto address = MapAddress(symbol);
  if (image == nullptr || !address) return nullptr;
  return image->At(static_cast<std::uint32_t>(*address - image->ImageBase()));
}

}  // namespace firmware_files
