// A dbx update as an OS applies one: a dbx of 682 SHA-256 hashes (32 KiB)
// on the 256 KiB store of lookup-100, then 100 appends of one hash each (a
// 76-byte EFI_SIGNATURE_LIST). Signed: each append is the .auth file
// efitools' sign-efi-sig-list -a makes with the KEK and a later time, in User
// mode. Plain: the same sizes appended to a variable of the benchmark's own
// without authentication (what a store without signed writes would see).
// Per append: bytes programmed, erases and the NOR model's device time,
// against the least the record format can program for it, compactions
// included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "bench/current_machine.h"

namespace bench {
namespace {

using benchmark::Counter;

constexpr EFI_GUID kSha256Type = MakeGuid("C1C41626-504C-4092-ACA9-41F936934328");
constexpr EFI_GUID kHashOwner = MakeGuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
constexpr EFI_GUID kDbGuid = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
constexpr int kStartHashes = 682;  // 28 + 682 x 48 = 32 764 bytes
constexpr int kAppends = 100;
constexpr UINT32 kTimeBased = 0x27, kTimeBasedAppend = 0x67;

// One EFI_SIGNATURE_LIST of SHA-256 entries.
Bytes Sha256List(int first, int count, std::uint8_t family) {
  const std::uint32_t entry = 16 + 32;
  Bytes list(28 + static_cast<std::size_t>(count) * entry, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) list[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(list.data(), &kSha256Type, 16);
  put32(16, static_cast<std::uint32_t>(list.size()));
  put32(20, 0);
  put32(24, entry);
  for (int i = 0; i < count; ++i) {
    std::uint8_t* e = list.data() + 28 + static_cast<std::size_t>(i) * entry;
    std::memcpy(e, &kHashOwner, 16);
    const Bytes hash = Filler(32, static_cast<std::uint32_t>(first + i) * 31u + family);
    std::memcpy(e + 16, hash.data(), 32);
    e[16] = family;  // appended hashes never equal stored ones
    e[17] = static_cast<std::uint8_t>(first + i);
    e[18] = static_cast<std::uint8_t>((first + i) >> 8);
  }
  return list;
}

// Keys and .auth files made with openssl and efitools in a directory of the
// process (scripts/deps.sh installs both).
class Signer {
 public:
  Signer() {
    char pattern[] = "/tmp/smmvar-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) Fail("no temporary directory");
    dir_ = made;
    for (const char* name : {"PK", "KEK", "DB"})
      Run(std::string("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=bench ") + name +
          "/' -keyout " + name + ".key -out " + name + ".crt && cert-to-efi-sig-list " + name + ".crt " + name +
          ".esl");
  }
  ~Signer() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The .auth of payload (an .esl's bytes) for var, signed by signer at time.
  Bytes Auth(const std::string& var, const Bytes& payload, const std::string& signer, const std::string& time,
             bool append) {
    const std::string stem = "w" + std::to_string(serial_++);
    Write(stem + ".esl", payload);
    return SignFile(var, stem + ".esl", signer, time, append, stem);
  }
  Bytes AuthOfKey(const std::string& var, const std::string& key, const std::string& signer, const std::string& time) {
    return SignFile(var, key + ".esl", signer, time, false, "w" + std::to_string(serial_++));
  }

 private:
  Bytes SignFile(const std::string& var, const std::string& esl, const std::string& signer, const std::string& time,
                 bool append, const std::string& stem) {
    Run("sign-efi-sig-list " + std::string(append ? "-a " : "") + "-t '" + time + "' -c " + signer + ".crt -k " +
        signer + ".key " + var + " " + esl + " " + stem + ".auth");
    std::ifstream in(dir_ + "/" + stem + ".auth", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& file, const Bytes& bytes) {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Run(const std::string& command) {
    const std::string line = "cd '" + dir_ + "' && ( " + command + " ) >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) Fail("openssl or efitools failed: " + command);
  }
  std::string dir_;
  int serial_ = 0;
};

struct Scenario {
  Bytes Image;  // the store with the 32 KiB dbx, before the appends
  VarSpec Start;
  std::vector<VarSpec> Appends;  // the requests as sent
};

std::string TimeOf(int minute) {
  char b[32];
  std::snprintf(b, sizeof b, "2025-02-01 %02d:%02d:00", minute / 60, minute % 60);
  return b;
}

const Scenario& Prepared(bool signedWrites) {
  static std::map<bool, Scenario> cache;
  auto it = cache.find(signedWrites);
  if (it != cache.end()) return it->second;
  Scenario s;
  const Bytes start = Sha256List(0, kStartHashes, 0);
  Machine& m = Fresh(StoreShape{}, StoreImage("lookup-100"));
  if (signedWrites) {
    Signer k;
    // Setup mode: the dbx first, then db, KEK and PK; User mode after.
    s.Start = {u"dbx", kDbGuid, kTimeBased, k.Auth("dbx", start, "KEK", "2025-01-01 09:00:00", false)};
    m.MustSet(s.Start);
    m.MustSet({u"db", kDbGuid, kTimeBased, k.AuthOfKey("db", "DB", "KEK", "2025-01-01 10:00:00")});
    m.MustSet({u"KEK", kGlobalGuid, kTimeBased, k.AuthOfKey("KEK", "KEK", "PK", "2025-01-01 10:00:00")});
    m.MustSet({u"PK", kGlobalGuid, kTimeBased, k.AuthOfKey("PK", "PK", "PK", "2025-01-01 10:00:00")});
    for (int i = 0; i < kAppends; ++i)
      s.Appends.push_back(
          {u"dbx", kDbGuid, kTimeBasedAppend, k.Auth("dbx", Sha256List(i, 1, 0xEE), "KEK", TimeOf(i), true)});
  } else {
    s.Start = {u"BenchmarkDbx", kBenchGuid, kNvBsRt, start};
    m.MustSet(s.Start);
    for (int i = 0; i < kAppends; ++i)
      s.Appends.push_back({u"BenchmarkDbx", kBenchGuid, kNvBsRt | kAppend, Sha256List(i, 1, 0xEE)});
  }
  s.Image = m.Flash().Snapshot();
  Release();
  return cache.emplace(signedWrites, std::move(s)).first->second;
}

// The least an append can program in this format: a reader takes a
// variable's data from the last link of its chain, so the new link holds the
// whole new value. Its header, the value, the link's authenticated trailer
// when the variable is signed (11 bytes: time stamp and flags), and the 3
// Next bytes that link it. Summed over the run, before any compaction.
std::uint64_t AppendFloor(bool signedWrites, int appended) {
  const std::uint64_t value = 28 + kStartHashes * 48 + static_cast<std::uint64_t>(appended) * 76;
  return 10 + value + (signedWrites ? 11 : 0) + 3;
}

// With BENCH_DBX_TRACE=PREFIX, each pass also writes PREFIX-<plain|signed>.dat:
// one line per append (number, bytes programmed, erases, flash ms typical and
// worst case), for the pictures.
std::FILE* OpenTrace(bool signedWrites) {
  const char* prefix = std::getenv("BENCH_DBX_TRACE");
  if (prefix == nullptr || *prefix == 0) return nullptr;
  const std::string path = std::string(prefix) + (signedWrites ? "-signed.dat" : "-plain.dat");
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f != nullptr) std::fprintf(f, "# append bytes_programmed erases flash_ms_typ flash_ms_max\n");
  return f;
}

void DbxUpdate(benchmark::State& state, bool signedWrites) {
  const Scenario& s = Prepared(signedWrites);
  std::FILE* trace = OpenTrace(signedWrites);
  Machine& m = Fresh(StoreShape{}, s.Image);
  FlashDelta total, worst, compacting;
  std::uint64_t reclaims = 0, appends = 0, floorBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (m.Reboot(s.Image) != EFI_SUCCESS) state.SkipWithError("boot over the dbx store");
    state.ResumeTiming();
    for (std::size_t i = 0; i < s.Appends.size(); ++i) {
      const VarSpec& a = s.Appends[i];
      const FlashMark mark = Mark(m.Flash());
      const int area = CurrentArea(m.Flash());
      if (m.Set(a) != EFI_SUCCESS) {
        state.SkipWithError("an append was refused");
        break;
      }
      state.PauseTiming();
      const FlashDelta d = Since(m.Flash(), mark);
      total += d;
      ++appends;
      floorBytes += AppendFloor(signedWrites, static_cast<int>(i) + 1);
      // A compaction switches areas; an append may erase a block of the
      // superseded area without compacting.
      if (CurrentArea(m.Flash()) != area) {
        ++reclaims;
        compacting += d;
      }
      if (trace != nullptr)
        std::fprintf(trace, "%zu %llu %llu %.3f %.3f\n", i + 1, static_cast<unsigned long long>(d.BytesProgrammed),
                     static_cast<unsigned long long>(d.Erases), static_cast<double>(d.Time.TypicalUs) / 1000.0,
                     static_cast<double>(d.Time.MaxUs) / 1000.0);
      if (d.Time.TypicalUs > worst.Time.TypicalUs) worst = d;
      state.ResumeTiming();
    }
  }
  // Every append must have reached the variable: its size grew by 76 bytes each.
  {
    UINT32 attributes = 0;
    Bytes data;
    m.Client().GetVariable(s.Start.Name, s.Start.Guid, &attributes, &data, 0x20000);
    const std::size_t want = 28 + kStartHashes * 48 + kAppends * 76;
    if (data.size() != want) state.SkipWithError("the dbx does not hold every appended hash");
  }
  if (trace != nullptr) std::fclose(trace);
  const double n = static_cast<double>(appends == 0 ? 1 : appends);
  const double floor = static_cast<double>(floorBytes) / n;
  state.counters["appends"] = Counter(static_cast<double>(appends) / static_cast<double>(state.iterations()));
  state.counters["bytes_programmed"] = Counter(static_cast<double>(total.BytesProgrammed) / n);
  state.counters["floor_bytes"] = Counter(floor);
  state.counters["vs_floor"] = Counter(static_cast<double>(total.BytesProgrammed) / n / floor);
  state.counters["programs"] = Counter(static_cast<double>(total.Programs) / n);
  state.counters["erases"] = Counter(static_cast<double>(total.Erases) / n);
  state.counters["compactions"] = Counter(static_cast<double>(reclaims) / static_cast<double>(state.iterations()));
  // What the appends that compacted programmed and took, in all (per pass).
  state.counters["compaction_bytes"] =
      Counter(static_cast<double>(compacting.BytesProgrammed) / static_cast<double>(state.iterations()));
  state.counters["compaction_ms_typ"] =
      Counter(static_cast<double>(compacting.Time.TypicalUs) / 1000.0 / static_cast<double>(state.iterations()));
  state.counters["flash_ms_typ"] = Counter(static_cast<double>(total.Time.TypicalUs) / 1000.0 / n);
  state.counters["flash_ms_max"] = Counter(static_cast<double>(total.Time.MaxUs) / 1000.0 / n);
  state.counters["worst_append_ms_typ"] = Counter(static_cast<double>(worst.Time.TypicalUs) / 1000.0);
  state.counters["worst_append_ms_max"] = Counter(static_cast<double>(worst.Time.MaxUs) / 1000.0);
  state.counters["worst_append_erases"] = Counter(static_cast<double>(worst.Erases));
  Release();
}

void BM_DbxUpdatePlain(benchmark::State& state) { DbxUpdate(state, false); }
void BM_DbxUpdateSigned(benchmark::State& state) { DbxUpdate(state, true); }

// One pass: the flash figures are exact, and a pass is 100 requests.
BENCHMARK(BM_DbxUpdatePlain)->Name("DbxUpdate/256k-store/32k-dbx/plain")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbxUpdateSigned)->Name("DbxUpdate/256k-store/32k-dbx/signed")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
