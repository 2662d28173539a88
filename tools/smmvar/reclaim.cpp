#include "tools/smmvar/reclaim.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

constexpr std::uint32_t kToolAttributes = 0x7;  // NV|BS|RT: also allowed at runtime
constexpr std::uint64_t kMaxRecord = 0xFFFE;
constexpr char16_t kToolCarrier[] = u"SmmvarCarrier";

struct Candidate {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0;
  std::uint64_t Size = 0;
  std::uint64_t RecordOffset = 0;
};

std::u16string FillerName(std::size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "SmmvarFill%04zu", i);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

StoreView CurrentStore(Machine& m) { return ReadArea(m.CurrentArea()).Store; }

// The tool's own fillers and carrier, left over from an interrupted reclaim.
bool IsToolVariable(const std::u16string& name, const EFI_GUID& guid) {
  return guid == kToolNamespace && (name == kToolCarrier || name.rfind(u"SmmvarFill", 0) == 0);
}

bool GuidInTable(const StoreView& s, const EFI_GUID& guid) {
  for (std::size_t i = 0; i < s.GuidTable.size() && i < s.GuidCount; ++i)
    if (!s.GuidSlotErased[i] && s.GuidTable[i] == guid) return true;
  return false;
}

class Reclaimer {
 public:
  Reclaimer(Machine& m, bool atRuntime) : m_(m), runtime_(atRuntime) {}

  ReclaimResult Run(bool force, const std::function<void()>& beforeCompacting) {
    const StoreView first = CurrentStore(m_);
    r_.AreaBefore = m_.CurrentAreaOffset();
    r_.UsedBefore = first.UsedBytes;
    r_.DeadBefore = first.DeadBytes;
    const std::uint64_t opsBefore = m_.FlashOperations();
    // What an interrupted run left goes first (deletions: nothing erased).
    RemoveLeftovers();
    if (!Ok()) {
      Finish(opsBefore);
      return r_;
    }
    // The carrier's deleted record is the one dead record a compaction
    // made this way always leaves (as large as the last one left, or as the
    // carrier would be written now): a store whose dead space is no more
    // than that is as compact as it gets.
    const StoreView before = r_.LeftoversDeleted.empty() ? first : CurrentStore(m_);
    r_.CarrierLeftover = 10 + (GuidInTable(before, kToolNamespace) || before.GuidCount < 256 ? 1 : 16) +
                         (sizeof kToolCarrier / sizeof kToolCarrier[0]) + 1;
    std::uint64_t lastCarrier = 0;
    for (const RecordView& rec : before.Records)
      if (rec.Kind == RecordKind::Head && !rec.Live && rec.GuidKnown && rec.Guid == kToolNamespace &&
          rec.Name == kToolCarrier)
        lastCarrier = std::max<std::uint64_t>(lastCarrier, rec.Size);
    r_.CarrierLeftover = std::max(r_.CarrierLeftover, lastCarrier);
    if (!force && before.DeadBytes <= r_.CarrierLeftover) {
      r_.Skipped = true;
      r_.SkipReason = before.DeadBytes == 0 ? "the store holds no dead records"
                      : before.DeadBytes == lastCarrier
                          ? "its only dead record is the carrier's a reclaim left (" + std::to_string(lastCarrier) +
                                " bytes), and every compaction through the driver leaves one"
                          : "its " + std::to_string(before.DeadBytes) +
                                " dead bytes are no more than the carrier record a compaction leaves (" +
                                std::to_string(r_.CarrierLeftover) + ")";
      Finish(opsBefore);
      return r_;
    }
    beforeCompacting();
    if (ChooseCarrier()) {
      for (int round = 0; round < 3 && !r_.Reclaimed && Ok(); ++round) CompactOnce();
      if (Ok() && !r_.Reclaimed) Fail(EFI_ABORTED, "the driver did not compact the store");
      if (Ok() && r_.ToolCarrier) Expect(m_.Set(carrier_.Name, carrier_.Guid, 0, {}), "deleting the tool's carrier");
    }
    Finish(opsBefore);
    return r_;
  }

 private:
  bool Ok() const { return r_.Status == EFI_SUCCESS && r_.Answered && !m_.PowerLost(); }

  void Fail(EFI_STATUS status, std::string why) {
    if (!Ok()) return;
    r_.Status = status;
    r_.Error = std::move(why);
  }

  bool Expect(const sim::CommReply& reply, const std::string& what) {
    if (m_.PowerLost()) return false;
    if (!reply.Answered) {
      r_.Answered = false;
      r_.Error = what + ": no answer";
      return false;
    }
    if (EFI_ERROR(reply.Status)) {
      Fail(reply.Status, what + ": " + StatusName(reply.Status));
      return false;
    }
    return true;
  }

  void Finish(std::uint64_t opsBefore) {
    if (!m_.PowerLost()) {
      StoreView after = CurrentStore(m_);
      r_.AreaAfter = m_.CurrentAreaOffset();
      r_.UsedAfter = after.UsedBytes;
      r_.DeadAfter = after.DeadBytes;
    }
    r_.FlashOperations = m_.FlashOperations() - opsBefore;
  }

