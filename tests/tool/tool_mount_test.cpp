// `smmvar mount` as the OS's own tools meet it: efibootmgr, efivar, mokutil
// and efitools' efi-updatevar run unchanged against a mount of a fresh image
// (libefivar takes the directory from EFIVARFS_PATH), and the image is
// checked with smmvar after the mount is gone. Every test unmounts in its
// teardown, on failure too. A machine that cannot mount FUSE skips them and
// leaves a note beside the tool, which ./test prints in its last lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/secure_boot_keys.h"
#include "tool_json.h"
#include "tool_sandbox.h"

namespace {

using nlohmann::json;
using tooltest::Quote;
using tooltest::Answer;
using tooltest::Said;
using tooltest::ToolRun;
using tooltest::ToolSandbox;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kSecurityDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char* kVendor = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr const char* kShim = "605dab50-e046-4300-abb6-3dd810dd8b23";
constexpr const char* kDeploymentMode = "97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6";

std::filesystem::path SkipNote() {
  return std::filesystem::path(SMMVAR_TOOL_PATH).parent_path() / "mount-tests-skipped.txt";
}

// A load option: active, an end-of-path device path, the description.
std::string LoadOptionHex(const std::string& description) {
  std::string hex = "01000000" "0400";
  char b[8];
  for (char c : description) {
    std::snprintf(b, sizeof b, "%02x00", static_cast<unsigned char>(c));
    hex += b;
  }
  return hex + "0000" "7fff0400";
}

// errno of writing these bytes to the file in one write(2) (0 when it took
// them all).
int WriteOnce(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes, int flags = 0,
              off_t offset = 0) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return errno;
  const ssize_t n = offset != 0 ? pwrite(fd, bytes.data(), bytes.size(), offset) : write(fd, bytes.data(), bytes.size());
  const int err = n < 0 ? errno : (static_cast<std::size_t>(n) == bytes.size() ? 0 : EIO);
  close(fd);
  return err;
}

std::vector<std::uint8_t> Attributed(std::uint32_t attributes, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(attributes), static_cast<std::uint8_t>(attributes >> 8),
                                   static_cast<std::uint8_t>(attributes >> 16),
                                   static_cast<std::uint8_t>(attributes >> 24)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(box_.Run({"init"}).Exit, 0);
    std::filesystem::create_directory(box_.Path("mnt"));
    mnt_ = box_.Path("mnt").string();
  }

  void TearDown() override {
    if (mounted_) {
      box_.Run({"umount", "mnt"});
      // A mount whose server is gone, or that umount could not end.
      std::system(("fusermount3 -u -z " + Quote(mnt_) + " 2>/dev/null").c_str());
      if (pid_ > 0 && kill(pid_, 0) == 0) kill(pid_, SIGKILL);
    }
    if (!loop_.empty()) std::system(("losetup -d " + loop_ + " 2>/dev/null").c_str());
  }

  // Mounts the image (more arguments for the mount command); skips the test
  // when the machine cannot mount FUSE.
  void Mount(std::vector<std::string> more = {}) {
#if !SMMVAR_MOUNT_BUILT
    Skip("this build of smmvar has no mount: libfuse3 was not found (scripts/deps.sh installs it)");
    return;
#endif
    std::vector<std::string> args = {"mount", "mnt", "--log", "mount.log"};
    args.insert(args.end(), more.begin(), more.end());
    const ToolRun r = box_.Run(args);
    if (r.Exit == 8) {
      Skip("this machine cannot mount FUSE: " + r.Err + box_.ReadText("mount.log"));
      return;
    }
    ASSERT_EQ(r.Exit, 0) << Said(r);
    mounted_ = true;
    const std::size_t at = r.Out.find("pid ");
    ASSERT_NE(at, std::string::npos) << r.Out;
    pid_ = std::stol(r.Out.substr(at + 4));
    std::filesystem::remove(SkipNote());
  }

  void Skip(const std::string& why) {
    std::ofstream(SkipNote()) << why << "\n";
    GTEST_SKIP() << why;
  }

  void Unmount() {
    const ToolRun r = box_.Run({"umount", "mnt"});
    ASSERT_EQ(r.Exit, 0) << Said(r);
    mounted_ = false;
  }

  // Whether the serving process has ended (it may stay a zombie where no
  // one reaps it) within two seconds.
  bool Ended() const {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string pid, comm, state;
      if (!(stat >> pid >> comm >> state) || state == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  bool Mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
      if (line.find(" " + mnt_ + " ") != std::string::npos) return true;
    return false;
  }

  // A client program with EFIVARFS_PATH on the mount.
  ToolRun Client(const std::string& command) const {
    const std::string line = "cd " + Quote(box_.Dir().string()) + " && EFIVARFS_PATH=" + Quote(mnt_ + "/") + " " +
                             command + " > .client.out 2> .client.err";
    const int status = std::system(line.c_str());
    ToolRun r;
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = box_.ReadText(".client.out");
    r.Err = box_.ReadText(".client.err");
    return r;
  }

  std::filesystem::path File(const std::string& name, const char* guid = kGlobal) const {
    return std::filesystem::path(mnt_) / (name + "-" + guid);
  }

  // A loop device (loop_) over a disk image with an MBR (signature
  // 0x12345678) and one EFI system partition at 0x800, 0x1000 sectors long.
  ToolRun LoopDisk() {
    std::vector<std::uint8_t> disk(4 << 20, 0);
    disk[440] = 0x78, disk[441] = 0x56, disk[442] = 0x34, disk[443] = 0x12;
    const std::uint8_t entry[16] = {0, 0, 0, 0, 0xEF, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x10, 0, 0};
    std::copy(entry, entry + 16, disk.begin() + 446);
    disk[510] = 0x55, disk[511] = 0xAA;
    box_.WriteBytes("disk.img", disk);
    ToolRun loop = Client("losetup -f --show " + Quote(box_.Path("disk.img").string()));
    if (loop.Exit == 0) loop_ = loop.Out.substr(0, loop.Out.find('\n'));
    return loop;
  }

  json Get(const std::string& name, const std::string& guid = "global") {
    const ToolRun r = box_.Run({"--json", "get", name, "--guid", guid});
    if (r.Exit != 0) return json{{"exit", r.Exit}};
    return Answer(r);
  }

  ToolSandbox box_;
  std::string mnt_;
  bool mounted_ = false;
  long pid_ = 0;
  std::string loop_;
};

