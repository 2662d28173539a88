// The compiler runtime of the firmware image (src/runtime/), called where the
// loaded image has it: the four memory primitives against the C library's,
// and the stack probe's contract (registers and stack pointer kept, every
// page down to the end of the frame touched).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "firmware/firmware_files.h"
#include "uefi/base.h"

namespace {

using MemcpyFn = void*(EFIAPI*)(void*, const void*, std::size_t);
using MemsetFn = void*(EFIAPI*)(void*, int, std::size_t);
using MemcmpFn = int(EFIAPI*)(const void*, const void*, std::size_t);

// A symbol that is not found gives a null pointer, so each test asserts its pointers before the
// first call. Fn has to be one of the EFIAPI types above: the loaded code takes its arguments by
// the firmware's calling convention, not the host's.
template <typename Fn>
Fn Runtime(const char* symbol) {
  return reinterpret_cast<Fn>(firmware_files::LoadedSymbol(symbol));
}

// Byte i is seed + 7 * i cut to 8 bits, so seed 0x11 gives 0x11, 0x18, 0x1F. As 7 is odd, 256
// bytes in a row are all different, and a copy that is off by a few bytes cannot look right.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Nothing at all, sizes on either side of 8, 16 and 32 bytes, and one byte more than a 4096-byte
// page.
const std::size_t kSizes[] = {0, 1, 7, 8, 15, 16, 31, 33, 64, 255, 4097};

TEST(FirmwareRuntime, MemcpyAndMemset_WriteExactlyTheirRange) {
  auto copy = Runtime<MemcpyFn>("memcpy");
  auto fill = Runtime<MemsetFn>("memset");
  ASSERT_TRUE(copy && fill);
  for (std::size_t size : kSizes) {
    for (std::size_t offset : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
      // The source is read from index 1, while the destination starts at 0, 1 or 3, so the two are
      // aligned alike in one round only.
      const auto source = Pattern(size + 8, 0x11);
      auto got = Pattern(size + 16, 0xC3);
      auto want = got;
      EXPECT_EQ(copy(got.data() + offset, source.data() + 1, size), got.data() + offset);
      std::memcpy(want.data() + offset, source.data() + 1, size);
      // The whole buffers are compared, so a write outside the range shows too: at offset 3 there
      // are 3 pattern bytes before it and 13 behind it.
      EXPECT_EQ(got, want);
      // Only the low byte of the value counts.
      EXPECT_EQ(fill(got.data() + offset, 0x1A5, size), got.data() + offset);
      std::memset(want.data() + offset, 0xA5, size);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(FirmwareRuntime, Memmove_OverlapInEitherDirection) {
  auto move = Runtime<MemcpyFn>("memmove");
  ASSERT_TRUE(move);
  for (std::size_t size : kSizes) {
    // A move down must not copy from the end, nor a move up from the start, or bytes are
    // overwritten before they are read. A shift of 33 overlaps only for the sizes above 33.
    for (std::ptrdiff_t shift : {-9, -1, 0, 1, 8, 33}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " shift " << shift);
      // The source starts at 40, so the destination begins at 31 at the lowest and ends at size +
      // 73 at the highest, inside the buffer both ways.
      auto got = Pattern(size + 80, 0x5C);
      auto want = got;
      EXPECT_EQ(move(got.data() + 40 + shift, got.data() + 40, size), got.data() + 40 + shift);
      std::memmove(want.data() + 40 + shift, want.data() + 40, size);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(FirmwareRuntime, Memcmp_OrdersByTheFirstDifferentByteUnsigned) {
  auto compare = Runtime<MemcmpFn>("memcmp");
  ASSERT_TRUE(compare);
  struct Case {
    std::vector<std::uint8_t> A, B;
    std::size_t Size;
    int Sign;
  };
  const Case cases[] = {
      {{}, {}, 0, 0},
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 4}, 3, -1},
      {{1, 9, 0}, {1, 2, 4}, 3, 1},
      {{0x80}, {0x01}, 1, 1},  // bytes compare as unsigned
      {{1, 2, 3}, {1, 2, 4}, 2, 0},  // the difference lies past the size
  };
  for (const Case& c : cases) {
    const int got = compare(c.A.data(), c.B.data(), c.Size);
    // C fixes only the sign of the result, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((got > 0) - (got < 0), c.Sign);
  }
}

// Calls the probe with RSP at the top of a fresh mapping, so that the pages
// it touches are the ones that become resident.
struct ProbeRun {
  std::uint64_t Rax, Rcx;
  bool StackPointerKept;
  std::vector<bool> Resident;  // page by page, lowest first
};

// The probe takes the frame size in RAX. The frame must fit into the mapping, since the probe
// walks down from its top.
ProbeRun RunProbe(void* probe, std::uint64_t frame, std::size_t pages) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* region = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(region, MAP_FAILED);
  auto* top = static_cast<std::uint8_t*>(region) + pages * page;
  std::uint64_t rax = frame, rcx = 0x5A5A5A5A12345678ull, before = 0, after = 0;
  // The old stack pointer waits in a register during the call, so getting back relies on the probe
  // keeping registers. The early-clobber marks keep before and after out of the registers that
  // hold top and probe.
  asm volatile(
      "movq %%rsp, %[before]\n\t"
      "movq %[top], %%rsp\n\t"
      "callq *%[probe]\n\t"
      "movq %%rsp, %[after]\n\t"
      "movq %[before], %%rsp\n\t"
      : "+a"(rax), "+c"(rcx), [before] "=&r"(before), [after] "=&r"(after)
      : [top] "r"(top), [probe] "r"(probe)
      : "memory", "cc");
  ProbeRun run{rax, rcx, after == reinterpret_cast<std::uint64_t>(top), {}};
  std::vector<unsigned char> resident(pages);
  // mincore writes one byte for each page, with residency in bit 0. It has to run before the
  // mapping is removed.
  EXPECT_EQ(mincore(region, pages * page, resident.data()), 0);
  for (unsigned char r : resident) run.Resident.push_back((r & 1) != 0);
  munmap(region, pages * page);
  return run;
}

TEST(FirmwareRuntime, StackProbe_TouchesEachPageOfTheFrameAndKeepsRegisters) {
  void* probe = firmware_files::LoadedSymbol("___chkstk_ms");
  ASSERT_NE(probe, nullptr);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // The page counts below are worked out for 4 KiB pages.
  ASSERT_EQ(page, 0x1000u);
  constexpr std::size_t kPages = 16;
  struct Case {
    std::uint64_t Frame;
    std::size_t PagesTouched;  // counted from the top
  };
  // The count is the frame divided by 0x1000, rounded up: 0x1000 still ends in the top page,
  // 0x1001 reaches a second, and 0x9234 is nine pages and a part, so 10.
  const Case cases[] = {{0x10, 1}, {0xFFF, 1}, {0x1000, 1}, {0x1001, 2}, {0x5000, 5}, {0x9234, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame 0x" << std::hex << c.Frame);
    ProbeRun run = RunProbe(probe, c.Frame, kPages);
    EXPECT_EQ(run.Rax, c.Frame);
    EXPECT_EQ(run.Rcx, 0x5A5A5A5A12345678ull);
    EXPECT_TRUE(run.StackPointerKept);
    std::vector<bool> want(kPages, false);
    // Resident starts at the lowest page, so the touched ones are marked from the back: a frame of
    // 0x5000 marks indices 15 down to 11.
    for (std::size_t i = 0; i < c.PagesTouched; ++i) want[kPages - 1 - i] = true;
    EXPECT_EQ(run.Resident, want);
  }
}

}  // namespace
