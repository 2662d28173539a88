// `reclaim`: the store compacted now, through the driver's own reclaim
// (reclaim.h); a store already compact is left alone unless --force.
#include <cstdio>
#include <sstream>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/reclaim.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

class ReclaimCommand : public Command {
 public:
  bool Writes(const Request&) const override { return true; }

  Outcome Run(Session& session, const Request& r) override {
    Machine& m = session.Booted();
    const bool singleArea = !m.Layout().BackupOffset;
    ReclaimResult res = RunReclaim(m, r.Force, session.Global().Runtime, [&] {
      // Said before anything is erased, so that a user who stops the run now
      // has lost nothing.
      if (!singleArea) return;
      std::fprintf(stderr,
                   "smmvar: warning: this store has one area: its compaction erases it in place, and a power cut or "
                   "crash before the rewrite ends loses the variables not yet rewritten\n");
      std::fflush(stderr);
    });
    if (m.PowerLost()) return Outcome{};  // the session reports the cut
    if (!res.Answered) return NoAnswerOutcome(r, RequestContext(r));
    if (res.Status != EFI_SUCCESS) {
      Outcome o = FailedOutcome(r, res.Status, RequestContext(r));
      o.Error = RequestContext(r) + ": " + StatusName(res.Status) + ": " + res.Error;
      o.Json["error"] = o.Error;
      return o;
    }
    Outcome o;
    o.Json = AnswerJson(r, EFI_SUCCESS);
    o.Json["reclaimed"] = res.Reclaimed;
    o.Json["skipped"] = res.Skipped;
    if (res.Skipped) o.Json["skip_reason"] = res.SkipReason;
    o.Json["carrier_leftover"] = res.CarrierLeftover;
    o.Json["leftovers_deleted"] = nlohmann::json::array();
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
      t << "reclaimed: area " << Hex(res.AreaBefore, 8) << " -> " << Hex(res.AreaAfter, 8) << ", used "
        << res.UsedBefore << " -> " << res.UsedAfter << ", dead " << res.DeadBefore << " -> " << res.DeadAfter << "\n";
      t << "  carried by " << Ucs2ToUtf8(res.CarrierName) << " " << GuidText(res.CarrierGuid) << " with "
        << res.Fillers << (res.Fillers == 1 ? " filler, " : " fillers, ") << res.FlashOperations
        << " flash operations\n";
      if (res.ToolCarrier)
        t << "  the tool's carrier left its deleted record (" << res.CarrierLeftover
          << " bytes); the driver's own compaction at a later write removes it\n";
    }
    o.Text = t.str();
    return o;
  }
};

}  // namespace

std::unique_ptr<Command> MakeReclaimCommand() { return std::make_unique<ReclaimCommand>(); }

}  // namespace smmvar
