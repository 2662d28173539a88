// Writes the seed corpora (fuzz/corpus/<target>/) and the dictionaries
// (fuzz/<target>.dict) of the fuzz targets, composed with the simulator's own
// builders and encoders only. Deterministic: running it again rewrites the
// same files.
//   fuzz_corpus_generator <fuzz folder>
//   fuzz_corpus_generator --real-seeds <folder>
// The second form writes, into <folder>/<target>/, seeds taken from the key
// material installed on the machine (the ca-certificates bundle, the key
// databases of the VM firmware's variable stores); they are made at fuzz
// time and never kept in the source tree.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_images.h"
#include "fuzz/fuzz_inputs.h"
#include "sim/boot_time/comm_client.h"
#include "sim/peers/defaults_file.h"
#include "sim/boot_time/policy_client.h"
#include "sim/flash/store_image_builder.h"
#include "tests/support/der_builder.h"
#include "tests/support/real_key_data.h"
#include "tests/support/signature_list_builder.h"

namespace {

namespace fs = std::filesystem;
using fuzzin::Bytes;

// Truncation keeps a shorter seed from leaving the tail of an earlier, longer one. A failed open
// also sets the stream's error state, so the one test after the write covers both cases, and a
// failure ends the whole program with status 1.
void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Seeds of an earlier run are removed first, so a list that has become shorter leaves no old
// numbers behind. Only names that start with "seed-" are touched; inputs kept in the folder under
// other names stay.
void WriteCorpus(const fs::path& root, const std::string& target, const std::vector<Bytes>& seeds) {
  const fs::path dir = root / "corpus" / target;
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("seed-", 0) == 0) fs::remove(entry.path());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    // The prefix, at most 20 digits and the terminator need 26 bytes, so 32 hold any index. Two
    // digits are a minimum width: index 3 gives seed-03, index 100 gives seed-100.
    std::snprintf(name, sizeof name, "seed-%02zu", i);
    WriteFile(dir / name, seeds[i]);
  }
}

// Encodes bytes for a quoted dictionary value. Quote and backslash are escaped although they are
// printable, because they would end the value or start an escape. Each escape has exactly two
// digits, so the bytes 41 00 22 become A\x00\x22.
std::string Escaped(const Bytes& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      s += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      s += hex;
    }
  }
  return s;
}

// One dictionary entry. Value holds the raw bytes and is escaped only when written; Name goes out
// as it stands, so it must be a plain identifier.
struct Token {
  std::string Name;
  Bytes Value;
};

// Writes one line per token, for example signature="NVAR". The folder must exist already, since
// opening the stream does not create it.
void WriteDict(const fs::path& root, const std::string& target, const std::vector<Token>& tokens) {
  std::ofstream out(root / (target + ".dict"), std::ios::trunc);
  out << "# Tokens of the " << target << " fuzz target, written by fuzz_corpus_generator.\n";
  for (const Token& t : tokens) out << t.Name << "=\"" << Escaped(t.Value) << "\"\n";
}

// Copies up to the first zero byte and leaves the terminator out, so it cannot carry text or a
// marker with a zero inside.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// Little-endian whatever the host's byte order: 2 becomes 02 00 00 00 00 00 00 00.
Bytes U64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
Bytes U32(std::uint32_t v) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
// Two bytes per character, low byte first, so "La" gives 4C 00 61 00. No terminator is added;
// callers whose format needs one append {0, 0} themselves, as BootPhaseStore does.
Bytes Ucs2(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return b;
}
// The braced list holds copies of its elements, so a caller may pass a buffer and assign the
// result back to that same buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tokens every target shares: the record format and the common GUIDs.
std::vector<Token> RecordTokens() {
  // GUIDs and the names taken from constants follow a change there once the generator is run
  // again. The flag bytes and the one-byte name are literals and have to be kept in step by hand.
  return {{"signature", Text("NVAR")},
          {"last_link", {0xFF, 0xFF, 0xFF}},
          {"guid_global", sim::GuidBytes(fuzzin::kGlobal)},
          {"guid_vendor", sim::GuidBytes(fuzzin::kVendor)},
          {"guid_defaults", sim::GuidBytes(sim::kDefaultsVariableGuid)},
          {"guid_setup", sim::GuidBytes(sim::kBuiltInSetupGuid)},
          {"name_lang", Ucs2(u"Lang")},
          {"name_std_defaults", Ucs2(sim::kStdDefaultsName)},
          {"name_mfg_defaults", Ucs2(sim::kMfgDefaultsName)},
          {"name_std_defaults_1b", Text("StdDefaults")},
          {"flags_live_inline", {0x84}},
          {"flags_live_inline_1b", {0x86}},
          {"flags_live_trailer", {0x94}},
          {"flags_continuation", {0x88}},
          {"flags_authenticated", {0xC4}}};
}

// --- smi_handler ----------------------------------------------------------------------

Bytes Requests(std::initializer_list<Bytes> requests) {
  // Joins several requests into one input, so that a later request meets the state the earlier
  // ones left, such as a read after the write of the same variable.
  std::vector<Bytes> parts(requests);
  return fuzzin::Join(parts, fuzzin::kSmiMarker);
}
// Control 0 is the ordinary request; the seeds below pass another value only for requests with
// misaligned buffers or stated sizes that differ from the bytes.
Bytes R(const Bytes& request, std::uint8_t control = 0) { return fuzzin::EncodeSmiRequest(control, request); }

