/*
 * Simulates a NOR flash part as a byte array in which programming only clears bits and erasing
 * sets whole blocks to 0xFF. Each device operation opens with BeginCall, passes its checks and
 * leaves through EndCall, which settles the failure count and the log entry. An accepted program
 * or erase gets a mutation number, marks its blocks as changed and gives its whole, torn and
 * prefix effects to Complete, which picks one from the armed power cut or fault. Snapshots copy
 * back only marked blocks, so code that changes array_ must also call MarkChanged.
 */
#include "sim/flash/nor_flash.h"

#include <bit>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// Violations are recorded per byte; a runaway caller must not exhaust memory.
constexpr std::size_t kMaxRecordedViolations = 4096;

// Ends the process for misuse of the simulator itself; bad arguments to a device operation get an
// error status instead. The flush comes first because abort need not flush open streams.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "NorFlash: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// A small generator whose output is fixed by its definition, so a seed
// reproduces the same torn image on every compiler and library.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The increment is odd, so the state passes through all 2^64 values before it repeats,
    // whatever the seed.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint8_t NextByte() { return static_cast<std::uint8_t>(Next() >> 56); }

 private:
  std::uint64_t state_;
};

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

std::vector<std::uint8_t> BlankArray(std::uint64_t size) {
  // Checked here as well as in the main constructor, because the size constructor builds this
  // array before it delegates, and a wild size would otherwise be allocated first.
  if (!NorFlash::IsValidSize(size)) Fatal("size " + Hex(size) + " is not a non-zero multiple of 4 KiB");
  return std::vector<std::uint8_t>(size, 0xFF);
}

void SetError(std::string* error, const std::string& path, const std::string& reason) {
  if (error != nullptr) *error = path + ": " + reason;
}

// Groups the errno values callers can act on: a missing file, and a path that may not be opened
// that way. The rest become a device error.
EFI_STATUS StatusFromErrno(int err) {
  if (err == ENOENT) return EFI_NOT_FOUND;
  if (err == EACCES || err == EPERM || err == EROFS || err == EISDIR) return EFI_ACCESS_DENIED;
  return EFI_DEVICE_ERROR;
}

}  // namespace

const char* FlashOpName(FlashOp op) {
  switch (op) {
    case FlashOp::Read: return "Read";
    case FlashOp::Program: return "Program";
    case FlashOp::Erase: return "Erase";
    case FlashOp::EnableWrites: return "EnableWrites";
    case FlashOp::DisableWrites: return "DisableWrites";
  }
  return "?";
}

std::uint64_t FlashCounters::TotalErases() const {
  std::uint64_t total = 0;
  for (std::uint64_t n : ErasesPerBlock) total += n;
  return total;
}

std::string DescribeViolation(const FlashViolation& v) {
  switch (v.Kind) {
    case FlashViolationKind::SetsBits:
      return "Program at " + Hex(v.Address) + " would set bits: array " + Hex(v.Old) + ", data " + Hex(v.Data);
    case FlashViolationKind::WriteWithoutEnable:
      return std::string(FlashOpName(v.Op)) + " of " + Hex(v.Size) + " bytes at " + Hex(v.Address) +
             " without EnableWrites";
  }
  return "unknown violation";
}

std::string DescribeViolations(std::span<const FlashViolation> violations) {
  std::string text;
  for (const FlashViolation& v : violations) text += DescribeViolation(v) + "\n";
  return text;
}

// --- Construction -------------------------------------------------------------------

NorFlash::NorFlash(std::uint64_t size, const NorFlashOptions& options) : NorFlash(BlankArray(size), options) {}

NorFlash::NorFlash(std::vector<std::uint8_t> contents, const NorFlashOptions& options)
    : array_(std::move(contents)),
      base_(options.Base),
      timing_(options.Timing),
      abortOnViolation_(options.AbortOnViolation),
      logging_(options.KeepLog) {
  if (!IsValidSize(array_.size())) Fatal("size " + Hex(array_.size()) + " is not a non-zero multiple of 4 KiB");
  if (base_ % kNorBlockSize != 0) Fatal("base " + Hex(base_) + " is not 4 KiB aligned");
  // Compares the last address, not the end, so a part that finishes exactly at 2^64 is accepted:
  // base 0xFFFFFFFFFFFFF000 with 0x1000 bytes has its last byte at 0xFFFFFFFFFFFFFFFF. The size
  // check above keeps the subtraction from wrapping.
  if (base_ + (array_.size() - 1) < base_) Fatal("the part does not fit below 2^64");
  // CostOf divides by the page size.
  if (timing_.PageSize == 0) Fatal("page size 0");
  counters_.ErasesPerBlock.assign(BlockCount(), 0);
}

