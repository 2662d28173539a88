// The measured operations, shared by the timing benchmarks and by the
// instruction counts of callgrind.sh: Prepare boots what the operation needs
// and returns it; each call of the operation does one unit of work (one
// request, or one whole walk) and returns the number of service calls made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using OperationFn = std::function<std::uint64_t()>;
struct Operation {
  std::string Name;
  std::function<OperationFn()> Prepare;
};

// Every operation, in registration order.
const std::vector<Operation>& Operations();

}  // namespace bench
