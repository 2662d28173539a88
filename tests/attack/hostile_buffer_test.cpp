// A buffer that changes behind the handler's back: after every access the
// platform changes each request byte the handler has not read yet, or after
// every fetch each byte it has read already (which a second fetch would
// see). Whatever
// the handler then does must be what it does when handed, from the start,
// the bytes it actually read: the same status and outputs, the same stores,
// flash, flags and policy table.
#include <gtest/gtest.h>

#include <algorithm>

#include "attack/attack_machine.h"

namespace attack {
namespace {

class HostileBufferTest : public AttackMachine {};

TEST_F(HostileBufferTest, EveryRequestOfBothHandlers_ActsOnTheBytesItReadAsIfGivenThem) {
  const std::vector<Row> rows = AllRequests();
  for (std::size_t k = 0; k < 2 * rows.size(); ++k) {
    const Row& row = rows[k / 2];
    const sim::HostileMode mode = k % 2 == 0 ? sim::HostileMode::ChangeUnread : sim::HostileMode::ChangeRead;
    const std::uint64_t seed = 1000 + k;
    SCOPED_TRACE(row.What + (k % 2 == 0 ? ", unread bytes change" : ", read bytes change") + ", seed " +
                 std::to_string(seed));
    FreshMachine();
    const WatchedRun hostile = RunWatched(platform, row.X, seed, mode);
    const MachineState afterHostile = Snapshot(platform);
    EXPECT_TRUE(hostile.DoubleReads.empty());

    Exchange replay = row.X;
    replay.Request = hostile.Replay;
    FreshMachine();
    const WatchedRun quiet = RunWatched(platform, replay, std::nullopt);
    const MachineState afterQuiet = Snapshot(platform);

    EXPECT_EQ(hostile.SmiStatus, quiet.SmiStatus);
    EXPECT_EQ(hostile.Written, quiet.Written);
    for (std::size_t i = 0; i < hostile.After.size(); ++i) {
      if (hostile.Written[i] && quiet.Written[i] && hostile.After[i] != quiet.After[i]) {
        ADD_FAILURE() << "output byte " << i << ": 0x" << std::hex << int(hostile.After[i]) << " under attack, 0x"
                      << int(quiet.After[i]) << " from the bytes read";
        break;
      }
    }
    // The quiet run wrote nothing but its outputs.
    for (std::size_t i = 0; i < quiet.After.size(); ++i)
      if (!quiet.Written[i]) {
        ASSERT_EQ(quiet.After[i], replay.Request[i]) << "byte " << i;
      }
    EXPECT_TRUE(afterHostile.Flash == afterQuiet.Flash) << "flash differs";
    EXPECT_EQ(afterHostile.Stores.size(), afterQuiet.Stores.size());
    for (std::size_t s = 0; s < afterHostile.Stores.size() && s < afterQuiet.Stores.size(); ++s) {
      const Bytes& a = afterHostile.Stores[s];
      const Bytes& b = afterQuiet.Stores[s];
      const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
      EXPECT_TRUE(at.first == a.end() && at.second == b.end())
          << "store " << s << " differs from byte " << (at.first - a.begin()) << " of " << a.size();
    }
    EXPECT_EQ(afterHostile.Flags, afterQuiet.Flags);
    EXPECT_EQ(afterHostile.Policies, afterQuiet.Policies);
  }
}

}  // namespace
}  // namespace attack
