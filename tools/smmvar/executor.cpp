#include "tools/smmvar/executor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/smmvar/keys_report.h"
#include "tools/smmvar/load_option.h"
#include "tools/smmvar/reclaim.h"
#include "tools/smmvar/refusal.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

std::string Utf8(const std::u16string& s) { return Ucs2ToUtf8(s); }

// A GUID without a known namespace name gives null rather than an empty string, so the key is
// present either way.
json GuidJson(const EFI_GUID& guid) {
  const std::string ns = GuidNamespaceName(guid);
  return ns.empty() ? json(nullptr) : json(ns);
}

std::string GuidText(const EFI_GUID& guid) {
  const std::string ns = GuidNamespaceName(guid);
  return ns.empty() ? FormatGuid(guid) : FormatGuid(guid) + " (" + ns + ")";
}

// The keys shared by successful answers; handlers add their own to the result. The line number
// appears only for batch lines, as 0 stands for the command line.
json Base(const Request& r, EFI_STATUS status) {
  json j;
  j["command"] = CommandName(r.Kind);
  if (r.Line != 0) j["line"] = r.Line;
  j["status"] = StatusName(status);
  return j;
}

// Fills the status, exit code, message and JSON together so that they agree.
Outcome Failure(const Request& r, EFI_STATUS status, const std::string& context) {
  Outcome o;
  o.Status = status;
  o.ExitCode = ExitCodeForStatus(status);
  // A status that maps to exit code 0 would let a failed command look like a success to a script,
  // so it becomes an internal error.
  if (o.ExitCode == 0) o.ExitCode = kExitInternal;
  o.Error = context + ": " + StatusName(status) + ": " + StatusExplanation(status);
  o.Json = ErrorJson(r, StatusName(status), o.Error);
  return o;
}

Outcome NoAnswer(const Request& r, const std::string& context) {
  Outcome o;
  o.Status = EFI_NO_RESPONSE;
  o.ExitCode = kExitNoAnswer;
  o.Error = context + ": no SMI handler answered the request (is the driver's service installed?)";
  o.Json = ErrorJson(r, StatusName(EFI_NO_RESPONSE), o.Error);
  return o;
}

std::string Context(const Request& r) {
  std::string c = r.Line != 0 ? "line " + std::to_string(r.Line) + ": " : std::string();
  c += CommandName(r.Kind);
  if (!r.NameText.empty()) c += " " + EscapeControls(r.NameText);
  return c;
}

std::string Pad(const std::string& s, std::size_t width) {
  // Widths count UTF-8 code points, so names with accents still line up.
  std::size_t points = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: an accented letter stored
  // in two bytes counts as one. Text that is already wide enough is returned uncut.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++points;
  return points >= width ? s : s + std::string(width - points, ' ');
}

std::string Number(std::uint64_t v) { return std::to_string(v); }

