// The tool as a Linux user drives Secure Boot: .auth files made with
// efitools sent with `smmvar set ... --attrs NV,BS,RT,TA --file`, and
// `smmvar keys` listing what was enrolled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/secure_boot_keys.h"
#include "tool_json.h"
#include "tool_sandbox.h"

namespace {

using tooltest::Answer;
using tooltest::Said;
using tooltest::ToolSandbox;

// A key write whose descriptor is sound but whose lists are not is refused
// for its lists, not for a namespace rule it meets.
TEST(ToolKeys, KeyWriteWithBrokenLists_IsRefusedForItsLists) {
  ToolSandbox box;
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& pk = w.MakeKey("ToolPK");
  sbkeys::Bytes broken = w.CertList(pk);
  broken.resize(broken.size() - 7);  // the list's size says more than there is
  // Unsigned, as Setup mode takes them: only the lists are wrong.
  box.WriteBytes("PK.auth", w.Auth("PK", broken, nullptr, "2025-01-01 00:00:00"));
  box.WriteBytes("db.auth", w.Auth("db", broken, nullptr, "2025-01-01 00:00:00"));
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  for (const char* var : {"PK", "db"}) {
    auto set = box.Run({"--json", "set", var, "--attrs", "NV,BS,RT,TA", "--file", std::string(var) + ".auth"});
    EXPECT_NE(set.Exit, 0) << Said(set);
    const nlohmann::json j = Answer(set);
    EXPECT_EQ(j.value("rule", ""), "signature-list") << var << "\n" << Said(set);
  }
}

TEST(ToolKeys, EnrolDbKekPkWithAuthFilesThenKeysListsThem) {
  ToolSandbox box;
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& pk = w.MakeKey("ToolPK");
  const sbkeys::Key& kek = w.MakeKey("ToolKEK");
  const sbkeys::Key& db = w.MakeKey("ToolDB");
  box.WriteBytes("db.auth", w.Auth("db", w.CertList(db), &kek, "2025-01-01 00:00:00"));
  box.WriteBytes("KEK.auth", w.Auth("KEK", w.CertList(kek), &pk, "2025-01-01 00:00:00"));
  box.WriteBytes("PK.auth", w.Auth("PK", w.CertList(pk), &pk, "2025-01-01 00:00:00"));
  box.WriteBytes("dbx.auth", w.Auth("dbx", sbkeys::Sha256List({sbkeys::Bytes(32, 0xA7)}), &kek,
                                    "2025-01-02 00:00:00", true));
  ASSERT_EQ(box.Run({"init"}).Exit, 0);

  auto keys = box.Run({"keys"});
  ASSERT_EQ(keys.Exit, 0) << Said(keys);
  EXPECT_NE(keys.Out.find("Secure Boot mode: Setup"), std::string::npos) << keys.Out;
  EXPECT_NE(keys.Out.find("PK: not enrolled"), std::string::npos) << keys.Out;

  for (const char* var : {"db", "KEK", "PK"}) {
    auto set = box.Run({"set", var, "--attrs", "NV,BS,RT,TA", "--file", std::string(var) + ".auth"});
    ASSERT_EQ(set.Exit, 0) << var << "\n" << Said(set);
    // What is stored is the list, not the .auth file with its descriptor.
    const std::string stored = std::to_string(w.CertList(std::string(var) == "db" ? db : std::string(var) == "KEK" ? kek : pk).size());
    EXPECT_NE(set.Out.find(", " + stored + " bytes stored"), std::string::npos) << Said(set);
  }
  auto append = box.Run({"set", "dbx", "--attrs", "NV,BS,RT,TA", "--append", "--file", "dbx.auth"});
  ASSERT_EQ(append.Exit, 0) << Said(append);
  // A replayed db update is refused and reported by its status.
  auto replay = box.Run({"set", "db", "--attrs", "NV,BS,RT,TA", "--file", "db.auth"});
  EXPECT_NE(replay.Exit, 0);
  EXPECT_NE(replay.Err.find("EFI_SECURITY_VIOLATION"), std::string::npos) << Said(replay);

  keys = box.Run({"keys"});
  ASSERT_EQ(keys.Exit, 0) << Said(keys);
  EXPECT_NE(keys.Out.find("Secure Boot mode: User"), std::string::npos) << keys.Out;
  EXPECT_NE(keys.Out.find("subject /CN=ToolDB test key"), std::string::npos) << keys.Out;
  EXPECT_NE(keys.Out.find("subject /CN=ToolKEK test key"), std::string::npos) << keys.Out;
  EXPECT_NE(keys.Out.find("a7a7a7a7a7a7a7a7"), std::string::npos) << keys.Out;

  auto json = box.Run({"--json", "keys"});
  ASSERT_EQ(json.Exit, 0) << Said(json);
  const nlohmann::json j = Answer(json);
  EXPECT_EQ(j["command"], "keys");
  EXPECT_EQ(j["mode"], "User");
  EXPECT_EQ(j["mode_variables"]["SetupMode"], 0);
  EXPECT_EQ(j["mode_variables"]["DeploymentModeNv"], 0);
  ASSERT_EQ(j["keys"].size(), 6u);
  const nlohmann::json& pkJson = j["keys"][0];
  EXPECT_EQ(pkJson["name"], "PK");
  ASSERT_EQ(pkJson["lists"].size(), 1u);
  EXPECT_EQ(pkJson["lists"][0]["type"], "X509");
  const nlohmann::json& entry = pkJson["lists"][0]["entries"][0];
  EXPECT_EQ(entry["subject"], "/CN=ToolPK test key");
  EXPECT_EQ(entry["issuer"], "/CN=ToolPK test key");
  EXPECT_EQ(entry["owner"], sbkeys::Workshop::GuidText(sbkeys::kOwner));
  EXPECT_EQ(entry["sha256"].get<std::string>().size(), 64u);
  const nlohmann::json& dbx = j["keys"][3];
  EXPECT_EQ(dbx["name"], "dbx");
  EXPECT_EQ(dbx["lists"][0]["type"], "SHA256");
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "a7";
  EXPECT_EQ(dbx["lists"][0]["entries"][0]["value"], hash);
  EXPECT_FALSE(j["keys"][4]["enrolled"]);
}

}  // namespace

