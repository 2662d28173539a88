#include "powercut/independent_reader.h"

#include <cstdio>
#include <map>
#include <set>

namespace powercut {
namespace {

using Span = std::span<const std::uint8_t>;

std::uint32_t Le(Span b, std::uint64_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

constexpr std::uint8_t kOneByteName = 0x02, kInlineGuid = 0x04, kContinuation = 0x08, kHasTrailer = 0x10,
                       kHwError = 0x20, kAuthenticated = 0x40, kLive = 0x80, kRuntime = 0x01;

// One store image and the bound every validity test uses.
struct Image {
  Span bytes;
  std::uint64_t first;
  std::uint64_t usedEnd;
  NextRule rule;

  std::uint16_t SizeAt(std::uint64_t r) const { return r + 6 <= bytes.size() ? Le(bytes, r + 4, 2) : 0xFFFF; }
  std::uint8_t FlagsAt(std::uint64_t r) const { return bytes[r + 9]; }
  std::uint32_t NextAt(std::uint64_t r) const { return Le(bytes, r + 6, 3); }
  // The trailer's size when the record has one that can be located: its
  // TrailerFlags and TrailerSize fit, and it does not reach into the header
  // (past that it cannot be told from garbage). 0 otherwise.
  std::uint32_t TrailerAt(std::uint64_t r) const {
    if (!(FlagsAt(r) & kHasTrailer)) return 0;
    const std::uint32_t size = SizeAt(r);
    if (size < 13) return 0;
    const std::uint32_t trailer = Le(bytes, r + size - 2, 2);
    return trailer >= 3 && trailer <= size - 10 ? trailer : 0;
  }

  bool Valid(std::uint64_t r) const {
    if (r + 10 > bytes.size() || r >= usedEnd) return false;
    if (Le(bytes, r, 4) != 0x5241564E) return false;
    const std::uint8_t flags = FlagsAt(r);
    if (flags == 0xFF) return false;
    const std::uint32_t size = SizeAt(r);
    if (size < 11 || size > 0xFFFE || size > usedEnd - r) return false;
    const std::uint32_t next = NextAt(r);
    if (rule == NextRule::Strict && next != 0xFFFFFF && (next < size || next > usedEnd - r)) return false;
    if ((flags & kHasTrailer) && (flags & kLive)) {
      const std::uint32_t trailer = TrailerAt(r);
      if (trailer != 0 && (bytes[r + size - trailer] & 0x01)) {
        std::uint8_t sum = bytes[r + 4] + bytes[r + 5] + bytes[r + 9];
        for (std::uint64_t i = r + 10; i < r + size; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
        if (sum != 0) return false;
      }
    }
    return true;
  }

  // The next valid record after r in physical order, or none (returns false).
  bool Next(std::uint64_t r, bool startValid, std::uint64_t* out) const {
    std::uint64_t at = startValid ? r + SizeAt(r) : r;
    while (at < usedEnd) {
      if (Valid(at)) {
        *out = at;
        return true;
      }
      const std::uint32_t size = SizeAt(at);
      if (size < 11 || size > 0xFFFE || size > usedEnd - at) return false;
      at += size;
    }
    return false;
  }

  // Whether the Next of valid record r makes a link: a chain goes on only
  // onto a Continuation record inside the used space, so a Next that lands
  // on a head record or nowhere (a damaged or torn offset) does not.
  bool Links(std::uint64_t r) const {
    const std::uint32_t next = NextAt(r);
    return next != 0xFFFFFF && next >= SizeAt(r) && next <= usedEnd - r && Valid(r + next) &&
           (FlagsAt(r + next) & kContinuation);
  }

  std::uint64_t LastOfChain(std::uint64_t r) const {
    std::uint64_t last = r;
    for (int guard = 0; guard < 1 << 20 && Links(last); ++guard) last += NextAt(last);
    return last;
  }
};

// Records from first that are every one valid, packed up to erased space,
// with nothing but erased bytes from there to the GUID slots in use; at
// least one record.
bool RecordsReadSound(Span area, std::uint64_t first) {
  Image img{area, static_cast<std::uint32_t>(first), area.size(), NextRule::Tolerant};
  std::uint64_t r = first;
  std::uint32_t guids = 0;
  bool any = false;
  while (r + 6 <= area.size() && img.SizeAt(r) != 0xFFFF) {
    if (!img.Valid(r)) return false;
    const std::uint8_t flags = img.FlagsAt(r);
    if (!(flags & (kInlineGuid | kContinuation))) guids = std::max<std::uint32_t>(guids, area[r + 10] + 1u);
    any = true;
    r += img.SizeAt(r);
  }
  if (!any || r > area.size() - 16ull * guids) return false;
  for (std::uint64_t p = r; p < area.size() - 16ull * guids; ++p)
    if (area[p] != 0xFF) return false;
  return true;
}

}  // namespace

VarMap ReadRecords(Span image, std::uint32_t headerSize, bool nonVolatile, std::vector<std::string>* problems,
                   std::uint64_t* usedEndOut, std::uint32_t* guidCountOut, NextRule rule,
                   std::vector<std::uint64_t>* unlinkedTargets) {
  VarMap vars;
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  Image img{image, headerSize, image.size(), rule};
  // A first record that is not valid is stepped over like any torn one: the
  // store begins at the first live head record behind it, and is empty when
  // there is none.
  std::uint64_t start = img.first;
  if (!img.Valid(start)) {
    bool found = img.Next(start, false, &start);
    while (found && (!(img.FlagsAt(start) & kLive) || (img.FlagsAt(start) & kContinuation)))
      found = img.Next(start, true, &start);
    if (!found) {
      if (usedEndOut) *usedEndOut = headerSize;
      if (guidCountOut) *guidCountOut = 0;
      return vars;
    }
  }
  // The end of the used space: behind the last valid record, plus one torn
  // record of sane size that follows it.
  std::uint64_t last = start, r = start;
  std::uint32_t guidCount = 0;
  std::vector<std::uint64_t> records;
  for (bool ok = true; ok; ok = img.Next(r, true, &r)) {
    last = r;
    records.push_back(r);
    const std::uint8_t flags = img.FlagsAt(r);
    if (!(flags & (kInlineGuid | kContinuation))) guidCount = std::max<std::uint32_t>(guidCount, image[r + 10] + 1u);
  }
  std::uint64_t usedEnd = last + img.SizeAt(last);
  const std::uint64_t top = image.size() - 16;
  const std::uint32_t tornSize = img.SizeAt(usedEnd);
  if (usedEnd + 6 <= image.size() && tornSize != 0xFFFF && usedEnd + tornSize <= top - 16ull * guidCount)
    usedEnd += tornSize;
  if (usedEnd > image.size() - 16ull * guidCount) problem("records reach into the GUID table");
  img.usedEnd = usedEnd;
  if (usedEndOut) *usedEndOut = usedEnd;
  if (guidCountOut) *guidCountOut = guidCount;

  // Every link, deleted chains' too, against the records the walk found: it
  // lands where a record starts, and no record is the link of two others (a
  // link torn to a further offset that a later record came to fill). A Next
  // that is no link is kept: where a later record must never be followed.
  std::set<std::uint64_t> starts(records.begin(), records.end());
  std::map<std::uint64_t, std::uint64_t> linkedFrom;
  for (std::uint64_t rec : records) {
    if (!img.Valid(rec) || img.NextAt(rec) == 0xFFFFFF) continue;
    const std::uint64_t target = rec + img.NextAt(rec);
    if (!img.Links(rec)) {
      if (unlinkedTargets) unlinkedTargets->push_back(target);
      continue;
    }
    if (!starts.count(target))
      problem("the link of the record at " + std::to_string(rec) + " leads into the middle of a record, at " +
              std::to_string(target));
    const auto [it, fresh] = linkedFrom.emplace(target, rec);
    if (!fresh)
      problem("the records at " + std::to_string(it->second) + " and " + std::to_string(rec) +
              " both link to the record at " + std::to_string(target));
  }

  for (std::uint64_t rec : records) {
    if (!img.Valid(rec)) continue;  // the tight bound may refuse what the scan took
    const std::uint8_t flags = img.FlagsAt(rec);
    if (!(flags & kLive) || (flags & kContinuation)) continue;
    VarKey key;
    std::uint64_t name = 0;
    if (flags & kInlineGuid) {
      std::memcpy(&key.Guid, &image[rec + 10], 16);
      name = rec + 26;
    } else {
      const std::uint8_t index = image[rec + 10];
      name = rec + 11;
      const std::uint64_t slot = top - 16ull * index;
      std::memcpy(&key.Guid, &image[slot], 16);
      static const std::uint8_t erased[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      if (std::memcmp(&image[slot], erased, 16) == 0) problem("record at " + std::to_string(rec) + " names an erased GUID slot");
    }
    const std::uint64_t end = rec + img.SizeAt(rec);
    std::uint64_t p = name;
    // A name whose terminator does not lie inside the record names nothing.
    bool terminated = false;
    if (flags & kOneByteName) {
      while (p < end && image[p] != 0) key.Name.push_back(static_cast<char16_t>(image[p++]));
      terminated = p < end;
      p += 1;
    } else {
      while (p + 1 < end && Le(image, p, 2) != 0) {
        key.Name.push_back(static_cast<char16_t>(Le(image, p, 2)));
        p += 2;
      }
      terminated = p + 1 < end;
      p += 2;
    }
    if (!terminated) continue;
    const std::uint64_t nameSize = p - name;
    // The current data is the last valid link's.
    const std::uint64_t lastLink = img.LastOfChain(rec);
    const std::uint8_t lastFlags = img.FlagsAt(lastLink);
    std::uint64_t dataOffset = (lastFlags & kContinuation) ? 10 : nameSize + ((lastFlags & kInlineGuid) ? 26 : 11);
    const std::uint32_t size = img.SizeAt(lastLink);
    const std::uint32_t trailer = img.TrailerAt(lastLink);
    VarValue value;
    if (((lastFlags & kHasTrailer) && trailer == 0) || dataOffset + trailer > size) {
      problem("record at " + std::to_string(lastLink) + " is shorter than its name and trailer");
      continue;
    }
    value.Data.assign(image.begin() + lastLink + dataOffset, image.begin() + lastLink + size - trailer);
    value.Attributes = 0x2 | ((flags & kRuntime) ? 0x4 : 0) | (nonVolatile ? 0x1 : 0) | ((flags & kHwError) ? 0x8 : 0);
    if ((flags & kAuthenticated) && img.TrailerAt(rec) != 0)
      value.Attributes |= image[rec + img.SizeAt(rec) - img.TrailerAt(rec)] & 0x30;
    // Lookups take the first live record of a name; a second one is left over.
    if (!vars.emplace(key, std::move(value)).second) problem("two live records of " + Describe(key));
  }
  return vars;
}

StoreView ReadStore(Span flash, std::uint64_t mainOffset, bool hasBackup, std::uint64_t backupOffset,
                    std::uint32_t areaSize, NextRule rule) {
  StoreView view;
  view.AreaCount = hasBackup ? 2 : 1;
  const std::uint64_t offsets[2] = {mainOffset, backupOffset};
  for (int i = 0; i < view.AreaCount; ++i) {
    AreaView& a = view.Areas[i];
    a.Offset = offsets[i];
    Span area = flash.subspan(offsets[i], areaSize);
    if (Le(area, 0x28, 4) != 0x4856465F || Le(area, 0x30, 2) != 0x48) continue;
    const std::uint32_t ext = Le(area, 0x34, 2);
    std::uint32_t d = 0x48;
    if (ext != 0) {
      const std::uint32_t extSize = Le(area, ext + 0x10, 4);
      if (ext < 0x48 || ext > 0xD4 || extSize < 20 || extSize > 160) continue;
      d = (ext + extSize + 7) & ~7u;
    }
    a.DataOffset = d;
    a.LengthMatches = Le(area, 0x20, 4) == areaSize && Le(area, 0x24, 4) == 0;
    const std::uint8_t byte = area[d + 23];
    a.State = byte == 0xFF ? kNoState : static_cast<std::uint8_t>(~byte);
  }
  auto usable = [&](int i) {
    const std::uint8_t s = view.Areas[i].State;
    return i < view.AreaCount && (s & 0x04) && !(s & 0xE0);
  };
  // An area whose volume header is damaged (signature, header length or
  // length) but whose records read sound, every one valid up to erased free
  // space, with a usable state that is not superseded.
  int salvaged[2] = {-1, -1};
  for (int i = 0; i < view.AreaCount; ++i) {
    AreaView& a = view.Areas[i];
    if (a.DataOffset != 0 && a.LengthMatches) continue;
    Span area = flash.subspan(offsets[i], areaSize);
    const std::uint32_t ext = Le(area, 0x34, 2);
    std::uint32_t d = 0x48;
    if (ext != 0 && ext >= 0x48 && ext <= 0xD4) {
      const std::uint32_t extSize = Le(area, ext + 0x10, 4);
      if (extSize >= 20 && extSize <= 160) d = (ext + extSize + 7) & ~7u;
    }
    if (d + 23 >= 0x100) continue;
    const std::uint8_t byte = area[d + 23];
    const std::uint8_t state = byte == 0xFF ? kNoState : static_cast<std::uint8_t>(~byte);
    if (!(state & 0x04) || (state & 0xF0) || !RecordsReadSound(area, d + 24)) continue;
    salvaged[i] = static_cast<int>(d);
  }
  // The choice at start: a superseded area loses to a usable one, an area
  // marked for update loses to one that is not.
  const bool ua = usable(0), ub = usable(1);
  if (ua && ub) {
    const std::uint8_t a = view.Areas[0].State, b = view.Areas[1].State;
    bool first = true;
    if (b & 0x10) first = true;
    else if (a & 0x10) first = false;
    else if (a & 0x08) first = (b & 0x08) != 0;
    view.Chosen = first ? 0 : 1;
  } else if (ua) {
    view.Chosen = 0;
  } else if (ub) {
    view.Chosen = 1;
  }
  if (view.Chosen < 0 || (view.Areas[view.Chosen].State & 0x10)) {
    for (int i = 0; i < view.AreaCount; ++i) {
      if (salvaged[i] < 0) continue;
      view.Areas[i].DataOffset = static_cast<std::uint32_t>(salvaged[i]);
      view.Areas[i].State = static_cast<std::uint8_t>(~flash[offsets[i] + static_cast<std::uint64_t>(salvaged[i]) + 23]);
      view.Areas[i].LengthMatches = true;
      view.Areas[i].Salvaged = true;
      view.Chosen = i;
      break;
    }
  }
  if (view.Chosen < 0) return view;
  const AreaView& chosen = view.Areas[view.Chosen];
  if (!chosen.LengthMatches) view.Problems.push_back("the chosen area's length is not the area size");
  view.Variables = ReadRecords(flash.subspan(chosen.Offset, areaSize), chosen.DataOffset + 24, true, &view.Problems,
                               &view.UsedEnd, &view.GuidCount, rule, &view.UnlinkedTargets);
  return view;
}

VarMap WithStandardDefaults(const VarMap& store, std::vector<std::string>* problems) {
  constexpr EFI_GUID kDefaultsGuid = MakeGuid("4599D26F-1A11-49B8-B91F-858745CFF824");
  VarMap seen = store;
  const auto image = store.find(VarKey{u"StdDefaults", kDefaultsGuid});
  if (image == store.end()) return seen;
  // A defaults image is a store without a header: records from its first byte.
  std::vector<std::string> local;
  const VarMap held = ReadRecords(image->second.Data, 0, true, problems ? problems : &local);
  for (const auto& [key, value] : held) seen.emplace(key, value);
  return seen;
}

std::string Describe(const VarKey& key) {
  std::string s = "\"";
  for (char16_t c : key.Name) {
    if (c >= 0x20 && c < 0x7F) s.push_back(static_cast<char>(c));
    else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      s += buf;
    }
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "\" %08X-%04X", key.Guid.Data1, key.Guid.Data2);
  return s + buf;
}

std::string Describe(const VarMap& variables) {
  std::string s;
  for (const auto& [k, v] : variables) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " attr 0x%X, %zu bytes", v.Attributes, v.Data.size());
    s += "  " + Describe(k) + buf;
    if (!v.Data.empty()) {
      std::snprintf(buf, sizeof buf, " [%02X..%02X]", v.Data.front(), v.Data.back());
      s += buf;
    }
    s += "\n";
  }
  return s;
}

}  // namespace powercut
