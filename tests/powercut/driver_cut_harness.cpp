#include "powercut/driver_cut_harness.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "sim/boot_time/comm_client.h"
#include "sim/peers/defaults_file.h"
#include "sim/peers/firmware_volume_service.h"
#include "support/boot_time_copies.h"

namespace powercut {
namespace {

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};
constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kVendorA = MakeGuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
constexpr EFI_GUID kVendorB = MakeGuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
constexpr EFI_GUID kProbeGuid = MakeGuid("C0FFEE00-1234-4567-89AB-CDEF01234567");

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

// The non-volatile variables as the running driver serves them.
VarMap ReadDriver(sim::Platform& p, std::vector<std::string>* failures) {
  sim::CommClient client(p);
  VarMap vars;
  std::u16string name;
  EFI_GUID guid{};
  for (int guard = 0; guard < 5000; ++guard) {
    sim::CommReply reply = client.GetNextVariableName(&name, &guid);
    if (reply.Status == EFI_NOT_FOUND) return vars;
    if (reply.Status != EFI_SUCCESS) {
      failures->push_back("GetNextVariableName answers 0x" + std::to_string(reply.Status));
      return vars;
    }
    VarValue v;
    // Most values are small: a data area sized for them keeps every request
    // from copying 64 KiB of buffer; a larger value is asked again at its size.
    sim::CommReply get = client.GetVariable(name, guid, &v.Attributes, &v.Data, 512);
    if (get.Status == EFI_BUFFER_TOO_SMALL) get = client.GetVariable(name, guid, &v.Attributes, &v.Data, get.Size);
    if (get.Status != EFI_SUCCESS) {
      failures->push_back("GetVariable " + Describe(VarKey{name, guid}) + " answers " + std::to_string(get.Status) +
                          " after enumeration listed it");
      continue;
    }
    if (v.Attributes & 0x1) {
      if (!vars.emplace(VarKey{name, guid}, std::move(v)).second)
        failures->push_back("enumeration lists " + Describe(VarKey{name, guid}) + " twice");
    }
  }
  failures->push_back("enumeration does not end");
  return vars;
}

// What a check accepts: fixed values, and for the writes in flight a choice
// of outcomes (absent included).
struct Expect {
  VarMap Fixed;
  std::vector<std::pair<VarKey, std::vector<std::optional<VarValue>>>> Choices;
};

std::optional<VarValue> Lookup(const VarMap& m, const VarKey& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The model after one request that succeeded. Deleting a variable that the
// standard defaults image also holds brings the default back into view.
void ApplyStep(const Step& s, VarMap* model, const VarMap& defaults) {
  const VarKey key{s.Name, s.Guid};
  switch (s.Kind) {
    case StepKind::Set: (*model)[key] = VarValue{s.Attributes, s.Data}; break;
    case StepKind::Delete:
      if (auto d = defaults.find(key); d != defaults.end()) (*model)[key] = d->second;
      else model->erase(key);
      break;
    case StepKind::Append: {
      auto it = model->find(key);
      if (it == model->end()) (*model)[key] = VarValue{s.Attributes, s.Data};
      else it->second.Data.insert(it->second.Data.end(), s.Data.begin(), s.Data.end());
      break;
    }
  }
}

sim::CommReply Send(sim::Platform& p, const Step& s) {
  sim::CommClient client(p);
  switch (s.Kind) {
    case StepKind::Set: return client.SetVariable(s.Name, s.Guid, s.Attributes, s.Data);
    case StepKind::Append: return client.SetVariable(s.Name, s.Guid, s.Attributes | 0x40, s.Data);
    case StepKind::Delete: return client.SetVariable(s.Name, s.Guid, s.Attributes, {});
  }
  return {};
}

// The boot-time half's copies must equal the driver's images after every
// request, failed ones included.
void CheckCopies(sim::Platform& p, const std::string& when, std::vector<std::string>* failures) {
  const sim::BootTimeHalf& half = p.BootHalf();
  const std::string differ =
      store_model::BootTimeCopiesDiffer(half.NvImage(), half.NvImageSize(), half.VolatileImage(), half.VolatileImageSize());
  if (!differ.empty()) failures->push_back(when + ": " + differ);
}

// Compares what was read with what is expected. Returns the resolved model
// (the choices as they came out).
//
// With allowLoss, a variable that reads absent, or as the standard default
// it overrode (the default shows once the overriding record is lost), is
// counted as lost instead of failing.
VarMap Compare(const VarMap& seen, const Expect& e, bool allowLoss, const std::string& who,
               std::vector<std::string>* failures, std::vector<VarKey>* lost, const VarMap& defaults = {}) {
  VarMap resolved = e.Fixed;
  auto readsLost = [&](const VarKey& key, const std::optional<VarValue>& got) {
    if (!allowLoss) return false;
    if (!got) return true;
    const auto d = defaults.find(key);
    return d != defaults.end() && d->second == *got;
  };
  for (const auto& [key, options] : e.Choices) {
    const std::optional<VarValue> got = Lookup(seen, key);
    bool ok = false;
    for (const auto& o : options) ok = ok || o == got;
    if (!ok && !readsLost(key, got)) {
      failures->push_back(who + ": the write in flight to " + Describe(key) + " reads " +
                          (got ? std::to_string(got->Data.size()) + " bytes, attr " + std::to_string(got->Attributes)
                               : std::string("absent")) +
                          ", neither its old nor its new value");
    } else if (!ok && lost) {
      lost->push_back(key);
    }
    if (got) resolved[key] = *got;
    else resolved.erase(key);
  }
  auto inChoices = [&](const VarKey& k) {
    for (const auto& c : e.Choices)
      if (c.first == k) return true;
    return false;
  };
  for (const auto& [key, value] : e.Fixed) {
    if (inChoices(key)) continue;
    const std::optional<VarValue> got = Lookup(seen, key);
    if (got && *got == value) continue;
    if (readsLost(key, got)) {
      if (lost) lost->push_back(key);
      if (got) resolved[key] = *got;
      else resolved.erase(key);
    } else if (!got) {
      failures->push_back(who + ": acknowledged " + Describe(key) + " is gone");
    } else {
      failures->push_back(who + ": acknowledged " + Describe(key) + " reads " + std::to_string(got->Data.size()) +
                          " bytes attr " + std::to_string(got->Attributes) + ", expected " +
                          std::to_string(value.Data.size()) + " bytes attr " + std::to_string(value.Attributes));
    }
  }
  for (const auto& [key, value] : seen)
    if (!e.Fixed.count(key) && !inChoices(key)) failures->push_back(who + ": " + Describe(key) + " appeared from nowhere");
  return resolved;
}

}  // namespace

sim::PlatformConfig DriverCutRunner::Config() const {
  sim::PlatformConfig c;
  // Small memories: every cut point builds the machine several times.
  // Room for the stores, the scratch pool, the name index and the 64 KiB
  // certificate arena.
  c.SmramSize = 576 * 1024;
  c.BootMemorySize = 320 * 1024;
  c.FlashSize = work_.TwoAreas ? 2ull * work_.AreaSize : work_.AreaSize;
  c.Store.MainAreaAddress = c.FlashBase;
  c.Store.BackupAreaAddress = work_.TwoAreas ? c.FlashBase + work_.AreaSize : 0;
  c.Store.AreaSize = work_.AreaSize;
  if (work_.Defaults) c.FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuiltInDefaultsFile()));
  return c;
}

