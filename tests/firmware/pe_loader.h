// Loads a PE32+ image into this process as a firmware loader would: the
// headers and sections at their RVAs in fresh pages, the rest of each
// section zeroed, every base relocation moved by the load offset, and each
// section given the access its flags ask for (code executable and not
// writable, read-only data not writable). The driver image needs nothing
// else: it imports nothing and has no start-up code.
#pragma once

#include <cstdint>

#include "firmware/pe_reader.h"

namespace pe {

class LoadedImage {
 public:
  explicit LoadedImage(const Image& image);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  bool Loaded() const { return base_ != nullptr; }
  // Lays the image out again as it was loaded: every variable back to its
  // load value.
  void Reload();
  // The address an RVA was loaded at.
  void* At(std::uint32_t rva) const { return base_ + rva; }
  void* Entry() const { return At(image_.EntryPoint); }
  std::uint64_t ImageBase() const { return image_.ImageBase; }

 private:
  void Protect(bool writable);

  const Image& image_;
  std::uint8_t* base_ = nullptr;
};

}  // namespace pe