// Each Requests list is one input, and the order inside it carries the meaning: Timeout is locked
// before it is written, and RtVar is written once after the exit notice and once more after the NV
// lock notice. Reordering the requests would test something else.
std::vector<Bytes> SmiSeeds() {
  using namespace sim::varcomm;
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  // The last number, 64, goes with the write to Prop further down, whose 100 bytes are
  // deliberately more than that.
  const sim::CommVariableProperty property{1, 1, 0x07, 1, 64};
  return {
      Requests({R(sim::EncodeAccess(kGetVariable, u"Lang", fuzzin::kGlobal, 0, Bytes(16, 0)))}),
      Requests({R(sim::EncodeNextName(u"", EFI_GUID{}, 256)), R(sim::EncodeNextName(u"Lang", fuzzin::kGlobal, 64))}),
      Requests({R(sim::EncodeAccess(kSetVariable, u"FuzzVar", fuzzin::kVendor, 0x07, data)),
                R(sim::EncodeAccess(kGetVariable, u"FuzzVar", fuzzin::kVendor, 0, Bytes(16, 0)))}),
      Requests({R(sim::EncodeAccess(kSetVariable, u"Chained", fuzzin::kVendor, 0x47, data)),
                R(sim::EncodeAccess(kSetVariable, u"Lang", fuzzin::kGlobal, 0x07, {})),
                R(sim::EncodeAccess(kGetVariable, u"Chained", fuzzin::kVendor, 0, Bytes(4, 0)))}),
      Requests({R(sim::EncodeQueryInfo(0x07))}),
      Requests({R(sim::EncodeLock(u"Timeout", fuzzin::kGlobal)),
                R(sim::EncodeAccess(kSetVariable, u"Timeout", fuzzin::kGlobal, 0x07, {1, 0}))}),
      Requests({R(sim::EncodeProperty(kSetProperty, u"Prop", fuzzin::kVendor, property)),
                R(sim::EncodeProperty(kGetProperty, u"Prop", fuzzin::kVendor, {})),
                R(sim::EncodeAccess(kSetVariable, u"Prop", fuzzin::kVendor, 0x07, Bytes(100, 0x5A)))}),
      Requests({R(sim::EncodeNotice(kExitBootServices)),
                R(sim::EncodeAccess(kSetVariable, u"RtVar", fuzzin::kVendor, 0x07, data)),
                R(sim::EncodeNotice(kEnableNvLock)),
                R(sim::EncodeAccess(kSetVariable, u"RtVar", fuzzin::kVendor, 0x07, data))}),
      // Misaligned buffers and stated sizes that differ from the bytes.
      Requests({R(sim::EncodeAccess(kGetVariable, u"Timeout", fuzzin::kGlobal, 0, Bytes(8, 0)), 0x03),
                R(sim::EncodeNextName(u"", EFI_GUID{}, 32), 0x15),
                R(sim::EncodeQueryInfo(0x07), 0x47),
                R(sim::EncodeAccess(kSetVariable, u"Odd", fuzzin::kVendor, 0x07, data), 0x29)}),
      Requests({R(sim::EncodeAccess(kGetVariable, sim::kStdDefaultsName, sim::kDefaultsVariableGuid, 0,
                                    Bytes(64, 0)))}),
      Requests({R(sim::EncodeAccess(kSetVariable, u"HwErrRec0001",
                                    MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516"), 0x0F, data))}),
      Requests({R(U64(kGetVariable)), R({}, 0x70), R(Bytes(3, 0), 0x85)}),
  };
}

// The attribute tokens are sums of the UEFI bits: 0x07 is non-volatile, boot-service and runtime
// access (1 + 2 + 4), 0x47 adds append write (0x40), and 0x27 adds time-based authentication
// (0x20).
std::vector<Token> SmiTokens() {
  using namespace sim::varcomm;
  std::vector<Token> t = RecordTokens();
  t.push_back({"marker", Text(fuzzin::kSmiMarker)});
  const std::uint64_t commands[] = {kGetVariable,      kGetNextVariableName, kSetVariable,
                                    kQueryVariableInfo, kLockVariable,        kExitBootServices,
                                    kEnableNvLock,     kSetProperty,         kGetProperty};
  // The bound 9 is the number of entries in commands and has to grow with it. The number in a
  // token's name is the position in that array, not the command's value.
  for (std::size_t i = 0; i < 9; ++i) t.push_back({"command_" + std::to_string(i), U64(commands[i])});
  t.push_back({"attributes_nv_bs_rt", U32(0x07)});
  t.push_back({"attributes_append", U32(0x47)});
  t.push_back({"attributes_time_auth", U32(0x27)});
  t.push_back({"size_two", U64(2)});
  // Close enough to the top of 64 bits that adding 16 wraps to 0, which reaches size checks that
  // add before they compare.
  t.push_back({"size_huge", U64(0xFFFFFFFFFFFFFFF0ULL)});
  t.push_back({"name_timeout", Ucs2(u"Timeout")});
  t.push_back({"terminator", {0, 0}});
  return t;
}

// --- startup_image --------------------------------------------------------------------

// The records of an area without its header, cut behind the last record.
Bytes RecordBytes(bool withDefaults, bool extra) {
  // The builder gets the size of a whole area, so the records are laid out as they would be there;
  // only afterwards is the image cut at the cursor to keep the seed short.
  sim::StoreImageBuilder b(fuzzin::kAreaSize);
  fuzzin::AppendTypicalRecords(b, withDefaults);
  if (extra) {
    b.Append(sim::NvarRecord::Head(sim::kMfgDefaultsName, sim::kDefaultsVariableGuid)
                 .Data(sim::BuildDefaultsImage(sim::BuiltInMfgDefaults(), {true, true})));
    // The torn record has to be the last one appended, so that the intact records all lie in front
    // of it.
    b.Append(sim::NvarRecord::Head(u"Torn", fuzzin::kVendor).Data({1, 2, 3}), sim::Tear::AfterSize());
  }
  Bytes out(b.Image().begin(), b.Image().begin() + static_cast<std::ptrdiff_t>(b.Cursor()));
  // The GuidTable slot 0 at the area's top is out of reach of a short input;
  // the records that name it test the missing slot.
  return out;
}

// The two leading bytes stand outside the joined parts. A part's position gives its role in the
// seeds below: main area, backup area, defaults file. An empty part therefore has to be passed to
// keep a file in third place.
Bytes StartupInput(std::uint8_t mode, std::uint8_t config, std::vector<Bytes> parts) {
  Bytes out{mode, config};
  Bytes joined = fuzzin::Join(parts, fuzzin::kAreaMarker);
  out.insert(out.end(), joined.begin(), joined.end());
  return out;
}

// In the mode byte the main area's state code lies in bits 2-3 and the backup's in bits 4-5. The
// value named both is 0x01 | 0x02 | 0 << 2 | 3 << 4 = 0x33; the seed with the roles exchanged has
// 0x01 | 0x02 | 3 << 2 | 0 << 4 = 0x0F.
std::vector<Bytes> StartupSeeds() {
  const Bytes records = RecordBytes(true, false);
  const Bytes more = RecordBytes(true, true);
  const Bytes spare = Cat({sim::NvarRecord::Head(u"Stale", fuzzin::kOther).Data({0x5A}).Bytes()});
  sim::DefaultsFileOptions indexed;
  indexed.Inner = {true, true};
  indexed.Outer = {false, true};
  const Bytes file = sim::BuildDefaultsFile(sim::BuiltInStdDefaults(), sim::BuiltInMfgDefaults(), indexed);
  // Main current (code 0), backup superseded (code 3).
  const std::uint8_t both = 0x01 | 0x02 | (0 << 2) | (3 << 4);
  // In 0xFF7F only bit 7 is cleared. Programming flash clears bits and never sets them, so this is
  // a size field caught on the way from the erased 0xFFFF to its final value.
  Bytes tornBody = sim::NvarRecord::Head(u"Torn", fuzzin::kOther).Data({1, 2, 3}).RawSize(0xFF7F).Bytes();
  // The first four bytes, where the signature goes, return to the erased value, so the body is
  // present but nothing marks it as a record.
  std::fill(tornBody.begin(), tornBody.begin() + 4, 0xFF);
  // This part brings its own area header in the bytes, for the seed with mode 0x00; the record
  // parts of the other seeds have none.
  Bytes whole = fuzzin::AreaHeader(sim::kAreaCurrent);
  whole.insert(whole.end(), records.begin(), records.end());
  return {
      StartupInput(both, 0, {records, spare}),
      StartupInput(both, 0, {more, spare}),
      StartupInput(both | 0x80, 0, {{}, {}}),
      StartupInput(both | 0x80, 0, {{}, {}, file}),
      StartupInput(both | 0x80, 0x01, {records, {}, file}),
      StartupInput(both, 0x04, {more, spare}),
      StartupInput(0x00, 0, {whole, {}}),
      StartupInput(0x41, 0, {records}),
      // The backup area is the current one, the main superseded.
      StartupInput(0x01 | 0x02 | (3 << 2) | (0 << 4), 0, {spare, records}),
      // Main area torn in the middle of a reclaim: building, backup complete.
      StartupInput(0x01 | 0x02 | (2 << 2) | (1 << 4), 0, {records, more}),
      StartupInput(0x80, 0, {{}, {}, file}),
      // A record cut while its body was programmed, its Size left with bits
      // past the free space: the first write mends the tail before it appends.
      StartupInput(both, 0, {Cat({records, tornBody}), spare}),
  };
}

std::vector<Token> StartupTokens() {
  std::vector<Token> t = RecordTokens();
  t.push_back({"marker", Text(fuzzin::kAreaMarker)});
  t.push_back({"volume_signature", Text("_FVH")});
  t.push_back({"store_file_guid", sim::GuidBytes(sim::kStoreFileGuid)});
  // The token is the complement of the state constant. The operator ~ promotes to int and gives a
  // negative value here, which a braced byte list refuses, hence the cast.
  t.push_back({"state_current", {static_cast<std::uint8_t>(~sim::kAreaCurrent)}});
  t.push_back({"state_superseded", {static_cast<std::uint8_t>(~sim::kAreaSuperseded)}});
  t.push_back({"area_size", U32(static_cast<std::uint32_t>(fuzzin::kAreaSize))});
  return t;
}

// --- store_lookup ---------------------------------------------------------------------

Bytes StorePart(std::uint8_t flags, std::uint8_t headerSize, const Bytes& image) {
  // A store's description goes in front of its bytes: one byte of flags, one byte with the length
  // of the header before the first record, then the image.
  Bytes out{flags, headerSize};
  out.insert(out.end(), image.begin(), image.end());
  return out;
}
// The name takes the rest of the part, so it needs neither a length nor a terminator; an empty
// name leaves just the 16 bytes of the GUID.
Bytes QueryPart(const EFI_GUID& guid, const std::u16string& name) {
  return Cat({sim::GuidBytes(guid), Ucs2(name)});
}
// Every part is preceded by the marker of its kind, since stores and queries share one input and
// position alone could not tell them apart. Exactly four marker bytes are copied, without the
// literal's terminator.
Bytes LookupInput(std::uint8_t control, const std::vector<Bytes>& stores, const std::vector<Bytes>& queries) {
  Bytes out{control};
  for (const Bytes& s : stores) {
    out.insert(out.end(), fuzzin::kStoreMarker, fuzzin::kStoreMarker + 4);
    out.insert(out.end(), s.begin(), s.end());
  }
  for (const Bytes& q : queries) {
    out.insert(out.end(), fuzzin::kQueryMarker, fuzzin::kQueryMarker + 4);
    out.insert(out.end(), q.begin(), q.end());
  }
  return out;
}

// The seeds ask nearly the same queries of different arrangements: one store, a volatile store
// beside it, defaults stores before and after the live one, and a store behind a header. A name
// held by several stores thus meets different search orders.
std::vector<Bytes> LookupSeeds() {
  sim::StoreImageBuilder typical(1024);
  fuzzin::AppendTypicalRecords(typical, false);
  sim::StoreImageBuilder withDefaults(3072);
  fuzzin::AppendTypicalRecords(withDefaults, true);
  sim::StoreImageBuilder headed(1024);
  // These 16 bytes have to agree with the 16 given to StorePart for this image below; otherwise
  // the records would be looked for at the wrong offset.
  headed.Header(Bytes(16, 0x5A));
  fuzzin::AppendTypicalRecords(headed, false);
  sim::StoreImageBuilder volatileStore(512);
  // Lang is also the first query, so this store offers a value for it, while VolOnly is asked for
  // by no query.
  volatileStore.Append(sim::NvarRecord::Head(u"Lang", fuzzin::kGlobal).Text("fra").Runtime());
  volatileStore.Append(sim::NvarRecord::Head(u"VolOnly", fuzzin::kVendor).Data({7}));
  const Bytes stdImage = sim::BuildDefaultsImage(sim::BuiltInStdDefaults());
  const Bytes mfgImage = sim::BuildDefaultsImage(sim::BuiltInMfgDefaults(), {true, true});
  constexpr std::uint8_t nv = StoreNonVolatile;
  constexpr std::uint8_t defaults = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
  // One seed below picks queries[0] (Lang) and queries[3] (Setup) by index, so inserting an entry
  // before them changes that seed.
  const std::vector<Bytes> queries = {QueryPart(fuzzin::kGlobal, u"Lang"), QueryPart(fuzzin::kVendor, u"Chained"),
                                      QueryPart(fuzzin::kOther, u"Wide\u0101"),
                                      QueryPart(sim::kBuiltInSetupGuid, u"Setup"),
                                      QueryPart(fuzzin::kGlobal, u"Timeout")};
  // The last seed goes to the smallest sizes: a store without any bytes, one of 15 bytes 0xFF, and
  // a query with a GUID but an empty name.
  return {
      LookupInput(0x00, {StorePart(nv, 0, typical.Image())}, queries),
      LookupInput(0x01, {StorePart(nv, 0, typical.Image()), StorePart(0, 0, volatileStore.Image())}, queries),
      LookupInput(0x03, {StorePart(nv, 0, typical.Image())}, queries),
      LookupInput(0x01, {StorePart(defaults, 0, stdImage), StorePart(nv, 0, typical.Image())}, queries),
      LookupInput(0x05, {StorePart(defaults, 0, mfgImage), StorePart(nv, 0, typical.Image()),
                         StorePart(defaults, 0, stdImage)},
                  queries),
      LookupInput(0x09, {StorePart(nv, 0, withDefaults.Image()), StorePart(0, 0, volatileStore.Image())},
                  {QueryPart(sim::kDefaultsVariableGuid, sim::kStdDefaultsName), queries[0], queries[3]}),
      LookupInput(0x00, {StorePart(nv, 16, headed.Image())}, queries),
      LookupInput(0x01, {StorePart(nv, 0, {}), StorePart(nv, 0, Bytes(15, 0xFF))},
                  {QueryPart(fuzzin::kGlobal, u"")}),
  };
}

std::vector<Token> LookupTokens() {
  std::vector<Token> t = RecordTokens();
  t.push_back({"store_marker", Text(fuzzin::kStoreMarker)});
  t.push_back({"query_marker", Text(fuzzin::kQueryMarker)});
  t.push_back({"name_timeout", Ucs2(u"Timeout")});
  t.push_back({"name_setup", Ucs2(u"Setup")});
  return t;
}

// --- policy_handler -------------------------------------------------------------------

Bytes Policy(std::initializer_list<Bytes> requests) {
  std::vector<Bytes> parts(requests);
  return fuzzin::Join(parts, fuzzin::kPolicyMarker);
}
// A request of a kind with its bytes.
Bytes K(std::uint8_t kind, const Bytes& bytes = {}) {
  // Kinds used below: 0 a raw buffer, 3 a registration, 4 a dump, 6 a write, 7 a read. Adding 0x08
  // selects a variant of 4 or 5: 4 | 0x08 = 0x0C is followed by one more byte, the page.
  Bytes out{kind};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}
Bytes RegisterReq(std::uint8_t control, fuzzin::PolicyFields f) { return K(3, Cat({{control}, fuzzin::EncodePolicyFields(f)})); }
// Sets only the fields that most seeds vary; the others keep the defaults of PolicyFields, and a
// seed that needs more changes the returned copy.
fuzzin::PolicyFields Fields(const char* name, std::uint8_t lock = 0, std::uint8_t space = 0) {
  fuzzin::PolicyFields f;
  f.Namespace = space;
  f.Lock = lock;
  f.Name = Text(name);
  return f;
}
// The data is described by a length and a fill byte instead of being spelled out, which keeps
// seeds short and gives the fuzzer one byte to change the size. The write to "Locked" with length
// 4 and fill 0x11 is 06 00 07 04 11 and then the name.
Bytes SetReq(std::uint8_t space, std::uint8_t attributes, std::uint8_t length, std::uint8_t fill, const char* name) {
  return K(6, Cat({{space, attributes, length, fill}, Text(name)}));
}
Bytes GetReq(std::uint8_t space, std::uint8_t size, const char* name) { return K(7, Cat({{space, size}, Text(name)})); }
// Passes finished bytes on without going through the policy fields, so a seed can carry a header
// that is short, unaligned or wrong.
Bytes RawReq(std::uint8_t control, const Bytes& bytes) { return K(0, fuzzin::EncodeSmiRequest(control, bytes)); }

// Each seed replays a boot in order: policies are registered, readyToLock follows, then writes try
// them. State changes such as the two values written to State stand between the writes they
// affect, so the order must be kept.
std::vector<Bytes> PolicySeeds() {
  namespace vc = sim::vcpc;
  const Bytes readyToLock = K(5 | 0x08);
  const Bytes dumpAll = K(4);
  // Of the four writes to Sized only the one with attributes 0x03 and 2 bytes meets all these
  // limits. The others use 0x07, which contains the forbidden 0x04, and one of them also has 8
  // bytes, above Max.
  fuzzin::PolicyFields sized = Fields("Sized");
  sized.Min = 2;
  sized.Max = 4;
  sized.Required = 0x02;
  sized.Forbidden = 0x04;
  // The name holds the guarded variable and its state variable, separated by a slash. The seed
  // writes State as 1, tries Guarded, writes State as 0 and tries Guarded again, so both sides of
  // the comparison with StateValue are covered.
  fuzzin::PolicyFields byState = Fields("Guarded/State", 3);
  byState.StateValue = 1;
  fuzzin::PolicyFields broken = Fields("Broken");
  broken.EditAt = 4;  // Size
  // Flipping this bit moves the stated size by two while the record's bytes stay as they were. The
  // dumps that follow show whether such a record got into the table.
  broken.EditXor = 0x02;
  fuzzin::PolicyFields nameless = Fields("", 0, 0x04 | 1);
  // The write to Anything in this seed has 9 bytes, one more than this limit, and no policy bears
  // its name.
  nameless.Max = 8;
  std::vector<Bytes> longOnes;
  // Registers five policies, A to E, with names of 1900 characters, 9500 in all, to fill the table
  // for the dumps. Their pages are then asked for out of order: 0, 2, 1, 3.
  for (char c = 'A'; c < 'F'; ++c) longOnes.push_back(RegisterReq(0, Fields(std::string(1900, c).c_str())));
  std::vector<Bytes> pages = longOnes;
  pages.push_back(dumpAll);
  pages.push_back(K(4 | 0x08, {0}));
  pages.push_back(K(4 | 0x08, {2}));
  pages.push_back(K(4 | 0x08, {1}));
  pages.push_back(K(4 | 0x08, {3}));
  // In the Boot#### seed, Boot0002 fits only the wildcard, while Boot0001 fits both the wildcard
  // and a policy of its own with another lock, so the choice between the two matters. Late is
  // registered between the two requests of kind 5.
  return {
      Policy({K(2), K(1), K(2, {0x03})}),
      Policy({RegisterReq(0, Fields("Plain")), dumpAll}),
      Policy({RegisterReq(0x05, Fields("Locked", 1)), readyToLock, SetReq(0, 0x07, 4, 0x11, "Locked"),
              GetReq(0, 16, "Locked")}),
      Policy({RegisterReq(0, sized), readyToLock, SetReq(0, 0x07, 3, 1, "Sized"), SetReq(0, 0x07, 8, 1, "Sized"),
              SetReq(0, 0x03, 2, 1, "Sized"), SetReq(0, 0x07, 0, 0, "Sized")}),
      Policy({RegisterReq(0, byState), SetReq(3, 0x07, 1, 1, "State"), readyToLock,
              SetReq(0, 0x07, 2, 9, "Guarded"), SetReq(3, 0x07, 1, 0, "State"), SetReq(0, 0x07, 2, 9, "Guarded")}),
      Policy({RegisterReq(0, Fields("Once", 2)), readyToLock, SetReq(0, 0x07, 1, 1, "Once"),
              SetReq(0, 0x07, 1, 2, "Once")}),
      Policy({RegisterReq(0, Fields("Boot####")), RegisterReq(0, Fields("Boot0001", 1)), K(5), RegisterReq(0, Fields("Late")),
              K(5), readyToLock, SetReq(0, 0x07, 1, 1, "Boot0002"), SetReq(0, 0x07, 1, 1, "Boot0001")}),
      Policy({RegisterReq(0, nameless), RegisterReq(0, Fields("Plain")), RegisterReq(0, Fields("Plain")),
              readyToLock, SetReq(1, 0x07, 9, 1, "Anything"), dumpAll}),
      Policy({RegisterReq(0, broken), dumpAll, K(4 | 0x08, {1}), K(4 | 0x08, {0}), K(2)}),
      fuzzin::Join(pages, fuzzin::kPolicyMarker),
      // Raw buffers: misaligned, short, oversized, a bad signature.
      Policy({RawReq(0x03, sim::EncodePolicyRequest(vc::kIsEnabled, {0})),
              RawReq(0x00, sim::EncodePolicyRequest(vc::kIsEnabled, {}, 0x44504356)),
              RawReq(0x10, sim::EncodePolicyRequest(vc::kRegister, sim::EncodePolicy({}))),
              RawReq(0x40, sim::EncodePolicyRequest(vc::kDisable, {})), RawReq(0x80, Bytes(24, 0)),
              RawReq(0x05, sim::EncodeDumpRequest(0)),
              RawReq(0x00, sim::EncodePolicyRequest(9, {}))}),
  };
}

std::vector<Token> PolicyTokens() {
  namespace vc = sim::vcpc;
  std::vector<Token> t = {{"marker", Text(fuzzin::kPolicyMarker)},
                          {"signature", Text("VCPC")},
                          {"revision", U32(vc::kRevision)},
                          {"record_version", U32(sim::policy::kVersion)},
                          {"guid_vendor", sim::GuidBytes(fuzzin::kVendor)},
                          {"guid_state", sim::GuidBytes(fuzzin::kStateNamespace)},
                          {"name_state", Text("State")},
                          {"state_separator", Text("/")},
                          {"wildcard", Text("####")},
                          {"max_request", U32(static_cast<std::uint32_t>(vc::kMaxRequest))}};
  const std::uint32_t commands[] = {vc::kDisable, vc::kIsEnabled, vc::kRegister, vc::kDump, vc::kLock};
  // Here the number in the name is the command's value, so reordering the array leaves the names
  // as they are.
  for (std::uint32_t c : commands) t.push_back({"command_" + std::to_string(c), U32(c)});
  return t;
}

// Hand-made certificates, each a valid one changed in one field.
std::vector<Bytes> CertificateSeeds() {
  der::Cert v3;
  der::Cert v1;
  // In X.509 an absent version field means v1, and extensions are allowed only in v3, so the field
  // and the tail holding the extensions have to go together.
  v1.Version.clear();
  v1.Tail.clear();
  der::Cert named;
  // The attributes mix string types: 22 is IA5String, 19 PrintableString and 0x1E BMPString, whose
  // characters are two bytes, high byte first. The first OID has arcs that need several bytes:
  // 2342 = 18 * 128 + 38 is encoded as 92 26.
  named.Subject = der::Name({der::Attribute({0, 9, 2342, 19200300, 100, 1, 25}, der::Text(22, "org")),
                             der::Attribute({2, 5, 4, 6}, der::Text(19, "DE")),
                             der::Attribute({2, 5, 4, 10}, der::Tlv(0x1E, {0, 'O', 0, 'r', 0, 'g'})),
                             der::Attribute({1, 2, 840, 113549, 1, 9, 1}, der::Text(22, "a@example.org"))});
  // Key usage bits count from the top: 0x86 sets bits 0, 5 and 6, which are digitalSignature,
  // keyCertSign and cRLSign, with the lowest bit unused. The basic constraints mark a CA with a
  // path length of 2.
  named.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 15}, der::Bits({0x01, 0x86}), 1),
                                           der::Extension({2, 5, 29, 19}, der::Seq({der::Bool(true), der::Int({2})}))}));
  der::Cert dated;
  // A two-digit year from 50 up means 19xx, so this validity starts in 1965, before the Unix
  // epoch, and reaches the rule of the certificate target that no negative time is kept. Years
  // from 2050 on need GeneralizedTime, so the end date uses the other encoding.
  dated.ValidityField = der::Validity(der::UtcTime("650101000000Z"), der::GeneralizedTime("20991231235959Z"));
  return {v3.Build(), v1.Build(), named.Build(), dated.Build()};
}

