// What the tool does to files: it changes only the image a command may
// write (through links, keeping mode and owner, one run at a time), never a
// file the user did not name, reads nothing without bound, and reports as
// done only what it saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Gives the text field of a get answer, or the exit code in angle brackets if the run failed, so a
// caller can expect either "mine" or "<24>" in a single comparison. The arguments must include
// --json, since the output is parsed as JSON.
std::string TextOf(const ToolSandbox& box, const std::vector<std::string>& args) {
  ToolRun r = box.Run(args);
  if (r.Exit != 0) return "<" + std::to_string(r.Exit) + ">";
  return Answer(r)["text"].get<std::string>();
}

TEST(ToolFileSafety, OffsetsThatHoldNoStoreArea_AreRefusedAndTheImageStaysAsItWas) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV|BS", "--string", "mine"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  // Commands that read and one that writes are tried with the same wrong offset, because the
  // refusal has to come before anything is stored. The last case gives both offsets and the area
  // size explicitly.
  const std::vector<std::vector<std::string>> cases = {
      {"--main-offset", "0x20000", "info"},  // the middle of the first area
      {"--main-offset", "0x20000", "list"},
      {"--main-offset", "0x20000", "set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"},
      {"--main-offset", "0x0", "--backup-offset", "0x60000", "--area-size", "0x20000", "info"},
  };
  for (const auto& args : cases) {
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 2) << Said(r);
    EXPECT_NE(r.Err.find("holds no store area"), std::string::npos) << Said(r);
    EXPECT_EQ(box.ReadBytes("nvram.img"), before) << Said(r);
  }
  // Without the offset options the same file still yields its variable, so the refusals above came
  // from the options and not from a damaged image.
  EXPECT_EQ(TextOf(box, {"--json", "get", "Keep", "--guid", "tool"}), "mine");
}

TEST(ToolFileSafety, CommandsThatOnlyRead_NeverChangeTheImage) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);  // blank: the first boot writes the defaults
  const std::vector<std::uint8_t> blank = box.ReadBytes("nvram.img");
  // get Timeout has to succeed although the image is blank: the run sees the defaults, yet they
  // must not reach the file.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"info"}, {"get", "Timeout"}, {"dump"}, {"batch", "-"}, {"--runtime", "list"}}) {
    // The second argument is standard input, from which batch - takes its two commands. The other
    // commands are handed the same text.
    ToolRun r = box.Run(args, "list\ninfo\n");
    EXPECT_EQ(r.Exit, 0) << Said(r);
    EXPECT_EQ(box.ReadBytes("nvram.img"), blank) << args[0];
  }
  // Nor does an injected power cut of a reading run.
  ToolRun cut = box.Run({"--cut-power-after", "2", "list"});
  // A cut ends the run with exit 3 even though the command only reads, and the message has to say
  // that the file was left unchanged.
  EXPECT_EQ(cut.Exit, 3) << Said(cut);
  EXPECT_NE(cut.Err.find("unchanged"), std::string::npos) << Said(cut);
  EXPECT_EQ(box.ReadBytes("nvram.img"), blank);
}

TEST(ToolFileSafety, SymlinkedImage_IsWrittenThroughAndStaysALink) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--image", "real.img", "init"}).Exit, 0);
  std::filesystem::create_directory(box.Path("links"));
  // The target is relative to the link's own directory, so links/link.img leads to real.img one
  // level up. Resolving it against the working directory would miss the file.
  std::filesystem::create_symlink("../real.img", box.Path("links/link.img"));
  ToolRun set =
      box.Run({"--image", "links/link.img", "set", "Via", "--guid", "tool", "--attrs", "NV|BS", "--string", "link"});
  ASSERT_EQ(set.Exit, 0) << Said(set);
  // Renaming a finished file over the link's name would save the data but turn the link into a
  // regular file, leaving real.img old. This check and the read through real.img below catch the
  // two halves of that.
  EXPECT_TRUE(std::filesystem::is_symlink(box.Path("links/link.img")));
  EXPECT_EQ(TextOf(box, {"--image", "real.img", "--json", "get", "Via", "--guid", "tool"}), "link");
  // Nothing else was left beside either name.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(box.Path("links"))) ++entries;
  // The one entry is the link itself; a temporary file left next to it would make two.
  EXPECT_EQ(entries, 1u);
}

