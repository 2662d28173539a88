#include "tools/smmvar/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace smmvar {

namespace {

std::string Errno(int err) { return std::strerror(err); }

// A bare file name has no parent path, so it yields "." and the result can be opened or tested as
// a directory.
std::string DirectoryOf(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::string OctalMode(mode_t mode) {
  char text[16];
  // The mask drops the file-type bits: a regular file's 0100444 prints as "0444".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether the user may write the file: the permission bits of the class the
// user is in (honoured for the superuser too, who could otherwise replace any
// read-only image), and what the system says (a read-only mount, ACLs).
bool MayWrite(const std::string& path, const struct stat& st) {
  if (access(path.c_str(), W_OK) != 0) return false;
  const uid_t uid = geteuid();
  // The first class that matches decides alone: the owner of a file with mode 0464 is refused,
  // although its group could write.
  if (uid == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
  // The effective group need not be in the supplementary list, so it is compared separately.
  bool inGroup = getegid() == st.st_gid;
  if (!inGroup) {
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n && !inGroup; ++i) inGroup = groups[i] == st.st_gid;
  }
  if (inGroup) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// A write may take only part of the bytes, so each pass resumes at done. An interrupted call is
// repeated, one that takes nothing counts as failure, and an empty span succeeds without a write.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new or renamed entry lives in the directory, which fsync of the file itself need not flush.
bool SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A fresh temporary file beside the target, holding the bytes, flushed.
// Its path, or empty with error.
std::string WriteTemporary(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode,
                           std::optional<std::pair<uid_t, gid_t>> owner, std::string* error) {
  const std::filesystem::path t(target);
  // "/a/flash.img" gives "/a/.flash.img.XXXXXX". Staying in the target's directory keeps the later
  // rename or link on one file system. mkstemp replaces the X's in place, so pattern then holds
  // the real path.
  std::string pattern = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    *error = "cannot create a temporary file in " + DirectoryOf(target) + ": " + Errno(errno);
    return {};
  }
  // mkstemp creates the file with mode 0600, and fchmod is not subject to the umask, so the
  // requested bits arrive exactly.
  fchmod(fd, mode & 07777);
  if (owner && fchown(fd, owner->first, owner->second) != 0) {
    // Not the superuser: keep at least the group where the user may.
    (void)!fchown(fd, static_cast<uid_t>(-1), owner->second);
  }
  bool ok = WriteAll(fd, bytes);
  // Saved at once because the cleanup calls below may change errno.
  int err = errno;
  if (ok && fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // close can report a delayed write error; it counts only when nothing failed earlier, so the
  // first cause is the one reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(pattern.c_str());
    *error = "cannot write a temporary file in " + DirectoryOf(target) + ": " + Errno(err);
    return {};
  }
  return pattern;
}

}  // namespace

// Reads until end of input instead of asking for a size, so pipes work too. After a failure bytes
// may hold the part read so far.
bool ReadBoundedFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* bytes,
                     std::string* error) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + Errno(errno);
    return false;
  }
  bytes->clear();
  std::uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + (standardInput ? std::string("standard input") : path) + ": " + Errno(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so bytes never exceeds the limit. With a limit of 65535, a file of
    // 65535 bytes passes and one of 65536 is refused.
    if (bytes->size() + static_cast<std::uint64_t>(n) > limit) {
      *error = (standardInput ? std::string("standard input") : path) + " holds more than " + std::to_string(limit) +
               " bytes, more than this use of it can take";
      ok = false;
      break;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  if (!standardInput) close(fd);
  return ok;
}

bool ResolveSymlinks(const std::string& path, std::string* target, std::string* error) {
  std::filesystem::path p(path);
  // Each pass follows one link, so a chain of 39 links resolves and one of 40 is reported as too
  // many. A path that lstat cannot examine is returned as it is, which lets Open create an image
  // behind a dangling link.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p.string();
      return true;
    }
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) {
      *error = "cannot read the link " + p.string() + ": " + ec.message();
      return false;
    }
    // A relative link counts from the directory holding it: "/a/cur.img" pointing to "v2.img"
    // becomes "/a/v2.img".
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  *error = path + ": too many levels of symbolic links";
  return false;
}

ImageFile::~ImageFile() {
  // Closing the descriptor also releases the flock.
  if (fd_ >= 0) close(fd_);
}

