// The certificate parser's reading of a byte string set beside OpenSSL's
// (d2i_X509, and X509_get_ext_d2i for the two extensions the parser reads):
// the verdict of each and every field the parser extracts. Shared by the
// reference tests and the certificate fuzz target; OpenSSL serves the tests
// only, never the driver.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/scratch_heap.h"
#include "asn1/x509_certificate.h"

namespace certref {

using Bytes = std::vector<std::uint8_t>;

inline std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string Fingerprint(const Bytes& der) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// The DER bytes of every PEM certificate in a file, as they are stored.
inline std::vector<Bytes> PemBlocks(const std::string& path) {
  std::vector<Bytes> out;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (std::string(name) == "CERTIFICATE") out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// An OID in dots; an arc past 32 bits, which the record holds as 0xFFFFFFFF
// with Oversized set, is written "big".
inline std::string Dotted(const OidArcs& arcs) {
  std::string s;
  for (std::uint64_t i = 0; i < arcs.Count; ++i)
    s += (i ? "." : "") + (arcs.Oversized && arcs.Arc[i] == 0xFFFFFFFF ? std::string("big") : std::to_string(arcs.Arc[i]));
  return s;
}

inline std::string Dotted(const ASN1_OBJECT* obj) {
  char buf[512];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  std::string out;
  std::istringstream arcs(buf);
  for (std::string arc; std::getline(arcs, arc, '.');)
    out += (out.empty() ? "" : ".") + (arc.size() > 10 || std::stoull(arc) > 0xFFFFFFFFull ? std::string("big") : arc);
  return out;
}

inline std::int64_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  const std::int64_t s = timegm(&tm);
  return s < 0 ? 0 : s;
}

inline std::string WithoutZeros(const unsigned char* p, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) s += static_cast<char>(p[i]);
  return s;
}

// A name as the parser keeps it: the first value of each RDN of a kept type,
// and the last emailAddress.
inline std::string NameAsKept(const X509_NAME* name) {
  std::ostringstream out;
  std::string email = "-";
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (set == lastSet) continue;
    lastSet = set;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // OpenSSL keeps a SEQUENCE or SET value whole, header included; the
    // parser keeps its content.
    std::string whole(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    if (ASN1_STRING_type(v) == V_ASN1_SEQUENCE || ASN1_STRING_type(v) == V_ASN1_SET) {
      DerElement inner;
      if (ReadDerElement(ASN1_STRING_get0_data(v), static_cast<UINT64>(ASN1_STRING_length(v)), &inner) == 0)
        whole.assign(reinterpret_cast<const char*>(inner.Value), inner.Length);
    }
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    int type = 0;
    switch (nid) {
      case NID_domainComponent: type = 1; break;
      case NID_commonName: type = 2; break;
      case NID_countryName: type = 3; break;
      case NID_localityName: type = 4; break;
      case NID_stateOrProvinceName: type = 5; break;
      case NID_organizationName: type = 6; break;
      case NID_organizationalUnitName: type = 7; break;
      case NID_pkcs9_emailAddress:
        // The parser keeps the value as a C string: up to its first zero byte.
        email = whole.substr(0, strnlen(whole.data(), whole.size()));
        break;
      default: break;
    }
    if (type != 0)
      out << type << "=" << WithoutZeros(reinterpret_cast<const unsigned char*>(whole.data()), static_cast<int>(whole.size())) << ";";
  }
  out << "email=" << email;
  return out.str();
}

inline std::string NameAsKept(const NameInfo& name) {
  std::ostringstream out;
  for (std::uint64_t i = 0; i < name.Count; ++i) out << name.Attribute[i].Type << "=" << name.Attribute[i].Text << ";";
  out << "email=" << (name.Email != nullptr ? name.Email : "-");
  return out.str();
}

// The flags ReadBitFlags gives for a BIT STRING's bytes.
inline std::uint32_t NamedBits(const ASN1_BIT_STRING* bits) {
  std::uint32_t flags = 0;
  const unsigned char* p = ASN1_STRING_get0_data(bits);
  for (int k = 0; k < 4 && k < ASN1_STRING_length(bits); ++k)
    for (int b = 0; b < 8; ++b)
      if (p[k] & (0x80 >> b)) flags |= 1u << (8 * k + b);
  return flags;
}

