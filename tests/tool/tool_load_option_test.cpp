// Load options as the OS's boot manager tool shows them: attributes,
// description and the device path in the UEFI device-path-to-text forms,
// through get and list --verbose; nodes built here byte by byte. And the
// way back: set --load-option builds one from the same text forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"
#include "tools/smmvar/device_path_parse.h"
#include "tools/smmvar/load_option.h"
#include "tools/smmvar/text_codec.h"

namespace tooltest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of `v`, least significant first, and drops anything above them.
// Put(&b, 0x0A0341D0, 4) appends D0 41 03 0A. UEFI stores its multi-byte fields in this order, so
// the tests below go through here for them instead of copying host integers.
void Put(Bytes* b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Frames a body as one device path node: type, subtype, a 16-bit length, then the body. The length
// counts the 4-byte header too, so Node(1, 1, {2, 0x1F}) gives 01 01 06 00 02 1F. The body has to
// stay within 65531 bytes for the length to fit its field.
Bytes Node(std::uint8_t type, std::uint8_t sub, const Bytes& body) {
  Bytes n = {type, sub};
  Put(&n, 4 + body.size(), 2);
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// Gives the 16 bytes of a GUID as they lie in EFI_GUID. The text must be a well-formed GUID, since
// the parse result is dereferenced without a test. On a little-endian host the first three groups
// come out byte-reversed: 0F1E2D3C-4B5A-... starts 3C 2D 1E 0F 5A 4B.
Bytes Guid(const char* text) {
  const EFI_GUID g = *smmvar::ParseGuid(text);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&g);
  return Bytes(p, p + 16);
}

// Joins the nodes as they are. It adds no end node, so a complete path has to list kEnd last.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The node that ends a whole path, 7F FF 04 00: a header with no body. Subtype 0x01 in place of
// 0xFF ends just one instance, and the text then shows ',' where the next instance begins.
const Bytes kEnd = Node(0x7F, 0xFF, {});

// An ACPI node with a 4-byte hardware ID and a 4-byte unit number. The ID decides the name in the
// text: 0x0A0341D0 prints as PciRoot and 0x0A0841D0 as PcieRoot, with `uid` as the argument.
Bytes Acpi(std::uint32_t hid, std::uint32_t uid) {
  Bytes b;
  Put(&b, hid, 4);
  Put(&b, uid, 4);
  return Node(2, 1, b);
}

TEST(ToolLoadOption, DevicePathNodes_InTheirTextForms) {
  // The hard drive body is packed, with no padding: number at 0, start at 4, size at 12, signature
  // at 20, format at 36 and signature type at 37. The MBR variant below patches by these offsets,
  // so a change to the order or widths here has to be carried there.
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
  // An MBR signature uses just the first 4 of the 16 signature bytes, low byte first, so 78 56 34
  // 12 reads as 0x12345678. The rest stay zero, which the way back from text needs to match byte
  // for byte. Bytes 36 and 37 switch format and signature type to 1.
  mbr[20] = 0x78, mbr[21] = 0x56, mbr[22] = 0x34, mbr[23] = 0x12, mbr[36] = 1, mbr[37] = 1;
  Bytes file;
  for (char16_t c : std::u16string(u"\\EFI\\debian\\shimx64.efi")) Put(&file, c, 2);
  // The file path node carries its own UTF-16 terminator, which counts in the node's length.
  Put(&file, 0, 2);
  // The address field is 32 bytes wide whatever the interface, followed by one byte of interface
  // type. For type 1 the text shows the first 6 bytes, hence 525400000012, and leaves out the zero
  // padding.
  Bytes mac(32, 0);
  mac[0] = 0x52, mac[1] = 0x54, mac[5] = 0x12;
  mac.push_back(1);
  // Local address, remote address, two 16-bit ports, the protocol (17, UDP) and the static flag,
  // 15 bytes in all. The text puts the remote address first and doesn't show the ports, so the
  // 0x45 here can't be recovered from it.
  const Bytes ipv4 = {10, 0, 2, 15, 10, 0, 2, 2, 0, 0, 0x45, 0, 17, 0, 0};
  Bytes nvme;
  Put(&nvme, 1, 4);
  for (int i = 0; i < 8; ++i) nvme.push_back(static_cast<std::uint8_t>(0xA0 + i));
  // Three 16-bit fields: port 0, port multiplier port 0xFFFF, LUN 0.
  const Bytes sata = {0, 0, 0xFF, 0xFF, 0, 0};
  struct Case {
    Bytes Path;
    std::string Text;
    bool Rebuilt = true;  // the text gives these bytes back
  };
  // The text doesn't always follow the byte order: a PCI body holds the function before the
  // device, so {2, 0x1F} reads Pci(0x1F,0x2). The fallback forms print type and subtype in
  // decimal, which turns subtype 0x55 into 85, and the body as plain hex.
  const std::vector<Case> cases = {
      {Cat({Acpi(0x0A0341D0, 0), Node(1, 1, {2, 0x1F}), Node(3, 18, sata), Node(4, 1, hd), Node(4, 4, file), kEnd}),
       "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0,0x800,0x100000)/"
       "\\EFI\\debian\\shimx64.efi"},
      {Cat({Acpi(0x0A0841D0, 1), Node(1, 1, {0, 3}), Node(3, 23, nvme), Node(4, 1, mbr), kEnd}),
       "PcieRoot(0x1)/Pci(0x3,0x0)/NVMe(0x1,A0-A1-A2-A3-A4-A5-A6-A7)/HD(1,MBR,0x12345678,0x800,0x100000)"},
      {Cat({Acpi(0x0A0341D0, 0), Node(1, 1, {0, 2}), Node(3, 11, mac), Node(3, 12, ipv4), kEnd}),
       "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/IPv4(10.0.2.2,UDP,DHCP,10.0.2.15)",
       false},  // an IPv4 node of the older, shorter form: the text builds today's
      {Cat({Node(3, 5, {1, 0}), Node(1, 4, Cat({Guid("11111111-2222-3333-4444-555555555555"), Bytes{0xAB}})), kEnd}),
       "USB(0x1,0x0)/VenHw(11111111-2222-3333-4444-555555555555,ab)"},
      // Unknown nodes: the standard fallback; two instances joined by ','.
      {Cat({Node(1, 0x55, {1, 2}), Node(0x7F, 0x01, {}), Node(9, 1, {7}), kEnd}), "HardwarePath(85,0102),Path(9,1,07)"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(smmvar::DevicePathText(c.Path, &problem), c.Text);
    EXPECT_EQ(problem, "") << c.Text;
    // And back: the text gives these very bytes.
    if (c.Rebuilt) {
      // Compared as an optional, so a refused text fails this one case and prints its problem, and
      // the loop goes on to the next.
      EXPECT_EQ(smmvar::ParseDevicePathText(c.Text, &problem), std::optional<Bytes>(c.Path)) << c.Text << ": " << problem;
    }
  }
  std::string problem;
  // The returned text is ignored here and below; what matters is that the decoder reports a
  // damaged path through `problem`.
  smmvar::DevicePathText(Node(1, 1, {2, 0x1F}), &problem);  // no end node
  EXPECT_NE(problem.find("without its end node"), std::string::npos) << problem;
  Bytes bad = Node(1, 1, {2, 0x1F});
  // Byte 2 is the low half of the length, so the node now claims 64 bytes where the path has 6.
  bad[2] = 0x40;  // a length past the path
  smmvar::DevicePathText(bad, &problem);
  EXPECT_NE(problem.find("does not fit"), std::string::npos) << problem;
}

TEST(ToolLoadOption, GetAndListVerbose_DecodeTheOptionAndMarkAMalformedOne) {
  // Builds a load option by hand in its stored order: 32-bit attributes, 16-bit path length,
  // terminated UTF-16 description, device path, optional data. The path length is 22 here (12 + 6
  // + 4). Optional data has no length of its own: whatever follows the path belongs to it.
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
  // Set with --file has to accept these bytes as they are, or there would be nothing malformed to
  // list. The option has two faults, and the check on the listing below expects the missing
  // terminator to be named.
  box.WriteBytes("boot2", Bytes{1, 0, 0, 0, 0x40, 0, 'x', 0});  // no terminator, a path past the end
  ASSERT_EQ(box.Run({"set", "Boot0001", "--attrs", "NV,BS,RT", "--file", "boot1"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Boot0002", "--attrs", "NV,BS,RT", "--file", "boot2"}).Exit, 0);
  ToolRun get = box.Run({"get", "Boot0001"});
  EXPECT_NE(get.Out.find("Load option: active, category boot"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Description: debian"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Device path: PciRoot(0x0)/Pci(0x1F,0x2)"), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("Optional:    1 byte"), std::string::npos) << Said(get);
  const nlohmann::json j = Answer(box.Run({"--json", "get", "Boot0001"}));
  EXPECT_EQ(j["load_option"]["device_path"], "PciRoot(0x0)/Pci(0x1F,0x2)");
  EXPECT_EQ(j["load_option"]["optional_data"], "42");
  ToolRun list = box.Run({"list", "--verbose"});
  EXPECT_NE(list.Out.find("Boot0001* debian\tPciRoot(0x0)/Pci(0x1F,0x2)"), std::string::npos) << Said(list);
  EXPECT_NE(list.Out.find("Boot0002"), std::string::npos) << Said(list);
  EXPECT_NE(list.Out.find("MALFORMED: its description has no terminator"), std::string::npos) << Said(list);
}

// Text -> bytes -> text: the same text, or the form the decoder writes for
// what the text means (numbers in hex, addresses in full, optional parts
// filled in).
TEST(ToolLoadOption, DevicePathText_RoundTripsThroughTheBinaryForm) {
  const std::string g = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  struct Case {
    std::string Text;
    std::string Canonical;  // empty: the text itself
  };
  // Short forms are resolved by what they encode: Acpi(PNP0501,0x0) comes back as Serial(0x0), and
  // Path(1,1,1f02) as Pci(0x2,0x1F), because body byte 1f is the function and 02 the device.
  // Path(3,5) has the type of a USB node but no body, so it falls back to Msg(5). The 10-byte MAC
  // of type 6 is padded to the full 32 bytes, adding 44 zero digits. In BBS, commas inside the
  // description are kept as part of it.
  const std::vector<Case> cases = {
      {"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT," + g + ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI", ""},
      {"PcieRoot(0x1)/Pci(0x3,0x0)/NVMe(0x1,A0-A1-A2-A3-A4-A5-A6-A7)/HD(2,MBR,0x12345678,0x800,0x100000)", ""},
      {"PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400000012,0x1)/IPv4(10.0.2.2,TCP,Static,10.0.2.15,10.0.2.1,255.255.255.0)", ""},
      {"MAC(52:54:00:00:00:12,0)/IPv4(10.0.2.2,UDP,DHCP,10.0.2.15)",
       "MAC(525400000012,0x0)/IPv4(10.0.2.2,UDP,DHCP,10.0.2.15,0.0.0.0,0.0.0.0)"},
      {"IPv6(fe80::1,TCP,StatelessAutoConfigure,fe80::2,fe80::ff,64)",
       "IPv6(fe80:0:0:0:0:0:0:1,TCP,StatelessAutoConfigure,fe80:0:0:0:0:0:0:2,fe80:0:0:0:0:0:0:ff,64)"},
      {"IPv6(2001:db8:0:0:0:0:0:1,17,Static,0:0:0:0:0:0:0:0)",
       "IPv6(2001:db8:0:0:0:0:0:1,UDP,Static,0:0:0:0:0:0:0:0,0:0:0:0:0:0:0:0,0)"},
      {"MAC(00112233445566778899,0x6)", "MAC(00112233445566778899" + std::string(44, '0') + ",0x6)"},
      {"USB(0x1,0x0)/VenHw(" + g + ",ab)/VenMsg(" + g + ")/VenMedia(" + g + ",0102)", ""},
      {"Acpi(PNP0501,0x0)/Acpi(0x12345678,0x1)/Ctrl(0x0)/Scsi(0x1,0x2)",
       "Serial(0x0)/Acpi(0x12345678,0x1)/Ctrl(0x0)/Scsi(0x1,0x2)"},
      {"Floppy(0x1)/Keyboard(0x0)/Serial(0x2)/ParallelPort(0x0)", ""},
      {"BBS(HD,Disk 1, with a comma,0x0)", ""},
      {"BBS(network,,1)/BBS(7,a\\x5Cb,0x10)", "BBS(Network,,0x1)/BBS(0x7,a\\x5Cb,0x10)"},
      {"Acpi(PNP0A03,0)/Acpi(pnp0a08,7)", "PciRoot(0x0)/PcieRoot(0x7)"},
      {"CDROM(0x1,0x10,0x20)", ""},
      {"Fv(" + g + ")/FvFile(" + g + ")", ""},
      {"Uri(http://10.0.2.2/boot/(x),y.efi)", ""},
      {"Uri(a\\x5Cb)", ""},  // a backslash, escaped as the decoder writes it
      {"HD(3,0,00112233445566778899aabbccddeeff,0x1,0x2)", ""},
      {"HardwarePath(85,0102),Path(9,1,07)/AcpiPath(9)/Msg(200,ff)/MediaPath(99,00)/BbsPath(1,0102)", ""},
      {"Path(1,1,1f02)/Path(3,5)", "Pci(0x2,0x1F)/Msg(5)"},  // a node too short for its form
      {"Pci(0x1,0x0),Pci(0x2,0x0),\\EFI\\one/two.efi", ""},
      {"Pci( 0x1F , 2 )/\\EFI\\Ünï cöde\\😀 (1).efi", "Pci(0x1F,0x2)/\\EFI\\Ünï cöde\\😀 (1).efi"},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto bytes = smmvar::ParseDevicePathText(c.Text, &problem);
    // Fatal, because the next check dereferences `bytes`; one refused text ends the test and the
    // cases after it don't run.
    ASSERT_TRUE(bytes) << c.Text << ": " << problem;
    EXPECT_EQ(smmvar::DevicePathText(*bytes, &problem), c.Canonical.empty() ? c.Text : c.Canonical);
    EXPECT_EQ(problem, "") << c.Text;
  }
}

// Each mistake names the node and the character at which it stops being a
// device path.
TEST(ToolLoadOption, DevicePathText_MistakesNameTheNodeAndTheCharacter) {
  const std::string g = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // Characters count from 1 over the whole text, not within the node: in PciRoot(0x0)/Pci(0x1F,x)
  // the 'x' is the 23rd. A ',' outside parentheses also starts a new node, so Pci 0x1F,0x2) fails
  // in node 2. The size in the last case is 40001 characters plus a terminator, 2 bytes each, plus
  // the 4-byte header: 80008.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "character 1: the device path is empty"},
      {"PciRoot(0x0)/Pci(0x1F,x)", "node 2 'Pci(0x1F,x)', character 23: 'x' is not a number"},
      {"PciRoot(0x0)//Pci(1,2)", "node 2, character 14: an empty node"},
      {"Pci(1,2)/", "node 2, character 9: the path ends in '/'"},
      {"Pci(1,2),", "node 2, character 9: the path ends in ','"},
      {"Pci(1,2", "node 1 'Pci(1,2', character 4: no ')' closes"},
      {"Pci(1,2)x", "character 9: 'x' after the node's ')'"},
      {"Pci(0x100,0)", "node 1 'Pci(0x100,0)', character 5: 0x100 does not fit in 8 bits"},
      {"Pci(1,)", "character 7: argument 2 is empty"},
      {"Sata(1,2)", "character 9: takes 3 arguments, not 2 (Sata(HBAPORT,PORTMULTIPLIERPORT,LUN))"},
      {"USB(1,2,3)", "character 9: takes 2 arguments, not 3"},
      {"Pci(1,2)/Foo(1)", "node 2 'Foo(1)', character 10: unknown node 'Foo'"},
      {"pci(1,2)", "unknown node 'pci' (did you mean Pci?)"},
      {"HD(1,MBR,0x1,0x800,0x1000)/File(\\EFI\\x.efi)", "node 2 'File(\\EFI\\x.efi)', character 28: unknown node 'File' (a file path is written as it stands"},
      {"HD(1,GPT,global,1,2)", "character 10: 'global' is not a GUID"},
      {"HD(1,GPT,0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FZ,1,2)", "character 10: '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FZ' is not a GUID"},
      {"HD(1,7,0011,1,2)", "character 8: a signature of type 7 is 16 bytes of hex, not 2"},
      {"HD(1,GPT," + g + ",0x800,0x1FFFFFFFFFFFFFFFF)", "character 53: 0x1FFFFFFFFFFFFFFFF does not fit in 64 bits"},
      {"IPv4(10.0.2.2,UDP,DHCP,10.0.2)", "character 24: '10.0.2' is not an IPv4 address"},
      {"IPv4(10.0.2.2,UDP,Dynamic,10.0.2.15)", "character 19: 'Dynamic' is none of DHCP, Static, nor a number"},
      {"IPv4(10.0.2.2,UDP,DHCP,10.0.2.15,10.0.2.1)", "the gateway goes with the subnet mask"},
      {"IPv6(fe80::1,TCP,Static,fe80::g)", "character 25: 'fe80::g' is not an IPv6 address"},
      {"MAC(5254000012,0x1)", "character 5: a MAC address of interface type 1 is 6 bytes, not 5"},
      {"NVMe(1,A0-A1-A2)", "character 8: an EUI-64 is 8 bytes, not 3"},
      {"VenHw(" + g + ",abc)", "'abc' is not hex data: an odd number of hex digits"},
      {"Acpi(PNPXYZW,0)", "character 6: 'PNPXYZW' is not PNP and four hex digits"},
      {"Path(127,1)", "character 6: type 127 is an end node"},
      {"serial(1)", "unknown node 'serial' (did you mean Serial?)"},
      {"Serial(1,2)", "character 10: takes 1 argument, not 2 (Serial(UID))"},
      {"BBS(HD,x)", "node 1 'BBS(HD,x)', character 9: takes 3 arguments"},
      {"BBS(Disk,x,0)", "character 5: 'Disk' is not a number"},
      {"BBS(HD,a\\x00b,0)", "character 8: the description holds a NUL"},
      {"Path(300,1)", "character 6: 300 does not fit in 8 bits"},
      {"Pci 0x1F,0x2)", "node 2 '0x2)', character 13: ')' in a node that is not NAME(...)"},
      {"Pci(1,2)/\\" + std::string(40000, 'x'), "node 2 '\\xxxxxxxx"},
      {"\\" + std::string(40000, 'x'), "the node is 80008 bytes; a node holds at most 65535"},
  };
  for (const auto& [text, expected] : cases) {
    std::string problem;
    EXPECT_FALSE(smmvar::ParseDevicePathText(text, &problem)) << text;
    // Expected texts are fragments, so the wording around them may change. The output is cut short
    // because two inputs run to 40000 characters.
    EXPECT_NE(problem.find(expected), std::string::npos) << text.substr(0, 80) << "\n  said: " << problem.substr(0, 300);
  }
}

// set --load-option builds the option the decoder then shows; every
// mistake is a usage error (exit 2) that writes nothing, in a batch too.
TEST(ToolLoadOption, SetLoadOption_BuildsTheOptionAndAMistakeWritesNothing) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  box.WriteBytes("opt.bin", Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  const std::string path =
      "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0,0x800,0x100000)/"
      "\\EFI\\debian\\shimx64.efi";
  // Attribute names may be joined by '|' or ',' and written in either case. ACTIVE (0x1), HIDDEN
  // (0x8) and CATEGORY_APP (0x100) add up to the 0x109 checked below. No --attrs is given, so the
  // NV|BS|RT read back is the default for a load option.
  ToolRun set = box.Run({"set", "Boot0007", "--load-option", "--description", "debian", "--device-path", path,
                         "--load-attrs", "ACTIVE|hidden,CATEGORY_APP", "--optional-data-file", "opt.bin"});
  ASSERT_EQ(set.Exit, 0) << Said(set);
  nlohmann::json j = Answer(box.Run({"--json", "get", "Boot0007"}));
  EXPECT_EQ(j["attrs"], "NV|BS|RT") << j;
  EXPECT_EQ(j["load_option"]["attributes"], 0x109) << j;
  EXPECT_EQ(j["load_option"]["description"], "debian") << j;
  EXPECT_EQ(j["load_option"]["device_path"], path) << j;
  EXPECT_EQ(j["load_option"]["optional_data"], "deadbeef") << j;
  EXPECT_TRUE(j["load_option"]["malformed"].is_null()) << j;
  // Attributes as a number, hex optional data, --attrs given, in a batch.
  box.WriteText("lines", "set Boot0008 --load-option --description 'Ünïcode 😀' --device-path 'Pci(0x1,0x0)' "
                         "--load-attrs 0 --optional-data 'aa bb' --attrs NV,BS,RT\n");
  ASSERT_EQ(box.Run({"batch", "lines"}).Exit, 0);
  j = Answer(box.Run({"--json", "get", "Boot0008"}));
  EXPECT_EQ(j["load_option"]["attributes"], 0) << j;
  EXPECT_EQ(j["load_option"]["description"], "Ünïcode 😀") << j;
  EXPECT_EQ(j["load_option"]["optional_data"], "aabb") << j;

  // Taken after the last set that should succeed. The comparison at the end of the test covers
  // each mistake and the refused batch, so a further successful write has to go above this line.
  const Bytes before = box.ReadBytes("nvram.img");
  // Deliberately lacks --device-path: one case passes it as it stands to get the missing-option
  // error, and the others add what they need.
  const std::vector<std::string> lo = {"--load-option", "--description", "x"};
  // Takes both lists by value, so `lo` stays unchanged between cases. The inner call completes the
  // options, the outer one puts the command and variable name in front.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Mistake {
    std::vector<std::string> Args;
    std::string Said;
  };
  // Positions count within the --device-path value, not the command line. In the 66022-byte case
  // each part is valid alone: 6 bytes of header fields, 4 of description, a 60008-byte file node,
  // a 4-byte end node and 6000 bytes of optional data. Just the sum is too large. The lower-case
  // boot0009 shows that variable names are matched by case.
  const std::vector<Mistake> mistakes = {
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)/Sata(0,1)"})),
       "--device-path: node 2 'Sata(0,1)', character 18: takes 3 arguments, not 2"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", ""})), "the device path is empty"},
      {with({"set", "Boot0009"}, lo), "--load-option needs --description and --device-path"},
      {{"set", "Boot0009", "--description", "x", "--device-path", "Pci(1,2)"}, "go with --load-option"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--data", "00"})), "exactly one of"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--append"})), "does not go with --append"},
      {with({"set", "Timeout"}, with(lo, {"--device-path", "Pci(1,2)"})), "'Timeout' is no load option"},
      {with({"set", "boot0009"}, with(lo, {"--device-path", "Pci(1,2)"})), "is no load option"},
      {with({"set", "Boot0009", "--guid", "0123abcd-4567-89ef-0123-456789abcdef"}, with(lo, {"--device-path", "Pci(1,2)"})),
       "in the global namespace"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--load-attrs", "ACTIVE,BOOTABLE"})),
       "--load-attrs: 'BOOTABLE' is not a load option attribute"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--load-attrs", "0x100000000"})),
       "does not fit in the option's 32 attribute bits"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--optional-data", "0g"})), "--optional-data: "},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--optional-data", "00", "--optional-data-file", "opt.bin"})),
       "give the optional data once"},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "Pci(1,2)", "--optional-data-file", "missing.bin"})),
       "--optional-data-file: "},
      {with({"set", "Boot0009"}, with(lo, {"--device-path", "\\" + std::string(30000, 'x'), "--optional-data", std::string(12000, 'a')})),
       "the load option is 66022 bytes"},
      {{"set", "--from-record", "0x48", "--load-option"}, "--from-record takes the name"},
  };
  for (const Mistake& m : mistakes) {
    const ToolRun r = box.Run(m.Args);
    EXPECT_EQ(r.Exit, 2) << Said(r);
    EXPECT_NE(r.Err.find(m.Said), std::string::npos) << Said(r);
  }
  // A batch whose later line holds a bad path is refused before its first
  // line runs.
  box.WriteText("bad", "set Boot000A --load-option --description ok --device-path 'Pci(0x1,0x0)'\n"
                       "set Boot000B --load-option --description bad --device-path 'Pci(0x1,0x0'\n");
  const ToolRun batch = box.Run({"batch", "bad"});
  EXPECT_EQ(batch.Exit, 2) << Said(batch);
  EXPECT_NE(batch.Err.find("batch line 2: --device-path: node 1"), std::string::npos) << Said(batch);
  // Boot000A on the batch's first line is valid and would have changed the image had it run.
  EXPECT_EQ(box.ReadBytes("nvram.img"), before) << "a refused load option changed the image";
}

}  // namespace
}  // namespace tooltest
