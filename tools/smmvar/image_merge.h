// `merge NEW.img`: preparing a firmware update offline. The board's
// flash-update driver asks the store's maintenance protocol to carry the
// preserved variables and boot options of the running store into the store
// area of the new image, with commit, as it does before it writes the new
// firmware: the new image's store area is changed in place (and written back
// to NEW.img), and the running store takes that content. What was carried
// over is listed.
#pragma once

#include <string>

#include "tools/smmvar/executor.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

Outcome RunMerge(Machine& machine, const std::string& newImagePath);

}  // namespace smmvar