namespace {

// A default PK (a defaults image only holds it, and it is one byte, no list)
// and a dbx whose SHA256 entry is 31 bytes: said to be what they are.
TEST(ToolKeys, KeysReport_SaysWhereEachValueComesFromAndMarksMalformedLists) {
  ToolSandbox box;
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  box.WriteText("defaults.txt", "[StdDefaults]\nPK global NV|BS|RT|TA u8:1\n");
  ASSERT_EQ(box.Run({"--defaults", "defaults.txt", "init"}).Exit, 0);
  sbkeys::Bytes shortHash = sbkeys::Sha256List({sbkeys::Bytes(32, 0x31)});
  shortHash.pop_back();  // one byte short: 47-byte entries
  shortHash[16] = static_cast<std::uint8_t>(shortHash.size());
  shortHash[24] = 47;
  box.WriteBytes("dbx.auth", w.Auth("dbx", shortHash, nullptr, "2025-01-01 00:00:00"));
  auto set = box.Run({"set", "dbx", "--attrs", "NV,BS,RT,TA", "--file", "dbx.auth"});
  auto keys = box.Run({"keys"});
  ASSERT_EQ(keys.Exit, 0) << Said(keys);
  EXPECT_NE(keys.Out.find("PK: 1 byte, NV|BS|RT|TA, 0 lists (a default"), std::string::npos) << keys.Out;
  EXPECT_NE(keys.Out.find("MALFORMED: not a signature list"), std::string::npos) << keys.Out;
  auto json = box.Run({"--json", "keys"});
  const nlohmann::json j = Answer(json);
  ASSERT_FALSE(j.empty()) << Said(json);
  EXPECT_EQ(j["keys"][0]["source"], "default");
  EXPECT_EQ(j["keys"][0]["malformed"], true);
  if (set.Exit == 0) {  // the driver took the short entry: the report marks it
    EXPECT_NE(keys.Out.find("MALFORMED: a SHA256 entry is 48 bytes"), std::string::npos) << keys.Out;
    EXPECT_EQ(j["keys"][3]["malformed"], true);
  } else {
    EXPECT_NE(set.Err.find("[signature-list]"), std::string::npos) << Said(set);
  }
}

}  // namespace
