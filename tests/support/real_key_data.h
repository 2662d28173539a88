// Real key material for the certificate and signature-list tests, found on
// the machine at test time (scripts/deps.sh installs the packages): the
// certificates of the ca-certificates bundle, the signature lists inside the
// VM firmware package's variable-store files with the Microsoft keys, and
// the files that openssl and efitools make in a scratch folder.
#pragma once

#include <glob.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "uefi/image_authentication.h"

namespace realdata {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The ca-certificates bundle, one PEM file per certificate.
inline std::vector<std::string> CaCertificateFiles() { return Glob("/usr/share/ca-certificates/*/*.crt"); }

// The variable-store files of the VM firmware package that hold the
// Microsoft keys in KEK and db.
inline std::vector<std::string> FirmwareVarsFiles() { return Glob("/usr/share/*/*_VARS*.ms.fd"); }

inline std::uint32_t U32At(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline bool IsKnownListType(const std::uint8_t* p) {
  for (const EFI_GUID& g : {EfiCertX509Guid, EfiCertSha256Guid, EfiCertX509Sha256Guid, EfiCertRsa2048Guid})
    if (std::memcmp(p, &g, 16) == 0) return true;
  return false;
}

// Length of the list at `at` when it looks like a stored one (known type, no
// signature header, whole entries inside the file); 0 otherwise.
inline std::size_t PlausibleListAt(const Bytes& file, std::size_t at) {
  if (file.size() - at < 28 || !IsKnownListType(file.data() + at)) return 0;
  const std::uint32_t listSize = U32At(file, at + 16);
  const std::uint32_t headerSize = U32At(file, at + 20);
  const std::uint32_t signatureSize = U32At(file, at + 24);
  if (headerSize != 0 || signatureSize < 17 || listSize < 28 + signatureSize || listSize > file.size() - at ||
      (listSize - 28) % signatureSize != 0)
    return 0;
  return listSize;
}

// The data of every variable in the store file that holds signature lists:
// runs of consecutive lists, each starting at an X.509 or SHA-256 list.
inline std::vector<Bytes> SignatureListRuns(const Bytes& file) {
  std::vector<Bytes> runs;
  std::size_t at = 0;
  while (at + 28 <= file.size()) {
    std::size_t end = at;
    for (std::size_t n; (n = PlausibleListAt(file, end)) != 0;) end += n;
    if (end == at) {
      ++at;
      continue;
    }
    runs.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return runs;
}

// Every entry's SignatureData of the X.509 lists of a run.
inline std::vector<Bytes> X509Entries(const Bytes& run) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 28 <= run.size();) {
    const std::uint32_t listSize = U32At(run, at + 16);
    const std::uint32_t signatureSize = U32At(run, at + 24);
    if (std::memcmp(run.data() + at, &EfiCertX509Guid, 16) == 0)
      for (std::size_t e = at + 28; e + signatureSize <= at + listSize; e += signatureSize)
        out.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(e + 16),
                         run.begin() + static_cast<std::ptrdiff_t>(e + signatureSize));
    at += listSize;
  }
  return out;
}

// A scratch folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/smmvar-keys-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& file) const { return path_ + "/" + file; }

 private:
  std::string path_;
};

// Runs a shell command quietly; true when it exits with 0.
inline bool Run(const std::string& command) { return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0; }

}  // namespace realdata