#define MOUNT_OR_RETURN(...)                         \
  do {                                               \
    Mount(__VA_ARGS__);                              \
    if (IsSkipped() || HasFatalFailure()) return;    \
  } while (0)

TEST_F(MountTest, Efibootmgr_ListsCreatesOrdersActivatesAndDeletesBootEntries) {
  ASSERT_EQ(box_.Run({"set", "Boot0001", "--attrs", "NV,BS,RT", "--data", LoadOptionHex("Written by smmvar")}).Exit,
            0);
  ASSERT_EQ(box_.Run({"set", "BootOrder", "--attrs", "NV,BS,RT", "--data", "0100"}).Exit, 0);
  MOUNT_OR_RETURN();

  ToolRun v = Client("efibootmgr -v");
  ASSERT_EQ(v.Exit, 0) << Said(v);
  EXPECT_NE(v.Out.find("BootOrder: 0001"), std::string::npos) << v.Out;
  EXPECT_NE(v.Out.find("Boot0001* Written by smmvar"), std::string::npos) << v.Out;

  // An entry for a partition of a disk, where the machine has loop devices.
  const ToolRun loop = LoopDisk();
  bool created = false;
  if (loop.Exit == 0) {
    const ToolRun c = Client("efibootmgr --create --disk " + loop_ + " --part 1 --label Created --loader " +
                             Quote("\\EFI\\test\\grubx64.efi"));
    ASSERT_EQ(c.Exit, 0) << Said(c) << box_.ReadText("mount.log");
    v = Client("efibootmgr -v");
    EXPECT_NE(v.Out.find("Boot0000* Created\tHD(1,MBR,0x12345678,0x800,0x1000)/File(\\EFI\\test\\grubx64.efi)"),
              std::string::npos)
        << v.Out;
    EXPECT_NE(v.Out.find("BootOrder: 0000,0001"), std::string::npos) << v.Out;
    created = true;
  } else {
    std::cout << "no loop device here (" << loop.Err << "); the entry smmvar wrote stands for --create\n";
  }

  for (const char* command : {"efibootmgr -o 0001,0000", "efibootmgr -n 0001", "efibootmgr -b 0001 -A",
                              "efibootmgr -b 0001 -a", "efibootmgr -b 0001 -A"}) {
    if (!created && std::string(command).find("0000") != std::string::npos) continue;
    const ToolRun r = Client(command);
    EXPECT_EQ(r.Exit, 0) << command << "\n" << Said(r) << box_.ReadText("mount.log");
  }
  // "Timeout" has a default: under the NV lock the boot-time half armed, the
  // OS changes it only after the setup password.
  const ToolRun timeout = Client("efibootmgr -t 3");
  EXPECT_NE(timeout.Exit, 0) << Said(timeout);
  EXPECT_NE(box_.ReadText("mount.log").find("reason [nv-lock]"), std::string::npos) << box_.ReadText("mount.log");
  v = Client("efibootmgr -v");
  EXPECT_NE(v.Out.find("BootNext: 0001"), std::string::npos) << v.Out;
  EXPECT_NE(v.Out.find("Timeout: 5 seconds"), std::string::npos) << v.Out;
  EXPECT_NE(v.Out.find("Boot0001  Written by smmvar"), std::string::npos) << v.Out;  // inactive
  if (created) {
    EXPECT_NE(v.Out.find("BootOrder: 0001,0000"), std::string::npos) << v.Out;
    const ToolRun del = Client("efibootmgr -b 0000 -B");
    EXPECT_EQ(del.Exit, 0) << Said(del);
  }
  ASSERT_NO_FATAL_FAILURE(Unmount());

  // The image holds every change, read back by a boot of its own.
  EXPECT_EQ(Get("BootOrder")["data"], "0100");
  EXPECT_EQ(Get("BootNext")["data"], "0100");
  EXPECT_EQ(Get("Timeout")["data"], "0500");
  EXPECT_EQ(Get("Boot0001")["data"].get<std::string>().substr(0, 8), "00000000");  // LOAD_OPTION_ACTIVE cleared
  EXPECT_EQ(Get("Boot0000")["exit"], 24);                                           // EFI_NOT_FOUND: deleted
}

