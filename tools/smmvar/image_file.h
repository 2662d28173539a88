// The flash image file of one run and the other files the tool reads.
//
// The image is locked for the whole run (shared for a run that only reads,
// exclusive for one that may write), so parallel runs on one image take their
// turns and none loses another's acknowledged write. It is written back
// through a fresh temporary file in its target's directory (symlinks are
// followed, so the link keeps pointing at the written image), with the
// target's mode and owner, flushed to the disk before it is renamed over the
// target, and the directory flushed after: a crash leaves the old image or
// the new one. An image the user may not write is refused before anything
// is booted, and every read is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/status.h"

namespace smmvar {

// Bounds of what the tool reads besides the image: a variable's data (the
// largest a record holds), a batch file, a defaults file.
inline constexpr std::uint64_t kMaxDataFile = 0xFFFF;
inline constexpr std::uint64_t kMaxBatchFile = 0x4000000;
inline constexpr std::uint64_t kMaxDefaultsFile = 0x1000000;

// Reads a whole file (or "-" for standard input) of at most limit bytes.
// false with error when it cannot be read or holds more.
bool ReadBoundedFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* bytes,
                     std::string* error);

// The file a path names once its symlinks are followed (the path itself when
// it is no symlink); false with error for a loop of links.
bool ResolveSymlinks(const std::string& path, std::string* target, std::string* error);

class ImageFile {
 public:
  enum class Mode { Read, Write };
  struct Failure {
    std::string Message;
    EFI_STATUS Status = EFI_ACCESS_DENIED;  // EFI_NOT_FOUND: the file does not exist
  };

  ImageFile() = default;
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens and locks the image. When it does not exist and blank is given,
  // it is created holding those bytes (atomically: a concurrent run sees no
  // image or the whole one). Refuses a file that is not a regular file, is
  // larger than maxSize, or (Mode::Write) that the user may not write, or
  // whose directory does not take the temporary file.
  std::optional<Failure> Open(const std::string& path, Mode mode, const std::vector<std::uint8_t>* blank,
                              std::uint64_t maxSize);
  // The bytes as read after the lock was taken.
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  // The image did not exist and Open created it.
  bool Created() const { return created_; }
  // Replaces the image's contents (Mode::Write only).
  std::optional<Failure> Save(std::span<const std::uint8_t> bytes);
  // Whether the path names this image (the same file, through any link).
  bool IsSameFile(const std::string& path) const;
  const std::string& Path() const { return path_; }

 private:
  std::optional<Failure> CreateBlank(const std::vector<std::uint8_t>& blank, bool* exists);

  std::string path_;    // as the user gave it, for messages
  std::string target_;  // the file written, symlinks followed
  int fd_ = -1;
  Mode mode_ = Mode::Read;
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t fileMode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace smmvar
