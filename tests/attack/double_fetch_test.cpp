// Every request of both outside buffers, well formed and broken, watched
// while its SMI runs: no byte of the request or of its size word may be read
// as input twice (a caller that changes it in between would be believed
// twice), and the recorder must have understood every faulting access.
#include <gtest/gtest.h>

#include "attack/attack_machine.h"

namespace attack {
namespace {

class DoubleFetchTest : public AttackMachine {};

TEST_F(DoubleFetchTest, EveryRequestOfBothHandlers_NoInputByteReadTwice) {
  for (const Row& row : AllRequests()) {
    SCOPED_TRACE(row.What);
    FreshMachine();
    const WatchedRun run = RunWatched(platform, row.X, std::nullopt);
    EXPECT_EQ(run.Undecoded, 0u);
    for (const std::string& d : run.DoubleReads) ADD_FAILURE() << d;
    EXPECT_EQ(run.SizeWordReads, 1u) << "the size word is read once";
    // A request the handler takes up is read: the variable buffer's command
    // code, the policy buffer's signature (from 20 bytes on).
    // The variable buffer is served from its 8-byte aligned start.
    const bool variable = row.X.Handler == &sim::kVariableCommGuid;
    const std::size_t at = variable ? (8 - row.X.Misalignment % 8) % 8 : 0;
    if (run.Reads.size() >= at + (variable ? 8u : 20u)) {
      for (std::size_t i = at; i < at + (variable ? 8u : 4u); ++i)
        EXPECT_GE(run.Reads[i], 1u) << "header byte " << i << " never read";
    }
  }
}

}  // namespace
}  // namespace attack
