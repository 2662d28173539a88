#include "tools/smmvar/commands/variable_read.h"

#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {

std::string ValueSource(Machine& m, const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes) {
  if (!(attributes & 0x1)) return "volatile";
  const std::span<const std::uint8_t> bytes = m.CurrentArea();
  const AreaView area = ReadArea(bytes);
  bool defaulted = false;
  for (const char16_t* image : {u"StdDefaults", u"MfgDefaults"}) {
    const RecordView* head = area.Store.FindLive(image, kDefaultsNamespace);
    if (head != nullptr && ReadStoreImage(area.Store.CurrentData(bytes, *head), 0).FindLive(name, guid) != nullptr)
      defaulted = true;
  }
  if (area.Store.FindLive(name, guid) != nullptr) return defaulted ? "override" : "store";
  // Not in the store as its reader sees it: from a default when one holds it.
  return defaulted ? "default" : "store";
}

bool IsLoadOption(const std::u16string& name, const EFI_GUID& guid) {
  return guid == kGlobalNamespace && IsLoadOptionName(name);
}

nlohmann::json LoadOptionJson(const LoadOptionView& v) {
  nlohmann::json j;
  j["attributes"] = v.Attributes;
  j["active"] = (v.Attributes & 0x1) != 0;
  j["attributes_text"] = LoadOptionAttributesText(v.Attributes);
  j["description"] = Ucs2ToUtf8(v.Description);
  j["device_path"] = v.DevicePath;
  j["optional_data"] = HexString(v.OptionalData);
  j["malformed"] = v.Problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.Problem);
  return j;
}

}  // namespace smmvar
