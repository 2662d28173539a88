#include "tools/smmvar/device_path_parse.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "tools/smmvar/load_option.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes* b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One argument of a node, blanks around it dropped, and the offset of its
// first character in the whole text.
struct Arg {
  std::string Text;
  std::size_t At = 0;
};

// A node's arguments, read one by one; the first thing wrong is kept with
// the offset it is at, and every later read answers zero.
class Args {
 public:
  Args(std::vector<Arg> args, std::size_t closeAt) : args_(std::move(args)), closeAt_(closeAt) {}

  bool Failed() const { return !why_.empty(); }
  const std::string& Why() const { return why_; }
  std::size_t At() const { return at_; }
  std::size_t Size() const { return args_.size(); }

  bool Count(std::size_t min, std::size_t max, const std::string& usage) {
    if (args_.size() >= min && args_.size() <= max) {
      for (std::size_t i = 0; i < args_.size(); ++i)
        if (args_[i].Text.empty()) return Fail(i, "argument " + std::to_string(i + 1) + " is empty (" + usage + ")");
      return true;
    }
    const std::string want = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
    why_ = "takes " + want + (max == 1 ? " argument" : " arguments") + ", not " + std::to_string(args_.size()) +
           " (" + usage + ")";
    at_ = args_.size() > max ? args_[max].At : closeAt_;
    return false;
  }

  const std::string& Text(std::size_t i) const { return args_[i].Text; }

  std::uint64_t Number(std::size_t i, int bits) {
    if (Failed()) return 0;
    auto v = ParseNumber(args_[i].Text);
    const std::string& t = args_[i].Text;
    const bool digits = t.size() > 2 && (t[1] == 'x' || t[1] == 'X') && t[0] == '0'
                            ? t.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos
                            : t.find_first_not_of("0123456789") == std::string::npos;
    if (!v && digits) return Fail(i, t + " does not fit in 64 bits"), 0;
    if (!v) return Fail(i, "'" + EscapeControls(args_[i].Text) + "' is not a number (decimal, or hex with 0x)"), 0;
    if (bits < 64 && *v >> bits != 0)
      return Fail(i, args_[i].Text + " does not fit in " + std::to_string(bits) + " bits"), 0;
    return *v;
  }

  void Guid(std::size_t i, Bytes* out) {
    if (Failed()) return;
    const std::string& t = args_[i].Text;
    // A GUID in full: the namespace names ParseGuid also knows are no
    // device path's.
    auto g = t.find('-') != std::string::npos ? ParseGuid(t) : std::nullopt;
    if (!g) return void(Fail(i, "'" + EscapeControls(t) + "' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)"));
    const auto* p = reinterpret_cast<const std::uint8_t*>(&*g);
    out->insert(out->end(), p, p + sizeof *g);
  }

  Bytes Hex(std::size_t i, const char* separators) {
    if (Failed()) return {};
    std::string why;
    auto bytes = ParseHexData(args_[i].Text, &why, separators);
    if (!bytes) return Fail(i, "'" + EscapeControls(args_[i].Text) + "' is not hex data: " + why), Bytes();
    return *bytes;
  }

  // One of the words (matched in either case), or a number below limit;
  // the word's index or the number.
  std::uint64_t WordOrNumber(std::size_t i, std::initializer_list<const char*> words, int bits) {
    if (Failed()) return 0;
    std::uint64_t index = 0;
    for (const char* w : words) {
      if (strcasecmp(args_[i].Text.c_str(), w) == 0) return index;
      ++index;
    }
    std::string names;
    for (const char* w : words) names += (names.empty() ? "" : ", ") + std::string(w);
    if (!ParseNumber(args_[i].Text))
      return Fail(i, "'" + EscapeControls(args_[i].Text) + "' is none of " + names + ", nor a number"), 0;
    return Number(i, bits);
  }

  // TCP, UDP or the protocol's number.
  std::uint64_t Protocol(std::size_t i) {
    const std::string& p = args_[i].Text;
    if (strcasecmp(p.c_str(), "TCP") == 0) return 6;
    if (strcasecmp(p.c_str(), "UDP") == 0) return 17;
    return Number(i, 16);
  }

