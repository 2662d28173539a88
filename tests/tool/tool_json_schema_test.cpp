// Every command's --json answer, successes and failures, against the one
// schema docs/json.md writes down: the envelope (command, status as an EFI
// name, outcome, exit) on every answer, and no field the schema does not list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"

namespace tooltest {
namespace {

TEST(ToolJsonSchema, EveryCommandsAnswer_FollowsTheSchemaOfDocsJsonMd) {
  ASSERT_TRUE(JsonSchema().contains("envelope")) << "docs/json.md holds no ```json block with the envelope";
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
    SCOPED_TRACE(where);
    // Each answer is checked as it is read.
    if (run[0] == "batch") {
      EXPECT_FALSE(Answers(r).empty()) << Said(r);
    } else {
      Answer(r);
    }
  }
}

}  // namespace
}  // namespace tooltest