TEST_F(MountTest, Efivar_ListsPrintsWritesAndAppendsUnderAVendorGuid) {
  MOUNT_OR_RETURN();
  ToolRun l = Client("efivar -l");
  ASSERT_EQ(l.Exit, 0) << Said(l);
  EXPECT_NE(l.Out.find(std::string(kGlobal) + "-Timeout"), std::string::npos) << l.Out;

  ToolRun p = Client(std::string("efivar -p -n ") + kGlobal + "-Timeout");
  ASSERT_EQ(p.Exit, 0) << Said(p);
  EXPECT_NE(p.Out.find("Runtime Service Access"), std::string::npos) << p.Out;

  box_.WriteText("note.bin", "hello");
  const std::string name = std::string(kVendor) + "-Note";
  ToolRun w = Client("efivar -w -t 7 -n " + name + " -f note.bin");
  ASSERT_EQ(w.Exit, 0) << Said(w) << box_.ReadText("mount.log");
  box_.WriteText("more.bin", ", world");
  ToolRun a = Client("efivar -a -n " + name + " -f more.bin");
  ASSERT_EQ(a.Exit, 0) << Said(a) << box_.ReadText("mount.log");
  p = Client("efivar -p -n " + name);
  EXPECT_NE(p.Out.find("hello, world"), std::string::npos) << Said(p);
  // The variable is no standard one: immutable until the flag is cleared.
  EXPECT_NE(unlink(File("Note", kVendor).c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  l = Client("efivar -l");
  EXPECT_NE(l.Out.find(name), std::string::npos) << l.Out;
  // df shows the non-volatile store as QueryVariableInfo measures it.
  struct statvfs space {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &space), 0);
  ASSERT_NO_FATAL_FAILURE(Unmount());
  const json info = Answer(box_.Run({"--json", "--runtime", "info"}));
  EXPECT_EQ(space.f_blocks * space.f_frsize, info["nonvolatile"]["maximum_storage"].get<std::uint64_t>());
  EXPECT_EQ(space.f_bavail * space.f_frsize, info["nonvolatile"]["remaining_storage"].get<std::uint64_t>());

  const json note = Get("Note", kVendor);
  EXPECT_EQ(note["data"], "68656c6c6f2c20776f726c64") << note;
  EXPECT_EQ(note["attrs"], "NV|BS|RT") << note;
}

// efi-updatevar finds the variable file system in `mount -l`: a stand-in
// for that command names the mount as one, and the real program writes the
// attributes and the .auth file to it.
TEST_F(MountTest, Mokutil_SecureBootStateInSetupAndUserModeAndAnImportedKey) {
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& pk = w.MakeKey("MountPK");
  const sbkeys::Key& kek = w.MakeKey("MountKEK");
  const sbkeys::Key& db = w.MakeKey("MountDB");
  const sbkeys::Key& mok = w.MakeKey("MountMOK");
  box_.WriteBytes("db.auth", w.Auth("db", w.CertList(db), &kek, "2025-01-01 00:00:00"));
  box_.WriteBytes("KEK.auth", w.Auth("KEK", w.CertList(kek), &pk, "2025-01-01 00:00:00"));
  box_.WriteBytes("PK.auth", w.Auth("PK", w.CertList(pk), &pk, "2025-01-01 00:00:00"));
  box_.WriteBytes("mok.der", mok.Der);
  box_.WriteBytes("db.esl", w.CertList(mok));
  std::filesystem::create_directory(box_.Path("bin"));
  box_.WriteText("bin/mount", "#!/bin/sh\necho \"efivarfs on " + mnt_ + " type efivarfs (rw)\"\n");
  std::filesystem::permissions(box_.Path("bin/mount"), std::filesystem::perms::owner_all);
  const std::string updatevar = "PATH=" + Quote(box_.Path("bin").string()) + ":$PATH efi-updatevar";

  MOUNT_OR_RETURN();
  ToolRun sb = Client("mokutil --sb-state");
  EXPECT_NE(sb.Out.find("Setup Mode"), std::string::npos) << Said(sb);
  ASSERT_NO_FATAL_FAILURE(Unmount());

  // The keys go in before the board hands over to the OS (the driver takes
  // no PK at runtime), db and KEK first, the PK last.
  MOUNT_OR_RETURN({"--pre-boot"});
  for (const char* var : {"db", "KEK", "PK"}) {
    const ToolRun r = Client(updatevar + " -f " + var + ".auth " + var);
    ASSERT_EQ(r.Exit, 0) << var << "\n" << Said(r) << box_.ReadText("mount.log");
  }
  ASSERT_NO_FATAL_FAILURE(Unmount());

  // The next boot is in User mode with Secure Boot on.
  MOUNT_OR_RETURN();
  sb = Client("mokutil --sb-state");
  EXPECT_NE(sb.Out.find("SecureBoot enabled"), std::string::npos) << Said(sb);
  EXPECT_EQ(sb.Out.find("Setup Mode"), std::string::npos) << Said(sb);
  // An unsigned db update is refused: EACCES, the rule logged.
  const ToolRun unsignedDb = Client(updatevar + " -e -f db.esl db");
  EXPECT_NE(unsignedDb.Exit, 0) << Said(unsignedDb);
  EXPECT_EQ(WriteOnce(File("db", kSecurityDb), Attributed(0x27, w.CertList(mok))), EACCES);
  const std::string log = box_.ReadText("mount.log");
  EXPECT_NE(log.find("db-" + std::string(kSecurityDb) + ": EFI_SECURITY_VIOLATION (EACCES)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("reason ["), std::string::npos) << log;

  // mokutil asks for the password that guards the request twice.
  box_.WriteText("password", "abcd\nabcd\n");
  const ToolRun import = Client("mokutil --import mok.der < password");
  ASSERT_EQ(import.Exit, 0) << Said(import) << box_.ReadText("mount.log");
  ASSERT_NO_FATAL_FAILURE(Unmount());
  const json moknew = Get("MokNew", kShim);
  EXPECT_EQ(moknew["attrs"], "NV|BS|RT") << moknew;
  std::string der;
  for (std::uint8_t b : mok.Der) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", b);
    der += x;
  }
  EXPECT_NE(moknew["data"].get<std::string>().find(der), std::string::npos) << "the certificate is in MokNew";
  EXPECT_EQ(Get("db", kSecurityDb)["status"], "EFI_SUCCESS");
}

TEST_F(MountTest, Refusals_ReachTheCallerAsErrnoAndBadInputChangesNothing) {
  MOUNT_OR_RETURN();
  // Kept by the firmware's Secure Boot logic, and one the store preserves:
  // at runtime the NV lock refuses it first.
  EXPECT_EQ(WriteOnce(File("DeploymentModeNv", kDeploymentMode), Attributed(0x07, {1})), EACCES);
  EXPECT_NE(box_.ReadText("mount.log").find("DeploymentModeNv-" + std::string(kDeploymentMode) +
                                            ": EFI_SECURITY_VIOLATION (EACCES)"),
            std::string::npos)
      << box_.ReadText("mount.log");
  // Read-only whatever the lock: the mode the firmware reports.
  EXPECT_EQ(unlink(File("SecureBoot").c_str()) == 0 ? 0 : errno, EROFS);

  const std::vector<std::uint8_t> before = box_.ReadBytes("nvram.img");
  struct Case {
    const char* What;
    std::function<int()> Do;
  };
  const std::filesystem::path timeout = File("Timeout");
  const Case cases[] = {
      {"three bytes", [&] { return WriteOnce(timeout, {7, 0, 0}); }},
      {"a write at offset 2", [&] { return WriteOnce(timeout, Attributed(7, {1, 0}), 0, 2); }},
      {"a file name without a GUID", [&] { return WriteOnce(std::filesystem::path(mnt_) / "Timeout", Attributed(7, {1, 0})); }},
      {"an upper-case GUID",
       [&] { return WriteOnce(std::filesystem::path(mnt_) / "Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Attributed(7, {1, 0})); }},
      {"a rename", [&] { return rename(timeout.c_str(), File("Timeout2").c_str()) == 0 ? 0 : errno; }},
      {"a truncate to 3", [&] { return truncate(timeout.c_str(), 3) == 0 ? 0 : errno; }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Do(), EINVAL) << c.What << "\n" << box_.ReadText("mount.log");
  EXPECT_EQ(box_.ReadBytes("nvram.img"), before) << "a refused request changed the image";

  // A store that is full answers ENOSPC and keeps every variable before it.
  std::vector<std::string> written;
  int err = 0;
  for (int i = 0; i < 64 && err == 0; ++i) {
    const std::string name = "Fill" + std::to_string(i);
    err = WriteOnce(File(name, kVendor), Attributed(0x07, std::vector<std::uint8_t>(0x3000, static_cast<std::uint8_t>(i))));
    if (err == 0) written.push_back(name);
  }
  EXPECT_EQ(err, ENOSPC) << box_.ReadText("mount.log");
  EXPECT_NE(box_.ReadText("mount.log").find("EFI_OUT_OF_RESOURCES (ENOSPC)"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Unmount());
  ASSERT_FALSE(written.empty());
  for (const std::string& name : written) EXPECT_EQ(Get(name, kVendor)["size"], 0x3000) << name;
  EXPECT_EQ(Get("Timeout")["data"], "0500");
}

TEST_F(MountTest, Sigkill_RightAfterAnAcknowledgedWrite_TheImageHoldsIt) {
  MOUNT_OR_RETURN();
  ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {0x2A, 0})), 0);
  kill(pid_, SIGKILL);
  ASSERT_TRUE(Ended());
  ASSERT_NO_FATAL_FAILURE(Unmount());
  EXPECT_EQ(Get("BootNext")["data"], "2a00");
}

// The image lives on a small file system of its own (through a link), which
// a file fills while the mount serves.
TEST_F(MountTest, ImageThatCannotBeWritten_AnswersEioEndsTheMountAndKeepsWhatWasAcknowledged) {
  std::filesystem::create_directory(box_.Path("small"));
  const std::string small = Quote(box_.Path("small").string());
  if (std::system(("mount -t tmpfs -o size=1200k tmpfs " + small + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmounter {
    std::string Dir;
    ~Unmounter() { std::system(("umount -l " + Dir).c_str()); }
  } unmounter{small};
  std::filesystem::copy_file(box_.Path("nvram.img"), box_.Path("small/nvram.img"));
  std::filesystem::remove(box_.Path("nvram.img"));
  std::filesystem::create_symlink("small/nvram.img", box_.Path("nvram.img"));

  MOUNT_OR_RETURN();
  ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {0x11, 0})), 0);
  {
    const int fd = open(box_.Path("small/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> chunk(4096, 0);
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  EXPECT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {0x22, 0})), EIO);
  ASSERT_TRUE(Ended()) << "the mount served on with an image that no longer follows it";
  EXPECT_FALSE(Mounted());
  mounted_ = false;
  EXPECT_NE(box_.ReadText("mount.log").find("EIO: the image could not be written"), std::string::npos)
      << box_.ReadText("mount.log");
  std::filesystem::remove(box_.Path("small/fill"));
  EXPECT_EQ(Get("BootNext")["data"], "1100");
}

TEST_F(MountTest, SigtermAndSigint_EndTheMountAndLeaveNothingMounted) {
  for (int signal : {SIGTERM, SIGINT}) {
    MOUNT_OR_RETURN();
    ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {static_cast<std::uint8_t>(signal), 0})), 0);
    kill(pid_, signal);
    ASSERT_TRUE(Ended()) << "the mount did not end on signal " << signal;
    EXPECT_FALSE(Mounted()) << "signal " << signal << " left the mount behind";
    mounted_ = false;
    EXPECT_EQ(Get("BootNext")["data"].get<std::string>().substr(0, 2), signal == SIGTERM ? "0f" : "02");
  }
}

// A mount in the background keeps none of the caller's streams open: the
// output piped on (`smmvar mount DIR | cat`) ends when the tool returns, not
// when the mount does.
TEST_F(MountTest, Background_CallersPipeEndsWhenTheToolReturns) {
#if !SMMVAR_MOUNT_BUILT
  GTEST_SKIP() << "this build of smmvar has no mount";
#endif
  const std::string piped = Quote(SMMVAR_TOOL_PATH) + " mount mnt 2>&1 | cat > piped.out";
  const int status =
      std::system(("cd " + Quote(box_.Dir().string()) + " && timeout 20 sh -c " + Quote(piped)).c_str());
  mounted_ = Mounted();
  const std::string out = box_.ReadText("piped.out");
  const std::size_t at = out.find("pid ");
  if (at != std::string::npos) pid_ = std::stol(out.substr(at + 4));
  if (!mounted_) GTEST_SKIP() << "this machine cannot mount FUSE: " << out;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the pipe stayed open while the mount served (124: timed out)\n" << out;
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {0x33, 0})), 0);
  ASSERT_NO_FATAL_FAILURE(Unmount());
  EXPECT_EQ(Get("BootNext")["data"], "3300");
}

