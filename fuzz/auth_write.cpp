// Authenticated writes through the communication buffer, on a machine whose
// store is in User mode with a PK, a KEK and a db enrolled. At start the
// target makes its keys with openssl and efitools and, for each kind of
// write, one valid .auth file; enrolling them is the pristine state every
// input starts from (fuzz_machine.h). An input picks a write and mutates it:
// its attributes, its length, and bytes at any offset of the descriptor
// fields, the PKCS#7 and the payload. An input without edits is the valid
// write, which must succeed.
//
// Input: byte 0 the write (modulo the number of writes), byte 1 the
// attribute variant, bytes 2-3 a length change (signed, little-endian),
// then edits of three bytes each: offset (u16) and a byte XORed in there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_inputs.h"
#include "fuzz/fuzz_machine.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "uefi/image_authentication.h"

namespace {

using fuzzin::Bytes;

constexpr EFI_GUID kOwnGuid = MakeGuid("6D1F3B20-4C7A-4E95-8A2B-3F0E1D5C9B74");

struct Write {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Auth;
};

class KeyMaker {
 public:
  KeyMaker() {
    char pattern[] = "/tmp/fuzz-auth-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr, "no temporary directory");
    dir_ = made;
  }
  ~KeyMaker() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void Run(const std::string& command) {
    const std::string line = "cd '" + dir_ + "' && ( " + command + " ) >/dev/null 2>&1";
    FUZZ_CHECK(std::system(line.c_str()) == 0, "openssl or efitools failed (scripts/deps.sh installs them)");
  }
  void Key(const std::string& name) {
    Run("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=" + name + "/' -keyout " + name +
        ".key -out " + name + ".crt && cert-to-efi-sig-list " + name + ".crt " + name + ".esl");
  }
  Bytes Read(const std::string& file) {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // sign-efi-sig-list of payload file (an .esl or empty) for var, signed by signer.
  Bytes Sign(const std::string& var, const std::string& payload, const std::string& signer, const std::string& time,
             const std::string& options = "") {
    const std::string out = "out" + std::to_string(serial_++) + ".auth";
    Run("sign-efi-sig-list " + options + " -t '" + time + "' -c " + signer + ".crt -k " + signer + ".key " + var +
        " " + payload + " " + out);
    return Read(out);
  }

 private:
  std::string dir_;
  int serial_ = 0;
};

struct Setup {
  Bytes Flash;
  std::vector<Write> Writes;
};

// Enrols the keys on a machine over the typical flash and prepares the writes.
Setup MakeSetup() {
  KeyMaker k;
  for (const char* name : {"PK", "KEK", "DB", "DB2", "Own"}) k.Key(name);
  k.Run(": > empty.esl && printf 'fuzz payload' > own.bin");
  const Bytes db = k.Sign("db", "DB.esl", "KEK", "2025-01-01 00:00:00");
  const Bytes kek = k.Sign("KEK", "KEK.esl", "PK", "2025-01-01 00:00:00");
  const Bytes pk = k.Sign("PK", "PK.esl", "PK", "2025-01-01 00:00:00");
  const Bytes own = k.Sign("Own", "own.bin", "Own", "2025-01-01 00:00:00", "-g 6D1F3B20-4C7A-4E95-8A2B-3F0E1D5C9B74");

  sim::PlatformConfig config = fuzzin::MachineConfig(true, 0);
  config.FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuiltInDefaultsFile()));
  sim::Platform platform(config, fuzzin::TypicalFlash());
  FUZZ_CHECK(platform.Boot(fuzzin::kDriver) == EFI_SUCCESS, "the driver does not start");
  sim::CommClient client(platform);
  const EFI_GUID db_guid = ImageSecurityDatabaseGuid;
  FUZZ_CHECK(client.SetVariable(u"db", db_guid, 0x27, db).Status == EFI_SUCCESS, "db not enrolled");
  FUZZ_CHECK(client.SetVariable(u"KEK", fuzzin::kGlobal, 0x27, kek).Status == EFI_SUCCESS, "KEK not enrolled");
  FUZZ_CHECK(client.SetVariable(u"Own", kOwnGuid, 0x27, own).Status == EFI_SUCCESS, "private variable not written");
  FUZZ_CHECK(client.SetVariable(u"PK", fuzzin::kGlobal, 0x27, pk).Status == EFI_SUCCESS, "PK not enrolled");

