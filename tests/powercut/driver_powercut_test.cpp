// Power cuts at every flash mutation of whole-driver workloads, through the
// communication buffer: each cut point is run on a fresh copy of the flash,
// cut before, after or in the middle of its mutation (torn, seeded; all of it
// but one bit; all of it but its last byte), and the machine boots again over
// what the flash kept. Workloads that compact are also cut a second time at
// every mutation of the recovery (the first boot after the cut and its first
// write); those double cuts start from the array the first cut froze, which a
// boot reads as the replay would have left it.
//
// How many cuts, and which first cuts are cut again, is the runner's plan
// (cut_runner.h): the default one in ./test, the exhaustive one in
// scripts/powercut --exhaustive. Each workload is split into shards, one
// CTest case each, so a parallel ctest spreads them over the cores.
#include <gtest/gtest.h>

#include <string>

#include "powercut/cut_runner.h"
#include "powercut/driver_cut_harness.h"

namespace powercut {
namespace {

constexpr int kShards = 6;

struct Param {
  int WorkloadIndex;
  int Shard;
};

Workload MakeWorkload(int index, const CutPlan& plan = ActivePlan()) {
  const int rounds = plan.LongWorkloads ? 150 : 80;
  switch (index) {
    case 0: return MixedWorkload(true);
    case 1: return MixedWorkload(false);
    case 2: return ReclaimWorkload(true, rounds);
    case 3: return ReclaimWorkload(false, rounds);
    case 4: return BigVariableWorkload(true);
    default: return BigVariableWorkload(false);
  }
}
constexpr int kWorkloads = 6;

// Besides random tears (five at a first cut, two at a second), the two a
// random tear hardly ever makes: all of the mutation but one bit, and all of
// it but its last byte. Every point tears with seeds of its own.
const std::vector<CutKind> kFixedCuts = {{sim::CutMode::Before},
                                         {sim::CutMode::After},
                                         {sim::CutMode::AllButOneBit, 0, 1},
                                         {sim::CutMode::AllButLastByte}};
const TearSet kFirstCuts = Join(kFixedCuts, TornSeeds(5, 0, 1000));
const TearSet kSecondCuts = Join(kFixedCuts, TornSeeds(2, 0, 1000));

SweepNeeds NeedsOf(const Workload& w) {
  return {.FirstCuts = kFirstCuts, .Compacts = w.Compacts, .SecondCuts = kSecondCuts, .SingleArea = !w.TwoAreas};
}

class WholeDriverPowerCut : public ::testing::TestWithParam<Param> {};

// Double cuts: by default every fourth first cut of a compacting workload, and
// every sixteenth of those that tear a chain link (the recovery's first write
// then compacts the store, the long recovery of any dirty tail that other
// first cuts already cut through); exhaustively every one.
TEST_P(WholeDriverPowerCut, CutAtEveryMutation_AcknowledgedWritesKeptInFlightOldOrNew) {
  const Param param = GetParam();
  const CutPlan& plan = ActivePlan();
  const DriverCutRunner runner(MakeWorkload(param.WorkloadIndex, plan));
  const Workload& w = runner.Work();
  ASSERT_TRUE(runner.CleanRunOk()) << ::testing::PrintToString(runner.CleanFailures());
  ASSERT_GT(runner.CleanMutations(), 0u);

  CutSweep sweep(w.Name, NeedsOf(w), plan, param.Shard, kShards);
  const bool whole = sweep.Run(runner.Mutations(), [&](const CutSpec& first, const std::optional<CutSpec>& second,
                                                       CaseRecord* out) { *out = runner.Run(first, second); });
  if (whole && w.TwoAreas) {
    EXPECT_EQ(sweep.Tally().LossPoints(), 0u) << "a two-area store lost variables";
  }
}

// Double cuts start from the array their first cut froze (run alone just
// before) instead of replaying the boot and the steps up to it: the same
// outcome, one boot fewer. Checked on first cuts whose double cuts lose
// variables (a single-area store) or switch areas.
TEST(WholeDriverPowerCutHarness, DoubleCutFromFrozenArray_SameOutcomeAsReplayingTheFirstCut) {
  struct Sample {
    Workload W;
    CutSpec First;
  };
  const Sample samples[] = {{ReclaimWorkload(false, 80), {133, sim::CutMode::After, 0}},
                            {BigVariableWorkload(false), {29, sim::CutMode::Torn, 29001}},
                            {ReclaimWorkload(true, 80), {57, sim::CutMode::Torn, 57001}}};
  std::uint64_t compared = 0, losing = 0;
  for (const Sample& sample : samples) {
    const DriverCutRunner replaying(sample.W);
    const DriverCutRunner reusing(sample.W);
    const CutSweep sweep(sample.W.Name, NeedsOf(sample.W), kDefaultPlan);
    const CaseRecord alone = reusing.Run(sample.First, std::nullopt);
    ASSERT_TRUE(alone.Struck) << DescribeCase(sample.W.Name, sample.First, std::nullopt);
    for (std::uint64_t k2 = 1; k2 <= alone.RecoveryMutations; ++k2) {
      for (const CutSpec& c2 : sweep.SecondCutsAt(k2)) {
        const std::string where = DescribeCase(sample.W.Name, sample.First, c2);
        const CaseRecord a = replaying.Run(sample.First, c2);
        // A fresh first cut in between leaves the replaying runner without a
        // record of this one, so every one of its runs replays.
        replaying.Run({1, sim::CutMode::Before, 0}, std::nullopt);
        const CaseRecord b = reusing.Run(sample.First, c2);
        EXPECT_EQ(a.Failures, b.Failures) << where;
        EXPECT_EQ(a.Lost, b.Lost) << where;
        EXPECT_EQ(a.RecoveryMutations, b.RecoveryMutations) << where;
        EXPECT_EQ(a.StrictRuleNote.has_value(), b.StrictRuleNote.has_value()) << where;
        EXPECT_EQ(a.Boots, b.Boots + 1) << where;
        ++compared;
        losing += a.Lost.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(compared, 20u);
  EXPECT_GT(losing, 0u) << "no sample lost variables: the comparison says little about the recovery";
}

std::vector<Param> AllParams() {
  std::vector<Param> v;
  for (int i = 0; i < kWorkloads; ++i)
    for (int s = 0; s < kShards; ++s) v.push_back({i, s});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Shards, WholeDriverPowerCut, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return MakeWorkload(info.param.WorkloadIndex, kDefaultPlan).Name + "_shard" +
                                  std::to_string(info.param.Shard);
                         });

}  // namespace
}  // namespace powercut

namespace powercut {
namespace {

struct FaultKind {
  const char* What;
  bool Persistent;
  sim::FaultPartial Partial;
  std::uint64_t PartialBytes;
};

// Every mutation of the workload fails in turn: once or from there on, with
// nothing, a prefix or a random part of its bits reaching the array.
class WholeDriverFlashFault : public ::testing::TestWithParam<int> {};

TEST_P(WholeDriverFlashFault, NthMutationFails_ErrorOrSuccessAndRebootReadsWhatTheDriverRead) {
  const DriverCutRunner runner(MakeWorkload(GetParam()));
  ASSERT_TRUE(runner.CleanRunOk()) << ::testing::PrintToString(runner.CleanFailures());
  const FaultKind kinds[] = {
      {"once", false, sim::FaultPartial::None, 0},
      {"once, first 2 bytes", false, sim::FaultPartial::FirstBytes, 2},
      {"once, random bits", false, sim::FaultPartial::RandomBits, 0},
      {"persistent", true, sim::FaultPartial::None, 0},
      {"persistent, first 2 bytes", true, sim::FaultPartial::FirstBytes, 2},
      // Every byte lands and the device still reports a failure: the write
      // may have completed, and the driver must cope with either outcome.
      {"once, every byte", false, sim::FaultPartial::FirstBytes, ~0ULL},
  };
  std::uint64_t cases = 0, struck = 0, failing = 0;
  for (std::uint64_t n = 1; n <= runner.CleanMutations(); ++n) {
    for (const FaultKind& k : kinds) {
      sim::FlashFault fault;
      fault.Kinds = sim::kMutatingOps;
      fault.Nth = n;
      fault.Persistent = k.Persistent;
      fault.Partial = k.Partial;
      fault.PartialBytes = k.PartialBytes;
      fault.Seed = n;
      bool hit = false;
      const CaseRecord r = runner.RunFault(fault, &hit);
      ++cases;
      struck += hit ? 1 : 0;
      if (!r.Failures.empty()) {
        ++failing;
        std::string text = runner.Work().Name + ": mutation " + std::to_string(n) + " fails " + k.What + "\n";
        for (const auto& f : r.Failures) text += f + "\n";
        ADD_FAILURE() << text;
        if (failing > 10) return;
      }
    }
  }
  std::printf("[powercut] %s flash faults: %llu cases, %llu struck, %llu failing\n", runner.Work().Name.c_str(),
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(struck),
              static_cast<unsigned long long>(failing));
  EXPECT_GT(struck, 0u);
}

// The mixed workload on both store forms, and the large variables that
// reclaim on a two-area store.
INSTANTIATE_TEST_SUITE_P(Workloads, WholeDriverFlashFault, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return MakeWorkload(info.param, kDefaultPlan).Name;
                         });

}  // namespace
}  // namespace powercut
