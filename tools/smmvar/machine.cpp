/*
 * Turns a boot plan into a simulated platform and relays variable requests to it. The constructor
 * lays out memory and flash from the image, builds the platform and then the client over it, and
 * arms the planned faults before Boot can run. Variable requests go through client_, and the
 * results keep whether the driver answered apart from the status it gave. The flash queries read
 * the same platform directly, without asking the driver.
 */
#include "tools/smmvar/machine.h"

#include <algorithm>

#include "sim/peers/firmware_volume_service.h"

namespace smmvar {

namespace {

sim::PlatformConfig ConfigFor(const BootPlan& plan) {
  sim::PlatformConfig config;
  const std::uint64_t base = FlashBaseFor(plan.Image.size());
  const std::uint64_t area = plan.Layout.AreaSize;
  config.FlashBase = base;
  config.FlashSize = plan.Image.size();
  config.Store.MainAreaAddress = base + plan.Layout.MainOffset;
  // Tests whether an offset is present, not its value: a backup at offset 0 still gets the address
  // base, while a single-area layout gets 0.
  config.Store.BackupAreaAddress = plan.Layout.BackupOffset ? base + *plan.Layout.BackupOffset : 0;
  config.Store.AreaSize = static_cast<std::uint32_t>(area);
  config.Store.ConfigFlags = plan.ConfigFlags;
  // The shadow, the scratch buffers and the boot-time half's image all scale
  // with the area.
  config.SmramSize = std::max<std::uint64_t>(32 * sim::kMiB, 6 * area + 16 * sim::kMiB);
  // The 32 MiB floor holds here until the area passes 4 MiB; an 8 MiB area gives 4 * 8 + 16 = 48
  // MiB, and 6 * 8 + 16 = 64 MiB of SMRAM above.
  config.BootMemorySize = std::max<std::uint64_t>(32 * sim::kMiB, 4 * area + 16 * sim::kMiB);
  config.FirmwareVolumes.push_back(sim::DefaultsVolume(plan.DefaultsFile));
  config.ExtraHobs = plan.ExtraHobs;
  return config;
}

}  // namespace

// The body and the platform use plan_, since the parameter has been moved from by then.
Machine::Machine(BootPlan plan, const sim::DriverImage& driver) : plan_(std::move(plan)), driver_(driver) {
  platform_ = std::make_unique<sim::Platform>(ConfigFor(plan_), plan_.Image);
  client_ = std::make_unique<sim::CommClient>(*platform_);
  sim::NorFlash& flash = platform_->Flash();
  const FaultPlan& f = plan_.Faults;
  if (f.CutPowerAfter) {
    sim::PowerCut cut;
    cut.Seed = f.Seed;
    // With CutPowerAfter = 3, a torn cut hits mutation 4, the one after the three that completed;
    // a clean cut falls right after mutation 3.
    if (f.TornCut) {
      cut.Mode = sim::CutMode::Torn;
      cut.AtMutation = *f.CutPowerAfter + 1;
    } else if (*f.CutPowerAfter == 0) {
      // At 0 no mutation has completed that the cut could follow, so it goes before mutation 1
      // instead.
      cut.Mode = sim::CutMode::Before;
      cut.AtMutation = 1;
    } else {
      cut.Mode = sim::CutMode::After;
      cut.AtMutation = *f.CutPowerAfter;
    }
    flash.ArmPowerCut(cut);
  }
  // Independent of the power cut, so one run can have both armed; FailFlashOp already counts from
  // 1 and needs no shift.
  if (f.FailFlashOp) {
    sim::FlashFault fault;
    fault.Kinds = sim::kMutatingOps;
    fault.Nth = *f.FailFlashOp;
    fault.Seed = f.Seed;
    flash.ArmFault(fault);
  }
}

Machine::~Machine() {
  client_.reset();
  platform_.reset();
}

EFI_STATUS Machine::Boot() { return platform_->Boot(driver_); }

VariableRead Machine::Get(const std::u16string& name, const EFI_GUID& guid) {
  VariableRead out;
  // Ask for the size first; then read exactly that much (and again if the
  // variable grew in between, which one caller at a time cannot cause).
  std::uint64_t offer = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sim::CommReply r = client_->GetVariable(name, guid, &out.Attributes, &out.Data, offer);
    out.Answered = r.Answered;
    out.Status = r.Status;
    // A 10-byte variable answers the offer of 0 with EFI_BUFFER_TOO_SMALL and Size 10, and the
    // second pass offers 10. A size no larger than the offer ends the loop, as asking again would
    // gain nothing.
    if (!r.Answered || r.Status != EFI_BUFFER_TOO_SMALL || r.Size <= offer) break;
    offer = r.Size;
  }
  if (out.Status == EFI_SUCCESS && offer == 0) out.Data.clear();
  return out;
}

