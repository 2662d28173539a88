#include "sim/recorder/outside_access.h"

#include <capstone/capstone.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/machine/sim_check.h"

namespace sim {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr std::size_t kAltStackSize = 1 << 20;
constexpr std::size_t kLogCapacity = 1 << 20;

OutsideAccessRecorder* gActive = nullptr;
struct sigaction gOldSegv;
struct sigaction gOldTrap;

void OnSegvSignal(int, siginfo_t* info, void* context) {
  OutsideAccessRecorder* r = gActive;
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  if (r == nullptr || info->si_code != SEGV_ACCERR || !r->InPages(address)) {
    // Not ours: the access faults again under the previous disposition.
    sigaction(SIGSEGV, &gOldSegv, nullptr);
    return;
  }
  r->OnFault(context, address);
}

void OnTrapSignal(int, siginfo_t*, void* context) {
  OutsideAccessRecorder* r = gActive;
  if (r == nullptr) {
    sigaction(SIGTRAP, &gOldTrap, nullptr);
    raise(SIGTRAP);
    return;
  }
  r->OnTrap(context);
}

// The value of a register as an address operand; false for registers that
// cannot take part in one here (vector indices, segment bases).
bool RegisterValue(x86_reg reg, const greg_t* g, std::uint64_t nextIp, std::uint64_t* value) {
  struct Map {
    x86_reg Wide, Narrow;
    int Index;
  };
  static constexpr Map kMap[] = {
      {X86_REG_RAX, X86_REG_EAX, REG_RAX}, {X86_REG_RBX, X86_REG_EBX, REG_RBX}, {X86_REG_RCX, X86_REG_ECX, REG_RCX},
      {X86_REG_RDX, X86_REG_EDX, REG_RDX}, {X86_REG_RSI, X86_REG_ESI, REG_RSI}, {X86_REG_RDI, X86_REG_EDI, REG_RDI},
      {X86_REG_RBP, X86_REG_EBP, REG_RBP}, {X86_REG_RSP, X86_REG_ESP, REG_RSP}, {X86_REG_R8, X86_REG_R8D, REG_R8},
      {X86_REG_R9, X86_REG_R9D, REG_R9},   {X86_REG_R10, X86_REG_R10D, REG_R10}, {X86_REG_R11, X86_REG_R11D, REG_R11},
      {X86_REG_R12, X86_REG_R12D, REG_R12}, {X86_REG_R13, X86_REG_R13D, REG_R13}, {X86_REG_R14, X86_REG_R14D, REG_R14},
      {X86_REG_R15, X86_REG_R15D, REG_R15},
  };
  if (reg == X86_REG_INVALID) {
    *value = 0;
    return true;
  }
  if (reg == X86_REG_RIP) {
    *value = nextIp;
    return true;
  }
  for (const Map& m : kMap) {
    if (reg == m.Wide) {
      *value = static_cast<std::uint64_t>(g[m.Index]);
      return true;
    }
    if (reg == m.Narrow) {
      *value = static_cast<std::uint32_t>(g[m.Index]);
      return true;
    }
  }
  return false;
}

bool IsPrimitiveObject(const char* path) {
  if (path == nullptr) return false;
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  return std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "libasan.so", 10) == 0;
}

int CollectPrimitive(dl_phdr_info* info, size_t, void* out) {
  if (!IsPrimitiveObject(info->dlpi_name)) return 0;
  auto* ranges = static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      ranges->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  return 0;
}

}  // namespace

bool OutsideAccessRecorder::Supported() {
#if defined(__x86_64__) && defined(__linux__)
  return true;
#else
  return false;
#endif
}

