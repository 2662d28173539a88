/*
 * Reads the Secure Boot variables through a Machine and turns them into a report that can be
 * written as text or JSON. ReadKeysReport fetches the mode variables and the key databases, and
 * DecodeSignatureLists splits each database it could read into lists and entries. Entries of X.509
 * lists also pass through DescribeCertificate, which fills in the names and serial. KeysText and
 * KeysJson work from the finished KeysReport alone and send no requests, so both can show the same
 * reading.
 */
#include "tools/smmvar/keys_report.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>

#include "tools/smmvar/status_names.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"
#include "uefi/image_authentication.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

using nlohmann::json;

constexpr EFI_GUID kDeploymentModeGuid = MakeGuid("97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6");

struct KnownType {
  EFI_GUID Guid;
  const char* Name;
};
// Name goes into the output as it is, and "X509" is also compared as a string by the decoder and
// both writers, so changing that spelling would turn off certificate parsing.
constexpr KnownType kTypes[] = {
    {EfiCertX509Guid, "X509"},
    {EfiCertSha256Guid, "SHA256"},
    {EfiCertRsa2048Guid, "RSA2048"},
    {EfiCertRsa2048Sha256Guid, "RSA2048_SHA256"},
    {EfiCertRsa2048Sha1Guid, "RSA2048_SHA1"},
    {EfiCertX509Sha256Guid, "X509_SHA256"},
    {EfiCertX509Sha384Guid, "X509_SHA384"},
    {EfiCertX509Sha512Guid, "X509_SHA512"},
    {EfiCertExternalManagementGuid, "EXTERNAL_MANAGEMENT"},
};

// Given a null buffer, X509_NAME_oneline allocates the string itself, so it has to be released
// with OPENSSL_free, which accepts null.
std::string NameText(X509_NAME* name) {
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string s = text != nullptr ? text : "";
  OPENSSL_free(text);
  return s;
}

// Leaves Subject, Issuer and Serial unset when Data does not parse; the writers take a missing
// Subject as the sign of that. Data must be filled before the call.
void DescribeCertificate(SignatureEntryView* e) {
  const unsigned char* p = e->Data.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e->Data.size()));
  if (cert == nullptr) return;
  e->Subject = NameText(X509_get_subject_name(cert));
  e->Issuer = NameText(X509_get_issuer_name(cert));
  // The converted number is a new allocation, while the serial it comes from still belongs to
  // cert, so cert is freed last. A serial of 255 is stored as "FF".
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (serial != nullptr) {
    char* hex = BN_bn2hex(serial);
    e->Serial = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    BN_free(serial);
  }
  X509_free(cert);
}

const char* ModeName(std::uint8_t mode) {
  switch (mode) {
    case 0: return "User";
    case 1: return "Setup";
    case 2: return "Audit";
    case 3: return "Deployed";
  }
  return "unknown";
}

json EntryJson(const SignatureListReport& l, const SignatureEntryView& e) {
  json j;
  j["owner"] = FormatGuid(e.Owner);
  j["sha256"] = e.Sha256;
  if (l.TypeName == "X509") {
    if (e.Subject) {
      j["subject"] = *e.Subject;
      j["issuer"] = *e.Issuer;
      j["serial"] = e.Serial.value_or("");
    } else {
      j["parse_error"] = "not a DER certificate";
    }
  } else {
    j["value"] = HexString(e.Data);
  }
  return j;
}

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char out[32];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexString(std::span<const std::uint8_t>(out, length));
}

