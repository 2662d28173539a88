#include "board/setup_access.h"

#include "core/phases.h"
#include "core/ucs2.h"
#include "services/get_variable.h"

namespace {

constexpr EFI_GUID kSecureBootAccessGuid = MakeGuid("40312829-7891-4ABD-B200-0C541B061939");
constexpr EFI_GUID kSystemAccessGuid = MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC");
constexpr EFI_GUID kSecureBootSetupGuid = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");
constexpr CHAR16 kSecureBootAccessName[] = u"QelSecureBootAccess";
constexpr CHAR16 kSystemAccessName[] = u"SystemAccess";
// Set by the platform's setup for its own boot: boot-service access alone.
constexpr UINT32 kSetupOnlyAttributes = 0x02;

// True when the variable is stored with exactly size bytes and the setup's
// own attributes; anything else counts as absent. Read through the core:
// the runtime filter applies, the read hooks do not.
bool ReadSetupControl(const CHAR16* name, const EFI_GUID& guid, UINT8* buffer, UINTN size) {
  EFI_GUID g = guid;
  UINT32 attributes = 0;
  UINTN read = size;
  // The core only reads the name.
  return GetVariableCore(const_cast<CHAR16*>(name), &g, &attributes, &read, buffer) == EFI_SUCCESS &&
         read == size && attributes == kSetupOnlyAttributes;
}

}  // namespace

bool HasSecureBootAccess() {
  if (!PreBootPhase()) return false;
  UINT8 value = 0;
  return ReadSetupControl(kSecureBootAccessName, kSecureBootAccessGuid, &value, sizeof value);
}

bool HasSystemAccess() {
  UINT8 value = 0xFF;
  return ReadSetupControl(kSystemAccessName, kSystemAccessGuid, &value, sizeof value) && value == 0;
}

bool SecureBootSetupAllowsKeys() {
  UINT8 setup[7] = {};
  return ReadSetupControl(u"SecureBootSetup", kSecureBootSetupGuid, setup, sizeof setup) && setup[1] == 1;
}

HookVerdict SetupAccessTokenHook(const CheckedRequest& request, const RequestWriter&) {
  const CHAR16* name = request.Name();
  const EFI_GUID* guid = request.Guid();
  if (!BufferRequest()) return HookVerdict::PassOn();
  const bool token = (GuidBytesEqual(guid, &kSecureBootAccessGuid) && Ucs2Equal(name, kSecureBootAccessName)) ||
                     (GuidBytesEqual(guid, &kSystemAccessGuid) && Ucs2Equal(name, kSystemAccessName));
  return token ? HookVerdict::Done(EFI_WRITE_PROTECTED) : HookVerdict::PassOn();
}
