// The board's setup-access predicates: whether the platform's own setup may
// manage Secure Boot keys without signatures right now. The Secure Boot
// layer asks them through the lists below (handed to it at start-up), so it
// never includes the board's code.
#pragma once

#include "uefi/base.h"

using SETUP_ACCESS_PREDICATE = bool (*)();

// Each answers from variables read without the runtime filter; a
// controlling variable of the wrong size or attributes counts as absent.
bool HasSecureBootAccess();
bool HasSystemAccess();
bool SecureBootSetupAllowsKeys();

// Zero-terminated, in the order they are asked.
inline constexpr SETUP_ACCESS_PREDICATE SetupAccessPredicates[] = {HasSecureBootAccess, HasSystemAccess, nullptr};
inline constexpr SETUP_ACCESS_PREDICATE SecureBootSetupPredicates[] = {SecureBootSetupAllowsKeys, nullptr};
