// smmvar keys: the Secure Boot mode and its variables, and every signature
// list of PK, KEK, db, dbx, dbt and dbr with its type, owner and entries
// (an X.509 certificate by subject, issuer, serial and SHA-256; a hash by its
// value), read through the communication buffer as an OS tool reads them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/smmvar/machine.h"
#include "uefi/guid.h"

namespace smmvar {

// The SHA-256 of data as lowercase hex; empty when libcrypto fails.
std::string Sha256Hex(std::span<const std::uint8_t> data);

struct SignatureEntryView {
  EFI_GUID Owner{};
  std::vector<std::uint8_t> Data;
  // X.509 entries that parse.
  std::optional<std::string> Subject, Issuer, Serial;
  std::string Sha256;  // of Data, hex
  std::string Problem;  // why the entry is malformed, empty when it is not
};

struct SignatureListReport {
  EFI_GUID Type{};
  std::string TypeName;  // "X509", "SHA256", ... or empty when unknown
  std::uint32_t ListSize = 0;
  std::uint32_t SignatureSize = 0;
  std::vector<SignatureEntryView> Entries;
  // What is wrong with the list as a whole (header size, entry size for its
  // type, a tail that is no whole entry); empty when nothing.
  std::vector<std::string> Problems;
};

struct KeyVariableReport {
  std::string Name;
  EFI_GUID Guid{};
  EFI_STATUS Status = EFI_NOT_FOUND;  // of its GetVariable
  std::uint32_t Attributes = 0;
  std::size_t Size = 0;
  std::vector<SignatureListReport> Lists;
  std::size_t TrailingBytes = 0;  // after the last well-formed list
  // Where the value comes from: "store", "override" (the store's over a
  // default), "default" (a defaults image only), "volatile".
  std::string Source;
};

struct KeysReport {
  // "SetupMode", "SecureBoot", "AuditMode", "DeployedMode", "VendorKeys",
  // "DeploymentModeNv": the byte, when the variable holds one.
  std::vector<std::pair<std::string, std::optional<std::uint8_t>>> ModeVariables;
  std::string Mode;  // User, Setup, Audit, Deployed
  std::vector<KeyVariableReport> Keys;
};

// Splits a signature-list payload; what does not form a list is counted as
// trailing. Each list and entry carries what is malformed about it.
std::vector<SignatureListReport> DecodeSignatureLists(const std::vector<std::uint8_t>& data, std::size_t* trailing);
// Why a payload is not sound signature lists (empty when it is): the first
// problem of a list or entry, or the bytes that form no list.
std::string SignatureListsProblem(const std::vector<std::uint8_t>& data);

// Reads the report through the machine (false: a request went unanswered).
bool ReadKeysReport(Machine& machine, KeysReport* report);

std::string KeysText(const KeysReport& report);
nlohmann::json KeysJson(const KeysReport& report);

}  // namespace smmvar