// Works by subtraction so that a huge size cannot wrap around and appear to fit. In a part of
// 0x2000 bytes, offset 0x1FF0 leaves 0x10 bytes, so a size of 0x20 is refused. A size of zero
// right at the end is accepted.
bool NorFlash::Contains(std::uint64_t address, std::uint64_t size) const {
  if (address < base_) return false;
  const std::uint64_t offset = address - base_;
  return offset <= array_.size() && size <= array_.size() - offset;
}

// --- Bookkeeping -------------------------------------------------------------------

std::size_t NorFlash::BeginCall(FlashOp op, std::uint64_t address, std::uint64_t size) {
  ++sequence_;
  ++counters_.Calls[static_cast<std::size_t>(op)];
  // SIZE_MAX stands for "no log entry"; EndCall and the mutation numbering test for it before they
  // index log_.
  if (!logging_) return SIZE_MAX;
  // The entry starts with mutation 0 and success. Program and EraseBlocks fill in the mutation
  // once the call is accepted, and EndCall the final status.
  log_.push_back(FlashLogEntry{op, address, size, sequence_, 0, EFI_SUCCESS});
  return log_.size() - 1;
}

// Returns the status it is given, so each exit of an operation can be a single return statement.
// Warnings do not count as failures, since EFI_ERROR is false for them.
EFI_STATUS NorFlash::EndCall(std::size_t logIndex, FlashOp op, EFI_STATUS status) {
  if (EFI_ERROR(status)) ++counters_.Failures[static_cast<std::size_t>(op)];
  if (logIndex != SIZE_MAX && logIndex < log_.size()) log_[logIndex].Status = status;
  return status;
}

// Counts the operations of the selected kinds since ArmFault and tells whether this one fails.
// With Nth 3 the third fails; with Persistent set, so do the fourth and later ones. Callers ask
// only after their power and argument checks, so calls refused there do not advance the count.
bool NorFlash::FaultStrikes(FlashOp op) {
  if (!fault_ || (fault_->Kinds & FlashOpBit(op)) == 0) return false;
  ++faultSeen_;
  const bool strikes = faultSeen_ == fault_->Nth || (fault_->Persistent && faultSeen_ > fault_->Nth);
  if (strikes) ++faultsInjected_;
  return strikes;
}

// In abort mode the first violation ends the process. Otherwise violations are kept in order, and
// those beyond the limit are dropped without notice.
void NorFlash::RecordViolation(const FlashViolation& violation) {
  if (abortOnViolation_) Fatal("contract violation: " + DescribeViolation(violation));
  if (violations_.size() < kMaxRecordedViolations) violations_.push_back(violation);
}

void NorFlash::ResetCounters() {
  counters_ = FlashCounters{};
  // The per-block counters must be sized again, because the erase code indexes them by block
  // number.
  counters_.ErasesPerBlock.assign(BlockCount(), 0);
}

// Charges for each page or block touched, even in part. With 256-byte pages, 10 bytes at offset
// 250 run to offset 259 and cost two pages. Size zero returns early because the last-byte
// arithmetic would wrap; operations other than Program and Erase cost nothing.
FlashTime NorFlash::CostOf(FlashOp op, std::uint64_t address, std::uint64_t size) const {
  if (size == 0) return {};
  const std::uint64_t offset = address - base_;
  if (op == FlashOp::Program) {
    const std::uint64_t pages = (offset + size - 1) / timing_.PageSize - offset / timing_.PageSize + 1;
    return {pages * timing_.PageProgramTypicalUs, pages * timing_.PageProgramMaxUs};
  }
  if (op == FlashOp::Erase) {
    const std::uint64_t blocks = (offset + size - 1) / kNorBlockSize - offset / kNorBlockSize + 1;
    return {blocks * timing_.BlockEraseTypicalUs, blocks * timing_.BlockEraseMaxUs};
  }
  return {};
}

// --- Power and faults ------------------------------------------------------------------

void NorFlash::ArmPowerCut(const PowerCut& cut) {
  // Complete raises its counter before comparing, so the first mutation after arming is number 1
  // and 0 would not match it.
  if (cut.AtMutation == 0) Fatal("a power cut needs a mutation number from 1");
  cut_ = cut;
  cutSeen_ = 0;
}

