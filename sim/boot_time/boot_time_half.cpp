#include "sim/boot_time/boot_time_half.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "sim/flash/store_image_builder.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

namespace sim {

BootTimeHalf* BootTimeHalf::active_ = nullptr;

namespace {

constexpr std::uint32_t kFvhSignature = 0x4856465F;  // "_FVH"
constexpr std::uint32_t kStandardDataOffset = 0x48;
constexpr std::size_t kMaxNameUnits = 1024;
constexpr std::size_t kRecordOverhead = 26;  // a record header with its inline GUID
constexpr std::size_t kMaxRecordSize = 0xFFFE;

BootTimeHalf& Half() {
  BootTimeHalf* half = BootTimeHalf::Active();
  SIM_CHECK(half != nullptr, "a boot-time variable service was called without a live BootTimeHalf");
  return *half;
}

// Reads a NUL-terminated UCS-2 name from memory of any alignment.
bool ReadName(const CHAR16* name, std::u16string* out) {
  out->clear();
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(name);
  for (std::size_t i = 0; i < kMaxNameUnits; ++i) {
    char16_t c = static_cast<char16_t>(ReadU16(p + 2 * i));
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

void WriteName(CHAR16* dest, const std::u16string& name) {
  std::uint8_t* p = reinterpret_cast<std::uint8_t*>(dest);
  for (std::size_t i = 0; i < name.size(); ++i) WriteU16(p + 2 * i, name[i]);
  WriteU16(p + 2 * name.size(), 0);
}

EFIAPI EFI_STATUS BtGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  return Half().GetVariable(name, guid, attributes, dataSize, data);
}
EFIAPI EFI_STATUS BtGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  return Half().GetNextVariableName(nameSize, name, guid);
}
EFIAPI EFI_STATUS BtSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  return Half().SetVariable(name, guid, attributes, dataSize, data);
}
EFIAPI EFI_STATUS BtQueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                      UINT64* maximumVariableSize) {
  return Half().QueryVariableInfo(attributes, maximumStorage, remainingStorage, maximumVariableSize);
}
EFIAPI EFI_STATUS BtReadyCallback() { return Half().OnReady(); }

}  // namespace

std::uint32_t AreaDataOffsetOf(const std::uint8_t* area, std::size_t size) {
  if (size < kStandardDataOffset + 24) return 0;
  if (ReadU32(area + 0x28) != kFvhSignature || ReadU16(area + 0x30) != kStandardDataOffset) return 0;
  const std::uint32_t ext = ReadU16(area + 0x34);
  if (ext == 0) return kStandardDataOffset;
  if (ext < 0x48 || ext > 0xD4) return 0;
  const std::uint32_t extSize = ReadU32(area + ext + 0x10);
  if (extSize < 20 || extSize > 160) return 0;
  const std::uint32_t d = (ext + extSize + 7) / 8 * 8;
  return d + 24 <= size ? d : 0;
}

std::uint8_t AreaStateOf(const std::uint8_t* area, std::size_t size) {
  const std::uint32_t d = AreaDataOffsetOf(area, size);
  if (d == 0) return 0x20;
  const std::uint8_t byte = area[d + 23];
  return byte == 0xFF ? 0x20 : static_cast<std::uint8_t>(~byte);
}

BootTimeHalf::BootTimeHalf(BootServices& boot, const BootTimeHalfConfig& config, const BootTimeFlash& flash)
    : boot_(boot), config_(config) {
  SIM_CHECK(active_ == nullptr, "only one BootTimeHalf may be live");
  active_ = this;
  MemoryRegion& memory = boot_.Memory();

  context_ = static_cast<std::uint8_t*>(memory.AllocatePlatform(kBootContextSize));
  nvStore_ = static_cast<VariableStore*>(memory.AllocatePlatform(sizeof(VariableStore)));
  volatileStore_ = static_cast<VariableStore*>(memory.AllocatePlatform(sizeof(VariableStore)));
  syncFlags_ = static_cast<std::uint8_t*>(memory.AllocatePlatform(2));
  syncFlags_[0] = config_.CopyBackStop;
  syncFlags_[1] = 0;

  LoadNvImage(flash);
  volatileSize_ = config_.VolatileImageSize;
  volatileImage_ = static_cast<std::uint8_t*>(memory.AllocatePlatform(std::max<std::size_t>(volatileSize_, 1)));
  std::memset(volatileImage_, 0xFF, volatileSize_);

  WriteU64(context_ + kBootNvStoreOffset, reinterpret_cast<std::uint64_t>(nvStore_));
  WriteU64(context_ + kBootVolatileStoreOffset, reinterpret_cast<std::uint64_t>(volatileStore_));
  FillDescriptors();
  PublishMailbox();
  boot_.SetVariableServices(&BtGetVariable, &BtGetNextVariableName, &BtSetVariable, &BtQueryVariableInfo);
}

