// The power-cut runner: every sweep that cuts power at the flash mutations of
// some work goes through it.
//
// - A plan says how densely to cut: "default" (./test, scripts/powercut) or
//   "exhaustive" (scripts/powercut --exhaustive), chosen by POWERCUT_PLAN.
//   The exhaustive plan adds torn seeds, more all-but-one-bit tears and more
//   torn erases at every point, double-cuts every recovery and lengthens the
//   workloads that compact.
// - A sweep says what it needs, as data (SweepNeeds): the tears it takes at
//   each point, whether its writes compact the store (then the recovery
//   after a first cut is cut again), whether its store has a single area
//   (then a cut may lose variables: counted, not failed).
// - The sweep (CutSweep) walks the points of its shard, asks the plan which
//   cuts to make and which first cuts to cut again, runs each case through
//   the function the test gives it, and tallies and reports the figures as
//   "[powercut] <sweep> shard i/n: ..." lines, which scripts/powercut sums
//   (scripts/powercut_summary.awk).
//
// Re-running one case: POWERCUT_CASE="<sweep>:<k>:<mode>:<seed>" (a double
// cut appends "/<k2>:<mode2>:<seed2>"); the mode is a letter of CutModeLetter.
//
// Header-only, so that a sweep in any test folder can use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/flash/nor_flash.h"

