// The file system glue of `smmvar mount`: VariableFiles served through
// FUSE, one request at a time (the machine serves one caller), until the
// directory is unmounted or the process gets SIGINT, SIGTERM or SIGHUP.
// Built only where libfuse3 is found; elsewhere ServeFuse says so.
#pragma once

#include <functional>
#include <string>

#include "tools/smmvar/mount/variable_files.h"

namespace smmvar {

struct MountSettings {
  std::string Directory;  // absolute
  std::string Source;     // what the mount table shows as the source: "smmvar:" and the image
  bool Foreground = false;
  // Said once the mount is in place (by the parent, which then exits, unless
  // Foreground): the pid that serves.
  std::function<void(long pid)> Ready;
};

// Whether this build has the mount.
bool FuseBuiltIn();

// Mounts and serves; the exit status (0 when unmounted or signalled, an
// error's code when the mount could not be made or a commit failed).
// Without Foreground the mount forks once it is in place: the parent calls
// Ready and exits 0, the child serves in a session of its own.
int ServeFuse(VariableFiles& files, const MountSettings& settings, const VariableFiles::Log& log);

}  // namespace smmvar