// What OpenSSL reads from some bytes. It reads a certificate when d2i_X509
// takes it, both validity times convert (ASN1_TIME_to_tm) and the keyUsage
// and basicConstraints it holds decode once each: the parser reads those
// fields and refuses a certificate whose times or contents it cannot read.
class OpenSslView {
 public:
  OpenSslView(const std::uint8_t* data, std::size_t size) {
    const unsigned char* p = data;
    x_ = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (x_ == nullptr) {
      // The first error queued is the innermost reason.
      const char* reason = ERR_reason_error_string(ERR_peek_error());
      refusal_ = std::string("d2i_X509 (") + (reason != nullptr ? reason : "no reason") + ")";
    } else {
      length_ = static_cast<long>(p - data);
      std::tm tm{};
      if (ASN1_TIME_to_tm(X509_get0_notBefore(x_), &tm) != 1 || ASN1_TIME_to_tm(X509_get0_notAfter(x_), &tm) != 1) {
        refusal_ = "a validity time";
      } else {
        bc_ = Extension(NID_basic_constraints);
        ku_ = Extension(NID_key_usage);
        if (bc_ == "undecodable" || bc_ == "repeated") refusal_ = "basicConstraints " + bc_;
        else if (ku_ == "undecodable" || ku_ == "repeated") refusal_ = "keyUsage " + ku_;
      }
    }
    ERR_clear_error();
  }
  ~OpenSslView() { X509_free(x_); }
  OpenSslView(const OpenSslView&) = delete;
  OpenSslView& operator=(const OpenSslView&) = delete;

  bool Reads() const { return x_ != nullptr && refusal_.empty(); }
  const std::string& Refusal() const { return refusal_; }
  X509* Certificate() const { return x_; }

