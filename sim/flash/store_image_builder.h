// Composes variable-store images byte by byte, for tests and for the tools
// that need an image with exact contents: well-formed records in every form
// the format allows, and the malformed ones a reader must survive (torn
// records, wrong checksums, out-of-range fields). It knows the record format
// (docs/format.md) on its own and shares no code with the driver's readers or
// writers, so a reader test does not rest on the code it checks.
//
//   sim::StoreImageBuilder image(4096);
//   image.PutGuid(0, kVendor);
//   auto head = image.Append(sim::NvarRecord::Head(u"Lang", 0).Data({'e', 'n'}).Runtime());
//   image.AppendLink(head, sim::NvarRecord::Link().Data({'f', 'r'}));
//   image.Append(sim::NvarRecord::Head(u"Torn", kVendor), sim::Tear::AfterSize());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/guid.h"

namespace sim {

// The record format, as the builder writes it.
namespace nvar {
inline constexpr std::uint32_t kSignature = 0x5241564E;  // "NVAR"
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint32_t kLastLink = 0xFFFFFF;
// Flags bits.
inline constexpr std::uint8_t kRuntimeAccess = 0x01;
inline constexpr std::uint8_t kOneByteName = 0x02;
inline constexpr std::uint8_t kInlineGuid = 0x04;
inline constexpr std::uint8_t kContinuation = 0x08;
inline constexpr std::uint8_t kHasTrailer = 0x10;
inline constexpr std::uint8_t kHardwareErrorRecord = 0x20;
inline constexpr std::uint8_t kAuthenticated = 0x40;
inline constexpr std::uint8_t kLive = 0x80;
// TrailerFlags bits.
inline constexpr std::uint8_t kChecksumPresent = 0x01;
inline constexpr std::uint8_t kAuthWriteAccess = 0x10;       // UEFI 0x10
inline constexpr std::uint8_t kTimeBasedAuthAccess = 0x20;  // UEFI 0x20
}  // namespace nvar

// The vendor GUID under which defaults images are kept as variable data.
inline constexpr EFI_GUID kDefaultsVariableGuid = MakeGuid("4599D26F-1A11-49B8-B91F-858745CFF824");

enum class NameForm : std::uint8_t {
  Auto,     // one byte per character when every character is below 256
  OneByte,  // one byte per character (every character must be below 256)
  Ucs2,
};

enum class TrailerChecksum : std::uint8_t { None, Correct, Wrong };

// A trailer, laid out as: TrailerFlags, TimeStamp (when given), KeyHash (when
// given), Padding, a checksum byte (when ChecksumPresent), TrailerSize.
struct NvarTrailerFields {
  std::uint8_t AuthBits = 0;  // TrailerFlags bits 4 and 5
  std::optional<std::uint64_t> TimeStamp;
  std::optional<std::array<std::uint8_t, 32>> KeyHash;
  std::vector<std::uint8_t> Padding;
  TrailerChecksum Checksum = TrailerChecksum::None;
  // Written into TrailerSize instead of the true size (a malformed trailer).
  std::optional<std::uint16_t> SizeField;
  std::size_t Length() const;
};

// One record's contents. Build with Head or Link, adjust with the setters,
// compose with Bytes. Next is the last-link mark unless overridden; chains are
// linked by StoreImageBuilder::AppendLink.
class NvarRecord {
 public:
  // A head record with an inline GUID.
  static NvarRecord Head(std::u16string name, const EFI_GUID& guid);
  // A head record whose GUID is slot guidIndex of the store's GuidTable.
  static NvarRecord Head(std::u16string name, std::uint8_t guidIndex);
  // A Continuation record: data (and trailer) only.
  static NvarRecord Link();

  NvarRecord& Form(NameForm form);
  NvarRecord& OneByte() { return Form(NameForm::OneByte); }
  NvarRecord& Ucs2() { return Form(NameForm::Ucs2); }
  NvarRecord& Data(std::vector<std::uint8_t> data);
  NvarRecord& Text(const std::string& text);  // data: the characters as bytes, no terminator
  NvarRecord& Runtime(bool on = true);
  NvarRecord& HardwareError(bool on = true);
  NvarRecord& Deleted(bool on = true);  // Live clear
  NvarRecord& Trailer(NvarTrailerFields trailer);
  // The driver's authenticated forms: 43 bytes in a head record (Authenticated
  // set, TrailerFlags = authBits), 11 bytes in a Continuation (TrailerFlags 0).
  NvarRecord& AuthHeadTrailer(std::uint8_t authBits, std::uint64_t timeStamp,
                              const std::array<std::uint8_t, 32>& keyHash);
  NvarRecord& AuthLinkTrailer(std::uint64_t timeStamp);
  // ChecksumPresent with a correct (or deliberately wrong) sum; adds a plain
  // trailer when the record has none.
  NvarRecord& Checksum(bool correct = true);

