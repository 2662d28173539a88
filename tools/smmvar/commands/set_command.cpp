// `set`: one SetVariable through the communication buffer, with the data
// given, or the name, GUID, attributes and data of a record of the area not
// in use (--from-record); a refusal names the rule; --dry-run reports what
// the write programs and saves nothing.
#include "tools/smmvar/commands/set_command.h"

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/commands/write_answer.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

const char* SetDeletes(const Request& r) {
  if (r.Kind != CommandKind::Set) return nullptr;
  if (r.Attributes == 0) return "a write with attributes 0 deletes the variable";
  if ((r.Attributes & 0x06) == 0) return "a write without BS or RT access deletes the variable";
  // An authenticated write carries its descriptor in the data, an append
  // of nothing changes nothing: only a plain empty write deletes.
  if (r.Data.empty() && !(r.Attributes & 0x70)) return "a write of empty data deletes the variable";
  return nullptr;
}

namespace {

// The variable a record of the area not in use holds: its head's name, GUID
// and attributes, and the data of that very record. false with
// why when the offset is no such record.
bool FromOtherArea(Machine& m, std::uint64_t imageOffset, Request* out, std::string* why) {
  const FlashLayout& layout = m.Layout();
  if (!layout.BackupOffset) {
    *why = "the store has one area: there is no other to bring a record back from";
    return false;
  }
  const std::uint64_t other = m.CurrentAreaOffset() == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
  const std::span<const std::uint8_t> bytes = m.Flash().subspan(other, layout.AreaSize);
  const AreaView area = ReadArea(bytes);
  for (const RecordView& rec : area.Store.Records) {
    if (other + rec.Offset != imageOffset) continue;
    if (rec.Kind == RecordKind::Torn || !rec.ChainHead) {
      *why = "the record at " + Hex(imageOffset) + " is " + (rec.Kind == RecordKind::Torn ? "torn" : "an orphan link");
      return false;
    }
    const RecordView& head = area.Store.Records[*rec.ChainHead];
    if (!head.GuidKnown || !head.Unserved.empty()) {
      *why = "the variable of the record at " + Hex(imageOffset) + " cannot be read back whole" +
             (head.Unserved.empty() ? std::string() : ": " + head.Unserved);
      return false;
    }
    if (head.Attributes & 0x30) {
      *why = NameForPeople(head.Name) + " is authenticated: a write needs its signer, which the record does not hold";
      return false;
    }
    // The value that record holds: the one chosen, whichever link of the
    // chain it is (dump shows each record's own data).
    const std::span<const std::uint8_t> value = bytes.subspan(rec.Offset + rec.DataOffset, rec.DataSize);
    out->Name = head.Name;
    out->NameText = NameForPeople(head.Name);
    out->Guid = head.Guid;
    out->Attributes = head.Attributes;
    out->Data.assign(value.begin(), value.end());
    return true;
  }
  *why = "no record starts at " + Hex(imageOffset) + " in the area not in use (dump --area other lists them)";
  return false;
}

class SetCommand : public Command {
 public:
  bool Writes(const Request& r) const override { return !r.DryRun; }

  Outcome Run(Session& session, const Request& asked) override {
    Machine& m = session.Booted();
    Request r = asked;
    if (asked.FromRecord) {
      std::string why;
      if (!FromOtherArea(m, *asked.FromRecord, &r, &why))
        return FailedOutcome(r, EFI_NOT_FOUND, RequestContext(r) + ": " + why);
    }
    const FlashCounters before = FlashCounters::Of(m);
    sim::CommReply reply = m.Set(r.Name, r.Guid, r.Attributes, r.Data);
    if (!reply.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (EFI_ERROR(reply.Status)) return RefusedWrite(m, session.Global().Runtime, r, reply.Status);
    Outcome o;
    o.Json = AnswerJson(r, reply.Status);
    SetVariableJson(&o.Json, r.Name, r.Guid);
    SetAttributesJson(&o.Json, r.Attributes);
    o.Json["size"] = r.Data.size();
    const char* deletion = SetDeletes(r);
    o.Json["deleted"] = deletion != nullptr;
    if (asked.FromRecord) {
      o.Json["from_record"] = *asked.FromRecord;
      o.Text = "brought back from the record at " + Hex(*asked.FromRecord) + " of the area not in use: ";
    }
    if (deletion != nullptr) {
      o.Text += "deleted " + EscapeControls(r.NameText) + " " + GuidText(r.Guid) + " (" + deletion + ")\n";
    } else if ((r.Attributes & 0x30) && !r.DryRun) {
      // The data of an authenticated write begins with its descriptor, which
      // the driver strips: what is stored is what a read gives.
      const VariableRead stored = m.Get(r.Name, r.Guid);
      const std::uint64_t size = stored.Status == EFI_SUCCESS ? stored.Data.size() : 0;
      o.Json["size"] = size;
      o.Json["write_size"] = r.Data.size();
      o.Text += std::string(r.Attributes & 0x40 ? "appended " : "set ") + EscapeControls(r.NameText) + " " +
                GuidText(r.Guid) + " " + FormatAttributes(r.Attributes) + ", " + Bytes(size) + " stored (the write's " +
                Bytes(r.Data.size()) + " carried its authentication descriptor)\n";
    } else {
      o.Text += std::string(r.Attributes & 0x40 ? "appended " : "set ") + EscapeControls(r.NameText) + " " +
                GuidText(r.Guid) + " " + FormatAttributes(r.Attributes) + ", " + Bytes(r.Data.size()) + "\n";
    }
    AddDryRun(r, m, before, &o);
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeSetCommand() { return std::make_unique<SetCommand>(); }

}  // namespace smmvar
