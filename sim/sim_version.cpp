// Identifies the simulated platform in diagnostics of tests and the tool.
namespace sim {
const char* PlatformName() { return "simulated x86-64 board with SPI NOR flash"; }
}  // namespace sim
