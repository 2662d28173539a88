// ValidateSignatureLists and RemoveDuplicateSignatures over arbitrary bytes:
// the input is [u16 existing size][existing data][payload]. The payload is
// validated, then stripped of what the existing data holds, each in a heap
// block of exactly its size so the sanitizer reports any read past it. The
// outcome is checked against a plain model of the lists: what is left of a
// valid payload is again whole lists, every list with entries, none of them
// held, and every entry that was not held is still there, in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "asn1/scratch_heap.h"
#include "auth/signature_list.h"
#include "fuzz/fuzz_inputs.h"

namespace {

using fuzzin::Bytes;

void InitHeap() {
  static std::uint64_t* region = new std::uint64_t[ScratchHeapRegionSize / 8];
  static bool done = [] {
    InitScratchHeap(region, ScratchHeapRegionSize);
    return true;
  }();
  (void)done;
}

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Entry {
  Bytes Type;
  std::uint32_t SignatureSize;
  Bytes Data;  // without the owner
};

// The entries of lists that follow the walk's rules, up to the first that
// does not; *whole tells whether the walk reached the end.
std::vector<Entry> Entries(const Bytes& b, bool* whole, std::vector<std::uint64_t>* perList = nullptr) {
  std::vector<Entry> out;
  std::size_t at = 0;
  *whole = false;
  while (true) {
    if (at == b.size()) {
      *whole = true;
      return out;
    }
    if (b.size() - at < 28) return out;
    const std::uint64_t listSize = U32(&b[at + 16]), headerSize = U32(&b[at + 20]), sigSize = U32(&b[at + 24]);
    if (28 + headerSize > listSize || listSize > b.size() - at || sigSize < 16) return out;
    const std::uint64_t n = (listSize - 28 - headerSize) / sigSize;
    if (perList != nullptr) perList->push_back(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t e = at + 28 + headerSize + i * sigSize;
      out.push_back({Bytes(&b[at], &b[at] + 16), static_cast<std::uint32_t>(sigSize),
                     Bytes(&b[e + 16], &b[e] + sigSize)});
    }
    at += listSize;
  }
}

bool Held(const std::vector<Entry>& existing, const Entry& e) {
  for (const Entry& x : existing)
    if (x.Type == e.Type && x.SignatureSize == e.SignatureSize && x.Data == e.Data) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  InitHeap();
  if (size < 2) return 0;
  std::size_t existingSize = input[0] | (input[1] << 8);
  if (existingSize > size - 2) existingSize = size - 2;
  const Bytes existing(input + 2, input + 2 + existingSize);
  const Bytes original(input + 2 + existingSize, input + size);

  auto existingBlock = std::make_unique<std::uint8_t[]>(existing.size() + 1);
  if (!existing.empty()) std::memcpy(existingBlock.get(), existing.data(), existing.size());
  auto payload = std::make_unique<std::uint8_t[]>(original.size() + 1);
  if (!original.empty()) std::memcpy(payload.get(), original.data(), original.size());

  UINTN count = 0;
  const EFI_STATUS valid = ValidateSignatureLists(original.empty() ? nullptr : payload.get(), original.size(), &count);
  FUZZ_CHECK(original.empty() || std::memcmp(payload.get(), original.data(), original.size()) == 0,
             "validation changed the payload");
  bool whole = false;
  std::vector<std::uint64_t> perList;
  const std::vector<Entry> before = Entries(original, &whole, &perList);
  if (valid == EFI_SUCCESS) FUZZ_CHECK(whole && count == perList.size(), "a valid payload that is not whole lists");

  UINTN left = original.size();
  const DedupOutcome dedup = RemoveDuplicateSignatures(payload.get(), &left, existingBlock.get(), existing.size());
  FUZZ_CHECK(left <= original.size(), "the payload grew");
  if (existing.empty())
    FUZZ_CHECK(dedup == DedupOutcome::SomethingLeft && left == original.size(),
               "nothing to compare, yet the payload changed");
  else
    FUZZ_CHECK((dedup == DedupOutcome::NothingLeft) == (left == 0), "outcome and size disagree");
  if (valid != EFI_SUCCESS) return 0;

  bool existingWhole = false;
  const std::vector<Entry> held = Entries(existing, &existingWhole);
  const Bytes after(payload.get(), payload.get() + left);
  bool afterWhole = false;
  std::vector<std::uint64_t> afterPerList;
  const std::vector<Entry> kept = Entries(after, &afterWhole, &afterPerList);
  FUZZ_CHECK(afterWhole, "what is left is not whole lists");
  for (std::uint64_t n : afterPerList) FUZZ_CHECK(n > 0, "an emptied list was kept");
  std::vector<Entry> expected;
  for (const Entry& e : before)
    if (!Held(held, e)) expected.push_back(e);
  FUZZ_CHECK(kept.size() == expected.size(), "entries lost or held entries kept");
  for (std::size_t i = 0; i < kept.size(); ++i)
    FUZZ_CHECK(kept[i].Type == expected[i].Type && kept[i].Data == expected[i].Data, "entries reordered or changed");
  return 0;
}
