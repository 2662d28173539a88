// The tool as a Linux user drives Secure Boot: .auth files made with
// efitools sent with `smmvar set ... --attrs NV,BS,RT,TA --file`, and
// `smmvar keys` listing what was enrolled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/secure_boot_keys.h"
#include "tool_sandbox.h"

namespace {

using tooltest::Said;
using tooltest::ToolSandbox;

// Makes three certificate keys, signs updates for db, KEK, PK and dbx with them, and enrols them
// in separate tool runs over one image. The order matters: db and KEK go in while the store is
// still in Setup mode, and PK goes last, because enrolling it turns the mode to User. The dbx
// append and the repeated db write then meet User mode's signature and time checks. The key
// listing is read before enrolment as text and afterwards as text and JSON.
TEST(ToolKeys, EnrolDbKekPkWithAuthFilesThenKeysListsThem) {
  ToolSandbox box;
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& pk = w.MakeKey("ToolPK");
  const sbkeys::Key& kek = w.MakeKey("ToolKEK");
  const sbkeys::Key& db = w.MakeKey("ToolDB");
  // The signer is the key one level up: KEK signs db and dbx, PK signs KEK and also itself.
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
  }
  auto append = box.Run({"set", "dbx", "--attrs", "NV,BS,RT,TA", "--append", "--file", "dbx.auth"});
  ASSERT_EQ(append.Exit, 0) << Said(append);
  // A replayed db update is refused and reported by its status.
  auto replay = box.Run({"set", "db", "--attrs", "NV,BS,RT,TA", "--file", "db.auth"});
  // db.auth still carries 2025-01-01 00:00:00, the time already stored with db, and a time-based
  // write that does not append must be strictly newer.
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
  const nlohmann::json j = nlohmann::json::parse(json.Out);
  EXPECT_EQ(j["command"], "keys");
  EXPECT_EQ(j["mode"], "User");
  EXPECT_EQ(j["mode_variables"]["SetupMode"], 0);
  EXPECT_EQ(j["mode_variables"]["DeploymentModeNv"], 0);
  // The positions are fixed: PK is read at 0, dbx at 3, and at 4 a variable that was not enrolled
  // here.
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
  // Spells the 32 bytes of 0xA7 put into dbx as 64 hex digits. The JSON must give the whole hash,
  // while the text check above looks for 8 bytes of it.
  for (int i = 0; i < 32; ++i) hash += "a7";
  EXPECT_EQ(dbx["lists"][0]["entries"][0]["value"], hash);
  EXPECT_FALSE(j["keys"][4]["enrolled"]);
}

}  // namespace
