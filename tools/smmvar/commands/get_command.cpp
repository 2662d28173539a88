// `get`: one variable's data as a hex dump with what it decodes to (text,
// u16 values, a load option, the options an order list points at), or as it
// is (--raw, --out).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/commands/variable_read.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

namespace {

using nlohmann::json;

const char* SourceText(const std::string& source) {
  if (source == "override") return "the store, overriding a default";
  if (source == "default") return "a defaults image only (a write overrides it)";
  if (source == "volatile") return "the volatile store (this boot only)";
  return "the store";
}

// BootOrder-like variables: the load options their u16 entries point at.
const char* OrderPrefix(const std::u16string& name, const EFI_GUID& guid) {
  if (!(guid == kGlobalNamespace)) return nullptr;
  if (name == u"BootOrder" || name == u"BootNext") return "Boot";
  if (name == u"DriverOrder") return "Driver";
  if (name == u"SysPrepOrder") return "SysPrep";
  return nullptr;
}

class GetCommand : public Command {
 public:
  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
    VariableRead v = m.Get(r.Name, r.Guid);
    if (!v.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (v.Status != EFI_SUCCESS) return FailedOutcome(r, v.Status, RequestContext(r));
    Outcome o;
    if (!r.OutFile.empty()) {
      std::ofstream out(r.OutFile, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(v.Data.data()), static_cast<std::streamsize>(v.Data.size()));
      if (!out) {
        o.ExitCode = kExitImage;
        o.Status = EFI_ACCESS_DENIED;
        o.Error = RequestContext(r) + ": cannot write " + r.OutFile;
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
    o.Json = AnswerJson(r, EFI_SUCCESS);
    SetVariableJson(&o.Json, r.Name, r.Guid);
    SetAttributesJson(&o.Json, v.Attributes);
    o.Json["size"] = v.Data.size();
    o.Json["data"] = HexString(v.Data);
    o.Json["kind"] = DataKindName(d.Kind);
    if (d.Kind == DataKind::Ascii || d.Kind == DataKind::Ucs2) o.Json["text"] = d.Text;
    if (d.Kind == DataKind::U16List || d.Kind == DataKind::U16) o.Json["values"] = d.Values;
    if (!r.OutFile.empty()) o.Json["out"] = r.OutFile;
    const std::string source = ValueSource(m, r.Name, r.Guid, v.Attributes);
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
        const VariableRead target = m.Get(name, kGlobalNamespace);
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
};

}  // namespace

std::unique_ptr<Command> MakeGetCommand() { return std::make_unique<GetCommand>(); }

}  // namespace smmvar