  Setup s;
  s.Flash.assign(platform.Flash().Bytes().begin(), platform.Flash().Bytes().end());
  const std::string later = "2025-02-01 00:00:00";
  s.Writes.push_back({u"db", db_guid, 0x27, k.Sign("db", "DB2.esl", "KEK", later)});
  s.Writes.push_back({u"db", db_guid, 0x67, k.Sign("db", "DB2.esl", "PK", later, "-a")});
  s.Writes.push_back({u"dbx", db_guid, 0x67, k.Sign("dbx", "DB.esl", "KEK", later, "-a")});
  s.Writes.push_back({u"KEK", fuzzin::kGlobal, 0x27, k.Sign("KEK", "DB2.esl", "PK", later)});
  s.Writes.push_back({u"PK", fuzzin::kGlobal, 0x27, k.Sign("PK", "DB2.esl", "PK", later)});
  s.Writes.push_back({u"PK", fuzzin::kGlobal, 0x27, k.Sign("PK", "empty.esl", "PK", later)});
  s.Writes.push_back({u"Own", kOwnGuid, 0x27,
                      k.Sign("Own", "own.bin", "Own", later, "-g 6D1F3B20-4C7A-4E95-8A2B-3F0E1D5C9B74")});
  return s;
}

const Setup& TheSetup() {
  static const Setup* setup = new Setup(MakeSetup());
  return *setup;
}

UINT32 AttributesFor(std::uint8_t variant, UINT32 standard) {
  switch (variant % 8) {
    case 1: return standard ^ 0x40;   // append toggled
    case 2: return standard & ~1u;    // without NON_VOLATILE
    case 3: return standard | 0x10;   // count-based bit
    case 4: return 0;                 // a delete
    case 5: return standard & ~0x20u; // plain
    default: return standard;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Setup& setup = TheSetup();
  static fuzzin::KeptMachine* machine = new fuzzin::KeptMachine(setup.Flash);
  fuzzin::KeptMachine::Input input = machine->Begin();
  sim::Platform& platform = input.Platform();
  sim::CommClient client(platform);

  const Write& w = setup.Writes[(size > 0 ? data[0] : 0) % setup.Writes.size()];
  const UINT32 attributes = AttributesFor(size > 1 ? data[1] : 0, w.Attributes);
  Bytes auth = w.Auth;
  if (size > 3) {
    const auto delta = static_cast<std::int16_t>(data[2] | data[3] << 8);
    const std::int64_t length = static_cast<std::int64_t>(auth.size()) + delta;
    auth.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(length, 0xFF00))), 0);
  }
  bool edited = size > 3 && (data[2] | data[3]) != 0;
  for (std::size_t i = 4; i + 3 <= size; i += 3) {
    if (auth.empty()) break;
    const std::size_t offset = (data[i] | data[i + 1] << 8) % auth.size();
    auth[offset] ^= data[i + 2];
    edited = edited || data[i + 2] != 0;
  }
  const sim::CommReply reply = client.SetVariable(w.Name, w.Guid, attributes, auth);
  FUZZ_CHECK(reply.Answered, "the request was not answered");
  if (!edited && attributes == w.Attributes)
    FUZZ_CHECK(reply.Status == EFI_SUCCESS, "the unchanged valid write was refused");
  if (!fuzzin::RefusedUnchanged(reply.Status)) machine->Changed();
  fuzzin::CheckMachine(platform);
  return 0;
}