BootTimeHalf::~BootTimeHalf() {
  boot_.SetVariableServices(nullptr, nullptr, nullptr, nullptr);
  MemoryRegion& memory = boot_.Memory();
  memory.FreePlatform(volatileImage_);
  memory.FreePlatform(nvImage_);
  memory.FreePlatform(syncFlags_);
  memory.FreePlatform(volatileStore_);
  memory.FreePlatform(nvStore_);
  memory.FreePlatform(context_);
  active_ = nullptr;
}

void BootTimeHalf::LoadNvImage(const BootTimeFlash& flash) {
  std::vector<std::uint64_t> areas{flash.MainAreaAddress};
  if (flash.BackupAreaAddress != 0) areas.push_back(flash.BackupAreaAddress);
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::uint8_t> states;
  for (std::uint64_t address : areas) {
    std::vector<std::uint8_t> bytes(flash.AreaSize, 0xFF);
    if (flash.AreaSize != 0 && (!flash.Read || !flash.Read(address, bytes.size(), bytes.data())))
      std::fill(bytes.begin(), bytes.end(), 0xFF);
    states.push_back(AreaStateOf(bytes.data(), bytes.size()));
    contents.push_back(std::move(bytes));
  }
  // The current area first, then one completed outside but not yet adopted,
  // else the first area.
  std::size_t chosen = 0;
  auto current = std::find(states.begin(), states.end(), 0x0F);
  auto complete = std::find(states.begin(), states.end(), 0x07);
  if (current != states.end()) {
    chosen = static_cast<std::size_t>(current - states.begin());
  } else if (complete != states.end()) {
    chosen = static_cast<std::size_t>(complete - states.begin());
  }
  chosenArea_ = areas[chosen];
  const std::vector<std::uint8_t>& area = contents[chosen];
  // An area without a usable header is formatted with the standard header
  // before use, so its records will start after a header of that length.
  nvDataOffset_ = AreaDataOffsetOf(area.data(), area.size());
  if (nvDataOffset_ == 0) nvDataOffset_ = kStandardDataOffset;

  nvSize_ = config_.NvImageSize != 0 ? config_.NvImageSize : area.size();
  nvImage_ = static_cast<std::uint8_t*>(boot_.Memory().AllocatePlatform(std::max<std::size_t>(nvSize_, 1)));
  std::memset(nvImage_, 0xFF, nvSize_);
  std::memcpy(nvImage_, area.data(), std::min(nvSize_, area.size()));
}

