// Single-bit damage to the structures a start-up trusts, flipped one bit at a
// time in a reference flash composed byte by byte: beside a superseded area,
// every bit of both areas' firmware-volume headers (block map and extension
// header included) and file headers (state byte included), of every record
// header of the current area and of the first record headers of the
// superseded one; beside an area a cut left being built, every bit of the
// current area's headers and of the other's file header. Each damaged flash
// is booted; start-up must return success or an error (never a warning, a
// memory fault, a flash-contract violation or a runaway), and a store that
// started must serve: QueryVariableInfo, an enumeration that ends without
// repeating a name, GetVariable of every listed name, a fresh write, and a
// reboot that reads it back.
//
// What the damage may change is judged per region, by the test's own reader
// of the format (independent_reader) and by the values the reference was
// built with:
//   - The driver serves exactly what that reader finds on the flash after
//     the boot, and every variable the reader found on the damaged flash
//     before the boot (the boot only adds its own variables).
//   - A header flip the area choice does not look at (checksum, GUIDs,
//     attributes, block map, extension-header contents, the file's name,
//     type and size) leaves every variable of the current area intact, and
//     so does one in the volume signature, header length or length: the
//     area's records read sound, so it is taken still (and moved into the
//     other area). A flip that makes the current area unusable otherwise
//     lets the start choose the other one, whose variables then read back;
//     one that leaves no usable area lets it start an empty store.
//   - A flip in a record header leaves every variable whose records all lie
//     before that record; unless it hit the Size field (which steers the
//     walk to the records behind), every variable that does not own that
//     record too, the first record's as any other's.
//   - A flip in the other area that leaves the current one chosen costs none
//     of its variables.
//   - An area whose volume length is not the area size and whose records
//     do not read sound is passed over for the other one; start-up may
//     refuse only when that leaves no usable area.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "powercut/independent_reader.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"

namespace powercut {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::NvarRecord;

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};
constexpr std::uint32_t kAreaSize = 0x10000;
constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kHwErr = MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");
constexpr EFI_GUID kVendorA = MakeGuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
constexpr EFI_GUID kVendorB = MakeGuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
constexpr EFI_GUID kVendorC = MakeGuid("B7E5D3C1-2A4F-4E6D-9C8B-7A6F5E4D3C2B");
constexpr EFI_GUID kProbeGuid = MakeGuid("D00DFEED-1234-4567-89AB-CDEF01234567");

// Work a damaged start may do before it is called runaway: a clean start
// and the session of checks behind it take well under a thousand flash
// operations.
constexpr std::uint64_t kFlashOpBound = 20000;
constexpr int kShards = 4;

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  // No 0xFF bytes: erased-looking runs inside data are another test's topic.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((seed * 31 + i * 7 + (i >> 8)) % 0xFF);
  return b;
}

sim::PlatformConfig Config() {
  sim::PlatformConfig c;
  // Room for the stores, the scratch pool, the name index and the 64 KiB
  // certificate arena.
  c.SmramSize = 576 * 1024;
  c.BootMemorySize = 320 * 1024;
  c.FlashSize = 2ull * kAreaSize;
  c.Store.MainAreaAddress = c.FlashBase;
  c.Store.BackupAreaAddress = c.FlashBase + kAreaSize;
  c.Store.AreaSize = kAreaSize;
  return c;
}

StoreView Read(std::span<const std::uint8_t> flash) { return ReadStore(flash, 0, true, kAreaSize, kAreaSize); }

// What a start should find on a damaged flash. An area whose volume length is
// not the area size was not made for this store: the start passes it over
// for the other area, and refuses the store when that one is not usable
// either (refused set) rather than erase it.
StoreView ExpectedChoice(const std::vector<std::uint8_t>& flash, bool* refused) {
  StoreView view = Read(flash);
  *refused = false;
  if (view.Chosen < 0 || view.Areas[view.Chosen].LengthMatches) return view;
  std::vector<std::uint8_t> without = flash;
  without[view.Areas[view.Chosen].Offset + 0x28] ^= 0xFF;  // its signature: no longer a volume
  view = Read(without);
  if (view.Chosen < 0 || !view.Areas[view.Chosen].LengthMatches) *refused = true;
  return view;
}

// --- The reference flash -------------------------------------------------------------

struct RefVar {
  VarKey Key;
  VarValue Value;
  std::vector<std::uint64_t> Records;  // flash offsets of every record that names it
};

struct RefArea {
  std::uint64_t Offset = 0;
  sim::AreaFormat Format;
  std::vector<std::uint64_t> Records;  // flash offsets, physical order
  std::vector<RefVar> Vars;            // the live variables
  std::vector<VarKey> Owner;           // per record: the variable it belongs to
};

struct Reference {
  Bytes Flash;
  RefArea Areas[2];
};

// Composes one area and remembers which records make up which variable.
class AreaComposer {
 public:
  AreaComposer(std::uint64_t offset, const sim::AreaFormat& format) : b_(format.Size) {
    area_.Offset = offset;
    area_.Format = format;
    const Bytes header = sim::FormatStoreArea(format);
    b_.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  }
  sim::StoreImageBuilder& Builder() { return b_; }