  // The fields that differ from the parser's record, "" when none. Bytes
  // rewritten from the parser's input leave out the length (compareLength
  // false), and plain times put in leave out the times.
  std::string Differences(const CertificateInfo* info, bool compareLength = true, bool compareTimes = true) const {
    std::ostringstream diff;
    auto field = [&](const char* what, const std::string& mine, const std::string& theirs) {
      if (mine != theirs) diff << what << ": parser " << mine << ", OpenSSL " << theirs << "; ";
    };
    X509* x = x_;
    field("version", std::to_string(info->Version), std::to_string(X509_get_version(x)));

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    unsigned char* enc = nullptr;
    const int encLen = i2d_ASN1_INTEGER(serial, &enc);
    Bytes content;
    if (encLen > 0) {
      DerElement e;
      if (ReadDerElement(enc, static_cast<UINT64>(encLen), &e) == 0) content.assign(e.Value, e.Value + e.Length);
    }
    OPENSSL_free(enc);
    std::size_t skip = 0;
    while (skip < content.size() && content[skip] == 0) ++skip;
    field("serial", Hex(info->Serial, info->SerialLength), Hex(content.data() + skip, content.size() - skip));

    if (compareTimes) {
      field("notBefore", std::to_string(info->NotBefore), std::to_string(Seconds(X509_get0_notBefore(x))));
      field("notAfter", std::to_string(info->NotAfter), std::to_string(Seconds(X509_get0_notAfter(x))));
    }

    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, X509_get0_tbs_sigalg(x));
    field("tbs signature algorithm", Dotted(info->TbsSignatureAlgorithm), Dotted(obj));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* sigAlg = nullptr;
    X509_get0_signature(&sig, &sigAlg, x);
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigAlg);
    field("signature algorithm", Dotted(info->SignatureAlgorithm), Dotted(obj));
    field("signature", Hex(info->Signature, info->SignatureLength),
          Hex(ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig))));

    const unsigned char* key = nullptr;
    int keyLen = 0;
    X509_ALGOR* keyAlg = nullptr;
    X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &keyAlg, X509_get_X509_PUBKEY(x));
    X509_ALGOR_get0(&obj, nullptr, nullptr, keyAlg);
    field("key algorithm", Dotted(info->PublicKeyAlgorithm), Dotted(obj));
    // The record points at the key's bits in the certificate; OpenSSL's copy
    // has the unused bits of its last byte cleared.
    Bytes mine(info->PublicKey, info->PublicKey + info->PublicKeyLength);
    if (!mine.empty() && info->PublicKey[-1] <= 7) mine.back() &= static_cast<std::uint8_t>(0xFF << info->PublicKey[-1]);
    field("public key", Hex(mine.data(), mine.size()), Hex(key, static_cast<std::size_t>(keyLen)));

    std::string mineBc = "absent";
    if (info->ExtensionFlags & CertHasBasicConstraints)
      mineBc = std::string("cA=") + (info->CertificateAuthority ? "1" : "0") + " pathLen=" +
               ((info->ExtensionFlags & CertHasPathLength) ? std::to_string(info->PathLength) : "-");
    field("basicConstraints", mineBc, bc_);
    field("keyUsage", (info->ExtensionFlags & CertHasKeyUsage) ? std::to_string(info->KeyUsage) : "absent", ku_);

    field("subject", NameAsKept(info->Subject), NameAsKept(X509_get_subject_name(x)));
    field("issuer", NameAsKept(info->Issuer), NameAsKept(X509_get_issuer_name(x)));
    if (compareLength) field("length", std::to_string(info->CertificateLength), std::to_string(length_));
    return diff.str();
  }

 private:
  // "absent", "undecodable", "repeated", or the value as the parser's record is shown.
  std::string Extension(int nid) const {
    int crit = 0;
    void* decoded = X509_get_ext_d2i(x_, nid, &crit, nullptr);
    if (decoded == nullptr) return crit == -1 ? "absent" : crit == -2 ? "repeated" : "undecodable";
    std::string value;
    if (nid == NID_basic_constraints) {
      auto* bc = static_cast<BASIC_CONSTRAINTS*>(decoded);
      value = std::string("cA=") + (bc->ca ? "1" : "0") + " pathLen=" +
              (bc->pathlen != nullptr ? std::to_string(ASN1_INTEGER_get(bc->pathlen)) : "-");
      BASIC_CONSTRAINTS_free(bc);
    } else {
      auto* ku = static_cast<ASN1_BIT_STRING*>(decoded);
      value = std::to_string(NamedBits(ku));
      ASN1_BIT_STRING_free(ku);
    }
    return value;
  }

  X509* x_ = nullptr;
  long length_ = 0;
  std::string refusal_;
  std::string bc_ = "absent", ku_ = "absent";
};

// What differs between the parser's reading and OpenSSL's of the same bytes,
// with no allowance made; empty when they agree. The scratch heap holds the
// parser's record afterwards.
inline std::string Disagreement(const Bytes& der, const CertificateInfo** parsed = nullptr) {
  ScratchReset();
  const CertificateInfo* info = ParseCertificate(der.data(), der.size());
  if (parsed != nullptr) *parsed = info;
  const OpenSslView theirs(der.data(), der.size());
  if (info != nullptr && !theirs.Reads()) return "OpenSSL refuses (" + theirs.Refusal() + "), the parser accepts";
  if (info == nullptr && theirs.Reads()) return "the parser refuses, OpenSSL accepts";
  return info != nullptr ? theirs.Differences(info) : "";
}

// ---------------------------------------------------------------------------
// Element trees, read leniently (BER: any length form, the indefinite form,
// constructed strings) and written back in DER, so that a known difference
// can be taken out of a certificate and both readers asked again.

struct Node {
  std::uint8_t Class = 0;
  bool Constructed = false;
  std::uint32_t Tag = 0;
  Bytes Content;               // the content bytes as they stand (definite form)
  std::vector<Node> Children;  // constructed: the elements read from the content
  Bytes Rest;                  // constructed: content bytes after the last element read
};