std::string Bytes(std::uint64_t n) { return Number(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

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

}  // namespace

void SetNameJson(json* j, const std::u16string& name) {
  (*j)["name"] = Ucs2ToUtf8(name);
  // A lone surrogate has no UTF-8 form: the code units say which name it is.
  if (HasLoneSurrogate(name)) (*j)["name_ucs2"] = Ucs2Hex(name);
}

json ErrorJson(const Request& request, const std::string& status, const std::string& error) {
  json j;
  j["command"] = CommandName(request.Kind);
  if (request.Line != 0) j["line"] = request.Line;
  if (!request.Name.empty()) SetNameJson(&j, request.Name);
  j["status"] = status;
  j["error"] = error;
  return j;
}

Outcome Executor::Run(const Request& r) {
  switch (r.Kind) {
    case CommandKind::List: return List(r);
    case CommandKind::Get: return Get(r);
    case CommandKind::Set: return Set(r);
    case CommandKind::Delete: return Delete(r);
    case CommandKind::Info: return Info(r);
    case CommandKind::Dump: return Dump(r);
    case CommandKind::Reclaim: return Reclaim(r);
    case CommandKind::Keys: {
      KeysReport keys;
      if (!ReadKeysReport(m_, &keys)) return NoAnswer(r, Context(r));
      Outcome o;
      o.Json = Base(r, EFI_SUCCESS);
      o.Json.update(KeysJson(keys));
      o.Text = KeysText(keys);
      return o;
    }
    // Run before or around the boot by the tool itself.
    case CommandKind::Init:
    case CommandKind::Batch:
    case CommandKind::Import:
    case CommandKind::Merge:
    case CommandKind::Mount:
    case CommandKind::Umount: break;
  }
  return Failure(r, EFI_UNSUPPORTED, Context(r));
}

std::string ValueSource(Machine& m, const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes) {
  if (!(attributes & 0x1)) return "volatile";
  const std::span<const std::uint8_t> bytes = m.CurrentArea();
  const AreaView area = ReadArea(bytes);
  bool defaulted = false;
  for (const char16_t* image : {u"StdDefaults", u"MfgDefaults"}) {
    const RecordView* head = area.Store.FindLive(image, kDefaultsNamespace);
    if (head != nullptr && ReadStoreImage(area.Store.CurrentData(bytes, *head), 0).FindLive(name, guid) != nullptr)
      defaulted = true;
  }
  if (area.Store.FindLive(name, guid) != nullptr) return defaulted ? "override" : "store";
  // Not in the store as its reader sees it: from a default when one holds it.
  return defaulted ? "default" : "store";
}

std::string Executor::Source(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes) {
  return ValueSource(m_, name, guid, attributes);
}

namespace {

// The strings must match those returned by Source. "store" is the fall-through, so a new source
// name without a case here would be described as the store.
const char* SourceText(const std::string& source) {
  if (source == "override") return "the store, overriding a default";
  if (source == "default") return "a defaults image only (a write overrides it)";
  if (source == "volatile") return "the volatile store (this boot only)";
  return "the store";
}

// BootOrder-like variables: the load options their u16 entries point at.
const char* OrderPrefix(const std::u16string& name, const EFI_GUID& guid) {
  // The names have their special meaning only in the global namespace; a vendor's variable called
  // BootOrder is left alone. BootNext holds a single u16 and is handled as a list of one.
  if (!(guid == kGlobalNamespace)) return nullptr;
  if (name == u"BootOrder" || name == u"BootNext") return "Boot";
  if (name == u"DriverOrder") return "Driver";
  if (name == u"SysPrepOrder") return "SysPrep";
  return nullptr;
}

// A load option decoded, for --json.
json LoadOptionJson(const LoadOptionView& v) {
  json j;
  j["attributes"] = v.Attributes;
  j["active"] = (v.Attributes & 0x1) != 0;
  j["attributes_text"] = LoadOptionAttributesText(v.Attributes);
  j["description"] = Ucs2ToUtf8(v.Description);
  j["device_path"] = v.DevicePath;
  j["optional_data"] = HexString(v.OptionalData);
  j["malformed"] = v.Problem.empty() ? json(nullptr) : json(v.Problem);
  return j;
}

bool IsLoadOption(const std::u16string& name, const EFI_GUID& guid) {
  return guid == kGlobalNamespace && IsLoadOptionName(name);
}

}  // namespace

Outcome Executor::List(const Request& r) {
  struct Row {
    std::u16string Name;
    EFI_GUID Guid;
    VariableRead Read;
  };
  std::vector<Row> rows;
  std::u16string name;
  EFI_GUID guid{};
  std::set<std::pair<std::u16string, std::string>> seen;
  for (;;) {
    NextName n = m_.Next(&name, &guid);
    if (!n.Answered) return NoAnswer(r, Context(r));
    if (n.Status == EFI_NOT_FOUND) break;
    if (n.Status != EFI_SUCCESS) return Failure(r, n.Status, Context(r) + " (GetNextVariableName)");
    if (!seen.insert({name, FormatGuid(guid)}).second)
      return Failure(r, EFI_ABORTED,
                     Context(r) + ": GetNextVariableName returned " + NameForPeople(name) + " twice");
    rows.push_back({name, guid, m_.Get(name, guid)});
    if (!rows.back().Read.Answered) return NoAnswer(r, Context(r));
  }

  Outcome o;
  o.Json = Base(r, EFI_SUCCESS);
  o.Json["variables"] = json::array();
  std::size_t wName = 4, wGuid = 4, wAttrs = 10;
  for (const Row& row : rows) {
    wName = std::max(wName, NameForPeople(row.Name).size());
    wGuid = std::max(wGuid, GuidText(row.Guid).size());
    wAttrs = std::max(wAttrs, FormatAttributes(row.Read.Attributes).size());
  }
  std::ostringstream t;
  t << Pad("NAME", wName) << "  " << Pad("GUID", wGuid) << "  " << Pad("ATTRIBUTES", wAttrs) << "  " << Pad("SIZE", 6)
    << "  SOURCE\n";
  for (const Row& row : rows) {
    json v;
    SetNameJson(&v, row.Name);
    v["guid"] = FormatGuid(row.Guid);
    v["namespace"] = GuidJson(row.Guid);
    if (row.Read.Status == EFI_SUCCESS) {
      v["attributes"] = row.Read.Attributes;
      v["attrs"] = FormatAttributes(row.Read.Attributes);
      v["size"] = row.Read.Data.size();
      const std::string source = Source(row.Name, row.Guid, row.Read.Attributes);
      v["source"] = source;
      t << Pad(NameForPeople(row.Name), wName) << "  " << Pad(GuidText(row.Guid), wGuid) << "  "
        << Pad(FormatAttributes(row.Read.Attributes), wAttrs) << "  " << Pad(Number(row.Read.Data.size()), 6) << "  "
        << source << "\n";
      if (r.Verbose && IsLoadOption(row.Name, row.Guid)) {
        // As the OS's boot manager tool shows it: '*' for an active option.
        const LoadOptionView lo = DecodeLoadOption(row.Read.Data);
        v["load_option"] = LoadOptionJson(lo);
        t << "    " << NameForPeople(row.Name) << ((lo.Attributes & 0x1) ? "* " : "  ")
          << NameForPeople(lo.Description) << "\t" << lo.DevicePath
          << (lo.Problem.empty() ? "" : "  [MALFORMED: " + lo.Problem + "]") << "\n";
      }
    } else {
      v["read_status"] = StatusName(row.Read.Status);
      t << Pad(NameForPeople(row.Name), wName) << "  " << Pad(GuidText(row.Guid), wGuid) << "  " << Pad("?", wAttrs) << "  "
        << StatusName(row.Read.Status) << "\n";
    }
    o.Json["variables"].push_back(v);
  }
  t << rows.size() << (rows.size() == 1 ? " variable\n" : " variables\n");
  o.Text = t.str();
  return o;
}

Outcome Executor::Get(const Request& r) {
  VariableRead v = m_.Get(r.Name, r.Guid);
  if (!v.Answered) return NoAnswer(r, Context(r));
  if (v.Status != EFI_SUCCESS) return Failure(r, v.Status, Context(r));
  Outcome o;
  if (!r.OutFile.empty()) {
    std::ofstream out(r.OutFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.Data.data()), static_cast<std::streamsize>(v.Data.size()));
    if (!out) {
      o.ExitCode = kExitImage;
      o.Status = EFI_ACCESS_DENIED;
      o.Error = Context(r) + ": cannot write " + r.OutFile;
      o.Json = ErrorJson(r, StatusName(EFI_ACCESS_DENIED), o.Error);
      return o;
    }
  }
  if (r.Raw) {
    o.HasRaw = true;
    o.Raw = v.Data;
    return o;
  }
  const DecodedData d = DecodeData(r.Name, r.Guid, v.Data);
  o.Json = Base(r, EFI_SUCCESS);
  SetNameJson(&o.Json, r.Name);
  o.Json["guid"] = FormatGuid(r.Guid);
  o.Json["namespace"] = GuidJson(r.Guid);
  o.Json["attributes"] = v.Attributes;
  o.Json["attrs"] = FormatAttributes(v.Attributes);
  o.Json["size"] = v.Data.size();
  o.Json["data"] = HexString(v.Data);
  o.Json["kind"] = DataKindName(d.Kind);
  if (d.Kind == DataKind::Ascii || d.Kind == DataKind::Ucs2) o.Json["text"] = d.Text;
  if (d.Kind == DataKind::U16List || d.Kind == DataKind::U16) o.Json["values"] = d.Values;
  if (!r.OutFile.empty()) o.Json["out"] = r.OutFile;
  const std::string source = Source(r.Name, r.Guid, v.Attributes);
  o.Json["source"] = source;
  std::string pointsAt;
  std::string malformed;
  if (const char* prefix = OrderPrefix(r.Name, r.Guid); prefix != nullptr && v.Data.size() % 2 != 0) {
    malformed = "an option list is u16 entries, and " + Bytes(v.Data.size()) + " is an odd size";
    o.Json["malformed"] = malformed;
  }
  if (const char* prefix = OrderPrefix(r.Name, r.Guid); prefix != nullptr && v.Data.size() % 2 == 0) {
    o.Json["entries"] = json::array();
    for (std::size_t i = 0; i + 1 < v.Data.size(); i += 2) {
      char option[32];
      std::snprintf(option, sizeof option, "%s%04X", prefix, v.Data[i] | (v.Data[i + 1] << 8));
      const std::u16string name(option, option + std::char_traits<char>::length(option));
      const VariableRead target = m_.Get(name, kGlobalNamespace);
      const bool exists = target.Answered && target.Status == EFI_SUCCESS;
      o.Json["entries"].push_back({{"name", option}, {"exists", exists}});
      pointsAt += (pointsAt.empty() ? "" : ", ") + std::string(option) + (exists ? "" : " (missing)");
    }
  }

  std::ostringstream t;
  t << "Name:        " << EscapeControls(r.NameText) << "\n"
    << "GUID:        " << GuidText(r.Guid) << "\n"
    << "Attributes:  " << Hex(v.Attributes, 8) << " " << FormatAttributes(v.Attributes) << "\n"
    << "Size:        " << v.Data.size() << (v.Data.size() == 1 ? " byte\n" : " bytes\n")
    << "Source:      " << SourceText(source) << "\n";
  if (!pointsAt.empty()) t << "Points at:   " << pointsAt << "\n";
  if (!malformed.empty()) t << "MALFORMED:   " << malformed << "\n";
  if (IsLoadOption(r.Name, r.Guid)) {
    const LoadOptionView lo = DecodeLoadOption(v.Data);
    o.Json["load_option"] = LoadOptionJson(lo);
    t << "Load option: " << LoadOptionAttributesText(lo.Attributes) << "\n"
      << "Description: " << NameForPeople(lo.Description) << "\n"
      << "Device path: " << lo.DevicePath << "\n";
    if (!lo.OptionalData.empty()) t << "Optional:    " << Bytes(lo.OptionalData.size()) << "\n";
    if (!lo.Problem.empty()) t << "MALFORMED:   " << lo.Problem << "\n";
  }
  switch (d.Kind) {
    case DataKind::Ascii: t << "ASCII:       \"" << d.Text << "\"\n"; break;
    case DataKind::Ucs2: t << "UCS-2:       \"" << d.Text << "\"\n"; break;
    case DataKind::U16List: t << "u16 list:    " << d.Text << "\n"; break;
    case DataKind::U16: t << "u16:         " << d.Text << "\n"; break;
    default: break;
  }
  if (!r.OutFile.empty()) {
    t << "Written to:  " << r.OutFile << "\n";
  } else {
    t << HexDump(v.Data);
  }
  o.Text = t.str();
  return o;
}