TEST_F(MountTest, TheImageStaysLockedAcrossWritesAndNamesAFileCannotCarryAreShownEscaped) {
  ASSERT_EQ(box_.Run({"set", "A/B", "--guid", kVendor, "--attrs", "NV,BS,RT", "--data", "01"}).Exit, 0);
  const std::string longName(240, 'L');
  ASSERT_EQ(box_.Run({"set", longName, "--guid", kVendor, "--attrs", "NV,BS,RT", "--data", "02"}).Exit, 0);
  MOUNT_OR_RETURN();
  ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {9, 0})), 0);
  ASSERT_EQ(WriteOnce(File("BootNext"), Attributed(0x07, {8, 0})), 0);
  const ToolRun locked = Client("flock -n -s nvram.img true");
  EXPECT_NE(locked.Exit, 0) << "the image is free while mounted";

  bool slash = false, hashed = false;
  for (const auto& e : std::filesystem::directory_iterator(mnt_)) {
    const std::string n = e.path().filename().string();
    slash = slash || n == std::string("A%u002FB-") + kVendor;
    if (n.find("%h") != std::string::npos) {
      hashed = n.size() == 255 && n.rfind(std::string(184, 'L') + "%h", 0) == 0;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, std::string("\x07\x00\x00\x00\x02", 5));
    }
  }
  EXPECT_TRUE(slash);
  EXPECT_TRUE(hashed);
  {
    std::ifstream in(std::filesystem::path(mnt_) / (std::string("A%u002FB-") + kVendor), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::string("\x07\x00\x00\x00\x01", 5));
  }
  ASSERT_NO_FATAL_FAILURE(Unmount());
  EXPECT_EQ(Get("BootNext")["data"], "0800");
}