std::vector<Token> CertificateTokens() {
  // The time literal is split after \x0D because a hex escape would otherwise swallow the digits
  // that follow. 0x0D is the length of its 13 characters. The long_length token states 256 in four
  // bytes, where DER demands the shortest form, 82 01 00.
  return {{"sequence", {0x30, 0x82}}, {"set", {0x31}}, {"version", {0xA0, 0x03, 0x02, 0x01, 0x02}},
          {"extensions", {0xA3}},    {"true", {0x01, 0x01, 0xFF}}, {"oid_key_usage", {0x06, 0x03, 0x55, 0x1D, 0x0F}},
          {"oid_basic_constraints", {0x06, 0x03, 0x55, 0x1D, 0x13}}, {"oid_cn", {0x06, 0x03, 0x55, 0x04, 0x03}},
          {"utc_time", Text("\x17\x0D" "491231235959Z")}, {"long_length", {0x84, 0x00, 0x00, 0x01, 0x00}}};
}

// The signature-list target's input: [u16 existing size][existing][payload].
Bytes ListInput(const Bytes& existing, const Bytes& payload) {
  // The size is little-endian: a list with one SHA-256 entry has 28 + 48 = 76 bytes and gives 4C
  // 00. It is the only thing that separates the two parts, so it must count the existing bytes
  // exactly.
  Bytes b{static_cast<std::uint8_t>(existing.size()), static_cast<std::uint8_t>(existing.size() >> 8)};
  b.insert(b.end(), existing.begin(), existing.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Besides plain lists the pairs cover duplicates: an entry that exists already next to a new one,
// the same entry across a payload of two lists, and one certificate twice within a payload. The
// last pair starts from a bare header with sizes set by hand.
std::vector<Bytes> SignatureListSeeds() {
  using siglist::List;
  const Bytes a(32, 0xA), b(32, 0xB), c(32, 0xC);
  const Bytes cert = der::Cert{}.Build();
  return {ListInput({}, List(EfiCertSha256Guid, {a, b})),
          ListInput(List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {a, b})),
          ListInput(List(EfiCertSha256Guid, {a, c}), siglist::Cat({List(EfiCertSha256Guid, {a}), List(EfiCertX509Guid, {cert})})),
          ListInput(List(EfiCertX509Guid, {cert}), List(EfiCertX509Guid, {cert, cert})),
          ListInput(siglist::Header(EfiCertSha256Guid, 12, 0, 16, 40), List(EfiCertRsa2048Guid, {Bytes(256, 1)}))};
}

std::vector<Token> SignatureListTokens() {
  std::vector<Token> t;
  const std::pair<const char*, EFI_GUID> types[] = {
      {"x509", EfiCertX509Guid},       {"sha256", EfiCertSha256Guid},         {"x509_sha256", EfiCertX509Sha256Guid},
      {"rsa2048", EfiCertRsa2048Guid}, {"external", EfiCertExternalManagementGuid}};
  for (const auto& [name, guid] : types) t.push_back({std::string("guid_") + name, sim::GuidBytes(guid)});
  // An entry is a 16-byte owner GUID and its data: 16 + 32 = 48 for a SHA-256 hash, and 16 for an
  // owner with no data at all. A list with a single hash is 76 bytes, its 28-byte header included.
  t.push_back({"size_48", U32(48)});
  t.push_back({"size_16", U32(16)});
  t.push_back({"size_76", U32(76)});
  return t;
}

// PEM certificate blocks decoded to DER.
std::vector<Bytes> PemCertificates(const std::string& path) {
  // A file that cannot be opened yields no lines and so an empty result, not an error.
  std::ifstream in(path);
  std::vector<Bytes> out;
  std::string line, body;
  bool inside = false;
  // Returns -1 for whatever is not a base64 digit; the decoder skips those characters, which
  // covers the padding '=' and carriage returns.
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  while (std::getline(in, line)) {
    // Comparing only the start of the line tolerates trailing characters. A BEGIN inside an open
    // block starts over with an empty body, and an END without a BEGIN is ignored.
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) {
      inside = true;
      body.clear();
    } else if (line.rfind("-----END CERTIFICATE-----", 0) == 0 && inside) {
      inside = false;
      Bytes der;
      std::uint32_t acc = 0;
      int bits = 0;
      for (char ch : body) {
        const int v = value(ch);
        if (v < 0) continue;
        // Each character adds six bits and a byte is taken out as soon as eight are there. "TW"
        // gives 19 << 6 | 22 = 1238, and 1238 >> 4 = 0x4D with four bits kept. Bits already used
        // stay higher up in acc, where the cast to a byte cuts them off. Bits left over at the end
        // are padding and are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          der.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
      }
      out.push_back(der);
    } else if (inside) {
      body += line;
    }
  }
  return out;
}

