/*
 * Extracts Exif, XMP and IPTC blocks from JPEG segments, PNG text chunks and Photoshop resource
 * runs, and builds single Photoshop resources. The extractors return false on a mismatch or damage
 * and write their output arguments only on success. Compressed PNG text goes through one
 * size-capped inflate helper. Extended XMP needs two steps: Add gathers pieces from the segments,
 * then Assemble joins those carrying the GUID named in the main packet.
 */
#include "engine/metadata_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t BE32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

bool Inflate(const uint8_t* Data, size_t Size, std::string& Out, size_t MaxSize);

bool Starts(const uint8_t* Data, size_t Size, const char* Signature, size_t SignatureSize) {
  return Size >= SignatureSize && std::memcmp(Data, Signature, SignatureSize) == 0;
}

}  // namespace

bool LooksLikeTiffHeader(const std::string& Block) {
  // The explicit length 4 matters because both marks contain a NUL, which would end an ordinary C
  // string comparison early.
  return Block.size() >= 8 && (Block.compare(0, 4, "II*\0", 4) == 0 || Block.compare(0, 4, "MM\0*", 4) == 0);
}

bool JpegApp1Exif(const uint8_t* Data, size_t Size, std::string& Exif) {
  if (!Starts(Data, Size, JpegExifSignature, JpegExifSignatureSize)) return false;
  std::string block(reinterpret_cast<const char*>(Data) + JpegExifSignatureSize, Size - JpegExifSignatureSize);
  if (!LooksLikeTiffHeader(block)) return false;
  Exif = std::move(block);
  return true;
}

bool JpegApp1Xmp(const uint8_t* Data, size_t Size, std::string& Xmp) {
  if (!Starts(Data, Size, JpegXmpSignature, JpegXmpSignatureSize)) return false;
  Xmp.assign(reinterpret_cast<const char*>(Data) + JpegXmpSignatureSize, Size - JpegXmpSignatureSize);
  return true;
}

bool JpegApp13Iptc(const uint8_t* Data, size_t Size, std::string& Iptc) {
  if (!Starts(Data, Size, JpegPhotoshopSignature, JpegPhotoshopSignatureSize)) return false;
  return PhotoshopResource(Data + JpegPhotoshopSignatureSize, Size - JpegPhotoshopSignatureSize, PsdResourceIptc,
                           Iptc);
}

bool PhotoshopResource(const uint8_t* Data, size_t Size, uint16_t Id, std::string& Value) {
  size_t at = 0;
  // Twelve bytes is the smallest resource: signature 4, id 2, empty padded name 2, size 4. The
  // subtraction cannot wrap because at never exceeds Size here.
  while (Size - at >= 12) {
    const uint8_t* p = Data + at;
    if (std::memcmp(p, "8BIM", 4) != 0) return false;
    const uint16_t id = uint16_t(p[4] << 8 | p[5]);
    // Counts the length byte too: a name of 0 characters takes 2 bytes, one of 3 takes 4, one of 4
    // takes 6.
    const size_t name = size_t(p[6]) + 1 + ((p[6] + 1) & 1);  // Pascal string padded to even
    if (Size - at < 6 + name + 4) return false;
    const size_t size = BE32(p + 6 + name);
    const size_t body = at + 6 + name + 4;
    // Compared with the remaining bytes rather than added to body, so a huge declared size cannot
    // wrap.
    if (size > Size - body) return false;
    if (id == Id) {
      Value.assign(reinterpret_cast<const char*>(Data) + body, size);
      return true;
    }
    at = body + size + (size & 1);
    // An odd-sized last value without its pad byte puts at one past Size; going on would make Size
    // - at wrap to a huge number.
    if (at > Size) return false;
  }
  return false;
}