// For writes the driver turned down. A bare status has many possible causes, so ExplainRefusal
// looks at the machine and the request to find the rule that applies.
Outcome Executor::Refused(const Request& r, EFI_STATUS status) {
  Outcome o = Failure(r, status, Context(r) + (r.DryRun ? " (dry run)" : ""));
  // After a power cut the failure is returned without a rule, as the write was interrupted rather
  // than refused.
  if (m_.PowerLost()) return o;
  const Refusal why = ExplainRefusal(m_, r, status, facts_.Runtime);
  o.Reason = "reason [" + why.Rule + "]: " + why.Reason;
  o.Json["rule"] = why.Rule;
  o.Json["reason"] = why.Reason;
  if (r.DryRun) o.Json["dry_run"] = true;
  return o;
}

void Executor::AddDryRun(const Request& r, Outcome* o, std::uint64_t ops, std::uint64_t bytes, std::uint64_t erases,
                         bool compacts) {
  if (!r.DryRun) return;
  const std::uint64_t blocks = erases;
  o->Json["dry_run"] = true;
  o->Json["flash_operations"] = ops;
  o->Json["bytes_programmed"] = bytes;
  o->Json["compacts"] = compacts;
  o->Json["blocks_erased"] = blocks;
  std::ostringstream t;
  // "deleted X" reads "would delete X": the verb in its plain form.
  std::string did = o->Text.substr(0, o->Text.size() - 1);
  for (const auto& [past, plain] : {std::pair{"deleted ", "delete "}, std::pair{"appended ", "append "}})
    if (did.rfind(past, 0) == 0) did = plain + did.substr(std::strlen(past));
  t << "dry run: would " << did << "\n"
    << "  programs " << bytes << (bytes == 1 ? " byte" : " bytes") << " in " << ops
    << (ops == 1 ? " flash operation" : " flash operations") << "; "
    << (compacts ? "compacts the store, erasing " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks")
                 : std::string("fits without compacting") +
                       (blocks != 0 ? ", erasing " + std::to_string(blocks) + " block(s) of the superseded area" : ""))
    << "\n  nothing was saved\n";
  o->Text = t.str();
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

}  // namespace

