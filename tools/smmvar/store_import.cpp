#include "tools/smmvar/store_import.h"

#include <cstring>
#include <sstream>

#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr EFI_GUID kAuthStoreGuid = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
constexpr EFI_GUID kPlainStoreGuid = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
constexpr std::size_t kStoreHeaderSize = 28;
constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr std::uint32_t kAuthenticatedBits = 0x30;  // AT and TA

bool IsStoreGuid(const std::uint8_t* p, bool* authenticated) {
  if (std::memcmp(p, &kAuthStoreGuid, 16) == 0) {
    *authenticated = true;
    return true;
  }
  if (std::memcmp(p, &kPlainStoreGuid, 16) == 0) {
    *authenticated = false;
    return true;
  }
  return false;
}

// Where the store starts: at 0, or behind the volume header (and its
// extension) of a firmware volume at 0.
bool LocateStore(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error) {
  if (file.size() >= kStoreHeaderSize && IsStoreGuid(file.data(), &out->Authenticated)) {
    out->StoreOffset = 0;
    return true;
  }
  if (file.size() >= 0x48 && ReadU32(&file[0x28]) == kFvSignature) {
    std::uint64_t at = ReadU16(&file[0x30]);
    const std::uint16_t ext = ReadU16(&file[0x34]);
    if (ext != 0 && ext + 0x14u <= file.size()) at = (ext + ReadU32(&file[ext + 0x10]) + 7u) & ~7u;
    if (at + kStoreHeaderSize <= file.size() && IsStoreGuid(&file[at], &out->Authenticated)) {
      out->StoreOffset = at;
      out->InVolume = true;
      return true;
    }
    *error = "the firmware volume does not begin with a variable store";
    return false;
  }
  *error = "neither a variable store nor a firmware volume holding one";
  return false;
}

}  // namespace

bool ReadBootPhaseStoreFile(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error) {
  *out = BootPhaseStoreFile{};
  if (!LocateStore(file, out, error)) return false;
  const std::uint8_t* store = &file[out->StoreOffset];
  const std::uint64_t size = ReadU32(store + 16);
  if (store[20] != 0x5A || store[21] != 0xFE) {
    *error = "the variable store is not formatted and healthy (format " + Hex(store[20], 2) + ", state " +
             Hex(store[21], 2) + ")";
    return false;
  }
  if (size < kStoreHeaderSize || out->StoreOffset + size > file.size()) {
    *error = "the variable store's size " + Hex(size) + " runs past the end of the file";
    return false;
  }

  const std::size_t header = out->Authenticated ? 60 : 32;
  const std::size_t nameSizeAt = out->Authenticated ? 36 : 8;
  const std::size_t dataSizeAt = out->Authenticated ? 40 : 12;
  const std::size_t guidAt = out->Authenticated ? 44 : 16;
  std::uint64_t at = (kStoreHeaderSize + 3) & ~3ull;
  std::uint64_t end = at;
  while (at + header <= size && ReadU16(store + at) == 0x55AA) {
    const std::uint8_t* r = store + at;
    const std::uint64_t nameSize = ReadU32(r + nameSizeAt);
    const std::uint64_t dataSize = ReadU32(r + dataSizeAt);
    if (nameSize < 2 || nameSize % 2 != 0 || at + header + nameSize + dataSize > size) break;
    ++out->Records;
    if (r[2] == 0x3F) {
      SourceVariable v;
      for (std::uint64_t i = 0; i + 2 < nameSize; i += 2) v.Name.push_back(static_cast<char16_t>(ReadU16(r + header + i)));
      std::memcpy(&v.Guid, r + guidAt, sizeof v.Guid);
      v.Attributes = ReadU32(r + 4);
      v.Data.assign(r + header + nameSize, r + header + nameSize + dataSize);
      std::erase_if(out->Variables, [&](const SourceVariable& o) { return o.Name == v.Name && o.Guid == v.Guid; });
      out->Variables.push_back(std::move(v));
    }
    end = at + header + nameSize + dataSize;
    at = (end + 3) & ~3ull;
  }

  const std::uint64_t cut = (end + 3) & ~3ull;
  if (cut > kMaxHobData) {
    *error = "the store's records take " + Hex(cut) + " bytes; one boot-phase HOB carries at most " + Hex(kMaxHobData);
    return false;
  }
  out->HobData.assign(store, store + cut);
  WriteU32(out->HobData.data() + 16, static_cast<std::uint32_t>(cut));
  return true;
}

sim::GuidHob BootPhaseStoreHob(const BootPhaseStoreFile& store) {
  return {store.Authenticated ? kAuthStoreGuid : kPlainStoreGuid, store.HobData};
}

Outcome ReportImport(Machine& machine, const std::string& sourcePath, const BootPhaseStoreFile& store) {
  Outcome o;
  nlohmann::json imported = nlohmann::json::array();
  nlohmann::json left = nlohmann::json::array();
  std::ostringstream in, out;
  std::size_t inCount = 0, outCount = 0;
  for (const SourceVariable& v : store.Variables) {
    const VariableRead r = machine.Get(v.Name, v.Guid);
    const bool same = r.Status == EFI_SUCCESS && r.Attributes == v.Attributes && r.Data == v.Data;
    nlohmann::json entry = {{"name", Ucs2ToUtf8(v.Name)},
                            {"guid", FormatGuid(v.Guid)},
                            {"attributes", FormatAttributes(v.Attributes)},
                            {"size", v.Data.size()}};
    const std::string line = "  " + Ucs2ToUtf8(v.Name) + "  " + FormatGuid(v.Guid) + "  " +
                             FormatAttributes(v.Attributes) + "  " + std::to_string(v.Data.size()) + " bytes";
    if (same) {
      imported.push_back(entry);
      in << line << "\n";
      ++inCount;
      continue;
    }
    std::string why;
    if (r.Status == EFI_SUCCESS) {
      why = "the store holds another value (" + FormatAttributes(r.Attributes) + ", " +
            std::to_string(r.Data.size()) + " bytes)";
    } else if ((v.Attributes & kAuthenticatedBits) != 0) {
      why = "an authenticated variable: its write must carry a signed descriptor the file does not hold; "
            "enrolling it needs the driver's Secure Boot support, not built yet";
    } else {
      why = "the driver's write path refused it (" + StatusName(r.Status) + " on reading it back)";
    }
    entry["reason"] = why;
    left.push_back(entry);
    out << line << ": " << why << "\n";
    ++outCount;
  }
  std::ostringstream text;
  text << "imported " << sourcePath << ": " << store.Variables.size() << " variables in "
       << (store.Authenticated ? "an authenticated" : "a plain") << " store"
       << (store.InVolume ? " inside a firmware volume" : "") << " at " << Hex(store.StoreOffset) << "\n";
  text << "brought over (" << inCount << "):\n" << in.str();
  if (outCount != 0) text << "not brought over (" << outCount << "):\n" << out.str();
  o.Text = text.str();
  o.Json = {{"command", "import"},
            {"status", "EFI_SUCCESS"},
            {"source", sourcePath},
            {"format", store.Authenticated ? "authenticated" : "plain"},
            {"in_volume", store.InVolume},
            {"store_offset", store.StoreOffset},
            {"imported", imported},
            {"not_imported", left}};
  return o;
}

}  // namespace smmvar
