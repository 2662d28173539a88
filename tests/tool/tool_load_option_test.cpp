// Load options as the OS's boot manager tool shows them: attributes,
// description and the device path in the UEFI device-path-to-text forms,
// through get and list --verbose; nodes built here byte by byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/tool_sandbox.h"
#include "tools/smmvar/load_option.h"
#include "tools/smmvar/text_codec.h"

namespace tooltest {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes* b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes Node(std::uint8_t type, std::uint8_t sub, const Bytes& body) {
  Bytes n = {type, sub};
  Put(&n, 4 + body.size(), 2);
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

Bytes Guid(const char* text) {
  const EFI_GUID g = *smmvar::ParseGuid(text);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&g);
  return Bytes(p, p + 16);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEnd = Node(0x7F, 0xFF, {});

Bytes Acpi(std::uint32_t hid, std::uint32_t uid) {
  Bytes b;
  Put(&b, hid, 4);
  Put(&b, uid, 4);
  return Node(2, 1, b);
}

TEST(ToolLoadOption, DevicePathNodes_InTheirTextForms) {
  Bytes hd;
  Put(&hd, 1, 4);
  Put(&hd, 0x800, 8);
  Put(&hd, 0x100000, 8);
  const Bytes gpt = Guid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  hd.insert(hd.end(), gpt.begin(), gpt.end());
  hd.push_back(2);  // GPT partition format
  hd.push_back(2);  // GUID signature
  Bytes mbr = hd;
  std::fill(mbr.begin() + 20, mbr.begin() + 36, 0);  // the body: number, start, size, signature, format, type
  mbr[20] = 0x78, mbr[21] = 0x56, mbr[22] = 0x34, mbr[23] = 0x12, mbr[36] = 1, mbr[37] = 1;
  Bytes file;
  for (char16_t c : std::u16string(u"\\EFI\\debian\\shimx64.efi")) Put(&file, c, 2);
  Put(&file, 0, 2);
  Bytes mac(32, 0);
  mac[0] = 0x52, mac[1] = 0x54, mac[5] = 0x12;
  mac.push_back(1);
  const Bytes ipv4 = {10, 0, 2, 15, 10, 0, 2, 2, 0, 0, 0x45, 0, 17, 0, 0};
  Bytes nvme;
  Put(&nvme, 1, 4);
  for (int i = 0; i < 8; ++i) nvme.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Bytes sata = {0, 0, 0xFF, 0xFF, 0, 0};
  struct Case {
    Bytes Path;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {Cat({Acpi(0x0A0341D0, 0), Node(1, 1, {2, 0x1F}), Node(3, 18, sata), Node(4, 1, hd), Node(4, 4, file), kEnd}),
       "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0,0x800,0x100000)/"
       "\\EFI\\debian\\shimx64.efi"},
      {Cat({Acpi(0x0A0841D0, 1), Node(1, 1, {0, 3}), Node(3, 23, nvme), Node(4, 1, mbr), kEnd}),
       "PcieRoot(0x1)/Pci(0x3,0x0)/NVMe(0x1,A0-A1-A2-A3-A4-A5-A6-A7)/HD(1,MBR,0x12345678,0x800,0x100000)"},
      {Cat({Acpi(0x0A0341D0, 0), Node(1, 1, {0, 2}), Node(3, 11, mac), Node(3, 12, ipv4), kEnd}),
       "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/IPv4(10.0.2.2,UDP,DHCP,10.0.2.15)"},
      {Cat({Node(3, 5, {1, 0}), Node(1, 4, Cat({Guid("11111111-2222-3333-4444-555555555555"), Bytes{0xAB}})), kEnd}),
       "USB(0x1,0x0)/VenHw(11111111-2222-3333-4444-555555555555,ab)"},
      // Unknown nodes: the standard fallback; two instances joined by ','.
      {Cat({Node(1, 0x55, {1, 2}), Node(0x7F, 0x01, {}), Node(9, 1, {7}), kEnd}), "HardwarePath(85,0102),Path(9,1,07)"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(smmvar::DevicePathText(c.Path, &problem), c.Text);
    EXPECT_EQ(problem, "") << c.Text;
  }
  std::string problem;
  smmvar::DevicePathText(Node(1, 1, {2, 0x1F}), &problem);  // no end node
  EXPECT_NE(problem.find("without its end node"), std::string::npos) << problem;
  Bytes bad = Node(1, 1, {2, 0x1F});
  bad[2] = 0x40;  // a length past the path
  smmvar::DevicePathText(bad, &problem);
  EXPECT_NE(problem.find("does not fit"), std::string::npos) << problem;
}

TEST(ToolLoadOption, GetAndListVerbose_DecodeTheOptionAndMarkAMalformedOne) {
  Bytes option;
  Put(&option, 0x1, 4);
  const Bytes path = Cat({Acpi(0x0A0341D0, 0), Node(1, 1, {2, 0x1F}), kEnd});
  Put(&option, path.size(), 2);
  for (char16_t c : std::u16string(u"debian")) Put(&option, c, 2);
  Put(&option, 0, 2);
  option.insert(option.end(), path.begin(), path.end());
  option.push_back(0x42);  // optional data
  ToolSandbox box;
  box.WriteBytes("boot1", option);
  box.WriteBytes("boot2", Bytes{1, 0, 0, 0, 0x40, 0, 'x', 0});  // no terminator, a path past the end
  ASSERT_EQ(box.Run({"set", "Boot0001", "--attrs", "NV,BS,RT", "--file", "boot1"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Boot0002", "--attrs", "NV,BS,RT", "--file", "boot2"}).Exit, 0);
  ToolRun get = box.Run({"get", "Boot0001"});
  EXPECT_NE(get.Out.find("Load option: active, category boot"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Description: debian"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Device path: PciRoot(0x0)/Pci(0x1F,0x2)"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Optional:    1 byte"), std::string::npos) << Said(get);
  const nlohmann::json j = nlohmann::json::parse(box.Run({"--json", "get", "Boot0001"}).Out);
  EXPECT_EQ(j["load_option"]["device_path"], "PciRoot(0x0)/Pci(0x1F,0x2)");
  EXPECT_EQ(j["load_option"]["optional_data"], "42");
  ToolRun list = box.Run({"list", "--verbose"});
  EXPECT_NE(list.Out.find("Boot0001* debian\tPciRoot(0x0)/Pci(0x1F,0x2)"), std::string::npos) << Said(list);
  EXPECT_NE(list.Out.find("Boot0002"), std::string::npos) << Said(list);
  EXPECT_NE(list.Out.find("MALFORMED: its description has no terminator"), std::string::npos) << Said(list);
}

}  // namespace
}  // namespace tooltest