std::string PhotoshopResourceBlock(uint16_t Id, const std::string& Value) {
  std::string out = "8BIM";
  out += char(Id >> 8);
  out += char(Id & 0xFF);
  out.append(2, '\0');  // empty name, padded
  const uint32_t size = uint32_t(Value.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += char((size >> shift) & 0xFF);
  out += Value;
  // The pad byte is not included in the size field, which matches how PhotoshopResource steps over
  // it. A 3-byte value gives 16 bytes in all.
  if (size & 1) out += '\0';
  return out;
}

bool PngItxtXmp(const uint8_t* Data, size_t Size, std::string& Xmp, size_t MaxSize) {
  const size_t keyword = sizeof(PngXmpKeyword);  // with its NUL
  if (Size < keyword + 2 || std::memcmp(Data, PngXmpKeyword, keyword) != 0) return false;
  const bool compressed = Data[keyword] != 0;
  // Steps over the compression flag and the compression method byte.
  size_t at = keyword + 2;
  for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
    const void* end = std::memchr(Data + at, 0, Size - at);
    // Each field must end in a NUL inside the chunk, which keeps at within Size; the text after
    // them may be empty.
    if (!end) return false;
    at = size_t(static_cast<const uint8_t*>(end) - Data) + 1;
  }
  if (!compressed) {
    Xmp.assign(reinterpret_cast<const char*>(Data) + at, Size - at);
    return true;
  }
  return Inflate(Data + at, Size - at, Xmp, MaxSize);
}

