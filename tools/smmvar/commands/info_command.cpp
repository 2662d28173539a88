// `info`: QueryVariableInfo of both stores, and the image's store areas, the
// records and the space of the area in use.
#include <sstream>

#include "tools/smmvar/commands/area_answer.h"
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

using nlohmann::json;

json QueryJson(const StorageInfo& q) {
  json x;
  x["maximum_storage"] = q.MaximumStorage;
  x["remaining_storage"] = q.RemainingStorage;
  x["maximum_variable_size"] = q.MaximumVariableSize;
  return x;
}

class InfoCommand : public Command {
 public:
  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
    StorageInfo nv = m.Query(0x3);
    if (!nv.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (nv.Status != EFI_SUCCESS)
      return FailedOutcome(r, nv.Status, RequestContext(r) + " (QueryVariableInfo, non-volatile)");
    StorageInfo vol = m.Query(0x2);
    if (!vol.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (vol.Status != EFI_SUCCESS)
      return FailedOutcome(r, vol.Status, RequestContext(r) + " (QueryVariableInfo, volatile)");

    const std::string& path = session.Global().ImagePath;
    const std::uint64_t size = session.ImageAsRead().size();
    const bool runtime = session.Global().Runtime;
    const FlashLayout& layout = m.Layout();
    const std::uint64_t current = m.CurrentAreaOffset();
    const AreaView area = ReadArea(m.CurrentArea());
    const StoreView& s = area.Store;

    Outcome o;
    json& j = o.Json = AnswerJson(r, EFI_SUCCESS);
    j["nonvolatile"] = QueryJson(nv);
    j["volatile"] = QueryJson(vol);
    j["image"] = {{"path", path}, {"size", size}, {"flash_base", FlashBaseFor(size)}};
    j["runtime"] = runtime;
    json& st = j["store"];
    st["areas"] = layout.BackupOffset ? 2 : 1;
    st["area_size"] = layout.AreaSize;
    st["layout"] = layout.How;
    st["current_area"] = AreaJson(current, area.Header);
    if (layout.BackupOffset) {
      const std::uint64_t other = current == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
      st["other_area"] = AreaJson(other, ReadAreaHeader(m.Flash().subspan(other, layout.AreaSize)));
    }
    st["first_record"] = s.FirstRecord;
    st["used_end"] = s.UsedEnd;
    st["used"] = s.UsedBytes;
    st["free"] = s.FreeBytes;
    st["live"] = s.NeededBytes;
    st["dead"] = s.DeadBytes;
    st["records"] = s.Records.size();
    st["variables"] = s.Variables;
    st["deleted_records"] = s.DeletedRecords;
    st["link_records"] = s.LinkRecords;
    st["torn_records"] = s.TornRecords;
    st["guid_table"] = s.GuidCount;
    st["guid_slots_written"] = s.GuidSlotsWritten;

    std::ostringstream t;
    t << "Image:         " << path << ", " << Hex(size) << " bytes at " << Hex(FlashBaseFor(size), 8)
      << (runtime ? " (runtime)" : "") << "\n";
    t << "Store areas:   " << (layout.BackupOffset ? 2 : 1) << " of " << Hex(layout.AreaSize) << " bytes ("
      << layout.How << ")\n";
    t << "  in use:      " << AreaLine(current, area.Header) << "\n";
    if (layout.BackupOffset) {
      const std::uint64_t other = current == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
      t << "  other:       " << AreaLine(other, ReadAreaHeader(m.Flash().subspan(other, layout.AreaSize))) << "\n";
    }
    t << "Non-volatile:  maximum " << nv.MaximumStorage << ", remaining " << nv.RemainingStorage
      << " (once compacted), largest new variable's data " << nv.MaximumVariableSize << "\n";
    t << "Volatile:      maximum " << vol.MaximumStorage << ", remaining " << vol.RemainingStorage
      << ", largest new variable's data " << vol.MaximumVariableSize << "\n";
    t << "               (QueryVariableInfo's figures; the largest data is for any GUID and a one-character name:\n"
      << "               a record holds at most 65534 bytes with its header (10), GUID index (1) or GUID (16),\n"
      << "               name (one byte a character below U+0100, else two, and its terminator) and data)\n";
    t << "Records:       " << s.Records.size() << " (" << s.Variables << " variables, " << s.DeletedRecords
      << " deleted, " << s.LinkRecords << " links, " << s.TornRecords << " torn), from " << Hex(s.FirstRecord)
      << " to " << Hex(s.WalkEnd) << "\n";
    t << "Space:         used " << s.UsedBytes << ", live " << s.NeededBytes << ", dead " << s.DeadBytes << ", free "
      << s.FreeBytes << "\n";
    t << "GUID table:    " << s.GuidCount << (s.GuidCount == 1 ? " entry" : " entries");
    if (s.GuidSlotsWritten != s.GuidCount)
      t << " (" << s.GuidSlotsWritten << (s.GuidSlotsWritten == 1 ? " slot" : " slots") << " written)";
    t << "\n";
    if (s.FirstRecordInvalid) t << "Note:          the first record is not valid: the driver sees an empty store\n";
    if (s.UnreadableAt) t << "Note:          no record can be read from " << Hex(*s.UnreadableAt) << " on\n";
    o.Text = t.str();
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace smmvar
