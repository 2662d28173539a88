// The tool's --json answers as the tests read them. Every answer is parsed
// and checked against the one schema docs/json.md writes down: the envelope
// (command, status as an EFI name, outcome, exit) agreeing with the exit
// status, each field of its command's section and of its type, and no field
// the schema does not list.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_sandbox.h"

#ifndef SMMVAR_SOURCE_DIR
#error "the answers are checked against docs/json.md (SMMVAR_SOURCE_DIR)"
#endif

namespace tooltest {

// The block of docs/json.md, read once.
inline const nlohmann::json& JsonSchema() {
  static const nlohmann::json schema = [] {
    std::ifstream in(std::string(SMMVAR_SOURCE_DIR) + "/docs/json.md");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t begin = text.find("```json\n");
    const std::size_t end = text.find("```", begin + 8);
    if (begin == std::string::npos || end == std::string::npos) return nlohmann::json::object();
    return nlohmann::json::parse(text.substr(begin + 8, end - begin - 8), nullptr, false);
  }();
  return schema;
}

namespace detail {

inline bool HasType(const nlohmann::json& v, const std::string& types) {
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
inline void CheckFields(const nlohmann::json& answer, const std::vector<const nlohmann::json*>& sections,
                        const std::string& where) {
  std::map<std::string, std::string> types;
  std::set<std::string> required;
  std::map<std::string, const nlohmann::json*> items;
  for (const nlohmann::json* s : sections)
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
      for (const nlohmann::json& item : value) CheckFields(item, {it->second}, where + "." + key + "[]");
  }
}

}  // namespace detail

// One answer against the schema, giving exit status exit.
inline void CheckAnswer(const nlohmann::json& answer, int exit, const std::string& where) {
  static const std::map<std::string, int> kOutcomes = {{"success", 0},  {"internal", 1},  {"usage", 2},
                                                       {"power-cut", 3}, {"file", 4},      {"start-up", 5},
                                                       {"no-answer", 6}, {"partial", 7}};
  const nlohmann::json& schema = JsonSchema();
  ASSERT_TRUE(schema.contains("envelope")) << "docs/json.md holds no ```json block with the envelope";
  ASSERT_TRUE(answer.is_object()) << where;
  std::vector<const nlohmann::json*> sections = {&schema["envelope"], &schema["power-cut"], &schema["interrupted"],
                                                 &schema["refused-image"]};
  if (answer.value("outcome", "") == "usage") sections.push_back(&schema["usage"]);
  if (answer.contains("command") && answer["command"].is_string()) {
    const std::string command = answer["command"];
    ASSERT_TRUE(schema.contains(command)) << where << ": command " << command << " has no section";
    sections.push_back(&schema[command]);
  }
  detail::CheckFields(answer, sections, where);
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

// The one answer of a run with --json, checked; an empty object when the
// output is no JSON object.
inline nlohmann::json Answer(const ToolRun& r) {
  nlohmann::json j = nlohmann::json::parse(r.Out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << Said(r);
  if (!j.is_object()) return nlohmann::json::object();
  CheckAnswer(j, r.Exit, Said(r));
  return j;
}

// A batch's answers, one a line, checked: the lines before the last one
// succeeded, the last one gives the run's exit status.
inline std::vector<nlohmann::json> Answers(const ToolRun& r) {
  std::vector<nlohmann::json> answers;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_TRUE(answers.back().is_object()) << line << "\n" << Said(r);
    if (!answers.back().is_object()) answers.back() = nlohmann::json::object();
  }
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (!answers[i].empty()) CheckAnswer(answers[i], i + 1 == answers.size() ? r.Exit : 0, "line " + std::to_string(i + 1) + " of " + Said(r));
  return answers;
}

}  // namespace tooltest
