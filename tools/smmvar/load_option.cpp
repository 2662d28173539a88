#include "tools/smmvar/load_option.h"

#include <cstdio>
#include <cstring>

#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

std::string Num(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Dec(std::uint64_t v) { return std::to_string(v); }

std::string GuidAt(const std::uint8_t* p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return FormatGuid(g);
}

std::string HexBytes(const std::uint8_t* p, std::size_t n) {
  return HexString(std::span<const std::uint8_t>(p, n));
}

std::string Ipv4(const std::uint8_t* p) {
  return Dec(p[0]) + "." + Dec(p[1]) + "." + Dec(p[2]) + "." + Dec(p[3]);
}

std::string Ipv6(const std::uint8_t* p) {
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%x", (p[i] << 8) | p[i + 1]);
    out += (i == 0 ? "" : ":") + std::string(group);
  }
  return out;
}

std::string Protocol(std::uint16_t p) { return p == 6 ? "TCP" : p == 17 ? "UDP" : Dec(p); }

// An EISA-compressed PNP identifier ("PNP0A03"), or the number.
std::string EisaId(std::uint32_t hid) {
  if ((hid & 0xFFFF) != 0x41D0) return Num(hid);
  char text[16];
  std::snprintf(text, sizeof text, "PNP%04X", hid >> 16);
  return text;
}

// Vendor nodes: the GUID, and the data behind it when there is any.
std::string Vendor(const char* form, const std::uint8_t* p, std::size_t length) {
  std::string s = std::string(form) + "(" + GuidAt(p + 4);
  if (length > 20) s += "," + HexBytes(p + 20, length - 20);
  return s + ")";
}

// The standard fallback for a node without a text form of its own.
std::string Fallback(std::uint8_t type, std::uint8_t subType, const std::uint8_t* p, std::size_t length) {
  const std::string data = length > 4 ? "," + HexBytes(p + 4, length - 4) : std::string();
  switch (type) {
    case 1: return "HardwarePath(" + Dec(subType) + data + ")";
    case 2: return "AcpiPath(" + Dec(subType) + data + ")";
    case 3: return "Msg(" + Dec(subType) + data + ")";
    case 4: return "MediaPath(" + Dec(subType) + data + ")";
    case 5: return "BbsPath(" + Dec(subType) + data + ")";
  }
  return "Path(" + Dec(type) + "," + Dec(subType) + data + ")";
}

// One node's text; empty (with the fallback used by the caller) when its
// length is too short for its form.
std::string NodeText(std::uint8_t type, std::uint8_t sub, const std::uint8_t* p, std::size_t n) {
  auto need = [&](std::size_t size) { return n >= size; };
  if (type == 1 && sub == 1 && need(6)) return "Pci(" + Num(p[5]) + "," + Num(p[4]) + ")";
  if (type == 1 && sub == 4 && need(20)) return Vendor("VenHw", p, n);
  if (type == 1 && sub == 5 && need(8)) return "Ctrl(" + Num(ReadU32(p + 4)) + ")";
  if (type == 2 && sub == 1 && need(12)) {
    const std::uint32_t hid = ReadU32(p + 4), uid = ReadU32(p + 8);
    for (const AcpiForm& f : kAcpiForms)
      if (hid == f.Hid) return std::string(f.Name) + "(" + Num(uid) + ")";
    return "Acpi(" + EisaId(hid) + "," + Num(uid) + ")";
  }
  if (type == 3 && sub == 2 && need(8)) return "Scsi(" + Num(ReadU16(p + 4)) + "," + Num(ReadU16(p + 6)) + ")";
  if (type == 3 && sub == 5 && need(6)) return "USB(" + Num(p[4]) + "," + Num(p[5]) + ")";
  if (type == 3 && sub == 10 && need(20)) return Vendor("VenMsg", p, n);
  if (type == 3 && sub == 11 && need(37)) {
    const std::uint8_t ifType = p[36];
    const std::size_t bytes = ifType == 0 || ifType == 1 ? 6 : 32;
    return "MAC(" + HexBytes(p + 4, bytes) + "," + Num(ifType) + ")";
  }
  if (type == 3 && sub == 12 && need(19)) {
    std::string s = "IPv4(" + Ipv4(p + 8) + "," + Protocol(ReadU16(p + 16)) + "," + (p[18] ? "Static" : "DHCP") + "," +
                    Ipv4(p + 4);
    if (need(27)) s += "," + Ipv4(p + 19) + "," + Ipv4(p + 23);
    return s + ")";
  }
  if (type == 3 && sub == 13 && need(43)) {
    static const char* const kOrigin[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
    std::string s = "IPv6(" + Ipv6(p + 20) + "," + Protocol(ReadU16(p + 40)) + "," +
                    (p[42] < 3 ? kOrigin[p[42]] : Dec(p[42])) + "," + Ipv6(p + 4);
    if (need(60)) s += "," + Ipv6(p + 44) + "," + Dec(p[43]);
    return s + ")";
  }
  if (type == 3 && sub == 18 && need(10))
    return "Sata(" + Num(ReadU16(p + 4)) + "," + Num(ReadU16(p + 6)) + "," + Num(ReadU16(p + 8)) + ")";
  if (type == 3 && sub == 23 && need(16)) {
    std::string eui;
    for (int i = 0; i < 8; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", p[8 + i]);
      eui += (i == 0 ? "" : "-") + std::string(b);
    }
    return "NVMe(" + Num(ReadU32(p + 4)) + "," + eui + ")";
  }
  if (type == 3 && sub == 24) return "Uri(" + EscapeControls(std::string(p + 4, p + n)) + ")";
  if (type == 4 && sub == 1 && need(42)) {
    const std::uint8_t signatureType = p[41];
    std::string s = "HD(" + Dec(ReadU32(p + 4)) + ",";
    if (signatureType == 2)
      s += "GPT," + GuidAt(p + 24);
    else if (signatureType == 1)
      s += "MBR," + Num(ReadU32(p + 24));
    else
      s += Dec(signatureType) + "," + HexBytes(p + 24, 16);
    return s + "," + Num(ReadU64(p + 8)) + "," + Num(ReadU64(p + 16)) + ")";
  }
  if (type == 4 && sub == 2 && need(24))
    return "CDROM(" + Num(ReadU32(p + 4)) + "," + Num(ReadU64(p + 8)) + "," + Num(ReadU64(p + 16)) + ")";
  if (type == 4 && sub == 3 && need(20)) return Vendor("VenMedia", p, n);
  if (type == 4 && sub == 4) {
    std::u16string path;
    for (std::size_t i = 4; i + 1 < n && ReadU16(p + i) != 0; i += 2) path.push_back(ReadU16(p + i));
    return EscapeControls(Ucs2ToUtf8(path), true);  // a path's backslashes are its own
  }
  if (type == 4 && sub == 6 && need(20)) return "FvFile(" + GuidAt(p + 4) + ")";
  if (type == 4 && sub == 7 && need(20)) return "Fv(" + GuidAt(p + 4) + ")";
  // BBS: device type, status flags, the description's ASCII with its NUL
  // as the node's last byte (else the text would lose bytes).
  if (type == 5 && sub == 1 && need(9) && std::memchr(p + 8, 0, n - 8) == p + n - 1) {
    const std::uint16_t device = ReadU16(p + 4);
    const std::string kind = device >= 1 && device <= 6 ? kBbsTypes[device - 1] : Num(device);
    return "BBS(" + kind + "," + EscapeControls(std::string(p + 8, p + n - 1)) + "," + Num(ReadU16(p + 6)) + ")";
  }
  return {};
}

}  // namespace