OutsideAccessRecorder::OutsideAccessRecorder(void* begin, std::size_t size)
    : begin_(static_cast<std::uint8_t*>(begin)), size_(size) {
  SIM_CHECK(Supported(), "the outside-access recorder needs x86-64 Linux");
  SIM_CHECK(size != 0, "an empty range cannot be watched");
  const auto first = reinterpret_cast<std::uint64_t>(begin);
  pagesBegin_ = first / kPage * kPage;
  pagesEnd_ = (first + size + kPage - 1) / kPage * kPage;
  reads_.assign(size, 0);
  written_.assign(size, 0);
  first_.assign(size, 0);
  lastFetch_.assign(size, 0);
  firstIp_.assign(size, 0);
  secondIp_.assign(size, 0);
  accesses_.reserve(kLogCapacity);
  dl_iterate_phdr(&CollectPrimitive, &primitives_);

  csh handle = 0;
  SIM_CHECK(cs_open(CS_ARCH_X86, CS_MODE_64, &handle) == CS_ERR_OK, "the disassembler could not be opened");
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  disassembler_ = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
  instruction_ = cs_malloc(handle);
  altStack_ = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  SIM_CHECK(altStack_ != MAP_FAILED, "no memory for the recorder's signal stack");
}

OutsideAccessRecorder::~OutsideAccessRecorder() {
  csh handle = static_cast<csh>(reinterpret_cast<std::uintptr_t>(disassembler_));
  cs_free(static_cast<cs_insn*>(instruction_), 1);
  cs_close(&handle);
  munmap(altStack_, kAltStackSize);
}

void OutsideAccessRecorder::SetHostile(std::uint64_t seed, HostileMode mode) {
  hostile_ = true;
  mode_ = mode;
  rng_ = seed * 0x9E3779B97F4A7C15ULL + 1;
  unread_.clear();
  for (std::size_t i = 0; i < size_; ++i)
    if (reads_[i] == 0 && written_[i] == 0) unread_.push_back(static_cast<std::uint32_t>(i));
}

void OutsideAccessRecorder::Watch(const std::function<void()>& fn) {
  SIM_CHECK(gActive == nullptr, "one outside-access recorder watches at a time");
  stack_t stack{};
  stack.ss_sp = altStack_;
  stack.ss_size = kAltStackSize;
  stack_t oldStack{};
  sigaltstack(&stack, &oldStack);
  struct sigaction segv{};
  segv.sa_sigaction = &OnSegvSignal;
  segv.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&segv.sa_mask);
  struct sigaction trap = segv;
  trap.sa_sigaction = &OnTrapSignal;
  sigaction(SIGSEGV, &segv, &gOldSegv);
  sigaction(SIGTRAP, &trap, &gOldTrap);
  gActive = this;
  Protect(PROT_NONE);

  fn();

  Protect(PROT_READ | PROT_WRITE);
  gActive = nullptr;
  sigaction(SIGSEGV, &gOldSegv, nullptr);
  sigaction(SIGTRAP, &gOldTrap, nullptr);
  sigaltstack(&oldStack, nullptr);
  SIM_CHECK(!stepping_, "the watched code ended inside a traced instruction");
}

void OutsideAccessRecorder::Protect(int protection) {
  mprotect(reinterpret_cast<void*>(pagesBegin_), pagesEnd_ - pagesBegin_, protection);
  open_ = protection != PROT_NONE;
}

bool OutsideAccessRecorder::InPrimitive(std::uint64_t ip) const {
  for (const auto& [from, to] : primitives_)
    if (ip >= from && ip < to) return true;
  return false;
}

std::optional<std::uint8_t> OutsideAccessRecorder::FirstRead(std::size_t offset) const {
  if (reads_[offset] == 0) return std::nullopt;
  return first_[offset];
}

std::vector<std::size_t> OutsideAccessRecorder::TwiceRead() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size_; ++i)
    if (reads_[i] > 1) out.push_back(i);
  return out;
}

std::string OutsideAccessRecorder::DescribeReads(std::size_t offset) const {
  char text[160];
  std::snprintf(text, sizeof text, "byte %zu: %u input reads, first at ip 0x%llx, second at ip 0x%llx", offset,
                reads_[offset], static_cast<unsigned long long>(firstIp_[offset]),
                static_cast<unsigned long long>(secondIp_[offset]));
  return text;
}

