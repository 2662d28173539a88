#include "sim/flash/store_image_builder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

void PutLe(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void SetLe(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::size_t kSizeOffset = 4;
constexpr std::size_t kNextOffset = 6;
constexpr std::size_t kFlagsOffset = 9;

}  // namespace

std::vector<std::uint8_t> GuidBytes(const EFI_GUID& guid) {
  std::vector<std::uint8_t> out;
  PutLe(out, guid.Data1, 4);
  PutLe(out, guid.Data2, 2);
  PutLe(out, guid.Data3, 2);
  out.insert(out.end(), guid.Data4, guid.Data4 + 8);
  return out;
}

// --- NvarTrailerFields ----------------------------------------------------------

std::size_t NvarTrailerFields::Length() const {
  return 1 + (TimeStamp ? 8 : 0) + (KeyHash ? 32 : 0) + Padding.size() +
         (Checksum != TrailerChecksum::None ? 1 : 0) + 2;
}

// --- NvarRecord ---------------------------------------------------------------

NvarRecord NvarRecord::Head(std::u16string name, const EFI_GUID& guid) {
  NvarRecord r;
  r.name_ = std::move(name);
  r.inlineGuid_ = true;
  r.guid_ = guid;
  return r;
}

NvarRecord NvarRecord::Head(std::u16string name, std::uint8_t guidIndex) {
  NvarRecord r;
  r.name_ = std::move(name);
  r.inlineGuid_ = false;
  r.guidIndex_ = guidIndex;
  return r;
}

NvarRecord NvarRecord::Link() {
  NvarRecord r;
  r.continuation_ = true;
  return r;
}

NvarRecord& NvarRecord::Form(NameForm form) {
  if (form == NameForm::OneByte)
    for (char16_t c : name_)
      if (c > 0xFF) throw std::invalid_argument("a one-byte name holds characters below 256 only");
  form_ = form;
  return *this;
}

NvarRecord& NvarRecord::Data(std::vector<std::uint8_t> data) {
  data_ = std::move(data);
  return *this;
}

NvarRecord& NvarRecord::Text(const std::string& text) {
  data_.assign(text.begin(), text.end());
  return *this;
}

NvarRecord& NvarRecord::Runtime(bool on) {
  runtime_ = on;
  return *this;
}

NvarRecord& NvarRecord::HardwareError(bool on) {
  hardwareError_ = on;
  return *this;
}

NvarRecord& NvarRecord::Deleted(bool on) {
  live_ = !on;
  return *this;
}

NvarRecord& NvarRecord::Trailer(NvarTrailerFields trailer) {
  trailer_ = std::move(trailer);
  return *this;
}

NvarRecord& NvarRecord::AuthHeadTrailer(std::uint8_t authBits, std::uint64_t timeStamp,
                                        const std::array<std::uint8_t, 32>& keyHash) {
  TrailerChecksum sum = trailer_ ? trailer_->Checksum : TrailerChecksum::None;
  authenticated_ = true;
  trailer_ = NvarTrailerFields{};
  trailer_->AuthBits = authBits;
  trailer_->TimeStamp = timeStamp;
  trailer_->KeyHash = keyHash;
  trailer_->Checksum = sum;
  return *this;
}

NvarRecord& NvarRecord::AuthLinkTrailer(std::uint64_t timeStamp) {
  TrailerChecksum sum = trailer_ ? trailer_->Checksum : TrailerChecksum::None;
  trailer_ = NvarTrailerFields{};
  trailer_->TimeStamp = timeStamp;
  trailer_->Checksum = sum;
  return *this;
}

NvarRecord& NvarRecord::Checksum(bool correct) {
  if (!trailer_) trailer_ = NvarTrailerFields{};
  trailer_->Checksum = correct ? TrailerChecksum::Correct : TrailerChecksum::Wrong;
  return *this;
}

NvarRecord& NvarRecord::RawFlags(std::uint8_t flags) {
  rawFlags_ = flags;
  return *this;
}

NvarRecord& NvarRecord::RawSize(std::uint16_t size) {
  rawSize_ = size;
  return *this;
}

NvarRecord& NvarRecord::RawNext(std::uint32_t next) {
  rawNext_ = next & 0xFFFFFF;
  return *this;
}

NvarRecord& NvarRecord::RawSignature(std::uint32_t signature) {
  rawSignature_ = signature;
  return *this;
}

NvarRecord& NvarRecord::RawGuidIndex(std::uint8_t index) {
  inlineGuid_ = false;
  guidIndex_ = index;
  return *this;
}

NvarRecord& NvarRecord::RawName(std::vector<std::uint8_t> nameBytes) {
  rawName_ = std::move(nameBytes);
  return *this;
}

bool NvarRecord::OneByteForm() const {
  if (continuation_) return false;
  if (form_ != NameForm::Auto) return form_ == NameForm::OneByte;
  if (rawName_) return true;
  return std::all_of(name_.begin(), name_.end(), [](char16_t c) { return c <= 0xFF; });
}

std::uint8_t NvarRecord::Flags() const {
  if (rawFlags_) return *rawFlags_;
  std::uint8_t flags = 0;
  if (live_) flags |= nvar::kLive;
  if (runtime_) flags |= nvar::kRuntimeAccess;
  if (hardwareError_) flags |= nvar::kHardwareErrorRecord;
  if (authenticated_) flags |= nvar::kAuthenticated;
  if (trailer_) flags |= nvar::kHasTrailer;
  if (continuation_) {
    flags |= nvar::kContinuation;
  } else {
    if (OneByteForm()) flags |= nvar::kOneByteName;
    if (inlineGuid_) flags |= nvar::kInlineGuid;
  }
  return flags;
}

std::vector<std::uint8_t> NvarRecord::NameBytes() const {
  if (rawName_) return *rawName_;
  std::vector<std::uint8_t> out;
  if (OneByteForm()) {
    for (char16_t c : name_) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  } else {
    for (char16_t c : name_) PutLe(out, c, 2);
    PutLe(out, 0, 2);
  }
  return out;
}

std::size_t NvarRecord::NameSize() const { return continuation_ ? 0 : NameBytes().size(); }

std::size_t NvarRecord::Length() const {
  std::size_t length = nvar::kHeaderSize + data_.size() + (trailer_ ? trailer_->Length() : 0);
  if (!continuation_) length += (inlineGuid_ ? 16 : 1) + NameBytes().size();
  return length;
}

std::vector<std::uint8_t> NvarRecord::Bytes() const {
  std::vector<std::uint8_t> out;
  PutLe(out, rawSignature_.value_or(nvar::kSignature), 4);
  PutLe(out, 0, 2);  // Size, set below
  PutLe(out, rawNext_.value_or(nvar::kLastLink), 3);
  out.push_back(Flags());
  if (!continuation_) {
    if (inlineGuid_) {
      std::vector<std::uint8_t> guid = GuidBytes(guid_);
      out.insert(out.end(), guid.begin(), guid.end());
    } else {
      out.push_back(guidIndex_);
    }
    std::vector<std::uint8_t> name = NameBytes();
    out.insert(out.end(), name.begin(), name.end());
  }
  out.insert(out.end(), data_.begin(), data_.end());
  std::size_t checksumAt = 0;
  if (trailer_) {
    const NvarTrailerFields& t = *trailer_;
    std::uint8_t trailerFlags = t.AuthBits;
    if (t.Checksum != TrailerChecksum::None) trailerFlags |= nvar::kChecksumPresent;
    out.push_back(trailerFlags);
    if (t.TimeStamp) PutLe(out, *t.TimeStamp, 8);
    if (t.KeyHash) out.insert(out.end(), t.KeyHash->begin(), t.KeyHash->end());
    out.insert(out.end(), t.Padding.begin(), t.Padding.end());
    if (t.Checksum != TrailerChecksum::None) {
      checksumAt = out.size();
      out.push_back(0);
    }
    PutLe(out, t.SizeField.value_or(static_cast<std::uint16_t>(t.Length())), 2);
  }
  if (out.size() > 0xFFFF) throw std::length_error("a record holds at most 0xFFFF bytes");
  SetLe(out.data() + kSizeOffset, rawSize_.value_or(static_cast<std::uint16_t>(out.size())), 2);
  if (checksumAt != 0) {
    // Size, Flags and everything from offset 10 on sum to zero.
    std::uint8_t sum = static_cast<std::uint8_t>(out[kSizeOffset] + out[kSizeOffset + 1] + out[kFlagsOffset]);
    for (std::size_t i = nvar::kHeaderSize; i < out.size(); ++i) sum = static_cast<std::uint8_t>(sum + out[i]);
    std::uint8_t fix = static_cast<std::uint8_t>(0u - sum);
    if (trailer_->Checksum == TrailerChecksum::Wrong) fix = static_cast<std::uint8_t>(fix + 1);
    out[checksumAt] = fix;
  }
  return out;
}

// --- StoreImageBuilder --------------------------------------------------------

StoreImageBuilder::StoreImageBuilder(std::size_t size) : image_(size, 0xFF) {}

void StoreImageBuilder::Check(std::size_t offset, std::size_t length) const {
  if (offset > image_.size() || length > image_.size() - offset)
    throw std::out_of_range("the bytes do not fit the store image");
}

StoreImageBuilder& StoreImageBuilder::Header(const std::vector<std::uint8_t>& bytes) {
  PutBytes(0, bytes);
  cursor_ = std::max(cursor_, bytes.size());
  return *this;
}

std::size_t StoreImageBuilder::GuidSlotOffset(std::size_t imageSize, std::uint8_t slot) {
  std::size_t below = 16 + 16 * static_cast<std::size_t>(slot);
  if (below > imageSize) throw std::out_of_range("the GUID slot lies below the image");
  return imageSize - below;
}

StoreImageBuilder& StoreImageBuilder::PutGuid(std::uint8_t slot, const EFI_GUID& guid) {
  PutBytes(GuidSlotOffset(image_.size(), slot), GuidBytes(guid));
  return *this;
}

StoreImageBuilder& StoreImageBuilder::SetCursor(std::size_t offset) {
  Check(offset, 0);
  cursor_ = offset;
  return *this;
}

StoreImageBuilder& StoreImageBuilder::Skip(std::size_t n) { return SetCursor(cursor_ + n); }

std::size_t StoreImageBuilder::Append(const NvarRecord& record, Tear tear) {
  std::vector<std::uint8_t> bytes = record.Bytes();
  const std::size_t at = cursor_;
  Check(at, bytes.size());
  std::size_t written = bytes.size();
  if (tear.What != Tear::Kind::None) {
    std::fill(bytes.begin(), bytes.begin() + 4, 0xFF);
    if (tear.What == Tear::Kind::Prefix) written = std::min(written, tear.PrefixBytes);
  }
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written), image_.begin() + at);
  cursor_ = at + bytes.size();
  return at;
}