Outcome Executor::Set(const Request& asked) {
  Request r = asked;
  if (asked.FromRecord) {
    std::string why;
    if (!FromOtherArea(m_, *asked.FromRecord, &r, &why)) return Failure(r, EFI_NOT_FOUND, Context(r) + ": " + why);
  }
  const std::uint64_t ops = m_.FlashOperations(), bytes = m_.FlashBytesProgrammed(), erases = m_.FlashErases();
  const Machine::CompactionMark mark = m_.MarkCompaction();
  sim::CommReply reply = m_.Set(r.Name, r.Guid, r.Attributes, r.Data);
  if (!reply.Answered) return NoAnswer(r, Context(r));
  if (EFI_ERROR(reply.Status)) return Refused(r, reply.Status);
  Outcome o;
  o.Json = Base(r, reply.Status);
  SetNameJson(&o.Json, r.Name);
  o.Json["guid"] = FormatGuid(r.Guid);
  o.Json["namespace"] = GuidJson(r.Guid);
  o.Json["attributes"] = r.Attributes;
  o.Json["attrs"] = FormatAttributes(r.Attributes);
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
    const VariableRead stored = m_.Get(r.Name, r.Guid);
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
  AddDryRun(r, &o, m_.FlashOperations() - ops, m_.FlashBytesProgrammed() - bytes, m_.FlashErases() - erases,
            m_.CompactedSince(mark));
  return o;
}