  // A live head record; attributes as the record carries them.
  std::size_t Head(const NvarRecord& r, const VarKey& key, std::uint32_t attributes, const Bytes& data) {
    const std::size_t at = b_.Append(r);
    Note(at, key);
    area_.Vars.push_back({key, {attributes, data}, {area_.Offset + at}});
    return at;
  }
  // A Continuation behind the chain's last link: the variable's data becomes data.
  std::size_t Link(std::size_t previous, const NvarRecord& r, const VarKey& key, const Bytes& data) {
    const std::size_t at = b_.AppendLink(previous, r);
    Note(at, key);
    RefVar& v = Find(key);
    v.Value.Data = data;
    v.Records.push_back(area_.Offset + at);
    return at;
  }
  // A record that no longer stands for a variable (deleted, or the old life
  // of one that was created again); it still belongs to that name.
  std::size_t Dead(const NvarRecord& r, const VarKey& key) {
    const std::size_t at = b_.Append(r);
    b_.Delete(at);
    Note(at, key);
    return at;
  }
  RefArea Finish() {
    for (RefVar& v : area_.Vars)
      for (std::size_t i = 0; i < area_.Records.size(); ++i)
        if (area_.Owner[i] == v.Key && std::find(v.Records.begin(), v.Records.end(), area_.Records[i]) == v.Records.end())
          v.Records.push_back(area_.Records[i]);
    return area_;
  }
  const Bytes& Image() const { return b_.Image(); }

 private:
  void Note(std::size_t at, const VarKey& key) {
    area_.Records.push_back(area_.Offset + at);
    area_.Owner.push_back(key);
  }
  RefVar& Find(const VarKey& key) {
    for (RefVar& v : area_.Vars)
      if (v.Key == key) return v;
    ADD_FAILURE() << "no variable " << Describe(key);
    return area_.Vars.front();
  }

  sim::StoreImageBuilder b_;
  RefArea area_;
};

std::array<std::uint8_t, 32> KeyHash() {
  std::array<std::uint8_t, 32> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return h;
}

// What the other area holds: the superseded area the current one was
// compacted from, or one that a cut left being built (never usable, so
// damage that costs the current area leaves no usable area at all).
enum class Backup { Superseded, Building };

// The current area (with an extension header, so records start at 0x78) and
// the other one (without).
Reference BuildReference(Backup backup) {
  Reference ref;
  ref.Flash.assign(2ull * kAreaSize, 0xFF);

  sim::AreaFormat mainFormat{kAreaSize, sim::kAreaCurrent, 20u};
  AreaComposer m(0, mainFormat);
  m.Builder().PutGuid(0, kGlobal).PutGuid(1, kVendorA).PutGuid(2, kVendorB);
  m.Head(NvarRecord::Head(u"Lang", 0).Text("eng").Runtime(), {u"Lang", kGlobal}, 0x07, {'e', 'n', 'g'});
  m.Head(NvarRecord::Head(u"Boot0001", 0).Data(Pattern(30, 1)).Runtime(), {u"Boot0001", kGlobal}, 0x07, Pattern(30, 1));
  m.Head(NvarRecord::Head(u"\u03A9mega", 1).Ucs2().Data(Pattern(8, 2)), {u"\u03A9mega", kVendorA}, 0x03, Pattern(8, 2));
  // A chain: the head's data and the first link's are superseded.
  const std::size_t alpha =
      m.Head(NvarRecord::Head(u"Alpha", kVendorC).Data(Pattern(4, 3)).Runtime(), {u"Alpha", kVendorC}, 0x07, Pattern(4, 3));
  m.Dead(NvarRecord::Head(u"Gone", 2).Data(Pattern(5, 4)), {u"Gone", kVendorB});
  m.Dead(NvarRecord::Head(u"Temp", 1).Data(Pattern(6, 5)).Runtime(), {u"Temp", kVendorA});
  const std::size_t alpha2 = m.Link(alpha, NvarRecord::Link().Data(Pattern(6, 6)), {u"Alpha", kVendorC}, Pattern(6, 6));
  m.Head(NvarRecord::Head(u"Temp", 1).Data(Pattern(9, 7)).Runtime(), {u"Temp", kVendorA}, 0x07, Pattern(9, 7));
  m.Head(NvarRecord::Head(u"\u540D\u524D", 2).Data(Pattern(5, 8)), {u"\u540D\u524D", kVendorB}, 0x03, Pattern(5, 8));
  m.Link(alpha2, NvarRecord::Link().Data(Pattern(10, 9)), {u"Alpha", kVendorC}, Pattern(10, 9));
  m.Head(NvarRecord::Head(u"HwErrRec0001", kHwErr).Data(Pattern(40, 10)).Runtime().HardwareError(),
         {u"HwErrRec0001", kHwErr}, 0x0F, Pattern(40, 10));
  // Authenticated-looking: a time-based head trailer and a link trailer.
  const std::size_t auth = m.Head(NvarRecord::Head(u"SignedCfg", kVendorB).Data(Pattern(12, 11)).Runtime().AuthHeadTrailer(
                                      0x20, 0x5F5E1000, KeyHash()),
                                  {u"SignedCfg", kVendorB}, 0x27, Pattern(12, 11));
  // A record with a checksum, as producers outside the driver write them.
  m.Head(NvarRecord::Head(u"Checked", 1).Data(Pattern(7, 12)).Checksum(), {u"Checked", kVendorA}, 0x03, Pattern(7, 12));
  m.Head(NvarRecord::Head(u"Big", 2).Data(Pattern(3000, 13)).Runtime(), {u"Big", kVendorB}, 0x07, Pattern(3000, 13));
  const std::size_t log = m.Head(NvarRecord::Head(u"Log", 2).Data(Pattern(6, 14)).Runtime(), {u"Log", kVendorB}, 0x07, Pattern(6, 14));
  m.Link(auth, NvarRecord::Link().Data(Pattern(14, 15)).AuthLinkTrailer(0x5F5E2000), {u"SignedCfg", kVendorB},
         Pattern(14, 15));
  Bytes logData = Pattern(6, 14);
  const Bytes logMore = Pattern(9, 16);
  logData.insert(logData.end(), logMore.begin(), logMore.end());
  const std::size_t log2 = m.Link(log, NvarRecord::Link().Data(logData), {u"Log", kVendorB}, logData);
  m.Dead(NvarRecord::Head(u"Boot0002", 0).Data(Pattern(26, 17)).Runtime(), {u"Boot0002", kGlobal});
  const Bytes logLast = Pattern(3, 18);
  logData.insert(logData.end(), logLast.begin(), logLast.end());
  m.Link(log2, NvarRecord::Link().Data(logData), {u"Log", kVendorB}, logData);
  m.Head(NvarRecord::Head(u"Setup", kVendorC).Data(Pattern(120, 19)).Runtime(), {u"Setup", kVendorC}, 0x07, Pattern(120, 19));
  m.Head(NvarRecord::Head(u"Last", 1).Data({0x5A}), {u"Last", kVendorA}, 0x03, {0x5A});
  ref.Areas[0] = m.Finish();
  std::copy(m.Image().begin(), m.Image().end(), ref.Flash.begin());

  sim::AreaFormat backupFormat{kAreaSize, backup == Backup::Superseded ? sim::kAreaSuperseded : sim::kAreaBuilding,
                               std::nullopt};
  AreaComposer b(kAreaSize, backupFormat);
  b.Builder().PutGuid(0, kGlobal).PutGuid(1, kVendorA);
  b.Head(NvarRecord::Head(u"Lang", 0).Text("fra").Runtime(), {u"Lang", kGlobal}, 0x07, {'f', 'r', 'a'});
  b.Head(NvarRecord::Head(u"Boot0001", 0).Data(Pattern(30, 20)).Runtime(), {u"Boot0001", kGlobal}, 0x07, Pattern(30, 20));
  b.Head(NvarRecord::Head(u"\u03A9mega", 1).Ucs2().Data(Pattern(8, 21)), {u"\u03A9mega", kVendorA}, 0x03, Pattern(8, 21));
  b.Head(NvarRecord::Head(u"OldOnly", kVendorC).Data(Pattern(16, 22)), {u"OldOnly", kVendorC}, 0x03, Pattern(16, 22));
  b.Head(NvarRecord::Head(u"Gone", 1).Data(Pattern(5, 23)).Runtime(), {u"Gone", kVendorA}, 0x07, Pattern(5, 23));
  ref.Areas[1] = b.Finish();
  std::copy(b.Image().begin(), b.Image().end(), ref.Flash.begin() + kAreaSize);
  return ref;
}

