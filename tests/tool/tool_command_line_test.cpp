// The command line and batch lines: what is accepted, and what is refused
// before the machine is booted.
#include <gtest/gtest.h>

#include <set>

#include "tools/smmvar/command_line.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {
namespace {

// Runs ParseCommandLine on a brace list of words, as a shell would hand them over. "smmvar" goes
// in front as argv[0], and must do so before the pointers are taken, because inserting moves the
// strings that c_str() points into. args is a local copy that ends with this call, so what the
// tests read from *inv afterwards cannot rest on argv. There is no null after the last pointer;
// argc alone marks the end.
ParseOutcome Parse(std::vector<std::string> args, Invocation* inv) {
  args.insert(args.begin(), "smmvar");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), inv);
}

TEST(ToolCommandLine, Set_CollectsNameGuidAttributesAndData) {
  Invocation inv;
  ParseOutcome o = Parse({"set", "Boot0001", "--attrs", "NV|BS|RT", "--append", "--data", "01 02", "--json"}, &inv);
  ASSERT_TRUE(o.Proceed) << o.Message;
  EXPECT_TRUE(inv.Global.Json);  // global options may follow the command
  // ASSERT rather than EXPECT: with no request, the index below would reach past the end of the
  // vector.
  ASSERT_EQ(inv.Requests.size(), 1u);
  const Request& r = inv.Requests[0];
  EXPECT_EQ(r.Kind, CommandKind::Set);
  EXPECT_EQ(r.Name, u"Boot0001");
  // No --guid was given, so the request falls back to the global namespace.
  EXPECT_EQ(r.Guid, kGlobalNamespace);
  // NV 0x01, BS 0x02 and RT 0x04 make 0x07; --append adds the UEFI append-write bit 0x40, which
  // gives 0x47.
  EXPECT_EQ(r.Attributes, 0x47u);
  // A space may part the bytes; the dash in "01-02" is refused in the table of bad arguments
  // below.
  EXPECT_EQ(r.Data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(inv.Global.DefaultsFile.empty());  // the board's own
}

// Here the global options stand before the command, and numbers are taken in decimal ("7") as well
// as in hex ("0x4"). --torn is accepted because --cut-power-after comes with it, and 0x20000
// passes the area size check as 32 times 4 KiB.
TEST(ToolCommandLine, GlobalOptions_AreConvertedAndChecked) {
  Invocation inv;
  ParseOutcome o = Parse({"--image", "x.img", "--main-offset", "0x10000", "--area-size", "0x20000", "--cut-power-after",
                          "7", "--torn", "--config-flags", "0x4", "list"},
                         &inv);
  ASSERT_TRUE(o.Proceed) << o.Message;
  EXPECT_EQ(inv.Global.ImagePath, "x.img");
  EXPECT_EQ(inv.Global.Layout.MainOffset, 0x10000u);
  EXPECT_EQ(inv.Global.Layout.AreaSize, 0x20000u);
  EXPECT_EQ(inv.Global.Faults.CutPowerAfter, 7u);
  EXPECT_TRUE(inv.Global.Faults.TornCut);
  EXPECT_EQ(inv.Global.ConfigFlags, 4u);
  EXPECT_EQ(inv.Command, CommandKind::List);
}

TEST(ToolCommandLine, BadArguments_AreUsageErrorsNamingTheProblem) {
  struct Case {
    std::vector<std::string> Args;
    // A fragment the message must contain, so the rest of the wording can change without breaking
    // the case.
    const char* Why;
  };
  // Several values sit just past a limit: 0x100000000 is one more than 32 bits hold, 0x1234 (4660)
  // lies between 4096 and 8192, and "123" leaves half a byte over. "\xC3\xA9" is valid UTF-8 for
  // one accented letter, yet --string takes ASCII only.
  const Case cases[] = {
      {{"get", "X", "--guid", "zz"}, "is not a GUID"},
      {{"get", "X", "--guid", ""}, "is not a GUID"},  // not the global namespace by default
      {{"set", "X", "--attrs", "7", "--data", "01-02"}, "not a hex digit"},
      {{"get", ""}, "is not a variable name"},
      {{"get", "X", "--raw", "--out", "f"}, "give one"},
      {{"--json", "get", "X", "--raw"}, "do not go together"},
      {{"set", "X", "--attrs", "7", "--data", "123"}, "odd number"},
      {{"set", "X", "--attrs", "7", "--string", "\xC3\xA9"}, "ASCII"},
      {{"set", "X", "--attrs", "7", "--ucs2", "\xED\xA0\x80"}, "UCS-2"},  // a surrogate encoded alone
      {{"get", "X", "--name-hex", "0058"}, "give the name once"},
      {{"get", "--name-hex", "005"}, "is not a name"},
      {{"--area-size", "0x1234", "init"}, "multiple of 4 KiB"},
      {{"--fail-flash-op", "0", "list"}, "counts from 1"},
      {{"--torn", "list"}, "goes with --cut-power-after"},
      {{"--config-flags", "0x100000000", "list"}, "32-bit"},
      {{"list", "--bogus"}, "--bogus"},
      {{}, "required"},
      // The command that does not exist is named, wherever it stands.
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--json", "--image", "x.img", "frobnicate"}, "unknown command 'frobnicate'"},
      // Words left over, in the order given.
      {{"list", "one", "two"}, "unexpected words 'one' 'two'"},
      {{"--seed", "3", "list"}, "--seed"},
      {{"--cut-power-after", "3", "--seed", "3", "list"}, "--seed"},
  };
  for (const Case& c : cases) {
    // A fresh Invocation for each case, so nothing a refused line left behind reaches the next
    // one.
    Invocation inv;
    ParseOutcome o = Parse(c.Args, &inv);
    EXPECT_FALSE(o.Proceed);
    EXPECT_EQ(o.ExitCode, kExitUsage);
    // Help also ends with Proceed false; this flag and the exit code tell a refusal from an answer
    // the user asked for.
    EXPECT_TRUE(o.MessageIsError);
    // A mistake of the command line, not an answer of the driver.
    EXPECT_EQ(o.Message.find("EFI_"), std::string::npos) << o.Message;
    EXPECT_NE(o.Message.find(c.Why), std::string::npos) << o.Message;
  }
}

TEST(ToolCommandLine, Help_IsNotAnError) {
  Invocation inv;
  ParseOutcome o = Parse({"--help"}, &inv);
  EXPECT_FALSE(o.Proceed);
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_FALSE(o.MessageIsError);
  EXPECT_NE(o.Message.find("Exit status"), std::string::npos);
  // What a user needs and finds nowhere else: the namespace names, the batch
  // syntax, where the defaults format is written down, every exit status.
  for (const char* part : {"Namespaces (--guid", "global, db,", "'#' outside quotes", "docs/defaults.md",
                           "9 an error status", "128 + n"})
    EXPECT_NE(o.Message.find(part), std::string::npos) << part << "\n" << o.Message;
}

// The shared tables belong to the main help alone. A subcommand's help must name itself as "smmvar
// set" and so on, and leave the tables out.
TEST(ToolCommandLine, SubcommandHelp_ShowsThatSubcommandAndTheTablesOnlyOnce) {
  Invocation inv;
  ParseOutcome main = Parse({"--help"}, &inv);
  ASSERT_EQ(main.ExitCode, 0);
  for (const char* sub : {"set", "get", "batch", "reclaim"}) {
    Invocation i;
    ParseOutcome o = Parse({sub, "--help"}, &i);
    EXPECT_FALSE(o.Proceed);
    EXPECT_EQ(o.ExitCode, 0);
    EXPECT_NE(o.Message.find(std::string("smmvar ") + sub), std::string::npos) << o.Message;
    EXPECT_EQ(o.Message.find("Exit status"), std::string::npos) << o.Message;
    EXPECT_EQ(o.Message.find("Attributes: NV 0x01"), std::string::npos) << o.Message;
  }
  // In the main help, once each.
  const std::string& m = main.Message;
  EXPECT_NE(m.find("Exit status"), std::string::npos);
  // The second search starts one character past the first hit, so npos means the heading is not
  // repeated.
  EXPECT_EQ(m.find("Exit status", m.find("Exit status") + 1), std::string::npos);
  EXPECT_EQ(m.find("Attributes: NV 0x01", m.find("Attributes: NV 0x01") + 1), std::string::npos);
}

TEST(ToolCommandLine, Batch_ParsesEveryLineAndNamesTheFirstBadOne) {
  std::vector<Request> requests;
  std::string why;
  ASSERT_TRUE(ParseBatch("# comment\n\nlist\nget \"A B\" --guid tool\ndelete X\n", &requests, &why)) << why;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Kind, CommandKind::List);
  EXPECT_EQ(requests[0].Line, 3);
  EXPECT_EQ(requests[1].Name, u"A B");
  EXPECT_EQ(requests[1].Guid, kToolNamespace);
  EXPECT_EQ(requests[2].Kind, CommandKind::Delete);

  // Emptied before each further batch, so requests from an earlier text do not mix with the next.
  requests.clear();
  EXPECT_FALSE(ParseBatch("list\nset X --attrs 7\n", &requests, &why));
  EXPECT_NE(why.find("batch line 2"), std::string::npos) << why;
  requests.clear();
  EXPECT_FALSE(ParseBatch("list\nfrob X\n", &requests, &why));
  EXPECT_NE(why.find("batch line 2: unknown request 'frob'"), std::string::npos) << why;
  requests.clear();
  EXPECT_FALSE(ParseBatch("get A one two\n", &requests, &why));
  EXPECT_NE(why.find("unexpected words 'one' 'two'"), std::string::npos) << why;
  requests.clear();
  // "init" is a command on the command line, but a batch does not take it.
  EXPECT_FALSE(ParseBatch("init\n", &requests, &why));  // not a request
  requests.clear();
  // A batch of comments alone is refused instead of passing as a success that did nothing.
  EXPECT_FALSE(ParseBatch("# nothing\n", &requests, &why));
  EXPECT_NE(why.find("no request"), std::string::npos) << why;
}

