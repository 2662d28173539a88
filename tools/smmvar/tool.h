// The smmvar tool: one invocation is one boot of the simulated board over a
// flash image file. The driver is handed in as the platform loads it (entry
// point and state reset), so that everything here is what an OS could do.
#pragma once

#include "sim/platform.h"

namespace smmvar {

// Parses the arguments, boots, serves the requests, writes the flash back
// when every request succeeded (or exactly what the flash held when the
// injected power cut struck), and returns the exit status.
int RunTool(int argc, const char* const* argv, const sim::DriverImage& driver);

}  // namespace smmvar
