#include "tools/smmvar/store_import.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/import_keys.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

constexpr EFI_GUID kAuthStoreGuid = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
constexpr EFI_GUID kPlainStoreGuid = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
constexpr std::size_t kStoreHeaderSize = 28;
constexpr std::size_t kAuthTimeStampAt = 16;  // in an authenticated record's header
constexpr std::uint8_t kInDeletedTransition = 0x3E;  // added, then marked for deletion
constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"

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

// A firmware volume at offset at whose data begins with a variable store:
// the store's offset, or 0.
std::uint64_t StoreInVolumeAt(std::span<const std::uint8_t> file, std::uint64_t at, bool* authenticated) {
  if (at + 0x48 > file.size() || ReadU32(&file[at + 0x28]) != kFvSignature) return 0;
  std::uint64_t data = at + ReadU16(&file[at + 0x30]);
  const std::uint16_t ext = ReadU16(&file[at + 0x34]);
  if (ext != 0 && at + ext + 0x14u <= file.size()) data = at + ((ext + ReadU32(&file[at + ext + 0x10]) + 7u) & ~7u);
  if (data + kStoreHeaderSize > file.size() || !IsStoreGuid(&file[data], authenticated)) return 0;
  return data;
}

// Where the store starts: at 0, behind the volume header (and its
// extension) of a firmware volume at 0, or in the first firmware volume at
// a 4 KiB boundary that holds one (a whole flash dump, code and variables).
bool LocateStore(std::span<const std::uint8_t> file, BootPhaseStoreFile* out, std::string* error) {
  if (file.size() >= kStoreHeaderSize && IsStoreGuid(file.data(), &out->Authenticated)) {
    out->StoreOffset = 0;
    return true;
  }
  for (std::uint64_t at = 0; at + 0x48 <= file.size(); at += 0x1000) {
    if (const std::uint64_t store = StoreInVolumeAt(file, at, &out->Authenticated); store != 0) {
      out->StoreOffset = store;
      out->InVolume = true;
      out->VolumeOffset = at;
      return true;
    }
  }
  *error = file.size() >= 0x48 && ReadU32(&file[0x28]) == kFvSignature
               ? "no firmware volume of the file begins with a variable store"
               : "neither a variable store nor a firmware volume holding one";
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
  // Each part: the store header, then whole added records, 4-aligned.
  auto startPart = [&] {
    out->HobStores.emplace_back(store, store + kStoreHeaderSize);
  };
  startPart();
  // The walk is the driver's: it stops at the first record without the
  // start mark or that does not lie wholly within the store (a name of an
  // odd size, or without its terminator, or sizes past the store's end),
  // and steps over a record with an erased field to the bytes behind its
  // header. Where it stops before the end, what lies behind is not read.
  std::uint64_t at = (kStoreHeaderSize + 3) & ~3ull;
  std::string erasedFields;  // the last record the walk stepped into
  auto stop = [&](std::uint64_t where, std::string why) {
    std::uint64_t behind = 0;
    for (std::uint64_t i = where; i < size; ++i)
      if (store[i] != 0xFF) ++behind;
    if (behind == 0) return;  // erased to the end: the store simply ends here
    out->WalkStoppedAt = out->StoreOffset + where;
    out->WalkStop = erasedFields.empty() ? std::move(why) : erasedFields + "; there, " + why;
    out->BytesBehindStop = behind;
  };
  while (at < size) {
    const std::uint8_t* r = store + at;
    const std::uint64_t left = size - at;
    if (left < 2 || ReadU16(r) != 0x55AA) {
      stop(at, "no record starts there (start mark " + (left < 2 ? std::string("cut off") : Hex(ReadU16(r), 4)) +
                   ", not 0x55AA)");
      break;
    }
    if (left < header) {
      stop(at, "a record header there runs past the store's end");
      break;
    }
    const std::uint64_t nameSize = ReadU32(r + nameSizeAt);
    const std::uint64_t dataSize = ReadU32(r + dataSizeAt);
    const std::uint32_t attributes = ReadU32(r + 4);
    if (nameSize < 2 || nameSize % 2 != 0 || nameSize > left - header || dataSize > left - header - nameSize ||
        ReadU16(r + header + nameSize - 2) != 0) {
      std::string why = "the record there does not lie within the store: ";
      if (nameSize < 2 || nameSize % 2 != 0)
        why += "its name size " + std::to_string(nameSize) + " is not an even number of at least 2";
      else if (nameSize > left - header)
        why += "its name size " + Hex(nameSize) + " runs past the store's end";
      else if (dataSize > left - header - nameSize)
        why += "its data size " + Hex(dataSize) + " runs past the store's end";
      else
        why += "its name does not end in a terminator";
      stop(at, why);
      break;
    }
    ++out->Records;
    if (r[2] == 0xFF || dataSize == 0xFFFFFFFF || nameSize == 0xFFFFFFFF || attributes == 0xFFFFFFFF) {
      erasedFields = "the record at " + Hex(out->StoreOffset + at) +
                     " has an erased field (state, attributes or a size reads all ones), so the walk went on "
                     "right behind its header";
      at = (at + header + 3) & ~3ull;
      continue;
    }
    erasedFields.clear();
    const std::uint64_t recordSize = header + nameSize + dataSize;
    if (r[2] != 0x3F && r[2] != kInDeletedTransition) {
      at = (at + recordSize + 3) & ~3ull;
      continue;
    }
    SourceVariable v;
    for (std::uint64_t i = 0; i + 2 < nameSize; i += 2) v.Name.push_back(static_cast<char16_t>(ReadU16(r + header + i)));
    std::memcpy(&v.Guid, r + guidAt, sizeof v.Guid);
    v.Attributes = attributes;
    v.RecordSize = recordSize;
    auto sameName = [&](const SourceVariable& o) { return o.Name == v.Name && o.Guid == v.Guid; };
    if (r[2] == 0x3F) {
      if (out->Authenticated) std::memcpy(v.TimeStamp.data(), r + kAuthTimeStampAt, v.TimeStamp.size());
      v.Data.assign(r + header + nameSize, r + header + nameSize + dataSize);
      v.TooLargeForHob = kStoreHeaderSize + recordSize > kMaxHobData;
      if (!v.TooLargeForHob) {
        if (out->HobStores.back().size() + recordSize > kMaxHobData) startPart();
        std::vector<std::uint8_t>& part = out->HobStores.back();
        part.insert(part.end(), r, r + recordSize);
        part.resize((part.size() + 3) & ~std::size_t{3}, 0xFF);
      }
      std::erase_if(out->Variables, sameName);
      out->Variables.push_back(std::move(v));
    } else {
      std::erase_if(out->InTransition, sameName);
      out->InTransition.push_back(std::move(v));
    }
    at = (at + recordSize + 3) & ~3ull;
  }
  std::erase_if(out->InTransition, [&](const SourceVariable& t) {
    return std::any_of(out->Variables.begin(), out->Variables.end(),
                       [&](const SourceVariable& v) { return v.Name == t.Name && v.Guid == t.Guid; });
  });
  for (std::vector<std::uint8_t>& part : out->HobStores) WriteU32(part.data() + 16, static_cast<std::uint32_t>(part.size()));
  return true;
}

