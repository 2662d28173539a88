// The board's setup-access predicates: whether the platform's own setup may
// manage Secure Boot keys without signatures right now. The Secure Boot
// layer asks them through the lists below (handed to it at start-up), so it
// never includes the board's code.
#pragma once

#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

using SETUP_ACCESS_PREDICATE = bool (*)();

// Each answers from variables read through the GetVariable core, runtime
// filter included: a variable without runtime access does not count once
// the OS runs. A controlling variable of the wrong size or attributes counts
// as absent.
bool HasSecureBootAccess();
bool HasSystemAccess();
bool SecureBootSetupAllowsKeys();

// Zero-terminated, in the order they are asked.
inline constexpr SETUP_ACCESS_PREDICATE SetupAccessPredicates[] = {HasSecureBootAccess, HasSystemAccess, nullptr};
inline constexpr SETUP_ACCESS_PREDICATE SecureBootSetupPredicates[] = {SecureBootSetupAllowsKeys, nullptr};

// The access tokens ("QelSecureBootAccess", "SystemAccess") are the
// firmware's: those the boot-time half held when this driver took the stores
// over, and those SMM drivers write. A request of the communication buffer
// may not create, change or delete one, or any boot-phase code could make
// itself the platform's setup.
//   passed on            not a token, or not a request of the buffer (the write goes on)
//   EFI_WRITE_PROTECTED  done: a token written through the buffer
HookVerdict SetupAccessTokenHook(const CheckedRequest& request, const RequestWriter& writer);