NextName Machine::Next(std::u16string* name, EFI_GUID* guid) {
  NextName out;
  // Unlike Get, this starts with real room, so a second request is made only when more is needed:
  // a reported 600 bytes leads to a retry with 600. After three tries the last status stands.
  std::uint64_t area = 512;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sim::CommReply r = client_->GetNextVariableName(name, guid, area);
    out.Answered = r.Answered;
    out.Status = r.Status;
    if (!r.Answered || r.Status != EFI_BUFFER_TOO_SMALL || r.Size <= area) break;
    area = r.Size;
  }
  return out;
}

sim::CommReply Machine::Set(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                            const std::vector<std::uint8_t>& data) {
  return client_->SetVariable(name, guid, attributes, data);
}

StorageInfo Machine::Query(std::uint32_t attributes) {
  StorageInfo out;
  sim::CommReply r =
      client_->QueryVariableInfo(attributes, &out.MaximumStorage, &out.RemainingStorage, &out.MaximumVariableSize);
  out.Answered = r.Answered;
  out.Status = r.Status;
  return out;
}

sim::CommReply Machine::EnterRuntime(std::string* failed) {
  failed->clear();
  if (EFI_ERROR(platform_->SignalReadyToLock())) *failed = "the SMM ready-to-lock event";
  // The empty() test comes first, so after a failure the later checked steps are not called and
  // *failed keeps the first one. Both exit-boot-services notifications are sent regardless.
  if (failed->empty() && EFI_ERROR(platform_->SignalEndOfPreBoot())) *failed = "the end of the pre-boot phase";
  platform_->SignalExitBootServices();
  if (failed->empty() && EFI_ERROR(platform_->InstallSetupLockProtocol()))
    *failed = "the exit-boot-services protocol";
  const sim::CommReply exited = client_->ExitBootServices();
  // As the boot-time half does before the OS runs: the NV lock's filter armed.
  if (exited.Answered && !EFI_ERROR(exited.Status) && failed->empty()) {
    const sim::CommReply armed = client_->EnableNvLock();
    if (!armed.Answered || EFI_ERROR(armed.Status)) *failed = "the NV lock's arming (command 6)";
  }
  // The arming's outcome shows only in *failed, while a refused exit notice shows in this reply.
  return exited;
}

bool Machine::PowerLost() const { return platform_->Flash().PowerLost(); }

std::uint64_t Machine::FlashOperations() const { return platform_->Flash().MutationCount(); }

std::uint64_t Machine::FlashErases() const { return platform_->Flash().Counters().TotalErases(); }

std::uint64_t Machine::FlashBytesProgrammed() const { return platform_->Flash().Counters().BytesProgrammed; }

sim::CommReply Machine::GetProperty(const std::u16string& name, const EFI_GUID& guid,
                                    sim::CommVariableProperty* property) {
  return client_->GetProperty(name, guid, property);
}

bool Machine::DumpPolicies(std::vector<sim::PolicySpec>* policies) {
  sim::PolicyClient policy(*platform_);
  std::vector<std::uint8_t> table;
  const sim::PolicyReply reply = policy.DumpAll(&table);
  // Returning before the decode leaves *policies untouched when the dump fails.
  if (!reply.Answered || EFI_ERROR(reply.Result)) return false;
  return sim::DecodePolicies(table, policies);
}

std::span<const std::uint8_t> Machine::Flash() const { return platform_->Flash().Bytes(); }

// The qualifier picks the free function; the bare name would find this member. The offset is
// worked out from the flash bytes on each call, so it follows a switch of areas.
std::uint64_t Machine::CurrentAreaOffset() const { return smmvar::CurrentAreaOffset(Flash(), plan_.Layout); }

// A view into the flash, not a copy: a span taken before a switch of areas still covers the old
// area.
std::span<const std::uint8_t> Machine::CurrentArea() const {
  return Flash().subspan(CurrentAreaOffset(), plan_.Layout.AreaSize);
}

std::string Machine::FlashViolations() const {
  const auto& v = platform_->Flash().Violations();
  if (v.empty()) return {};
  return sim::DescribeViolations(v);
}

}  // namespace smmvar
