// Runs the requests of one boot and renders their answers: tables and hex
// dumps for people, one JSON object per request for programs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tools/smmvar/command_line.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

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

struct SessionFacts {
  std::string ImagePath;
  std::uint64_t ImageSize = 0;
  bool Runtime = false;
  std::span<const std::uint8_t> ImageAsRead;  // before the boot
};

class Executor {
 public:
  Executor(Machine& machine, SessionFacts facts) : m_(machine), facts_(std::move(facts)) {}
  Outcome Run(const Request& request);

 private:
  Outcome List(const Request& r);
  Outcome Get(const Request& r);
  Outcome Set(const Request& asked);
  Outcome Delete(const Request& r);
  // A refused write: the status, and the reason the driver's answers give.
  Outcome Refused(const Request& r, EFI_STATUS status);
  // What the write did to the flash, for --dry-run.
  void AddDryRun(const Request& r, Outcome* o, std::uint64_t ops, std::uint64_t bytes, std::uint64_t erases,
                 bool compacts);
  Outcome Info(const Request& r);
  Outcome Dump(const Request& r);
  Outcome Reclaim(const Request& r);

  // Where the value a read returned comes from: "store", "override" (the
  // store's value over a default), "default" (only a defaults image holds
  // it) or "volatile".
  std::string Source(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes);

  Machine& m_;
  SessionFacts facts_;
};

// Where the value a read returned comes from: "store", "override" (the
// store's value over a default), "default" (only a defaults image holds it)
// or "volatile".
std::string ValueSource(Machine& machine, const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes);

// Why a set is in fact a deletion (attributes 0, or plain empty data), or
// null when it is not one.
const char* SetDeletes(const Request& request);

// "name" (UTF-8) and, for a name UTF-8 cannot carry whole, "name_ucs2".
void SetNameJson(nlohmann::json* j, const std::u16string& name);

// The JSON object of a failed request.
nlohmann::json ErrorJson(const Request& request, const std::string& status, const std::string& error);

}  // namespace smmvar
