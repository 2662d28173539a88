// `delete`: a SetVariable of no data and attributes 0; a refusal names the
// rule; --dry-run reports what the deletion programs and saves nothing.
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/commands/write_answer.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

class DeleteCommand : public Command {
 public:
  bool Writes(const Request& r) const override { return !r.DryRun; }

  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
    const FlashCounters before = FlashCounters::Of(m);
    sim::CommReply reply = m.Set(r.Name, r.Guid, 0, {});
    if (!reply.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (EFI_ERROR(reply.Status)) return RefusedWrite(m, session.Global().Runtime, r, reply.Status);
    Outcome o;
    o.Json = AnswerJson(r, reply.Status);
    SetVariableJson(&o.Json, r.Name, r.Guid);
    o.Text = "deleted " + EscapeControls(r.NameText) + " " + GuidText(r.Guid) + "\n";
    AddDryRun(r, m, before, &o);
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeDeleteCommand() { return std::make_unique<DeleteCommand>(); }

}  // namespace smmvar