void OutsideAccessRecorder::RecordRead(std::uint64_t address, std::uint64_t size, std::uint32_t fetch,
                                       std::uint64_t ip) {
  const auto first = reinterpret_cast<std::uint64_t>(begin_);
  for (std::uint64_t a = std::max(address, first); a < address + size && a < first + size_; ++a) {
    const std::size_t i = a - first;
    if (written_[i] != 0 || lastFetch_[i] == fetch) continue;
    lastFetch_[i] = fetch;
    if (reads_[i] == 0) {
      first_[i] = *reinterpret_cast<volatile std::uint8_t*>(a);
      firstIp_[i] = ip;
    } else if (reads_[i] == 1) {
      secondIp_[i] = ip;
    }
    ++reads_[i];
  }
}

void OutsideAccessRecorder::RecordWrite(std::uint64_t address, std::uint64_t size) {
  const auto first = reinterpret_cast<std::uint64_t>(begin_);
  for (std::uint64_t a = std::max(address, first); a < address + size && a < first + size_; ++a)
    written_[a - first] = 1;
}

void OutsideAccessRecorder::Log(std::uint64_t address, std::uint64_t size, bool read, bool write, std::uint64_t ip,
                                std::uint32_t fetch) {
  const auto first = reinterpret_cast<std::uint64_t>(begin_);
  const std::uint64_t from = std::max(address, first);
  const std::uint64_t to = std::min(address + size, first + size_);
  if (from >= to) return;
  if (accesses_.size() == accesses_.capacity()) {
    ++dropped_;
    return;
  }
  accesses_.push_back({from - first, static_cast<std::uint32_t>(to - from), read, write, ip, fetch});
}

void OutsideAccessRecorder::OnFault(void* context, std::uint64_t address) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  const auto ip = static_cast<std::uint64_t>(g[REG_RIP]);
  const bool writeFault = (g[REG_ERR] & 2) != 0;
  const std::uint64_t fault = address / kPage * kPage;
  if (stepping_ && ip == pendingIp_) {
    // The same execution again: it touches a page its decoded operands did not.
    mprotect(reinterpret_cast<void*>(fault), kPage, PROT_READ | PROT_WRITE);
    open_ = true;
    return;
  }

  std::uint32_t fetch = 0;
  if (inPrimitive_) {
    fetch = primitiveFetch_;
  } else if (InPrimitive(ip)) {
    inPrimitive_ = true;
    primitiveFetch_ = ++fetches_;
    fetch = primitiveFetch_;
  } else {
    fetch = ++fetches_;
  }

  struct Operand {
    std::uint64_t Address, Size;
    bool Read, Write;
  };
  Operand operands[8];
  int count = 0;
  csh handle = static_cast<csh>(reinterpret_cast<std::uintptr_t>(disassembler_));
  auto* insn = static_cast<cs_insn*>(instruction_);
  const auto* code = reinterpret_cast<const std::uint8_t*>(ip);
  std::size_t codeSize = 16;
  std::uint64_t codeAddress = ip;
  if (cs_disasm_iter(handle, &code, &codeSize, &codeAddress, insn) && insn->detail != nullptr) {
    const cs_x86& x86 = insn->detail->x86;
    const std::uint64_t nextIp = ip + insn->size;
    int memoryOperands = 0;
    for (int i = 0; i < x86.op_count; ++i) memoryOperands += x86.operands[i].type == X86_OP_MEM ? 1 : 0;
    for (int i = 0; i < x86.op_count && count < 8; ++i) {
      const cs_x86_op& op = x86.operands[i];
      if (op.type != X86_OP_MEM) continue;
      if (op.mem.segment == X86_REG_FS || op.mem.segment == X86_REG_GS) continue;
      std::uint64_t base = 0, index = 0;
      if (!RegisterValue(op.mem.base, g, nextIp, &base) || !RegisterValue(op.mem.index, g, nextIp, &index)) continue;
      const std::uint64_t ea = base + index * static_cast<std::uint64_t>(op.mem.scale) +
                               static_cast<std::uint64_t>(op.mem.disp);
      bool read = (op.access & CS_AC_READ) != 0;
      bool write = (op.access & CS_AC_WRITE) != 0;
      // With one memory operand the fault itself says what the access is
      // (the decoder's access flags are wrong for some vector stores); only
      // a read-modify-write needs the decoder.
      if (memoryOperands == 1 && !(read && write)) {
        read = !writeFault;
        write = writeFault;
      }
      operands[count++] = {ea, std::max<std::uint64_t>(op.size, 1), read, write};
    }
  }
  // The faulting byte must lie in some operand, or the decoding is not to be trusted.
  bool covered = false;
  for (int i = 0; i < count; ++i)
    covered = covered || (address >= operands[i].Address && address - operands[i].Address < operands[i].Size);
  if (!covered) {
    ++undecoded_;
    count = 0;
    operands[count++] = {address, 1, !writeFault, writeFault};
  }

  mprotect(reinterpret_cast<void*>(fault), kPage, PROT_READ | PROT_WRITE);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t from = std::max(operands[i].Address / kPage * kPage, pagesBegin_);
    const std::uint64_t to = std::min((operands[i].Address + operands[i].Size + kPage - 1) / kPage * kPage, pagesEnd_);
    if (from < to) mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE);
  }
  open_ = true;
  // Reads before writes: a read-modify-write reads the input first.
  for (int i = 0; i < count; ++i)
    if (operands[i].Read) RecordRead(operands[i].Address, operands[i].Size, fetch, ip);
  for (int i = 0; i < count; ++i) {
    if (operands[i].Write) RecordWrite(operands[i].Address, operands[i].Size);
    Log(operands[i].Address, operands[i].Size, operands[i].Read, operands[i].Write, ip, fetch);
  }
  stepping_ = true;
  pendingIp_ = ip;
  accessed_ = true;
  g[REG_EFL] |= kTrapFlag;
}