DriverCutRunner::DriverCutRunner(const Workload& workload) : work_(workload) {
  // The model's defaults come from the file's own description, not from the driver.
  if (work_.Defaults)
    for (const sim::DefaultVariable& d : sim::BuiltInStdDefaults()) defaults_[VarKey{d.Name, d.Guid}] = VarValue{d.Attributes, d.Data};
  {
    sim::Platform p(Config());
    if (p.Boot(kDriver) != EFI_SUCCESS) cleanFailures_.push_back("the formatting boot fails");
    base_ = p.Flash().Snapshot();
    std::vector<std::string> f;
    baseline_ = ReadDriver(p, &f);
    cleanFailures_.insert(cleanFailures_.end(), f.begin(), f.end());
  }
  sim::Platform p(Config(), base_);
  const std::uint64_t start = p.Flash().MutationCount();
  p.Flash().SetLogging(true);
  if (p.Boot(kDriver) != EFI_SUCCESS) cleanFailures_.push_back("the boot over the formatted flash fails");
  VarMap model = baseline_;
  for (std::size_t i = 0; i < work_.Steps.size(); ++i) {
    stepStart_.push_back(p.Flash().MutationCount() - start);
    const sim::CommReply r = Send(p, work_.Steps[i]);
    if (r.Status != EFI_SUCCESS)
      cleanFailures_.push_back("clean run: step " + std::to_string(i) + " answers " + std::to_string(r.Status));
    CheckCopies(p, "clean run: step " + std::to_string(i), &cleanFailures_);
    ApplyStep(work_.Steps[i], &model, defaults_);
  }
  cleanMutations_ = p.Flash().MutationCount() - start;
  stepStart_.push_back(cleanMutations_);
  mutations_.assign(cleanMutations_, Mutation{});
  constexpr std::uint64_t kLinkBytes = 3;
  for (const sim::FlashLogEntry& op : p.Flash().Log())
    if (op.Mutation > start && op.Mutation - start <= cleanMutations_)
      mutations_[op.Mutation - start - 1] = {op.Op, op.Op == sim::FlashOp::Program && op.Size == kLinkBytes};
  cleanErases_ = p.Flash().Counters().CallsOf(sim::FlashOp::Erase);
  std::vector<std::string> f;
  Compare(ReadDriver(p, &f), Expect{model, {}}, false, "clean run", &cleanFailures_, nullptr);
  cleanFailures_.insert(cleanFailures_.end(), f.begin(), f.end());
}

