// Runs the built smmvar tool as a user would: in a temporary working
// directory of its own, with real image files, capturing its output and
// exit status.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef SMMVAR_TOOL_PATH
#error "the tests need the tool's path (SMMVAR_TOOL_PATH)"
#endif

namespace tooltest {

// Wraps one shell invocation of the tool as a function call: Run writes the input file, builds a
// quoted command line, waits for the shell, and reads both output files back into a ToolRun. Runs
// of one ToolSandbox share its directory, so an image written by one is found by the next, while
// the input and output files are replaced each time. Exit stays -1 unless the shell exited
// normally.
struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Single quotes keep the shell from expanding anything, so NV|BS is not a pipe. A quote inside
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

class ToolSandbox {
 public:
  ToolSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "smmvar-test-XXXXXX").string();
    // mkdtemp replaces the X characters in pattern itself, so the path is built from it
    // afterwards. On failure dir_ stays empty.
    dir_ = mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~ToolSandbox() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  ToolSandbox(const ToolSandbox&) = delete;
  ToolSandbox& operator=(const ToolSandbox&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  // The tool with these arguments, in the sandbox; stdinText on its input.
  ToolRun Run(const std::vector<std::string>& args, const std::string& stdinText = "") const {
    // Written even when empty, so a run reads end of file, not an earlier run's input.
    WriteText(".stdin", stdinText);
    std::string command = "cd " + Quote(dir_.string()) + " && " + Quote(SMMVAR_TOOL_PATH);
    for (const std::string& a : args) command += " " + Quote(a);
    command += " < .stdin > .stdout 2> .stderr";
    const int status = std::system(command.c_str());
    ToolRun r;
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = ReadText(".stdout");
    r.Err = ReadText(".stderr");
    return r;
  }

  // A missing file gives an empty vector, the same as an empty file; Exists tells them apart.
  std::vector<std::uint8_t> ReadBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::filesystem::path dir_;
};

// For failure messages: what the tool said.
inline std::string Said(const ToolRun& r) {
  return "exit " + std::to_string(r.Exit) + "\n--- stdout\n" + r.Out + "--- stderr\n" + r.Err;
}

}  // namespace tooltest
