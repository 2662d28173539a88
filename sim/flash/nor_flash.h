// The simulated NOR flash part that holds the non-volatile store.
//
// It behaves as the real part does where the driver can tell: reads return
// the array; programming only clears bits (new = old AND data); an erase sets
// whole 4 KiB blocks to 0xFF; programs and erases are refused unless writes
// are enabled. On top of that it is the instrument the tests, the power-cut
// harness and the benchmarks read: counters, an optional operation log, a
// time model, injected failures and power cuts.
//
// Numbering used by faults and cuts: an operation "reaches the array" when
// power is on, its size is not 0 and it passed the argument and write-enable
// checks. Mutations are the programs and erases that reach the array,
// numbered 1, 2, ... from the part's construction (`MutationCount`, and the
// `Mutation` field of the log). A fault plan or a power cut counts from the
// moment it is armed: 1 is the next matching operation, so on a part armed
// before its first operation the cut point k equals the logged mutation k of
// a clean run.
//
// After a power cut every device operation, reads included, fails with
// EFI_DEVICE_ERROR and changes nothing, until `PowerOn` or until a new part
// is built over the frozen array (`Snapshot`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine/saved_state.h"
#include "uefi/status.h"

namespace sim {

inline constexpr std::uint64_t kNorBlockSize = 4096;
inline constexpr std::uint64_t kDefaultFlashBase = 0xFF800000;

enum class FlashOp : std::uint8_t { Read, Program, Erase, EnableWrites, DisableWrites };
inline constexpr std::size_t kFlashOpKinds = 5;
const char* FlashOpName(FlashOp op);

// Sets of operation kinds, for fault plans.
using FlashOpMask = unsigned;
inline constexpr FlashOpMask FlashOpBit(FlashOp op) { return 1u << static_cast<unsigned>(op); }
inline constexpr FlashOpMask kMutatingOps = FlashOpBit(FlashOp::Program) | FlashOpBit(FlashOp::Erase);
inline constexpr FlashOpMask kAllFlashOps = (1u << kFlashOpKinds) - 1;

// Figures of a common 4 KiB-sector SPI NOR part. A program costs one page
// program per 256-byte page it touches, an erase one sector erase per block.
struct FlashTiming {
  std::uint64_t PageSize = 256;
  std::uint64_t PageProgramTypicalUs = 700;
  std::uint64_t PageProgramMaxUs = 3000;
  std::uint64_t BlockEraseTypicalUs = 45000;
  std::uint64_t BlockEraseMaxUs = 400000;
};

// Simulated flash time, typical and worst case.
struct FlashTime {
  std::uint64_t TypicalUs = 0;
  std::uint64_t MaxUs = 0;
  FlashTime& operator+=(const FlashTime& other) {
    TypicalUs += other.TypicalUs;
    MaxUs += other.MaxUs;
    return *this;
  }
  bool operator==(const FlashTime&) const = default;
};

struct NorFlashOptions {
  // Flash address of the part's first byte; must be a multiple of 4 KiB.
  std::uint64_t Base = kDefaultFlashBase;
  // Abort the process at the first contract violation (fuzzers: the crash
  // is the finding) instead of only recording it.
  bool AbortOnViolation = false;
  // Keep the operation log from the start.
  bool KeepLog = false;
  FlashTiming Timing{};
};

// Resettable statistics (`ResetCounters`).
struct FlashCounters {
  // Every call, whatever its outcome, and the calls that returned an error.
  std::array<std::uint64_t, kFlashOpKinds> Calls{};
  std::array<std::uint64_t, kFlashOpKinds> Failures{};
  // Bytes that programs applied to the array: all of a completed or torn
  // program, the applied prefix of one that failed after part of its bytes.
  std::uint64_t BytesProgrammed = 0;
  std::uint64_t BytesRead = 0;
  // Per 4 KiB block of the part: erases that reached it (whole or torn).
  std::vector<std::uint64_t> ErasesPerBlock;
  // Programs and erases that reached the array are charged in full, even
  // when they failed or were torn; a call cut before it started is not.
  FlashTime Time{};

