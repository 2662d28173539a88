// The boot-time half of the variable service, as far as the SMM driver sees
// it before and during its start-up: it serves variables through the system
// table's runtime services, publishes "NvramMailBox" with the StoreMailbox
// block, and keeps a context block with its two store descriptors and their
// images (the non-volatile one read from the current flash area, the volatile
// one holding its own volatile variables), the SyncFlags bytes and the ready
// callback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/core/boot_services.h"
#include "sim/machine/memory_region.h"
#include "store/variable_store.h"

namespace sim {

inline constexpr EFI_GUID kNvramMailboxGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
inline constexpr char16_t kNvramMailboxName[] = u"NvramMailBox";
inline constexpr UINT32 kNvramMailboxAttributes = 0x6;  // boot-service and runtime access
inline constexpr std::size_t kBootContextSize = 0x300;
inline constexpr std::size_t kBootNvStoreOffset = 0x2E0;
inline constexpr std::size_t kBootVolatileStoreOffset = 0x2E8;
inline constexpr std::size_t kDefaultVolatileImageSize = 0x10000;

// The 32-byte data of "NvramMailBox".
struct StoreMailbox {
  UINT64 BootContext;
  UINT64 ReadyCallback;
  UINT64 SyncFlags;
  UINT8 RewriteRequest;
  UINT8 Reserved[7];
};
static_assert(sizeof(StoreMailbox) == 32);
static_assert(offsetof(StoreMailbox, ReadyCallback) == 8);
static_assert(offsetof(StoreMailbox, SyncFlags) == 16);
static_assert(offsetof(StoreMailbox, RewriteRequest) == 24);

using ReadyCallbackFn = EFI_STATUS(EFIAPI*)();

enum class MailboxMode { Normal, Absent, Oversized };

struct BootTimeHalfConfig {
  MailboxMode Mailbox = MailboxMode::Normal;
  std::size_t OversizedMailboxSize = 40;  // with MailboxMode::Oversized: the block, then zeros
  UINT8 RewriteRequest = 0;
  std::size_t VolatileImageSize = kDefaultVolatileImageSize;
  std::size_t NvImageSize = 0;  // 0: the area size
  EFI_STATUS ReadyCallbackResult = EFI_SUCCESS;
  UINT8 CopyBackStop = 0;  // the boot-time side's own request to stop copy-back
  bool operator==(const BootTimeHalfConfig&) const = default;
};

// Where the non-volatile store lies, and how to read the flash part.
struct BootTimeFlash {
  std::uint64_t MainAreaAddress = 0;
  std::uint64_t BackupAreaAddress = 0;  // 0: one area only
  std::uint64_t AreaSize = 0;
  // Reads flash bytes without counting as a device operation; false when the
  // range cannot be read (its bytes are then taken as erased).
  std::function<bool(std::uint64_t address, std::size_t size, std::uint8_t* out)> Read;
};

// The firmware-volume data offset of an area header (0 when the header is not
// usable) and the area's state (the complement of its state byte; 0x20 for an
// erased byte or an unusable header).
std::uint32_t AreaDataOffsetOf(const std::uint8_t* area, std::size_t size);
std::uint8_t AreaStateOf(const std::uint8_t* area, std::size_t size);

class BootTimeHalf {
 public:
  struct VariableKey {
    std::u16string Name;
    std::array<std::uint8_t, 16> Guid;
    auto operator<=>(const VariableKey&) const = default;
  };
  struct Variable {
    UINT32 Attributes;
    std::vector<std::uint8_t> Data;
    bool operator==(const Variable&) const = default;
  };

  // Publishes its variable services in boot's runtime-services table.
  BootTimeHalf(BootServices& boot, const BootTimeHalfConfig& config, const BootTimeFlash& flash);
  ~BootTimeHalf();
  BootTimeHalf(const BootTimeHalf&) = delete;
  BootTimeHalf& operator=(const BootTimeHalf&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.config_, s.context_, s.nvStore_, s.volatileStore_, s.nvImage_, s.nvSize_, s.volatileImage_, s.volatileSize_, s.syncFlags_, s.chosenArea_, s.nvDataOffset_, s.readyCalls_, s.variables_)

  static BootTimeHalf* Active() { return active_; }

  // --- What the SMM driver is handed ------------------------------------------
  std::uint8_t* Context() const { return context_; }
  VariableStore* NvDescriptor() const { return nvStore_; }
  VariableStore* VolatileDescriptor() const { return volatileStore_; }
  std::uint8_t* NvImage() const { return nvImage_; }
  std::size_t NvImageSize() const { return nvSize_; }
  std::uint8_t* VolatileImage() const { return volatileImage_; }
  std::size_t VolatileImageSize() const { return volatileSize_; }
  std::uint8_t* SyncFlags() const { return syncFlags_; }
  UINT8 CopyBackStop() const { return syncFlags_[0]; }
  UINT8 ImagesCopied() const { return syncFlags_[1]; }
  // The mailbox block as published (also when it is not published).
  StoreMailbox Mailbox() const;
  // The flash address of the area the non-volatile image was read from.
  std::uint64_t ChosenAreaAddress() const { return chosenArea_; }
  UINT32 NvHeaderSize() const { return nvStore_->HeaderSize; }

  // --- The ready callback -------------------------------------------------------
  static ReadyCallbackFn ReadyCallbackAddress();
  std::size_t ReadyCallbackCalls() const { return readyCalls_; }
  void SetReadyCallbackResult(EFI_STATUS status) { config_.ReadyCallbackResult = status; }
  // Set once the ready callback ran: the SMM driver owns the stores from then on.
  bool HandedOver() const { return readyCalls_ != 0; }

  // --- Its own variables ----------------------------------------------------------
  const std::map<VariableKey, Variable>& Variables() const { return variables_; }
  bool HasVariable(const std::u16string& name, const EFI_GUID& guid) const;
  // Sets (or, with empty data, deletes) one of its variables directly.
  void PutVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                   const std::vector<std::uint8_t>& data);

  // --- Runtime services (the system table's slots call these) ----------------------
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                         const VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                               UINT64* maximumVariableSize);
  EFI_STATUS OnReady();

 private:
  void LoadNvImage(const BootTimeFlash& flash);
  void FillDescriptors();
  void PublishMailbox();
  void ComposeVolatileImage();
  static VariableKey Key(const std::u16string& name, const EFI_GUID& guid);

  static BootTimeHalf* active_;
  BootServices& boot_;
  BootTimeHalfConfig config_;
  std::uint8_t* context_ = nullptr;
  VariableStore* nvStore_ = nullptr;
  VariableStore* volatileStore_ = nullptr;
  std::uint8_t* nvImage_ = nullptr;
  std::size_t nvSize_ = 0;
  std::uint8_t* volatileImage_ = nullptr;
  std::size_t volatileSize_ = 0;
  std::uint8_t* syncFlags_ = nullptr;
  std::uint64_t chosenArea_ = 0;
  std::uint32_t nvDataOffset_ = 0;
  std::size_t readyCalls_ = 0;
  std::map<VariableKey, Variable> variables_;
};

}  // namespace sim