const Reference& Ref(Backup backup = Backup::Superseded) {
  static const Reference superseded = BuildReference(Backup::Superseded);
  static const Reference building = BuildReference(Backup::Building);
  return backup == Backup::Superseded ? superseded : building;
}

VarMap AsMap(const std::vector<RefVar>& vars) {
  VarMap m;
  for (const RefVar& v : vars) m[v.Key] = v.Value;
  return m;
}

// --- Talking to the driver -----------------------------------------------------------

// QueryVariableInfo, a bounded enumeration and GetVariable of every name it
// lists; the non-volatile variables it found.
VarMap Serve(sim::Platform& p, std::size_t bound, const std::string& when, std::vector<std::string>* fail) {
  sim::CommClient client(p);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  const sim::CommReply q = client.QueryVariableInfo(0x07, &maximum, &remaining, &largest);
  if (q.Status != EFI_SUCCESS) fail->push_back(when + ": QueryVariableInfo answers " + std::to_string(q.Status));
  else if (remaining > maximum || largest > maximum || maximum > kAreaSize)
    fail->push_back(when + ": QueryVariableInfo gives maximum " + std::to_string(maximum) + ", remaining " +
                    std::to_string(remaining) + ", largest " + std::to_string(largest));
  VarMap vars;
  std::set<VarKey> listed;
  std::u16string name;
  EFI_GUID guid{};
  for (std::size_t n = 0;; ++n) {
    if (n > bound) {
      fail->push_back(when + ": the enumeration does not end within " + std::to_string(bound) + " names");
      break;
    }
    const std::u16string prevName = name;
    const EFI_GUID prevGuid = guid;
    sim::CommReply r = client.GetNextVariableName(&name, &guid);
    if (r.Status == EFI_BUFFER_TOO_SMALL) {
      name = prevName;
      guid = prevGuid;
      r = client.GetNextVariableName(&name, &guid, r.Size);
    }
    if (r.Status == EFI_NOT_FOUND) break;
    if (r.Status != EFI_SUCCESS) {
      fail->push_back(when + ": GetNextVariableName answers " + std::to_string(r.Status) + " after " +
                      std::to_string(n) + " names");
      break;
    }
    const VarKey key{name, guid};
    if (!listed.insert(key).second) {
      fail->push_back(when + ": the enumeration lists " + Describe(key) + " twice");
      break;
    }
    VarValue v;
    sim::CommReply g = client.GetVariable(name, guid, &v.Attributes, &v.Data, 512);
    if (g.Status == EFI_BUFFER_TOO_SMALL) g = client.GetVariable(name, guid, &v.Attributes, &v.Data, g.Size);
    if (g.Status != EFI_SUCCESS) {
      fail->push_back(when + ": GetVariable " + Describe(key) + " answers " + std::to_string(g.Status) +
                      " after the enumeration listed it");
      continue;
    }
    if (v.Attributes & 0x1) vars[key] = std::move(v);
  }
  return vars;
}