// Write enabling is lost with the power, and the cut is disarmed so that it strikes once. The
// array keeps whatever state the caller has left in it.
void NorFlash::CutPowerNow() {
  powerLost_ = true;
  writesEnabled_ = false;
  cut_.reset();
}

// Writes start out disabled, so the caller must enable them again before programming. A cut that
// has not struck yet is dropped, so arm one after this call; an armed fault and its count survive.
void NorFlash::PowerOn() {
  powerLost_ = false;
  writesEnabled_ = false;
  cut_.reset();
}

// Replaces any earlier fault and restarts both counts, so the injected count refers to the current
// fault alone.
void NorFlash::ArmFault(const FlashFault& fault) {
  if (fault.Nth == 0) Fatal("a fault needs an operation number from 1");
  fault_ = fault;
  faultSeen_ = 0;
  faultsInjected_ = 0;
}

// --- Array changes ------------------------------------------------------------------------

void NorFlash::ApplyProgram(std::uint64_t offset, std::uint64_t count, const std::uint8_t* data) {
  // The AND models the cell rule that programming cannot turn a 0 back into a 1: 0xF0 programmed
  // with 0x3C becomes 0x30.
  for (std::uint64_t i = 0; i < count; ++i) array_[offset + i] &= data[i];
  counters_.BytesProgrammed += count;
}

void NorFlash::ApplyTornProgram(std::uint64_t offset, std::uint64_t size, const std::uint8_t* data, Tear tear,
                                std::uint64_t seed) {
  // In all three tears a pending bit is one that is 1 in the array and 0 in the data. Only pending
  // bits can change, so the result lies between the old contents and the finished program. The
  // byte counter takes the full size regardless.
  SplitMix64 rng(seed);
  if (tear == Tear::AllButLastByte) {
    for (std::uint64_t i = 0; i + 1 < size; ++i) array_[offset + i] &= data[i];
    counters_.BytesProgrammed += size;
    return;
  }
  if (tear == Tear::AllButOneBit) {
    // The bit left out: a seeded choice among the pending ones.
    std::uint64_t pendingBits = 0;
    for (std::uint64_t i = 0; i < size; ++i)
      pendingBits += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(array_[offset + i] & ~data[i])));
    // Numbers the pending bits from 0 across the whole range, lowest bit of each byte first. With
    // nothing pending there is no bit to leave out, and the loop below changes nothing.
    std::uint64_t skip = pendingBits != 0 ? rng.Next() % pendingBits : 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::uint8_t old = array_[offset + i];
      std::uint8_t pending = static_cast<std::uint8_t>(old & ~data[i]);
      const auto bits = static_cast<std::uint64_t>(std::popcount(pending));
      if (pendingBits != 0 && skip < bits) {
        std::uint8_t keep = pending;
        // Each step drops the lowest set bit, so after skip steps the lowest one left is the
        // chosen bit. With pending 10110 and skip 1, keep becomes 10100, bit 100 is taken out, and
        // 10010 is programmed.
        for (std::uint64_t b = 0; b < skip; ++b) keep = static_cast<std::uint8_t>(keep & (keep - 1));
        pending = static_cast<std::uint8_t>(pending & ~(keep & -keep));
        // Zero doubles as the "already chosen" mark: both tests on it now fail, so the remaining
        // bytes are programmed in full.
        pendingBits = 0;  // done
      } else if (pendingBits != 0) {
        skip -= bits;
      }
      array_[offset + i] = static_cast<std::uint8_t>(old & ~pending);
    }
    counters_.BytesProgrammed += size;
    return;
  }
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint8_t old = array_[offset + i];
    const std::uint8_t pending = static_cast<std::uint8_t>(old & ~data[i]);
    // Each pending bit goes through only where the random byte has a 1. Old 0xFF with data 0x0F
    // has 0xF0 pending; a random 0x5A lets 0x50 through, leaving 0xAF.
    array_[offset + i] = static_cast<std::uint8_t>(old & ~(pending & rng.NextByte()));
  }
  counters_.BytesProgrammed += size;
}

// Takes a block index within the part, not an address, and does no range check of its own.
void NorFlash::EraseBlock(std::uint64_t block) {
  std::fill_n(array_.begin() + static_cast<std::ptrdiff_t>(block * kNorBlockSize), kNorBlockSize, 0xFF);
  ++counters_.ErasesPerBlock[block];
}