// Reads one element at *at; false when the bytes hold none.
inline bool ReadBer(const std::uint8_t* d, std::size_t n, std::size_t* at, Node* out, int depth = 0) {
  if (depth > 40 || *at >= n) return false;
  std::size_t i = *at;
  const std::uint8_t id = d[i++];
  Node node;
  node.Class = id >> 6;
  node.Constructed = (id & 0x20) != 0;
  node.Tag = id & 0x1F;
  if (node.Tag == 0x1F) {
    std::uint64_t tag = 0;
    for (;;) {
      if (i >= n || tag > 0x1FFFFFF) return false;
      const std::uint8_t b = d[i++];
      tag = tag << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    node.Tag = static_cast<std::uint32_t>(tag);
  }
  if (i >= n) return false;
  const std::uint8_t first = d[i++];
  if (first == 0x80) {
    if (!node.Constructed) return false;
    const std::size_t start = i;
    for (;;) {
      if (i + 1 < n && d[i] == 0 && d[i + 1] == 0) break;
      Node child;
      if (!ReadBer(d, n, &i, &child, depth + 1)) return false;
      node.Children.push_back(std::move(child));
    }
    node.Content.assign(d + start, d + i);
    i += 2;
  } else {
    std::uint64_t length = first;
    if (first > 0x80) {
      const unsigned count = first & 0x7F;
      if (count > 8 || n - i < count) return false;
      length = 0;
      for (unsigned k = 0; k < count; ++k) length = length << 8 | d[i++];
    }
    if (length > n - i) return false;
    node.Content.assign(d + i, d + i + length);
    i += length;
    if (node.Constructed) {
      std::size_t c = 0;
      const std::size_t m = node.Content.size();
      while (c < m) {
        Node child;
        std::size_t next = c;
        if (!ReadBer(node.Content.data(), m, &next, &child, depth + 1)) break;
        node.Children.push_back(std::move(child));
        c = next;
      }
      node.Rest.assign(node.Content.begin() + static_cast<std::ptrdiff_t>(c), node.Content.end());
    }
  }
  *at = i;
  *out = std::move(node);
  return true;
}

inline bool ReadBer(const Bytes& bytes, Node* out) {
  std::size_t at = 0;
  return ReadBer(bytes.data(), bytes.size(), &at, out);
}

inline Bytes WriteDer(const Node& node) {
  Bytes content;
  if (node.Constructed) {
    for (const Node& c : node.Children) {
      const Bytes b = WriteDer(c);
      content.insert(content.end(), b.begin(), b.end());
    }
    content.insert(content.end(), node.Rest.begin(), node.Rest.end());
  } else {
    content = node.Content;
  }
  Bytes out;
  const std::uint8_t head = static_cast<std::uint8_t>(node.Class << 6 | (node.Constructed ? 0x20 : 0));
  if (node.Tag < 0x1F) {
    out.push_back(static_cast<std::uint8_t>(head | node.Tag));
  } else {
    out.push_back(static_cast<std::uint8_t>(head | 0x1F));
    Bytes tag{static_cast<std::uint8_t>(node.Tag & 0x7F)};
    for (std::uint32_t v = node.Tag >> 7; v != 0; v >>= 7) tag.insert(tag.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), tag.begin(), tag.end());
  }
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Bytes len;
    for (std::size_t v = content.size(); v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Node Primitive(std::uint32_t tag, Bytes content) {
  Node n;
  n.Tag = tag;
  n.Content = std::move(content);
  return n;
}

inline Node Constructed(std::uint8_t cls, std::uint32_t tag, std::vector<Node> children) {
  Node n;
  n.Class = cls;
  n.Constructed = true;
  n.Tag = tag;
  n.Children = std::move(children);
  return n;
}

namespace detail {

inline bool IsStringType(std::uint32_t tag) {
  return tag == 3 || tag == 4 || tag == 7 || tag == 12 || (tag >= 18 && tag <= 30);
}

// A constructed string's segments joined into one primitive content.
inline Bytes Joined(const Node& node, std::uint8_t* unused) {
  if (!node.Constructed) {
    if (node.Tag == 3 && !node.Content.empty()) {
      *unused = node.Content[0];
      return Bytes(node.Content.begin() + 1, node.Content.end());
    }
    return node.Content;
  }
  Bytes out;
  for (const Node& c : node.Children) {
    const Bytes b = Joined(c, unused);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace detail

// The same elements in DER: what the lenient reading took in BER forms
// (lengths, the indefinite form, high tag numbers, constructed strings, TRUE
// as any byte but 0, an extension's encoded default critical FALSE) written the one DER way, also
// inside an OCTET STRING that holds exactly one element.
inline Node InDer(const Node& node) {
  if (node.Class == 0 && node.Constructed && detail::IsStringType(node.Tag)) {
    std::uint8_t unused = 0;
    Bytes content = detail::Joined(node, &unused);
    if (node.Tag == 3) content.insert(content.begin(), unused);
    return InDer(Primitive(node.Tag, std::move(content)));
  }
  if (node.Class == 0 && !node.Constructed && (node.Tag == 16 || node.Tag == 17)) {
    // A SEQUENCE or SET marked primitive, read as what its content holds.
    Node asConstructed;
    Bytes whole = node.Content;
    whole.insert(whole.begin(), static_cast<std::uint8_t>(0x20 | node.Tag));
    const Bytes len = [&] {
      Node tmp = Primitive(0, node.Content);
      Bytes w = WriteDer(tmp);
      return Bytes(w.begin() + 1, w.end() - static_cast<std::ptrdiff_t>(node.Content.size()));
    }();
    whole.insert(whole.begin() + 1, len.begin(), len.end());
    if (ReadBer(whole, &asConstructed) && asConstructed.Rest.empty()) return InDer(asConstructed);
  }
  Node out = node;
  if (!node.Constructed) {
    // BER's TRUE is any byte but 0; DER's is FF.
    if (node.Class == 0 && node.Tag == 1 && node.Content.size() == 1 && node.Content[0] != 0) out.Content = {0xFF};
    if (node.Class == 0 && node.Tag == 4) {
      // An extension's value: its first element in DER, the bytes after it
      // (which both readers leave alone) as they are.
      Node inner;
      std::size_t at = 0;
      if (ReadBer(node.Content.data(), node.Content.size(), &at, &inner)) {
        out.Content = WriteDer(InDer(inner));
        out.Content.insert(out.Content.end(), node.Content.begin() + static_cast<std::ptrdiff_t>(at), node.Content.end());
      }
    }
    return out;
  }
  out.Children.clear();
  for (std::size_t i = 0; i < node.Children.size(); ++i) {
    const Node& c = node.Children[i];
    const bool defaultFalse = node.Class == 0 && node.Tag == 16 && i == 1 && node.Children.size() == 3 &&
                              node.Children[0].Tag == 6 && c.Class == 0 && c.Tag == 1 && c.Content == Bytes{0x00} &&
                              node.Children[2].Tag == 4;
    if (!defaultFalse) out.Children.push_back(InDer(c));
  }
  return out;
}

// What the parser reads of a certificate it accepted, and nothing it passes
// over: three elements of the outer SEQUENCE; in the TBSCertificate the
// fields up to the key, then for v2 and v3 the extensions (unique IDs and
// what follows another context field dropped); an algorithm's OID without
// parameters; the first attribute of each RDN, its value as a T61String of
// the same bytes (the parser copies any universal value as it is); the two
// times; each extension's OID, critical flag and value, and of keyUsage and
// basicConstraints only the elements the parser reads.
inline Bytes AsRead(const Node& certificate) {
  auto first = [](const Node& n, std::size_t k) {
    Node out = n;
    out.Children.resize(std::min(k, n.Children.size()));
    out.Rest.clear();
    return out;
  };
  auto algorithm = [&](const Node& n) { return first(n, 1); };
  auto name = [&](const Node& n) {
    Node out = first(n, n.Children.size());
    for (Node& set : out.Children) {
      set = first(set, 1);
      if (set.Children.empty()) continue;
      Node& atv = set.Children[0];
      atv = first(atv, 2);
      if (atv.Children.size() == 2) atv.Children[1] = Primitive(20, atv.Children[1].Content);
    }
    return out;
  };
  auto extension = [&](const Node& n) {
    Node out = first(n, n.Children.size() >= 3 && n.Children[1].Tag == 1 ? 3 : 2);
    if (out.Children.empty() || out.Children.back().Tag != 4) return out;
    const Bytes& id = out.Children[0].Content;
    Node& value = out.Children.back();
    Node inner;
    std::size_t at = 0;
    if (!ReadBer(value.Content.data(), value.Content.size(), &at, &inner)) return out;
    if (id == Bytes{0x55, 0x1D, 0x0F}) {
      value.Content = WriteDer(inner);
    } else if (id == Bytes{0x55, 0x1D, 0x13}) {
      std::size_t keep = !inner.Children.empty() && inner.Children[0].Tag == 1 ? 2 : 1;
      value.Content = WriteDer(first(inner, keep));
    }
    return out;
  };

  Node cert = first(certificate, 3);
  if (cert.Children.size() < 3) return WriteDer(cert);
  Node& tbs = cert.Children[0];
  cert.Children[1] = algorithm(cert.Children[1]);
  std::vector<Node> fields;
  std::size_t i = 0;
  std::uint32_t version = 0;
  if (!tbs.Children.empty() && tbs.Children[0].Class == 2) {
    const Node& v = tbs.Children[0];
    if (!v.Children.empty() && !v.Children[0].Content.empty()) version = v.Children[0].Content[0];
    fields.push_back(first(v, 1));
    ++i;
  }
  for (std::size_t k = 0; k < 6 && i < tbs.Children.size(); ++k, ++i) {
    const Node& f = tbs.Children[i];
    if (k == 1) fields.push_back(algorithm(f));
    else if (k == 2 || k == 4) fields.push_back(name(f));
    else if (k == 3) fields.push_back(first(f, 2));
    else if (k == 5) {
      Node key = first(f, 2);
      if (!key.Children.empty()) key.Children[0] = algorithm(key.Children[0]);
      fields.push_back(key);
    } else fields.push_back(f);
  }
  for (; version != 0 && i < tbs.Children.size(); ++i) {
    const Node& f = tbs.Children[i];
    if (f.Class == 2 && (f.Tag == 1 || f.Tag == 2)) continue;
    if (f.Class == 2 && f.Tag == 3 && !f.Children.empty()) {
      Node list = first(f.Children[0], f.Children[0].Children.size());
      for (Node& e : list.Children) e = extension(e);
      fields.push_back(Constructed(2, 3, {list}));
    }
    break;
  }
  tbs = Constructed(0, 16, std::move(fields));
  return WriteDer(cert);
}

// The same certificate with the fixed times 200101000000Z and 300101000000Z.
inline Bytes WithPlainTimes(const Bytes& certificate) {
  Node cert;
  if (!ReadBer(certificate, &cert) || cert.Children.empty()) return certificate;
  Node& tbs = cert.Children[0];
  const std::size_t at = !tbs.Children.empty() && tbs.Children[0].Class == 2 ? 4 : 3;
  if (tbs.Children.size() <= at) return certificate;
  const std::string a = "200101000000Z", b = "300101000000Z";
  tbs.Children[at] = Constructed(0, 16, {Primitive(23, Bytes(a.begin(), a.end())), Primitive(23, Bytes(b.begin(), b.end()))});
  return WriteDer(cert);
}

// ---------------------------------------------------------------------------
// Where the parser and OpenSSL are known to differ, and why. Each entry is
// checked by taking the difference out (or recognising it in OpenSSL's
// reading) and comparing again, so an entry never hides another difference.
struct KnownDifference {
  const char* Name;
  const char* Reason;
};

inline constexpr KnownDifference kPassedOver{
    "what the parser passes over",
    "the parser reads the fields it keeps and steps over the rest (algorithm parameters, values after the "
    "first of an RDN, elements after the last it reads in a SEQUENCE, unique IDs, a v1 TBSCertificate's tail, "
    "the contents of other extensions); OpenSSL decodes them all. Checked by taking out what the parser passes "
    "over: OpenSSL must then read the certificate, with the same fields"};
inline constexpr KnownDifference kLenientTimes{
    "a validity time OpenSSL cannot convert",
    "the parser's time fields skip blanks and leading zeros and stop at a non-digit, and a year before 1970 "
    "reads as 0 whatever its other fields; nothing decides on these times. Checked by putting plain times "
    "in: OpenSSL must then read the certificate, with the same fields but the times"};
inline constexpr KnownDifference kNotDer{
    "OpenSSL reads BER",
    "d2i_X509 takes lengths in more bytes than needed, the indefinite form, constructed strings, a SET "
    "marked primitive, high tag "
    "numbers in more bytes than needed, TRUE as any byte but 0 and an encoded default critical FALSE; none is DER, and the parser "
    "refuses them. Checked by writing the same elements in DER: the parser must then read the certificate, "
    "with OpenSSL's fields"};
inline constexpr KnownDifference kLongSerial{
    "a serial of more than 20 content bytes",
    "the record holds 20 bytes of serial; a 20-byte serial whose top bit is set takes 21 content bytes "
    "(a leading zero keeps it positive), which OpenSSL reads"};
inline constexpr KnownDifference kSignatureUnusedBits{
    "a signatureValue with unused bits",
    "every signature algorithm's signature is whole bytes, and the record holds whole bytes; OpenSSL takes "
    "any count of unused bits up to 7"};
inline constexpr KnownDifference kVersionRange{
    "a version other than v1, v2 or v3", "X.509 has three versions; d2i_X509 takes any INTEGER there"};
inline constexpr KnownDifference kExtensionsBeforeV3{
    "extensions in a v1 or v2 certificate", "extensions exist from v3 on; d2i_X509 does not check the version"};
inline constexpr KnownDifference kPathLengthRange{
    "a pathLenConstraint below 0 or from 2^32 on",
    "the record holds 32 bits and a path length counts certificates; OpenSSL decodes any INTEGER"};

// A list of differences without the named field's entry.
inline std::string WithoutField(std::string differences, const std::string& name) {
  const std::size_t at = differences.find(name + ": ");
  if (at == std::string::npos) return differences;
  const std::size_t end = differences.find("; ", at);
  differences.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  return differences;
}

// The parser's record of bytes it reads (the scratch heap is emptied first).
inline const CertificateInfo* CurrentRecord(const Bytes& bytes) {
  ScratchReset();
  return ParseCertificate(bytes.data(), bytes.size());
}

struct Comparison {
  std::string Difference;                      // what no known difference explains; empty when none
  std::vector<const KnownDifference*> Known;  // the known differences taken out to compare the rest
};

// Compares the parser's reading of size bytes with OpenSSL's, allowing only
// for the known differences above. The scratch heap is emptied first.
inline Comparison Compare(const std::uint8_t* data, std::size_t size) {
  Comparison c;
  ScratchReset();
  const CertificateInfo* info = ParseCertificate(data, size);
  const OpenSslView theirs(data, size);
  if (info == nullptr && !theirs.Reads()) return c;
  if (info != nullptr && theirs.Reads()) {
    c.Difference = theirs.Differences(info);
    if (c.Difference.empty()) return c;
  }

  if (info != nullptr) {
    // The parser reads what OpenSSL refuses, or reads it otherwise: what the
    // parser reads, alone, must be what OpenSSL reads.
    Node tree;
    const Bytes input(data, data + size);
    if (!ReadBer(input, &tree)) {
      c.Difference = "OpenSSL refuses (" + theirs.Refusal() + "), the parser accepts bytes no lenient reading takes";
      return c;
    }
    const Bytes read = AsRead(tree);
    const OpenSslView pruned(read.data(), read.size());
    if (pruned.Reads() && pruned.Differences(info, false).empty()) {
      c.Known = {&kPassedOver};
      c.Difference.clear();
      return c;
    }
    if (theirs.Reads()) return c;
    if (pruned.Reads()) {
      c.Known = {&kPassedOver};
      c.Difference = pruned.Differences(info, false);
      return c;
    }
    if (pruned.Refusal() == "a validity time") {
      const Bytes plain = WithPlainTimes(read);
      const OpenSslView timed(plain.data(), plain.size());
      if (timed.Reads()) {
        c.Known = {&kPassedOver, &kLenientTimes};
        c.Difference = timed.Differences(info, false, false);
        return c;
      }
    }
    c.Difference = "OpenSSL refuses (" + theirs.Refusal() + "), the parser accepts; what it reads alone: " +
                   (pruned.Refusal().empty() ? "read" : pruned.Refusal());
    return c;
  }

  // The parser refuses what OpenSSL reads: the known differences that apply
  // are taken out of the certificate one after the other, and once the
  // parser reads it, it must read what OpenSSL read.
  Node tree;
  const Bytes input(data, data + size);
  if (!ReadBer(input, &tree) || tree.Children.empty()) {
    c.Difference = "the parser refuses, OpenSSL accepts bytes no lenient reading takes";
    return c;
  }
  X509* x = theirs.Certificate();
  Bytes edited;                    // what the record points into
  std::vector<std::string> putIn;  // the fields whose values an edit replaced
  auto reads = [&](const KnownDifference* known, const char* field = nullptr) {
    c.Known.push_back(known);
    if (field != nullptr) putIn.push_back(field);
    edited = WriteDer(tree);
    const CertificateInfo* again = CurrentRecord(edited);
    if (again == nullptr) return false;
    auto without = [&](std::string d) {
      for (const std::string& f : putIn) d = WithoutField(d, f);
      return d;
    };
    c.Difference = without(theirs.Differences(again, false));
    if (!c.Difference.empty()) {
      // What OpenSSL reads beyond what the parser reads (a v1 certificate's
      // extensions, say) may be the rest of the difference.
      const Bytes read = AsRead(tree);
      const OpenSslView pruned(read.data(), read.size());
      if (pruned.Reads() && without(pruned.Differences(again, false)).empty()) {
        c.Known.push_back(&kPassedOver);
        c.Difference.clear();
      }
    }
    return true;
  };
  // The input's first element already in DER (bytes after it are no part of it)?
  const Bytes der = WriteDer(InDer(tree));
  const bool alreadyDer = der.size() <= input.size() && std::equal(der.begin(), der.end(), input.begin());
  if (!alreadyDer) {
    ReadBer(der, &tree);
    if (reads(&kNotDer)) return c;
  }
  Node& tbs = tree.Children[0];
  const std::size_t serialAt = !tbs.Children.empty() && tbs.Children[0].Class == 2 ? 1 : 0;
  if (tree.Children.size() >= 3 && tree.Children[2].Tag == 3 && !tree.Children[2].Content.empty() &&
      tree.Children[2].Content[0] != 0) {
    tree.Children[2].Content[0] = 0;
    if (reads(&kSignatureUnusedBits, "signature")) return c;
  }
  if (ASN1_STRING_length(X509_get0_serialNumber(x)) >= static_cast<int>(CertificateMaxSerial) &&
      tbs.Children.size() > serialAt) {
    tbs.Children[serialAt] = Primitive(2, {0x01});
    if (reads(&kLongSerial, "serial")) return c;
  }
  if ((X509_get_version(x) < 0 || X509_get_version(x) > 2) && serialAt == 1) {
    tbs.Children[0] = Constructed(2, 0, {Primitive(2, {0x02})});
    if (reads(&kVersionRange, "version")) return c;
  }
  if (X509_get_version(x) < 2 && X509_get_ext_count(x) > 0) {
    Node v3 = Constructed(2, 0, {Primitive(2, {0x02})});
    if (serialAt == 1) tbs.Children[0] = v3;
    else tbs.Children.insert(tbs.Children.begin(), v3);
    if (reads(&kExtensionsBeforeV3, "version")) return c;
  }
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
    const bool outOfRange = bc->pathlen != nullptr && (ASN1_STRING_type(bc->pathlen) == V_ASN1_NEG_INTEGER ||
                                                       ASN1_STRING_length(bc->pathlen) > 4);
    BASIC_CONSTRAINTS_free(bc);
    if (outOfRange) {
      // Every basicConstraints' path length dropped.
      for (Node& field : tree.Children[0].Children) {
        if (field.Class != 2 || field.Tag != 3 || field.Children.empty()) continue;
        for (Node& e : field.Children[0].Children) {
          if (e.Children.empty() || e.Children[0].Content != Bytes{0x55, 0x1D, 0x13}) continue;
          Node inner;
          std::size_t at = 0;
          Node& value = e.Children.back();
          if (!ReadBer(value.Content.data(), value.Content.size(), &at, &inner)) continue;
          if (!inner.Children.empty() && inner.Children.back().Tag == 2) inner.Children.pop_back();
          value.Content = WriteDer(inner);
        }
      }
      if (reads(&kPathLengthRange, "basicConstraints")) return c;
    }
  }
  c.Known.clear();
  c.Difference = "the parser refuses, OpenSSL accepts";
  return c;
}

}  // namespace certref