  // Fillers of a reclaim that a power cut interrupted go first.
  void RemoveLeftovers() {
    std::vector<std::pair<std::u16string, EFI_GUID>> found;
    std::u16string name;
    EFI_GUID guid{};
    for (std::size_t guard = 0; guard < 100000; ++guard) {
      NextName n = m_.Next(&name, &guid);
      if (!n.Answered || n.Status != EFI_SUCCESS) break;
      if (IsToolVariable(name, guid)) found.emplace_back(name, guid);
    }
    for (const auto& [n, g] : found) {
      if (!Expect(m_.Set(n, g, 0, {}), "deleting a leftover of an interrupted reclaim")) return;
      r_.LeftoversDeleted.push_back(n);
    }
  }

  // The carrier is a one-byte variable of the tool's own namespace: its
  // value changes at every write, since a write of the data a variable
  // already holds, or an append of nothing, writes no record at all.
  bool ChooseCarrier() {
    carrier_ = {kToolCarrier, kToolNamespace, kToolAttributes, 1, 0};
    if (!GuardCompactedRoom(10 + 1 + sizeof kToolCarrier / 2 + 1, true)) return false;
    const Machine::CompactionMark before = m_.MarkCompaction();
    if (!Expect(m_.Set(carrier_.Name, carrier_.Guid, kToolAttributes, {carrierValue_}), "creating the tool's carrier"))
      return false;
    r_.ToolCarrier = true;
    NoteCarrier(before);
    return true;
  }

  void NoteCarrier(const Machine::CompactionMark& before) {
    r_.CarrierName = carrier_.Name;
    r_.CarrierGuid = carrier_.Guid;
    // A carrier write that did not fit has already made the driver compact.
    if (m_.CompactedSince(before)) r_.Reclaimed = true;
  }

  // The compacted store must hold the record, or the driver's second,
  // selective attempt could drop variables to make room for it.
  bool GuardCompactedRoom(std::uint64_t total, bool newGuid) {
    StorageInfo q = m_.Query(0x3);
    if (!q.Answered || q.Status != EFI_SUCCESS) {
      Fail(q.Answered ? q.Status : EFI_NO_RESPONSE, "QueryVariableInfo: " + StatusName(q.Status));
      return false;
    }
    if (total + 10 + (newGuid ? 16 : 0) > q.RemainingStorage) {
      Fail(EFI_OUT_OF_RESOURCES, "the store is full even when compacted");
      return false;
    }
    return true;
  }

  // Fillers until the carrier's update no longer fits, then delete them and
  // write the carrier.
  void CompactOnce() {
    const std::uint64_t need = 10 + carrier_.Size;  // the carrier's update record
    const std::uint64_t overhead = 10 + 1 + FillerName(0).size() + 1;
    const std::uint64_t minTotal = overhead + 1;
    bool first = true;
    for (std::size_t guard = 0; guard < 4096 && Ok(); ++guard) {
      const StoreView s = CurrentStore(m_);
      const std::int64_t room = s.RoomForRecord();
      if (room < static_cast<std::int64_t>(need)) break;
      const std::uint64_t extra = GuidInTable(s, kToolNamespace) ? 0 : 16;
      const std::uint64_t avail =
          static_cast<std::uint64_t>(room) > extra ? static_cast<std::uint64_t>(room) - extra : 0;
      std::uint64_t total;
      if (avail < minTotal) {
        // Too little room for a filler, too much for the carrier: this one
        // does not fit, so the driver compacts with it; the loop goes on.
        total = minTotal;
      } else {
        total = std::min(kMaxRecord, avail);
        const std::uint64_t left = avail - total;
        if (left >= need && left < minTotal) total -= minTotal;  // leave the next filler enough
      }
      // A filler that fits the free space fits the compacted store too; only
      // one that cannot fit makes the driver compact, and must fit then.
      if (total > avail && !GuardCompactedRoom(total, first)) break;
      const std::u16string name = FillerName(r_.Fillers++);
      std::vector<std::uint8_t> data(total - overhead, 0xA5);
      if (!Expect(m_.Set(name, kToolNamespace, kToolAttributes, data), "writing a filler")) break;
      first = false;
      // Deleted at once: its record keeps the space taken, and a power cut
      // leaves at most this one filler behind.
      if (!Expect(m_.Set(name, kToolNamespace, 0, {}), "deleting a filler")) return;
    }
    if (!Ok()) return;
    const Machine::CompactionMark before = m_.MarkCompaction();
    carrierValue_ ^= 1;
    if (!Expect(m_.Set(carrier_.Name, carrier_.Guid, carrier_.Attributes, {carrierValue_}), "rewriting the carrier"))
      return;
    if (m_.CompactedSince(before)) r_.Reclaimed = true;
  }

  Machine& m_;
  bool runtime_;
  ReclaimResult r_;
  Candidate carrier_;
  std::uint8_t carrierValue_ = 0;
};

}  // namespace

ReclaimResult RunReclaim(Machine& machine, bool force, bool atRuntime, const std::function<void()>& beforeCompacting) {
  return Reclaimer(machine, atRuntime).Run(force, beforeCompacting);
}

}  // namespace smmvar
