#define FUSE_USE_VERSION 35
#include "tools/smmvar/mount/fuse_mount.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "tools/smmvar/mount/variable_file_name.h"
#include "tools/smmvar/status_names.h"

namespace smmvar {

namespace {

struct Served {
  VariableFiles* Files = nullptr;
  const VariableFiles::Log* Log = nullptr;
  std::time_t Mounted = 0;
};

// What one open file has read: a read at offset 0 takes the variable anew,
// later offsets continue that copy, so one reader sees one version.
struct OpenFile {
  std::vector<std::uint8_t> Content;
  bool Read = false;
};

Served& Context() { return *static_cast<Served*>(fuse_get_context()->private_data); }
VariableFiles& Files() { return *Context().Files; }

// The file name of a path in the mount's one directory; empty for the
// directory itself, nullopt-like "/" for anything deeper.
std::string FileOf(const char* path) {
  const char* name = path[0] == '/' ? path + 1 : path;
  return name;
}
bool Deeper(const std::string& file) { return file.find('/') != std::string::npos; }

void FillTimes(struct stat* st) {
  st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = Context().Mounted;
  st->st_uid = getuid();
  st->st_gid = getgid();
}

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Every answer comes from the driver as it is now: nothing cached.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  const std::string file = FileOf(path);
  FillTimes(st);
  if (file.empty()) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (Deeper(file)) return -ENOENT;
  std::uint64_t size = 0;
  if (const int err = Files().Stat(file, &size); err != 0) return err;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  if (!FileOf(path).empty()) return -ENOTDIR;
  std::vector<std::string> names;
  if (const int err = Files().List(&names); err != 0) return err;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& n : names) fill(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

void Attach(struct fuse_file_info* fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = reinterpret_cast<std::uint64_t>(new OpenFile);
}

int Open(const char* path, struct fuse_file_info* fi) {
  const std::string file = FileOf(path);
  if (file.empty() || Deeper(file)) return -EISDIR;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    if (const int err = Files().OpenForWrite(file); err != 0) return err;
  } else {
    std::uint64_t size = 0;
    if (const int err = Files().Stat(file, &size); err != 0) return err;
  }
  Attach(fi);
  return 0;
}

int Create(const char* path, mode_t, struct fuse_file_info* fi) {
  const std::string file = FileOf(path);
  if (Deeper(file)) return -ENOENT;
  int err = Files().Create(file);
  if (err == -EEXIST && !(fi->flags & O_EXCL)) err = Files().OpenForWrite(file);
  if (err != 0) return err;
  Attach(fi);
  return 0;
}

int Release(const char*, struct fuse_file_info* fi) {
  delete reinterpret_cast<OpenFile*>(fi->fh);
  fi->fh = 0;
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  OpenFile* open = reinterpret_cast<OpenFile*>(fi->fh);
  if (open == nullptr) return -EBADF;
  if (offset == 0 || !open->Read) {
    if (const int err = Files().Read(FileOf(path), &open->Content); err != 0) return err;
    open->Read = true;
  }
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= open->Content.size()) return 0;
  const std::size_t n = std::min<std::size_t>(size, open->Content.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf, open->Content.data() + offset, n);
  return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const bool append = (fi->flags & O_APPEND) != 0;
  const int result = Files().Write(FileOf(path), {reinterpret_cast<const std::uint8_t*>(buf), size},
                                   static_cast<std::uint64_t>(offset), append);
  if (Files().Failed()) fuse_exit(fuse_get_context()->fuse);
  return result;
}

int Unlink(const char* path) {
  const int result = Files().Unlink(FileOf(path));
  if (Files().Failed()) fuse_exit(fuse_get_context()->fuse);
  return result;
}

int Truncate(const char* path, off_t size, struct fuse_file_info*) {
  if (size < 0) return -EINVAL;
  return Files().Truncate(FileOf(path), static_cast<std::uint64_t>(size));
}

int Utimens(const char* path, const struct timespec*, struct fuse_file_info*) {
  // The times are the mount's; touching a file changes nothing.
  std::uint64_t size = 0;
  return FileOf(path).empty() ? 0 : Files().Stat(FileOf(path), &size);
}

int Rename(const char* from, const char* to, unsigned int) {
  return Files().Refuse("rename " + FileOf(from) + " to " + FileOf(to),
                        "a variable's name is its identity: write the new one, then unlink the old");
}
int Mkdir(const char* path, mode_t) {
  return Files().Refuse("mkdir " + FileOf(path), "the variables are one directory");
}
int Rmdir(const char* path) { return Files().Refuse("rmdir " + FileOf(path), "the variables are one directory"); }
int Mknod(const char* path, mode_t, dev_t) {
  return Files().Refuse("mknod " + FileOf(path), "only variable files live here");
}
int Symlink(const char*, const char* path) {
  return Files().Refuse("symlink " + FileOf(path), "only variable files live here");
}
int Link(const char*, const char* path) {
  return Files().Refuse("link " + FileOf(path), "a variable has one file name");
}
int Chmod(const char* path, mode_t, struct fuse_file_info*) {
  return Files().Refuse("chmod " + FileOf(path), "a variable's access is the driver's to decide");
}
int Chown(const char* path, uid_t, gid_t, struct fuse_file_info*) {
  return Files().Refuse("chown " + FileOf(path), "a variable's access is the driver's to decide");
}

