// One run of the tool over its image, the work every command that boots
// shares: the image opened and locked for the whole run and checked (its
// size, a store area cut off, the layout asked for), the board booted over
// it (refusing a write that would lose variables the driver does not serve,
// taken to runtime with --runtime), the requests run in turn, and the flash
// saved back.
//
// The batch's policy lives here too: a failing line, or a termination
// signal between two requests, stops the run; the writes acknowledged before
// it are kept (none with --all-or-nothing) and the answer says which. A
// power cut saves what the flash held when the run may write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "tools/smmvar/command_line.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/image_file.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

class Command;

class Session {
 public:
  Session(const Invocation& invocation, const sim::DriverImage& driver);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens, boots, runs every request and saves: the run's exit status.
  int Run();

  // --- For the commands -------------------------------------------------------------
  const Options& Global() const { return inv_.Global; }
  const sim::DriverImage& Driver() const { return driver_; }
  ImageFile& Image() { return file_; }
  // The image as read, before any boot.
  const std::vector<std::uint8_t>& ImageAsRead() const { return file_.Bytes(); }
  const FlashLayout& Layout() const { return layout_; }
  // A boot plan over these bytes with the run's layout, defaults and
  // configuration (no faults): for a boot ahead of the session's own.
  BootPlan PlanOver(std::vector<std::uint8_t> image) const;
  // Before the session's boot: the flash it boots over, and a HOB more.
  void BootOver(std::vector<std::uint8_t> image) { bootImage_ = std::move(image); }
  void AddBootHob(sim::GuidHob hob) { bootHobs_.push_back(std::move(hob)); }
  // Saves the flash to the image (the mount saves each acknowledged write).
  std::optional<ImageFile::Failure> Save(std::span<const std::uint8_t> flash) { return file_.Save(flash); }
  Machine& Booted() { return *machine_; }

  // A failure that is not a request's answer: said on standard error (and
  // answered in JSON); the exit code.
  int Stop(int exitCode, EFI_STATUS status, const std::string& why) const;
  // A problem with a file, not an answer of the driver.
  int StopFile(const std::string& why, EFI_STATUS status = EFI_ACCESS_DENIED) const;
  int StopFile(const ImageFile::Failure& f) const { return StopFile(f.Message, f.Status); }

 private:
  // The command that runs a request, made once for the run.
  Command& CommandFor(CommandKind kind);
  std::optional<int> Open();
  std::optional<int> Boot();
  int RunRequests();
  // The power cut struck: the image holds what the flash held (when the run
  // may write); the exit code.
  int FinishPowerCut(const std::string& during);
  // What a batch stopped before its end keeps; false (with *failure) when
  // the image could not be written.
  bool KeepAcknowledged(const std::string& stoppedAt, nlohmann::json* answer, std::string* failure);

  const Invocation& inv_;
  const sim::DriverImage& driver_;
  std::map<CommandKind, std::unique_ptr<Command>> commands_;
  ImageFile file_;
  FlashLayout layout_;
  bool saves_ = false;  // the run may write the image (or created it)
  std::vector<std::uint8_t> bootImage_;
  std::vector<sim::GuidHob> bootHobs_;
  std::unique_ptr<Machine> machine_;
  // What every JSON answer carries besides its own: the variables the image
  // holds that the driver does not serve, and the area note.
  nlohmann::json unserved_;
  nlohmann::json areaNote_;
  // The flash after the last acknowledged write, and the batch lines whose
  // writes it holds.
  std::vector<std::uint8_t> acknowledged_;
  std::vector<int> savedLines_;
};

}  // namespace smmvar
