// `set`: what a set request means beyond its fields.
#pragma once

#include "tools/smmvar/command_line.h"

namespace smmvar {

// Why a set is in fact a deletion (attributes 0, or plain empty data), or
// null when it is not one.
const char* SetDeletes(const Request& request);

}  // namespace smmvar
