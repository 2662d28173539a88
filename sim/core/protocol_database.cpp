#include "sim/core/protocol_database.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {
constexpr std::uint64_t kHandleBlockSize = 16;
constexpr char kHandleMark[8] = {'h', 'a', 'n', 'd', 'l', 'e', 0, 0};
constexpr char kRegistrationMark[8] = {'n', 'o', 't', 'i', 'f', 'y', 0, 0};
}  // namespace

ProtocolDatabase::ProtocolDatabase(MemoryRegion& region) : region_(region) {}

ProtocolDatabase::~ProtocolDatabase() {
  for (EFI_HANDLE h : handles_) region_.FreePlatform(h);
  for (auto& [key, reg] : registrations_) region_.FreePlatform(key);
}

EFI_HANDLE ProtocolDatabase::NewHandle() {
  void* block = region_.AllocatePlatform(kHandleBlockSize);
  std::memcpy(block, kHandleMark, sizeof kHandleMark);
  handles_.push_back(block);
  return block;
}

void ProtocolDatabase::DeleteHandle(EFI_HANDLE handle) {
  handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
  for (auto& [key, reg] : registrations_)
    reg.Pending.erase(std::remove(reg.Pending.begin(), reg.Pending.end(), handle), reg.Pending.end());
  region_.FreePlatform(handle);
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  return handle != nullptr && std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr) {
    if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
    for (const Entry& e : entries_)
      if (e.Handle == *handle && e.Guid == guid) return EFI_INVALID_PARAMETER;
  } else {
    *handle = NewHandle();
  }
  const Entry entry{*handle, guid, interface};
  entries_.push_back(entry);
  installLog_.push_back(entry);

  // Listeners may install, register or unregister in turn: work from a
  // snapshot taken in registration order, and skip any that went away.
  std::vector<std::pair<std::uint64_t, void*>> targets;
  for (auto& [key, reg] : registrations_)
    if (reg.Guid == guid) targets.emplace_back(reg.Order, key);
  std::sort(targets.begin(), targets.end());
  for (auto& [order, key] : targets) {
    auto it = registrations_.find(key);
    if (it == registrations_.end()) continue;
    it->second.Pending.push_back(entry.Handle);
  }
  for (auto& [order, key] : targets) {
    auto it = registrations_.find(key);
    if (it == registrations_.end() || !it->second.Listener) continue;
    EFI_GUID notified = guid;
    InstallListener listener = it->second.Listener;
    listener(&notified, interface, entry.Handle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.Handle == handle && e.Guid == guid && e.Interface == interface;
  });
  if (it == entries_.end()) return EFI_NOT_FOUND;
  entries_.erase(it);
  bool stillUsed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Handle == handle; });
  if (!stillUsed) DeleteHandle(handle);
  return EFI_SUCCESS;
}

EFI_HANDLE ProtocolDatabase::PopPending(Registration& reg) {
  while (!reg.Pending.empty()) {
    EFI_HANDLE h = reg.Pending.front();
    reg.Pending.pop_front();
    for (const Entry& e : entries_)
      if (e.Handle == h && e.Guid == reg.Guid) return h;
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID& guid, void* registration, void** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    auto it = registrations_.find(registration);
    if (it == registrations_.end()) return EFI_INVALID_PARAMETER;
    EFI_HANDLE h = PopPending(it->second);
    if (h == nullptr) return EFI_NOT_FOUND;
    return HandleProtocol(h, it->second.Guid, interface);
  }
  for (const Entry& e : entries_) {
    if (e.Guid == guid) {
      *interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface) const {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (e.Handle == handle && e.Guid == guid) {
      *interface = e.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* searchKey,
                                    std::vector<EFI_HANDLE>* handles) {
  handles->clear();
  switch (type) {
    case AllHandles:
      *handles = handles_;
      break;
    case ByProtocol:
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      for (const Entry& e : entries_)
        if (e.Guid == *guid) handles->push_back(e.Handle);
      break;
    case ByRegisterNotify: {
      auto it = registrations_.find(searchKey);
      if (searchKey == nullptr || it == registrations_.end()) return EFI_INVALID_PARAMETER;
      if (EFI_HANDLE h = PopPending(it->second)) handles->push_back(h);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return handles->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void* ProtocolDatabase::Register(const EFI_GUID& guid, InstallListener listener) {
  void* key = region_.AllocatePlatform(kHandleBlockSize);
  std::memcpy(key, kRegistrationMark, sizeof kRegistrationMark);
  registrations_.emplace(key, Registration{guid, std::move(listener), nullptr, nextOrder_++, {}});
  return key;
}

bool ProtocolDatabase::Unregister(void* registration) {
  auto it = registrations_.find(registration);
  if (it == registrations_.end()) return false;
  registrations_.erase(it);
  region_.FreePlatform(registration);
  return true;
}

void* ProtocolDatabase::FindRegistration(const EFI_GUID& guid, const void* tag) const {
  for (const auto& [key, reg] : registrations_)
    if (reg.Guid == guid && reg.Tag == tag) return key;
  return nullptr;
}

void ProtocolDatabase::SetRegistrationTag(void* registration, const void* tag) {
  auto it = registrations_.find(registration);
  if (it != registrations_.end()) it->second.Tag = tag;
}

void* ProtocolDatabase::Find(const EFI_GUID& guid) const {
  for (const Entry& e : entries_)
    if (e.Guid == guid) return e.Interface;
  return nullptr;
}

std::size_t ProtocolDatabase::RegistrationCount(const EFI_GUID& guid) const {
  std::size_t n = 0;
  for (const auto& [key, reg] : registrations_) n += reg.Guid == guid ? 1 : 0;
  return n;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* searchKey,
                                          UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> handles;
  EFI_STATUS status = Search(type, guid, searchKey, &handles);
  if (EFI_ERROR(status)) return status;
  const UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, handles.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

}  // namespace sim
