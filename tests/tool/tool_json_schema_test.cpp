// Every command's --json answer, successes and failures, against the one
// schema docs/json.md writes down: the envelope (command, status as an EFI
// name, outcome, exit) on every answer, and no field the schema does not list.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tool/tool_sandbox.h"

#ifndef SMMVAR_SOURCE_DIR
#error "the schema test reads docs/json.md (SMMVAR_SOURCE_DIR)"
#endif

namespace tooltest {
namespace {

using nlohmann::json;

json Schema() {
  std::ifstream in(std::string(SMMVAR_SOURCE_DIR) + "/docs/json.md");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t begin = text.find("```json\n");
  const std::size_t end = text.find("```", begin + 8);
  EXPECT_NE(begin, std::string::npos) << "docs/json.md holds no ```json block";
  if (begin == std::string::npos || end == std::string::npos) return json::object();
  return json::parse(text.substr(begin + 8, end - begin - 8));
}

bool HasType(const json& v, const std::string& types) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = types.find('|', at);
    const std::string t = types.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if ((t == "string" && v.is_string()) || (t == "integer" && v.is_number_integer()) ||
        (t == "boolean" && v.is_boolean()) || (t == "object" && v.is_object()) || (t == "array" && v.is_array()) ||
        (t == "null" && v.is_null()))
      return true;
    if (bar == std::string::npos) return false;
    at = bar + 1;
  }
}

// The fields of an object against the sections given: every field listed,
// of its type; every field without '?' present; item fields of arrays too.
void Check(const json& answer, const std::vector<const json*>& sections, const std::string& where) {
  std::map<std::string, std::string> types;
  std::set<std::string> required;
  std::map<std::string, const json*> items;
  for (const json* s : sections)
    for (const auto& [key, value] : s->items()) {
      if (key.size() > 2 && key.substr(key.size() - 2) == "[]") {
        items[key.substr(0, key.size() - 2)] = &value;
        continue;
      }
      const bool optional = key[0] == '?';
      const std::string name = optional ? key.substr(1) : key;
      types[name] = value.get<std::string>();
      if (!optional) required.insert(name);
    }
  for (const std::string& name : required) EXPECT_TRUE(answer.contains(name)) << where << ": no " << name;
  for (const auto& [key, value] : answer.items()) {
    auto t = types.find(key);
    if (t == types.end()) {
      ADD_FAILURE() << where << ": field '" << key << "' is not in the schema";
      continue;
    }
    EXPECT_TRUE(HasType(value, t->second)) << where << ": " << key << " is " << value.dump() << ", not " << t->second;
    auto it = items.find(key);
    if (it != items.end() && value.is_array())
      for (const json& item : value) Check(item, {it->second}, where + "." + key + "[]");
  }
}

const std::map<std::string, int> kOutcomes = {{"success", 0}, {"internal", 1}, {"usage", 2},   {"power-cut", 3},
                                              {"file", 4},    {"start-up", 5}, {"no-answer", 6}, {"partial", 7}};

void CheckAnswer(const json& schema, const json& answer, int exit, const std::string& where) {
  ASSERT_TRUE(answer.is_object()) << where;
  const json& commands = schema;
  std::vector<const json*> sections = {&schema["envelope"], &schema["power-cut"], &schema["interrupted"],
                                       &schema["refused-image"]};
  if (answer.value("outcome", "") == "usage") sections.push_back(&schema["usage"]);
  if (answer.contains("command") && answer["command"].is_string()) {
    const std::string command = answer["command"];
    ASSERT_TRUE(commands.contains(command)) << where << ": command " << command << " has no section";
    sections.push_back(&commands[command]);
  }
  Check(answer, sections, where);
  static const std::regex kStatus("^(EFI_[A-Z0-9_]+|0x[0-9A-F]+)$");
  EXPECT_TRUE(std::regex_match(answer.value("status", ""), kStatus)) << where << ": status " << answer["status"];
  const std::string outcome = answer.value("outcome", "");
  const int code = answer.value("exit", -1);
  EXPECT_EQ(code, exit) << where;
  auto known = kOutcomes.find(outcome);
  if (known != kOutcomes.end()) {
    EXPECT_EQ(known->second, code) << where << ": outcome " << outcome;
  } else if (outcome == "error") {
    EXPECT_TRUE(code == 9 || (code >= 10 && code < 128)) << where;
  } else {
    EXPECT_EQ(outcome, "interrupted") << where;
    EXPECT_GT(code, 128) << where;
  }
  EXPECT_EQ(outcome == "success", !answer.contains("error")) << where;
}

TEST(ToolJsonSchema, EveryCommandsAnswer_FollowsTheSchemaOfDocsJsonMd) {
  const json schema = Schema();
  ASSERT_TRUE(schema.contains("envelope"));
  ToolSandbox box;
  box.WriteText("batch.txt", "list\nset B --guid tool --attrs NV,BS --data 01\nget Nope --guid tool\n");
  box.WriteText("big", std::string(70000, 'x'));
  const std::vector<std::vector<std::string>> runs = {
      {"init"},
      {"list"},
      {"set", "A", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"},
      {"set", "A", "--guid", "tool", "--attrs", "NV,BS", "--data", "02", "--dry-run"},
      {"set", "BootOrder", "--attrs", "NV,BS", "--data", "0100"},  // refused
      {"set", "A", "--guid", "tool", "--attrs", "NV,BS", "--data", ""},  // a deletion
      {"get", "Timeout"},
      {"get", "Nope", "--guid", "tool"},
      {"delete", "Nope", "--guid", "tool"},
      {"info"},
      {"dump", "--defaults"},
      {"dump", "--other"},
      {"reclaim"},
      {"reclaim", "--force"},
      {"keys"},
      {"batch", "batch.txt"},
      {"--image", "new.img", "init"},
      {"merge", "new.img", "--out", "merged.img"},
      {"--cut-power-after", "0", "set", "C", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"},
      {"--image", "missing.img", "list"},
      {"get"},                        // a usage error
      {"frobnicate"},                 // one that names no command
      {"set", "X", "--attrs", "7"},   // another
      {"import", "batch.txt"},        // not a store
  };
  for (const std::vector<std::string>& run : runs) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), run.begin(), run.end());
    const ToolRun r = box.Run(args);
    std::string where;
    for (const std::string& a : run) where += a + " ";
    std::vector<json> answers;
    if (run[0] == "batch") {
      std::size_t at = 0;
      for (std::size_t nl; (nl = r.Out.find('\n', at)) != std::string::npos; at = nl + 1)
        answers.push_back(json::parse(r.Out.substr(at, nl - at), nullptr, false));
    } else {
      answers.push_back(json::parse(r.Out, nullptr, false));
    }
    ASSERT_FALSE(answers.empty()) << where << Said(r);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_FALSE(answers[i].is_discarded()) << where << Said(r);
      // A batch's earlier lines succeeded; the last one gives the run's exit.
      CheckAnswer(schema, answers[i], i + 1 == answers.size() ? r.Exit : 0, where + Said(r));
    }
  }
}

}  // namespace
}  // namespace tooltest