// Where efibootmgr (libefivar) writes a node otherwise than the UEFI text
// forms our decoder prints: the same thing in another notation. The
// comparison translates by these rows and nothing else; any other
// difference fails.
//   theirs                           ours                              why
//   File(\EFI\x.efi)                 \EFI\x.efi                        UEFI writes a file path bare
//   Sata(0,65535,0), USB(1,0)        Sata(0x0,0xFFFF,0x0), USB(0x1,0x0) numbers in decimal, hex digits in
//   Pci(0x1f,0x2), guids lower case  Pci(0x1F,0x2), upper case          lower case: compared by value
//   SCSI(1,2)                        Scsi(0x1,0x2)                     the name's case
//   FvVol(GUID)                      Fv(GUID)                          libefivar's own name
//   Acpi(0x040141d0,0x0)             ParallelPort(0x0)                 no name for PNP0401 in libefivar
//   AcpiPath(9,), MediaPath(99,)     AcpiPath(9), MediaPath(99)        a comma before no data
//   IPv4(LOCALREMOTE,6,1)            IPv4(REMOTE,TCP,Static,LOCAL,GW,MASK)  the two addresses run
//                                                                      together, protocol and type as
//                                                                      numbers, no gateway or mask
// And where libefivar (37) shows other bytes than the node holds: no
// notation but faults of its own, which our text is not bent to match.
//   AcpiPath(9,00), MediaPath(99,01) for the data 00ff, 0102: the last data
//   byte is left out; these are compared with it left out of ours.
//   IPv6: each 16-bit group of the addresses is read in little-endian
//   order (fe80::1 shows as 80fe...); compared by the node's name alone.
const char* const kMisreadByLibefivar[] = {"IPv6"};