  std::uint64_t CallsOf(FlashOp op) const { return Calls[static_cast<std::size_t>(op)]; }
  std::uint64_t FailuresOf(FlashOp op) const { return Failures[static_cast<std::size_t>(op)]; }
  std::uint64_t TotalErases() const;
};

struct FlashLogEntry {
  FlashOp Op;
  std::uint64_t Address;
  std::uint64_t Size;
  std::uint64_t Sequence;  // 1-based over every call since construction
  std::uint64_t Mutation;  // 1-based mutation number; 0 when the call was not one
  EFI_STATUS Status;
};

enum class FlashViolationKind {
  SetsBits,            // a program asked for a 1 where the array holds 0
  WriteWithoutEnable,  // a program or erase outside EnableWrites/DisableWrites
};

// A contract violation by the caller. For SetsBits one entry per offending
// byte (Old is the array byte, Data the requested one); for
// WriteWithoutEnable Address/Size are the refused call's range.
struct FlashViolation {
  FlashViolationKind Kind;
  FlashOp Op;
  std::uint64_t Address;
  std::uint64_t Size;
  std::uint8_t Old;
  std::uint8_t Data;
};
std::string DescribeViolation(const FlashViolation& violation);
// All of them, one per line, for test failure messages.
std::string DescribeViolations(std::span<const FlashViolation> violations);

// How much of a failing program or erase reaches the array.
enum class FaultPartial {
  None,        // nothing
  FirstBytes,  // the first PartialBytes bytes of the range (an erase: of its blocks)
  RandomBits,  // a program: a seeded random subset of its pending 1->0 bits;
               // an erase: its blocks torn as by a power cut (see CutMode::Torn)
  AllButOneBit,    // as CutMode::AllButOneBit
  AllButLastByte,  // as CutMode::AllButLastByte
};

// Operation Nth of the kinds in Kinds, counted from arming, fails with
// EFI_DEVICE_ERROR: once, or (Persistent) that one and every later one.
// Reads that fail may copy their first PartialBytes bytes (FirstBytes);
// EnableWrites/DisableWrites that fail change nothing.
struct FlashFault {
  FlashOpMask Kinds = kMutatingOps;
  std::uint64_t Nth = 1;
  bool Persistent = false;
  FaultPartial Partial = FaultPartial::None;
  std::uint64_t PartialBytes = 0;
  std::uint64_t Seed = 0;
};

enum class CutMode {
  Before,  // nothing of the mutation reaches the array; it fails
  After,   // the mutation completes and returns success, then power is lost
  // The mutation is cut midway and fails. A program applies a seeded random
  // subset of its pending 1->0 bits. An erase works through its blocks in
  // order: a seeded choice of block is left partly erased (each byte 0xFF,
  // as it was, or with random bits set), the ones before it are erased and
  // the ones after it untouched.
  Torn,
  // The mutation fails with all of its effect but one bit: a program applies
  // every pending 1->0 bit but one (a seeded choice), an erase sets every
  // byte of its blocks to 0xFF but one (a seeded choice among those that were
  // not erased), which keeps one of its 0 bits. Random tears rarely reach
  // these, and they show whether the last bit of an operation decides.
  AllButOneBit,
  // The mutation fails with all of its effect but its last byte: a program
  // applies every byte but the last, an erase leaves the last byte of its
  // last block as it was.
  AllButLastByte,
};

// Power is lost at mutation AtMutation, counted from arming (1 = the next).
// A cut that strikes takes precedence over a fault on the same operation.
struct PowerCut {
  std::uint64_t AtMutation = 1;
  CutMode Mode = CutMode::Before;
  std::uint64_t Seed = 0;
};

class NorFlash {
 public:
  // A blank part (all 0xFF) of size bytes. Size must be a non-zero multiple
  // of 4 KiB and the part must end within the 64-bit address space; a bad
  // configuration aborts (it is a bug of the caller, not a runtime error).
  explicit NorFlash(std::uint64_t size, const NorFlashOptions& options = {});
  // A part holding the given bytes, e.g. the frozen array of one that lost
  // power ("booting again"), or an image file. Same size rules.
  explicit NorFlash(std::vector<std::uint8_t> contents, const NorFlashOptions& options = {});
  // The service that publishes a part keeps its address.
  NorFlash(const NorFlash&) = delete;
  NorFlash& operator=(const NorFlash&) = delete;

  static bool IsValidSize(std::uint64_t size) { return size != 0 && size % kNorBlockSize == 0; }

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return array_.size(); }
  std::uint64_t BlockCount() const { return array_.size() / kNorBlockSize; }
  // True when [address, address + size) lies inside the part.
  bool Contains(std::uint64_t address, std::uint64_t size) const;

  // --- Device operations -------------------------------------------------------
  // Every one of them fails with EFI_DEVICE_ERROR and changes nothing once
  // power is lost. Size 0 succeeds at once, at any address, without taking a
  // place in the fault and cut numbering.

