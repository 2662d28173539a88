// `dump`: every record of an area in physical order (the one in use, the
// other, or the image as read), each marked with what the driver makes of
// it, and the records inside the defaults images.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/smmvar/commands/area_answer.h"
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

const char* KindName(const RecordView& r) {
  if (r.Kind == RecordKind::Torn) return "torn";
  if (r.Kind == RecordKind::Link) return r.Live ? "link" : "deleted";
  return r.Live ? "live" : "deleted";
}

std::string RecordState(const StoreView& s, const RecordView& r) {
  std::string k = KindName(r);
  if (r.Kind == RecordKind::Torn) return k;
  if (r.Kind == RecordKind::Link && !r.ChainHead) return k + " orphan";
  const bool liveChain = r.ChainHead && s.Records[*r.ChainHead].Live;
  if (!r.Unserved.empty() && (r.Live || liveChain)) return k + " UNSERVED";
  if (liveChain) k += r.Current ? " current" : " superseded";
  return k;
}

json RecordJson(const StoreView& s, const RecordView& r, std::uint64_t base) {
  json j;
  j["offset"] = r.Offset;
  j["image_offset"] = base + r.Offset;
  j["size"] = r.Size;
  j["flags"] = r.Flags;
  j["flag_names"] = RecordFlagNames(r.Flags);
  j["kind"] = KindName(r);
  j["live"] = r.Live;
  j["deleted"] = r.Kind != RecordKind::Torn && !r.Live;
  j["torn"] = r.Kind == RecordKind::Torn;
  j["next"] = r.Next == 0xFFFFFF ? json(nullptr) : json(r.Offset + r.Next);
  if (r.Kind == RecordKind::Torn) {
    j["problem"] = r.Problem;
    return j;
  }
  j["current"] = r.Current;
  j["needed"] = r.Needed;
  j["unserved"] = r.Unserved.empty() ? json(nullptr) : json(r.Unserved);
  if (r.ChainHead) j["chain_head"] = s.Records[*r.ChainHead].Offset;
  if (r.Kind == RecordKind::Head) {
    j["name"] = Ucs2ToUtf8(r.Name);
    j["one_byte_name"] = r.OneByteName;
    j["guid"] = r.GuidKnown ? json(FormatGuid(r.Guid)) : json(nullptr);
    j["namespace"] = r.GuidKnown ? NamespaceJson(r.Guid) : json(nullptr);
    j["guid_index"] = r.GuidIndex < 0 ? json(nullptr) : json(r.GuidIndex);
    SetAttributesJson(&j, r.Attributes);
  }
  j["data_offset"] = r.DataOffset;
  j["data_size"] = r.DataSize;
  if (r.TrailerSize != 0) {
    j["trailer_size"] = r.TrailerSize;
    j["trailer_flags"] = r.TrailerFlags;
  }
  return j;
}

void DumpStore(std::ostringstream& t, const StoreView& s, std::uint64_t base) {
  t << "  OFFSET      SIZE  FLAGS  STATE               NEXT        NAME\n";
  for (const RecordView& r : s.Records) {
    char line[96];
    std::snprintf(line, sizeof line, "  0x%08llx %5u  0x%02x   %-18s  ",
                  static_cast<unsigned long long>(base + r.Offset), r.Size, r.Flags, RecordState(s, r).c_str());
    t << line;
    if (r.Next == 0xFFFFFF) {
      t << "-           ";
    } else {
      std::snprintf(line, sizeof line, "0x%08llx  ", static_cast<unsigned long long>(base + r.Offset + r.Next));
      t << line;
    }
    if (r.Kind == RecordKind::Torn) {
      t << "(" << r.Problem << ")\n";
      continue;
    }
    if (r.Kind == RecordKind::Head) {
      t << NameForPeople(r.Name) << "  "
        << (r.GuidKnown ? GuidText(r.Guid) : "GUID slot " + std::to_string(r.GuidIndex) + "?") << "  "
        << FormatAttributes(r.Attributes);
    } else if (r.ChainHead) {
      t << "link of " << Hex(base + s.Records[*r.ChainHead].Offset);
    }
    t << ", data " << r.DataSize << "\n";
    if (!r.Unserved.empty()) t << "                not served: " << r.Unserved << "\n";
  }
  t << "  " << s.Records.size() << " records; used " << s.UsedBytes << ", live " << s.NeededBytes << ", dead "
    << s.DeadBytes << ", free " << s.FreeBytes << "; GUID table " << s.GuidCount << "\n";
  if (s.UnreadableAt) t << "  no record can be read from " << Hex(base + *s.UnreadableAt) << " on\n";
  if (s.FirstRecordInvalid) t << "  the first record is not valid: the driver sees an empty store\n";
}