// Leaves an erase unfinished in one of two ways: a single byte of the whole range keeps old 0
// bits, or the erase stops at a random block that is left mixed.
void NorFlash::ApplyTornErase(std::uint64_t firstBlock, std::uint64_t blocks, Tear tear, std::uint64_t seed) {
  SplitMix64 rng(seed);
  if (tear != Tear::RandomBits) {
    const std::uint64_t start = firstBlock * kNorBlockSize;
    const std::uint64_t count = blocks * kNorBlockSize;
    // The byte that keeps its old value (all but its one 0 bit, or whole).
    std::uint64_t kept = count - 1;
    if (tear == Tear::AllButOneBit) {
      std::uint64_t programmed = 0;
      // Only bytes that still hold a 0 bit can show an incomplete erase, so the choice is made
      // among those. If the range is already blank, kept stays at the last byte and the result is
      // a plain erase.
      for (std::uint64_t i = 0; i < count; ++i) programmed += array_[start + i] != 0xFF ? 1 : 0;
      if (programmed != 0) {
        std::uint64_t pick = rng.Next() % programmed;
        for (std::uint64_t i = 0; i < count; ++i) {
          if (array_[start + i] == 0xFF) continue;
          if (pick-- == 0) {
            kept = i;
            break;
          }
        }
      }
    }
    // Must be read before the blocks are erased; it is written back afterwards.
    std::uint8_t old = array_[start + kept];
    if (tear == Tear::AllButOneBit) {
      const std::uint8_t zeros = static_cast<std::uint8_t>(~old);
      // For old 0x9F the zeros are 0x60 and the lowest is 0x20, so 0xDF is written back. A blank
      // byte has no zeros and stays 0xFF.
      old = static_cast<std::uint8_t>(~(zeros & -zeros));  // only the lowest 0 bit stays
    }
    for (std::uint64_t b = 0; b < blocks; ++b) EraseBlock(firstBlock + b);
    array_[start + kept] = old;
    return;
  }
  // With three blocks and torn 1, the first block is erased, the second is left mixed and the
  // third keeps its contents. The caller guarantees at least one block, so the modulo is valid.
  const std::uint64_t torn = rng.Next() % blocks;
  for (std::uint64_t b = 0; b < torn; ++b) EraseBlock(firstBlock + b);
  const std::uint64_t start = (firstBlock + torn) * kNorBlockSize;
  for (std::uint64_t i = 0; i < kNorBlockSize; ++i) {
    std::uint8_t& byte = array_[start + i];
    const std::uint64_t r = rng.Next();
    // Each byte ends up erased, untouched or with some extra bits set. The OR keeps to the erase
    // direction: no bit goes from 1 to 0.
    switch (r % 3) {
      case 0: byte = 0xFF; break;
      case 1: break;
      default: byte = static_cast<std::uint8_t>(byte | (r >> 56)); break;
    }
  }
  ++counters_.ErasesPerBlock[firstBlock + torn];
}

// --- Device operations --------------------------------------------------------------------

EFI_STATUS NorFlash::Read(std::uint64_t address, std::uint64_t size, void* buffer) {
  const std::size_t call = BeginCall(FlashOp::Read, address, size);
  if (powerLost_) return EndCall(call, FlashOp::Read, EFI_DEVICE_ERROR);
  // A zero size succeeds before the pointer and range are looked at, so a null buffer or an
  // outside address is accepted with it.
  if (size == 0) return EndCall(call, FlashOp::Read, EFI_SUCCESS);
  if (buffer == nullptr || !Contains(address, size)) return EndCall(call, FlashOp::Read, EFI_INVALID_PARAMETER);
  const std::uint8_t* source = array_.data() + Offset(address);
  if (FaultStrikes(FlashOp::Read)) {
    // The only partial mode that applies to reads; under the others the buffer is left as it was.
    // A failed read adds nothing to BytesRead.
    if (fault_->Partial == FaultPartial::FirstBytes)
      std::memcpy(buffer, source, std::min(size, fault_->PartialBytes));
    return EndCall(call, FlashOp::Read, EFI_DEVICE_ERROR);
  }
  std::memcpy(buffer, source, size);
  counters_.BytesRead += size;
  return EndCall(call, FlashOp::Read, EFI_SUCCESS);
}