void WriteRealSeeds(const fs::path& root) {
  std::vector<Bytes> certificates, lists;
  for (const std::string& file : realdata::CaCertificateFiles())
    for (Bytes& der : PemCertificates(file)) certificates.push_back(std::move(der));
  std::vector<Bytes> runs;
  const auto stores = realdata::FirmwareVarsFiles();
  // Without a firmware store on the machine runs stays empty, and only the certificates of the
  // installed bundles are written. Of several stores only the first is read.
  if (!stores.empty()) runs = realdata::SignatureListRuns(realdata::ReadFile(stores[0]));
  for (const Bytes& run : runs) {
    for (Bytes& der : realdata::X509Entries(run)) certificates.push_back(std::move(der));
    lists.push_back(ListInput({}, run));
    // Every run is paired with every run, itself included, which gives a merge of nothing but
    // duplicates. With the entry above, n runs make n + n * n inputs, so 4 runs make 20.
    for (const Bytes& other : runs) lists.push_back(ListInput(other, run));
  }
  fs::create_directories(root);
  for (const auto& [target, seeds] : {std::pair{"certificate", &certificates}, std::pair{"signature_lists", &lists}}) {
    const fs::path dir = root / target;
    // Unlike WriteCorpus this deletes the target's whole folder, whatever the files in it are
    // called, so the root must not be a folder with inputs worth keeping.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds->size(); ++i) WriteFile(dir / ("real-" + std::to_string(i)), (*seeds)[i]);
  }
}