  // Raw fields for malformed records; they replace what would be composed.
  NvarRecord& RawFlags(std::uint8_t flags);
  NvarRecord& RawSize(std::uint16_t size);
  NvarRecord& RawNext(std::uint32_t next);
  NvarRecord& RawSignature(std::uint32_t signature);
  NvarRecord& RawGuidIndex(std::uint8_t index);  // turns a head record to the index form
  // The name field's bytes exactly (no terminator added); the form flag stays
  // as set (OneByte unless Ucs2 was asked for).
  NvarRecord& RawName(std::vector<std::uint8_t> nameBytes);

  bool IsContinuation() const { return continuation_; }
  std::uint8_t Flags() const;
  // Stored size of the name in bytes, terminator included (0 for a Continuation).
  std::size_t NameSize() const;
  std::size_t Length() const;  // bytes of the composed record
  std::vector<std::uint8_t> Bytes() const;

 private:
  bool OneByteForm() const;
  std::vector<std::uint8_t> NameBytes() const;

  bool continuation_ = false;
  std::u16string name_;
  std::optional<std::vector<std::uint8_t>> rawName_;
  NameForm form_ = NameForm::Auto;
  bool inlineGuid_ = true;
  EFI_GUID guid_{};
  std::uint8_t guidIndex_ = 0;
  std::vector<std::uint8_t> data_;
  bool runtime_ = false;
  bool hardwareError_ = false;
  bool authenticated_ = false;
  bool live_ = true;
  std::optional<NvarTrailerFields> trailer_;
  std::optional<std::uint8_t> rawFlags_;
  std::optional<std::uint16_t> rawSize_;
  std::optional<std::uint32_t> rawNext_;
  std::optional<std::uint32_t> rawSignature_;
};

// How much of a record reached the image. The writer programs the body with
// the signature still erased and the signature last, so every torn form has
// an erased signature.
struct Tear {
  enum class Kind : std::uint8_t { None, SignatureErased, Prefix };
  Kind What = Kind::None;
  std::size_t PrefixBytes = 0;

  static Tear None() { return {}; }
  // The whole record but its signature.
  static Tear SignatureErased() { return {Kind::SignatureErased, 0}; }
  // Only signature (erased) and Size: the write stopped after the Size field.
  static Tear AfterSize() { return {Kind::Prefix, 6}; }
  // Only the first bytes of the record (signature erased).
  static Tear Prefix(std::size_t bytes) { return {Kind::Prefix, bytes}; }
};

class StoreImageBuilder {
 public:
  // An erased image (every byte 0xFF) of size bytes; records start at 0.
  explicit StoreImageBuilder(std::size_t size);

  // Bytes placed at offset 0 (an area header, say); records start behind them.
  StoreImageBuilder& Header(const std::vector<std::uint8_t>& bytes);
  // A GuidTable slot: slot i occupies the 16 bytes at size - 16 - 16 x i.
  StoreImageBuilder& PutGuid(std::uint8_t slot, const EFI_GUID& guid);
  static std::size_t GuidSlotOffset(std::size_t imageSize, std::uint8_t slot);

  // Where the next record goes.
  std::size_t Cursor() const { return cursor_; }
  StoreImageBuilder& SetCursor(std::size_t offset);
  // Leaves n bytes of erased space before the next record.
  StoreImageBuilder& Skip(std::size_t n);

  // Writes the record at the cursor (as much of it as tear lets through) and
  // moves the cursor past the whole record; returns the record's offset.
  std::size_t Append(const NvarRecord& record, Tear tear = Tear::None());
  // Appends record and sets the Next of the record at previous to reach it,
  // as the writer links a chain.
  std::size_t AppendLink(std::size_t previous, const NvarRecord& record, Tear tear = Tear::None());
  // Bytes placed at the cursor as they are; returns their offset.
  std::size_t AppendBytes(const std::vector<std::uint8_t>& bytes);

  // Edits of records already placed.
  void SetNext(std::size_t record, std::uint32_t next);
  void SetFlags(std::size_t record, std::uint8_t flags);
  void Delete(std::size_t record);  // clears Live, as the driver deletes
  void EraseSignature(std::size_t record);
  void PutBytes(std::size_t offset, const std::vector<std::uint8_t>& bytes);
  void Erase(std::size_t offset, std::size_t length);  // back to 0xFF

  std::size_t Size() const { return image_.size(); }
  std::uint8_t* Data() { return image_.data(); }
  const std::vector<std::uint8_t>& Image() const { return image_; }
  std::vector<std::uint8_t>& Image() { return image_; }

 private:
  void Check(std::size_t offset, std::size_t length) const;

  std::vector<std::uint8_t> image_;
  std::size_t cursor_ = 0;
};

// Little-endian helpers for test expectations.
std::vector<std::uint8_t> GuidBytes(const EFI_GUID& guid);

}  // namespace sim