namespace powercut {

// --- Cuts -------------------------------------------------------------------------

struct CutSpec {
  std::uint64_t K = 0;  // the mutation, counted from the start of the sweep's work (1 = the first)
  sim::CutMode Mode = sim::CutMode::Before;
  std::uint64_t Seed = 0;
};

inline const char* CutModeName(sim::CutMode m) {
  switch (m) {
    case sim::CutMode::Before: return "Before";
    case sim::CutMode::After: return "After";
    case sim::CutMode::Torn: return "Torn";
    case sim::CutMode::AllButOneBit: return "AllButOneBit";
    case sim::CutMode::AllButLastByte: return "AllButLastByte";
  }
  return "?";
}

// The letter of a mode in a case's name.
inline char CutModeLetter(sim::CutMode m) {
  switch (m) {
    case sim::CutMode::Before: return 'B';
    case sim::CutMode::After: return 'A';
    case sim::CutMode::Torn: return 'T';
    case sim::CutMode::AllButOneBit: return 'O';
    case sim::CutMode::AllButLastByte: return 'L';
  }
  return '?';
}

inline std::string DescribeCut(const CutSpec& c) {
  return std::to_string(c.K) + ":" + CutModeLetter(c.Mode) + ":" + std::to_string(c.Seed);
}

inline std::string DescribeCase(const std::string& sweep, const CutSpec& first, const std::optional<CutSpec>& second) {
  std::string s = sweep + ":" + DescribeCut(first);
  if (second) s += "/" + DescribeCut(*second);
  return s;
}

inline bool ParseCut(const std::string& text, CutSpec* c) {
  unsigned long long k = 0, seed = 0;
  char mode = 0, end = 0;
  if (std::sscanf(text.c_str(), "%llu:%c:%llu%c", &k, &mode, &seed, &end) != 3) return false;
  for (sim::CutMode m : {sim::CutMode::Before, sim::CutMode::After, sim::CutMode::Torn, sim::CutMode::AllButOneBit,
                         sim::CutMode::AllButLastByte}) {
    if (CutModeLetter(m) == mode) {
      *c = {k, m, seed};
      return true;
    }
  }
  return false;
}

// Parses the POWERCUT_CASE syntax; false when it does not name a case of this sweep.
inline bool ParseCase(const std::string& text, const std::string& sweep, CutSpec* first,
                      std::optional<CutSpec>* second) {
  if (text.compare(0, sweep.size() + 1, sweep + ":") != 0) return false;
  const std::string rest = text.substr(sweep.size() + 1);
  const std::size_t slash = rest.find('/');
  if (!ParseCut(rest.substr(0, slash), first)) return false;
  second->reset();
  if (slash != std::string::npos) {
    CutSpec c;
    if (!ParseCut(rest.substr(slash + 1), &c)) return false;
    *second = c;
  }
  return true;
}

// One way to cut a point: a mode and its seed, k * SeedPerPoint + Seed at
// point k (SeedPerPoint 0: the same seed at every point).
struct CutKind {
  sim::CutMode Mode = sim::CutMode::Before;
  std::uint64_t Seed = 0;
  std::uint64_t SeedPerPoint = 0;
};

// The cuts a sweep takes at each of its points, in this order.
struct TearSet {
  std::vector<CutKind> AtEach;
  std::vector<CutKind> AtErase;  // besides, where the mutation is an erase (the seed picks the torn block)
};

// n random tears with seeds k * perPoint + first, + first + 1, ...
inline std::vector<CutKind> TornSeeds(int n, std::uint64_t first, std::uint64_t perPoint = 0) {
  std::vector<CutKind> v;
  for (int i = 0; i < n; ++i) v.push_back({sim::CutMode::Torn, first + static_cast<std::uint64_t>(i), perPoint});
  return v;
}
inline TearSet Join(std::vector<CutKind> a, const std::vector<CutKind>& b, std::vector<CutKind> atErase = {}) {
  a.insert(a.end(), b.begin(), b.end());
  return {std::move(a), std::move(atErase)};
}

// What a mutation of the sweep's work is, as far as the plan cares.
struct Mutation {
  sim::FlashOp Op = sim::FlashOp::Program;
  bool ChainLink = false;  // a program of a chain link's Next bytes: torn, the recovery compacts the store
};

// What a sweep needs from the runner.
struct SweepNeeds {
  TearSet FirstCuts;
  // Its writes compact the store: each first cut that struck may be cut
  // again at every mutation of its recovery (the plan says which), with
  // these tears.
  bool Compacts = false;
  TearSet SecondCuts;
  // A single-area store: a cut in the in-place rewrite may lose variables;
  // the sweep counts the cut points that did.
  bool SingleArea = false;
};

// --- Plans ------------------------------------------------------------------------

struct CutPlan {
  const char* Name;
  // Added to each sweep's first cuts at every point: torn seeds after its
  // last ones, all-but-one-bit tears that keep other bits, torn erases.
  int MoreTornSeeds = 0;
  int MoreOneBitSeeds = 0;
  int MoreTornSeedsAtErase = 0;
  // Of a compacting sweep's first cuts that struck, every Nth has its
  // recovery cut again (1: each); of those that tore a chain link (whose
  // recovery compacts, the longest there is), every Nth of them.
  int DoubleCutEvery = 4;
  int DoubleCutEveryChainLink = 16;
  // The workloads that compact run longer (more compactions).
  bool LongWorkloads = false;
};

inline const CutPlan kDefaultPlan{"default"};
inline const CutPlan kExhaustivePlan{"exhaustive", 3, 2, 8, 1, 1, true};

// The plan POWERCUT_PLAN names (default when unset). An unknown name ends
// the run: a sweep must never run a plan other than the one asked for.
inline const CutPlan& ActivePlan() {
  const char* name = std::getenv("POWERCUT_PLAN");
  if (name == nullptr || *name == '\0') return kDefaultPlan;
  for (const CutPlan* p : {&kDefaultPlan, &kExhaustivePlan})
    if (std::string(name) == p->Name) return *p;
  std::fprintf(stderr, "POWERCUT_PLAN=%s: no such plan (default, exhaustive)\n", name);
  std::exit(2);
}

// --- The tally --------------------------------------------------------------------

// What one case found.
struct CaseRecord {
  bool Struck = false;                 // the (first) cut struck at all
  std::vector<std::string> Failures;   // reported by the tally
  std::vector<std::string> Lost;       // variables lost (a single-area sweep)
  std::uint64_t Boots = 0;
  std::uint64_t RecoveryMutations = 0; // mutations of the recovery: the points of its second cuts
  std::optional<std::string> StrictRuleNote;  // the Next-tested validity rule reads this case otherwise
};

class CutTally {
 public:
  CutTally(std::string sweep, const CutPlan& plan, int shard, int shards)
      : sweep_(std::move(sweep)), plan_(plan), shard_(shard), shards_(shards) {}

