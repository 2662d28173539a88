// What the compiler calls on its own in the firmware image, where no C
// library is linked: the four memory primitives (struct copies, zeroed
// locals, std::memcpy of the load/store helpers) and the stack probe it
// emits for frames larger than a page. Only the freestanding build links
// this file; a hosted build takes these from its C library.
#include <cstddef>

extern "C" {

// Byte loops on purpose: the compiler must not turn them back into calls to
// the functions they define.
__attribute__((no_builtin)) void* memcpy(void* destination, const void* source, std::size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (std::size_t i = 0; i < size; ++i) d[i] = s[i];
  return destination;
}

__attribute__((no_builtin)) void* memmove(void* destination, const void* source, std::size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  if (d < s) {
    for (std::size_t i = 0; i < size; ++i) d[i] = s[i];
  } else if (d > s) {
    for (std::size_t i = size; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

__attribute__((no_builtin)) void* memset(void* destination, int value, std::size_t size) {
  auto* d = static_cast<unsigned char*>(destination);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<unsigned char>(value);
  return destination;
}

__attribute__((no_builtin)) int memcmp(const void* left, const void* right, std::size_t size) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

// The stack probe of the x86-64 COFF targets: RAX holds the size of the frame
// about to be allocated; every page from the caller's stack pointer down to
// the end of that frame is touched once, in order, so a guard page below the
// stack is met before anything beyond it. RSP and every register are left as
// they were.
__asm__(
    "  .text\n"
    "  .globl ___chkstk_ms\n"
    "  .p2align 4\n"
    "___chkstk_ms:\n"
    "  pushq %rcx\n"
    "  pushq %rax\n"
    "  leaq 24(%rsp), %rcx\n"  // the caller's RSP: above the return address and the two saves
    "1:\n"
    "  cmpq $0x1000, %rax\n"
    "  jb 2f\n"
    "  subq $0x1000, %rcx\n"
    "  orq $0, (%rcx)\n"
    "  subq $0x1000, %rax\n"
    "  jmp 1b\n"
    "2:\n"
    "  subq %rax, %rcx\n"
    "  orq $0, (%rcx)\n"
    "  popq %rax\n"
    "  popq %rcx\n"
    "  retq\n");
