// Every command of the tool, in one table: how each one runs. A command
// that boots is made for the run and run by the session (commands/command.h);
// init and umount run alone, before any image is opened; batch is the
// session running its lines, each by its own command.
#pragma once

#include <memory>
#include <span>

#include "sim/platform.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/commands/command.h"

namespace smmvar {

struct CommandEntry {
  CommandKind Kind;
  // Its answer with --json names it (usage errors included); batch's lines
  // answer for themselves, mount and umount answer in text only.
  bool AnswersInJson = false;
  // A command that needs no boot: the exit status.
  int (*RunAlone)(const Invocation&, const sim::DriverImage&) = nullptr;
  // A command that runs in the session, made for the run.
  std::unique_ptr<Command> (*Make)() = nullptr;
};

std::span<const CommandEntry> CommandTable();
const CommandEntry& CommandEntryFor(CommandKind kind);

// The commands, each in its file.
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakeGetCommand();
std::unique_ptr<Command> MakeSetCommand();
std::unique_ptr<Command> MakeDeleteCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeDumpCommand();
std::unique_ptr<Command> MakeReclaimCommand();
std::unique_ptr<Command> MakeKeysCommand();
std::unique_ptr<Command> MakeImportCommand();
std::unique_ptr<Command> MakeMergeCommand();
std::unique_ptr<Command> MakeMountCommand();
int RunInit(const Invocation& invocation, const sim::DriverImage& driver);
int RunUmount(const Invocation& invocation, const sim::DriverImage& driver);

}  // namespace smmvar
