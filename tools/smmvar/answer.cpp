/*
 * Turns what a request came to into the message, the exit code and the JSON that the tool prints.
 * AnswerJson begins the JSON of an answer and ErrorJson that of a failure, which FailedOutcome and
 * NoAnswerOutcome wrap into an Outcome. PrintAnswer adds the exit status last and writes to
 * standard output, while PrintError writes to standard error, so messages do not mix with the
 * JSON. StopRun and StopOnFile serve failures that belong to no single request.
 */
#include "tools/smmvar/answer.h"

#include <iostream>

#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

using nlohmann::json;

json AnswerJson(const Request& r, EFI_STATUS status) {
  json j;
  j["command"] = CommandName(r.Kind);
  if (r.Line != 0) j["line"] = r.Line;
  j["status"] = StatusName(status);
  return j;
}

json ErrorJson(const Request& request, const std::string& status, const std::string& error) {
  json j;
  j["command"] = CommandName(request.Kind);
  if (request.Line != 0) j["line"] = request.Line;
  if (!request.Name.empty()) SetNameJson(&j, request.Name);
  j["status"] = status;
  j["error"] = error;
  return j;
}

std::string RequestContext(const Request& r) {
  std::string c = r.Line != 0 ? "line " + std::to_string(r.Line) + ": " : std::string();
  c += CommandName(r.Kind);
  if (!r.NameText.empty()) c += " " + EscapeControls(r.NameText);
  return c;
}

Outcome FailedOutcome(const Request& r, EFI_STATUS status, const std::string& context) {
  Outcome o;
  o.Status = status;
  o.ExitCode = ExitCodeForStatus(status);
  // A status that maps to exit code 0 would make Failed() false, so a failure gets kExitInternal
  // instead.
  if (o.ExitCode == 0) o.ExitCode = kExitInternal;
  o.Error = context + ": " + StatusName(status) + ": " + StatusExplanation(status);
  o.Json = ErrorJson(r, StatusName(status), o.Error);
  return o;
}

Outcome NoAnswerOutcome(const Request& r, const std::string& context) {
  Outcome o;
  o.Status = EFI_NO_RESPONSE;
  o.ExitCode = kExitNoAnswer;
  o.Error = context + ": no SMI handler answered the request (is the driver's service installed?)";
  o.Json = ErrorJson(r, StatusName(EFI_NO_RESPONSE), o.Error);
  return o;
}

void SetNameJson(json* j, const std::u16string& name) {
  (*j)["name"] = Ucs2ToUtf8(name);
  // A lone surrogate has no UTF-8 form: the code units say which name it is.
  if (HasLoneSurrogate(name)) (*j)["name_ucs2"] = Ucs2Hex(name);
}

json NamespaceJson(const EFI_GUID& guid) {
  const std::string ns = GuidNamespaceName(guid);
  return ns.empty() ? json(nullptr) : json(ns);
}

void SetVariableJson(json* j, const std::u16string& name, const EFI_GUID& guid) {
  SetNameJson(j, name);
  (*j)["guid"] = FormatGuid(guid);
  (*j)["namespace"] = NamespaceJson(guid);
}

void SetAttributesJson(json* j, std::uint32_t attributes) {
  (*j)["attributes"] = attributes;
  (*j)["attrs"] = FormatAttributes(attributes);
}

void PrintError(const std::string& message) { std::cerr << "smmvar: " << message << "\n"; }

void PrintAnswer(json answer, bool batch, int exitCode) {
  // answer is a copy, so the two fields added here do not reach the caller's object.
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

// Unlike StopRun it leaves the status name out of the message, and its exit code does not depend
// on the caller.
int StopOnFile(const Invocation& inv, const std::string& why, EFI_STATUS status) {
  PrintError(why);
  if (inv.Global.Json) PrintAnswer(StopAnswer(inv, status, why), false, kExitImage);
  return kExitImage;
}

}  // namespace smmvar