std::optional<ImageFile::Failure> ImageFile::CreateBlank(const std::vector<std::uint8_t>& blank, bool* exists) {
  *exists = false;
  // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives the
  // new image mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  std::string why;
  const std::string temporary = WriteTemporary(target_, blank, 0666 & ~mask, std::nullopt, &why);
  if (temporary.empty()) return Failure{"cannot create " + path_ + ": " + why};
  // link() never replaces: a run that created the image meanwhile wins.
  const int linked = link(temporary.c_str(), target_.c_str());
  const int err = errno;
  // After a successful link the file has two names and only the temporary one goes; after a failed
  // link this removes the file itself.
  unlink(temporary.c_str());
  if (linked != 0) {
    if (err == EEXIST) {
      *exists = true;
      return std::nullopt;
    }
    return Failure{"cannot create " + path_ + ": " + Errno(err)};
  }
  SyncDirectory(DirectoryOf(target_));
  created_ = true;
  return std::nullopt;
}

std::optional<ImageFile::Failure> ImageFile::Open(const std::string& path, Mode mode,
                                                  const std::vector<std::uint8_t>* blank, std::uint64_t maxSize) {
  path_ = path;
  mode_ = mode;
  std::string why;
  if (!ResolveSymlinks(path, &target_, &why)) return Failure{why};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    struct stat st;
    if (stat(target_.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return Failure{"cannot open " + path_ + ": " + Errno(err)};
      if (blank == nullptr)
        return Failure{path_ + " does not exist (init creates an image; is the path right?)", EFI_NOT_FOUND};
      bool exists = false;
      if (auto f = CreateBlank(*blank, &exists)) return f;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Failure{path_ + " is not a regular file, so it cannot be a flash image"};
    if (mode == Mode::Write) {
      if (!MayWrite(target_, st))
        return Failure{path_ + " is read-only for you (mode " + OctalMode(st.st_mode) +
                       "): nothing was run; make it writable or copy it"};
      const std::string dir = DirectoryOf(target_);
      if (access(dir.c_str(), W_OK | X_OK) != 0)
        return Failure{path_ + " cannot be replaced: its directory " + dir + " is not writable (" + Errno(errno) +
                       "); nothing was run"};
    }
    if (fd_ >= 0) close(fd_);
    fd_ = open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int err = errno;
      if (err == ENOENT) continue;
      return Failure{"cannot open " + path_ + ": " + Errno(err)};
    }
    while (flock(fd_, mode == Mode::Write ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return Failure{"cannot lock " + path_ + ": " + Errno(errno)};
    }
    // The lock is on the file this descriptor opened; a run that held it may
    // have renamed a new image over the path meanwhile: lock that one.
    struct stat locked, now;
    if (fstat(fd_, &locked) != 0) return Failure{"cannot read " + path_ + ": " + Errno(errno)};
    if (stat(target_.c_str(), &now) != 0 || now.st_dev != locked.st_dev || now.st_ino != locked.st_ino) continue;
    if (static_cast<std::uint64_t>(locked.st_size) > maxSize)
      return Failure{path_ + " is " + std::to_string(locked.st_size) + " bytes, larger than the largest flash part (" +
                     std::to_string(maxSize) + ")"};
    bytes_.resize(static_cast<std::size_t>(locked.st_size));
    std::size_t done = 0;
    while (done < bytes_.size()) {
      const ssize_t n = pread(fd_, bytes_.data() + done, bytes_.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failure{"cannot read " + path_ + (n < 0 ? ": " + Errno(errno) : ": it shrank while read")};
      done += static_cast<std::size_t>(n);
    }
    dev_ = locked.st_dev;
    ino_ = locked.st_ino;
    fileMode_ = locked.st_mode;
    owner_ = locked.st_uid;
    group_ = locked.st_gid;
    return std::nullopt;
  }
  return Failure{"cannot lock " + path_ + ": it keeps being replaced"};
}

std::optional<ImageFile::Failure> ImageFile::Save(std::span<const std::uint8_t> bytes) {
  if (mode_ != Mode::Write || fd_ < 0) return Failure{path_ + " was opened for reading only"};
  std::string why;
  const std::string temporary =
      WriteTemporary(target_, bytes, fileMode_, std::make_pair(owner_, group_), &why);
  if (temporary.empty()) return Failure{"cannot write " + path_ + ": " + why};
  // The lock goes with the image: the new file is locked before it takes
  // the path, so a run that saves more than once (a mount) keeps the image
  // to itself, and one waiting for it gets it only when this run is done.
  const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    return Failure{"cannot write " + path_ + ": cannot lock the temporary file: " + Errno(err)};
  }
  if (rename(temporary.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    close(fd);
    unlink(temporary.c_str());
    return Failure{"cannot write " + path_ + ": renaming the temporary file failed: " + Errno(err)};
  }
  close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (!SyncDirectory(DirectoryOf(target_)))
    return Failure{"wrote " + path_ + ", but flushing its directory failed: " + Errno(errno)};
  return std::nullopt;
}

bool ImageFile::IsSameFile(const std::string& path) const {
  struct stat st;
  // Device and inode identify the file, so hard links and symlinks match; a path that cannot be
  // examined does not.
  return fd_ >= 0 && stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace smmvar
