// What a fresh machine installs: ./smmvar only what the tool needs, ./test the
// rest. The package tools are replaced by stand-ins that report nothing
// installed and record what would be installed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tool/tool_sandbox.h"

#ifndef SMMVAR_SOURCE_DIR
#error "the test reads scripts/deps.sh (SMMVAR_SOURCE_DIR)"
#endif

namespace tooltest {
namespace {

// The packages the named function of scripts/deps.sh would install.
std::vector<std::string> WouldInstall(const ToolSandbox& box, const std::string& function) {
  // A failing query makes each package look not installed, whatever the machine running the test
  // really has.
  box.WriteText("bin/dpkg-query", "#!/bin/sh\nexit 1\n");
  // Only a call whose first argument is install is recorded: the word is shifted away and the rest
  // goes to the log, one argument a line. Any other call, such as update, succeeds and logs
  // nothing.
  box.WriteText("bin/apt-get", "#!/bin/sh\nif [ \"$1\" = install ]; then shift; for a; do echo \"$a\"; done >> \"$LOG\"; fi\n");
  box.WriteText("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
  box.WriteText("bin/apt-cache", "#!/bin/sh\nexit 0\n");
  for (const char* tool : {"dpkg-query", "apt-get", "sudo", "apt-cache"})
    std::filesystem::permissions(box.Path(std::string("bin/") + tool), std::filesystem::perms::owner_all);
  std::filesystem::remove(box.Path("install.log"));
  const std::string command = "cd " + Quote(box.Dir().string()) + " && LOG=" + Quote(box.Path("install.log").string()) +
                              " PATH=" + Quote(box.Path("bin").string()) + ":$PATH bash -c " +
                              Quote("source " + std::string(SMMVAR_SOURCE_DIR) + "/scripts/deps.sh && " + function) +
                              " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> packages;
  std::istringstream in(box.ReadText("install.log"));
  // Options are logged along with the packages; for install -y cmake only cmake is kept.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '-') packages.push_back(line);
  return packages;
}

// Whole names are compared, so libclang-rt-14-dev does not count as clang.
bool Holds(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

TEST(ToolDeps, FreshMachine_TheToolInstallsOnlyWhatItNeedsTheTestsTheRest) {
  ToolSandbox box;
  std::filesystem::create_directory(box.Path("bin"));
  const std::vector<std::string> tool = WouldInstall(box, "smmvar_ensure_tool_deps");
  for (const char* needed : {"cmake", "ninja-build", "g++", "libssl-dev", "libcli11-dev", "nlohmann-json3-dev"})
    EXPECT_TRUE(Holds(tool, needed)) << needed;
  for (const char* not_needed : {"clang", "libclang-rt-14-dev", "valgrind", "lld", "llvm", "g++-mingw-w64-x86-64-win32",
                                 "efitools", "qemu-system-x86", "libgtest-dev", "libbenchmark-dev"})
    EXPECT_FALSE(Holds(tool, not_needed)) << not_needed;
  const std::vector<std::string> all = WouldInstall(box, "smmvar_ensure_deps");
  for (const std::string& p : tool) EXPECT_TRUE(Holds(all, p)) << p;
  for (const char* more : {"clang", "valgrind", "efitools", "libgtest-dev"}) EXPECT_TRUE(Holds(all, more)) << more;
  // ./smmvar asks for the tool's packages only, and builds without the tests.
  std::ifstream script(std::string(SMMVAR_SOURCE_DIR) + "/smmvar");
  const std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("smmvar_ensure_tool_deps"), std::string::npos);
  // The forbidden name is not a part of smmvar_ensure_tool_deps, so a plain search tells the two
  // apart. It covers the whole script, and even a mention in a comment would fail here.
  EXPECT_EQ(text.find("smmvar_ensure_deps"), std::string::npos);
  EXPECT_NE(text.find("-DSMMVAR_TESTS=OFF"), std::string::npos);
}

}  // namespace
}  // namespace tooltest
