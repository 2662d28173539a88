/*
 * Implements both ends of a mount's life, which usually run in different processes. Mounting takes
 * the booted machine, saves what the boot wrote, wraps the machine in VariableFiles with a
 * callback that commits flash to the image, and hands that to ServeFuse. Unmounting finds the
 * directory in the mount table, asks fusermount3 to release it, then waits for the image's lock to
 * come free. The two sides share only the mount's source string, which carries the image path from
 * one to the other.
 */
#include "tools/smmvar/mount/mount_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/interruption.h"
#include "tools/smmvar/mount/fuse_mount.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"

extern char** environ;

namespace smmvar {

namespace {

// Mount puts this before the image path and Unmount strips it again, so both must use the same
// text; a source without it makes Unmount skip the wait.
constexpr const char* kSourcePrefix = "smmvar:";

void Say(const std::string& line) { std::cerr << "smmvar: " << line << "\n"; }

// The log: standard error, or a file that takes one time-stamped line each.
class LogSink {
 public:
  // An empty path succeeds with file_ still null, which Line takes to mean standard error. A named
  // file is opened for appending, so earlier lines survive.
  bool Open(const std::string& path, std::string* why) {
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
      *why = "--log " + path + ": " + std::strerror(errno);
      return false;
    }
    // Line buffering gets each entry into the file as it is logged, not when a long-lived mount
    // ends.
    std::setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
  }
  ~LogSink() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Line(const std::string& line) const {
    if (file_ == nullptr) {
      Say(line);
      return;
    }
    // The UTC stamp takes 20 characters and a terminator, which fits in 32 bytes.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(file_, "%s %s\n", stamp, line.c_str());
  }

 private:
  std::FILE* file_ = nullptr;
};

// The mount table's fields are written with octal escapes (\040 a space).
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // For \040 the three digits give octal 40, or 32, a space; i moves on by 3 and the loop's own
    // step passes the backslash. A backslash without three octal digits after it is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The source of this tool's mount on the directory, from the mount table.
bool FindMount(const std::string& dir, std::string* source) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string id, parent, device, root, point;
    in >> id >> parent >> device >> root >> point;
    if (Unescaped(point) != dir) continue;
    // The number of optional fields before the separator varies, so the type and source are
    // located from " - " and not by counting words.
    const std::size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string type, src;
    rest >> type >> src;
    // The type comes from the subtype=smmvar option that ServeFuse passes; changing it there would
    // hide the mounts from this search.
    if (type != "fuse.smmvar") continue;
    *source = Unescaped(src);
    return true;
  }
  return false;
}

int RunUnmountProgram(const std::string& dir, std::string* why) {
  // The arguments go to the program directly, without a shell, so a directory with spaces or
  // quotes needs no escaping.
  const char* const argv[] = {"fusermount3", "-u", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    // Without the helper the superuser unmounts directly.
    if (geteuid() == 0 && umount2(dir.c_str(), 0) == 0) return 0;
    *why = std::string("fusermount3 is missing and the directory could not be unmounted: ") + std::strerror(errno);
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR means wait again for the same child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *why = "fusermount3 -u " + dir + " failed (is the directory busy?)";
  return -1;
}

// Waits until no process holds the image's lock: the server is done.
bool WaitForImage(const std::string& image, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // Opened by path on each round, so the file tested is the one that has the name now.
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot open " + image + ": " + std::strerror(errno);
      return false;
    }
    // A shared, non-blocking request fails at once while another process holds the lock
    // exclusively, yet several waiters do not block one another. Closing the descriptor gives the
    // lock back.
    const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = "the serving process still holds " + image + " after 30 s";
  return false;
}

class MountCommand : public Command {
 public:
  // Every acknowledged write of the mount goes to the image.
  bool Writes(const Request&) const override { return true; }
  std::optional<int> Serve(Session& session, const Request& r) override;
  // Never asked: the mount serves instead.
  Outcome Run(Session&, const Request& r) override { return FailedOutcome(r, EFI_UNSUPPORTED, RequestContext(r)); }
};

}  // namespace

// The result always holds an exit status, so the optional is never empty for this command.
std::optional<int> MountCommand::Serve(Session& session, const Request& r) { return Mount(session, r); }