// The non-volatile variables the driver writes on its own at start. Boots a
// machine, so it is first called while no other Platform is live.
const std::set<VarKey>& DriverOwn() {
  static const std::set<VarKey> own = [] {
    sim::Platform p(Config());
    std::set<VarKey> keys;
    std::vector<std::string> f;
    if (p.Boot(kDriver) == EFI_SUCCESS)
      for (const auto& [k, v] : Serve(p, 1000, "blank", &f)) keys.insert(k);
    return keys;
  }();
  return own;
}

void ExpectHeld(const VarMap& served, const VarMap& want, const std::string& who, std::vector<std::string>* fail) {
  for (const auto& [key, value] : want) {
    if (DriverOwn().count(key)) continue;
    auto it = served.find(key);
    if (it == served.end()) fail->push_back(who + ": " + Describe(key) + " is gone");
    else if (!(it->second == value))
      fail->push_back(who + ": " + Describe(key) + " reads " + Describe(VarMap{{key, it->second}}) + "expected " +
                      Describe(VarMap{{key, value}}));
  }
}

// --- The flips -----------------------------------------------------------------------

enum class Region { VolumeHeader, ExtHeader, FileHeader, RecordHeader };

struct Target {
  Backup Variant;
  Region What;
  int Area;
  std::uint64_t Offset;  // in the flash
  std::uint32_t Length;
  int Record = -1;       // index into the area's records
};

std::vector<Target> Targets() {
  std::vector<Target> t;
  // Beside a superseded area: both areas' headers, every record header of
  // the current area and the first few of the superseded one.
  const Reference& ref = Ref(Backup::Superseded);
  for (int a = 0; a < 2; ++a) {
    const RefArea& area = ref.Areas[a];
    t.push_back({Backup::Superseded, Region::VolumeHeader, a, area.Offset, 0x48});
    if (area.Format.ExtHeaderSize)
      t.push_back({Backup::Superseded, Region::ExtHeader, a, area.Offset + 0x48, *area.Format.ExtHeaderSize});
    t.push_back({Backup::Superseded, Region::FileHeader, a, area.Offset + sim::StoreFileOffset(area.Format), 24});
    const std::size_t records = a == 0 ? area.Records.size() : std::min<std::size_t>(4, area.Records.size());
    for (std::size_t r = 0; r < records; ++r)
      t.push_back({Backup::Superseded, Region::RecordHeader, a, area.Records[r], 10, static_cast<int>(r)});
  }
  // Beside an area being built: the current area's headers (a damaged one
  // leaves nothing usable) and the other's file header (its state byte).
  const Reference& lone = Ref(Backup::Building);
  const RefArea& main = lone.Areas[0];
  const RefArea& other = lone.Areas[1];
  t.push_back({Backup::Building, Region::VolumeHeader, 0, main.Offset, 0x48});
  t.push_back({Backup::Building, Region::ExtHeader, 0, main.Offset + 0x48, *main.Format.ExtHeaderSize});
  t.push_back({Backup::Building, Region::FileHeader, 0, main.Offset + sim::StoreFileOffset(main.Format), 24});
  t.push_back({Backup::Building, Region::FileHeader, 1, other.Offset + sim::StoreFileOffset(other.Format), 24});
  return t;
}

struct Flip {
  const Target* Where;
  std::uint64_t Byte;  // in the flash
  int Bit;
};

std::vector<Flip> AllFlips(const std::vector<Target>& targets) {
  std::vector<Flip> flips;
  for (const Target& t : targets)
    for (std::uint64_t b = t.Offset; b < t.Offset + t.Length; ++b)
      for (int bit = 0; bit < 8; ++bit) flips.push_back({&t, b, bit});
  return flips;
}

// The reference variables a flip must leave as they were, given what the
// test's reader makes of the damaged flash.
VarMap Guaranteed(const Flip& f, const StoreView& damaged) {
  const Reference& ref = Ref(f.Where->Variant);
  const Target& t = *f.Where;
  const int chosen = damaged.Chosen;
  if (chosen < 0) return {};
  const RefArea& area = ref.Areas[chosen];
  const bool sameLayout = damaged.Areas[chosen].DataOffset == sim::StoreFileOffset(area.Format);
  if (t.Area != chosen || t.What != Region::RecordHeader) return sameLayout ? AsMap(area.Vars) : VarMap{};
  const std::uint64_t record = area.Records[static_cast<std::size_t>(t.Record)];
  const std::uint64_t field = f.Byte - record;
  const bool steersWalk = field == 4 || field == 5;
  VarMap g;
  for (const RefVar& v : area.Vars) {
    bool before = true, owns = false;
    for (std::uint64_t r : v.Records) {
      before = before && r < record;
      owns = owns || r == record;
    }
    if (before || (!steersWalk && !owns)) g[v.Key] = v.Value;
  }
  return g;
}

