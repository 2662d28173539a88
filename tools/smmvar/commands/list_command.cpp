// `list`: every variable in GetNextVariableName's order, with its GUID,
// attributes, size and where its value comes from; --verbose decodes each
// load option as the OS's boot manager tool shows it.
#include <algorithm>
#include <set>
#include <sstream>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/commands/variable_read.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

using nlohmann::json;

class ListCommand : public Command {
 public:
  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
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
      NextName n = m.Next(&name, &guid);
      if (!n.Answered) return NoAnswerOutcome(r, RequestContext(r));
      if (n.Status == EFI_NOT_FOUND) break;
      if (n.Status != EFI_SUCCESS) return FailedOutcome(r, n.Status, RequestContext(r) + " (GetNextVariableName)");
      if (!seen.insert({name, FormatGuid(guid)}).second)
        return FailedOutcome(r, EFI_ABORTED,
                             RequestContext(r) + ": GetNextVariableName returned " + NameForPeople(name) + " twice");
      rows.push_back({name, guid, m.Get(name, guid)});
      if (!rows.back().Read.Answered) return NoAnswerOutcome(r, RequestContext(r));
    }

    Outcome o;
    o.Json = AnswerJson(r, EFI_SUCCESS);
    o.Json["variables"] = json::array();
    std::size_t wName = 4, wGuid = 4, wAttrs = 10;
    for (const Row& row : rows) {
      wName = std::max(wName, NameForPeople(row.Name).size());
      wGuid = std::max(wGuid, GuidText(row.Guid).size());
      wAttrs = std::max(wAttrs, FormatAttributes(row.Read.Attributes).size());
    }
    std::ostringstream t;
    t << Pad("NAME", wName) << "  " << Pad("GUID", wGuid) << "  " << Pad("ATTRIBUTES", wAttrs) << "  "
      << Pad("SIZE", 6) << "  SOURCE\n";
    for (const Row& row : rows) {
      json v;
      SetVariableJson(&v, row.Name, row.Guid);
      if (row.Read.Status == EFI_SUCCESS) {
        SetAttributesJson(&v, row.Read.Attributes);
        v["size"] = row.Read.Data.size();
        const std::string source = ValueSource(m, row.Name, row.Guid, row.Read.Attributes);
        v["source"] = source;
        t << Pad(NameForPeople(row.Name), wName) << "  " << Pad(GuidText(row.Guid), wGuid) << "  "
          << Pad(FormatAttributes(row.Read.Attributes), wAttrs) << "  " << Pad(std::to_string(row.Read.Data.size()), 6)
          << "  " << source << "\n";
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
        t << Pad(NameForPeople(row.Name), wName) << "  " << Pad(GuidText(row.Guid), wGuid) << "  " << Pad("?", wAttrs)
          << "  " << StatusName(row.Read.Status) << "\n";
      }
      o.Json["variables"].push_back(v);
    }
    t << rows.size() << (rows.size() == 1 ? " variable\n" : " variables\n");
    o.Text = t.str();
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() { return std::make_unique<ListCommand>(); }

}  // namespace smmvar
