// The DER reader and the certificate parser over arbitrary bytes. The input
// lies in a heap block of exactly its size, so the sanitizer reports any read
// past it. Every element is read as the parser would (nested elements down to
// a fixed depth, OIDs decoded, bit strings read as flags), then the input is
// parsed as a certificate with the heap emptied around it; a record that
// comes back must point only into the input and hold terminated strings.
// Every input is also read by OpenSSL (d2i_X509, tests/support/
// openssl_certificate.h): a certificate one reads and the other refuses, or a
// field they read differently, fails the input unless one of the known
// differences listed there explains it, checked by taking it out and
// comparing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "asn1/der_reader.h"
#include "asn1/scratch_heap.h"
#include "asn1/x509_certificate.h"
#include "fuzz/fuzz_inputs.h"
#include "tests/support/openssl_certificate.h"

namespace {

void InitHeap() {
  static std::uint64_t* region = [] {
    auto* r = new std::uint64_t[ScratchHeapRegionSize / 8];
    return r;
  }();
  static bool done = [] {
    InitScratchHeap(region, ScratchHeapRegionSize);
    return true;
  }();
  (void)done;
}

// Walks the elements of data, entering universal SEQUENCEs and SETs and
// context-specific elements down to depth 8.
void WalkElements(const UINT8* data, UINT64 size, int depth) {
  UINT64 at = 0;
  while (at < size) {
    DerElement e;
    if (ReadDerElement(data + at, size - at, &e) != 0) return;
    FUZZ_CHECK(e.Value >= data + at && e.Value + e.Length <= data + size, "an element outside its bytes");
    const UINT64 next = static_cast<UINT64>(DerEnd(e) - data);
    FUZZ_CHECK(next > at, "an element header consumed nothing");
    if (IsUniversal(e, DerTagOid)) {
      OidArcs arcs;
      const UINT8* after = nullptr;
      if (ReadOid(&arcs, &after, e) == 0) FUZZ_CHECK(arcs.Count <= OidMaxArcs && after == DerEnd(e), "OID arcs");
    } else if (IsUniversal(e, DerTagBitString)) {
      (void)ReadBitFlags(e.Value, e.Length);
    } else if (depth < 8 && (IsUniversal(e, DerTagSequence) || IsUniversal(e, DerTagSet) || e.Class == DerClassContext)) {
      WalkElements(e.Value, e.Length, depth + 1);
    }
    at = next;
  }
}

bool Inside(const UINT8* p, UINT64 n, const UINT8* data, UINT64 size) {
  return p >= data && n <= size && p - data <= static_cast<std::ptrdiff_t>(size - n);
}

void CheckName(const NameInfo& name) {
  FUZZ_CHECK(name.Count <= NameMaxAttributes, "too many name attributes");
  for (UINT64 i = 0; i < name.Count; ++i) {
    FUZZ_CHECK(name.Attribute[i].Text != nullptr, "an attribute without text");
    FUZZ_CHECK(std::strlen(name.Attribute[i].Text) < ScratchHeapRegionSize, "an unterminated attribute");
    FUZZ_CHECK(name.Attribute[i].Type >= 1 && name.Attribute[i].Type <= 7, "an attribute of no kept type");
  }
  if (name.Email != nullptr) (void)std::strlen(name.Email);
}

// Our verdict and fields against OpenSSL's on the same bytes: any difference
// that no entry of certref's known differences explains fails the input.
void CompareWithOpenSsl(const UINT8* data, UINT64 size) {
  ScratchHeapScope heap;
  const certref::Comparison c = certref::Compare(data, size);
  if (c.Difference.empty()) return;
  // FUZZ_CERTIFICATE_SURVEY=DIR lists each kind of difference once (its
  // first 60 characters), keeps its first input in DIR, and goes on.
  static const char* survey = std::getenv("FUZZ_CERTIFICATE_SURVEY");
  if (survey != nullptr) {
    static std::set<std::string> seen;
    if (!seen.insert(c.Difference.substr(0, 60)).second) return;
    std::fprintf(stderr, "difference %zu: %s\n", seen.size(), c.Difference.c_str());
    const std::string path = std::string(survey) + "/kind-" + std::to_string(seen.size());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
    return;
  }
  std::fprintf(stderr, "%s\n", c.Difference.c_str());
  FUZZ_CHECK(false, "the parser and OpenSSL read the certificate differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  InitHeap();
  auto block = std::make_unique<UINT8[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(block.get(), input, size);
  const UINT8* data = block.get();
  WalkElements(data, size, 0);
  CompareWithOpenSsl(data, size);

  ScratchHeapScope heap;
  const CertificateInfo* info = ParseCertificate(data, size);
  if (info == nullptr) return 0;
  FUZZ_CHECK(info->Certificate == data && info->CertificateLength <= size, "certificate length");
  FUZZ_CHECK(info->TbsOffset + info->TbsLength <= info->CertificateLength, "TBSCertificate outside the certificate");
  FUZZ_CHECK(Inside(info->PublicKey, info->PublicKeyLength, data, info->CertificateLength), "public key outside");
  FUZZ_CHECK(Inside(info->Signature, info->SignatureLength, data, info->CertificateLength), "signature outside");
  FUZZ_CHECK(info->Version <= 2 && info->SerialLength <= CertificateMaxSerial, "version or serial");
  FUZZ_CHECK(info->NotBefore >= 0 && info->NotAfter >= 0, "a time before 1970 kept");
  CheckName(info->Issuer);
  CheckName(info->Subject);
  // The same bytes parse the same way again from an emptied heap.
  ScratchReset();
  const CertificateInfo* again = ParseCertificate(data, size);
  FUZZ_CHECK(again != nullptr && again->TbsLength == info->TbsLength && again->KeyUsage == info->KeyUsage,
             "a second parse differs");
  return 0;
}
