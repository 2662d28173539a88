// `smmvar mount DIR` and `smmvar umount DIR`: the booted machine's variables
// as the OS's variable file system, until the directory is unmounted.
#pragma once

#include "tools/smmvar/command_line.h"
#include "tools/smmvar/session.h"

namespace smmvar {

// Serves the machine (booted, and at runtime unless --pre-boot) on the
// directory; the image stays locked, and each acknowledged write is in it
// before the write returns. The exit status.
int Mount(Session& session, const Request& request);

// Unmounts a directory this tool mounted, and returns once the serving
// process has let the image go.
int Unmount(const Invocation& invocation);

}  // namespace smmvar
