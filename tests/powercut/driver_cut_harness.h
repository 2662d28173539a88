// Power cuts through the whole driver: a workload of requests sent through
// the communication buffer, a clean run that numbers its flash mutations, and
// runs that cut power at one of them (and optionally again during the
// recovery), boot again over the frozen array and check the store with the
// independent reader and through the driver's own services.
//
// The cuts themselves are scheduled by the power-cut runner (cut_runner.h).
// With POWERCUT_IMAGE_DIR set, a failing case writes the flash as the cut
// left it (and as the final check saw it) to that folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "powercut/cut_runner.h"
#include "powercut/independent_reader.h"
#include "sim/platform.h"

namespace powercut {

using Bytes = std::vector<std::uint8_t>;

enum class StepKind { Set, Append, Delete };

struct Step {
  StepKind Kind = StepKind::Set;
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0x07;  // without APPEND_WRITE; Append adds it
  Bytes Data;
};

struct Workload {
  std::string Name;
  bool TwoAreas = true;
  std::uint32_t AreaSize = 0x10000;
  std::vector<Step> Steps;
  // The board's firmware volume carries the built-in defaults file: the first
  // boot stores its images, and their variables are served behind the store.
  bool Defaults = false;
  // Its writes fill the store until it compacts.
  bool Compacts = false;
};

struct FirstCutRecord;

class DriverCutRunner {
 public:
  explicit DriverCutRunner(const Workload& workload);
  ~DriverCutRunner();

  // The formatted flash after a first boot, and the clean run's numbers.
  const Workload& Work() const { return work_; }
  std::uint64_t CleanMutations() const { return cleanMutations_; }
  // Mutation numbers (counted from the workload's first boot) at which a
  // step begins; StepAt maps a cut point to the step it strikes.
  std::size_t StepAt(std::uint64_t k) const;
  // The clean run's mutations, mutation k at [k - 1]: which operation, and
  // whether it programs a chain link (the three Next bytes of an update).
  const std::vector<Mutation>& Mutations() const { return mutations_; }
  bool CleanRunOk() const { return cleanFailures_.empty(); }
  const std::vector<std::string>& CleanFailures() const { return cleanFailures_; }
  // Flash operations of the clean run, by kind, for the report.
  std::uint64_t CleanErases() const { return cleanErases_; }

  // One case. Failures are the violations of the power-safety contract;
  // Lost are variables that came back absent where that is the known price
  // of a single-area rewrite; RecoveryMutations are those of the segment
  // after the first cut (the boot and the first write); StrictRuleNote says
  // how the flash read by the validity rule as written (Next tested)
  // differs from the driver's reading at some boot of this case.
  // A double cut whose first cut is the last one run alone starts from the
  // array that run froze.
  CaseRecord Run(const CutSpec& first, const std::optional<CutSpec>& second) const;
  // The workload with a flash fault armed after the first boot: every
  // request answers success or an error that leaves the old or the new
  // value; a fault that fails once leaves the later requests working; a
  // reboot (fault cleared) reads what the running driver read. Struck says
  // whether the fault hit at all.
  CaseRecord RunFault(const sim::FlashFault& fault, bool* struck) const;

  sim::PlatformConfig Config() const;

 private:
  Workload work_;
  Bytes base_;       // the flash after the formatting boot
  VarMap baseline_;  // what that boot left (the driver's own variables)
  std::uint64_t cleanMutations_ = 0;
  std::uint64_t cleanErases_ = 0;
  std::vector<std::uint64_t> stepStart_;  // mutations before step i began (index Steps.size(): the end)
  std::vector<Mutation> mutations_;
  std::vector<std::string> cleanFailures_;
  VarMap defaults_;  // the standard defaults image's variables, when the workload has one
  mutable std::unique_ptr<FirstCutRecord> firstCut_;  // the last first cut that struck
};

// Workloads of the suite.
Workload MixedWorkload(bool twoAreas);     // every kind of request once or more, no reclaim
Workload ReclaimWorkload(bool twoAreas, int rounds);  // enough writes to reclaim several times (80 rounds: twice)
Workload BigVariableWorkload(bool twoAreas);  // large variables grow and shrink across reclaims

}  // namespace powercut