template <typename Whole, typename Torn, typename Prefix>
EFI_STATUS NorFlash::Complete(std::size_t call, FlashOp op, std::uint64_t address, std::uint64_t size,
                              std::uint64_t mutation, Whole whole, Torn torn, Prefix prefix) {
  // The cut counter moves only while a cut is armed, and only for mutations that reach this point.
  // The fault counter below advances even when the cut decides the outcome, so the two counts stay
  // independent.
  const bool cutHere = cut_ && ++cutSeen_ == cut_->AtMutation;
  const bool faultHere = FaultStrikes(op);
  const FlashTime cost = CostOf(op, address, size);
  if (cutHere) {
    const PowerCut cut = *cut_;
    // Power fails before the operation starts: no array change and no time charged. The other
    // modes charge the full time, even for a torn result.
    if (cut.Mode == CutMode::Before) {
      CutPowerNow();
      return EndCall(call, op, EFI_DEVICE_ERROR);
    }
    counters_.Time += cost;
    if (cut.Mode != CutMode::After) {
      torn(cut.Mode == CutMode::AllButOneBit     ? Tear::AllButOneBit
           : cut.Mode == CutMode::AllButLastByte ? Tear::AllButLastByte
                                                 : Tear::RandomBits,
           cut.Seed);
      CutPowerNow();
      return EndCall(call, op, EFI_DEVICE_ERROR);
    }
    // The operation finishes and reports success, then power goes, so the caller first notices the
    // loss on its next call.
    whole();
    CutPowerNow();
    return EndCall(call, op, EFI_SUCCESS);
  }
  counters_.Time += cost;
  if (faultHere) {
    // Unlike a cut, a fault leaves power and write enabling as they are. Mixing the mutation
    // number into the seed makes a persistent fault tear each operation differently, yet
    // repeatably. A partial mode not named here leaves the array unchanged, though the call still
    // fails and its time is charged.
    if (fault_->Partial == FaultPartial::FirstBytes)
      prefix(fault_->PartialBytes);
    else if (fault_->Partial == FaultPartial::RandomBits)
      torn(Tear::RandomBits, fault_->Seed ^ (mutation * 0xD1B54A32D192ED03ULL));
    else if (fault_->Partial == FaultPartial::AllButOneBit)
      torn(Tear::AllButOneBit, fault_->Seed ^ (mutation * 0xD1B54A32D192ED03ULL));
    else if (fault_->Partial == FaultPartial::AllButLastByte)
      torn(Tear::AllButLastByte, 0);
    return EndCall(call, op, EFI_DEVICE_ERROR);
  }
  whole();
  return EndCall(call, op, EFI_SUCCESS);
}

EFI_STATUS NorFlash::Program(std::uint64_t address, std::uint64_t size, const void* data) {
  const FlashOp op = FlashOp::Program;
  const std::size_t call = BeginCall(op, address, size);
  if (powerLost_) return EndCall(call, op, EFI_DEVICE_ERROR);
  if (size == 0) return EndCall(call, op, EFI_SUCCESS);
  if (data == nullptr || !Contains(address, size)) return EndCall(call, op, EFI_INVALID_PARAMETER);
  // Tested after the arguments, so a call with a bad range is answered as invalid and not recorded
  // as a contract violation.
  if (!writesEnabled_) {
    RecordViolation({FlashViolationKind::WriteWithoutEnable, op, address, size, 0, 0});
    return EndCall(call, op, EFI_WRITE_PROTECTED);
  }
  // Only calls that passed the checks are numbered, so refused and empty ones leave no gaps in the
  // mutation sequence.
  const std::uint64_t mutation = ++mutations_;
  if (call != SIZE_MAX) log_[call].Mutation = mutation;

  const std::uint64_t offset = Offset(address);
  // Marks the full range before the outcome is known. A fault may leave some of it untouched,
  // which only costs the restore a needless copy.
  MarkChanged(offset, size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint8_t old = array_[offset + i];
    // True when the data has a 1 where the array already has a 0, as with old 0x0F and data 0x1F.
    // This has to run before the array changes. Recording does not stop the program, which goes on
    // and leaves that bit 0.
    if ((bytes[i] & ~old) != 0)
      RecordViolation({FlashViolationKind::SetsBits, op, address + i, 1, old, bytes[i]});
  }

  return Complete(
      call, op, address, size, mutation, [&] { ApplyProgram(offset, size, bytes); },
      [&](Tear tear, std::uint64_t seed) { ApplyTornProgram(offset, size, bytes, tear, seed); },
      [&](std::uint64_t count) { ApplyProgram(offset, std::min(size, count), bytes); });
}