int Ioctl(const char* path, unsigned int cmd, void*, struct fuse_file_info*, unsigned int flags, void* data) {
  if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
  const std::string file = FileOf(path);
  switch (cmd) {
    case FS_IOC_GETFLAGS:
    case FS_IOC32_GETFLAGS: {
      std::uint32_t f = 0;
      if (const int err = Files().GetFlags(file, &f); err != 0) return err;
      std::memcpy(data, &f, sizeof f);
      return 0;
    }
    case FS_IOC_SETFLAGS:
    case FS_IOC32_SETFLAGS: {
      std::uint32_t f = 0;
      std::memcpy(&f, data, sizeof f);
      return Files().SetFlags(file, f);
    }
    // The kernel reads the extended form before it sets the flags.
    case FS_IOC_FSGETXATTR: {
      std::uint32_t f = 0;
      if (const int err = Files().GetFlags(file, &f); err != 0) return err;
      struct fsxattr x {};
      x.fsx_xflags = (f & kImmutableFlag) ? FS_XFLAG_IMMUTABLE : 0;
      std::memcpy(data, &x, sizeof x);
      return 0;
    }
    case FS_IOC_FSSETXATTR: {
      struct fsxattr x {};
      std::memcpy(&x, data, sizeof x);
      if ((x.fsx_xflags & ~FS_XFLAG_IMMUTABLE) != 0 || x.fsx_extsize != 0 || x.fsx_projid != 0 ||
          x.fsx_cowextsize != 0)
        return Files().SetFlags(file, ~0u);  // refused, and logged, as any flag but the immutable one
      return Files().SetFlags(file, (x.fsx_xflags & FS_XFLAG_IMMUTABLE) ? kImmutableFlag : 0);
    }
    default: return -ENOTTY;
  }
}

// df shows the non-volatile store: its size and the room QueryVariableInfo reports.
int StatFs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  std::uint64_t total = 0, remaining = 0;
  if (const int err = Files().Space(&total, &remaining); err != 0) return err;
  st->f_bsize = 1;
  st->f_frsize = 1;
  st->f_blocks = total;
  st->f_bfree = st->f_bavail = remaining;
  st->f_namemax = kMaxFileNameBytes;
  return 0;
}

// libfuse's option parser takes ',' and '\' escaped.
std::string OptionValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A server in the background holds none of the caller's streams open: a
// pipe (`smmvar mount DIR | tee mount.txt`, a script reading the output to
// its end) would otherwise wait for the mount's whole life. Standard input
// and output go to /dev/null; standard error stays the log where it can be
// read later (a terminal, a file) and goes to /dev/null when it is a pipe or
// a socket (`--log FILE` keeps the log then).
void LeaveTheCallersStreams() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  struct stat err {};
  if (fstat(STDERR_FILENO, &err) == 0 && (S_ISFIFO(err.st_mode) || S_ISSOCK(err.st_mode)))
    dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) close(null);
}

}  // namespace

bool FuseBuiltIn() { return true; }

int ServeFuse(VariableFiles& files, const MountSettings& settings, const VariableFiles::Log& log) {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.unlink = Unlink;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.rename = Rename;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.mknod = Mknod;
  ops.symlink = Symlink;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.ioctl = Ioctl;
  ops.statfs = StatFs;

  Served served{&files, &log, std::time(nullptr)};
  const std::string options =
      "fsname=" + OptionValue(settings.Source) + ",subtype=smmvar,default_permissions";
  std::vector<std::string> words = {"smmvar", "-o", options};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, &served);
  if (fuse == nullptr) {
    log("mount " + settings.Directory + ": the FUSE session could not be set up");
    return kExitMount;
  }
  if (fuse_mount(fuse, settings.Directory.c_str()) != 0) {
    log("mount " + settings.Directory + ": FUSE could not mount it (is /dev/fuse there, and fusermount3?)");
    fuse_destroy(fuse);
    return kExitMount;
  }
  if (!settings.Foreground) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
      log("mount " + settings.Directory + ": cannot go to the background: " + std::strerror(errno));
      fuse_unmount(fuse);
      fuse_destroy(fuse);
      return kExitMount;
    }
    if (child != 0) {
      // The child serves the mount; the parent's copies are left as they are.
      if (settings.Ready) settings.Ready(child);
      std::fflush(nullptr);
      _exit(0);
    }
    setsid();
    LeaveTheCallersStreams();
  } else if (settings.Ready) {
    settings.Ready(getpid());
  }
  // The tool notes termination signals to stop between two requests; a
  // mount has no last request, so they end its loop instead (libfuse takes
  // only signals left at their default).
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
  fuse_set_signal_handlers(fuse_get_session(fuse));
  const int loop = fuse_loop(fuse);
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  if (files.Failed()) return kExitImage;
  if (loop != 0 && loop != -EINTR && loop != EINTR) {
    log("mount " + settings.Directory + ": the FUSE loop ended with " + std::to_string(loop));
    return kExitInternal;
  }
  return 0;
}

}  // namespace smmvar