const char* RegionName(Region r) {
  switch (r) {
    case Region::VolumeHeader: return "volume header";
    case Region::ExtHeader: return "extension header";
    case Region::FileHeader: return "file header";
    case Region::RecordHeader: return "record header";
  }
  return "?";
}

std::string DescribeFlip(const Flip& f) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s of area %d (beside a %s area), flash byte 0x%llX bit %d",
                RegionName(f.Where->What), f.Where->Area,
                f.Where->Variant == Backup::Superseded ? "superseded" : "building", static_cast<unsigned long long>(f.Byte),
                f.Bit);
  std::string s = buf;
  if (f.Where->What == Region::RecordHeader) {
    static const char* const kFields[] = {"Signature", "Signature", "Signature", "Signature", "Size",
                                          "Size",      "Next",      "Next",      "Next",      "Flags"};
    const std::uint64_t field = f.Byte - f.Where->Offset;
    const RefArea& area = Ref(f.Where->Variant).Areas[f.Where->Area];
    std::snprintf(buf, sizeof buf, " (%s of the record at 0x%llX, %s's)", kFields[field],
                  static_cast<unsigned long long>(f.Where->Offset),
                  Describe(area.Owner[static_cast<std::size_t>(f.Where->Record)]).c_str());
    s += buf;
  }
  return s;
}

struct Tally {
  std::uint64_t Flips = 0, Boots = 0, Started = 0, Refused = 0, OtherArea = 0, Fresh = 0, Failing = 0;
};

// Boots the machine again and checks the machine-level contract of that boot.
EFI_STATUS BootChecked(sim::Platform& p, const std::string& when, Tally* t, std::vector<std::string>* fail) {
  p.Flash().ResetCounters();
  const EFI_STATUS st = p.Boot(kDriver);
  ++t->Boots;
  if (st != EFI_SUCCESS && !EFI_ERROR(st)) fail->push_back(when + ": start-up answers the warning " + std::to_string(st));
  return st;
}

void CheckMachine(sim::Platform& p, const std::string& when, std::vector<std::string>* fail) {
  std::uint64_t ops = 0;
  for (std::uint64_t c : p.Flash().Counters().Calls) ops += c;
  if (ops > kFlashOpBound) fail->push_back(when + ": " + std::to_string(ops) + " flash operations");
  if (p.HasMachine())
    for (const auto& m : p.MemoryFaults()) fail->push_back(when + ": memory fault: " + m.Detail);
  for (const auto& v : p.Flash().Violations()) fail->push_back(when + ": flash contract: " + sim::DescribeViolation(v));
}

std::vector<std::string> RunFlip(const Flip& f, Tally* t) {
  std::vector<std::string> fail;
  Bytes flash = Ref(f.Where->Variant).Flash;
  flash[f.Byte] ^= static_cast<std::uint8_t>(1u << f.Bit);
  bool refusalExpected = false;
  const StoreView damaged = ExpectedChoice(flash, &refusalExpected);
  // Enumeration bound: far more names than the area could hold records for
  // a well-formed store of this size is a loop.
  const std::size_t bound = 2000;

  sim::Platform p(Config(), flash);
  const EFI_STATUS st = BootChecked(p, "damaged boot", t, &fail);
  CheckMachine(p, "damaged boot", &fail);
  if (EFI_ERROR(st)) {
    ++t->Refused;
    if (!refusalExpected) fail.push_back("start-up refuses the store with " + std::to_string(st));
    return fail;
  }
  if (refusalExpected) fail.push_back("start-up accepts a store whose only usable area has a foreign length");
  ++t->Started;
  if (damaged.Chosen != 0) ++(damaged.Chosen < 0 ? t->Fresh : t->OtherArea);

  const VarMap served = Serve(p, bound, "damaged boot", &fail);
  bool ignored = false;
  const StoreView after = ExpectedChoice(p.Flash().Snapshot(), &ignored);
  if (!(served == after.Variables))
    fail.push_back("the driver serves\n" + Describe(served) + "but the flash holds\n" + Describe(after.Variables));
  ExpectHeld(served, damaged.Variables, "against the damaged flash", &fail);
  for (const auto& [key, value] : served)
    if (!damaged.Variables.count(key) && !DriverOwn().count(key))
      fail.push_back(Describe(key) + " appeared from nowhere");
  ExpectHeld(served, Guaranteed(f, damaged), "against the reference", &fail);

  // The store takes a fresh variable, and the next start reads it back with
  // everything else.
  sim::CommClient client(p);
  const Bytes probe = Pattern(24, 0x42);
  const sim::CommReply w = client.SetVariable(u"DamageProbe", kProbeGuid, 0x07, probe);
  if (w.Status != EFI_SUCCESS) fail.push_back("a fresh SetVariable answers " + std::to_string(w.Status));
  CheckMachine(p, "damaged boot's session", &fail);
  VarMap want = served;
  if (w.Status == EFI_SUCCESS) want[{u"DamageProbe", kProbeGuid}] = {0x07, probe};
  // A record that names an erased GUID slot takes whatever GUID a later
  // write puts into that slot; such a variable is not expected to keep its
  // all-ones GUID.
  static const EFI_GUID erased = MakeGuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  for (auto it = want.begin(); it != want.end();) it = it->first.Guid == erased ? want.erase(it) : std::next(it);

  const EFI_STATUS st2 = BootChecked(p, "reboot", t, &fail);
  CheckMachine(p, "reboot", &fail);
  if (st2 != EFI_SUCCESS) {
    fail.push_back("the reboot answers " + std::to_string(st2));
    return fail;
  }
  const VarMap again = Serve(p, bound, "reboot", &fail);
  const StoreView after2 = ExpectedChoice(p.Flash().Snapshot(), &ignored);
  if (!(again == after2.Variables))
    fail.push_back("after the reboot the driver serves\n" + Describe(again) + "but the flash holds\n" +
                   Describe(after2.Variables));
  ExpectHeld(again, want, "the reboot", &fail);
  return fail;
}

