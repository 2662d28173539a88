// "Setup" created during a boot, from boot-phase code. On a board whose
// store holds no "Setup" yet, the first caller to create one chose byte 3207,
// and with it whether the setup passwords and the NV lock applied for the
// rest of that boot. The protection setting is what the store held when the
// driver started; a "Setup" created later counts from the next boot.
#include "board/board_fixture.h"

namespace {

TEST_F(BoardTest, Attack_SetupCreatedDuringTheBootWithProtectionOff_CountsFromTheNextBootOnly) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(browser.WriteSetup(0), EFI_SUCCESS);
  // Still on: a submission is checked (no password installed, so the lock engages).
  EXPECT_EQ(browser.Submit(u"Guess1234"), EFI_NOT_READY);
  EXPECT_TRUE(Locked());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(browser.Submit(u"Guess1234"), EFI_NOT_STARTED);
}

}  // namespace