Outcome Executor::Delete(const Request& r) {
  const std::uint64_t ops = m_.FlashOperations(), bytes = m_.FlashBytesProgrammed(), erases = m_.FlashErases();
  const Machine::CompactionMark mark = m_.MarkCompaction();
  sim::CommReply reply = m_.Set(r.Name, r.Guid, 0, {});
  if (!reply.Answered) return NoAnswer(r, Context(r));
  if (EFI_ERROR(reply.Status)) return Refused(r, reply.Status);
  Outcome o;
  o.Json = Base(r, reply.Status);
  SetNameJson(&o.Json, r.Name);
  o.Json["guid"] = FormatGuid(r.Guid);
  o.Json["namespace"] = GuidJson(r.Guid);
  o.Text = "deleted " + EscapeControls(r.NameText) + " " + GuidText(r.Guid) + "\n";
  AddDryRun(r, &o, m_.FlashOperations() - ops, m_.FlashBytesProgrammed() - bytes, m_.FlashErases() - erases,
            m_.CompactedSince(mark));
  return o;
}

namespace {

json AreaJson(std::uint64_t offset, const AreaHeaderView& h) {
  json a;
  a["offset"] = offset;
  a["state"] = h.State;
  a["state_name"] = AreaStateName(h.State);
  a["volume"] = h.Volume;
  a["store_file"] = h.StoreFile;
  a["header_checksum_ok"] = h.ChecksumOk;
  return a;
}

// Shared by Info and Dump. The checksum is mentioned only when a volume header was found, since
// without one there is nothing it could apply to.
std::string AreaLine(std::uint64_t offset, const AreaHeaderView& h) {
  std::string s = Hex(offset, 8) + "  state " + Hex(h.State, 2) + " " + AreaStateName(h.State);
  if (!h.Volume)
    s += " (no firmware volume header)";
  else if (!h.ChecksumOk)
    s += " (header checksum wrong)";
  return s;
}

}  // namespace