void OutsideAccessRecorder::Mutate() {
  // An access opens only the pages it touches.
  Protect(PROT_READ | PROT_WRITE);
  std::size_t kept = 0;
  for (std::uint32_t i : unread_) {
    if (reads_[i] != 0 || written_[i] != 0) continue;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    const auto flip = static_cast<std::uint8_t>(1 + rng_ % 255);
    begin_[i] = static_cast<std::uint8_t>(begin_[i] ^ flip);
    unread_[kept++] = i;
  }
  unread_.resize(kept);
}

void OutsideAccessRecorder::MutateRead() {
  Protect(PROT_READ | PROT_WRITE);
  for (std::size_t i = 0; i < size_; ++i) {
    if (reads_[i] == 0 || written_[i] != 0) continue;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    begin_[i] = static_cast<std::uint8_t>(begin_[i] ^ static_cast<std::uint8_t>(1 + rng_ % 255));
  }
}

void OutsideAccessRecorder::OnTrap(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  if (!stepping_) {
    // Not a step of ours (the trap flag was not set by this recorder).
    return;
  }
  const bool fetchGoesOn = inPrimitive_ && InPrimitive(static_cast<std::uint64_t>(g[REG_RIP]));
  if (hostile_ && mode_ == HostileMode::ChangeUnread && accessed_) Mutate();
  // Inside one call of a primitive a byte may be loaded twice; it changes only once the call is over.
  if (hostile_ && mode_ == HostileMode::ChangeRead && (accessed_ || inPrimitive_) && !fetchGoesOn) MutateRead();
  if (open_) Protect(PROT_NONE);
  accessed_ = false;
  pendingIp_ = ~std::uint64_t{0};
  if (fetchGoesOn) return;  // the copy goes on
  inPrimitive_ = false;
  stepping_ = false;
  g[REG_EFL] &= ~kTrapFlag;
}

}  // namespace sim
