// A signer that exists for one run of the tool: an RSA-2048 key pair and a
// self-signed certificate made in memory when first needed, used to sign
// time-based authenticated writes, and gone with the process (the private key
// is never written anywhere). The driver makes the first signer of a private
// time-based variable its owner, so a variable written this way reads back as
// written and can never be changed or deleted again: nobody holds the key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "uefi/guid.h"

namespace smmvar {

// The bytes a time-based write's signature covers: the name without its
// terminator (UCS-2), the vendor GUID, the attributes (u32), the descriptor's
// EFI_TIME as sent, then the payload.
std::vector<std::uint8_t> TimeBasedSignedBytes(const std::u16string& name, const EFI_GUID& guid,
                                               std::uint32_t attributes, std::span<const std::uint8_t, 16> time,
                                               std::span<const std::uint8_t> payload);

// EFI_VARIABLE_AUTHENTICATION_2 around the PKCS#7 (type EFI_GUID, cert type
// PKCS#7), followed by the payload: the data of a time-based write.
std::vector<std::uint8_t> TimeBasedWriteData(std::span<const std::uint8_t, 16> time, std::span<const std::uint8_t> p7,
                                             std::span<const std::uint8_t> payload);

class OneOffSigner {
 public:
  OneOffSigner();
  ~OneOffSigner();
  OneOffSigner(const OneOffSigner&) = delete;
  OneOffSigner& operator=(const OneOffSigner&) = delete;

  // A detached PKCS#7 SignedData (SHA-256, no authenticated attributes, the
  // certificate included) over content; empty with why when libcrypto fails.
  std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> content, std::string* why);
  // SHA-256 of the certificate's DER encoding, hex (empty before the first
  // Sign): what the driver's signature service names the signer by.
  std::string CertificateSha256() const;
  const std::string& Subject() const { return subject_; }

 private:
  bool Make(std::string* why);
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string subject_;
};

}  // namespace smmvar
