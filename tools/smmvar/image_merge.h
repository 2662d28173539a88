// `merge NEW.img`: preparing a firmware update offline. The board's
// flash-update driver asks the store's maintenance protocol to carry the
// preserved variables and boot options of the running store into the store
// area of the new image, as it does before it writes the new firmware. The
// merged image goes where the user says (`--out FILE`, or `--in-place` over
// NEW.img); only `--commit` also gives the running store that content, and
// so rewrites the running image. What was carried over is listed, and every
// variable of the running store that was not, with the reason.
#pragma once

#include <string>

#include "tools/smmvar/command_line.h"
#include "tools/smmvar/executor.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

Outcome RunMerge(Machine& machine, const Request& request, const std::string& runningImagePath);

}  // namespace smmvar