// Walks the payload list by list, each with a 28-byte header. If 80 bytes start with a list of
// size 76, that list is decoded, at becomes 76, and the 4 bytes left are too few for a header, so
// *trailing is 4.
std::vector<SignatureListReport> DecodeSignatureLists(const std::vector<std::uint8_t>& data, std::size_t* trailing) {
  std::vector<SignatureListReport> lists;
  std::size_t at = 0;
  while (data.size() - at >= 28) {
    const std::uint8_t* p = data.data() + at;
    const std::uint32_t listSize = ReadU32(p + 16), headerSize = ReadU32(p + 20), sigSize = ReadU32(p + 24);
    // The order of the tests matters: listSize - 28 is unsigned and would wrap for a listSize
    // below 28. A sigSize under 16 could not hold the owner GUID, and zero would keep the entry
    // loop from advancing. A list that fails ends the walk, so it and everything after it count as
    // trailing.
    if (listSize < 28 || listSize > data.size() - at || headerSize > listSize - 28 || sigSize < 16) break;
    SignatureListReport l;
    std::memcpy(&l.Type, p, sizeof l.Type);
    for (const KnownType& t : kTypes)
      if (GuidBytesEqual(&t.Guid, &l.Type)) l.TypeName = t.Name;
    l.ListSize = listSize;
    l.SignatureSize = sigSize;
    // With listSize 76, headerSize 0 and sigSize 48, the one entry runs from 28 to 76: 16 bytes of
    // owner, then 32 of data. A remainder shorter than sigSize is passed over and not added to
    // *trailing.
    for (std::size_t e = 28 + headerSize; e + sigSize <= listSize; e += sigSize) {
      SignatureEntryView v;
      std::memcpy(&v.Owner, p + e, sizeof v.Owner);
      v.Data.assign(p + e + 16, p + e + sigSize);
      v.Sha256 = Sha256Hex(v.Data);
      if (l.TypeName == "X509") DescribeCertificate(&v);
      l.Entries.push_back(std::move(v));
    }
    lists.push_back(std::move(l));
    at += listSize;
  }
  *trailing = data.size() - at;
  return lists;
}

// Stops at the first request without an answer, leaving *report partly filled. An answered request
// with an error status is recorded and the reading goes on.
bool ReadKeysReport(Machine& machine, KeysReport* report) {
  *report = KeysReport{};
  const struct {
    const char* Name;
    EFI_GUID Guid;
  } modes[] = {{"SetupMode", kGlobalNamespace},  {"SecureBoot", kGlobalNamespace}, {"AuditMode", kGlobalNamespace},
               {"DeployedMode", kGlobalNamespace}, {"VendorKeys", kGlobalNamespace},
               {"DeploymentModeNv", kDeploymentModeGuid}};
  std::optional<std::uint8_t> deployment, setupMode;
  for (const auto& m : modes) {
    VariableRead r = machine.Get(std::u16string(m.Name, m.Name + std::strlen(m.Name)), m.Guid);
    if (!r.Answered) return false;
    std::optional<std::uint8_t> value;
    // A failed read, or a length other than one byte, leaves the value empty; the writers show
    // that as "-" or null, distinct from a stored 0.
    if (r.Status == EFI_SUCCESS && r.Data.size() == 1) value = r.Data[0];
    report->ModeVariables.emplace_back(m.Name, value);
    if (std::strcmp(m.Name, "DeploymentModeNv") == 0) deployment = value;
    if (std::strcmp(m.Name, "SetupMode") == 0) setupMode = value;
  }
  const struct {
    const char* Name;
    EFI_GUID Guid;
  } keys[] = {{"PK", kGlobalNamespace},          {"KEK", kGlobalNamespace},
              {"db", ImageSecurityDatabaseGuid}, {"dbx", ImageSecurityDatabaseGuid},
              {"dbt", ImageSecurityDatabaseGuid}, {"dbr", ImageSecurityDatabaseGuid}};
  bool pk = false;
  for (const auto& k : keys) {
    KeyVariableReport v;
    v.Name = k.Name;
    v.Guid = k.Guid;
    VariableRead r = machine.Get(std::u16string(k.Name, k.Name + std::strlen(k.Name)), k.Guid);
    if (!r.Answered) return false;
    v.Status = r.Status;
    if (r.Status == EFI_SUCCESS) {
      v.Attributes = r.Attributes;
      v.Size = r.Data.size();
      v.Lists = DecodeSignatureLists(r.Data, &v.TrailingBytes);
      if (v.Name == "PK" && !r.Data.empty()) pk = true;
    }
    report->Keys.push_back(std::move(v));
  }
  // DeploymentModeNv decides when it holds one byte: 2 gives "Audit", 7 gives "unknown". Otherwise
  // the mode rests on whether PK was read with data, which can only tell User from Setup.
  if (deployment)
    report->Mode = ModeName(*deployment);
  else
    report->Mode = pk ? "User" : "Setup";
  (void)setupMode;
  return true;
}