EFI_STATUS NorFlash::EraseBlocks(std::uint64_t address, std::uint64_t size) {
  const FlashOp op = FlashOp::Erase;
  const std::size_t call = BeginCall(op, address, size);
  if (powerLost_) return EndCall(call, op, EFI_DEVICE_ERROR);
  if (size == 0) return EndCall(call, op, EFI_SUCCESS);
  if (!Contains(address, size)) return EndCall(call, op, EFI_INVALID_PARAMETER);
  if (!writesEnabled_) {
    RecordViolation({FlashViolationKind::WriteWithoutEnable, op, address, size, 0, 0});
    return EndCall(call, op, EFI_WRITE_PROTECTED);
  }
  const std::uint64_t mutation = ++mutations_;
  if (call != SIZE_MAX) log_[call].Mutation = mutation;

  const std::uint64_t firstBlock = Offset(address) / kNorBlockSize;
  // Widens the range to whole blocks: offset 0x1800 with size 0x1000 ends at 0x27FF, so blocks 1
  // and 2 are both erased. The widened range still fits, because the part is a whole number of
  // blocks.
  const std::uint64_t blocks = (Offset(address) + size - 1) / kNorBlockSize - firstBlock + 1;
  MarkChanged(firstBlock * kNorBlockSize, blocks * kNorBlockSize);
  auto whole = [&] {
    for (std::uint64_t b = 0; b < blocks; ++b) EraseBlock(firstBlock + b);
  };
  auto prefix = [&](std::uint64_t partialBytes) {
    const std::uint64_t count = std::min(blocks * kNorBlockSize, partialBytes);
    const std::uint64_t start = firstBlock * kNorBlockSize;
    std::fill_n(array_.begin() + static_cast<std::ptrdiff_t>(start), count, 0xFF);
    // A partly erased block counts as an erase too: 5000 bytes fill block one and 904 bytes of the
    // next, and both counters rise.
    for (std::uint64_t b = 0; b * kNorBlockSize < count; ++b) ++counters_.ErasesPerBlock[firstBlock + b];
  };
  return Complete(
      call, op, address, size, mutation, whole,
      [&](Tear tear, std::uint64_t seed) { ApplyTornErase(firstBlock, blocks, tear, seed); },
      prefix);
}

EFI_STATUS NorFlash::EnableWrites() {
  const std::size_t call = BeginCall(FlashOp::EnableWrites, 0, 0);
  // The power test comes first, so calls made without power do not use up the fault's count. A
  // failed call leaves the write state as it was.
  if (powerLost_ || FaultStrikes(FlashOp::EnableWrites)) return EndCall(call, FlashOp::EnableWrites, EFI_DEVICE_ERROR);
  writesEnabled_ = true;
  return EndCall(call, FlashOp::EnableWrites, EFI_SUCCESS);
}

EFI_STATUS NorFlash::DisableWrites() {
  const std::size_t call = BeginCall(FlashOp::DisableWrites, 0, 0);
  if (powerLost_ || FaultStrikes(FlashOp::DisableWrites))
    return EndCall(call, FlashOp::DisableWrites, EFI_DEVICE_ERROR);
  // Not reached on failure, so writes stay enabled after a failed disable.
  writesEnabled_ = false;
  return EndCall(call, FlashOp::DisableWrites, EFI_SUCCESS);
}

// --- Files ---------------------------------------------------------------------------------

EFI_STATUS ReadFlashImageFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    SetError(error, path, std::strerror(err));
    return StatusFromErrno(err);
  }
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) data.insert(data.end(), chunk, chunk + got);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and has
  // to be asked before the file is closed.
  const bool failed = std::ferror(file) != 0;
  const int err = errno;
  std::fclose(file);
  if (failed) {
    SetError(error, path, std::string("read failed: ") + std::strerror(err));
    return EFI_DEVICE_ERROR;
  }
  if (!NorFlash::IsValidSize(data.size())) {
    SetError(error, path, "size " + std::to_string(data.size()) + " is not a non-zero multiple of 4096");
    return EFI_BAD_BUFFER_SIZE;
  }
  *bytes = std::move(data);
  return EFI_SUCCESS;
}

