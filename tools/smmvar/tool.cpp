#include "tools/smmvar/tool.h"

#include <iostream>

#include "tools/smmvar/answer.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"

namespace smmvar {

namespace {

using nlohmann::json;

// Whether the command line asks for JSON, wherever --json stands.
bool UsageWantsJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json") return true;
  return false;
}

// The command a command line names, or null: the first word that is the
// name of one whose answer names it. A batch's lines answer for themselves.
json UsageCommand(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    for (const CommandEntry& c : CommandTable()) {
      if (std::string(argv[i]) != CommandName(c.Kind)) continue;
      if (c.Kind == CommandKind::Batch) return nullptr;
      if (c.AnswersInJson) return CommandName(c.Kind);
    }
  return nullptr;
}

}  // namespace

int RunTool(int argc, const char* const* argv, const sim::DriverImage& driver) {
  Invocation inv;
  ParseOutcome parsed = ParseCommandLine(argc, argv, &inv);
  if (!parsed.Proceed) {
    if (parsed.MessageIsError) {
      PrintError(parsed.Message);
      // A program asked for JSON gets its answer for a usage error too.
      if (UsageWantsJson(argc, argv))
        PrintAnswer({{"command", UsageCommand(argc, argv)},
                     {"status", StatusName(EFI_INVALID_PARAMETER)},
                     {"error", parsed.Message}},
                    false, parsed.ExitCode);
    } else {
      std::cout << parsed.Message;
    }
    return parsed.ExitCode;
  }
  if (auto alone = CommandEntryFor(inv.Command).RunAlone) return alone(inv, driver);
  Session session(inv, driver);
  return session.Run();
}

}  // namespace smmvar