// --- Tests ---------------------------------------------------------------------------

TEST(DamagedImage, ReferenceFlash_BootsAndServesEveryVariableOfTheCurrentArea) {
  const Reference& ref = Ref();
  DriverOwn();  // boots a machine of its own: before this test's
  const StoreView view = Read(ref.Flash);
  ASSERT_EQ(view.Chosen, 0);
  EXPECT_TRUE(view.Problems.empty()) << ::testing::PrintToString(view.Problems);
  EXPECT_EQ(view.Variables, AsMap(ref.Areas[0].Vars));
  // The superseded area reads as built, too (it is what a damaged current
  // area falls back to).
  const Bytes backupOnly(ref.Flash.begin() + kAreaSize, ref.Flash.end());
  EXPECT_EQ(ReadStore(backupOnly, 0, false, 0, kAreaSize).Variables, AsMap(ref.Areas[1].Vars));

  sim::Platform p(Config(), ref.Flash);
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  std::vector<std::string> fail;
  const VarMap served = Serve(p, 1000, "reference boot", &fail);
  EXPECT_TRUE(fail.empty()) << ::testing::PrintToString(fail);
  std::vector<std::string> held;
  ExpectHeld(served, AsMap(ref.Areas[0].Vars), "reference", &held);
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
  for (const auto& [key, value] : served)
    EXPECT_TRUE(view.Variables.count(key) || DriverOwn().count(key)) << Describe(key);
}

// Small stores that show, one fault each, what the sweep below found.
Bytes ComposedFlash(const std::function<void(sim::StoreImageBuilder&)>& records) {
  const sim::AreaFormat format{kAreaSize, sim::kAreaCurrent, std::nullopt};
  sim::StoreImageBuilder b(kAreaSize);
  const Bytes header = sim::FormatStoreArea(format);
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  b.PutGuid(0, kVendorA);
  records(b);
  Bytes flash(2ull * kAreaSize, 0xFF);
  std::copy(b.Image().begin(), b.Image().end(), flash.begin());
  return flash;
}

std::vector<std::u16string> Names(sim::Platform& p) {
  sim::CommClient client(p);
  std::vector<std::u16string> names;
  std::u16string name;
  EFI_GUID guid{};
  for (int guard = 0; guard < 50 && client.GetNextVariableName(&name, &guid).Status == EFI_SUCCESS; ++guard)
    if (guid == kVendorA) names.push_back(name);
  return names;
}

// HasTrailer set on a record that has none: its last two bytes, read as a
// trailer size, reach past the name. GetVariable cannot locate the data, so
// the enumeration must not offer the name either.
TEST(DamagedImage, HasTrailerFlagWithoutTrailer_NameNotEnumeratedOthersAre) {
  DriverOwn();
  const Bytes flash = ComposedFlash([](sim::StoreImageBuilder& b) {
    b.Append(NvarRecord::Head(u"Before", 0).Data({1}));
    const std::size_t bad = b.Append(NvarRecord::Head(u"Broken", 0).Data({0x30, 0x40, 0x50}));
    b.SetFlags(bad, static_cast<std::uint8_t>(NvarRecord::Head(u"Broken", 0).Flags() | sim::nvar::kHasTrailer));
    b.Append(NvarRecord::Head(u"After", 0).Data({2}));
  });
  sim::Platform p(Config(), flash);
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  EXPECT_EQ(Names(p), (std::vector<std::u16string>{u"Before", u"After"}));
  std::vector<std::string> fail;
  Serve(p, 100, "boot", &fail);
  EXPECT_TRUE(fail.empty()) << ::testing::PrintToString(fail);
}

// A deleted record whose Live bit came back: two live records of one name,
// the older first. A search of the store takes the first; GetVariable (name
// index on, before ExitBootServices, and off after it) and the enumeration
// must agree with it and list the name once.
TEST(DamagedImage, TwoLiveRecordsOfOneName_FirstServedBeforeAndAfterExitBootServicesListedOnce) {
  DriverOwn();
  const Bytes flash = ComposedFlash([](sim::StoreImageBuilder& b) {
    b.Append(NvarRecord::Head(u"Twice", 0).Data({1, 1}).Runtime());
    b.Append(NvarRecord::Head(u"Between", 0).Data({5}).Runtime());
    b.Append(NvarRecord::Head(u"Twice", 0).Data({2, 2, 2}).Runtime());
  });
  sim::Platform p(Config(), flash);
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  sim::CommClient client(p);
  for (const bool runtime : {false, true}) {
    if (runtime) {
      ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
    }
    UINT32 attributes = 0;
    Bytes data;
    EXPECT_EQ(client.GetVariable(u"Twice", kVendorA, &attributes, &data, 64).Status, EFI_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 1})) << (runtime ? "at runtime" : "before ExitBootServices");
    EXPECT_EQ(Names(p), (std::vector<std::u16string>{u"Twice", u"Between"})) << (runtime ? "at runtime" : "at boot");
  }
}

