#include "tools/smmvar/commands/command_table.h"

#include <array>

namespace smmvar {

namespace {

constexpr std::array kCommands = {
    CommandEntry{CommandKind::Init, true, RunInit, nullptr},
    CommandEntry{CommandKind::List, true, nullptr, MakeListCommand},
    CommandEntry{CommandKind::Get, true, nullptr, MakeGetCommand},
    CommandEntry{CommandKind::Set, true, nullptr, MakeSetCommand},
    CommandEntry{CommandKind::Delete, true, nullptr, MakeDeleteCommand},
    CommandEntry{CommandKind::Info, true, nullptr, MakeInfoCommand},
    CommandEntry{CommandKind::Dump, true, nullptr, MakeDumpCommand},
    CommandEntry{CommandKind::Reclaim, true, nullptr, MakeReclaimCommand},
    CommandEntry{CommandKind::Batch, false, nullptr, nullptr},
    CommandEntry{CommandKind::Import, true, nullptr, MakeImportCommand},
    CommandEntry{CommandKind::Merge, true, nullptr, MakeMergeCommand},
    CommandEntry{CommandKind::Keys, true, nullptr, MakeKeysCommand},
    CommandEntry{CommandKind::Mount, false, nullptr, MakeMountCommand},
    CommandEntry{CommandKind::Umount, false, RunUmount, nullptr},
};

// Rows in the order of CommandKind, so that a kind finds its row directly.
constexpr bool InKindOrder() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (static_cast<std::size_t>(kCommands[i].Kind) != i) return false;
  return true;
}
static_assert(InKindOrder(), "the command table lists every CommandKind once, in its order");

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommands; }

const CommandEntry& CommandEntryFor(CommandKind kind) {
  return kCommands[static_cast<std::size_t>(kind)];
}

}  // namespace smmvar