std::string KeysText(const KeysReport& report) {
  std::ostringstream t;
  t << "Secure Boot mode: " << report.Mode << "\n";
  for (const auto& [name, value] : report.ModeVariables) {
    // Pads names to 18 columns, so the 9 characters of "SetupMode" get 9 spaces. The size test
    // keeps the unsigned subtraction from wrapping for longer names.
    t << "  " << name << std::string(name.size() < 18 ? 18 - name.size() : 1, ' ');
    if (value)
      t << static_cast<int>(*value) << "\n";
    else
      t << "-\n";
  }
  for (const KeyVariableReport& k : report.Keys) {
    t << "\n" << k.Name << ": ";
    if (k.Status != EFI_SUCCESS) {
      t << (k.Status == EFI_NOT_FOUND ? std::string("not enrolled") : StatusName(k.Status)) << "\n";
      continue;
    }
    t << k.Size << " bytes, " << FormatAttributes(k.Attributes) << ", " << k.Lists.size()
      << (k.Lists.size() == 1 ? " list" : " lists") << "\n";
    for (std::size_t i = 0; i < k.Lists.size(); ++i) {
      const SignatureListReport& l = k.Lists[i];
      t << "  list " << i << ": " << (l.TypeName.empty() ? FormatGuid(l.Type) : l.TypeName) << ", "
        << l.Entries.size() << (l.Entries.size() == 1 ? " entry" : " entries") << "\n";
      for (const SignatureEntryView& e : l.Entries) {
        t << "    owner " << FormatGuid(e.Owner) << "\n";
        if (l.TypeName == "X509") {
          if (e.Subject) {
            t << "      subject " << *e.Subject << "\n      issuer  " << *e.Issuer << "\n      serial  "
              << e.Serial.value_or("") << "\n";
          } else {
            t << "      (not a DER certificate)\n";
          }
          t << "      sha256  " << e.Sha256 << "\n";
        } else {
          t << "      " << HexString(e.Data) << "\n";
        }
      }
    }
    if (k.TrailingBytes != 0) t << "  " << k.TrailingBytes << " bytes after the last list\n";
  }
  return t.str();
}

json KeysJson(const KeysReport& report) {
  json j;
  j["mode"] = report.Mode;
  json modes = json::object();
  for (const auto& [name, value] : report.ModeVariables) modes[name] = value ? json(*value) : json(nullptr);
  j["mode_variables"] = modes;
  j["keys"] = json::array();
  for (const KeyVariableReport& k : report.Keys) {
    json v;
    v["name"] = k.Name;
    v["guid"] = FormatGuid(k.Guid);
    v["enrolled"] = k.Status == EFI_SUCCESS;
    // A key that could not be read carries its status in place of the size and list fields, so a
    // consumer has to check enrolled first.
    if (k.Status != EFI_SUCCESS) {
      v["read_status"] = StatusName(k.Status);
      j["keys"].push_back(v);
      continue;
    }
    v["attributes"] = k.Attributes;
    v["attrs"] = FormatAttributes(k.Attributes);
    v["size"] = k.Size;
    v["lists"] = json::array();
    for (const SignatureListReport& l : k.Lists) {
      json lj;
      lj["type"] = l.TypeName.empty() ? FormatGuid(l.Type) : l.TypeName;
      lj["type_guid"] = FormatGuid(l.Type);
      lj["signature_size"] = l.SignatureSize;
      lj["entries"] = json::array();
      for (const SignatureEntryView& e : l.Entries) lj["entries"].push_back(EntryJson(l, e));
      v["lists"].push_back(lj);
    }
    if (k.TrailingBytes != 0) v["trailing_bytes"] = k.TrailingBytes;
    j["keys"].push_back(v);
  }
  return j;
}

}  // namespace smmvar