void BootTimeHalf::FillDescriptors() {
  // The non-volatile image: records from the header on, up to the first byte
  // that does not start a well-formed record.
  VariableStore& nv = *nvStore_;
  nv = VariableStore{};
  nv.Begin = nvImage_;
  nv.Size = nvSize_;
  nv.HeaderSize = nvDataOffset_ + 24;
  nv.StoreFlags = StoreNonVolatile;
  nv.Interface = nullptr;
  if (nvSize_ >= 16 && nv.HeaderSize <= nvSize_ - 16) {
    nv.GuidTableTop = nvImage_ + nvSize_ - 16;
    nv.FirstRecord = nvImage_ + nv.HeaderSize;
    std::uint8_t* p = nv.FirstRecord;
    while (p + 10 <= nv.GuidTableTop && std::memcmp(p, "NVAR", 4) == 0) {
      const std::uint16_t size = ReadU16(p + 4);
      if (size < 11 || size == 0xFFFF || p + size > nv.GuidTableTop) break;
      p += size;
    }
    nv.UsedEnd = p;
    std::uint16_t guids = 0;
    static const std::uint8_t kErased[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    while (guids < 256 && nv.GuidTableTop - 16 * guids >= p &&
           std::memcmp(nv.GuidTableTop - 16 * guids, kErased, 16) != 0)
      ++guids;
    nv.GuidCount = guids;
  } else {
    nv.GuidTableTop = nvImage_;
    nv.FirstRecord = nvImage_;
    nv.UsedEnd = nvImage_;
  }

  VariableStore& vol = *volatileStore_;
  vol = VariableStore{};
  vol.Begin = volatileImage_;
  vol.Size = volatileSize_;
  vol.HeaderSize = 0;
  vol.StoreFlags = 0;
  vol.GuidTableTop = volatileSize_ >= 16 ? volatileImage_ + volatileSize_ - 16 : volatileImage_;
  vol.FirstRecord = volatileImage_;
  vol.UsedEnd = volatileImage_;
}

StoreMailbox BootTimeHalf::Mailbox() const {
  StoreMailbox m{};
  m.BootContext = reinterpret_cast<std::uint64_t>(context_);
  m.ReadyCallback = reinterpret_cast<std::uint64_t>(&BtReadyCallback);
  m.SyncFlags = reinterpret_cast<std::uint64_t>(syncFlags_);
  m.RewriteRequest = config_.RewriteRequest;
  return m;
}

ReadyCallbackFn BootTimeHalf::ReadyCallbackAddress() { return &BtReadyCallback; }

void BootTimeHalf::PublishMailbox() {
  if (config_.Mailbox == MailboxMode::Absent) return;
  const StoreMailbox m = Mailbox();
  std::vector<std::uint8_t> data(config_.Mailbox == MailboxMode::Oversized
                                     ? std::max(config_.OversizedMailboxSize, sizeof(StoreMailbox))
                                     : sizeof(StoreMailbox),
                                 0);
  std::memcpy(data.data(), &m, sizeof m);
  PutVariable(kNvramMailboxName, kNvramMailboxGuid, kNvramMailboxAttributes, data);
}

void BootTimeHalf::ComposeVolatileImage() {
  // Until the SMM driver takes the stores over, the volatile image mirrors
  // the variables this half keeps, one head record each (inline GUID), the
  // way start-up will find them. What does not fit is left out, as a full
  // store would.
  if (HandedOver() || volatileSize_ == 0) return;
  StoreImageBuilder image(volatileSize_);
  for (const auto& [key, v] : variables_) {
    EFI_GUID guid;
    std::memcpy(&guid, key.Guid.data(), sizeof guid);
    NvarRecord record = NvarRecord::Head(key.Name, guid)
                            .Data(v.Data)
                            .Runtime((v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0)
                            .HardwareError((v.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0);
    const std::size_t length = record.Length();
    if (length > kMaxRecordSize || image.Cursor() + length > volatileSize_) continue;
    image.Append(record);
  }
  std::memcpy(volatileImage_, image.Data(), volatileSize_);
  volatileStore_->UsedEnd = volatileImage_ + image.Cursor();
}

BootTimeHalf::VariableKey BootTimeHalf::Key(const std::u16string& name, const EFI_GUID& guid) {
  VariableKey k{name, {}};
  std::memcpy(k.Guid.data(), &guid, 16);
  return k;
}

bool BootTimeHalf::HasVariable(const std::u16string& name, const EFI_GUID& guid) const {
  return variables_.count(Key(name, guid)) != 0;
}

void BootTimeHalf::PutVariable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                               const std::vector<std::uint8_t>& data) {
  if (data.empty()) {
    variables_.erase(Key(name, guid));
  } else {
    variables_[Key(name, guid)] = Variable{attributes, data};
  }
  ComposeVolatileImage();
}

EFI_STATUS BootTimeHalf::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                     VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string n;
  if (!ReadName(name, &n)) return EFI_INVALID_PARAMETER;
  EFI_GUID g;
  std::memcpy(&g, guid, sizeof g);
  auto it = variables_.find(Key(n, g));
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const Variable& v = it->second;
  if (attributes != nullptr) WriteU32(attributes, v.Attributes);
  if (*dataSize < v.Data.size()) {
    *dataSize = v.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.Data.data(), v.Data.size());
  *dataSize = v.Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS BootTimeHalf::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The given name must end within the given buffer.
  std::u16string n;
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(name);
  bool terminated = false;
  for (UINTN i = 0; 2 * i + 2 <= *nameSize; ++i) {
    char16_t c = static_cast<char16_t>(ReadU16(p + 2 * i));
    if (c == 0) {
      terminated = true;
      break;
    }
    n.push_back(c);
  }
  if (!terminated) return EFI_INVALID_PARAMETER;
  auto it = variables_.begin();
  if (!n.empty()) {
    EFI_GUID g;
    std::memcpy(&g, guid, sizeof g);
    it = variables_.find(Key(n, g));
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const UINTN needed = (it->first.Name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  WriteName(name, it->first.Name);
  std::memcpy(guid, it->first.Guid.data(), 16);
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS BootTimeHalf::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                     const VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string n;
  if (!ReadName(name, &n) || n.empty()) return EFI_INVALID_PARAMETER;
  if ((attributes & ~EFI_VARIABLE_ATTRIBUTES_MASK) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  EFI_GUID g;
  std::memcpy(&g, guid, sizeof g);
  const VariableKey key = Key(n, g);
  if (dataSize == 0 || (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    auto it = variables_.find(key);
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    ComposeVolatileImage();
    return EFI_SUCCESS;
  }
  // This half keeps volatile variables only; non-volatile ones are the SMM
  // driver's to store.
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) return EFI_WRITE_PROTECTED;
  const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
  variables_[key] = Variable{attributes, std::vector<std::uint8_t>(bytes, bytes + dataSize)};
  ComposeVolatileImage();
  return EFI_SUCCESS;
}

EFI_STATUS BootTimeHalf::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize) {
  if (attributes == 0 || maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    const std::uint64_t used = nvStore_->UsedEnd - nvStore_->Begin;
    *maximumStorage = nvSize_;
    *remainingStorage = nvSize_ > used ? nvSize_ - used : 0;
  } else {
    const std::uint64_t used = volatileStore_->UsedEnd - volatileStore_->Begin;
    *maximumStorage = volatileSize_;
    *remainingStorage = volatileSize_ > used ? volatileSize_ - used : 0;
  }
  *maximumVariableSize = std::min<UINT64>(*remainingStorage, 0xFFFE - kRecordOverhead);
  return EFI_SUCCESS;
}

EFI_STATUS BootTimeHalf::OnReady() {
  ++readyCalls_;
  return config_.ReadyCallbackResult;
}

}  // namespace sim
