// `import FILE`: the file's store handed to the driver as the boot phase's
// store HOB (in several boots ahead of the session's own when it is larger
// than one HOB; store_import.h reads and cuts it), then the authenticated
// variables carried over and every variable of the file read back.
#include <algorithm>
#include <sstream>

#include "tools/smmvar/commands/command_table.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/import_keys.h"
#include "tools/smmvar/session.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_import.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

// A variable of the file as the answers give it: name, GUID, namespace and
// attributes as a number and as names.
nlohmann::json VariableJson(const SourceVariable& v) {
  nlohmann::json j;
  SetVariableJson(&j, v.Name, v.Guid);
  SetAttributesJson(&j, v.Attributes);
  return j;
}

// After the last boot: the authenticated variables carried over, then each
// variable of the file read back and compared; the answer lists what came
// over (and how) and what did not, and why. When anything of the file (a
// variable passed over included) did not come over, the outcome is Partial:
// JSON status EFI_ABORTED, outcome "partial", with "complete" false, the text's last line counting
// what was left; the run still saves what came over.
// imageAsRead (the target before the import) tells the variables it already
// held with the file's value from those the import brought.
Outcome FinishImport(Machine& machine, const std::string& sourcePath, const BootPhaseStoreFile& store,
                     std::span<const std::uint8_t> imageAsRead) {
  // What the target held before: read from the image's store, as it was.
  const std::uint64_t heldAt = CurrentAreaOffset(imageAsRead, machine.Layout());
  const std::span<const std::uint8_t> heldBytes = imageAsRead.subspan(heldAt, machine.Layout().AreaSize);
  const StoreView held = ReadArea(heldBytes).Store;
  auto heldBefore = [&](const SourceVariable& v) {
    const RecordView* head = held.FindLive(v.Name, v.Guid);
    if (head == nullptr || head->Attributes != v.Attributes) return false;
    const std::span<const std::uint8_t> data = held.CurrentData(heldBytes, *head);
    return std::equal(data.begin(), data.end(), v.Data.begin(), v.Data.end());
  };
  const KeyImport keys = CarryAuthenticatedVariables(machine, store);
  Outcome o;
  nlohmann::json imported = nlohmann::json::array();
  nlohmann::json left = nlohmann::json::array();
  std::ostringstream in, out;
  std::size_t inCount = 0, outCount = 0;
  for (std::size_t i = 0; i < store.Variables.size(); ++i) {
    const SourceVariable& v = store.Variables[i];
    const auto carried = keys.Variables.find(i);
    const CarriedVariable* c = carried == keys.Variables.end() ? nullptr : &carried->second;
    const VariableRead r = machine.Get(v.Name, v.Guid);
    const bool same = r.Status == EFI_SUCCESS && r.Attributes == v.Attributes && r.Data == v.Data;
    nlohmann::json entry = VariableJson(v);
    entry["size"] = v.Data.size();
    const std::string line = "  " + NameForPeople(v.Name) + "  " + FormatGuid(v.Guid) + "  " +
                             FormatAttributes(v.Attributes) + "  " + std::to_string(v.Data.size()) +
                             (v.Data.size() == 1 ? " byte" : " bytes");
    if (same) {
      const bool written = c != nullptr && !c->Way.empty();
      const bool already = !written && heldBefore(v);
      entry["carried_by"] = written ? c->Way : already ? "already held by the target" : "the driver's boot-phase import";
      if (written && c->Way.find("key pair") != std::string::npos) entry["signer_sha256"] = keys.SignerSha256;
      imported.push_back(entry);
      in << line << (written ? ": " + c->Way : already ? ": already held by the target, unchanged" : std::string())
         << "\n";
      ++inCount;
      continue;
    }
    std::string why;
    if (v.TooLargeForHob) {
      why = "its record takes " + std::to_string(v.RecordSize) + " bytes, more than one boot-phase HOB carries (" +
            std::to_string(kMaxHobData) + " with the store header): not handed to the driver";
    } else if (c != nullptr && !c->Reason.empty()) {
      why = c->Reason;
    } else if (r.Status == EFI_SUCCESS) {
      why = "the store holds another value (" + FormatAttributes(r.Attributes) + ", " +
            std::to_string(r.Data.size()) + " bytes)";
    } else {
      why = "the driver's write path refused it (" + StatusName(r.Status) + " on reading it back)";
    }
    entry["reason"] = why;
    if (c != nullptr && c->Status != EFI_NOT_STARTED) entry["write_status"] = StatusName(c->Status);
    left.push_back(entry);
    out << line << ": " << why << "\n";
    ++outCount;
  }
  std::ostringstream text;
  text << "imported " << sourcePath << ": " << store.Variables.size() << " variables in "
       << (store.Authenticated ? "an authenticated" : "a plain") << " store"
       << (store.InVolume ? " inside the firmware volume at " + Hex(store.VolumeOffset) : std::string()) << " at "
       << Hex(store.StoreOffset);
  if (store.HobStores.size() > 1)
    text << ", handed to the driver in " << store.HobStores.size() << " boots (one HOB of whole records each)";
  text << "\n";
  text << "brought over (" << inCount << "):\n" << in.str();
  if (outCount != 0) text << "not brought over (" << outCount << "):\n" << out.str();
  nlohmann::json passedOver = nlohmann::json::array();
  if (!store.InTransition.empty()) text << "passed over (" << store.InTransition.size() << "):\n";
  for (const SourceVariable& v : store.InTransition) {
    const std::string why =
        "its only record is marked in transition to deletion (state 0x3E, as an interrupted update leaves it); "
        "the replay takes added records (0x3F) only";
    nlohmann::json entry = VariableJson(v);
    entry["reason"] = why;
    passedOver.push_back(entry);
    text << "  " << NameForPeople(v.Name) << "  " << FormatGuid(v.Guid) << "  " << FormatAttributes(v.Attributes) << ": "
         << why << "\n";
  }
  if (!store.WalkStop.empty())
    text << "the walk of the file's store stopped at " << Hex(store.WalkStoppedAt) << ": " << store.WalkStop << "; the "
         << store.BytesBehindStop << " bytes behind it that are not erased were not read, and no variable there "
         << "was brought over\n";
  auto mode = [](const std::optional<std::uint8_t>& m) {
    return m ? nlohmann::json(*m) : nlohmann::json(nullptr);
  };
  if (keys.SetupModeBefore != keys.SetupModeAfter && keys.SetupModeAfter == 0)
    text << "Secure Boot: the target was in Setup mode; with the file's keys enrolled, the PK last, it is in User "
            "mode now (SetupMode 0)\n";
  if (!keys.SignerSha256.empty())
    text << "signer of the private time-based variables: \"" << keys.SignerSubject << "\", certificate SHA-256 "
         << keys.SignerSha256 << "; its private key was discarded\n";
  // Anything of the file left behind makes the import one done in part, so
  // that a script reading the exit status or "status" alone does not take it
  // for a whole one; what came over is kept all the same.
  const std::size_t total = store.Variables.size() + store.InTransition.size();
  const std::size_t missing = outCount + store.InTransition.size();
  o.Partial = missing != 0 || !store.WalkStop.empty();
  if (missing == 0 && o.Partial) {
    text << "the " << total << " variables read were brought over, but the walk stopped before the store's end\n";
  } else if (o.Partial) {
    text << missing << " of " << total << " variables were not brought over\n";
  } else {
    text << "all " << total << " variables were brought over\n";
  }
  o.Text = text.str();
  o.Json = {{"command", "import"},
            {"status", StatusName(o.Partial ? EFI_ABORTED : EFI_SUCCESS)},
            {"complete", !o.Partial},
            {"variables", total},
            {"not_brought_over", missing},
            {"source", sourcePath},
            {"format", store.Authenticated ? "authenticated" : "plain"},
            {"in_volume", store.InVolume},
            {"volume_offset", store.InVolume ? nlohmann::json(store.VolumeOffset) : nlohmann::json(nullptr)},
            {"store_offset", store.StoreOffset},
            {"boots", store.HobStores.size()},
            {"target_had_pk", keys.TargetHadPlatformKey},
            {"setup_mode_before", mode(keys.SetupModeBefore)},
            {"setup_mode_after", mode(keys.SetupModeAfter)},
            {"imported", imported},
            {"not_imported", left},
            {"passed_over", passedOver},
            {"walk_stopped", store.WalkStop.empty()
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json{{"offset", store.WalkStoppedAt},
                                                  {"reason", store.WalkStop},
                                                  {"bytes_behind", store.BytesBehindStop}}}};
  if (o.Partial) {
    const std::string last = text.str().substr(text.str().rfind('\n', text.str().size() - 2) + 1);
    o.Json["error"] = last.substr(0, last.size() - 1);
  }
  if (!keys.SignerSha256.empty())
    o.Json["one_off_signer"] = {{"subject", keys.SignerSubject},
                                {"certificate_sha256", keys.SignerSha256},
                                {"private_key", "discarded"}};
  return o;
}