  void Add(const std::string& where, bool doubleCut, const CaseRecord& r, bool failedInTest) {
    (doubleCut ? doubleCutPoints_ : cutPoints_)++;
    boots_ += r.Boots;
    if (!r.Failures.empty()) {
      std::string text;
      for (const auto& f : r.Failures) text += f + "\n";
      if (plan_.Name != kDefaultPlan.Name) text += std::string("(a case of the ") + plan_.Name + " plan: re-run it with POWERCUT_PLAN=" + plan_.Name + ")\n";
      ADD_FAILURE() << text;
    }
    if (!r.Failures.empty() || failedInTest) ++failing_;
    if (r.StrictRuleNote) {
      ++strictDiffers_;
      if (strictExamples_.size() < 3) strictExamples_.push_back(where + ": " + *r.StrictRuleNote);
    }
    if (!r.Lost.empty()) {
      ++lossPoints_;
      if (!doubleCut) singleCutLosses_.push_back(where);
      for (const auto& k : r.Lost) {
        auto& v = lostWhere_[k];
        if (v.size() < 6) v.push_back(where);
      }
    }
  }

  std::uint64_t CutPoints() const { return cutPoints_; }
  std::uint64_t DoubleCutPoints() const { return doubleCutPoints_; }
  std::uint64_t Failing() const { return failing_; }
  std::uint64_t LossPoints() const { return lossPoints_; }

  void Report(std::uint64_t mutations) const {
    std::printf("[powercut] %s shard %d/%d: mutations %llu, cut points %llu, double-cut points %llu, boots %llu, "
                "failing %llu, cut points that lost variables %llu\n",
                sweep_.c_str(), shard_, shards_, static_cast<unsigned long long>(mutations),
                static_cast<unsigned long long>(cutPoints_), static_cast<unsigned long long>(doubleCutPoints_),
                static_cast<unsigned long long>(boots_), static_cast<unsigned long long>(failing_),
                static_cast<unsigned long long>(lossPoints_));
    std::printf("[powercut]   cut points where the Next-tested validity rule reads otherwise: %llu\n",
                static_cast<unsigned long long>(strictDiffers_));
    for (const auto& ex : strictExamples_) std::printf("[powercut]     e.g. %s\n", ex.c_str());
    if (!singleCutLosses_.empty()) {
      std::string list;
      for (const auto& c : singleCutLosses_) list += " " + c;
      std::printf("[powercut]   single cuts that lost variables:%s\n", list.c_str());
    }
    for (const auto& [var, cases] : lostWhere_) {
      std::string list;
      for (const auto& c : cases) list += " " + c;
      std::printf("[powercut]   lost %s at%s%s\n", var.c_str(), list.c_str(), cases.size() == 6 ? " ..." : "");
    }
  }

 private:
  std::string sweep_;
  const CutPlan& plan_;
  int shard_, shards_;
  std::uint64_t cutPoints_ = 0, doubleCutPoints_ = 0, boots_ = 0, failing_ = 0, lossPoints_ = 0, strictDiffers_ = 0;
  std::map<std::string, std::vector<std::string>> lostWhere_;  // variable -> cases
  std::vector<std::string> singleCutLosses_;                   // first cuts alone that lost variables
  std::vector<std::string> strictExamples_;
};

// --- The sweep --------------------------------------------------------------------

// Runs one case: the first cut, and the second one in its recovery (when
// given), and says in *out what it found. The test's assertions inside it
// count as the case's failures too; a fatal one ends the sweep.
using CaseFunction =
    std::function<void(const CutSpec& first, const std::optional<CutSpec>& second, CaseRecord* out)>;

class CutSweep {
 public:
  // The shard's points are 1 + shard, 1 + shard + shards, ...
  CutSweep(std::string name, SweepNeeds needs, const CutPlan& plan = ActivePlan(), int shard = 0, int shards = 1)
      : name_(std::move(name)), needs_(std::move(needs)), plan_(plan), shard_(shard), shards_(shards),
        tally_(name_, plan_, shard, shards) {}