std::size_t StoreImageBuilder::AppendLink(std::size_t previous, const NvarRecord& record, Tear tear) {
  if (previous >= cursor_) throw std::invalid_argument("a chain links upwards only");
  std::size_t at = Append(record, tear);
  SetNext(previous, static_cast<std::uint32_t>(at - previous));
  return at;
}

std::size_t StoreImageBuilder::AppendBytes(const std::vector<std::uint8_t>& bytes) {
  const std::size_t at = cursor_;
  PutBytes(at, bytes);
  cursor_ = at + bytes.size();
  return at;
}

void StoreImageBuilder::SetNext(std::size_t record, std::uint32_t next) {
  Check(record, nvar::kHeaderSize);
  SetLe(image_.data() + record + kNextOffset, next, 3);
}

void StoreImageBuilder::SetFlags(std::size_t record, std::uint8_t flags) {
  Check(record, nvar::kHeaderSize);
  image_[record + kFlagsOffset] = flags;
}

void StoreImageBuilder::Delete(std::size_t record) {
  Check(record, nvar::kHeaderSize);
  image_[record + kFlagsOffset] &= static_cast<std::uint8_t>(~nvar::kLive);
}

void StoreImageBuilder::EraseSignature(std::size_t record) { Erase(record, 4); }

void StoreImageBuilder::PutBytes(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  Check(offset, bytes.size());
  std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void StoreImageBuilder::Erase(std::size_t offset, std::size_t length) {
  Check(offset, length);
  std::fill_n(image_.begin() + static_cast<std::ptrdiff_t>(offset), length, 0xFF);
}

}  // namespace sim