class ImportCommand : public Command {
 public:
  bool Writes(const Request& r) const override { return !r.DryRun; }

  // A store larger than one HOB goes over in several boots, each over the
  // flash the previous one left; the session's boot takes the last part.
  std::optional<int> BeforeBoot(Session& session, const Request& r) override {
    const Options& g = session.Global();
    std::vector<std::uint8_t> source;
    std::string why;
    if (!ReadBoundedFile(r.FilePath, kMaxImageSize, &source, &why)) return session.StopFile(r.FilePath + ": " + why);
    if (!ReadBootPhaseStoreFile(source, &store_, &why))
      return session.Stop(kExitImage, EFI_VOLUME_CORRUPTED, r.FilePath + ": " + why);
    const std::size_t boots = store_.HobStores.size();
    if (boots > 1 && (g.Faults.CutPowerAfter || g.Faults.FailFlashOp))
      return session.Stop(kExitUsage, EFI_INVALID_PARAMETER,
                          "this import takes " + std::to_string(boots) +
                              " boots (its store is larger than one HOB); a power cut or flash fault applies to one "
                              "boot");
    std::vector<std::uint8_t> flash = session.ImageAsRead();
    for (std::size_t part = 0; part + 1 < boots; ++part) {
      BootPlan early = session.PlanOver(flash);
      early.ExtraHobs.push_back(BootPhaseStoreHob(store_, part));
      Machine m(std::move(early), session.Driver());
      const EFI_STATUS boot = m.Boot();
      if (EFI_ERROR(boot))
        return session.Stop(kExitBootFailed, boot,
                            "the driver's start-up with part " + std::to_string(part + 1) + " of " +
                                std::to_string(boots) + " of the import failed: " + StatusExplanation(boot) +
                                "; nothing was saved");
      if (std::string v = m.FlashViolations(); !v.empty())
        PrintError("warning: the flash saw contract violations in boot " + std::to_string(part + 1) + ":\n" + v);
      flash.assign(m.Flash().begin(), m.Flash().end());
    }
    session.BootOver(std::move(flash));
    if (boots != 0) session.AddBootHob(BootPhaseStoreHob(store_, boots - 1));
    return std::nullopt;
  }

  Outcome Run(Session& session, const Request& r) override {
    return FinishImport(session.Booted(), r.FilePath, store_, session.ImageAsRead());
  }

 private:
  BootPhaseStoreFile store_;
};

}  // namespace

std::unique_ptr<Command> MakeImportCommand() { return std::make_unique<ImportCommand>(); }

}  // namespace smmvar
