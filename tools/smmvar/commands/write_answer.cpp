#include "tools/smmvar/commands/write_answer.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "tools/smmvar/refusal.h"

namespace smmvar {

Outcome RefusedWrite(Machine& m, bool runtime, const Request& r, EFI_STATUS status) {
  Outcome o = FailedOutcome(r, status, RequestContext(r) + (r.DryRun ? " (dry run)" : ""));
  if (m.PowerLost()) return o;
  const Refusal why = ExplainRefusal(m, r, status, runtime);
  o.Reason = "reason [" + why.Rule + "]: " + why.Reason;
  o.Json["rule"] = why.Rule;
  o.Json["reason"] = why.Reason;
  if (r.DryRun) o.Json["dry_run"] = true;
  return o;
}

FlashCounters FlashCounters::Of(const Machine& m) {
  return {m.FlashOperations(), m.FlashBytesProgrammed(), m.FlashErases(), m.MarkCompaction()};
}

void AddDryRun(const Request& r, const Machine& m, const FlashCounters& before, Outcome* o) {
  if (!r.DryRun) return;
  const std::uint64_t ops = m.FlashOperations() - before.Operations;
  const std::uint64_t bytes = m.FlashBytesProgrammed() - before.BytesProgrammed;
  const std::uint64_t blocks = m.FlashErases() - before.Erases;
  const bool compacts = m.CompactedSince(before.Compaction);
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

}  // namespace smmvar
