// The client side of the variable communication buffer, as the boot-time half
// and the OS use it: each request is composed byte by byte in a fresh
// boot-services pool block, handed to the SMI handlers of the variable GUID
// through the SMM core (the handler receives the request itself as its
// CommBuffer, with no communicate header in front), decoded, and freed.
//
// A request always starts with its command code; the handler replaces it
// with a status. When the code is still there afterwards, nobody answered
// (no handler, or one that ignored the request) and the reply says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/current_machine.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace sim {

inline constexpr EFI_GUID kVariableCommGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");

namespace varcomm {
inline constexpr UINT64 kGetVariable = 0xC000000000000000ULL;
inline constexpr UINT64 kGetNextVariableName = 0xC000000000000001ULL;
inline constexpr UINT64 kSetVariable = 0xC000000000000002ULL;
inline constexpr UINT64 kQueryVariableInfo = 0xC000000000000003ULL;
inline constexpr UINT64 kLockVariable = 0xC000000000000004ULL;
inline constexpr UINT64 kExitBootServices = 0xC000000000000005ULL;
inline constexpr UINT64 kEnableNvLock = 0xC000000000000006ULL;
inline constexpr UINT64 kSetProperty = 0xC000000000000007ULL;
inline constexpr UINT64 kGetProperty = 0xC000000000000008ULL;

// Fixed parts, in bytes: the name (and data) follow them.
inline constexpr std::size_t kAccessFixed = 48;    // commands 0 and 2
inline constexpr std::size_t kNextNameFixed = 32;  // command 1
inline constexpr std::size_t kQueryInfoSize = 40;  // command 3, the whole request
inline constexpr std::size_t kLockFixed = 32;      // command 4
inline constexpr std::size_t kPropertyFixed = 56;  // commands 7 and 8
inline constexpr std::size_t kNoticeSize = 8;      // commands 5 and 6
}  // namespace varcomm

// The 24-byte variable property of commands 7 and 8.
struct CommVariableProperty {
  UINT16 Revision = 0;
  UINT16 Property = 0;
  UINT32 Attributes = 0;
  UINT64 MinSize = 0;
  UINT64 MaxSize = 0;
  bool operator==(const CommVariableProperty&) const = default;
};
static_assert(sizeof(CommVariableProperty) == 24);
static_assert(offsetof(CommVariableProperty, Property) == 2);
static_assert(offsetof(CommVariableProperty, Attributes) == 4);
static_assert(offsetof(CommVariableProperty, MinSize) == 8);
static_assert(offsetof(CommVariableProperty, MaxSize) == 16);

// --- Request bytes (also for edge-case tests that alter a field) --------------
// Names are given without their terminator; the request carries it, and
// NameSize counts it.
std::vector<std::uint8_t> EncodeAccess(UINT64 command, const std::u16string& name, const EFI_GUID& guid,
                                       UINT32 attributes, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> EncodeNextName(const std::u16string& previous, const EFI_GUID& guid,
                                         std::uint64_t nameAreaSize);
std::vector<std::uint8_t> EncodeQueryInfo(UINT32 attributes);
std::vector<std::uint8_t> EncodeLock(const std::u16string& name, const EFI_GUID& guid);
std::vector<std::uint8_t> EncodeProperty(UINT64 command, const std::u16string& name, const EFI_GUID& guid,
                                         const CommVariableProperty& property);
std::vector<std::uint8_t> EncodeNotice(UINT64 command);
// The UCS-2 bytes of the name with its terminator.
std::vector<std::uint8_t> NameBytes(const std::u16string& name);

struct CommReply {
  bool Answered = false;               // a status replaced the command code
  EFI_STATUS Status = EFI_NOT_STARTED;  // that status (EFI_NOT_STARTED when not answered)
  EFI_STATUS SmiStatus = EFI_NOT_STARTED;  // what the SMM core's dispatch returned
  // Commands 0 and 1: DataSize or NameSize as the buffer holds it afterwards.
  std::uint64_t Size = 0;
};

struct RawCommRequest {
  std::vector<std::uint8_t> Bytes;
  // The buffer starts this many bytes (0-15) past a 16-byte boundary.
  std::size_t Misalignment = 0;
  // What *CommBufferSize says; Bytes.size() when absent. A larger value is
  // backed by zero bytes behind Bytes, so the whole range is real memory.
  std::optional<UINTN> CommBufferSize;
  // Placed at this address instead of a fresh boot-services block (the test
  // owns that memory, e.g. an SMRAM block); Misalignment is then ignored.
  std::optional<std::uint64_t> Address;
};

struct RawCommReply {
  EFI_STATUS SmiStatus = EFI_NOT_STARTED;
  std::uint64_t Address = 0;     // where the buffer lay
  UINTN CommBufferSize = 0;      // *CommBufferSize after the SMI
  std::vector<std::uint8_t> Bytes;  // the buffer afterwards, as long as the request's backing
};

class CommClient {
 public:
  // Requests go to the handlers of handlerGuid on the current machine (the
  // platform's, boot after boot).
  explicit CommClient(CurrentMachine& machine, const EFI_GUID& handlerGuid = kVariableCommGuid)
      : machine_(machine), guid_(handlerGuid) {}

  // dataSize is the data area offered. On EFI_SUCCESS *data holds the
  // returned bytes (Size of them); otherwise it is emptied. *attributes is
  // the Attributes field afterwards (0 unless the handler wrote it).
  CommReply GetVariable(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes,
                        std::vector<std::uint8_t>* data, std::uint64_t dataSize);
  // *name and *guid: the previous variable in, the next one out (on
  // EFI_SUCCESS). The name area is nameAreaSize bytes, or the previous name's
  // size when that is larger.
  CommReply GetNextVariableName(std::u16string* name, EFI_GUID* guid, std::uint64_t nameAreaSize = 1024);
  CommReply SetVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                        const std::vector<std::uint8_t>& data);
  // The three outputs are the buffer's fields afterwards (each may be absent).
  CommReply QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                              UINT64* maximumVariableSize);
  CommReply LockVariable(const std::u16string& name, const EFI_GUID& guid);
  CommReply ExitBootServices();
  CommReply EnableNvLock();
  CommReply SetProperty(const std::u16string& name, const EFI_GUID& guid, const CommVariableProperty& property);
  // *property is the buffer's property field afterwards.
  CommReply GetProperty(const std::u16string& name, const EFI_GUID& guid, CommVariableProperty* property);

  // Sends the bytes as they are and returns the buffer as the handler left it.
  RawCommReply SendRaw(const RawCommRequest& request);

 private:
  // One exchange of a well-formed request at a 16-byte boundary; *after
  // receives the buffer afterwards.
  CommReply Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* after);

  CurrentMachine& machine_;
  EFI_GUID guid_;
};

}  // namespace sim