  void Address(std::size_t i, int family, Bytes* out) {
    if (Failed()) return;
    std::uint8_t a[16] = {};
    if (inet_pton(family, args_[i].Text.c_str(), a) != 1)
      return void(Fail(i, "'" + EscapeControls(args_[i].Text) + "' is not an " +
                              (family == AF_INET ? "IPv4 address (10.0.2.15)" : "IPv6 address (fe80::1)")));
    out->insert(out->end(), a, a + (family == AF_INET ? 4 : 16));
  }

  bool Fail(std::size_t i, const std::string& why) {
    if (!Failed()) why_ = why, at_ = args_[i].At;
    return false;
  }

 private:
  std::vector<Arg> args_;
  std::size_t closeAt_;
  std::string why_;
  std::size_t at_ = 0;
};

struct Node {
  std::uint8_t Type = 0, SubType = 0;
  Bytes Body;
};

// GUID[,HEX]: the vendor nodes' body.
void Vendor(Args& a, Node* n, std::uint8_t type, std::uint8_t sub, const char* usage) {
  if (!a.Count(1, 2, usage)) return;
  n->Type = type, n->SubType = sub;
  a.Guid(0, &n->Body);
  if (a.Size() == 2) {
    const Bytes data = a.Hex(1, kDataSeparators);
    n->Body.insert(n->Body.end(), data.begin(), data.end());
  }
}

// SUBTYPE[,HEX] of a node of a type without a form of its own, or
// TYPE,SUBTYPE[,HEX] for Path.
void Fallback(Args& a, Node* n, int type, const char* usage) {
  const std::size_t first = type < 0 ? 1 : 0;
  if (!a.Count(first + 1, first + 2, usage)) return;
  if (type < 0) {
    type = static_cast<int>(a.Number(0, 8));
    if (!a.Failed() && type >= 0x7F)
      a.Fail(0, "type " + a.Text(0) + " is an end node (0x7F) or beyond: instances are separated by ',' and the "
                                        "path's end is implied");
  }
  n->Type = static_cast<std::uint8_t>(type);
  n->SubType = static_cast<std::uint8_t>(a.Number(first, 8));
  if (a.Size() == first + 2) n->Body = a.Hex(first + 1, kDataSeparators);
}

void Acpi(Args& a, Node* n, std::uint32_t hid, std::size_t uidArg) {
  n->Type = 2, n->SubType = 1;
  Put(&n->Body, hid, 4);
  Put(&n->Body, a.Number(uidArg, 32), 4);
}

using Build = void (*)(Args&, Node*);
struct Form {
  const char* Name;
  Build Make;  // or, when null, the node is numbers of these widths (bytes), in the text's order
  std::uint8_t Type = 0, SubType = 0;
  const char* Usage = nullptr;
  std::uint8_t Widths[3] = {};
};

void Numbers(const Form& form, Args& a, Node* n) {
  std::size_t count = 0;
  while (count < 3 && form.Widths[count] != 0) ++count;
  if (!a.Count(count, count, form.Usage)) return;
  n->Type = form.Type, n->SubType = form.SubType;
  for (std::size_t i = 0; i < count; ++i) Put(&n->Body, a.Number(i, 8 * form.Widths[i]), form.Widths[i]);
}

void GuidNode(Args& a, Node* n, std::uint8_t sub, const char* usage) {
  if (!a.Count(1, 1, usage)) return;
  n->Type = 4, n->SubType = sub;
  a.Guid(0, &n->Body);
}

// REMOTE,PROTOCOL,_,LOCAL[,GATEWAY,_] of the IP nodes: the local and remote
// addresses, the ports (none), the protocol.
bool IpHead(Args& a, Node* n, std::uint8_t sub, int family, const char* usage, const char* pairedWith) {
  if (!a.Count(4, 6, usage)) return false;
  if (a.Size() == 5) return a.Fail(4, std::string("the gateway goes with the ") + pairedWith + ": give both or neither");
  n->Type = 3, n->SubType = sub;
  a.Address(3, family, &n->Body);
  a.Address(0, family, &n->Body);
  Put(&n->Body, 0, 4);
  Put(&n->Body, a.Protocol(1), 2);
  return !a.Failed();
}

