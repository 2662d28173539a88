// A check of the variable service at runtime, as an operating system meets
// it: an EFI application that leaves boot services (the boot-time half sends
// the runtime notice), sets a virtual address map (identity: every runtime
// region at its physical address, so the pointers are converted without
// moving), then calls the four variable services through the runtime-services
// table and reports each result on the debug port; it ends by powering the
// machine off. Run from the shell by the boot tests.
#include "board/qemu/board.h"
#include "uefi/system_table.h"
#include "uefi/unaligned.h"

namespace {

constexpr const char* kLog = "[runtime check]";
constexpr EFI_GUID TestGuid = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
constexpr UINT32 NvBs = 0x3;
constexpr UINT32 NvBsRt = 0x7;
constexpr UINT64 MemoryRuntime = 0x8000000000000000ULL;

// The leading fields of a UEFI memory descriptor. Firmware may return larger ones, so the map is
// stepped by the returned descriptor size, not by the size of this struct.
struct MemoryDescriptor {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

using GetMemoryMapFn = EFI_STATUS(EFIAPI*)(UINTN* MapSize, VOID* Map, UINTN* MapKey, UINTN* DescriptorSize,
                                           UINT32* DescriptorVersion);
using ExitBootServicesFn = EFI_STATUS(EFIAPI*)(EFI_HANDLE Image, UINTN MapKey);
using SetVirtualAddressMapFn = EFI_STATUS(EFIAPI*)(UINTN MapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                                   VOID* Map);
using ResetSystemFn = VOID(EFIAPI*)(UINT32 ResetType, EFI_STATUS Status, UINTN DataSize, VOID* Data);

// A failed check does not stop the run; the total is reported in the last log line.
UINTN gFailures = 0;

void Expect(const char* what, EFI_STATUS status, EFI_STATUS wanted) {
  const bool ok = status == wanted;
  if (!ok) ++gFailures;
  board::Log(kLog, "%s: %x (%s)", what, status, ok ? "ok" : "FAIL");
}

void ExpectTrue(const char* what, bool ok) {
  if (!ok) ++gFailures;
  board::Log(kLog, "%s: %s", what, ok ? "ok" : "FAIL");
}

// Stops at the first difference or at the shared terminator, so neither string is read past its
// end.
bool NameIs(const CHAR16* name, const CHAR16* wanted) {
  for (UINTN i = 0;; ++i) {
    if (name[i] != wanted[i]) return false;
    if (name[i] == 0) return true;
  }
}

// The memory map in a buffer of its own, its key for ExitBootServices.
EFI_STATUS TakeMemoryMap(EFI_BOOT_SERVICES* bs, UINT8* map, UINTN room, UINTN* size, UINTN* key, UINTN* descSize,
                         UINT32* version) {
  *size = room;
  // size goes in as the room in the buffer and comes back as the bytes the map takes, which the
  // later walk uses as its limit.
  return reinterpret_cast<GetMemoryMapFn>(bs->GetMemoryMap)(size, map, key, descSize, version);
}

}  // namespace

// The order of steps is fixed: the map buffer is allocated before the map is taken, since an
// allocation can change the map and make its key stale. Once boot services are gone, only the
// runtime table and the port log are used.
extern "C" EFI_STATUS EFIAPI BoardEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  EFI_GUID guid = TestGuid;
  CHAR16 bootOnly[] = u"RtBootOnly";
  CHAR16 before[] = u"RtBefore";
  CHAR16 after[] = u"RtAfter";
  UINT8 one = 1;
  // These two writes set up the later checks: after the exit the first variable must be hidden and
  // the second still readable.
  Expect("boot services: SetVariable of a boot-only variable", rt->SetVariable(bootOnly, &guid, NvBs, 1, &one),
         EFI_SUCCESS);
  Expect("boot services: SetVariable of a runtime variable", rt->SetVariable(before, &guid, NvBsRt, 1, &one),
         EFI_SUCCESS);