namespace {

// A variable of the file as the answers give it: name, GUID, namespace and
// attributes as a number and as names.
nlohmann::json VariableJson(const SourceVariable& v) {
  nlohmann::json j;
  SetNameJson(&j, v.Name);
  j["guid"] = FormatGuid(v.Guid);
  const std::string ns = GuidNamespaceName(v.Guid);
  j["namespace"] = ns.empty() ? nlohmann::json(nullptr) : nlohmann::json(ns);
  j["attributes"] = v.Attributes;
  j["attrs"] = FormatAttributes(v.Attributes);
  return j;
}

}  // namespace

sim::GuidHob BootPhaseStoreHob(const BootPhaseStoreFile& store, std::size_t part) {
  return {store.Authenticated ? kAuthStoreGuid : kPlainStoreGuid, store.HobStores.at(part)};
}

Outcome FinishImport(Machine& machine, const std::string& sourcePath, const BootPhaseStoreFile& store,
                     std::span<const std::uint8_t> imageAsRead) {
  // What the target held before: read from the image's store, as it was.
  const std::uint64_t heldAt = CurrentAreaOffset(imageAsRead, machine.Layout());
  const std::span<const std::uint8_t> heldBytes = imageAsRead.subspan(heldAt, machine.Layout().AreaSize);
  const StoreView held = ReadArea(heldBytes).Store;
  auto heldBefore = [&](const SourceVariable& v) {
    const RecordView* head = held.FindLive(v.Name, v.Guid);
    if (head == nullptr || head->Attributes != v.Attributes) return false;
    const std::span<const std::uint8_t> data = held.CurrentData(heldBytes, *head);
    return std::equal(data.begin(), data.end(), v.Data.begin(), v.Data.end());
  };
  const KeyImport keys = CarryAuthenticatedVariables(machine, store);
  Outcome o;
  nlohmann::json imported = nlohmann::json::array();
  nlohmann::json left = nlohmann::json::array();
  std::ostringstream in, out;
  std::size_t inCount = 0, outCount = 0;
  for (std::size_t i = 0; i < store.Variables.size(); ++i) {
    const SourceVariable& v = store.Variables[i];
    const auto carried = keys.Variables.find(i);
    const CarriedVariable* c = carried == keys.Variables.end() ? nullptr : &carried->second;
    const VariableRead r = machine.Get(v.Name, v.Guid);
    const bool same = r.Status == EFI_SUCCESS && r.Attributes == v.Attributes && r.Data == v.Data;
    nlohmann::json entry = VariableJson(v);
    entry["size"] = v.Data.size();
    const std::string line = "  " + NameForPeople(v.Name) + "  " + FormatGuid(v.Guid) + "  " +
                             FormatAttributes(v.Attributes) + "  " + std::to_string(v.Data.size()) +
                             (v.Data.size() == 1 ? " byte" : " bytes");
    if (same) {
      const bool written = c != nullptr && !c->Way.empty();
      const bool already = !written && heldBefore(v);
      entry["carried_by"] = written ? c->Way : already ? "already held by the target" : "the driver's boot-phase import";
      if (written && c->Way.find("key pair") != std::string::npos) entry["signer_sha256"] = keys.SignerSha256;
      imported.push_back(entry);
      in << line << (written ? ": " + c->Way : already ? ": already held by the target, unchanged" : std::string())
         << "\n";
      ++inCount;
      continue;
    }
    std::string why;
    if (v.TooLargeForHob) {
      why = "its record takes " + std::to_string(v.RecordSize) + " bytes, more than one boot-phase HOB carries (" +
            std::to_string(kMaxHobData) + " with the store header): not handed to the driver";
    } else if (c != nullptr && !c->Reason.empty()) {
      why = c->Reason;
    } else if (r.Status == EFI_SUCCESS) {
      why = "the store holds another value (" + FormatAttributes(r.Attributes) + ", " +
            std::to_string(r.Data.size()) + " bytes)";
    } else {
      why = "the driver's write path refused it (" + StatusName(r.Status) + " on reading it back)";
    }
    entry["reason"] = why;
    if (c != nullptr && c->Status != EFI_NOT_STARTED) entry["write_status"] = StatusName(c->Status);
    left.push_back(entry);
    out << line << ": " << why << "\n";
    ++outCount;
  }
  std::ostringstream text;
  text << "imported " << sourcePath << ": " << store.Variables.size() << " variables in "
       << (store.Authenticated ? "an authenticated" : "a plain") << " store"
       << (store.InVolume ? " inside the firmware volume at " + Hex(store.VolumeOffset) : std::string()) << " at "
       << Hex(store.StoreOffset);
  if (store.HobStores.size() > 1)
    text << ", handed to the driver in " << store.HobStores.size() << " boots (one HOB of whole records each)";
  text << "\n";
  text << "brought over (" << inCount << "):\n" << in.str();
  if (outCount != 0) text << "not brought over (" << outCount << "):\n" << out.str();
  nlohmann::json passedOver = nlohmann::json::array();
  if (!store.InTransition.empty()) text << "passed over (" << store.InTransition.size() << "):\n";
  for (const SourceVariable& v : store.InTransition) {
    const std::string why =
        "its only record is marked in transition to deletion (state 0x3E, as an interrupted update leaves it); "
        "the replay takes added records (0x3F) only";
    nlohmann::json entry = VariableJson(v);
    entry["reason"] = why;
    passedOver.push_back(entry);
    text << "  " << NameForPeople(v.Name) << "  " << FormatGuid(v.Guid) << "  " << FormatAttributes(v.Attributes) << ": "
         << why << "\n";
  }
  if (!store.WalkStop.empty())
    text << "the walk of the file's store stopped at " << Hex(store.WalkStoppedAt) << ": " << store.WalkStop << "; the "
         << store.BytesBehindStop << " bytes behind it that are not erased were not read, and no variable there "
         << "was brought over\n";
  auto mode = [](const std::optional<std::uint8_t>& m) {
    return m ? nlohmann::json(*m) : nlohmann::json(nullptr);
  };
  if (keys.SetupModeBefore != keys.SetupModeAfter && keys.SetupModeAfter == 0)
    text << "Secure Boot: the target was in Setup mode; with the file's keys enrolled, the PK last, it is in User "
            "mode now (SetupMode 0)\n";
  if (!keys.SignerSha256.empty())
    text << "signer of the private time-based variables: \"" << keys.SignerSubject << "\", certificate SHA-256 "
         << keys.SignerSha256 << "; its private key was discarded\n";
  // Anything of the file left behind makes the import one done in part, so
  // that a script reading the exit status or "status" alone does not take it
  // for a whole one; what came over is kept all the same.
  const std::size_t total = store.Variables.size() + store.InTransition.size();
  const std::size_t missing = outCount + store.InTransition.size();
  o.Partial = missing != 0 || !store.WalkStop.empty();
  if (missing == 0 && o.Partial) {
    text << "the " << total << " variables read were brought over, but the walk stopped before the store's end\n";
  } else if (o.Partial) {
    text << missing << " of " << total << " variables were not brought over\n";
  } else {
    text << "all " << total << " variables were brought over\n";
  }
  o.Text = text.str();
  o.Json = {{"command", "import"},
            {"status", StatusName(o.Partial ? EFI_ABORTED : EFI_SUCCESS)},
            {"complete", !o.Partial},
            {"variables", total},
            {"not_brought_over", missing},
            {"source", sourcePath},
            {"format", store.Authenticated ? "authenticated" : "plain"},
            {"in_volume", store.InVolume},
            {"volume_offset", store.InVolume ? nlohmann::json(store.VolumeOffset) : nlohmann::json(nullptr)},
            {"store_offset", store.StoreOffset},
            {"boots", store.HobStores.size()},
            {"target_had_pk", keys.TargetHadPlatformKey},
            {"setup_mode_before", mode(keys.SetupModeBefore)},
            {"setup_mode_after", mode(keys.SetupModeAfter)},
            {"imported", imported},
            {"not_imported", left},
            {"passed_over", passedOver},
            {"walk_stopped", store.WalkStop.empty()
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json{{"offset", store.WalkStoppedAt},
                                                  {"reason", store.WalkStop},
                                                  {"bytes_behind", store.BytesBehindStop}}}};
  if (o.Partial) {
    const std::string last = text.str().substr(text.str().rfind('\n', text.str().size() - 2) + 1);
    o.Json["error"] = last.substr(0, last.size() - 1);
  }
  if (!keys.SignerSha256.empty())
    o.Json["one_off_signer"] = {{"subject", keys.SignerSubject},
                                {"certificate_sha256", keys.SignerSha256},
                                {"private_key", "discarded"}};
  return o;
}

}  // namespace smmvar