// --- auth_write -----------------------------------------------------------------------

// The valid write of each kind (the target makes them at start), each attribute
// variant, a few lengths, and single edits of the descriptor's fields (time,
// dwLength, certificate type and GUID), of the PKCS#7 and of the payload's end.
std::vector<Bytes> AuthSeeds() {
  // Has to equal the number of writes MakeSetup prepares in auth_write.cpp. The target takes byte
  // 0 modulo that number, so a value too small here leaves the later writes without a seed.
  constexpr std::uint8_t kWrites = 7;
  std::vector<Bytes> seeds;
  for (std::uint8_t w = 0; w < kWrites; ++w) seeds.push_back({w, 0, 0, 0});
  // Variants 1 to 5 are the ones that change the attributes; the target treats 0, 6 and 7 alike as
  // the standard ones.
  for (std::uint8_t variant = 1; variant < 6; ++variant) seeds.push_back({0, variant, 0, 0});
  // The two bytes are a signed little-endian number: F0 FF is 0xFFF0, that is -16.
  seeds.push_back({0, 0, 0xF0, 0xFF});  // 16 bytes short
  seeds.push_back({3, 0, 0x01, 0x00});  // one byte longer
  // Offsets 0-15 are the time, 16-19 dwLength, 22-23 the certificate type, 24-39 its GUID, and the
  // PKCS#7 starts at 40. Flipping bit 0 at 17 thus changes dwLength by 256. 0xFFFF is reduced
  // modulo the length by the target. Each seed has 7 bytes, exactly one edit after the four
  // leading ones.
  for (std::uint16_t offset : {3, 8, 16, 17, 22, 24, 39, 40, 60, 200, 0xFFFF})
    seeds.push_back({0, 0, 0, 0, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8), 0x01});
  return seeds;
}