// The forms DevicePathText prints, in its order; besides them the ACPI
// forms of kAcpiForms, and Uri and BBS, whose text is read whole (a URI and
// a BBS description may hold ',').
const Form kForms[] = {
    {"Pci",
     [](Args& a, Node* n) {
       if (!a.Count(2, 2, "Pci(DEVICE,FUNCTION)")) return;
       n->Type = 1, n->SubType = 1;
       const std::uint64_t device = a.Number(0, 8);
       Put(&n->Body, a.Number(1, 8), 1);
       Put(&n->Body, device, 1);
     }},
    {"VenHw", [](Args& a, Node* n) { Vendor(a, n, 1, 4, "VenHw(GUID[,HEX])"); }},
    {"Ctrl", nullptr, 1, 5, "Ctrl(NUMBER)", {4}},
    {"Acpi",
     [](Args& a, Node* n) {
       if (!a.Count(2, 2, "Acpi(HID,UID), HID as PNPxxxx or a number")) return;
       const std::string& h = a.Text(0);
       std::uint32_t hid = 0;
       if (h.size() == 7 && strncasecmp(h.c_str(), "PNP", 3) == 0) {
         auto id = ParseNumber("0x" + h.substr(3));
         if (!id || h.substr(3).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
           return void(a.Fail(0, "'" + EscapeControls(h) + "' is not PNP and four hex digits"));
         hid = 0x41D0 | static_cast<std::uint32_t>(*id << 16);
       } else {
         hid = static_cast<std::uint32_t>(a.Number(0, 32));
       }
       Acpi(a, n, hid, 1);
     }},
    {"Scsi", nullptr, 3, 2, "Scsi(PUN,LUN)", {2, 2}},
    {"USB", nullptr, 3, 5, "USB(PORT,INTERFACE)", {1, 1}},
    {"VenMsg", [](Args& a, Node* n) { Vendor(a, n, 3, 10, "VenMsg(GUID[,HEX])"); }},
    {"MAC",
     [](Args& a, Node* n) {
       if (!a.Count(2, 2, "MAC(ADDRESS,IFTYPE), the address in hex")) return;
       n->Type = 3, n->SubType = 11;
       Bytes address = a.Hex(0, ":-");
       const std::uint64_t ifType = a.Number(1, 8);
       // Ethernet (0) and 802.x (1) addresses are six bytes, others up to 32.
       if (!a.Failed() && (ifType <= 1 ? address.size() != 6 : address.size() > 32))
         return void(a.Fail(0, "a MAC address of interface type " + std::to_string(ifType) + " is " +
                                   (ifType <= 1 ? "6 bytes" : "at most 32 bytes") + ", not " +
                                   std::to_string(address.size())));
       address.resize(32, 0);
       n->Body = address;
       Put(&n->Body, ifType, 1);
     }},
    {"IPv4",
     [](Args& a, Node* n) {
       if (!IpHead(a, n, 12, AF_INET, "IPv4(REMOTE,PROTOCOL,Static|DHCP,LOCAL[,GATEWAY,MASK])", "subnet mask")) return;
       Put(&n->Body, a.WordOrNumber(2, {"DHCP", "Static"}, 8) ? 1 : 0, 1);
       if (a.Size() == 6) {
         a.Address(4, AF_INET, &n->Body);
         a.Address(5, AF_INET, &n->Body);
       } else {
         Put(&n->Body, 0, 8);
       }
     }},
    {"IPv6",
     [](Args& a, Node* n) {
       if (!IpHead(a, n, 13, AF_INET6, "IPv6(REMOTE,PROTOCOL,ORIGIN,LOCAL[,GATEWAY,PREFIXLENGTH])", "prefix length"))
         return;
       Put(&n->Body, a.WordOrNumber(2, {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"}, 8), 1);
       Put(&n->Body, a.Size() == 6 ? a.Number(5, 8) : 0, 1);
       if (a.Size() == 6)
         a.Address(4, AF_INET6, &n->Body);
       else
         Put(&n->Body, 0, 8), Put(&n->Body, 0, 8);
     }},
    {"Sata", nullptr, 3, 18, "Sata(HBAPORT,PORTMULTIPLIERPORT,LUN)", {2, 2, 2}},
    {"NVMe",
     [](Args& a, Node* n) {
       if (!a.Count(2, 2, "NVMe(NAMESPACE,EUI64), the EUI-64 as eight hex bytes joined by -")) return;
       n->Type = 3, n->SubType = 23;
       Put(&n->Body, a.Number(0, 32), 4);
       const Bytes eui = a.Hex(1, "-");
       if (!a.Failed() && eui.size() != 8)
         return void(a.Fail(1, "an EUI-64 is 8 bytes, not " + std::to_string(eui.size())));
       n->Body.insert(n->Body.end(), eui.begin(), eui.end());
     }},
    {"HD",
     [](Args& a, Node* n) {
       if (!a.Count(5, 5, "HD(PARTITION,GPT|MBR|TYPE,SIGNATURE,START,SIZE)")) return;
       n->Type = 4, n->SubType = 1;
       Put(&n->Body, a.Number(0, 32), 4);
       Put(&n->Body, a.Number(3, 64), 8);
       Put(&n->Body, a.Number(4, 64), 8);
       const std::string& t = a.Text(1);
       const std::uint64_t type = strcasecmp(t.c_str(), "GPT") == 0   ? 2
                                  : strcasecmp(t.c_str(), "MBR") == 0 ? 1
                                                                      : a.Number(1, 8);
       Bytes signature;
       if (type == 2) {
         a.Guid(2, &signature);
       } else if (type == 1) {
         Put(&signature, a.Number(2, 32), 4);
       } else {
         signature = a.Hex(2, kDataSeparators);
         if (!a.Failed() && signature.size() != 16)
           return void(a.Fail(2, "a signature of type " + a.Text(1) + " is 16 bytes of hex, not " +
                                     std::to_string(signature.size())));
       }
       signature.resize(16, 0);
       n->Body.insert(n->Body.end(), signature.begin(), signature.end());
       // The partition format: a GUID partition table, or else a PC-AT MBR.
       Put(&n->Body, type == 2 ? 2 : 1, 1);
       Put(&n->Body, type, 1);
     }},
    {"CDROM", nullptr, 4, 2, "CDROM(ENTRY,START,SIZE)", {4, 8, 8}},
    {"VenMedia", [](Args& a, Node* n) { Vendor(a, n, 4, 3, "VenMedia(GUID[,HEX])"); }},
    {"FvFile", [](Args& a, Node* n) { GuidNode(a, n, 6, "FvFile(GUID)"); }},
    {"Fv", [](Args& a, Node* n) { GuidNode(a, n, 7, "Fv(GUID)"); }},
    {"Path", [](Args& a, Node* n) { Fallback(a, n, -1, "Path(TYPE,SUBTYPE[,HEX])"); }},
    {"HardwarePath", [](Args& a, Node* n) { Fallback(a, n, 1, "HardwarePath(SUBTYPE[,HEX])"); }},
    {"AcpiPath", [](Args& a, Node* n) { Fallback(a, n, 2, "AcpiPath(SUBTYPE[,HEX])"); }},
    {"Msg", [](Args& a, Node* n) { Fallback(a, n, 3, "Msg(SUBTYPE[,HEX])"); }},
    {"MediaPath", [](Args& a, Node* n) { Fallback(a, n, 4, "MediaPath(SUBTYPE[,HEX])"); }},
    {"BbsPath", [](Args& a, Node* n) { Fallback(a, n, 5, "BbsPath(SUBTYPE[,HEX])"); }},
};

// The reverse of EscapeControls: \xNN is the byte NN.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

Arg Trimmed(const std::string& inside, std::size_t b, std::size_t e, std::size_t offset) {
  while (b < e && (inside[b] == ' ' || inside[b] == '\t')) ++b;
  while (e > b && (inside[e - 1] == ' ' || inside[e - 1] == '\t')) --e;
  return {inside.substr(b, e - b), offset + b};
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Code points before offset, plus one: where a person counts the character.
std::size_t Column(const std::string& text, std::size_t offset) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return column;
}

std::string Shown(const std::string& node) {
  const std::string s = EscapeControls(node, true);
  return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  std::optional<Bytes> Read(std::string* error) {
    Bytes out;
    if (text_.empty()) return Stop(error, 0, "the device path is empty");
    for (std::size_t at = 0;;) {
      ++node_;
      nodeStart_ = at;
      nodeEnd_ = std::string::npos;
      Node n;
      std::size_t end = at;
      if (!ReadNode(at, &n, &end)) return Stop(error, errorAt_, why_);
      const std::size_t length = 4 + n.Body.size();
      if (length > 0xFFFF) return Stop(error, at, "the node is " + std::to_string(length) + " bytes; a node holds at most 65535");
      out.push_back(n.Type);
      out.push_back(n.SubType);
      Put(&out, length, 2);
      out.insert(out.end(), n.Body.begin(), n.Body.end());
      if (end == text_.size()) break;
      const char separator = text_[end];
      if (separator == ',') out.insert(out.end(), {0x7F, 0x01, 4, 0});  // the end of one instance
      at = end + 1;
      if (at == text_.size()) {
        nodeStart_ = end;
        nodeEnd_ = end + 1;
        ++node_;
        return Stop(error, end, std::string("the path ends in '") + separator + "' with no node after it");
      }
    }
    out.insert(out.end(), {0x7F, 0xFF, 4, 0});
    if (out.size() > 0xFFFF)
      return Stop(error, text_.size(), "the device path is " + std::to_string(out.size()) + " bytes; at most 65535 fit");
    return out;
  }

 private:
  std::optional<Bytes> Stop(std::string* error, std::size_t at, const std::string& why) {
    std::string where;
    if (node_ > 0) {
      where = "node " + std::to_string(node_);
      const std::string node =
          text_.substr(nodeStart_, nodeEnd_ == std::string::npos ? std::string::npos : nodeEnd_ - nodeStart_);
      if (!node.empty() && node != "/" && node != ",") where += " '" + Shown(node) + "'";
      where += ", ";
    }
    *error = where + "character " + std::to_string(Column(text_, at)) + ": " + why;
    return std::nullopt;
  }

  bool Fail(std::size_t at, const std::string& why) {
    errorAt_ = at;
    why_ = why;
    return false;
  }

  // The node that starts at `at`; *end is where its text ends (the end of
  // the text, or a '/' or ',').
  bool ReadNode(std::size_t at, Node* n, std::size_t* end) {
    const char first = text_[at];
    if (first == '/' || first == ',') {
      nodeEnd_ = at + 1;
      return Fail(at, std::string("an empty node: '") + first + "' where a node should begin");
    }
    std::size_t nameEnd = at;
    while (nameEnd < text_.size() && NameChar(text_[nameEnd])) ++nameEnd;
    if (first != '\\' && (nameEnd == text_.size() || text_[nameEnd] != '(')) {
      // A file path relative to the nodes before it, without parentheses.
      *end = nodeEnd_ = std::min(text_.find_first_of("/,", at), text_.size());
      const std::size_t paren = text_.find_first_of("()", at);
      if (paren < *end)
        return Fail(paren, std::string("'") + text_[paren] + "' in a node that is not NAME(...): a file path "
                           "with parentheses starts with '\\'");
      return FilePath(at, *end, n);
    }
    if (first == '\\') {
      *end = nodeEnd_ = std::min(text_.find_first_of("/,", at), text_.size());
      return FilePath(at, *end, n);
    }
    const std::string name = text_.substr(at, nameEnd - at);
    // The arguments run to the ')' that closes the '(' (a URI may hold
    // parentheses of its own).
    std::size_t close = nameEnd + 1;
    for (int depth = 1; close < text_.size(); ++close) {
      if (text_[close] == '(') ++depth;
      if (text_[close] == ')' && --depth == 0) break;
    }
    if (close >= text_.size()) return Fail(nameEnd, "no ')' closes the '(' of " + name);
    *end = nodeEnd_ = close + 1;
    if (*end < text_.size() && text_[*end] != '/' && text_[*end] != ',')
      return Fail(*end, std::string("'") + text_[*end] + "' after the node's ')': nodes are separated by '/', "
                        "instances by ','");
    const std::string inside = text_.substr(nameEnd + 1, close - nameEnd - 1);
    if (name == "Uri") {  // the text inside as it stands, \xNN for a byte
      n->Type = 3, n->SubType = 24;
      const std::string uri = Unescape(inside);
      n->Body.assign(uri.begin(), uri.end());
      return true;
    }
    if (name == "BBS") return Bbs(inside, nameEnd + 1, n);
    Args args(SplitArgs(inside, nameEnd + 1), close);
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if (name == f.Name) form = &f;
    const AcpiForm* acpi = nullptr;
    for (const AcpiForm& f : kAcpiForms)
      if (name == f.Name) acpi = &f;
    if (acpi != nullptr) {
      if (args.Count(1, 1, name + "(UID)")) Acpi(args, n, acpi->Hid, 0);
    } else if (form != nullptr) {
      form->Make ? form->Make(args, n) : Numbers(*form, args, n);
    } else {
      return Fail(at, "unknown node '" + EscapeControls(name) + "'" + UnknownHint(name));
    }
    if (args.Failed()) return Fail(args.At(), args.Why());
    return true;
  }

  static std::string UnknownHint(const std::string& name) {
    if (strcasecmp(name.c_str(), "File") == 0) return " (a file path is written as it stands: \\EFI\\BOOT\\BOOTX64.EFI)";
    std::vector<const char*> names = {"Uri", "BBS"};
    for (const Form& f : kForms) names.push_back(f.Name);
    for (const AcpiForm& f : kAcpiForms) names.push_back(f.Name);
    for (const char* known : names)
      if (strcasecmp(name.c_str(), known) == 0) return std::string(" (did you mean ") + known + "?)";
    return " (an unknown node is written Path(TYPE,SUBTYPE,HEX))";
  }

  // BBS(TYPE,DESCRIPTION,FLAGS): the description runs from the first ',' to
  // the last.
  bool Bbs(const std::string& inside, std::size_t offset, Node* n) {
    const std::size_t first = inside.find(','), last = inside.rfind(',');
    if (first == std::string::npos || first == last)
      return Fail(offset + inside.size(), "takes 3 arguments (BBS(TYPE,DESCRIPTION,FLAGS))");
    Args a({Trimmed(inside, 0, first, offset), Trimmed(inside, last + 1, inside.size(), offset)}, offset + inside.size());
    if (!a.Count(2, 2, "BBS(TYPE,DESCRIPTION,FLAGS)")) return Fail(a.At(), a.Why());
    std::uint64_t device = 0;
    for (std::size_t i = 0; i < std::size(kBbsTypes); ++i)
      if (strcasecmp(a.Text(0).c_str(), kBbsTypes[i]) == 0) device = i + 1;
    if (device == 0) device = a.Number(0, 16);
    const std::uint64_t flags = a.Number(1, 16);
    if (a.Failed()) return Fail(a.At(), a.Why());
    const std::string description = Unescape(inside.substr(first + 1, last - first - 1));
    if (description.find('\0') != std::string::npos) return Fail(offset + first + 1, "the description holds a NUL");
    n->Type = 5, n->SubType = 1;
    Put(&n->Body, device, 2);
    Put(&n->Body, flags, 2);
    n->Body.insert(n->Body.end(), description.begin(), description.end());
    n->Body.push_back(0);
    return true;
  }

  bool FilePath(std::size_t at, std::size_t end, Node* n) {
    auto path = Utf8ToUcs2(text_.substr(at, end - at));
    if (!path) return Fail(at, "the file path is not UTF-8 text");
    n->Type = 4, n->SubType = 4;
    for (char16_t c : *path) Put(&n->Body, c, 2);
    Put(&n->Body, 0, 2);
    return true;
  }

  static std::vector<Arg> SplitArgs(const std::string& inside, std::size_t offset) {
    std::vector<Arg> args;
    if (inside.find_first_not_of(" \t") == std::string::npos) return args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= inside.size(); ++i) {
      if (i < inside.size() && inside[i] != ',') continue;
      args.push_back(Trimmed(inside, start, i, offset));
      start = i + 1;
    }
    return args;
  }

  const std::string& text_;
  int node_ = 0;
  std::size_t nodeStart_ = 0, nodeEnd_ = 0;  // the node's text, for messages
  std::size_t errorAt_ = 0;
  std::string why_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseDevicePathText(const std::string& text, std::string* error) {
  return Reader(text).Read(error);
}

}  // namespace smmvar