// A write of a fresh variable, then a reboot: the names listed before are
// kept, with it, both times.
void WriteAndReboot(sim::Platform& p, std::vector<std::u16string> names) {
  ASSERT_EQ(sim::CommClient(p).SetVariable(u"Written", kVendorA, 0x07, {9}).Status, EFI_SUCCESS);
  names.push_back(u"Written");
  EXPECT_EQ(Names(p), names) << "after a write";
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  EXPECT_EQ(Names(p), names) << "after a reboot";
}

// Damage to the first record of an area costs that record alone, as it does
// on any later record: the nine variables behind it read back at the start,
// after a write (which must not compact them away) and after a reboot.
TEST(DamagedImage, FirstRecordDamaged_OnlyThatRecordLostBeforeAndAfterAWrite) {
  DriverOwn();
  struct Case {
    const char* What;
    std::function<void(sim::StoreImageBuilder&, std::size_t)> Damage;
  } cases[] = {
      {"a flipped signature bit", [](sim::StoreImageBuilder& b, std::size_t at) { b.Image()[at + 1] ^= 0x04; }},
      {"a data bit that fails the checksum", [](sim::StoreImageBuilder& b, std::size_t at) {
         b.Image()[at + NvarRecord::Head(u"First", 0).Checksum().Length() - 3] ^= 0x10;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::u16string> kept;
    const Bytes flash = ComposedFlash([&](sim::StoreImageBuilder& b) {
      const std::size_t first = b.Append(NvarRecord::Head(u"First", 0).Data({1, 2, 3, 4}).Checksum());
      for (int i = 0; i < 9; ++i) {
        kept.push_back(u"Kept" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        b.Append(NvarRecord::Head(kept.back(), 0).Data(Pattern(5 + i, static_cast<std::uint8_t>(i))).Runtime());
      }
      c.Damage(b, first);
    });
    sim::Platform p(Config(), flash);
    ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
    EXPECT_EQ(Names(p), kept) << "at the start";
    WriteAndReboot(p, kept);
    UINT32 attributes = 0;
    Bytes data;
    EXPECT_EQ(sim::CommClient(p).GetVariable(u"Kept8", kVendorA, &attributes, &data, 64).Status, EFI_SUCCESS);
    EXPECT_EQ(data, Pattern(13, 8));
  }
}

// A damaged volume header over sound records: one byte of the current area's
// "_FVH", its header length or its length. Beside an erased area or a
// superseded one holding older values, start-up must serve the current
// area's variables, and neither the start nor the writes behind it may
// format over them; the superseded area's length set to span both areas
// must not be taken either.
TEST(DamagedImage, DamagedVolumeHeaderOverSoundRecords_ServedNeverFormattedOver) {
  DriverOwn();
  struct Case {
    const char* What;
    std::uint64_t Offset;  // in the flash
    std::uint8_t Value;
    bool SupersededBeside;
  } cases[] = {
      {"a byte of the signature, an erased area beside", 0x29, 0x00, false},
      {"a byte of the signature, a superseded area beside", 0x29, 0x00, true},
      {"the header length, a superseded area beside", 0x30, 0x40, true},
      {"the volume length, an erased area beside", 0x22, 0x02, false},
      {"the superseded area's length spanning both", kAreaSize + 0x22, 0x02, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::u16string> names;
    Bytes flash = ComposedFlash([&](sim::StoreImageBuilder& b) {
      for (int i = 0; i < 6; ++i) {
        names.push_back(u"Held" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        b.Append(NvarRecord::Head(names.back(), 0).Data(Pattern(7, static_cast<std::uint8_t>(i))).Runtime());
      }
    });
    if (c.SupersededBeside) {
      const sim::AreaFormat format{kAreaSize, sim::kAreaSuperseded, std::nullopt};
      sim::StoreImageBuilder old(kAreaSize);
      const Bytes header = sim::FormatStoreArea(format);
      old.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
      old.PutGuid(0, kVendorA);
      old.Append(NvarRecord::Head(u"Held0", 0).Data({0xEE}).Runtime());
      std::copy(old.Image().begin(), old.Image().end(), flash.begin() + kAreaSize);
    }
    flash[c.Offset] = c.Value;
    sim::Platform p(Config(), flash);
    ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
    EXPECT_EQ(Names(p), names) << "at the start";
    sim::CommClient client(p);
    UINT32 attributes = 0;
    Bytes data;
    EXPECT_EQ(client.GetVariable(u"Held0", kVendorA, &attributes, &data, 64).Status, EFI_SUCCESS);
    EXPECT_EQ(data, Pattern(7, 0));
    WriteAndReboot(p, names);
    // The store no longer depends on the damaged header: the test's reader
    // finds it all in a sound area.
    const StoreView view = Read(p.Flash().Snapshot());
    ASSERT_GE(view.Chosen, 0);
    EXPECT_FALSE(view.Areas[view.Chosen].Salvaged);
    EXPECT_EQ(view.Variables.count({u"Held5", kVendorA}), 1u);
    EXPECT_EQ(view.Variables.count({u"Written", kVendorA}), 1u);
  }
}

// Flash failures while start-up loads an area: every flash operation of the
// start (reads included) fails, once or from then on, over a store with a
// superseded area beside it, beside a complete area from outside (adopted:
// two state writes), and with no usable area (repaired: a restart and its
// commit). The start succeeds and serves what the flash holds, or fails
// with an error; either way a start over the working part serves every
// variable the store held.
TEST(DamagedImage, FlashFailsWhileStartUpLoadsAnArea_ServesTheFlashOrFailsAndLosesNothing) {
  DriverOwn();
  const Reference& ref = Ref(Backup::Superseded);
  Bytes adopting = ref.Flash;
  adopting[kAreaSize + sim::StoreFileOffset(ref.Areas[1].Format) + 23] = 0xF8;  // complete, from outside
  const Bytes erased(2ull * kAreaSize, 0xFF);
  struct Flavour {
    const char* What;
    const Bytes* Flash;
    VarMap Kept;
  } flavours[] = {
      {"beside a superseded area", &ref.Flash, AsMap(ref.Areas[0].Vars)},
      {"adopting a complete area", &adopting, AsMap(ref.Areas[1].Vars)},
      {"repairing an erased flash", &erased, {}},
  };
  for (const Flavour& f : flavours) {
    std::uint64_t operations = 0;
    {
      sim::Platform p(Config(), *f.Flash);
      p.SetBeforeEntry([](sim::Platform& q) { q.Flash().ResetCounters(); });
      ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS) << f.What;
      for (std::uint64_t c : p.Flash().Counters().Calls) operations += c;
    }
    ASSERT_GT(operations, 2u) << f.What;
    for (const bool persistent : {false, true}) {
      for (std::uint64_t k = 1; k <= operations; ++k) {
        const std::string when = std::string(f.What) + ", operation " + std::to_string(k) + " of " +
                                 std::to_string(operations) + (persistent ? " and every later one" : "") + " fails";
        SCOPED_TRACE(when);
        std::vector<std::string> fail;
        sim::Platform p(Config(), *f.Flash);
        p.SetBeforeEntry([&](sim::Platform& q) { q.Flash().ArmFault({sim::kAllFlashOps, k, persistent}); });
        const EFI_STATUS st = p.Boot(kDriver);
        EXPECT_TRUE(st == EFI_SUCCESS || EFI_ERROR(st)) << std::hex << st;
        CheckMachine(p, "faulty start", &fail);
        if (st == EFI_SUCCESS) {
          p.Flash().ClearFault();
          const VarMap served = Serve(p, 2000, "faulty start", &fail);
          bool ignored = false;
          const VarMap held = ExpectedChoice(p.Flash().Snapshot(), &ignored).Variables;
          if (!(served == held))
            fail.push_back("the driver serves\n" + Describe(served) + "but the flash holds\n" + Describe(held));
        }
        p.Flash().ClearFault();
        p.SetBeforeEntry(nullptr);
        ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
        CheckMachine(p, "clean start", &fail);
        ExpectHeld(Serve(p, 2000, "clean start", &fail), f.Kept, "clean start", &fail);
        EXPECT_TRUE(fail.empty()) << ::testing::PrintToString(fail);
      }
    }
  }
}

class DamagedImageFlips : public ::testing::TestWithParam<int> {};

TEST_P(DamagedImageFlips, EveryHeaderBitFlipped_StartServesOrRefusesAndKeepsUntouchedVariables) {
  const std::vector<Target> targets = Targets();
  const std::vector<Flip> flips = AllFlips(targets);
  const int shard = GetParam();
  DriverOwn();
  Tally t;
  for (std::size_t i = static_cast<std::size_t>(shard); i < flips.size(); i += kShards) {
    const std::vector<std::string> fail = RunFlip(flips[i], &t);
    ++t.Flips;
    if (fail.empty()) continue;
    ++t.Failing;
    std::string text = DescribeFlip(flips[i]) + " (flip " + std::to_string(i) + "):\n";
    for (const auto& s : fail) text += "  " + s + "\n";
    ADD_FAILURE() << text;
    if (t.Failing >= 20) {
      ADD_FAILURE() << "20 failing flips; stopping this shard";
      break;
    }
  }
  std::printf("[powercut] damaged images shard %d/%d: flips %llu, boots %llu, started %llu, refused %llu, "
              "other area %llu, fresh store %llu, failing %llu\n",
              shard, kShards, static_cast<unsigned long long>(t.Flips), static_cast<unsigned long long>(t.Boots),
              static_cast<unsigned long long>(t.Started), static_cast<unsigned long long>(t.Refused),
              static_cast<unsigned long long>(t.OtherArea), static_cast<unsigned long long>(t.Fresh),
              static_cast<unsigned long long>(t.Failing));
  EXPECT_GT(t.Started, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, DamagedImageFlips, ::testing::Range(0, kShards));

}  // namespace
}  // namespace powercut