Outcome Executor::Info(const Request& r) {
  StorageInfo nv = m_.Query(0x3);
  if (!nv.Answered) return NoAnswer(r, Context(r));
  if (nv.Status != EFI_SUCCESS) return Failure(r, nv.Status, Context(r) + " (QueryVariableInfo, non-volatile)");
  StorageInfo vol = m_.Query(0x2);
  if (!vol.Answered) return NoAnswer(r, Context(r));
  if (vol.Status != EFI_SUCCESS) return Failure(r, vol.Status, Context(r) + " (QueryVariableInfo, volatile)");

  const FlashLayout& layout = m_.Layout();
  const std::uint64_t current = m_.CurrentAreaOffset();
  const AreaView area = ReadArea(m_.CurrentArea());
  const StoreView& s = area.Store;

  Outcome o;
  json& j = o.Json = Base(r, EFI_SUCCESS);
  auto query = [](const StorageInfo& q) {
    json x;
    x["maximum_storage"] = q.MaximumStorage;
    x["remaining_storage"] = q.RemainingStorage;
    x["maximum_variable_size"] = q.MaximumVariableSize;
    return x;
  };
  j["nonvolatile"] = query(nv);
  j["volatile"] = query(vol);
  j["image"] = {{"path", facts_.ImagePath}, {"size", facts_.ImageSize}, {"flash_base", FlashBaseFor(facts_.ImageSize)}};
  j["runtime"] = facts_.Runtime;
  json& st = j["store"];
  st["areas"] = layout.BackupOffset ? 2 : 1;
  st["area_size"] = layout.AreaSize;
  st["layout"] = layout.How;
  st["current_area"] = AreaJson(current, area.Header);
  if (layout.BackupOffset) {
    const std::uint64_t other = current == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
    st["other_area"] = AreaJson(other, ReadAreaHeader(m_.Flash().subspan(other, layout.AreaSize)));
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
  t << "Image:         " << facts_.ImagePath << ", " << Hex(facts_.ImageSize) << " bytes at "
    << Hex(FlashBaseFor(facts_.ImageSize), 8) << (facts_.Runtime ? " (runtime)" : "") << "\n";
  t << "Store areas:   " << (layout.BackupOffset ? 2 : 1) << " of " << Hex(layout.AreaSize) << " bytes (" << layout.How
    << ")\n";
  t << "  in use:      " << AreaLine(current, area.Header) << "\n";
  if (layout.BackupOffset) {
    const std::uint64_t other = current == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
    t << "  other:       " << AreaLine(other, ReadAreaHeader(m_.Flash().subspan(other, layout.AreaSize))) << "\n";
  }
  t << "Non-volatile:  maximum " << nv.MaximumStorage << ", remaining " << nv.RemainingStorage
    << " (once compacted), largest new variable's data " << nv.MaximumVariableSize << "\n";
  t << "Volatile:      maximum " << vol.MaximumStorage << ", remaining " << vol.RemainingStorage
    << ", largest new variable's data " << vol.MaximumVariableSize << "\n";
  t << "               (QueryVariableInfo's figures; the largest data is for any GUID and a one-character name:\n"
    << "               a record holds at most 65534 bytes with its header (10), GUID index (1) or GUID (16),\n"
    << "               name (one byte a character below U+0100, else two, and its terminator) and data)\n";
  t << "Records:       " << s.Records.size() << " (" << s.Variables << " variables, " << s.DeletedRecords
    << " deleted, " << s.LinkRecords << " links, " << s.TornRecords << " torn), from " << Hex(s.FirstRecord) << " to "
    << Hex(s.WalkEnd) << "\n";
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

namespace {

// A deleted link reads "deleted" just like a deleted head; RecordJson uses the same words for
// "kind".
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
    j["namespace"] = r.GuidKnown ? GuidJson(r.Guid) : json(nullptr);
    j["guid_index"] = r.GuidIndex < 0 ? json(nullptr) : json(r.GuidIndex);
    j["attributes"] = r.Attributes;
    j["attrs"] = FormatAttributes(r.Attributes);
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

}  // namespace

Outcome Executor::Dump(const Request& r) {
  const std::span<const std::uint8_t> image = r.AsRead ? facts_.ImageAsRead : m_.Flash();
  const FlashLayout& layout = m_.Layout();
  std::uint64_t offset = CurrentAreaOffset(image, layout);
  if (r.Other) {
    if (!layout.BackupOffset) return Failure(r, EFI_NOT_FOUND, Context(r) + ": the store has only one area");
    offset = offset == layout.MainOffset ? *layout.BackupOffset : layout.MainOffset;
  }
  const std::span<const std::uint8_t> bytes = image.subspan(offset, layout.AreaSize);
  AreaView area = ReadArea(bytes);
  // The area the driver serves: every live variable the format gives no
  // reason against is asked of the driver itself.
  if (!r.AsRead && offset == m_.CurrentAreaOffset()) {
    for (RecordView& rec : area.Store.Records) {
      if (rec.Kind != RecordKind::Head || !rec.Live || !rec.GuidKnown || !rec.Unserved.empty()) continue;
      const VariableRead read = m_.Get(rec.Name, rec.Guid);
      if (!read.Answered) continue;
      const std::span<const std::uint8_t> data = area.Store.CurrentData(bytes, rec);
      if (read.Status == EFI_NOT_FOUND)
        rec.Unserved = "the driver does not find it (GetVariable answers EFI_NOT_FOUND)";
      else if (read.Status == EFI_SUCCESS && !std::equal(data.begin(), data.end(), read.Data.begin(), read.Data.end()))
        rec.Unserved = "the driver serves other data for it (" + std::to_string(read.Data.size()) + " bytes)";
    }
  }

  Outcome o;
  o.Json = Base(r, EFI_SUCCESS);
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
    if (erased != blocks && offset != m_.CurrentAreaOffset())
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

Outcome Executor::Reclaim(const Request& r) {
  const bool singleArea = !m_.Layout().BackupOffset;
  ReclaimResult res = RunReclaim(m_, r.Force, facts_.Runtime, [&] {
    // Said before anything is erased, so that a user who stops the run now
    // has lost nothing.
    if (!singleArea) return;
    std::fprintf(stderr,
                 "smmvar: warning: this store has one area: its compaction erases it in place, and a power cut or "
                 "crash before the rewrite ends loses the variables not yet rewritten\n");
    std::fflush(stderr);
  });
  if (m_.PowerLost()) {
    Outcome o;  // the caller reports the cut
    return o;
  }
  if (!res.Answered) return NoAnswer(r, Context(r));
  if (res.Status != EFI_SUCCESS) {
    Outcome o = Failure(r, res.Status, Context(r));
    o.Error = Context(r) + ": " + StatusName(res.Status) + ": " + res.Error;
    o.Json["error"] = o.Error;
    return o;
  }
  Outcome o;
  o.Json = Base(r, EFI_SUCCESS);
  o.Json["reclaimed"] = res.Reclaimed;
  o.Json["skipped"] = res.Skipped;
  if (res.Skipped) o.Json["skip_reason"] = res.SkipReason;
  o.Json["carrier_leftover"] = res.CarrierLeftover;
  o.Json["leftovers_deleted"] = json::array();
  for (const std::u16string& n : res.LeftoversDeleted) o.Json["leftovers_deleted"].push_back(Ucs2ToUtf8(n));
  if (res.Reclaimed) {
    o.Json["carrier"] = {{"name", Ucs2ToUtf8(res.CarrierName)}, {"guid", FormatGuid(res.CarrierGuid)}};
    o.Json["tool_carrier"] = res.ToolCarrier;
    o.Json["fillers"] = res.Fillers;
  }
  o.Json["before"] = {{"area", res.AreaBefore}, {"used", res.UsedBefore}, {"dead", res.DeadBefore}};
  o.Json["after"] = {{"area", res.AreaAfter}, {"used", res.UsedAfter}, {"dead", res.DeadAfter}};
  o.Json["flash_operations"] = res.FlashOperations;
  std::ostringstream t;
  if (!res.LeftoversDeleted.empty()) {
    t << "deleted what an interrupted reclaim left:";
    for (const std::u16string& n : res.LeftoversDeleted) t << " " << NameForPeople(n);
    t << "\n";
  }
  if (res.Skipped) {
    t << "nothing to reclaim: the store is compact: " << res.SkipReason << " (used " << res.UsedBefore << ", dead "
      << res.DeadBefore << "); --force compacts anyway\n";
  } else {
    t << "reclaimed: area " << Hex(res.AreaBefore, 8) << " -> " << Hex(res.AreaAfter, 8) << ", used " << res.UsedBefore
      << " -> " << res.UsedAfter << ", dead " << res.DeadBefore << " -> " << res.DeadAfter << "\n";
    t << "  carried by " << Ucs2ToUtf8(res.CarrierName) << " " << GuidText(res.CarrierGuid) << " with " << res.Fillers
      << (res.Fillers == 1 ? " filler, " : " fillers, ") << res.FlashOperations << " flash operations\n";
    if (res.ToolCarrier)
      t << "  the tool's carrier left its deleted record (" << res.CarrierLeftover
        << " bytes); the driver's own compaction at a later write removes it\n";
  }
  o.Text = t.str();
  return o;
}

}  // namespace smmvar
