// What a request answers, and the schema of docs/json.md in code: the
// envelope every answer carries (command, status, outcome, exit, error,
// line), the fields a variable is given by wherever one is named (name and
// name_ucs2, guid and namespace, attributes and attrs), the answer of a
// failed request, and the failures that are not a request's answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/smmvar/command_line.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace smmvar {

// One request's answer, as the session prints it.
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  int ExitCode = 0;
  std::string Error;              // for standard error when the request failed
  std::string Reason;             // for a refused write: the rule that refused it, one line
  nlohmann::json Json;            // the answer for --json
  std::string Text;               // the answer for people
  std::vector<std::uint8_t> Raw;  // get --raw: written as it is
  bool HasRaw = false;
  // Done in part (not a failure): the run saves what was done and exits
  // kExitPartial.
  bool Partial = false;
  bool Failed() const { return ExitCode != 0; }
};

// --- The envelope -------------------------------------------------------------------

// A request's answer begun: its command, its batch line, the status.
nlohmann::json AnswerJson(const Request& request, EFI_STATUS status);
// The answer of a failed request: as AnswerJson, with the variable's name
// and the error.
nlohmann::json ErrorJson(const Request& request, const std::string& status, const std::string& error);
// "line 3: get Name": what a request's messages begin with.
std::string RequestContext(const Request& request);
// A request the driver answered with an error status, and one it did not
// answer at all.
Outcome FailedOutcome(const Request& request, EFI_STATUS status, const std::string& context);
Outcome NoAnswerOutcome(const Request& request, const std::string& context);

// --- A variable's fields ------------------------------------------------------------

// "name" (UTF-8) and, for a name UTF-8 cannot carry whole, "name_ucs2".
void SetNameJson(nlohmann::json* j, const std::u16string& name);
// The well-known name of a GUID, or null.
nlohmann::json NamespaceJson(const EFI_GUID& guid);
// name (and name_ucs2), guid and namespace.
void SetVariableJson(nlohmann::json* j, const std::u16string& name, const EFI_GUID& guid);
// attributes as a number and attrs as names.
void SetAttributesJson(nlohmann::json* j, std::uint32_t attributes);

// --- Printing -----------------------------------------------------------------------

// "smmvar: message" on standard error.
void PrintError(const std::string& message);
// One answer on standard output: indented, or on one line in a batch, with
// the exit status it gives and its outcome.
void PrintAnswer(nlohmann::json answer, bool batch, int exitCode);
// A failure that is not a request's answer (the image, the boot): said on
// standard error as "STATUS: why" and answered in JSON; the exit code.
int StopRun(const Invocation& invocation, int exitCode, EFI_STATUS status, const std::string& why);
// A problem with a file, not an answer of the driver: said as it is, the
// status naming it in JSON; exit code kExitImage.
int StopOnFile(const Invocation& invocation, const std::string& why, EFI_STATUS status = EFI_ACCESS_DENIED);

}  // namespace smmvar