  // Copies size bytes of the array at the flash address into buffer.
  //   EFI_SUCCESS            copied (or size 0)
  //   EFI_INVALID_PARAMETER  the range is not inside the part, or no buffer
  //   EFI_DEVICE_ERROR       power is lost, or an injected read failure
  EFI_STATUS Read(std::uint64_t address, std::uint64_t size, void* buffer);
  // Programs the bytes: each array byte becomes old AND data. A data byte
  // with a 1 where the array holds 0 is recorded as a SetsBits violation and
  // the array keeps the AND, as the part would; the call still succeeds.
  //   EFI_SUCCESS            programmed (or size 0)
  //   EFI_INVALID_PARAMETER  the range is not inside the part, or no data
  //   EFI_WRITE_PROTECTED    writes are not enabled (a WriteWithoutEnable violation)
  //   EFI_DEVICE_ERROR       power is lost or was cut at this call, or an
  //                          injected failure (part of the bytes may be applied)
  EFI_STATUS Program(std::uint64_t address, std::uint64_t size, const void* data);
  // Sets every 4 KiB block holding a byte of the range to 0xFF; the other
  // bytes of those blocks are lost with it, as on the part.
  //   EFI_SUCCESS            erased (or size 0)
  //   EFI_INVALID_PARAMETER  the range is not inside the part
  //   EFI_WRITE_PROTECTED    writes are not enabled (a WriteWithoutEnable violation)
  //   EFI_DEVICE_ERROR       power is lost or was cut at this call, or an
  //                          injected failure (blocks may be partly erased)
  EFI_STATUS EraseBlocks(std::uint64_t address, std::uint64_t size);
  // Open and close the write window. Not nested: one DisableWrites ends it.
  //   EFI_SUCCESS            done
  //   EFI_DEVICE_ERROR       power is lost, or an injected failure (state unchanged)
  EFI_STATUS EnableWrites();
  EFI_STATUS DisableWrites();
  bool WritesEnabled() const { return writesEnabled_; }

  // --- Power -------------------------------------------------------------------
  void ArmPowerCut(const PowerCut& cut);
  void DisarmPowerCut() { cut_.reset(); }
  bool PowerCutArmed() const { return cut_.has_value(); }
  // Loses power now: the array freezes as it is and write enable is gone.
  void CutPowerNow();
  bool PowerLost() const { return powerLost_; }
  // Power returns over the frozen array: writes are disabled, an armed cut
  // is dropped; counters, the log and an armed fault plan stay.
  void PowerOn();

  // --- Faults ------------------------------------------------------------------
  void ArmFault(const FlashFault& fault);
  void ClearFault() { fault_.reset(); }
  // How many operations the current plan has failed so far.
  std::uint64_t FaultsInjected() const { return faultsInjected_; }

  // --- Contract violations ------------------------------------------------------
  const std::vector<FlashViolation>& Violations() const { return violations_; }
  void ClearViolations() { violations_.clear(); }
  void SetAbortOnViolation(bool abort) { abortOnViolation_ = abort; }

  // --- Counters, log, time --------------------------------------------------------
  const FlashCounters& Counters() const { return counters_; }
  void ResetCounters();
  // Mutations since construction (the cut numbering; not reset).
  std::uint64_t MutationCount() const { return mutations_; }
  void SetLogging(bool on) { logging_ = on; }
  const std::vector<FlashLogEntry>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  const FlashTiming& Timing() const { return timing_; }
  // What a program or erase of this range costs (reads and the write-enable
  // calls cost nothing in this model).
  FlashTime CostOf(FlashOp op, std::uint64_t address, std::uint64_t size) const;

  // --- The array itself, outside the device ----------------------------------------
  // What a programmer clip would see or write: no checks, no counting, no
  // power state.
  std::span<const std::uint8_t> Bytes() const { return array_; }
  std::span<std::uint8_t> MutableBytes() {
    MarkChanged(0, array_.size());
    return array_;
  }
  std::vector<std::uint8_t> Snapshot() const { return array_; }
  // The whole array from or to a raw image file of exactly the part's size.
  //   EFI_SUCCESS            done
  //   EFI_NOT_FOUND          the file does not exist (load)
  //   EFI_ACCESS_DENIED      the file may not be opened
  //   EFI_BAD_BUFFER_SIZE    the file's size is not the part's size (load; array unchanged)
  //   EFI_DEVICE_ERROR       reading or writing failed
  // error (optional) receives a readable reason on failure.
  EFI_STATUS LoadFromFile(const std::string& path, std::string* error = nullptr);
  EFI_STATUS SaveToFile(const std::string& path, std::string* error = nullptr) const;

