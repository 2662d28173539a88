// The outside-access recorder on its own, over pages of its own: what it
// records for plain loads, copies, string instructions, page-crossing loads
// and the handler's own writes, and what hostile mode does to unread bytes.
// A recorder that misses or doubles accesses would make every attack test
// prove nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "sim/recorder/outside_access.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pages of the test's own, filled with a recognisable pattern.
class Pages {
 public:
  // Watching works on whole pages, so the range gets its own mapping and the test's locals and
  // copies stay off it. The pattern repeats after 256 bytes, and neighbouring bytes differ, so a
  // value taken from a nearby offset is noticed.
  explicit Pages(std::size_t count) : size_(count * 4096) {
    base_ = static_cast<std::uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (std::size_t i = 0; i < size_; ++i) base_[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  // The tests declare the recorder after Pages, so it is destroyed before the memory it watches is
  // unmapped.
  ~Pages() { munmap(base_, size_); }
  std::uint8_t* at(std::size_t offset) const { return base_ + offset; }

 private:
  std::uint8_t* base_;
  std::size_t size_;
};

// Through a pointer, so the compiler keeps the library call.
void* (*volatile gCopy)(void*, const void*, std::size_t) = &std::memcpy;

// Inline assembly makes this exactly one 8-byte load. A plain dereference could be merged, split
// or dropped by the compiler, and the access counts in the tests would no longer hold.
std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t v;
  asm volatile("movq (%1), %0" : "=r"(v) : "r"(p) : "memory");
  return v;
}
std::uint8_t LoadU8(const std::uint8_t* p) {
  std::uint8_t v;
  asm volatile("movb (%1), %0" : "=q"(v) : "r"(p) : "memory");
  return v;
}
void StoreU8(std::uint8_t* p, std::uint8_t v) { asm volatile("movb %1, (%0)" : : "r"(p), "q"(v) : "memory"); }
// The instruction advances both pointers and counts n down, so all three are in-out operands; they
// are by-value parameters, which leaves the caller's variables unchanged.
void RepMovsb(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}

::testing::AssertionResult EachByteReadOnceAsGiven(const sim::OutsideAccessRecorder& r, const Bytes& given) {
  // The count is checked before the value, because a first-read value means something only for a
  // byte that was read. given must hold at least r.Size() bytes.
  for (std::size_t i = 0; i < r.Size(); ++i) {
    if (r.InputReads(i) != 1) return ::testing::AssertionFailure() << r.DescribeReads(i);
    if (r.FirstRead(i) != given[i]) return ::testing::AssertionFailure() << "byte " << i << " first read wrong";
  }
  // A fault that was not understood could hide a further read, so the counts above prove nothing
  // unless this is zero.
  if (r.Undecoded() != 0) return ::testing::AssertionFailure() << r.Undecoded() << " undecoded faults";
  return ::testing::AssertionSuccess();
}

TEST(OutsideAccessRecorder, LibraryCopyOfEverySize_EachByteOneFetchOfItsValue) {
  for (std::size_t size : {1u, 7u, 8u, 13u, 48u, 100u, 4095u, 5000u, 16360u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Pages pages(6);
    // Five bytes lie on the first page: size 1 stays there, size 7 puts two on the second, and
    // 16360 ends on the fifth of the six pages.
    std::uint8_t* src = pages.at(4096 - 5);  // across page boundaries
    const Bytes given(src, src + size);
    Bytes copy(size, 0);
    sim::OutsideAccessRecorder r(src, size);
    r.Watch([&] { gCopy(copy.data(), src, size); });
    EXPECT_EQ(copy, given);
    EXPECT_TRUE(EachByteReadOnceAsGiven(r, given));
    EXPECT_TRUE(r.TwiceRead().empty());
    ASSERT_FALSE(r.Accesses().empty());
    // A library copy may load 13 bytes as two overlapping 8-byte words. Sharing one fetch number
    // keeps the overlap from counting as a double read.
    EXPECT_EQ(r.Accesses().front().Fetch, r.Accesses().back().Fetch) << "one call, one fetch";
  }
}

TEST(OutsideAccessRecorder, SameByteLoadedByTwoInstructions_DoubleFetch) {
  Pages pages(1);
  std::uint8_t* p = pages.at(100);
  sim::OutsideAccessRecorder r(p, 16);
  r.Watch([&] {
    (void)LoadU8(p + 3);
    (void)LoadU8(p + 5);
    (void)LoadU8(p + 3);
  });
  // Offsets count from p. Byte 3 is loaded twice and listed once; byte 5 is loaded once, and byte
  // 4 between them is untouched.
  EXPECT_EQ(r.TwiceRead(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(r.InputReads(5), 1u);
  EXPECT_EQ(r.InputReads(4), 0u);
  EXPECT_EQ(r.Accesses().size(), 3u);
}

TEST(OutsideAccessRecorder, TwoCopiesOfTheSameBytes_DoubleFetch) {
  Pages pages(1);
  std::uint8_t* p = pages.at(40);
  std::uint8_t out[8];
  sim::OutsideAccessRecorder r(p, 24);
  r.Watch([&] {
    gCopy(out, p, 8);
    gCopy(out, p + 4, 8);
  });
  // The copies cover bytes 0 to 7 and 4 to 11. Each call is a fetch of its own, so the four shared
  // bytes count as read twice.
  EXPECT_EQ(r.TwiceRead(), (std::vector<std::size_t>{4, 5, 6, 7}));
}

TEST(OutsideAccessRecorder, LibraryCopyIntoTheRange_WritesOnly) {
  for (std::size_t size : {8u, 48u, 300u, 16327u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Pages pages(6);
    // Nine bytes fit on the first page, so the 8-byte copy stays on it and the larger ones cross.
    std::uint8_t* dst = pages.at(4096 - 9);
    const Bytes data(size, 0x5A);
    sim::OutsideAccessRecorder r(dst, size);
    r.Watch([&] { gCopy(dst, data.data(), size); });
    EXPECT_EQ(Bytes(dst, dst + size), data);
    for (std::size_t i = 0; i < size; ++i) {
      // ASSERT ends the test at the first bad byte instead of reporting thousands.
      ASSERT_TRUE(r.Written(i)) << i;
      ASSERT_EQ(r.InputReads(i), 0u) << i;
    }
    EXPECT_EQ(r.Undecoded(), 0u);
  }
}

TEST(OutsideAccessRecorder, ByteWrittenThenRead_NoInputRead) {
  Pages pages(1);
  std::uint8_t* p = pages.at(0);
  sim::OutsideAccessRecorder r(p, 8);
  r.Watch([&] {
    StoreU8(p + 2, 0x11);
    // What is read back is the handler's own value, not the caller's input, so neither this load
    // nor the next counts.
    EXPECT_EQ(LoadU8(p + 2), 0x11);
    (void)LoadU8(p + 2);
  });
  EXPECT_TRUE(r.Written(2));
  EXPECT_EQ(r.InputReads(2), 0u);
  EXPECT_FALSE(r.Written(3));
}

TEST(OutsideAccessRecorder, LoadAcrossAPageBoundary_OneAccessOfEightBytes) {
  Pages pages(2);
  // Three bytes are on the first page and five on the second. Both pages are watched, yet the load
  // must appear once with its full size, not as one access per page.
  std::uint8_t* p = pages.at(4096 - 3);
  const Bytes given(p, p + 8);
  sim::OutsideAccessRecorder r(p, 8);
  std::uint64_t v = 0;
  r.Watch([&] { v = LoadU64(p); });
  std::uint64_t expected = 0;
  std::memcpy(&expected, given.data(), 8);
  EXPECT_EQ(v, expected);
  ASSERT_EQ(r.Accesses().size(), 1u);
  EXPECT_EQ(r.Accesses()[0].Size, 8u);
  EXPECT_TRUE(EachByteReadOnceAsGiven(r, given));
}

TEST(OutsideAccessRecorder, RepeatedStringMove_OneAccessPerIteration) {
  Pages pages(3);
  // The first 96 bytes are on one page and 204 on the next, so the move has to carry on correctly
  // across the boundary.
  std::uint8_t* p = pages.at(4000);
  const Bytes given(p, p + 300);
  Bytes copy(300, 0);
  sim::OutsideAccessRecorder r(p, 300);
  r.Watch([&] { RepMovsb(copy.data(), p, 300); });
  EXPECT_EQ(copy, given);
  EXPECT_EQ(r.Accesses().size(), 300u);
  EXPECT_TRUE(EachByteReadOnceAsGiven(r, given));
}

TEST(OutsideAccessRecorder, ReadOutsideTheRangeOnAWatchedPage_NotRecorded) {
  Pages pages(1);
  // Bytes 199 and 208 of the page border the range 200 to 207, so an off-by-one in the range check
  // would record them.
  std::uint8_t* p = pages.at(200);
  sim::OutsideAccessRecorder r(p, 8);
  r.Watch([&] {
    (void)LoadU8(p - 1);
    (void)LoadU8(p + 8);
  });
  EXPECT_TRUE(r.Accesses().empty());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.InputReads(i), 0u);
}

TEST(OutsideAccessRecorder, Hostile_UnreadBytesChangeAfterEachAccessReadBytesStay) {
  Pages pages(1);
  std::uint8_t* p = pages.at(64);
  const Bytes given(p, p + 16);
  sim::OutsideAccessRecorder r(p, 16);
  // Without a mode argument, the bytes not yet read are the ones that change.
  r.SetHostile(7);
  std::uint8_t first = 0, second = 0, again = 0;
  r.Watch([&] {
    // This load fixes byte 0 and alters bytes 1 to 15; the next fixes byte 1 at its altered value,
    // which is what FirstRead(1) must report.
    first = LoadU8(p);
    second = LoadU8(p + 1);
    again = LoadU8(p);
  });
  EXPECT_EQ(first, given[0]) << "nothing changes before the first access";
  EXPECT_NE(second, given[1]) << "byte 1 changed after the first access";
  EXPECT_EQ(again, first) << "a byte once read keeps its value";
  EXPECT_EQ(r.FirstRead(1), second);
  for (std::size_t i = 2; i < 16; ++i) EXPECT_EQ(r.InputReads(i), 0u);
  int changed = 0;
  // Read after Watch has returned, so these loads are not recorded. Only some difference is
  // demanded, not one in each byte.
  for (std::size_t i = 2; i < 16; ++i) changed += p[i] != given[i] ? 1 : 0;
  EXPECT_GT(changed, 0);
}

TEST(OutsideAccessRecorder, HostileChangeRead_SecondFetchSeesAnotherValueOneCopyStaysWhole) {
  Pages pages(2);
  // The copy crosses a page after 96 bytes and takes several accesses, so a change made after each
  // access rather than after the whole fetch would spoil its later part.
  std::uint8_t* p = pages.at(4000);
  const Bytes given(p, p + 200);
  Bytes copy(200, 0);
  sim::OutsideAccessRecorder r(p, 200);
  r.SetHostile(11, sim::HostileMode::ChangeRead);
  std::uint8_t first = 0, again = 0;
  r.Watch([&] {
    gCopy(copy.data(), p, 200);
    first = LoadU8(p + 150);
    again = LoadU8(p + 150);
  });
  EXPECT_EQ(copy, given) << "nothing changes inside one copy";
  EXPECT_NE(first, given[150]) << "the copy's bytes changed once it was over";
  // Each load is a fetch of its own, so byte 150 changes again between the two.
  EXPECT_NE(again, first);
  EXPECT_EQ(r.FirstRead(150), given[150]);
  // Byte 150 is fetched three times, by the copy and both loads, but is listed once.
  EXPECT_EQ(r.TwiceRead().size(), 1u);
}

}  // namespace