TEST(ToolStatus, EveryErrorStatusHasItsOwnExitCode) {
  EXPECT_EQ(StatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  // 0x63 is error 99, which has no name here, so the status is shown as its full hex value.
  EXPECT_EQ(StatusName(0x8000000000000063ULL), "0x8000000000000063");
  EXPECT_EQ(ExitCodeForStatus(EFI_SUCCESS), 0);
  // EFI_NOT_FOUND is error 14 in UEFI.
  EXPECT_EQ(ExitCodeForStatus(EFI_NOT_FOUND), 24);
  std::set<int> codes;
  for (UINTN n = 1; n <= 33; ++n) {
    const int code = ExitCodeForStatus(EfiEncodeError(n));
    // insert reports false in .second when the code is already in the set, so two errors sharing
    // an exit code fail here, with the later error number printed.
    EXPECT_TRUE(codes.insert(code).second) << n;
    // The tool's own outcomes keep their codes to themselves; otherwise a script could not tell a
    // driver error from, say, a usage error.
    for (int reserved : {kExitSuccess, kExitInternal, kExitUsage, kExitPowerCut, kExitImage, kExitBootFailed,
                         kExitNoAnswer, kExitOtherStatus})
      EXPECT_NE(code, reserved);
    // Shells use 126 and 127 for a command that cannot be run or found, and 128 + n for one ended
    // by signal n.
    EXPECT_LT(code, 126);  // below the shell's own codes
  }
}

}  // namespace
}  // namespace smmvar