std::vector<Token> AuthTokens() {
  // The tokens are little-endian as in the descriptor: F1 0E is certificate type 0x0EF1 and 00 02
  // is revision 0x0200. 24 is the smallest sensible dwLength, an 8-byte certificate header and a
  // 16-byte GUID with no data behind them.
  return {{"der_sequence", {0x30, 0x82}},
          {"win_cert_guid", {0xF1, 0x0E}},
          {"revision", {0x00, 0x02}},
          {"length_max", U32(0xFFFFFFFF)},
          {"length_min", U32(24)}};
}

// --- boot_phase_hobs ------------------------------------------------------------------

// A boot-phase store: the 28-byte header, then records 4-aligned.
Bytes BootPhaseStore(bool authenticated, const std::vector<std::pair<std::u16string, std::uint8_t>>& records) {
  Bytes b = sim::GuidBytes(authenticated ? fuzzin::kBootPhaseAuthStore : fuzzin::kBootPhasePlainStore);
  b.resize(28, 0);
  // Format and state bytes of a formatted, healthy store; the dictionary has the same pair as its
  // token "healthy".
  b[20] = 0x5A;
  b[21] = 0xFE;
  for (const auto& [name, state] : records) {
    while (b.size() % 4 != 0) b.push_back(0xFF);
    // The terminator is part of the name and counts in the name size: "Lang" takes 10 bytes.
    const Bytes n = Cat({Ucs2(name), {0, 0}});
    const Bytes data = {0x11, 0x22, 0x33};
    Bytes h = {0xAA, 0x55, state, 0};
    h = Cat({h, U32(0x7)});
    // The authenticated header has 28 more bytes between the attributes and the sizes, left zero
    // here. That makes it 60 bytes long instead of 32.
    if (authenticated) h.resize(h.size() + 28, 0);
    h = Cat({h, U32(static_cast<std::uint32_t>(n.size())), U32(static_cast<std::uint32_t>(data.size())),
             sim::GuidBytes(fuzzin::kVendor), n, data});
    b.insert(b.end(), h.begin(), h.end());
  }
  // The total is known only once the records are in, so it is filled in last, at offset 16. For
  // the plain seed below, 28 + 53 = 81 is padded to 84, and 45 more make 129, stored as 81 00 00
  // 00.
  const Bytes size = U32(static_cast<std::uint32_t>(b.size()));
  std::copy(size.begin(), size.end(), b.begin() + 16);
  return b;
}