namespace {

bool Inflate(const uint8_t* Data, size_t Size, std::string& Out, size_t MaxSize) {
  z_stream z{};
  // zlib counts its input in 32 bits, so a longer block would be cut short by the cast below.
  if (Size > UINT32_MAX || inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = uInt(Size);
  std::string out;
  int rc = Z_OK;
  char buffer[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
    // Checked after each 16 KiB chunk, so memory overshoots the cap by one buffer at most. The
    // error code replaces even Z_STREAM_END, so oversized output is refused although the stream
    // was complete.
    if (out.size() > MaxSize) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // A truncated stream ends the loop without Z_STREAM_END, and its partial output is dropped.
  if (rc != Z_STREAM_END) return false;
  Out = std::move(out);
  return true;
}

}  // namespace

bool TExtendedXmpCollector::Add(const uint8_t* Data, size_t Size) {
  if (!Starts(Data, Size, JpegXmpExtensionSignature, JpegXmpExtensionSignatureSize)) return false;
  const size_t head = JpegXmpExtensionSignatureSize + 32 + 8;
  // True means the segment was recognised as an extension; one too short for GUID, full length and
  // offset is consumed but not stored.
  if (Size < head) return true;
  const uint8_t* p = Data + JpegXmpExtensionSignatureSize;
  FPieces.push_back({std::string(reinterpret_cast<const char*>(p), 32), BE32(p + 32), BE32(p + 36),
                     std::string(reinterpret_cast<const char*>(Data) + head, Size - head)});
  return true;
}

std::string ExtendedXmpGuid(const std::string& MainPacket) {
  const std::string name = "HasExtendedXMP";
  size_t at = MainPacket.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  // An attribute ( ="GUID") or an element (>GUID<).
  while (at < MainPacket.size() && (MainPacket[at] == ' ' || MainPacket[at] == '=' || MainPacket[at] == '"' ||
                                    MainPacket[at] == '\'' || MainPacket[at] == '>'))
    ++at;
  // The 32 characters are taken as they stand, with no check that they are hex digits.
  if (MainPacket.size() - at < 32) return {};
  return MainPacket.substr(at, 32);
}

std::string TExtendedXmpCollector::Assemble(const std::string& MainPacket) const {
  const std::string guid = ExtendedXmpGuid(MainPacket);
  if (guid.empty()) return {};
  uint64_t have = 0;
  uint32_t full = 0;
  for (const TPiece& p : FPieces)
    if (p.Guid == guid) {
      full = p.FullLength;
      have += p.Data.size();
    }
  // Only what the pieces hold is allocated; a gap or an overlap leaves the packet out.
  if (full == 0 || have != full) return {};
  std::string out(full, '\0');
  std::vector<bool> filled(full, false);
  for (const TPiece& p : FPieces) {
    if (p.Guid != guid || p.FullLength != full) continue;
    // Written as a subtraction because Offset plus the piece's length could overflow.
    if (p.Offset > full || p.Data.size() > full - p.Offset) return {};
    for (size_t i = 0; i < p.Data.size(); ++i) {
      // The sum alone does not prove a good fit: 50-byte pieces at offsets 0 and 40 add up to 100
      // but overlap at byte 40 and leave a gap at the end.
      if (filled[p.Offset + i]) return {};
      filled[p.Offset + i] = true;
    }
    out.replace(p.Offset, p.Data.size(), p.Data);
  }
  return out;
}

bool PngRawProfile(const uint8_t* Data, size_t Size, bool Compressed, std::string& Type, std::string& Block,
                   size_t MaxSize) {
  static const char Prefix[] = "Raw profile type ";
  const size_t prefix = sizeof(Prefix) - 1;
  // A PNG keyword has at most 79 characters, so its NUL must lie within the first 80 bytes.
  const void* nul = std::memchr(Data, 0, std::min<size_t>(Size, 80));
  if (!nul || Size < prefix || std::memcmp(Data, Prefix, prefix) != 0) return false;
  const size_t keyword = size_t(static_cast<const uint8_t*>(nul) - Data);
  // The prefix matched and contains no NUL, so keyword is at least prefix and the length cannot
  // wrap.
  const std::string type(reinterpret_cast<const char*>(Data) + prefix, keyword - prefix);
  if (type != "exif" && type != "xmp" && type != "iptc") return false;
  std::string text;
  size_t at = keyword + 1;
  if (Compressed) {
    // A method byte of 0 must precede the zlib stream. The cap is doubled because each byte is
    // written as two hex digits, with 64 more for the text around them.
    if (at >= Size || Data[at] != 0 || !Inflate(Data + at + 1, Size - at - 1, text, MaxSize * 2 + 64)) return false;
  } else {
    text.assign(reinterpret_cast<const char*>(Data) + at, Size - at);
  }
  // "\nexif\n    1234\n" then the hex digits, broken into lines.
  size_t p = text.find_first_not_of('\n');
  p = text.find('\n', p == std::string::npos ? 0 : p);
  if (p == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long length = std::strtoull(text.c_str() + p, &end, 10);
  // Every byte needs two digits, so a length beyond half the text is false; testing it first keeps
  // the reserve below in proportion to the real data.
  if (!end || length == 0 || length > MaxSize || length > text.size() / 2) return false;
  std::string out;
  out.reserve(size_t(length));
  int high = -1;
  for (const char* c = end; *c && out.size() < length; ++c) {
    const int v = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
    // Anything but a hex digit is skipped without touching high, so a line break may even split a
    // pair. The digits 4 and d give 4 << 4 | 13 = 77.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high << 4 | v);
      high = -1;
    }
  }
  if (out.size() != length) return false;
  // Removed only after the length check, since the declared length includes this signature, and
  // before the TIFF check, which expects the header at the start.
  if (type == "exif" && out.compare(0, JpegExifSignatureSize, JpegExifSignature, JpegExifSignatureSize) == 0)
    out.erase(0, JpegExifSignatureSize);
  if (type == "exif" && !LooksLikeTiffHeader(out)) return false;
  if (type == "iptc") {
    // Often the whole Photoshop resource run of an APP13 segment.
    std::string records;
    // When no IPTC resource is found, out stays as decoded and is passed on as bare records.
    if (PhotoshopResource(reinterpret_cast<const uint8_t*>(out.data()), out.size(), PsdResourceIptc, records))
      out = std::move(records);
  }
  Type = type;
  Block = std::move(out);
  return true;
}
