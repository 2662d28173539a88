// What a run answers besides the requests' own answers: a message on
// standard error, and with --json the object of the schema in docs/json.md
// (the envelope's "exit" and "outcome" added to every answer here, once).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/smmvar/command_line.h"
#include "uefi/status.h"

namespace smmvar {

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