// Writes to a temporary file beside the target and renames it only after a successful close, so a
// failed write leaves an existing image untouched. The size is not checked here.
EFI_STATUS WriteFlashImageFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    const int err = errno;
    SetError(error, temporary, std::strerror(err));
    const EFI_STATUS status = StatusFromErrno(err);
    // When creating a file, ENOENT means that the directory is missing, so it is not passed on as
    // a missing image.
    return status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : status;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int writeErr = errno;
  // Closing flushes buffered data and can be where a full disk first shows, so its result counts
  // as part of the write. It runs after a short write too, which releases the handle.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    SetError(error, temporary, std::string("write failed: ") + std::strerror(writeErr));
    std::remove(temporary.c_str());
    return EFI_DEVICE_ERROR;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    SetError(error, path, std::string("rename failed: ") + std::strerror(err));
    std::remove(temporary.c_str());
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::LoadFromFile(const std::string& path, std::string* error) {
  std::vector<std::uint8_t> data;
  const EFI_STATUS status = ReadFlashImageFile(path, &data, error);
  // Both wrong-size cases get one message that names this part's size, replacing the general one
  // from the reader. The array is not touched until every check has passed.
  if (status == EFI_BAD_BUFFER_SIZE || (status == EFI_SUCCESS && data.size() != array_.size())) {
    SetError(error, path, "the image is not " + std::to_string(array_.size()) + " bytes, the part's size");
    return EFI_BAD_BUFFER_SIZE;
  }
  if (EFI_ERROR(status)) return status;
  array_ = std::move(data);
  // A snapshot taken before the load can therefore still bring the old contents back. Counters,
  // log and power state are not affected by loading.
  MarkChanged(0, array_.size());
  return EFI_SUCCESS;
}

EFI_STATUS NorFlash::SaveToFile(const std::string& path, std::string* error) const {
  return WriteFlashImageFile(path, array_, error);
}

// --- Snapshots ---------------------------------------------------------------------------

struct NorFlash::SavedArray {
  std::vector<std::uint8_t> Array;
  // The type is deduced from StateOf, so it follows the set of saved members without being spelled
  // out here.
  decltype(SavedCopy(StateOf(std::declval<const NorFlash&>()))) State;
  std::vector<std::uint8_t> Changed;  // per block: changed since the snapshot
  // The blocks flagged in Changed, each listed once, so a restore need not scan the flags of the
  // whole part.
  std::vector<std::uint32_t> ChangedList;
};

// Does nothing without a snapshot. The flag keeps a block from being listed twice, however often
// it is written.
void NorFlash::MarkChanged(std::uint64_t offset, std::uint64_t size) {
  if (snapshot_ == nullptr || size == 0) return;
  SavedArray& snap = *snapshot_;
  const std::uint64_t last = std::min<std::uint64_t>((offset + size - 1) / kNorBlockSize, BlockCount() - 1);
  for (std::uint64_t b = offset / kNorBlockSize; b <= last; ++b) {
    if (snap.Changed[b] != 0) continue;
    snap.Changed[b] = 1;
    snap.ChangedList.push_back(static_cast<std::uint32_t>(b));
  }
}

void NorFlash::TakeSnapshot() {
  auto snap = std::make_shared<SavedArray>(SavedArray{array_, SavedCopy(StateOf(*this)), std::vector<std::uint8_t>(BlockCount(), 0), {}});
  // Room for one entry per block is the most the list can need, so marking does not reallocate
  // later.
  snap->ChangedList.reserve(BlockCount());
  snapshot_ = std::move(snap);
}

// Copies back the marked blocks, then the other saved members. Flags and list are cleared but the
// snapshot stays, so it can be restored again after further changes.
void NorFlash::RestoreSnapshot() {
  if (snapshot_ == nullptr) Fatal("RestoreSnapshot without a snapshot");
  SavedArray& snap = *snapshot_;
  for (std::uint32_t b : snap.ChangedList) {
    std::memcpy(array_.data() + std::uint64_t{b} * kNorBlockSize, snap.Array.data() + std::uint64_t{b} * kNorBlockSize,
                kNorBlockSize);
    snap.Changed[b] = 0;
  }
  snap.ChangedList.clear();
  RestoreMembers(StateOf(*this), snap.State);
}

// Counts marked blocks, including any whose bytes ended up the same as before.
std::size_t NorFlash::ChangedBlocks() const { return snapshot_ == nullptr ? 0 : snapshot_->ChangedList.size(); }

}  // namespace sim
