// The board's configuration-chip sequences around each guarded SetVariable
// request (ports 0x2E/0x2F, and 0xED after the write), hooks of the entry
// chain's pre-write and post-write lists. They leave configuration mode only
// when they were the ones to open it. Without an SMM system table, or once
// its I/O service fails, they do nothing more. A build for other hardware
// registers that hardware's sequences instead, or none.
#pragma once

void BoardPreWriteSequence();
void BoardPostWriteSequence();