TEST(ToolFileSafety, ImageTheUserMayNotWrite_IsRefusedWithExit4AndKeepsItsModeAndBytes) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV|BS", "--string", "mine"}).Exit, 0);
  ASSERT_EQ(chmod(box.Path("nvram.img").c_str(), 0444), 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  // Each command that writes is tried, and --force is among them to show that it does not override
  // the file's mode.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"},
           {"delete", "Keep", "--guid", "tool"},
           {"reclaim", "--force"},
           {"init", "--force"}}) {
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 4) << Said(r);
    EXPECT_NE(r.Err.find("read-only"), std::string::npos) << Said(r);
    // Output must stay empty, so that no success is printed before the save is refused.
    EXPECT_EQ(r.Out, "") << Said(r);
    struct stat st;
    ASSERT_EQ(stat(box.Path("nvram.img").c_str(), &st), 0);
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0444u) << args[0];
    EXPECT_EQ(box.ReadBytes("nvram.img"), before) << args[0];
  }
  // Reading it still works.
  EXPECT_EQ(TextOf(box, {"--json", "get", "Keep", "--guid", "tool"}), "mine");
}

TEST(ToolFileSafety, AWrittenImage_KeepsItsModeAndTouchesNoOtherFile) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  // 0640 is neither the 0600 of a typical private temporary nor the common 0644, so a replacement
  // file that did not take over the old mode would show.
  ASSERT_EQ(chmod(box.Path("nvram.img").c_str(), 0640), 0);
  // A file of the user's that happens to carry the name a fixed temporary would take.
  box.WriteText("nvram.img.tmp", "my notes");
  ASSERT_EQ(box.Run({"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"}).Exit, 0);
  struct stat st;
  ASSERT_EQ(stat(box.Path("nvram.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(box.ReadText("nvram.img.tmp"), "my notes");
  std::vector<std::string> names;
  // Hidden names are skipped unless they begin with .nvram, so a hidden temporary named after the
  // image is still caught if it is left behind.
  for (const auto& e : std::filesystem::directory_iterator(box.Dir()))
    if (e.path().filename().string()[0] != '.' || e.path().filename().string().rfind(".nvram", 0) == 0)
      names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nvram.img", "nvram.img.tmp"}));
}

TEST(ToolFileSafety, GetOutOntoTheImage_IsRefusedAndTheImageKept) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  std::filesystem::create_symlink("nvram.img", box.Path("alias.bin"));
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  // One file under three spellings: comparing the path text would catch the first alone, while ./
  // and the link need the file itself to be identified.
  for (const char* out : {"nvram.img", "./nvram.img", "alias.bin"}) {
    ToolRun r = box.Run({"get", "Timeout", "--out", out});
    EXPECT_EQ(r.Exit, 4) << Said(r);
    EXPECT_NE(r.Err.find("is the image itself"), std::string::npos) << Said(r);
    EXPECT_EQ(box.ReadBytes("nvram.img"), before) << out;
  }
  // The output option of a line inside a batch must meet the same refusal as one on the command
  // line.
  ToolRun batch = box.Run({"batch", "-"}, "get Timeout --out nvram.img\n");
  EXPECT_EQ(batch.Exit, 4) << Said(batch);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

TEST(ToolFileSafety, TwentyParallelRunsOnOneImage_LoseNoAcknowledgedWrite) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  constexpr int kRuns = 20;
  // Every run is a background subshell that writes its own out and rc file, and the final wait
  // holds the script until all have ended. A bare wait returns 0 whatever the runs returned, so
  // the script's status says nothing about them and the rc files are needed.
  std::string script = "cd " + Quote(box.Dir().string()) + " && for i in $(seq 1 " + std::to_string(kRuns) +
                       "); do ( " + Quote(SMMVAR_TOOL_PATH) +
                       " set Run$i --guid tool --attrs NV,BS --string v$i > out$i 2>&1; echo $? > rc$i ) & done; wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (int i = 1; i <= kRuns; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(box.ReadText("rc" + n), "0\n") << box.ReadText("out" + n);
    // Without one run at a time, two runs could load the same image and the later save would drop
    // the earlier run's variable, though both had exited 0. Reading all twenty back reveals such a
    // loss.
    EXPECT_EQ(TextOf(box, {"--json", "get", "Run" + n, "--guid", "tool"}), "v" + n) << "run " << n;
  }
}