std::size_t DriverCutRunner::StepAt(std::uint64_t k) const {
  // Step i owns the mutations stepStart_[i] + 1 .. stepStart_[i + 1].
  for (std::size_t i = 0; i + 1 < stepStart_.size(); ++i)
    if (k > stepStart_[i] && k <= stepStart_[i + 1]) return i;
  return work_.Steps.size();  // the boot
}

// What the last first cut left: a boot builds the machine from nothing but
// the flash (the driver's state is reset, the board chip and the post port
// are put back to power-on), so every double cut of that first cut can start
// from the frozen array instead of replaying the boot and the steps before
// it. What the replay checks is reported by the single-cut run of it.
struct FirstCutRecord {
  CutSpec Cut;
  Bytes Frozen;
  Expect Before;
  std::vector<std::string> Failures;  // of the part up to the cut, flash contract included
};

DriverCutRunner::~DriverCutRunner() = default;

CaseRecord DriverCutRunner::Run(const CutSpec& first, const std::optional<CutSpec>& second) const {
  CaseRecord res;
  const bool allowLoss = !work_.TwoAreas;
  const std::string where = DescribeCase(work_.Name, first, second);
  std::vector<std::string>& fail = res.Failures;
  const FirstCutRecord* known = nullptr;
  if (second && firstCut_ && firstCut_->Cut.K == first.K && firstCut_->Cut.Mode == first.Mode &&
      firstCut_->Cut.Seed == first.Seed)
    known = firstCut_.get();
  sim::Platform p(Config(), known ? known->Frozen : base_);
  auto checkMachine = [&](const char* when) {
    if (!p.HasMachine()) return;
    for (const auto& m : p.MemoryFaults()) {
      std::ostringstream s;
      s << when << ": memory fault at 0x" << std::hex << m.Address;
      fail.push_back(s.str());
    }
  };
  // What the last look found unlinked: offsets that a torn link names.
  std::vector<std::uint64_t> unlinked;
  std::uint64_t usedEnd = 0, guidCount = 0;
  // One look at the store: the independent reader over the flash and the
  // driver through its services must agree with each other and with e.
  auto check = [&](const Expect& e, const std::string& when) -> VarMap {
    if (p.LastStatus() != EFI_SUCCESS) {
      fail.push_back(when + ": start-up answers " + std::to_string(p.LastStatus()));
      return e.Fixed;
    }
    StoreView view = ReadStore(p.Flash().Bytes(), 0, work_.TwoAreas, work_.AreaSize, work_.AreaSize);
    unlinked = view.UnlinkedTargets;
    usedEnd = view.UsedEnd;
    guidCount = view.GuidCount;
    const VarMap records = view.Variables;
    if (work_.Defaults) view.Variables = WithStandardDefaults(records, &view.Problems);
    if (view.Chosen < 0) fail.push_back(when + ": no usable area on the flash");
    for (const auto& pr : view.Problems) fail.push_back(when + ": reader: " + pr);
    VarMap driver = ReadDriver(p, &fail);
    if (!(driver == view.Variables))
      fail.push_back(when + ": the driver serves\n" + Describe(driver) + "but the flash holds\n" + Describe(view.Variables));
    Compare(view.Variables, e, allowLoss, when + " (flash)", &fail, nullptr, defaults_);
    const StoreView strict =
        ReadStore(p.Flash().Bytes(), 0, work_.TwoAreas, work_.AreaSize, work_.AreaSize, NextRule::Strict);
    if (!(strict.Variables == records) && !res.StrictRuleNote) {
      std::vector<std::string> diff;
      Compare(strict.Variables, Expect{records, {}}, false, when, &diff, nullptr);
      std::string note;
      for (const auto& d : diff) note += d + "; ";
      res.StrictRuleNote = note;
    }
    std::vector<VarKey> lost;
    VarMap resolved = Compare(driver, e, allowLoss, when + " (driver)", &fail, &lost, defaults_);
    for (const VarKey& k : lost) res.Lost.push_back(Describe(k));
    return resolved;
  };
  auto boot = [&]() {
    checkMachine("before a boot");
    p.Boot(kDriver);
    ++res.Boots;
  };

  VarMap model = baseline_;
  Expect e;
  const std::size_t inFlight = StepAt(first.K);
  const char* imageDir = std::getenv("POWERCUT_IMAGE_DIR");
  Bytes frozen;
  if (known) {
    fail = known->Failures;
    e = known->Before;
    res.Struck = true;
    if (imageDir) frozen = known->Frozen;
  } else {
    p.Flash().ArmPowerCut({first.K, first.Mode, first.Seed});
    boot();
    if (p.LastStatus() != EFI_SUCCESS && !p.Flash().PowerLost())
      fail.push_back("boot before the cut answers " + std::to_string(p.LastStatus()));
    for (std::size_t i = 0; i < work_.Steps.size() && !p.Flash().PowerLost() && p.LastStatus() == EFI_SUCCESS; ++i) {
      const Step& s = work_.Steps[i];
      const sim::CommReply r = Send(p, s);
      if (p.Flash().PowerLost()) {
        const VarKey key{s.Name, s.Guid};
        VarMap after = model;
        ApplyStep(s, &after, defaults_);
        e.Choices.push_back({key, {Lookup(model, key), Lookup(after, key)}});
        if (i != inFlight) fail.push_back("the cut struck step " + std::to_string(i) + ", the clean run put it in step " + std::to_string(inFlight));
        break;
      }
      if (r.Status != EFI_SUCCESS) fail.push_back("step " + std::to_string(i) + " answers " + std::to_string(r.Status) + " before the cut");
      ApplyStep(s, &model, defaults_);
    }
    if (!p.Flash().PowerLost()) {
      fail.push_back(where + ": the cut did not strike");
      return res;
    }
    res.Struck = true;
    checkMachine("after the cut");
    e.Fixed = model;
    auto record = std::make_unique<FirstCutRecord>();
    record->Cut = first;
    record->Frozen = p.Flash().Snapshot();
    record->Before = e;
    record->Failures = fail;
    for (const auto& v : p.Flash().Violations()) record->Failures.push_back("flash contract: " + sim::DescribeViolation(v));
    // Kept only when failing cases are to leave their images behind.
    if (imageDir) frozen = record->Frozen;
    firstCut_ = std::move(record);
  }

  // The recovery: the next boot and the first write on it.
  const Step probe1{StepKind::Set, u"CutProbe", kProbeGuid, 0x07, Pattern(24, static_cast<std::uint8_t>(first.K))};
  // A link torn to a further offset must never be followed, however the
  // store grows: when the last look found a Next that names an offset no
  // record fills yet, updates of the probe variable are steered so that one
  // of them starts exactly there (a filler first, then the record), and the
  // store is looked at again after a boot.
  auto chase = [&](VarMap* model) {
    std::uint64_t target = ~0ull;
    for (const std::uint64_t t : unlinked)
      if (t >= usedEnd && t < target) target = t;
    const std::uint64_t gap = target - usedEnd;
    const std::uint64_t room = work_.AreaSize - 16 * (guidCount + 1) - 10;
    if (target == ~0ull || (gap != 0 && gap < 11) || target + 11 > room || !model->count({probe1.Name, probe1.Guid}))
      return;
    std::vector<Step> steps;
    if (gap != 0) steps.push_back({StepKind::Set, probe1.Name, probe1.Guid, 0x07, Pattern(gap - 10, 0xA1)});
    steps.push_back({StepKind::Set, probe1.Name, probe1.Guid, 0x07, Pattern(1, 0xA2)});
    for (const Step& s : steps) {
      const sim::CommReply r = Send(p, s);
      if (r.Status != EFI_SUCCESS) fail.push_back("an update steered onto a torn link answers " + std::to_string(r.Status));
      else ApplyStep(s, model, defaults_);
    }
    boot();
    *model = check(Expect{*model, {}}, "boot after updates steered onto a torn link's offset");
  };
  // Armed once the part has power again (power-on drops an armed cut).
  if (second)
    p.SetBeforeEntry([c = *second](sim::Platform& q) { q.Flash().ArmPowerCut({c.K, c.Mode, c.Seed}); });
  const std::uint64_t mutBefore = p.Flash().MutationCount();
  boot();
  p.SetBeforeEntry(nullptr);
  if (!p.Flash().PowerLost()) {
    model = check(e, "first boot after the cut");
    e = Expect{model, {}};
    const sim::CommReply r = Send(p, probe1);
    if (!p.Flash().PowerLost() && r.Status != EFI_SUCCESS)
      fail.push_back("the first write after the cut answers " + std::to_string(r.Status));
  }
  res.RecoveryMutations = p.Flash().MutationCount() - mutBefore;
  if (second) {
    if (!p.Flash().PowerLost()) {
      fail.push_back(where + ": the second cut did not strike");
      return res;
    }
    e.Choices.push_back({VarKey{probe1.Name, probe1.Guid}, {std::nullopt, VarValue{0x07, probe1.Data}}});
    boot();
    model = check(e, "boot after the second cut");
  } else {
    ApplyStep(probe1, &e.Fixed, defaults_);
    boot();
    model = check(e, "boot after the first write");
    chase(&model);
  }
  // The store still takes writes, and a further boot reads them (after a
  // single cut the first write and the boot behind it have shown that).
  const Step probe2{StepKind::Set, u"CutProbe2", kProbeGuid, 0x03, Pattern(40, 0x5A)};
  if (second && p.LastStatus() == EFI_SUCCESS) {
    const sim::CommReply r = Send(p, probe2);
    if (r.Status != EFI_SUCCESS) fail.push_back("a write after recovery answers " + std::to_string(r.Status));
    else ApplyStep(probe2, &model, defaults_);
    boot();
    model = check(Expect{model, {}}, "final boot");
    chase(&model);
  }
  checkMachine("at the end");
  for (const auto& v : p.Flash().Violations()) fail.push_back("flash contract: " + sim::DescribeViolation(v));

  if (!fail.empty()) {
    fail.insert(fail.begin(), "case " + where + " (step " + std::to_string(inFlight) + " of " +
                                  std::to_string(work_.Steps.size()) + "); re-run alone with POWERCUT_CASE=" + where);
    if (const char* dir = imageDir) {
      std::string name = where;
      for (char& c : name)
        if (c == ':' || c == '/') c = '_';
      sim::WriteFlashImageFile(std::string(dir) + "/" + name + ".cut.bin", frozen);
      sim::WriteFlashImageFile(std::string(dir) + "/" + name + ".final.bin", p.Flash().Bytes());
      fail.push_back("flash images written to " + std::string(dir) + "/" + name + ".{cut,final}.bin");
    }
  }
  return res;
}