// Splits at the separator outside parentheses.
std::vector<std::string> SplitOutside(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : text) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (c == separator && depth == 0)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// A node as name and arguments, numbers by value and words in lower case.
std::string NodeKey(const std::string& node) {
  const std::size_t open = node.find('(');
  if (open == std::string::npos || node.back() != ')') return "file:" + node;
  std::string key = node.substr(0, open);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> args = SplitOutside(node.substr(open + 1, node.size() - open - 2), ',');
  while (!args.empty() && args.back().empty()) args.pop_back();
  for (std::string a : args) {
    const bool hex = a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X') &&
                     a.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    const bool dec = !a.empty() && a.size() < 20 && a.find_first_not_of("0123456789") == std::string::npos;
    if (hex || dec) a = std::to_string(std::stoull(a, nullptr, hex ? 16 : 10));
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += "|" + a;
  }
  return key;
}

// Their node in our notation (the rows above).
std::string InOurNotation(std::string theirs, const std::string& ours) {
  if (theirs.rfind("File(", 0) == 0 && theirs.back() == ')') return theirs.substr(5, theirs.size() - 6);
  if (theirs.rfind("SCSI(", 0) == 0) return "Scsi(" + theirs.substr(5);
  if (theirs.rfind("FvVol(", 0) == 0) return "Fv(" + theirs.substr(6);
  if (theirs.rfind("Acpi(0x040141d0,", 0) == 0) return "ParallelPort(" + theirs.substr(16);
  for (const std::string form : {"AcpiPath(", "MediaPath("}) {
    const std::size_t comma = ours.find(',');
    if (theirs.rfind(form, 0) == 0 && ours.rfind(form, 0) == 0 && comma != std::string::npos &&
        ours.size() >= comma + 4 && theirs == ours.substr(0, ours.size() - 3) + ")")
      return ours;
  }
  if (theirs.rfind("IPv4(", 0) == 0 && ours.rfind("IPv4(", 0) == 0) {
    const std::vector<std::string> a = SplitOutside(ours.substr(5, ours.size() - 6), ',');
    if (a.size() == 6) {
      const std::string protocol = a[1] == "TCP" ? "6" : a[1] == "UDP" ? "17" : a[1];
      if (theirs == "IPv4(" + a[3] + a[0] + "," + protocol + "," + (a[2] == "Static" ? "1" : "0") + ")") return ours;
    }
  }
  return theirs;
}