  const std::string& Name() const { return name_; }
  const CutPlan& Plan() const { return plan_; }
  const CutTally& Tally() const { return tally_; }

  // The cuts at point k, whose mutation is m.
  std::vector<CutSpec> FirstCutsAt(std::uint64_t k, const Mutation& m = {}) const {
    std::vector<CutSpec> cuts = Expand(needs_.FirstCuts, k, m);
    const CutSpec* lastTorn = nullptr;
    const CutSpec* lastOneBit = nullptr;
    for (const CutSpec& c : cuts) {
      if (c.Mode == sim::CutMode::Torn) lastTorn = &c;
      if (c.Mode == sim::CutMode::AllButOneBit) lastOneBit = &c;
    }
    const std::uint64_t torn = lastTorn ? lastTorn->Seed + 1 : k * 1000;
    const std::uint64_t oneBit = lastOneBit ? lastOneBit->Seed + 1 : k;
    std::vector<CutSpec> more;
    for (int i = 0; i < plan_.MoreTornSeeds; ++i) more.push_back({k, sim::CutMode::Torn, torn + i});
    for (int i = 0; i < plan_.MoreOneBitSeeds; ++i) more.push_back({k, sim::CutMode::AllButOneBit, oneBit + i});
    if (m.Op == sim::FlashOp::Erase)
      for (int i = 0; i < plan_.MoreTornSeedsAtErase; ++i)
        more.push_back({k, sim::CutMode::Torn, torn + plan_.MoreTornSeeds + i});
    cuts.insert(cuts.end(), more.begin(), more.end());
    return cuts;
  }
  std::vector<CutSpec> SecondCutsAt(std::uint64_t k) const { return Expand(needs_.SecondCuts, k, {}); }

  // Every cut of the plan at the shard's share of mutations (mutations[k - 1]
  // is mutation k), with the double cuts of a compacting sweep. False when
  // POWERCUT_CASE asked for one case instead (run when it is this sweep's):
  // what the test asserts of the whole sweep does not hold then.
  bool Run(const std::vector<Mutation>& mutations, const CaseFunction& run) {
    if (RanOneCase(run)) return false;
    for (std::uint64_t k = 1 + shard_; k <= mutations.size(); k += shards_) {
      if (!RunPoint(k, mutations[k - 1], mutations.size(), run)) break;
    }
    tally_.Report(mutations.size());
    return !::testing::Test::HasFatalFailure();
  }
  bool Run(std::uint64_t mutations, const CaseFunction& run) { return Run(std::vector<Mutation>(mutations), run); }

  // For work whose mutations are not counted first: points 1, 2, ... until
  // no cut at a point strikes (that point is run too: no cut, the work
  // completes). No shards.
  bool RunUntilNoneStrikes(const CaseFunction& run) {
    if (RanOneCase(run)) return false;
    std::uint64_t k = 1;
    while (true) {
      bool struck = false;
      if (!RunPoint(k, {}, 0, run, &struck) || !struck) break;
      ++k;
    }
    tally_.Report(k - 1);
    return !::testing::Test::HasFatalFailure();
  }