CaseRecord DriverCutRunner::RunFault(const sim::FlashFault& fault, bool* struck) const {
  CaseRecord res;
  std::vector<std::string>& fail = res.Failures;
  sim::Platform p(Config(), base_);
  p.Boot(kDriver);
  ++res.Boots;
  if (p.LastStatus() != EFI_SUCCESS) fail.push_back("boot answers " + std::to_string(p.LastStatus()));
  p.Flash().ArmFault(fault);
  VarMap model = baseline_;
  // What the requests answered with success wrote; model follows what the
  // running driver shows, which a refused request may have changed too (a
  // write whose bytes all landed before the device reported a failure).
  VarMap acknowledged = baseline_;
  bool failedOnce = false;
  for (std::size_t i = 0; i < work_.Steps.size(); ++i) {
    const Step& s = work_.Steps[i];
    const VarKey key{s.Name, s.Guid};
    const sim::CommReply r = Send(p, s);
    CheckCopies(p, "step " + std::to_string(i) + " answered " + std::to_string(r.Status), &fail);
    if (r.Status == EFI_SUCCESS) {
      ApplyStep(s, &model, defaults_);
      ApplyStep(s, &acknowledged, defaults_);
      continue;
    }
    // An earlier refused creation leaves nothing to delete (or only the
    // default, which a deletion cannot remove).
    const auto d = defaults_.find(key);
    const bool onlyDefault = d != defaults_.end() && Lookup(model, key) == d->second;
    if (r.Status == EFI_NOT_FOUND && s.Kind == StepKind::Delete && (!model.count(key) || onlyDefault)) continue;
    if (!fault.Persistent && failedOnce)
      fail.push_back("step " + std::to_string(i) + " answers " + std::to_string(r.Status) + " after a single failure");
    failedOnce = true;
    // A refused request leaves the old value or, repaired behind it, the new.
    VarMap after = model;
    ApplyStep(s, &after, defaults_);
    std::vector<std::string> f;
    const VarMap seen = ReadDriver(p, &f);
    fail.insert(fail.end(), f.begin(), f.end());
    model = Compare(seen, Expect{model, {{key, {Lookup(model, key), Lookup(after, key)}}}}, false,
                    "after step " + std::to_string(i) + " answered " + std::to_string(r.Status), &fail, nullptr);
  }
  *struck = p.Flash().FaultsInjected() > 0;
  std::vector<std::string> f;
  const VarMap running = ReadDriver(p, &f);
  Compare(running, Expect{model, {}}, false, "the running driver at the end", &fail, nullptr);
  // Under a flash that keeps failing with nothing of a failing operation
  // landing, no refused request can have landed: the driver shows exactly
  // what was acknowledged.
  if (fault.Persistent && fault.Partial == sim::FaultPartial::None)
    Compare(running, Expect{acknowledged, {}}, false, "the running driver, acknowledged only", &fail, nullptr);
  p.Flash().ClearFault();
  for (const auto& m : p.MemoryFaults()) fail.push_back("memory fault at " + std::to_string(m.Address));
  p.Boot(kDriver);
  ++res.Boots;
  if (p.LastStatus() != EFI_SUCCESS) fail.push_back("reboot answers " + std::to_string(p.LastStatus()));
  const VarMap rebooted = ReadDriver(p, &f);
  fail.insert(fail.end(), f.begin(), f.end());
  // Everything the running driver showed stays, and nothing else: a refused
  // request shows nothing of itself, on a single area under a flash that
  // keeps failing too.
  Compare(rebooted, Expect{running, {}}, false, "the reboot", &fail, nullptr);
  StoreView view = ReadStore(p.Flash().Bytes(), 0, work_.TwoAreas, work_.AreaSize, work_.AreaSize);
  if (work_.Defaults) view.Variables = WithStandardDefaults(view.Variables, &view.Problems);
  for (const auto& pr : view.Problems) fail.push_back("reader: " + pr);
  Compare(view.Variables, Expect{rebooted, {}}, false, "the flash after the reboot", &fail, nullptr);
  // And the store takes writes again.
  const Step probe{StepKind::Set, u"FaultProbe", kProbeGuid, 0x07, Pattern(16, 0x3C)};
  if (Send(p, probe).Status != EFI_SUCCESS) fail.push_back("a write after the reboot fails");
  for (const auto& m : p.MemoryFaults()) fail.push_back("memory fault at " + std::to_string(m.Address));
  for (const auto& v : p.Flash().Violations()) fail.push_back("flash contract: " + sim::DescribeViolation(v));
  return res;
}