TEST(ToolFileSafety, EndlessInputs_AreRefusedWithinTheirBounds) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Why;
  };
  // These devices never reach an end of file, so a reader that waits for one would not return. The
  // image must be a regular file and fails with exit 4; the other inputs are cut off at a size
  // limit and fail with exit 2.
  const Case cases[] = {
      {{"--image", "/dev/zero", "list"}, 4, "not a regular file"},
      {{"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--file", "/dev/zero"}, 2, "more than 65535 bytes"},
      {{"batch", "/dev/zero"}, 2, "more than"},
      {{"--defaults", "/dev/urandom", "list"}, 2, "more than"},
  };
  for (const Case& c : cases) {
    ToolSandbox box;
    ToolRun r = box.Run(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << Said(r);
    EXPECT_NE(r.Err.find(c.Why), std::string::npos) << Said(r);
    // An allocation failure would mean that memory had run out before a limit was noticed.
    EXPECT_EQ(r.Err.find("bad_alloc"), std::string::npos) << Said(r);
  }
  // An image file beyond the largest flash part is refused before it is read.
  ToolSandbox box;
  {
    std::ofstream big(box.Path("big.img"), std::ios::binary);
    // Seeking to the last offset and writing one byte makes the file exactly 0x20000000 bytes, 512
    // MiB, without writing the rest; many file systems store the gap as a hole.
    big.seekp(0x20000000 - 1);
    big.put('\xFF');
  }
  ToolRun r = box.Run({"--image", "big.img", "info"});
  EXPECT_EQ(r.Exit, 4) << Said(r);
  EXPECT_NE(r.Err.find("larger than the largest flash part"), std::string::npos) << Said(r);
}

TEST(ToolFileSafety, AMistypedImagePath_IsRefusedAndNothingCreated) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--image", "nvarm.img", "list"},
           {"--image", "nvarm.img", "info"},
           {"--image", "nvarm.img", "dump"},
           {"--image", "nvarm.img", "set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"}}) {
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 4) << Said(r);
    EXPECT_NE(r.Err.find("does not exist"), std::string::npos) << Said(r);
    EXPECT_EQ(r.Out, "") << Said(r);
    // Checked after every command, the set included: a mistyped name must not leave a new image
    // that later runs would accept.
    EXPECT_FALSE(box.Exists("nvarm.img"));
  }
  // A write into a directory that does not exist prints no success first.
  ToolRun r = box.Run({"--image", "/nonexistent/dir/x.img", "set", "X", "--guid", "tool", "--attrs", "NV|BS",
                       "--data", "01"});
  EXPECT_EQ(r.Exit, 4) << Said(r);
  EXPECT_EQ(r.Out, "") << Said(r);
  // init may create an image file, but not the directories leading to it.
  ToolRun init = box.Run({"--image", "/nonexistent/dir/x.img", "init"});
  EXPECT_EQ(init.Exit, 4) << Said(init);
  EXPECT_EQ(init.Out, "") << Said(init);
}

TEST(ToolFileSafety, BatchWithAFailingLine_KeepsTheWritesAcknowledgedBeforeItAndSaysSo) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  // The third line fails because Missing was never set. That leaves two writes before the failure
  // and one after it, so B shows whether the batch went on.
  const std::string lines =
      "set A --guid tool --attrs NV|BS --string one\n"
      "set A2 --guid tool --attrs NV|BS --string two\n"
      "get Missing --guid tool\n"
      "set B --guid tool --attrs NV|BS --string three\n";
  ToolRun r = box.Run({"batch", "-"}, lines);
  // The batch ends with the failing line's own code: 24 is also what a plain get of the absent B
  // returns below.
  EXPECT_EQ(r.Exit, 24) << Said(r);
  EXPECT_NE(r.Err.find("saved"), std::string::npos) << Said(r);
  EXPECT_EQ(TextOf(box, {"--json", "get", "A", "--guid", "tool"}), "one");
  EXPECT_EQ(TextOf(box, {"--json", "get", "A2", "--guid", "tool"}), "two");
  EXPECT_EQ(TextOf(box, {"--json", "get", "B", "--guid", "tool"}), "<24>");

  ToolSandbox jbox;
  ASSERT_EQ(jbox.Run({"init"}).Exit, 0);
  ToolRun j = jbox.Run({"--json", "batch", "-"}, lines);
  EXPECT_EQ(j.Exit, 24) << Said(j);
  const std::vector<json> answers = Answers(j);
  // Two answers for the sets and a third for the failing get; the fourth line is never run and
  // gives none. The size is asserted because answers[2] is read next.
  ASSERT_EQ(answers.size(), 3u) << Said(j);
  EXPECT_EQ(answers[2]["saved"], true);
  // Line numbers count from 1, so the two acknowledged sets are 1 and 2.
  EXPECT_EQ(answers[2]["saved_lines"], json::array({1, 2}));

  // All or nothing: the same batch saves nothing, and says so.
  ToolSandbox abox;
  ASSERT_EQ(abox.Run({"init"}).Exit, 0);
  ToolRun a = abox.Run({"--json", "batch", "--all-or-nothing", "-"}, lines);
  EXPECT_EQ(a.Exit, 24) << Said(a);
  EXPECT_NE(a.Err.find("nothing is saved"), std::string::npos) << Said(a);
  // A was set before the failing line, so its absence shows that the earlier writes were held back
  // too, and not just those after the failure.
  EXPECT_EQ(TextOf(abox, {"--json", "get", "A", "--guid", "tool"}), "<24>");
}

}  // namespace
}  // namespace tooltest
