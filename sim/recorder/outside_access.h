// The outside-access recorder: the simulated machine's view of every access
// an SMI handler makes to a buffer that lies outside SMRAM.
//
// The handler reads outside memory with plain loads and memcpy; nothing in
// it is changed to be observed. While Watch runs, the pages that hold the
// watched range are inaccessible (PROT_NONE). Each access to them faults; the
// fault handler decodes the faulting instruction, works out every memory
// operand (address, size, read or write) from the saved registers, records
// the part of it inside the range, opens the pages it touches and sets the
// trap flag; after that one instruction the trap handler closes the pages
// again. A string instruction traps once per iteration; an access that
// crosses a page boundary is recorded once per execution of its instruction.
//
// Fetches: one execution of one instruction of the handler is one fetch,
// except that a call of a C library primitive (memcpy, memmove, ... in the C
// library or the sanitizer runtime) is one fetch as a whole: such a copy may
// load a byte twice (overlapping vector loads), but every byte of its result
// comes from one load, so the caller saw one value. The recorder traces such
// a call instruction by instruction until it returns.
//
// Input bytes: a byte read before the handler wrote it. A read of a byte the
// handler wrote earlier (its own status, say) reads no input. A byte read as
// input by two fetches is a double fetch.
//
// Hostile modes change bytes of the range behind the handler's back (XOR
// with a nonzero pseudo-random byte from the seed); bytes the handler wrote
// are left alone:
//   ChangeUnread  after each access, every byte not read yet, so whatever the
//                 handler reads is the value of that moment;
//   ChangeRead    after each fetch, every byte read already, so a second
//                 fetch of a byte sees another value than the first.
//
// x86-64 Linux only (Supported() says so). One recorder watches at a time,
// and only the thread that calls Watch may touch the range meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct OutsideAccess {
  std::uint64_t Offset = 0;  // first byte inside the range, from its start
  std::uint32_t Size = 0;    // bytes inside the range
  bool Read = false;
  bool Write = false;  // both for a read-modify-write operand
  std::uint64_t Ip = 0;      // the instruction
  std::uint32_t Fetch = 0;   // the fetch it belongs to (from 1)
};

enum class HostileMode { ChangeUnread, ChangeRead };

class OutsideAccessRecorder {
 public:
  static bool Supported();

  // Watches [begin, begin + size). Every page that holds a byte of it is
  // protected while Watch runs: nothing but the code under watch may live
  // on those pages.
  OutsideAccessRecorder(void* begin, std::size_t size);
  ~OutsideAccessRecorder();
  OutsideAccessRecorder(const OutsideAccessRecorder&) = delete;
  OutsideAccessRecorder& operator=(const OutsideAccessRecorder&) = delete;

  // Hostile mode on, with this seed (before Watch).
  void SetHostile(std::uint64_t seed, HostileMode mode = HostileMode::ChangeUnread);

  // Runs fn with the pages protected, recording. May be called again: the
  // record accumulates.
  void Watch(const std::function<void()>& fn);

  std::size_t Size() const { return size_; }
  const std::vector<OutsideAccess>& Accesses() const { return accesses_; }
  // Fetches that read the byte as input.
  std::uint32_t InputReads(std::size_t offset) const { return reads_[offset]; }
  bool Written(std::size_t offset) const { return written_[offset] != 0; }
  // The value the first fetch read; none when the byte was never read as input.
  std::optional<std::uint8_t> FirstRead(std::size_t offset) const;
  // Offsets of the bytes read as input by more than one fetch.
  std::vector<std::size_t> TwiceRead() const;
  // The instructions of the first two fetches of a byte, for failure messages.
  std::string DescribeReads(std::size_t offset) const;
  // Faults whose instruction could not be decoded into operands inside the
  // range (then the faulting byte alone was recorded): a sound record has none.
  std::size_t Undecoded() const { return undecoded_; }
  // Accesses dropped from Accesses() once its capacity was reached (the
  // per-byte record is complete regardless).
  std::size_t Dropped() const { return dropped_; }

  // Signal-handler side; public only for the handlers in the source file.
  void OnFault(void* context, std::uint64_t address);
  void OnTrap(void* context);
  bool InPages(std::uint64_t address) const { return address >= pagesBegin_ && address < pagesEnd_; }

 private:
  void Protect(int protection);
  void RecordRead(std::uint64_t address, std::uint64_t size, std::uint32_t fetch, std::uint64_t ip);
  void RecordWrite(std::uint64_t address, std::uint64_t size);
  void Log(std::uint64_t address, std::uint64_t size, bool read, bool write, std::uint64_t ip, std::uint32_t fetch);
  void Mutate();
  void MutateRead();
  bool InPrimitive(std::uint64_t ip) const;

  std::uint8_t* begin_;
  std::size_t size_;
  std::uint64_t pagesBegin_;
  std::uint64_t pagesEnd_;

  std::vector<std::uint32_t> reads_;
  std::vector<std::uint8_t> written_;
  std::vector<std::uint8_t> first_;
  std::vector<std::uint32_t> lastFetch_;
  std::vector<std::uint64_t> firstIp_;
  std::vector<std::uint64_t> secondIp_;
  std::vector<OutsideAccess> accesses_;
  std::vector<std::uint32_t> unread_;  // hostile mode: the bytes still to change
  std::vector<std::pair<std::uint64_t, std::uint64_t>> primitives_;  // code ranges of the C library primitives

  bool hostile_ = false;
  HostileMode mode_ = HostileMode::ChangeUnread;
  std::uint64_t rng_ = 0;
  std::uint32_t fetches_ = 0;
  std::size_t undecoded_ = 0;
  std::size_t dropped_ = 0;

  // The instruction between its fault and its trap.
  bool stepping_ = false;
  std::uint64_t pendingIp_ = ~std::uint64_t{0};
  bool accessed_ = false;
  bool open_ = false;
  // A primitive's call being traced.
  bool inPrimitive_ = false;
  std::uint32_t primitiveFetch_ = 0;

  void* disassembler_ = nullptr;  // capstone handle and instruction, opaque here
  void* instruction_ = nullptr;
  void* altStack_ = nullptr;
};

}  // namespace sim