// --- Workloads -------------------------------------------------------------------

Workload MixedWorkload(bool twoAreas) {
  Workload w{twoAreas ? "Mixed2" : "Mixed1", twoAreas, 0x10000, {}};
  auto set = [&](std::u16string n, EFI_GUID g, std::uint32_t a, Bytes d) { w.Steps.push_back({StepKind::Set, n, g, a, d}); };
  set(u"Alpha", kVendorA, 0x07, {1, 2, 3});                // a new GUID
  set(u"Boot0001", kGlobal, 0x07, Pattern(20, 1));         // the GUID the table holds already
  set(u"\u03A9mega", kVendorA, 0x03, Pattern(8, 2));       // a UCS-2 name
  set(u"Alpha", kVendorA, 0x07, {4, 5, 6});                // same size
  set(u"Alpha", kVendorA, 0x07, Pattern(10, 3));           // another size
  w.Steps.push_back({StepKind::Append, u"Log", kVendorB, 0x07, Pattern(6, 4)});  // append creates
  w.Steps.push_back({StepKind::Append, u"Log", kVendorB, 0x07, Pattern(9, 5)});
  set(u"Big", kVendorB, 0x07, Pattern(3000, 6));           // a large variable
  w.Steps.push_back({StepKind::Delete, u"\u03A9mega", kVendorA, 0x03, {}});
  set(u"\u03A9mega", kVendorA, 0x03, Pattern(12, 7));      // created again
  set(u"Big", kVendorB, 0x07, Pattern(2000, 8));           // shrinks
  w.Steps.push_back({StepKind::Delete, u"Boot0001", kGlobal, 0x07, {}});
  set(u"\u540D\u524D", kVendorB, 0x07, {9});               // UCS-2, above 255
  w.Steps.push_back({StepKind::Append, u"Log", kVendorB, 0x07, Pattern(3, 10)});
  set(u"Boot0001", kGlobal, 0x07, Pattern(22, 11));
  // Variables the standard defaults image holds: a write overrides the
  // default, a deletion brings it back, a write of the default's own bytes
  // changes nothing.
  w.Defaults = true;
  set(u"Timeout", kGlobal, 0x07, {0x0A, 0x00});
  set(u"Timeout", kGlobal, 0x07, {0x0B, 0x00});
  set(u"PlatformLang", kGlobal, 0x07, {'f', 'r', '-', 'F', 'R', 0});
  w.Steps.push_back({StepKind::Delete, u"Timeout", kGlobal, 0x07, {}});
  set(u"Lang", kGlobal, 0x07, {'e', 'n', 'g', 0});
  w.Steps.push_back({StepKind::Delete, u"PlatformLang", kGlobal, 0x07, {}});
  set(u"Timeout", kGlobal, 0x07, {0x0C, 0x00});
  return w;
}

