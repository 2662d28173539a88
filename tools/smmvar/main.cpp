// The smmvar executable: the tool with the driver as the platform loads it.
#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "tools/smmvar/interruption.h"
#include "tools/smmvar/tool.h"

int main(int argc, char** argv) {
  const sim::DriverImage driver{&DriverEntry, &ResetDriverState};
  smmvar::CatchTerminationSignals();
  return smmvar::RunTool(argc, argv, driver);
}
