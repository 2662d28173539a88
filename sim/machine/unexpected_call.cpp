#include "sim/machine/unexpected_call.h"

namespace sim {
namespace {
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}
}  // namespace

const std::vector<std::string>& UnexpectedCalls() { return Log(); }
void ClearUnexpectedCalls() { Log().clear(); }
void SetUnexpectedCalls(const std::vector<std::string>& calls) { Log() = calls; }
void RecordUnexpectedCall(const char* slot) { Log().emplace_back(slot); }

}  // namespace sim