// The length counts the name with its terminator and the payload, but neither itself nor the GUID:
// "Mem" with two bytes gives 8 + 2 = 10, stored as 0A 00. The terminator alone marks where the
// payload begins.
Bytes GatherRecord(const std::u16string& name, const Bytes& payload) {
  const Bytes n = Cat({Ucs2(name), {0, 0}});
  const std::uint16_t length = static_cast<std::uint16_t>(n.size() + payload.size());
  return Cat({{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)},
              sim::GuidBytes(fuzzin::kVendor), n, payload});
}

// The store has to be the first part, since the target takes parts[0] as the store and the rest as
// record HOBs. Bit 0 of mode chooses the authenticated store's GUID there, so it must match the
// kind of store passed.
Bytes BootPhaseInput(std::uint8_t mode, std::vector<Bytes> parts) {
  Bytes out{mode};
  Bytes joined = fuzzin::Join(parts, fuzzin::kHobMarker);
  out.insert(out.end(), joined.begin(), joined.end());
  return out;
}

std::vector<Bytes> BootPhaseSeeds() {
  // 0x3F is an added, live variable. 0x3C here and 0x3D in the plain store are the same state with
  // the deleted bit cleared, and 0x3C has the in-transition bit cleared as well, so neither may be
  // imported as live.
  const Bytes auth = BootPhaseStore(true, {{u"Lang", 0x3F}, {u"Old", 0x3C}, {u"Timeout", 0x3F}});
  const Bytes plain = BootPhaseStore(false, {{u"Boot0001", 0x3F}, {u"Gone", 0x3D}});
  return {
      BootPhaseInput(1, {auth}),
      BootPhaseInput(0, {plain}),
      BootPhaseInput(1, {auth, GatherRecord(u"Mem", {1, 2}), GatherRecord(u"Mem", {3}), GatherRecord(u"Cpu", {})}),
      BootPhaseInput(0, {{}, GatherRecord(u"Only", {9, 9, 9})}),
  };
}