int Mount(Session& session, const Request& r) {
  Machine& machine = session.Booted();
  ImageFile& image = session.Image();
  const bool runtime = session.Global().Runtime;
  // Declared ahead of log and files because both reach it by reference for as long as ServeFuse
  // runs.
  LogSink sink;
  std::string why;
  if (!sink.Open(r.LogPath, &why)) {
    Say(why);
    return kExitImage;
  }
  const VariableFiles::Log log = [&sink](const std::string& line) { sink.Line(line); };
  if (!FuseBuiltIn()) {
    log("mount: this smmvar was built without libfuse3 (Debian: libfuse3-dev, fuse3); scripts/deps.sh installs it");
    return kExitMount;
  }
  VariableFiles files(
      machine, runtime,
      [&session](std::span<const std::uint8_t> flash, std::string* why) {
        if (auto f = session.Save(flash)) {
          *why = f->Message;
          return false;
        }
        return true;
      },
      log);
  // Booting can itself change the flash. Saving that first means an image that cannot be written
  // stops the command before any directory is mounted.
  if (!files.Sync("mount: the boot's own writes")) return kExitImage;

  std::error_code ec;
  MountSettings settings;
  // Resolves links and fails if the path does not exist. Unmount resolves its argument the same
  // way, so the two compare equal in the mount table.
  settings.Directory = std::filesystem::canonical(r.FilePath, ec).string();
  if (ec) {
    Say("mount " + r.FilePath + ": " + ec.message());
    return kExitUsage;
  }
  // Made absolute because umount may run from another working directory: ./a/../nv.bin under /srv
  // becomes smmvar:/srv/nv.bin.
  settings.Source = kSourcePrefix + std::filesystem::absolute(image.Path()).lexically_normal().string();
  settings.Foreground = r.Foreground;
  const std::string view = runtime ? "the OS's view at runtime" : "the pre-boot view";
  settings.Ready = [&](long pid) {
    // std::endl flushes the line at once, as the parent leaves through _exit after this call.
    std::cout << "mounted " << image.Path() << " on " << settings.Directory << " (" << view << ", pid " << pid
              << "); smmvar umount " << settings.Directory << " ends it" << std::endl;
  };
  // A signal that came during the boot ends the run before it mounts.
  if (const int signal = TerminationSignal(); signal != 0) {
    Say(std::string("mount: stopped by ") + TerminationSignalName(signal) + " before the directory was mounted");
    // Follows the shell's convention: SIGINT, signal 2, gives 130.
    return 128 + signal;
  }
  return ServeFuse(files, settings, log);
}

int Unmount(const Invocation& inv) {
  const std::string given = inv.Requests.front().FilePath;
  std::error_code ec;
  const std::string dir = std::filesystem::canonical(given, ec).string();
  std::string source;
  // A path that cannot be resolved skips the table search, and both cases get the same message.
  if (ec || !FindMount(dir, &source)) {
    Say("umount " + given + ": not a directory smmvar mounted");
    return kExitMount;
  }
  std::string why;
  if (RunUnmountProgram(dir, &why) != 0) {
    Say("umount " + given + ": " + why);
    return kExitMount;
  }
  // rfind with position 0 is a starts-with test: smmvar:/srv/nv.bin yields /srv/nv.bin.
  const std::string image = source.rfind(kSourcePrefix, 0) == 0 ? source.substr(std::strlen(kSourcePrefix)) : "";
  if (!image.empty() && !WaitForImage(image, &why)) {
    // The directory is already released here, so the exit code points at the image and not at the
    // mount.
    Say("umount " + given + ": unmounted, but " + why);
    return kExitImage;
  }
  std::cout << "unmounted " << dir << (image.empty() ? "" : "; " + image + " is written and free") << std::endl;
  return kExitSuccess;
}

std::unique_ptr<Command> MakeMountCommand() { return std::make_unique<MountCommand>(); }

// The driver image goes unused, since unmounting boots no machine.
int RunUmount(const Invocation& invocation, const sim::DriverImage&) { return Unmount(invocation); }

}  // namespace smmvar