  constexpr UINTN Room = 0x10000;
  VOID* p = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, Room, &p))) return EFI_OUT_OF_RESOURCES;
  UINT8* map = static_cast<UINT8*>(p);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  EFI_STATUS status = EFI_NOT_READY;
  // The first attempt may find the map changed under it; the second may not.
  for (int attempt = 0; attempt < 2 && EFI_ERROR(status); ++attempt) {
    // Each attempt takes a new map, because ExitBootServices accepts only the key of the current
    // one.
    status = TakeMemoryMap(bs, map, Room, &size, &key, &descSize, &version);
    if (!EFI_ERROR(status)) status = reinterpret_cast<ExitBootServicesFn>(bs->ExitBootServices)(image, key);
  }
  board::Log(kLog, "ExitBootServices: %x", status);
  if (EFI_ERROR(status)) return status;

  // The bound is on the end of a descriptor, so a partial one at the tail would not be touched.
  for (UINTN off = 0; off + descSize <= size; off += descSize) {
    MemoryDescriptor d;
    // Copying out and back rewrites only the fields of the struct; extra bytes in a larger
    // descriptor keep their values.
    __builtin_memcpy(&d, map + off, sizeof d);
    d.VirtualStart = (d.Attribute & MemoryRuntime) != 0 ? d.PhysicalStart : 0;
    __builtin_memcpy(map + off, &d, sizeof d);
  }
  Expect("SetVirtualAddressMap (identity)",
         reinterpret_cast<SetVirtualAddressMapFn>(rt->SetVirtualAddressMap)(size, descSize, version, map),
         EFI_SUCCESS);

  UINT8 data[8] = {0x52, 0x54, 0x2D, 0x4F, 0x4B};
  UINT8 back[16] = {};
  UINT32 attributes = 0;
  UINTN dataSize = sizeof back;
  Expect("runtime: GetVariable of a boot-only variable is not found",
         rt->GetVariable(bootOnly, &guid, &attributes, &dataSize, back), EFI_NOT_FOUND);
  dataSize = sizeof back;
  Expect("runtime: GetVariable of a runtime variable set before", rt->GetVariable(before, &guid, &attributes,
                                                                                  &dataSize, back), EFI_SUCCESS);
  Expect("runtime: SetVariable of a runtime variable", rt->SetVariable(after, &guid, NvBsRt, 5, data), EFI_SUCCESS);
  // The size is both input and output, so it is reset before each read. The read of RtBefore
  // leaves it at 1, too small for the 5 bytes expected here.
  dataSize = sizeof back;
  status = rt->GetVariable(after, &guid, &attributes, &dataSize, back);
  Expect("runtime: GetVariable reads it back", status, EFI_SUCCESS);
  ExpectTrue("runtime: its data and attributes",
             dataSize == 5 && attributes == NvBsRt && __builtin_memcmp(back, data, 5) == 0);
  // NvBs is 0x3 and lacks the runtime access bit 0x4, which a variable set at runtime must have.
  Expect("runtime: SetVariable without runtime access is refused",
         rt->SetVariable(bootOnly, &guid, NvBs, 1, &one), EFI_INVALID_PARAMETER);

  // An empty name starts the walk. Each call then takes the previous name and GUID as its
  // position, so the loop must not change them.
  CHAR16 name[128] = {};
  EFI_GUID walked = {};
  bool sawAfter = false, sawBootOnly = false;
  UINTN count = 0;
  for (;;) {
    // Reset to the full 256 bytes on each pass, because the call replaces it with the size of the
    // name it returned.
    UINTN nameSize = sizeof name;
    status = rt->GetNextVariableName(&nameSize, name, &walked);
    // Any other status ends the loop; the check after it tells the normal end, EFI_NOT_FOUND, from
    // an error.
    if (status != EFI_SUCCESS) break;
    ++count;
    // The GUID is compared too, since another vendor may use the same name.
    if (board::SameGuid(&walked, &guid) && NameIs(name, after)) sawAfter = true;
    if (board::SameGuid(&walked, &guid) && NameIs(name, bootOnly)) sawBootOnly = true;
  }
  Expect("runtime: GetNextVariableName ends", status, EFI_NOT_FOUND);
  ExpectTrue("runtime: the walk lists the new variable and no boot-only one", count > 0 && sawAfter && !sawBootOnly);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  Expect("runtime: QueryVariableInfo", rt->QueryVariableInfo(NvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  // Only relations between the sizes are checked, as the exact values depend on what the store
  // holds.
  ExpectTrue("runtime: its sizes", maximum != 0 && remaining <= maximum && largest != 0);
  board::Log(kLog, "done: %x failures", UINT64{gFailures});

  // The total is logged first because a successful reset does not return.
  reinterpret_cast<ResetSystemFn>(rt->ResetSystem)(2, EFI_SUCCESS, 0, nullptr);  // EfiResetShutdown
  return EFI_SUCCESS;
}