std::vector<Token> BootPhaseTokens() {
  return {{"marker", Text(fuzzin::kHobMarker)},
          {"start_mark", {0xAA, 0x55}},
          {"added", {0x3F}},
          {"healthy", {0x5A, 0xFE}},
          {"guid_auth_store", sim::GuidBytes(fuzzin::kBootPhaseAuthStore)},
          {"guid_plain_store", sim::GuidBytes(fuzzin::kBootPhasePlainStore)},
          {"guid_vendor", sim::GuidBytes(fuzzin::kVendor)},
          {"size_max", {0xF0, 0xFF, 0xFF, 0xFF}},
          {"terminator", {0, 0}}};
}

}  // namespace

// Returns 0 on success and 2 for a wrong call; status 1 comes from WriteFile when an output cannot
// be written.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--real-seeds") {
    WriteRealSeeds(argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder> | --real-seeds <folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // For each target the corpus goes first, because creating its folders also creates the root that
  // WriteDict needs. The target name has to be the same in both calls.
  WriteCorpus(root, "smi_handler", SmiSeeds());
  WriteDict(root, "smi_handler", SmiTokens());
  WriteCorpus(root, "startup_image", StartupSeeds());
  WriteDict(root, "startup_image", StartupTokens());
  WriteCorpus(root, "store_lookup", LookupSeeds());
  WriteDict(root, "store_lookup", LookupTokens());
  WriteCorpus(root, "policy_handler", PolicySeeds());
  WriteDict(root, "policy_handler", PolicyTokens());
  WriteCorpus(root, "boot_phase_hobs", BootPhaseSeeds());
  WriteDict(root, "boot_phase_hobs", BootPhaseTokens());
  WriteCorpus(root, "certificate", CertificateSeeds());
  WriteDict(root, "certificate", CertificateTokens());
  WriteCorpus(root, "signature_lists", SignatureListSeeds());
  WriteDict(root, "signature_lists", SignatureListTokens());
  WriteCorpus(root, "auth_write", AuthSeeds());
  WriteDict(root, "auth_write", AuthTokens());
  return 0;
}
