#include "tools/smmvar/keys_report.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>

#include "tools/smmvar/commands/variable_read.h"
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
  std::uint32_t EntrySize;  // owner GUID and data; 0: any (one certificate)
};
constexpr KnownType kTypes[] = {
    {EfiCertX509Guid, "X509", 0},
    {EfiCertSha256Guid, "SHA256", 16 + 32},
    {EfiCertRsa2048Guid, "RSA2048", 16 + 256},
    {EfiCertRsa2048Sha256Guid, "RSA2048_SHA256", 16 + 256},
    {EfiCertRsa2048Sha1Guid, "RSA2048_SHA1", 16 + 256},
    {EfiCertX509Sha256Guid, "X509_SHA256", 16 + 32 + 16},
    {EfiCertX509Sha384Guid, "X509_SHA384", 16 + 48 + 16},
    {EfiCertX509Sha512Guid, "X509_SHA512", 16 + 64 + 16},
    {EfiCertExternalManagementGuid, "EXTERNAL_MANAGEMENT", 16 + 1},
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

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const char* SourceNote(const std::string& source) {
  if (source == "default") return " (a default: only a defaults image holds it)";
  if (source == "override") return " (the store's, over a default)";
  if (source == "volatile") return " (volatile)";
  return "";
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
    }
  }
  if (!e.Problem.empty()) {
    j["problem"] = e.Problem;
    if (l.TypeName == "X509") j["parse_error"] = e.Problem;
  }
  if (l.TypeName != "X509") j["value"] = HexString(e.Data);
  return j;
}

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char out[32];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexString(std::span<const std::uint8_t>(out, length));
}

std::vector<SignatureListReport> DecodeSignatureLists(const std::vector<std::uint8_t>& data, std::size_t* trailing) {
  std::vector<SignatureListReport> lists;
  std::size_t at = 0;
  while (data.size() - at >= 28) {
    const std::uint8_t* p = data.data() + at;
    const std::uint32_t listSize = ReadU32(p + 16), headerSize = ReadU32(p + 20), sigSize = ReadU32(p + 24);
    if (listSize < 28 || listSize > data.size() - at || headerSize > listSize - 28 || sigSize < 16) break;
    SignatureListReport l;
    std::memcpy(&l.Type, p, sizeof l.Type);
    const KnownType* known = nullptr;
    for (const KnownType& t : kTypes)
      if (GuidBytesEqual(&t.Guid, &l.Type)) known = &t;
    if (known != nullptr) l.TypeName = known->Name;
    l.ListSize = listSize;
    l.SignatureSize = sigSize;
    if (known == nullptr) l.Problems.push_back("its type " + FormatGuid(l.Type) + " is not one of UEFI's");
    if (known != nullptr && known->EntrySize != 0 && sigSize != known->EntrySize)
      l.Problems.push_back("a " + l.TypeName + " entry is " + std::to_string(known->EntrySize) +
                           " bytes (owner 16, data " + std::to_string(known->EntrySize - 16) + "), this list's are " +
                           std::to_string(sigSize) + " (data " + std::to_string(sigSize - 16) + ")");
    if (known != nullptr && headerSize != 0)
      l.Problems.push_back("a " + l.TypeName + " list has no list header, this one's is " +
                           std::to_string(headerSize) + " bytes");
    if ((listSize - 28 - headerSize) % sigSize != 0)
      l.Problems.push_back(std::to_string((listSize - 28 - headerSize) % sigSize) +
                           " bytes at its end form no whole entry");
    if (listSize - 28 - headerSize < sigSize) l.Problems.push_back("it holds no entry");
    for (std::size_t e = 28 + headerSize; e + sigSize <= listSize; e += sigSize) {
      SignatureEntryView v;
      std::memcpy(&v.Owner, p + e, sizeof v.Owner);
      v.Data.assign(p + e + 16, p + e + sigSize);
      v.Sha256 = Sha256Hex(v.Data);
      if (l.TypeName == "X509") {
        DescribeCertificate(&v);
        if (!v.Subject) v.Problem = "not a DER certificate";
      }
      l.Entries.push_back(std::move(v));
    }
    lists.push_back(std::move(l));
    at += listSize;
  }
  *trailing = data.size() - at;
  return lists;
}

std::string SignatureListsProblem(const std::vector<std::uint8_t>& data) {
  std::size_t trailing = 0;
  const std::vector<SignatureListReport> lists = DecodeSignatureLists(data, &trailing);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].Problems.empty()) return "list " + std::to_string(i) + ": " + lists[i].Problems.front();
    for (const SignatureEntryView& e : lists[i].Entries)
      if (!e.Problem.empty()) return "list " + std::to_string(i) + ": an entry is " + e.Problem;
  }
  if (trailing != 0)
    return std::to_string(trailing) + (trailing == 1 ? " byte" : " bytes") +
           (lists.empty() ? " that form no signature list" : " after the last list form no list");
  return {};
}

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
      v.Source = ValueSource(machine, Utf16(v.Name), k.Guid, r.Attributes);
      if (v.Name == "PK" && !r.Data.empty()) pk = true;
    }
    report->Keys.push_back(std::move(v));
  }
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
    t << k.Size << (k.Size == 1 ? " byte, " : " bytes, ") << FormatAttributes(k.Attributes) << ", " << k.Lists.size()
      << (k.Lists.size() == 1 ? " list" : " lists") << SourceNote(k.Source) << "\n";
    if (k.Lists.empty()) t << "  MALFORMED: not a signature list\n";
    for (std::size_t i = 0; i < k.Lists.size(); ++i) {
      const SignatureListReport& l = k.Lists[i];
      t << "  list " << i << ": " << (l.TypeName.empty() ? FormatGuid(l.Type) : l.TypeName) << ", "
        << l.Entries.size() << (l.Entries.size() == 1 ? " entry" : " entries") << "\n";
      for (const std::string& problem : l.Problems) t << "    MALFORMED: " << problem << "\n";
      for (const SignatureEntryView& e : l.Entries) {
        t << "    owner " << FormatGuid(e.Owner) << (l.Problems.empty() ? "" : "  (in a malformed list)") << "\n";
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
    if (k.TrailingBytes != 0)
      t << "  MALFORMED: " << k.TrailingBytes << (k.TrailingBytes == 1 ? " byte " : " bytes ")
        << (k.Lists.empty() ? "that form no list" : "after the last list") << "\n";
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
    if (k.Status != EFI_SUCCESS) {
      v["read_status"] = StatusName(k.Status);
      j["keys"].push_back(v);
      continue;
    }
    v["attributes"] = k.Attributes;
    v["attrs"] = FormatAttributes(k.Attributes);
    v["size"] = k.Size;
    v["source"] = k.Source;
    v["malformed"] = k.Lists.empty() || k.TrailingBytes != 0;
    v["lists"] = json::array();
    for (const SignatureListReport& l : k.Lists) {
      json lj;
      lj["type"] = l.TypeName.empty() ? FormatGuid(l.Type) : l.TypeName;
      lj["type_guid"] = FormatGuid(l.Type);
      lj["signature_size"] = l.SignatureSize;
      lj["problems"] = l.Problems;
      if (!l.Problems.empty()) v["malformed"] = true;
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
