// Whether the boot-time half's copies of the store images equal the driver's
// images byte for byte, as they must after every request while copying back
// has not stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "entries/copy_back.h"
#include "store/store_table.h"

namespace store_model {

// "" when both copies equal the driver's images, or when there is nothing
// to hold them to: copying back has stopped, or start-up has not handed
// these copies over and filled them yet. Otherwise which image differs
// first, and where.
inline std::string BootTimeCopiesDiffer(const std::uint8_t* nv, std::size_t nvSize, const std::uint8_t* vol,
                                        std::size_t volSize) {
  const BootTimeImages& saved = SavedBootTimeImages();
  if (CopyBackStopped() || saved.NvBegin != nv || saved.VolatileBegin != vol || saved.SyncFlags == nullptr)
    return "";
  if (saved.SyncFlags[SyncFlagsCopyBackStop] != 0) return "";
  const std::uint8_t both = ImagesCopiedNonVolatile | ImagesCopiedVolatile;
  if ((saved.SyncFlags[SyncFlagsImagesCopied] & both) != both) return "";
  const VariableStore* main = gStores.MainStore;
  const VariableStore* volatileStore = gStores.VolatileStore;
  if (main == nullptr || volatileStore == nullptr || nv == nullptr || vol == nullptr) return "";
  std::ostringstream out;
  auto compare = [&](const char* what, const std::uint8_t* copy, std::size_t copySize, const VariableStore* store) {
    if (copySize != store->Size) {
      out << what << " copy holds 0x" << std::hex << copySize << " bytes, the image 0x" << store->Size << "; ";
      return;
    }
    if (std::memcmp(copy, store->Begin, copySize) == 0) return;
    for (std::size_t i = 0; i < copySize; ++i) {
      if (copy[i] != store->Begin[i]) {
        out << what << " copy differs at offset 0x" << std::hex << i << " (0x" << int(copy[i]) << " for 0x"
            << int(store->Begin[i]) << "); ";
        return;
      }
    }
  };
  compare("non-volatile", nv, nvSize, main);
  compare("volatile", vol, volSize, volatileStore);
  return out.str();
}

}  // namespace store_model
