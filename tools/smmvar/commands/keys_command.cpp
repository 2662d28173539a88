// `keys`: the Secure Boot mode and every list of PK, KEK, db, dbx, dbt and
// dbr, read and rendered by keys_report.h.
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/keys_report.h"
#include "tools/smmvar/session.h"

namespace smmvar {

namespace {

class KeysCommand : public Command {
 public:
  Outcome Run(Session& session, const Request& r) override {
    KeysReport keys;
    if (!ReadKeysReport(session.Booted(), &keys)) return NoAnswerOutcome(r, RequestContext(r));
    Outcome o;
    o.Json = AnswerJson(r, EFI_SUCCESS);
    o.Json.update(KeysJson(keys));
    o.Text = KeysText(keys);
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeKeysCommand() { return std::make_unique<KeysCommand>(); }

}  // namespace smmvar
