// A handle and protocol database as both the SMM core and the boot services
// keep one: handles carrying protocol interfaces by GUID, registrations that
// hear of later installs of a GUID, and the "what is new since I last looked"
// queues that LocateProtocol and LocateHandle serve for a registration.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace sim {

class ProtocolDatabase {
 public:
  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void* Interface;
    bool operator==(const Entry&) const = default;
  };
  // Called after each install of the registered GUID, with the interface and its handle.
  using InstallListener = std::function<void(const EFI_GUID* guid, void* interface, EFI_HANDLE handle)>;

  // Handles and registration keys are small platform blocks of the region, so
  // they are real, distinct addresses of the machine's memory.
  explicit ProtocolDatabase(MemoryRegion& region);
  ~ProtocolDatabase();
  ProtocolDatabase(const ProtocolDatabase&) = delete;
  ProtocolDatabase& operator=(const ProtocolDatabase&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.handles_, s.entries_, s.installLog_, s.registrations_, s.nextOrder_)

  // Adds the interface to *handle, or to a new handle when *handle is none;
  // then tells every registration of the GUID, in registration order.
  //   EFI_SUCCESS            installed; *handle is the handle
  //   EFI_INVALID_PARAMETER  no handle pointer, *handle is not a handle of this
  //                          database, or the handle already carries the GUID
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
  // Removes the GUID from the handle; a handle left without protocols is deleted.
  //   EFI_SUCCESS            removed
  //   EFI_NOT_FOUND          the handle does not carry the GUID with this interface
  //   EFI_INVALID_PARAMETER  not a handle of this database
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);

  // Without a registration: the first interface installed for the GUID. With
  // one: the interface on the next handle installed since the registration's
  // last lookup (the registration's own GUID counts, as firmware does it).
  //   EFI_SUCCESS            *interface is set
  //   EFI_NOT_FOUND          none (or nothing new); *interface is none
  //   EFI_INVALID_PARAMETER  the registration is not one of this database
  EFI_STATUS Locate(const EFI_GUID& guid, void* registration, void** interface);
  //   EFI_SUCCESS            *interface is set
  //   EFI_INVALID_PARAMETER  not a handle of this database
  //   EFI_UNSUPPORTED        the handle does not carry the GUID
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void** interface) const;

  // The handles a LocateHandle search finds: AllHandles (creation order),
  // ByProtocol (install order), ByRegisterNotify (the next new handle only).
  //   EFI_SUCCESS            at least one handle
  //   EFI_NOT_FOUND          none
  //   EFI_INVALID_PARAMETER  ByProtocol without a GUID, ByRegisterNotify without a
  //                          registration of this database, or an unknown search type
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* searchKey,
                    std::vector<EFI_HANDLE>* handles);
  // LocateHandle over Search: the handles into the caller's buffer of
  // *bufferSize bytes; *bufferSize becomes the bytes they take.
  //   EFI_BUFFER_TOO_SMALL   the buffer is smaller (nothing copied)
  //   EFI_INVALID_PARAMETER  no size, or a nonzero size without a buffer
  //   others                 as Search
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* searchKey, UINTN* bufferSize,
                          EFI_HANDLE* buffer);

  // A registration for later installs of the GUID; returns its key.
  void* Register(const EFI_GUID& guid, InstallListener listener);
  bool Unregister(void* registration);
  bool IsRegistration(void* registration) const { return registrations_.count(registration) != 0; }
  // The registration of this GUID whose listener is identified by tag, if any
  // (used to find an SMM registration by its notify function).
  void* FindRegistration(const EFI_GUID& guid, const void* tag) const;
  void SetRegistrationTag(void* registration, const void* tag);

  bool IsHandle(EFI_HANDLE handle) const;
  // What is installed now, in install order.
  const std::vector<Entry>& Entries() const { return entries_; }
  // Every install ever made, in order (uninstalls do not remove from it).
  const std::vector<Entry>& InstallLog() const { return installLog_; }
  std::vector<EFI_HANDLE> Handles() const { return handles_; }
  // The interface installed for the GUID (first one), or none.
  void* Find(const EFI_GUID& guid) const;
  std::size_t RegistrationCount(const EFI_GUID& guid) const;

 private:
  struct Registration {
    EFI_GUID Guid;
    InstallListener Listener;
    const void* Tag = nullptr;
    std::uint64_t Order;
    std::deque<EFI_HANDLE> Pending;
    // The listener is fixed when the registration is made; its order tells
    // registrations apart (a snapshot compares them this way).
    bool operator==(const Registration& o) const {
      return Guid == o.Guid && Tag == o.Tag && Order == o.Order && Pending == o.Pending;
    }
  };
  EFI_HANDLE NewHandle();
  void DeleteHandle(EFI_HANDLE handle);
  EFI_HANDLE PopPending(Registration& reg);

  MemoryRegion& region_;
  std::vector<EFI_HANDLE> handles_;
  std::vector<Entry> entries_;
  std::vector<Entry> installLog_;
  std::map<void*, Registration> registrations_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace sim
