// Keys, signature lists and authenticated-write payloads made at test time
// with the tools a Linux user has: openssl for keys and certificates,
// efitools' cert-to-efi-sig-list and sign-efi-sig-list for the lists and the
// .auth files (time stamps with -t, appends with -a). Everything lives in one
// temporary directory per test process, removed at exit; keys are made once
// per name and reused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "uefi/guid.h"
#include "uefi/image_authentication.h"

namespace sbkeys {

using Bytes = std::vector<std::uint8_t>;

inline constexpr EFI_GUID kOwner = MakeGuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
inline constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr UINT32 kTimeBasedAttributes = 0x27;  // NV, BS, RT, time-based
inline constexpr UINT32 kAppendAttributes = 0x67;

struct Key {
  std::string Name;
  std::string CertPath;  // PEM
  std::string KeyPath;   // PEM
  Bytes Der;             // the certificate
};

// How the PKCS#7 of a descriptor is made.
enum class Pkcs7Form {
  EfitoolsBare,          // sign-efi-sig-list signs: bare SignedData, no attributes
  ContentInfoWithAttrs,  // openssl smime: ContentInfo, authenticated attributes
  ContentInfoNoAttrs,    // openssl smime -noattr
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Workshop {
 public:
  static Workshop& Get() {
    static Workshop w;
    return w;
  }
  ~Workshop() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& Dir() const { return dir_; }

  // Runs a shell command in the directory; false (and a test failure) when it fails.
  bool Run(const std::string& command) {
    const std::string line = "cd '" + dir_ + "' && ( " + command + " ) >/dev/null 2>&1";
    const int rc = std::system(line.c_str());
    EXPECT_EQ(rc, 0) << line;
    return rc == 0;
  }

  // A self-signed CA certificate (no issuer), or one issued by issuer.
  // days < 0 gives a certificate that expired before it began.
  const Key& MakeKey(const std::string& name, const std::string& issuer = "", const std::string& digest = "sha256",
                     int bits = 2048, int days = 3650) {
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    Key k{name, dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key", {}};
    if (issuer.empty()) {
      Run("openssl req -new -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -" + digest + " -days 3650 -subj '/CN=" +
          name + " test key/' -keyout " + name + ".key -out " + name + ".crt");
    } else {
      const Key& ca = keys_.at(issuer);
      Run("openssl req -new -newkey rsa:" + std::to_string(bits) + " -nodes -subj '/CN=" + name +
          " test key/' -keyout " + name + ".key -out " + name + ".csr && openssl x509 -req -in " + name +
          ".csr -CA " + ca.CertPath + " -CAkey " + ca.KeyPath + " -set_serial 0x" + std::to_string(100 + keys_.size()) +
          " -days " + std::to_string(days) + " -" + digest + " -out " + name + ".crt");
    }
    Run("openssl x509 -in " + name + ".crt -outform DER -out " + name + ".der");
    k.Der = ReadFile(dir_ + "/" + name + ".der");
    return keys_.emplace(name, k).first->second;
  }

  // cert-to-efi-sig-list of the key's certificate.
  Bytes CertList(const Key& key, const EFI_GUID& owner = kOwner) {
    const std::string out = key.Name + "-" + std::to_string(serial_++) + ".esl";
    Run("cert-to-efi-sig-list -g " + GuidText(owner) + " " + key.CertPath + " " + out);
    return ReadFile(dir_ + "/" + out);
  }

  // The .auth file sign-efi-sig-list makes for var over payload, signed by
  // signer (or unsigned: none) with the time stamp "YYYY-MM-DD HH:MM:SS".
  // guid: the variable's namespace for names efitools does not know.
  Bytes Auth(const std::string& var, const Bytes& payload, const Key* signer, const std::string& timestamp,
             bool append = false, Pkcs7Form form = Pkcs7Form::EfitoolsBare, const EFI_GUID* guid = nullptr) {
    const std::string stem = "w" + std::to_string(serial_++);
    WriteFile(dir_ + "/" + stem + ".esl", payload);
    std::string options = "-t '" + timestamp + "'";
    if (append) options += " -a";
    if (guid != nullptr) options += " -g " + GuidText(*guid);
    if (signer != nullptr && form == Pkcs7Form::EfitoolsBare) {
      Run("sign-efi-sig-list " + options + " -c " + signer->CertPath + " -k " + signer->KeyPath + " " + var + " " +
          stem + ".esl " + stem + ".auth");
    } else if (signer != nullptr) {
      const std::string noattr = form == Pkcs7Form::ContentInfoNoAttrs ? " -noattr" : "";
      Run("sign-efi-sig-list -o " + options + " " + var + " " + stem + ".esl " + stem + ".bundle && openssl smime -sign -binary -md sha256" +
          noattr + " -in " + stem + ".bundle -signer " + signer->CertPath + " -inkey " + signer->KeyPath +
          " -outform DER -out " + stem + ".p7 && sign-efi-sig-list " + options + " -i " + stem + ".p7 " + var + " " +
          stem + ".esl " + stem + ".auth");
    } else {
      return Unsigned(timestamp, payload);
    }
    return ReadFile(dir_ + "/" + stem + ".auth");
  }

  // The exact bytes sign-efi-sig-list would have signed (-o).
  Bytes Bundle(const std::string& var, const Bytes& payload, const std::string& timestamp, bool append = false) {
    const std::string stem = "b" + std::to_string(serial_++);
    WriteFile(dir_ + "/" + stem + ".esl", payload);
    Run("sign-efi-sig-list -o -t '" + timestamp + "'" + (append ? " -a" : "") + " " + var + " " + stem + ".esl " +
        stem + ".bundle");
    return ReadFile(dir_ + "/" + stem + ".bundle");
  }

  // A descriptor whose PKCS#7 is a syntactically valid signature of other
  // bytes (the right shape, the wrong signer or content), for refusals.
  static Bytes Unsigned(const std::string& timestamp, const Bytes& payload);

  static std::string GuidText(const EFI_GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
  }

 private:
  Workshop() {
    char pattern[] = "/tmp/smmvar-keys-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
  }
  std::string dir_;
  std::map<std::string, Key> keys_;
  int serial_ = 0;
};

// EFI_TIME from "YYYY-MM-DD HH:MM:SS" as sign-efi-sig-list writes it.
inline Bytes EfiTime(int year, int month, int day, int hour, int minute, int second) {
  Bytes t(16, 0);
  t[0] = static_cast<std::uint8_t>(year);
  t[1] = static_cast<std::uint8_t>(year >> 8);
  t[2] = static_cast<std::uint8_t>(month);
  t[3] = static_cast<std::uint8_t>(day);
  t[4] = static_cast<std::uint8_t>(hour);
  t[5] = static_cast<std::uint8_t>(minute);
  t[6] = static_cast<std::uint8_t>(second);
  return t;
}

// A descriptor around cert data of our choosing: the time stamp, then a
// WIN_CERTIFICATE_UEFI_GUID of type PKCS#7 holding p7, then the payload.
inline Bytes Descriptor(const Bytes& time, const Bytes& p7, const Bytes& payload) {
  Bytes d = time;
  const std::uint32_t length = static_cast<std::uint32_t>(24 + p7.size());
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  d.push_back(0x00);
  d.push_back(0x02);  // wRevision 0x0200
  d.push_back(0xF1);
  d.push_back(0x0E);  // WIN_CERT_TYPE_EFI_GUID
  const auto* g = reinterpret_cast<const std::uint8_t*>(&EfiCertTypePkcs7Guid);
  d.insert(d.end(), g, g + 16);
  d.insert(d.end(), p7.begin(), p7.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

inline Bytes Workshop::Unsigned(const std::string& timestamp, const Bytes& payload) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(timestamp.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  // An empty SignedData: version 1, no digest algorithms, data content, no signers.
  const Bytes p7 = {0x30, 0x14, 0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A,
                    0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0x31, 0x00};
  return Descriptor(EfiTime(y, mo, d, h, mi, s), p7, payload);
}

// A signature list of SHA-256 hashes (EFI_CERT_SHA256_GUID), one entry each.
inline Bytes Sha256List(const std::vector<Bytes>& hashes, const EFI_GUID& owner = kOwner) {
  Bytes l;
  const auto* t = reinterpret_cast<const std::uint8_t*>(&EfiCertSha256Guid);
  l.insert(l.end(), t, t + 16);
  const std::uint32_t size = static_cast<std::uint32_t>(28 + hashes.size() * 48);
  for (std::uint32_t v : {size, 0u, 48u})
    for (int i = 0; i < 4; ++i) l.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  for (const Bytes& h : hashes) {
    const auto* o = reinterpret_cast<const std::uint8_t*>(&owner);
    l.insert(l.end(), o, o + 16);
    l.insert(l.end(), h.begin(), h.end());
  }
  return l;
}

// Strips the descriptor: the payload behind it.
inline Bytes PayloadOf(const Bytes& auth) {
  const std::uint32_t length = auth[16] | auth[17] << 8 | auth[18] << 16 | static_cast<std::uint32_t>(auth[19]) << 24;
  return Bytes(auth.begin() + 16 + length, auth.end());
}
// The PKCS#7 bytes of the descriptor.
inline Bytes Pkcs7Of(const Bytes& auth) {
  const std::uint32_t length = auth[16] | auth[17] << 8 | auth[18] << 16 | static_cast<std::uint32_t>(auth[19]) << 24;
  return Bytes(auth.begin() + 40, auth.begin() + 16 + length);
}

}  // namespace sbkeys
