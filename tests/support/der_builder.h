// Hand-made DER for the reader and parser tests: elements composed byte by
// byte, and a small certificate whose fields a test can replace one at a
// time, so that every case differs from a valid certificate in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "asn1/scratch_heap.h"

namespace der {

using Bytes = std::vector<std::uint8_t>;

// DER length in its shortest form: one byte below 0x80, otherwise 0x80 plus the byte count, then
// the bytes, high byte first. 300 is 0x12C and gives 82 01 2C.
inline Bytes Length(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  Bytes out;
  for (std::size_t v = n; v != 0; v >>= 8) out.insert(out.begin(), static_cast<std::uint8_t>(v));
  out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | out.size()));
  return out;
}

// identifier octet, definite length, content
inline Bytes Tlv(std::uint8_t identifier, const Bytes& content) {
  Bytes out{identifier};
  Bytes len = Length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// The parts keep the caller's order; nothing sorts them.
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// The content goes in as given, without a leading 00 to keep a value with the top bit set
// positive.
inline Bytes Int(const Bytes& content) { return Tlv(0x02, content); }
inline Bytes Bool(bool v) { return Tlv(0x01, {static_cast<std::uint8_t>(v ? 0xFF : 0x00)}); }
inline Bytes Octets(const Bytes& content) { return Tlv(0x04, content); }
// The first content byte must be the number of unused bits in the last one.
inline Bytes Bits(const Bytes& contentWithUnusedByte) { return Tlv(0x03, contentWithUnusedByte); }
inline Bytes Text(std::uint8_t tag, const std::string& s) { return Tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes Utf8(const std::string& s) { return Text(0x0C, s); }
// 0xA0 marks a constructed, context-specific tag, so n must be below 31: Explicit(3, ...) starts
// with A3.
inline Bytes Explicit(unsigned n, const Bytes& content) { return Tlv(static_cast<std::uint8_t>(0xA0 | n), content); }

// OBJECT IDENTIFIER from its arcs.
inline Bytes Oid(std::initializer_list<std::uint32_t> arcs) {
  std::vector<std::uint32_t> a(arcs);
  Bytes content;
  auto put = [&](std::uint32_t v) {
    // Base 128, low seven bits last and the top bit set on every byte but that one: 840 gives 86
    // 48.
    Bytes tmp{static_cast<std::uint8_t>(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) tmp.insert(tmp.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    content.insert(content.end(), tmp.begin(), tmp.end());
  };
  // The first two arcs share one number, so at least two are needed: 2.5 becomes 85.
  put(a[0] * 40 + a[1]);
  for (std::size_t i = 2; i < a.size(); ++i) put(a[i]);
  return Tlv(0x06, content);
}

inline Bytes Algorithm(std::initializer_list<std::uint32_t> arcs) { return Seq({Oid(arcs), Tlv(0x05, {})}); }
inline Bytes Sha256WithRsa() { return Algorithm({1, 2, 840, 113549, 1, 1, 11}); }
inline Bytes Attribute(std::initializer_list<std::uint32_t> type, const Bytes& value) {
  return Set({Seq({Oid(type), value})});
}
inline Bytes CommonName(const std::string& s) { return Attribute({2, 5, 4, 3}, Utf8(s)); }
inline Bytes Name(std::initializer_list<Bytes> rdns) { return Seq(rdns); }
inline Bytes Validity(const Bytes& notBefore, const Bytes& notAfter) { return Seq({notBefore, notAfter}); }
inline Bytes UtcTime(const std::string& s) { return Text(23, s); }
inline Bytes GeneralizedTime(const std::string& s) { return Text(24, s); }
// A negative critical leaves the BOOLEAN out, 0 writes an explicit FALSE and a positive value
// TRUE.
inline Bytes Extension(std::initializer_list<std::uint32_t> id, const Bytes& value, int critical = -1) {
  if (critical < 0) return Seq({Oid(id), Octets(value)});
  return Seq({Oid(id), Bool(critical != 0), Octets(value)});
}

// The parts of a certificate; Build() composes them.
struct Cert {
  Bytes Version = Explicit(0, Int({0x02}));
  Bytes Serial = Int({0x01, 0x23});
  Bytes TbsAlgorithm = Sha256WithRsa();
  Bytes Issuer = Name({CommonName("Test Issuer")});
  Bytes ValidityField = Validity(UtcTime("200101000000Z"), UtcTime("300101000000Z"));
  Bytes Subject = Name({CommonName("Test Subject")});
  Bytes PublicKey = Seq({Algorithm({1, 2, 840, 113549, 1, 1, 1}), Bits({0x00, 0x30, 0x03, 0x02, 0x01, 0x05})});
  // Basic constraints, marked critical, with CA true. An empty Bytes here drops the extensions,
  // since Cat adds nothing for it.
  Bytes Tail = Explicit(3, Seq({Extension({2, 5, 29, 19}, Seq({Bool(true)}), 1)}));
  Bytes SignatureAlgorithm = Sha256WithRsa();
  // Fixed bytes, not computed from Tbs(), so changing another field leaves them as they are.
  Bytes SignatureValue = Bits({0x00, 0xDE, 0xAD, 0xBE, 0xEF});

  // Lengths are worked out anew from the current fields, so a replaced field of another size still
  // gives correct outer lengths.
  Bytes Tbs() const {
    return Seq({Version, Serial, TbsAlgorithm, Issuer, ValidityField, Subject, PublicKey, Tail});
  }
  Bytes Build() const { return Seq({Tbs(), SignatureAlgorithm, SignatureValue}); }
};

}  // namespace der

// A scratch heap over a region of the test's own, emptied before each test.
class ScratchHeapRegion {
 public:
  ScratchHeapRegion() {
    InitScratchHeap(region_.data(), region_.size() * sizeof(std::uint64_t));
    ScratchReset();
  }
  // Runs before region_ is freed, so the heap state is reset while its memory still exists.
  ~ScratchHeapRegion() { ResetScratchHeapState(); }
  std::uint8_t* Start() { return reinterpret_cast<std::uint8_t*>(region_.data()); }

 private:
  // Elements of 64 bits give the region 8-byte alignment.
  std::vector<std::uint64_t> region_ = std::vector<std::uint64_t>(ScratchHeapRegionSize / sizeof(std::uint64_t));
};