bool IsLoadOptionName(const std::u16string& name) {
  for (const char16_t* prefix : {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"}) {
    const std::u16string p = prefix;
    if (name.size() != p.size() + 4 || name.compare(0, p.size(), p) != 0) continue;
    bool hex = true;
    for (std::size_t i = p.size(); i < name.size(); ++i) {
      const char16_t c = name[i];
      hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    }
    if (hex) return true;
  }
  return false;
}

std::string DevicePathText(std::span<const std::uint8_t> path, std::string* problem) {
  std::string out;
  std::string separator;
  for (std::size_t at = 0;;) {
    if (path.size() - at < 4) {
      *problem = "the device path ends at byte " + Dec(at) + " without its end node";
      return out;
    }
    const std::uint8_t* p = path.data() + at;
    const std::uint8_t type = p[0] & 0x7F, sub = p[1];
    const std::uint16_t length = ReadU16(p + 2);
    if (length < 4 || length > path.size() - at) {
      *problem = "the node at byte " + Dec(at) + " gives a length of " + Dec(length) + ", which does not fit";
      return out;
    }
    if (type == 0x7F) {
      if (sub == 0xFF) {
        if (at + length != path.size()) *problem = Dec(path.size() - at - length) + " bytes after the end node";
        return out;
      }
      separator = ",";  // the end of one instance
      at += length;
      continue;
    }
    std::string text = NodeText(type, sub, p, length);
    if (text.empty()) text = Fallback(type, sub, p, length);
    out += separator + text;
    separator = "/";
    at += length;
  }
}

LoadOptionView DecodeLoadOption(std::span<const std::uint8_t> data) {
  LoadOptionView v;
  if (data.size() < 6) {
    v.Problem = "a load option is at least 6 bytes (attributes, path length), this one " + Dec(data.size());
    return v;
  }
  v.Attributes = ReadU32(data.data());
  const std::uint16_t pathLength = ReadU16(data.data() + 4);
  std::size_t at = 6;
  for (;; at += 2) {
    if (at + 1 >= data.size()) {
      v.Problem = "its description has no terminator";
      return v;
    }
    const char16_t c = ReadU16(data.data() + at);
    if (c == 0) break;
    v.Description.push_back(c);
  }
  at += 2;
  if (pathLength > data.size() - at) {
    v.Problem = "its device path length " + Dec(pathLength) + " runs past the data's end";
    return v;
  }
  v.DevicePath = DevicePathText(data.subspan(at, pathLength), &v.Problem);
  v.OptionalData.assign(data.begin() + static_cast<std::ptrdiff_t>(at + pathLength), data.end());
  return v;
}

std::string LoadOptionAttributesText(std::uint32_t a) {
  std::string s = (a & 0x1) ? "active" : "inactive";
  if (a & 0x2) s += ", force-reconnect";
  if (a & 0x8) s += ", hidden";
  const std::uint32_t category = a & 0x1F00;
  s += category == 0 ? ", category boot" : category == 0x100 ? ", category app" : ", category " + Num(category);
  if (a & ~0x1F0Bu) s += ", other bits " + Num(a & ~0x1F0Bu);
  return s;
}

}  // namespace smmvar
