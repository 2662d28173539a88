/*
 * Maps one parsed image into anonymous pages and makes it runnable. The constructor reserves
 * SizeOfImage bytes and calls Reload, which opens the pages for writing, rebuilds the contents
 * from the file bytes and lets Protect close them again. Only a reference to the Image is kept, so
 * it must outlive this object.
 */
#include "firmware/pe_loader.h"

#include <sys/mman.h>

#include <cstring>

namespace pe {

LoadedImage::LoadedImage(const Image& image) : image_(image) {
  void* p = mmap(nullptr, image.SizeOfImage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<std::uint8_t*>(p);
  Reload();
}

LoadedImage::~LoadedImage() {
  if (base_ != nullptr) munmap(base_, image_.SizeOfImage);
}

void LoadedImage::Reload() {
  Protect(true);
  std::memset(base_, 0, image_.SizeOfImage);
  std::memcpy(base_, image_.Bytes.data(), image_.SizeOfHeaders);
  for (const Section& s : image_.Sections) {
    // The smaller size wins, so file padding stays out: 0x200 raw for 0x10 virtual copies 0x10
    // bytes. A zero VirtualSize means the raw size.
    const std::uint32_t raw = s.RawSize < s.VirtualSize || s.VirtualSize == 0 ? s.RawSize : s.VirtualSize;
    std::memcpy(base_ + s.VirtualAddress, image_.Bytes.data() + s.RawOffset, raw);
  }
  // Unsigned wrap makes this right also when base_ lies below ImageBase.
  const std::uint64_t delta = reinterpret_cast<std::uint64_t>(base_) - image_.ImageBase;
  for (std::uint32_t rva : image_.Fixups) {
    if (rva > image_.SizeOfImage - 8) continue;  // the checks report such a fixup
    std::uint64_t value;
    std::memcpy(&value, base_ + rva, 8);
    value += delta;
    std::memcpy(base_ + rva, &value, 8);
  }
  Protect(false);
}

void LoadedImage::Protect(bool writable) {
  if (writable) {
    mprotect(base_, image_.SizeOfImage, PROT_READ | PROT_WRITE);
    return;
  }
  mprotect(base_, image_.SizeOfHeaders, PROT_READ);
  for (const Section& s : image_.Sections) {
    int protection = PROT_NONE;
    if (s.Characteristics & kSectionRead) protection |= PROT_READ;
    if (s.Characteristics & kSectionWrite) protection |= PROT_WRITE;
    if (s.Characteristics & kSectionExecute) protection |= PROT_EXEC;
    const std::uint32_t span = s.VirtualSize > s.RawSize ? s.VirtualSize : s.RawSize;
    mprotect(base_ + s.VirtualAddress, span, protection);
  }
}

}  // namespace pe