Workload ReclaimWorkload(bool twoAreas, int rounds) {
  Workload w{twoAreas ? "Reclaim2" : "Reclaim1", twoAreas, 0x10000, {}};
  w.Compacts = true;
  // Each round rewrites one of three variables of about 1.7 KiB; 64 KiB fill
  // after some 35 rounds, so 80 rounds reclaim twice (switching areas and
  // back) and 150 rounds four times.
  for (int i = 0; i < rounds; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    const std::u16string name = i % 3 == 0 ? u"Slot\u0101" : (i % 3 == 1 ? u"SlotB" : u"SlotC");
    w.Steps.push_back({StepKind::Set, name, i % 2 ? kVendorA : kVendorB, 0x07, Pattern(1500 + (i % 5) * 100, n)});
    if (i % 10 == 4) w.Steps.push_back({StepKind::Append, u"Journal", kVendorA, 0x07, Pattern(16, n)});
    if (i % 30 == 29) w.Steps.push_back({StepKind::Delete, u"Journal", kVendorA, 0x07, {}});
    if (i % 25 == 12) w.Steps.push_back({StepKind::Set, u"Tmp", kVendorB, 0x03, Pattern(5, n)});
    if (i % 25 == 20) w.Steps.push_back({StepKind::Delete, u"Tmp", kVendorB, 0x03, {}});
    // A default overridden and brought back across the compactions.
    if (i % 20 == 7) w.Steps.push_back({StepKind::Set, u"Timeout", kGlobal, 0x07, {n, 0x00}});
    if (i % 20 == 15) w.Steps.push_back({StepKind::Delete, u"Timeout", kGlobal, 0x07, {}});
  }
  w.Defaults = true;
  return w;
}

Workload BigVariableWorkload(bool twoAreas) {
  Workload w{twoAreas ? "Big2" : "Big1", twoAreas, 0x10000, {}};
  w.Compacts = true;
  for (int i = 0; i < 24; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    w.Steps.push_back({StepKind::Set, u"Large", kVendorB, 0x07, Pattern(8000 + (i % 4) * 3000, n)});
    if (i % 6 == 5) w.Steps.push_back({StepKind::Set, u"Small", kVendorA, 0x07, Pattern(4, n)});
  }
  return w;
}

}  // namespace powercut
