// Power cuts at every flash mutation of whole-driver workloads, through the
// communication buffer: each cut point is run on a fresh copy of the flash,
// cut before, after or in the middle of its mutation (torn, seeded; all of it
// but one bit; all of it but its last byte), and the
// machine boots again over what the flash kept. Workloads that reclaim are
// also cut a second time at every mutation of the recovery (the first boot
// after the cut and its first write); those double cuts start from the array
// the first cut froze, which a boot reads as the replay would have left it.
//
// Size of the run: the default suite (./test) takes five torn seeds per
// mutation and the double cuts of every fourth first cut; with
// POWERCUT_EXHAUSTIVE=1 (scripts/powercut --exhaustive) it takes more seeds
// and every double cut. Each workload is split into shards, one CTest case
// each, so a parallel ctest spreads them over the cores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "powercut/driver_cut_harness.h"

namespace powercut {
namespace {

constexpr int kShards = 6;

bool Exhaustive() {
  const char* v = std::getenv("POWERCUT_EXHAUSTIVE");
  return v != nullptr && *v != '\0' && *v != '0';
}

struct Param {
  int WorkloadIndex;
  int Shard;
};

Workload MakeWorkload(int index) {
  switch (index) {
    case 0: return MixedWorkload(true);
    case 1: return MixedWorkload(false);
    case 2: return ReclaimWorkload(true, Exhaustive() ? 150 : 80);
    case 3: return ReclaimWorkload(false, Exhaustive() ? 150 : 80);
    case 4: return BigVariableWorkload(true);
    default: return BigVariableWorkload(false);
  }
}
constexpr int kWorkloads = 6;

std::vector<CutSpec> CutsAt(std::uint64_t k, int tornSeeds) {
  // Besides random tears, the two a random tear hardly ever makes: all of
  // the mutation but one bit, and all of it but its last byte.
  std::vector<CutSpec> cuts = {{k, sim::CutMode::Before, 0},
                               {k, sim::CutMode::After, 0},
                               {k, sim::CutMode::AllButOneBit, k},
                               {k, sim::CutMode::AllButLastByte, 0}};
  for (int s = 0; s < tornSeeds; ++s) cuts.push_back({k, sim::CutMode::Torn, k * 1000 + static_cast<std::uint64_t>(s)});
  return cuts;
}

struct Tally {
  std::uint64_t CutPoints = 0, DoubleCutPoints = 0, Boots = 0, Failing = 0, LossPoints = 0;
  std::map<std::string, std::vector<std::string>> LostWhere;  // variable -> cases
  std::vector<std::string> SingleCutLosses;  // first cuts alone that lost variables
  std::uint64_t StrictDiffers = 0;
  std::vector<std::string> StrictExamples;
};

void Account(const CaseResult& r, const std::string& where, Tally* t) {
  t->Boots += r.Boots;
  if (!r.Failures.empty()) {
    ++t->Failing;
    std::string text;
    for (const auto& f : r.Failures) text += f + "\n";
    if (Exhaustive()) text += "(an exhaustive-run case: re-run it with POWERCUT_EXHAUSTIVE=1 too)\n";
    ADD_FAILURE() << text;
  }
  if (r.StrictRuleDiffers) {
    ++t->StrictDiffers;
    if (t->StrictExamples.size() < 3) t->StrictExamples.push_back(where + ": " + r.StrictRuleNote);
  }
  if (!r.Lost.empty()) {
    ++t->LossPoints;
    if (where.find('/') == std::string::npos) t->SingleCutLosses.push_back(where);
    for (const auto& k : r.Lost) {
      auto& v = t->LostWhere[Describe(k)];
      if (v.size() < 6) v.push_back(where);
    }
  }
}

class WholeDriverPowerCut : public ::testing::TestWithParam<Param> {};

TEST_P(WholeDriverPowerCut, CutAtEveryMutation_AcknowledgedWritesKeptInFlightOldOrNew) {
  const Param param = GetParam();
  const DriverCutRunner runner(MakeWorkload(param.WorkloadIndex));
  const Workload& w = runner.Work();
  ASSERT_TRUE(runner.CleanRunOk()) << ::testing::PrintToString(runner.CleanFailures());
  ASSERT_GT(runner.CleanMutations(), 0u);

  const bool exhaustive = Exhaustive();
  const bool reclaims = w.Name.rfind("Mixed", 0) != 0;
  const int tornSeeds = exhaustive ? 8 : 5;
  Tally t;

  if (const char* only = std::getenv("POWERCUT_CASE")) {
    CutSpec first;
    std::optional<CutSpec> second;
    if (!ParseCase(only, w, &first, &second) || param.Shard != 0) GTEST_SKIP() << "POWERCUT_CASE names another case";
    const CaseResult r = runner.Run(first, second);
    Account(r, DescribeCase(w, first, second), &t);
    std::printf("[powercut] %s: boots %llu, recovery mutations %llu, lost %zu\n", DescribeCase(w, first, second).c_str(),
                static_cast<unsigned long long>(r.Boots), static_cast<unsigned long long>(r.RecoveryMutations),
                r.Lost.size());
    return;
  }

  std::uint64_t firstCuts = 0, tornLinks = 0;
  for (std::uint64_t k = 1 + param.Shard; k <= runner.CleanMutations(); k += kShards) {
    for (const CutSpec& c : CutsAt(k, tornSeeds)) {
      const CaseResult r = runner.Run(c, std::nullopt);
      ++t.CutPoints;
      Account(r, DescribeCase(w, c, std::nullopt), &t);
      if (!reclaims || !r.CutStruck) continue;
      // Double cuts: every fourth first cut by default, every one
      // exhaustively. A link torn by the first cut makes the recovery's
      // first write compact the store, the long recovery of any dirty tail
      // that other first cuts already cut through: by default every
      // sixteenth of those.
      const bool tornLink = runner.IsLinkProgram(k) && c.Mode != sim::CutMode::Before && c.Mode != sim::CutMode::After;
      if (!exhaustive && (tornLink ? ++tornLinks % 16 : ++firstCuts % 4) != 0) continue;
      for (std::uint64_t k2 = 1; k2 <= r.RecoveryMutations; ++k2) {
        for (const CutSpec& c2 : CutsAt(k2, 2)) {
          const CaseResult r2 = runner.Run(c, c2);
          ++t.DoubleCutPoints;
          Account(r2, DescribeCase(w, c, c2), &t);
        }
      }
    }
    if (t.Failing > 20) {
      ADD_FAILURE() << "more than 20 failing cut points; stopping this shard";
      break;
    }
  }
  std::printf("[powercut] %s shard %d/%d: mutations %llu, cut points %llu, double-cut points %llu, boots %llu, "
              "failing %llu, cut points that lost variables %llu\n",
              w.Name.c_str(), param.Shard, kShards, static_cast<unsigned long long>(runner.CleanMutations()),
              static_cast<unsigned long long>(t.CutPoints), static_cast<unsigned long long>(t.DoubleCutPoints),
              static_cast<unsigned long long>(t.Boots), static_cast<unsigned long long>(t.Failing),
              static_cast<unsigned long long>(t.LossPoints));
  std::printf("[powercut]   cut points where the Next-tested validity rule reads otherwise: %llu\n",
              static_cast<unsigned long long>(t.StrictDiffers));
  for (const auto& ex : t.StrictExamples) std::printf("[powercut]     e.g. %s\n", ex.c_str());
  if (!t.SingleCutLosses.empty()) {
    std::string list;
    for (const auto& c : t.SingleCutLosses) list += " " + c;
    std::printf("[powercut]   single cuts that lost variables:%s\n", list.c_str());
  }
  for (const auto& [var, cases] : t.LostWhere) {
    std::string list;
    for (const auto& c : cases) list += " " + c;
    std::printf("[powercut]   lost %s at%s%s\n", var.c_str(), list.c_str(), cases.size() == 6 ? " ..." : "");
  }
  if (w.TwoAreas) {
    EXPECT_EQ(t.LossPoints, 0u) << "a two-area store lost variables";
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
    const CaseResult alone = reusing.Run(sample.First, std::nullopt);
    ASSERT_TRUE(alone.CutStruck) << DescribeCase(sample.W, sample.First, std::nullopt);
    for (std::uint64_t k2 = 1; k2 <= alone.RecoveryMutations; ++k2) {
      for (const CutSpec& c2 : CutsAt(k2, 2)) {
        const std::string where = DescribeCase(sample.W, sample.First, c2);
        const CaseResult a = replaying.Run(sample.First, c2);
        // A fresh first cut in between leaves the replaying runner without a
        // record of this one, so every one of its runs replays.
        replaying.Run({1, sim::CutMode::Before, 0}, std::nullopt);
        const CaseResult b = reusing.Run(sample.First, c2);
        EXPECT_EQ(a.Failures, b.Failures) << where;
        EXPECT_EQ(a.Lost, b.Lost) << where;
        EXPECT_EQ(a.RecoveryMutations, b.RecoveryMutations) << where;
        EXPECT_EQ(a.StrictRuleDiffers, b.StrictRuleDiffers) << where;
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
                           return MakeWorkload(info.param.WorkloadIndex).Name + "_shard" +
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
      const CaseResult r = runner.RunFault(fault, &hit);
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
                         [](const ::testing::TestParamInfo<int>& info) { return MakeWorkload(info.param).Name; });

}  // namespace
}  // namespace powercut