class DumpCommand : public Command {
 public:
  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
    const std::span<const std::uint8_t> image =
        r.AsRead ? std::span<const std::uint8_t>(session.ImageAsRead()) : m.Flash();
    const FlashLayout& layout = m.Layout();
    std::uint64_t offset = CurrentAreaOffset(image, layout);
    if (r.Other) {
      if (!layout.BackupOffset)
        return FailedOutcome(r, EFI_NOT_FOUND, RequestContext(r) + ": the store has only one area");
      offset = offset == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
    }
    const std::span<const std::uint8_t> bytes = image.subspan(offset, layout.AreaSize);
    AreaView area = ReadArea(bytes);
    // The area the driver serves: every live variable the format gives no
    // reason against is asked of the driver itself.
    if (!r.AsRead && offset == m.CurrentAreaOffset()) {
      for (RecordView& rec : area.Store.Records) {
        if (rec.Kind != RecordKind::Head || !rec.Live || !rec.GuidKnown || !rec.Unserved.empty()) continue;
        const VariableRead read = m.Get(rec.Name, rec.Guid);
        if (!read.Answered) continue;
        const std::span<const std::uint8_t> data = area.Store.CurrentData(bytes, rec);
        if (read.Status == EFI_NOT_FOUND)
          rec.Unserved = "the driver does not find it (GetVariable answers EFI_NOT_FOUND)";
        else if (read.Status == EFI_SUCCESS &&
                 !std::equal(data.begin(), data.end(), read.Data.begin(), read.Data.end()))
          rec.Unserved = "the driver serves other data for it (" + std::to_string(read.Data.size()) + " bytes)";
      }
    }

    Outcome o;
    o.Json = AnswerJson(r, EFI_SUCCESS);
    o.Json["area"] = AreaJson(offset, area.Header);
    o.Json["area"]["size"] = layout.AreaSize;
    o.Json["as_read"] = r.AsRead;
    // What is left of an area: its blocks that read erased (the driver erases
    // a superseded area ahead of the next compaction, its header block first).
    std::uint64_t blocks = 0, erased = 0;
    for (std::uint64_t b = 0; b < bytes.size(); b += 4096, ++blocks) {
      const auto block = bytes.subspan(b, std::min<std::uint64_t>(4096, bytes.size() - b));
      erased += std::all_of(block.begin(), block.end(), [](std::uint8_t x) { return x == 0xFF; }) ? 1 : 0;
    }
    o.Json["area"]["blocks"] = blocks;
    o.Json["area"]["blocks_erased"] = erased;
    std::ostringstream t;
    t << "Area " << AreaLine(offset, area.Header) << (r.AsRead ? " (as read from the file)" : "") << "\n";
    if (area.Header.DataOffset == 0 && area.Store.FirstRecord != 0)
      t << "  its firmware volume header is damaged: the records are read from its store file\n";
    if (area.Header.DataOffset == 0 && area.Store.FirstRecord == 0) {
      t << "  no usable store header; " << erased << " of " << blocks << " blocks read erased";
      if (erased != blocks && offset != m.CurrentAreaOffset())
        t << " (the old generation is being erased ahead of the next compaction, header block first: what the "
             "other blocks still hold cannot be read as records)";
      t << "\n";
      o.Json["records"] = json::array();
      o.Text = t.str();
      return o;
    }
    const StoreView& s = area.Store;
    o.Json["first_record"] = s.FirstRecord;
    o.Json["used_end"] = s.UsedEnd;
    o.Json["guid_table"] = json::array();
    for (std::size_t i = 0; i < s.GuidTable.size(); ++i)
      o.Json["guid_table"].push_back(s.GuidSlotErased[i] ? json(nullptr) : json(FormatGuid(s.GuidTable[i])));
    o.Json["records"] = json::array();
    for (const RecordView& rec : s.Records) o.Json["records"].push_back(RecordJson(s, rec, offset));
    DumpStore(t, s, offset);

    if (r.Defaults) {
      o.Json["defaults"] = json::object();
      for (const char16_t* name : {u"StdDefaults", u"MfgDefaults"}) {
        const RecordView* head = s.FindLive(name, kDefaultsNamespace);
        if (head == nullptr) continue;
        const std::span<const std::uint8_t> data = s.CurrentData(bytes, *head);
        const StoreView inner = ReadStoreImage(data, 0);
        const std::uint64_t innerBase = offset + static_cast<std::uint64_t>(data.data() - bytes.data());
        json& d = o.Json["defaults"][Ucs2ToUtf8(name)];
        d["image_offset"] = innerBase;
        d["size"] = data.size();
        d["records"] = json::array();
        for (const RecordView& rec : inner.Records) d["records"].push_back(RecordJson(inner, rec, innerBase));
        t << "\n" << Ucs2ToUtf8(name) << " image at " << Hex(innerBase) << ", " << data.size() << " bytes\n";
        DumpStore(t, inner, innerBase);
      }
    }
    o.Text = t.str();
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeDumpCommand() { return std::make_unique<DumpCommand>(); }

}  // namespace smmvar