 private:
  static std::vector<CutSpec> Expand(const TearSet& set, std::uint64_t k, const Mutation& m) {
    std::vector<CutSpec> cuts;
    for (const CutKind& c : set.AtEach) cuts.push_back({k, c.Mode, k * c.SeedPerPoint + c.Seed});
    if (m.Op == sim::FlashOp::Erase)
      for (const CutKind& c : set.AtErase) cuts.push_back({k, c.Mode, k * c.SeedPerPoint + c.Seed});
    return cuts;
  }

  static int FailedParts() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
  }

  // Runs one case under a trace that names it; false when the test must stop.
  bool Case(const CutSpec& first, const std::optional<CutSpec>& second, std::uint64_t of, const Mutation& m,
            const CaseFunction& run, CaseRecord* out) {
    const std::string where = DescribeCase(name_, first, second);
    SCOPED_TRACE("case " + where + ": cut " + CutModeName(first.Mode) + " at mutation " + std::to_string(first.K) +
                 (of ? " of " + std::to_string(of) : std::string()) + " (" + sim::FlashOpName(m.Op) + ")" +
                 (second ? std::string(", then ") + CutModeName(second->Mode) + " at mutation " +
                               std::to_string(second->K) + " of the recovery"
                         : std::string()) +
                 "; re-run alone with POWERCUT_CASE=" + where);
    const int before = FailedParts();
    run(first, second, out);
    tally_.Add(where, second.has_value(), *out, FailedParts() != before);
    return !::testing::Test::HasFatalFailure();
  }

  bool RunPoint(std::uint64_t k, const Mutation& m, std::uint64_t of, const CaseFunction& run, bool* anyStruck = nullptr) {
    for (const CutSpec& c : FirstCutsAt(k, m)) {
      CaseRecord r;
      if (!Case(c, std::nullopt, of, m, run, &r)) return false;
      if (anyStruck) *anyStruck = *anyStruck || r.Struck;
      const bool tornLink = m.ChainLink && c.Mode != sim::CutMode::Before && c.Mode != sim::CutMode::After;
      if (!CutAgain(r.Struck, tornLink)) continue;
      for (std::uint64_t k2 = 1; k2 <= r.RecoveryMutations; ++k2) {
        for (const CutSpec& c2 : SecondCutsAt(k2)) {
          CaseRecord r2;
          if (!Case(c, c2, of, m, run, &r2)) return false;
        }
      }
    }
    if (tally_.Failing() > 20) {
      ADD_FAILURE() << "more than 20 failing cut points; stopping this shard";
      return false;
    }
    return true;
  }

  bool CutAgain(bool struck, bool tornLink) {
    if (!needs_.Compacts || !struck) return false;
    if (tornLink) return plan_.DoubleCutEveryChainLink <= 1 || ++chainLinkCuts_ % plan_.DoubleCutEveryChainLink == 0;
    return plan_.DoubleCutEvery <= 1 || ++firstCuts_ % plan_.DoubleCutEvery == 0;
  }

  // POWERCUT_CASE: the one case it names, when it is this sweep's.
  bool RanOneCase(const CaseFunction& run) {
    const char* only = std::getenv("POWERCUT_CASE");
    if (only == nullptr || *only == '\0') return false;
    CutSpec first;
    std::optional<CutSpec> second;
    if (shard_ != 0 || !ParseCase(only, name_, &first, &second)) {
      [] { GTEST_SKIP() << "POWERCUT_CASE names another case"; }();
      return true;
    }
    CaseRecord r;
    Case(first, second, 0, {}, run, &r);
    std::printf("[powercut] %s: boots %llu, recovery mutations %llu, lost %zu\n",
                DescribeCase(name_, first, second).c_str(), static_cast<unsigned long long>(r.Boots),
                static_cast<unsigned long long>(r.RecoveryMutations), r.Lost.size());
    return true;
  }

  std::string name_;
  SweepNeeds needs_;
  const CutPlan& plan_;
  int shard_, shards_;
  CutTally tally_;
  std::uint64_t firstCuts_ = 0, chainLinkCuts_ = 0;
};

}  // namespace powercut