  // --- Snapshots (a machine snapshot's part) -------------------------------------
  // Keeps the array and every device state (power, write enable, cut and
  // fault plans, counters, log, violations) as they are now; from then on the
  // blocks that change are noted, so that RestoreSnapshot copies back only
  // those. A later TakeSnapshot replaces the kept one.
  void TakeSnapshot();
  // The part exactly as at TakeSnapshot. Asserts that one was taken.
  void RestoreSnapshot();
  bool HasSnapshot() const { return snapshot_ != nullptr; }
  void DropSnapshot() { snapshot_.reset(); }
  // Blocks changed since the snapshot was taken or last restored.
  std::size_t ChangedBlocks() const;

 private:
  std::size_t BeginCall(FlashOp op, std::uint64_t address, std::uint64_t size);
  EFI_STATUS EndCall(std::size_t logIndex, FlashOp op, EFI_STATUS status);
  bool FaultStrikes(FlashOp op);
  void RecordViolation(const FlashViolation& violation);
  std::uint64_t Offset(std::uint64_t address) const { return address - base_; }
  void ApplyProgram(std::uint64_t offset, std::uint64_t count, const std::uint8_t* data);
  // How much of a torn mutation reaches the array.
  enum class Tear : std::uint8_t { RandomBits, AllButOneBit, AllButLastByte };
  void ApplyTornProgram(std::uint64_t offset, std::uint64_t size, const std::uint8_t* data, Tear tear,
                        std::uint64_t seed);
  void EraseBlock(std::uint64_t block);
  void ApplyTornErase(std::uint64_t firstBlock, std::uint64_t blocks, Tear tear, std::uint64_t seed);
  // Ends an admitted program or erase: an armed power cut (before, after or
  // torn) or an injected fault (nothing, a prefix or random bits applied)
  // takes precedence over applying the whole operation.
  template <typename Whole, typename Torn, typename Prefix>
  EFI_STATUS Complete(std::size_t call, FlashOp op, std::uint64_t address, std::uint64_t size, std::uint64_t mutation,
                      Whole whole, Torn torn, Prefix prefix);

  // Notes the blocks of [offset, offset + size) as changed for the snapshot.
  void MarkChanged(std::uint64_t offset, std::uint64_t size);
  // The array's bytes are not among them: a snapshot keeps them apart and
  // copies back only the changed blocks.
  template <typename Self>
  static auto StateOf(Self& s) {
    return std::tie(s.timing_, s.abortOnViolation_, s.logging_, s.writesEnabled_, s.powerLost_, s.sequence_,
                    s.mutations_, s.cut_, s.cutSeen_, s.fault_, s.faultSeen_, s.faultsInjected_, s.counters_, s.log_,
                    s.violations_);
  }
  struct SavedArray;

  std::vector<std::uint8_t> array_;
  std::uint64_t base_;
  FlashTiming timing_;
  bool abortOnViolation_;
  bool logging_;
  bool writesEnabled_ = false;
  bool powerLost_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t mutations_ = 0;
  std::optional<PowerCut> cut_;
  std::uint64_t cutSeen_ = 0;
  std::optional<FlashFault> fault_;
  std::uint64_t faultSeen_ = 0;
  std::uint64_t faultsInjected_ = 0;
  FlashCounters counters_;
  std::vector<FlashLogEntry> log_;
  std::vector<FlashViolation> violations_;
  std::shared_ptr<SavedArray> snapshot_;
};

// A raw flash image file: any non-zero multiple of 4 KiB.
//   EFI_SUCCESS            *bytes holds the file
//   EFI_NOT_FOUND          the file does not exist
//   EFI_ACCESS_DENIED      the file may not be opened
//   EFI_BAD_BUFFER_SIZE    empty or not a multiple of 4 KiB
//   EFI_DEVICE_ERROR       reading failed
EFI_STATUS ReadFlashImageFile(const std::string& path, std::vector<std::uint8_t>* bytes,
                              std::string* error = nullptr);
// Written to a temporary file beside the target and renamed over it, so a
// crash never leaves a half-written image.
//   EFI_SUCCESS            written
//   EFI_ACCESS_DENIED      the file may not be created
//   EFI_DEVICE_ERROR       writing or renaming failed
EFI_STATUS WriteFlashImageFile(const std::string& path, std::span<const std::uint8_t> bytes,
                               std::string* error = nullptr);

}  // namespace sim