// Optional data as efibootmgr -v prints it after the path: printable ASCII
// as it is, any other byte as '.'.
std::string Printed(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int b = std::stoi(hex.substr(i, 2), nullptr, 16);
    out += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
  }
  return out;
}

TEST_F(MountTest, EfibootmgrVerbose_AgreesWithOurDecodingNodeByNode) {
  const std::string g = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // Every form our decoder prints that libefivar knows, built by set --load-option.
  const std::vector<std::vector<std::string>> options = {
      {"Boot0001", "Sata disk", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT," + g + ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"Boot0002", "NVMe MBR", "PcieRoot(0x1)/Pci(0x3,0x0)/NVMe(0x1,A0-A1-A2-A3-A4-A5-A6-A7)/HD(2,MBR,0x12345678,0x800,0x100000)"},
      {"Boot0003", "PXE v4", "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/IPv4(10.0.2.2,TCP,Static,10.0.2.15,10.0.2.1,255.255.255.0)"},
      {"Boot0004", "PXE v6", "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/IPv6(fe80::1,UDP,StatelessAutoConfigure,fe80::2)"},
      {"Boot0005", "USB", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/VenHw(" + g + ",ab)/VenMsg(" + g + ")/VenMedia(" + g + ",0102)"},
      {"Boot0006", "Legacy", "Acpi(0x12345678,0x1)/Ctrl(0x0)/Scsi(0x1,0x2)/Serial(0x0)"},
      {"Boot0007", "CD", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/CDROM(0x1,0x10,0x20)", "--load-attrs", "0"},
      {"Boot0008", "UEFI Shell", "Fv(" + g + ")/FvFile(" + g + ")", "--load-attrs", "ACTIVE,CATEGORY_APP"},
      {"Boot0009", "HTTP", "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/Uri(http://10.0.2.2/boot.efi)"},
      {"Boot000A", "Fallback", "HardwarePath(85,0102)/AcpiPath(9)/Msg(200,ff)/MediaPath(99,00)/Path(9,1,07)"},
      {"Boot000B", "With data", "HD(3,0,00112233445566778899aabbccddeeff,0x1,0x2)", "--load-attrs", "ACTIVE,HIDDEN",
       "--optional-data", "72006f006f0074003d00"},
      {"Boot000C", "Legacy BBS", "BBS(HD,Disk 1,0x0)"},
      {"Driver0001", "Driver", "PciRoot(0x0)/Pci(0x3,0x0)/\\drv.efi", "--optional-data", "71756965742073706c617368"},
      {"SysPrep0001", "Prep", "Floppy(0x1)/Keyboard(0x0)/ParallelPort(0x0)"},
  };
  std::string batch;
  for (const auto& o : options) {
    batch += "set " + o[0] + " --load-option --description " + Quote(o[1]) + " --device-path " + Quote(o[2]);
    for (std::size_t i = 3; i < o.size(); ++i) batch += " " + o[i];
    batch += "\n";
  }
  box_.WriteText("options", batch);
  ASSERT_EQ(box_.Run({"batch", "options"}).Exit, 0) << Said(box_.Run({"batch", "options"}));
  MOUNT_OR_RETURN();
  // One efibootmgr creates, where the machine has loop devices; with
  // optional data from a file.
  box_.WriteText("args", "root=/dev/sda1 quiet");
  std::size_t expected = options.size();
  const ToolRun loop = LoopDisk();
  if (loop.Exit == 0) {
    const ToolRun c = Client("efibootmgr -C -b 0100 -d " + loop_ + " -p 1 -L 'Made by efibootmgr' -l '\\EFI\\test\\grubx64.efi' -@ args");
    ASSERT_EQ(c.Exit, 0) << Said(c) << box_.ReadText("mount.log");
    ++expected;
  } else {
    std::cout << "no loop device here (" << loop.Err << "): no entry made by efibootmgr itself is compared\n";
  }
  std::string theirs;
  for (const char* kind : {"", " -r", " -y"}) {
    const ToolRun v = Client(std::string("efibootmgr -v") + kind);
    ASSERT_EQ(v.Exit, 0) << Said(v);
    theirs += v.Out;
  }
  ASSERT_NO_FATAL_FAILURE(Unmount());

  const ToolRun list = box_.Run({"--json", "list", "--verbose"});
  ASSERT_EQ(list.Exit, 0) << Said(list);
  std::size_t compared = 0;
  const json listed = Answer(list);
  for (const json& v : listed["variables"]) {
    if (!v.contains("load_option")) continue;
    const std::string name = v["name"];
    const json& ours = v["load_option"];
    SCOPED_TRACE(name + ": " + ours.dump());
    ASSERT_TRUE(ours["malformed"].is_null());
    // Their line: NAME, '*' when active, a blank, the description, a tab,
    // the device path and the optional data.
    const std::size_t at = theirs.find("\n" + name);
    ASSERT_NE(at, std::string::npos) << "efibootmgr does not list it:\n" << theirs;
    const std::string line = theirs.substr(at + 1, theirs.find('\n', at + 1) - at - 1);
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line[name.size()] == '*', ours["active"].get<bool>()) << line;
    EXPECT_EQ(line.substr(name.size() + 2, tab - name.size() - 2), ours["description"]) << line;
    std::string path = line.substr(tab + 1);
    const std::string data = Printed(ours["optional_data"]);
    ASSERT_GE(path.size(), data.size());
    EXPECT_EQ(path.substr(path.size() - data.size()), data) << line;
    path.resize(path.size() - data.size());
    const std::vector<std::string> a = SplitOutside(ours["device_path"], '/'), b = SplitOutside(path, '/');
    ASSERT_EQ(a.size(), b.size()) << line;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string nodeName = a[i].substr(0, a[i].find('('));
      if (std::find(std::begin(kMisreadByLibefivar), std::end(kMisreadByLibefivar), nodeName) !=
          std::end(kMisreadByLibefivar)) {
        EXPECT_EQ(b[i].rfind(nodeName + "(", 0), 0u) << "node " << i + 1 << ": " << b[i];
        continue;
      }
      EXPECT_EQ(NodeKey(a[i]), NodeKey(InOurNotation(b[i], a[i]))) << "node " << i + 1 << ": ours " << a[i] << ", theirs " << b[i];
    }
    ++compared;
  }
  EXPECT_EQ(compared, expected) << theirs;
}

}  // namespace
