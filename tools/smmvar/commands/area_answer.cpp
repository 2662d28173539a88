#include "tools/smmvar/commands/area_answer.h"

#include "tools/smmvar/text_codec.h"

namespace smmvar {

nlohmann::json AreaJson(std::uint64_t offset, const AreaHeaderView& h) {
  nlohmann::json a;
  a["offset"] = offset;
  a["state"] = h.State;
  a["state_name"] = AreaStateName(h.State);
  a["volume"] = h.Volume;
  a["store_file"] = h.StoreFile;
  a["header_checksum_ok"] = h.ChecksumOk;
  return a;
}

std::string AreaLine(std::uint64_t offset, const AreaHeaderView& h) {
  std::string s = Hex(offset, 8) + "  state " + Hex(h.State, 2) + " " + AreaStateName(h.State);
  if (!h.Volume)
    s += " (no firmware volume header)";
  else if (!h.ChecksumOk)
    s += " (header checksum wrong)";
  return s;
}

}  // namespace smmvar
