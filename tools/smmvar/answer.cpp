#include "tools/smmvar/answer.h"

#include <iostream>

#include "tools/smmvar/status_names.h"

namespace smmvar {

using nlohmann::json;

void PrintError(const std::string& message) { std::cerr << "smmvar: " << message << "\n"; }

void PrintAnswer(json answer, bool batch, int exitCode) {
  answer["exit"] = exitCode;
  answer["outcome"] = OutcomeName(exitCode);
  std::cout << (batch ? answer.dump() : answer.dump(2)) << "\n";
}

namespace {

json StopAnswer(const Invocation& inv, EFI_STATUS status, const std::string& why) {
  return {{"command", CommandName(inv.Command)}, {"status", StatusName(status)}, {"error", why}};
}

}  // namespace

int StopRun(const Invocation& inv, int exitCode, EFI_STATUS status, const std::string& why) {
  PrintError(StatusName(status) + ": " + why);
  if (inv.Global.Json) PrintAnswer(StopAnswer(inv, status, why), false, exitCode);
  return exitCode;
}

int StopOnFile(const Invocation& inv, const std::string& why, EFI_STATUS status) {
  PrintError(why);
  if (inv.Global.Json) PrintAnswer(StopAnswer(inv, status, why), false, kExitImage);
  return kExitImage;
}

}  // namespace smmvar
