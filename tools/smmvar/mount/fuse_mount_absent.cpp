// The mount of a build without libfuse3: the tool says what is missing.
#include "tools/smmvar/mount/fuse_mount.h"
#include "tools/smmvar/status_names.h"

namespace smmvar {

bool FuseBuiltIn() { return false; }

int ServeFuse(VariableFiles&, const MountSettings& settings, const VariableFiles::Log& log) {
  log("mount " + settings.Directory +
      ": this smmvar was built without libfuse3 (Debian: libfuse3-dev, fuse3); scripts/deps.sh installs it");
  return kExitMount;
}

}  // namespace smmvar
