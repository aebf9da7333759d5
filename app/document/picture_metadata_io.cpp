/*
 * Carries Exif, XMP, IPTC and ICC blocks between picture files and TPictureMetadata, and turns
 * Exif into readable fields. For a save, MetadataForSaving selects the blocks to keep and fits
 * them to the written picture; EmbedMetadata then recognises the finished file by its first bytes
 * and puts them in. JPEG, PNG, WebP and PSD are rebuilt in memory and written back only when that
 * succeeded, while a TIFF is edited on disk by Exiv2. PNG and WebP take no IPTC here. Blocks that
 * cannot be carried become warnings, so the picture itself is kept.
 */
#include "app/document/picture_metadata_io.h"
#include "app/document/exif_block.h"

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/md5.h"
#include "engine/metadata_blocks.h"

namespace {

// The four bytes from At must lie inside S; callers check that first. The casts to uint8_t keep
// bytes above 0x7F from being sign-extended into the higher bits.
uint32_t GetBE32(const std::string& S, size_t At) {
  return uint32_t(uint8_t(S[At])) << 24 | uint32_t(uint8_t(S[At + 1])) << 16 | uint32_t(uint8_t(S[At + 2])) << 8 |
         uint8_t(S[At + 3]);
}
uint32_t GetLE32(const std::string& S, size_t At) {
  return uint32_t(uint8_t(S[At])) | uint32_t(uint8_t(S[At + 1])) << 8 | uint32_t(uint8_t(S[At + 2])) << 16 |
         uint32_t(uint8_t(S[At + 3])) << 24;
}
// Most significant byte first, as JPEG, PNG and PSD store numbers: 13 becomes 00 00 00 0D. RIFF
// needs PutLE32.
void PutBE32(std::string& Out, uint32_t V) {
  for (int s = 24; s >= 0; s -= 8) Out += char((V >> s) & 0xFF);
}
void PutLE32(std::string& Out, uint32_t V) {
  for (int s = 0; s <= 24; s += 8) Out += char((V >> s) & 0xFF);
}

// Exiv2 reports every oddity of a file on stderr; the program says what
// matters itself. Its XMP toolkit needs a lock: batches convert on threads.
void XmpLock(void* Data, bool Lock) {
  // Exiv2 hands back the pointer given to XmpParser::initialize, here the static mutex in
  // QuietExiv2.
  std::mutex* m = static_cast<std::mutex*>(Data);
  if (Lock)
    m->lock();
  else
    m->unlock();
}

// Must run before Exiv2 is used, above all before threads share its XMP toolkit; later calls cost
// nothing. The mutex is static because the toolkit keeps the pointer to it. Registering xmpNote is
// what makes the key Xmp.xmpNote.HasExtendedXMP valid in SplitXmp and MergeExtendedXmp.
void QuietExiv2() {
  static std::once_flag once;
  static std::mutex xmpMutex;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(XmpLock, &xmpMutex);
    Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
  });
}

// An extended XMP packet is named by the MD5 of its bytes, in capitals.
std::string XmpGuid(const std::string& Data) {
  std::string hex = Md5Hex(Data);
  for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The top-level property a key belongs to ("Xmp.dc.subject" of
// "Xmp.dc.subject[1]"): the unit that moves to an extension as a whole.
std::string TopProperty(const std::string& Key) {
  // The search for a bracket or slash starts at the second dot, behind the namespace prefix. In
  // Xmp.dc.subject[1] that dot is at 6 and the bracket at 14, so the first 14 characters remain.
  // Without either sign end is npos and the whole key is returned.
  const size_t dots = Key.find('.', Key.find('.') + 1);
  const size_t end = Key.find_first_of("[/", dots == std::string::npos ? 0 : dots);
  return Key.substr(0, end);
}

// An empty string means failure, so callers test the packet rather than a code.
std::string EncodeXmp(const Exiv2::XmpData& Data, uint16_t Flags) {
  std::string packet;
  if (Exiv2::XmpParser::encode(packet, Data, Flags) != 0) return {};
  return packet;
}

// A packet too big for one JPEG segment as a main packet of at most MainMax
// bytes that names an extension holding the biggest properties; false when
// it cannot be split so.
bool SplitXmp(const std::string& Xmp, size_t MainMax, std::string& Main, std::string& Extension) {
  QuietExiv2();
  try {
    Exiv2::XmpData main;
    if (Exiv2::XmpParser::decode(main, Xmp) != 0 || main.empty()) return false;
    Exiv2::XmpData extension;
    const uint16_t flags = Exiv2::XmpParser::useCompactFormat;
    // Each round moves one whole top-level property from main to extension, the largest first,
    // until the encoded main packet fits. The loop ends because main shrinks every time and an
    // empty main returns false.
    for (;;) {
      // Room for the note naming the extension.
      Main = EncodeXmp(main, flags);
      // The 200 bytes are kept free for the HasExtendedXMP property, which can only be added once
      // the extension is final.
      if (!Main.empty() && Main.size() + 200 <= MainMax) break;
      std::map<std::string, size_t> sizes;
      // Items and structure fields count towards their top-level property, names included. This
      // only estimates the encoded size, which is why the packet is encoded afresh each round.
      for (const Exiv2::Xmpdatum& d : main) sizes[TopProperty(d.key())] += d.size() + d.key().size();
      if (sizes.empty()) return false;
      const std::string biggest =
          std::max_element(sizes.begin(), sizes.end(), [](auto& A, auto& B) { return A.second < B.second; })->first;
      // Erasing returns the next position, so the iterator advances only when nothing was removed.
      for (auto it = main.begin(); it != main.end();) {
        if (TopProperty(it->key()) == biggest) {
          extension.add(*it);
          it = main.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The extension must be final before it is named: the GUID is the MD5 of exactly these bytes,
    // and EmbedJpeg has to write them unchanged.
    Extension = EncodeXmp(extension, flags | Exiv2::XmpParser::omitPacketWrapper);
    if (Extension.empty()) return false;
    main["Xmp.xmpNote.HasExtendedXMP"] = XmpGuid(Extension);
    // Encoded again with the note inside, and measured again, since the 200 bytes were only an
    // allowance.
    Main = EncodeXmp(main, flags);
    return !Main.empty() && Main.size() <= MainMax;
  } catch (const std::exception&) {
    return false;
  }
}

const Exiv2::byte* Bytes(const std::string& S) { return reinterpret_cast<const Exiv2::byte*>(S.data()); }

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary | std::ios::ate);
  if (!in) throw EImagingError(FormatStr("Cannot read \"%s\".", Path.c_str()));
  // The stream was opened at its end, so the position is the size. A failed tellg gives -1, which
  // the next line turns into an empty buffer.
  const std::streamoff size = in.tellg();
  std::string data(size_t(std::max<std::streamoff>(size, 0)), '\0');
  in.seekg(0);
  in.read(data.data(), std::streamsize(data.size()));
  if (!in) throw EImagingError(FormatStr("Cannot read \"%s\".", Path.c_str()));
  return data;
}

void WriteWholeFile(const std::string& Path, const std::string& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Data.data(), std::streamsize(Data.size()));
  // Closing before the test brings errors of the final flush into the stream state. The file is
  // truncated in place, with no temporary copy here.
  out.close();
  if (!out) throw EImagingError(FormatStr("Cannot write \"%s\".", Path.c_str()));
}

// The header and the first directory lie inside the block: what Exiv2 needs
// to find anything at all.
bool ExifStructureSound(const std::string& Exif) {
  if (!LooksLikeTiffHeader(Exif)) return false;
  const bool little = Exif[0] == 'I';
  const uint32_t ifd = little ? GetLE32(Exif, 4) : GetBE32(Exif, 4);
  // The first 8 bytes are the TIFF header, so no directory can start inside them; two bytes must
  // remain for the entry count.
  if (ifd < 8 || ifd > Exif.size() - 2) return false;
  const size_t count = little ? size_t(uint8_t(Exif[ifd]) | uint8_t(Exif[ifd + 1]) << 8)
                              : size_t(uint8_t(Exif[ifd]) << 8 | uint8_t(Exif[ifd + 1]));
  // Compared by what is left behind the count: a directory at 8 with 10 entries needs 120 bytes
  // from offset 10, so a block of at least 130. An empty directory counts as malformed.
  return count > 0 && count * 12 <= Exif.size() - ifd - 2;
}

// False also when the block decodes to no tags at all. Order receives the byte order found in the
// block, which FittedExif needs to write it back the same way.
bool DecodeExif(const std::string& Exif, Exiv2::ExifData& Data, Exiv2::ByteOrder& Order) {
  if (!ExifStructureSound(Exif) || Exif.size() > UINT32_MAX) return false;
  QuietExiv2();
  try {
    Order = Exiv2::ExifParser::decode(Data, Bytes(Exif), uint32_t(Exif.size()));
  } catch (const std::exception&) {
    return false;
  }
  return !Data.empty();
}

// Default stands for a tag that is missing and for one without values, on which toLong would have
// nothing to read.
long ExifNumber(const Exiv2::ExifData& Data, const char* Key, long Default = -1) {
  auto it = Data.findKey(Exiv2::ExifKey(Key));
  return it == Data.end() || it->count() == 0 ? Default : it->toLong();
}

// Sets a dimension tag in the type it has (a SHORT stays a SHORT where the
// value fits, so the block can be updated in place); true when it changed.
bool SetDimension(Exiv2::ExifData& Data, const char* Key, int32_t Value) {
  auto it = Data.findKey(Exiv2::ExifKey(Key));
  if (it != Data.end() && it->count() == 1 && it->toLong() == Value) return false;
  // A width of 4000 stays a SHORT; 70000 does not fit in 16 bits and is stored as a LONG, which
  // may force the block to be laid out anew. An absent tag is added as a LONG.
  if (it != Data.end() && it->typeId() == Exiv2::unsignedShort && Value <= 0xFFFF)
    *it = uint16_t(Value);
  else
    Data[Key] = uint32_t(Value);
  return true;
}

// Returns the block fitted to the written picture, or an empty string with a warning when it
// cannot be decoded or encoded. Each step sets changed only if it altered something, because
// re-encoding is avoided whenever the original bytes can be kept.
std::string FittedExif(const std::string& Exif, bool Upright, int32_t Width, int32_t Height,
                       std::vector<std::string>& Warnings) {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
  if (!DecodeExif(Exif, data, order)) {
    Warnings.push_back("the EXIF block is malformed and was left out");
    return {};
  }
  bool changed = false;
  // A missing tag reads as 1 and so is not added. When Upright is set the pixels already stand the
  // right way, and an old value would make viewers turn them again.
  if (Upright && ExifNumber(data, "Exif.Image.Orientation", 1) != 1) {
    auto it = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    *it = uint16_t(1);
    changed = true;
  }
  bool thumbnail = false;
  for (const Exiv2::Exifdatum& d : data) thumbnail = thumbnail || d.groupName() == "Thumbnail";
  if (thumbnail) {
    // The thumbnail is dropped, not redrawn: it was made from the source and need not match the
    // picture now being written.
    Exiv2::ExifThumb(data).erase();
    changed = true;
  }
  bool photo = false;
  for (const Exiv2::Exifdatum& d : data) photo = photo || d.groupName() == "Photo";
  // The pixel dimensions belong to the Photo directory, and a block without one does not get it
  // just for them.
  if (photo && Width > 0 && Height > 0) {
    // The call stands before the or: with changed in front, a change made earlier would skip the
    // update.
    changed = SetDimension(data, "Exif.Photo.PixelXDimension", Width) || changed;
    changed = SetDimension(data, "Exif.Photo.PixelYDimension", Height) || changed;
  }
  if (!changed) return Exif;  // as the camera wrote it, byte for byte
  // Exiv2 may patch the block where it lies, so it gets a copy; Exif itself is the caller's.
  std::string copy = Exif;
  Exiv2::Blob blob;
  try {
    const Exiv2::WriteMethod how = Exiv2::ExifParser::encode(blob, reinterpret_cast<Exiv2::byte*>(copy.data()),
                                                             uint32_t(copy.size()), order, data);
    // Non-intrusive means the new values fitted into the old layout: copy holds the result and
    // blob is not used. Otherwise blob holds a newly laid out block.
    if (how == Exiv2::wmNonIntrusive) return copy;
  } catch (const std::exception&) {
    Warnings.push_back("the EXIF block could not be rewritten and was left out");
    return {};
  }
  return std::string(blob.begin(), blob.end());
}

// Replaces the value of an XMP property written as an attribute (Name="6")
// or as an element (<Name>6</Name>); true when it was there.
bool SetXmpValue(std::string& Xmp, const std::string& Name, const std::string& Value) {
  bool found = false;
  // Tries both quote styles of the attribute form and then the element form. For
  // tiff:Orientation="6" the opening text ends with the quote, and what lies up to the next quote,
  // the 6, is replaced. Every occurrence is changed, but a missing property is not added.
  for (const auto& [open, close] : {std::pair(Name + "=\"", std::string("\"")), std::pair(Name + "='", std::string("'")),
                                    std::pair("<" + Name + ">", std::string("<"))}) {
    for (size_t at = Xmp.find(open); at != std::string::npos; at = Xmp.find(open, at + 1)) {
      // Not the tail of a longer name ("xtiff:Orientation").
      if (open[0] != '<' && at > 0 && (std::isalnum(uint8_t(Xmp[at - 1])) || Xmp[at - 1] == ':')) continue;
      const size_t start = at + open.size();
      const size_t end = Xmp.find(close, start);
      // An opening without its closing text means a broken packet: the rest is left as it is for
      // this form.
      if (end == std::string::npos) break;
      Xmp.replace(start, end - start, Value);
      found = true;
    }
  }
  return found;
}

// --- the carriers ---------------------------------------------------------

constexpr size_t JpegSegmentMax = 65533;  // payload of one segment
// The 14 bytes are the 12-byte ICC_PROFILE signature with its zero, the piece number and the
// number of pieces, leaving 65519 for the profile.
constexpr size_t IccChunkMax = JpegSegmentMax - 14;

// The length counts its own two bytes, so a payload of 65533 gives 65535, the most the field can
// hold. Callers must keep to JpegSegmentMax, as nothing is checked here.
void AddJpegSegment(std::string& Out, uint8_t Marker, const std::string& Payload) {
  Out += char(0xFF);
  Out += char(Marker);
  const size_t length = Payload.size() + 2;
  Out += char(length >> 8);
  Out += char(length & 0xFF);
  Out += Payload;
}

void EmbedJpeg(std::string& File, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  // After the JFIF segment, which readers expect first.
  size_t at = 2;
  while (at + 4 <= File.size() && uint8_t(File[at]) == 0xFF && uint8_t(File[at + 1]) == 0xE0)
    at += 2 + (size_t(uint8_t(File[at + 2])) << 8 | uint8_t(File[at + 3]));
  // A segment length that points past the end would put the insertion point outside the file.
  if (at > File.size()) throw EImagingError("The written JPEG file could not be read back.");
  std::string segments;
  // The segments gather in one string and enter the file in a single insertion at the end, so a
  // block left out with a warning does not disturb the others.
  if (!Meta.Exif.empty()) {
    if (Meta.Exif.size() + JpegExifSignatureSize > JpegSegmentMax)
      Warnings.push_back("the EXIF block is larger than a JPEG segment and was left out");
    else
      AddJpegSegment(segments, 0xE1, std::string(JpegExifSignature, JpegExifSignatureSize) + Meta.Exif);
  }
  if (!Meta.Xmp.empty()) {
    std::string main, extension;
    if (Meta.Xmp.size() + JpegXmpSignatureSize <= JpegSegmentMax) {
      AddJpegSegment(segments, 0xE1, std::string(JpegXmpSignature, JpegXmpSignatureSize) + Meta.Xmp);
    } else if (SplitXmp(Meta.Xmp, JpegSegmentMax - JpegXmpSignatureSize, main, extension) &&
               extension.size() <= UINT32_MAX) {
      AddJpegSegment(segments, 0xE1, std::string(JpegXmpSignature, JpegXmpSignatureSize) + main);
      // The extension in pieces, each naming it and saying where it goes.
      const std::string guid = XmpGuid(extension);
      // Each piece spends, besides the signature, 32 bytes on the GUID and 4 each on the full
      // length and the offset.
      const size_t piece = JpegSegmentMax - JpegXmpExtensionSignatureSize - 32 - 8;
      // This at is the offset inside the extension and hides the insertion point of the same name,
      // which is needed again after the loop. The last append takes only what remains.
      for (size_t at = 0; at < extension.size(); at += piece) {
        std::string payload(JpegXmpExtensionSignature, JpegXmpExtensionSignatureSize);
        payload += guid;
        PutBE32(payload, uint32_t(extension.size()));
        PutBE32(payload, uint32_t(at));
        payload.append(extension, at, piece);
        AddJpegSegment(segments, 0xE1, payload);
      }
    } else {
      Warnings.push_back("the XMP packet is larger than a JPEG segment and could not be split; it was left out");
    }
  }
  if (!Meta.Icc.empty()) {
    // Split across numbered APP2 segments, at most 255 of them.
    const size_t chunks = (Meta.Icc.size() + IccChunkMax - 1) / IccChunkMax;
    // Number and count are one byte each. The count is rounded up, so a profile of 100000 bytes
    // makes 2 pieces.
    if (chunks > 255) {
      Warnings.push_back("the ICC profile is larger than 255 JPEG segments and was left out");
    } else {
      for (size_t i = 0; i < chunks; ++i) {
        // The length is given because the signature ends in a zero that a plain literal conversion
        // would drop. Pieces are numbered from 1.
        std::string payload("ICC_PROFILE\0", 12);
        payload += char(i + 1);
        payload += char(chunks);
        payload.append(Meta.Icc, i * IccChunkMax, IccChunkMax);
        AddJpegSegment(segments, 0xE2, payload);
      }
    }
  }
  if (!Meta.Iptc.empty()) {
    // IPTC has no segment of its own in a JPEG: it travels as a Photoshop resource in APP13, and
    // the limit applies to the payload with that wrapping.
    const std::string payload = std::string(JpegPhotoshopSignature, JpegPhotoshopSignatureSize) +
                                PhotoshopResourceBlock(PsdResourceIptc, Meta.Iptc);
    if (payload.size() > JpegSegmentMax)
      Warnings.push_back("the IPTC records are larger than a JPEG segment and were left out");
    else
      AddJpegSegment(segments, 0xED, payload);
  }
  File.insert(at, segments);
}

// The length covers the data alone, while the CRC runs over name and data together.
std::string PngChunk(const char* Name, const std::string& Data) {
  std::string out;
  PutBE32(out, uint32_t(Data.size()));
  std::string body = std::string(Name, 4) + Data;
  out += body;
  PutBE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

void EmbedPng(std::string& File, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  // Right after IHDR: before PLTE and the image data, where every chunk here may stand.
  if (File.size() < 33 || File.compare(12, 4, "IHDR") != 0 || GetBE32(File, 8) != 13)
    throw EImagingError("The written PNG file could not be read back.");
  std::string chunks;
  auto fits = [&](const std::string& Block, const char* What) {
    // PNG limits a chunk to 2^31 - 1 bytes; stopping a little lower leaves room for the keyword
    // and zeros put in front of the block.
    if (Block.size() < 0x7FFFFF00u) return true;
    Warnings.push_back(FormatStr("the %s is larger than a PNG chunk and was left out", What));
    return false;
  };
  if (!Meta.Icc.empty() && fits(Meta.Icc, "ICC profile")) {
    // size goes in as the room available and comes back as the bytes used, so packed must be cut
    // to it before it enters the chunk.
    uLongf size = compressBound(uLong(Meta.Icc.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, Bytes(Meta.Icc), uLong(Meta.Icc.size()), 9) == Z_OK) {
      packed.resize(size);
      // The 13 bytes are the 11 letters of the profile name, its closing zero and the compression
      // method 0, deflate.
      chunks += PngChunk("iCCP", std::string("ICC profile\0\0", 13) + packed);
    }
  }
  if (!Meta.Exif.empty() && fits(Meta.Exif, "EXIF block")) chunks += PngChunk("eXIf", Meta.Exif);
  // The five zeros end the keyword, say uncompressed in two bytes, and leave the language tag and
  // the translated keyword empty.
  if (!Meta.Xmp.empty() && fits(Meta.Xmp, "XMP packet"))
    chunks += PngChunk("iTXt", std::string(PngXmpKeyword) + std::string("\0\0\0\0\0", 5) + Meta.Xmp);
  // IHDR ends at 33: 8 bytes of signature, 4 of length, 4 of name, 13 of data and 4 of CRC.
  File.insert(33, chunks);
}

// Chunks start at even offsets, but the pad byte is not counted: 3 bytes of data are stored as
// length 3 and 4 bytes.
void AddRiffChunk(std::string& Out, const char* Name, const std::string& Data) {
  Out.append(Name, 4);
  PutLE32(Out, uint32_t(Data.size()));
  Out += Data;
  if (Data.size() & 1) Out += '\0';
}

// Takes the file apart into chunks and builds a new one, because metadata need the extended layout
// with a VP8X chunk in front, which a simple WebP lacks. File is assigned only at the end, so each
// earlier exit leaves it as it was.
void EmbedWebP(std::string& File, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  if (File.size() < 20 || File.compare(0, 4, "RIFF") != 0 || File.compare(8, 4, "WEBP") != 0)
    throw EImagingError("The written WebP file could not be read back.");
  struct TChunk {
    std::string Name, Data;
  };
  std::vector<TChunk> chunks;
  for (size_t at = 12; at + 8 <= File.size();) {
    const uint32_t size = GetLE32(File, at + 4);
    // The loop condition guarantees at + 8 within the file, so the subtraction cannot wrap, while
    // adding size to at is avoided.
    if (size > File.size() - at - 8) throw EImagingError("The written WebP file could not be read back.");
    chunks.push_back({File.substr(at, 4), File.substr(at + 8, size)});
    at += 8 + size + (size & 1);
  }
  uint32_t width = 0, height = 0;
  bool alpha = false;
  std::string vp8x;
  for (const TChunk& c : chunks) {
    if (c.Name == "VP8X" && c.Data.size() >= 10) vp8x = c.Data;
    if (c.Name == "ALPH") alpha = true;
    if (c.Name == "VP8 " && c.Data.size() >= 10) {
      // The lossy frame header keeps each dimension in 14 bits; the two bits above are a scaling
      // hint and are masked off.
      width = (uint8_t(c.Data[6]) | uint8_t(c.Data[7]) << 8) & 0x3FFF;
      height = (uint8_t(c.Data[8]) | uint8_t(c.Data[9]) << 8) & 0x3FFF;
    }
    if (c.Name == "VP8L" && c.Data.size() >= 5) {
      // Behind one signature byte, a lossless picture packs width - 1 into bits 0 to 13, height -
      // 1 into bits 14 to 27 and the alpha flag into bit 28.
      const uint32_t bits = GetLE32(c.Data, 1);
      width = (bits & 0x3FFF) + 1;
      height = ((bits >> 14) & 0x3FFF) + 1;
      alpha = alpha || (bits >> 28 & 1);
    }
  }
  // A VP8X chunk the writer made is kept, since it already holds the canvas size. Only a simple
  // file needs one made from the dimensions in its image chunk.
  if (vp8x.empty()) {
    if (width == 0 || height == 0) throw EImagingError("The written WebP file could not be read back.");
    vp8x.assign(10, '\0');
    for (int i = 0; i < 3; ++i) {
      // The canvas is stored as size - 1 in three little-endian bytes: a width of 640 gives 639,
      // or 7F 02 00, from byte 4.
      vp8x[size_t(4 + i)] = char(((width - 1) >> (8 * i)) & 0xFF);
      vp8x[size_t(7 + i)] = char(((height - 1) >> (8 * i)) & 0xFF);
    }
  }
  if (alpha) vp8x[0] = char(vp8x[0] | 0x10);
  if (!Meta.Icc.empty()) vp8x[0] = char(vp8x[0] | 0x20);
  if (!Meta.Exif.empty()) vp8x[0] = char(vp8x[0] | 0x08);
  if (!Meta.Xmp.empty()) vp8x[0] = char(vp8x[0] | 0x04);
  std::string body = "WEBP";
  // The order is that of the format: VP8X first, the profile ahead of the image data, Exif and XMP
  // behind it.
  AddRiffChunk(body, "VP8X", vp8x);
  if (!Meta.Icc.empty()) AddRiffChunk(body, "ICCP", Meta.Icc);
  // Image chunks keep their order. Old metadata chunks are passed over so that none appears twice
  // beside the new ones.
  for (const TChunk& c : chunks)
    if (c.Name != "VP8X" && c.Name != "ICCP" && c.Name != "EXIF" && c.Name != "XMP ") AddRiffChunk(body, c.Name.c_str(), c.Data);
  if (!Meta.Exif.empty()) AddRiffChunk(body, "EXIF", Meta.Exif);
  if (!Meta.Xmp.empty()) AddRiffChunk(body, "XMP ", Meta.Xmp);
  if (body.size() > 0xFFFFFFF0u) {
    Warnings.push_back("the metadata do not fit into a WebP file and were left out");
    return;
  }
  File = "RIFF";
  // The RIFF size counts from the WEBP name on, which is why body begins with it.
  PutLE32(File, uint32_t(body.size()));
  File += body;
}

void EmbedPsd(std::string& File, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  if (File.size() < 34) throw EImagingError("The written PSD file could not be read back.");
  // The 26-byte header is followed by the colour mode data, length first: with no such data
  // modeEnd is 30, where the length of the resource section stands.
  const size_t modeEnd = 30 + size_t(GetBE32(File, 26));
  if (modeEnd > File.size() - 8) throw EImagingError("The written PSD file could not be read back.");
  const uint32_t resources = GetBE32(File, modeEnd);
  if (resources > File.size() - modeEnd - 8) throw EImagingError("The written PSD file could not be read back.");
  // Without layers, readers take an extra channel for transparency only
  // when the file has no resources either.
  const uint16_t channels = uint16_t(uint8_t(File[12]) << 8 | uint8_t(File[13]));
  const uint16_t mode = uint16_t(uint8_t(File[24]) << 8 | uint8_t(File[25]));
  // Mode 3 is RGB and 4 is CMYK, so an RGB file with 4 channels has one more than its colours
  // need.
  const int colours = mode == 4 ? 4 : mode == 3 ? 3 : 1;
  // With no resources, the field right behind their length is that of the layer section, so a zero
  // there means no layers.
  if (resources == 0 && GetBE32(File, modeEnd + 4) == 0 && channels > colours) {
    Warnings.push_back("the metadata were left out: in a PSD without layers they would hide its transparency");
    return;
  }
  std::string blocks;
  if (!Meta.Iptc.empty()) blocks += PhotoshopResourceBlock(PsdResourceIptc, Meta.Iptc);
  if (!Meta.Icc.empty()) blocks += PhotoshopResourceBlock(PsdResourceIccProfile, Meta.Icc);
  if (!Meta.Exif.empty()) blocks += PhotoshopResourceBlock(PsdResourceExif, Meta.Exif);
  if (!Meta.Xmp.empty()) blocks += PhotoshopResourceBlock(PsdResourceXmp, Meta.Xmp);
  // The new blocks go behind the resources already there. Inserting after the length field leaves
  // modeEnd valid for the correction below.
  File.insert(modeEnd + 4 + resources, blocks);
  std::string length;
  PutBE32(length, uint32_t(resources + blocks.size()));
  File.replace(modeEnd, 4, length);
}

// Tags of a picture's first directory that describe the photo rather than
// how the pixels are stored: the ones a TIFF takes over from a source.
bool DescriptiveImageTag(const std::string& Name) {
  static const char* const Names[] = {"Make",   "Model",         "Software",    "DateTime", "Artist",
                                      "Copyright", "ImageDescription", "Orientation", "HostComputer"};
  for (const char* n : Names)
    if (Name == n) return true;
  return false;
}

// Decides in both directions, when a TIFF receives a source's Exif and when a block is read out of
// one. Groups for thumbnails, sub-images and further pages describe other rasters and stay out;
// those such as Photo and GPSInfo pass whole.
bool CarriedByTiff(const Exiv2::Exifdatum& D) {
  const std::string group = D.groupName();
  if (group == "Image") return DescriptiveImageTag(D.tagName());
  return group != "Thumbnail" && group.compare(0, 8, "SubImage") != 0 && group.compare(0, 5, "Image") != 0;
}

void EmbedTiff(const std::string& Path, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  QuietExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(Path);
    image->readMetadata();
    if (!Meta.Exif.empty()) {
      Exiv2::ExifData source;
      Exiv2::ByteOrder order;
      if (DecodeExif(Meta.Exif, source, order))
        for (const Exiv2::Exifdatum& d : source)
          if (CarriedByTiff(d)) {
            Exiv2::ExifData& target = image->exifData();
            // An existing tag is overwritten, because adding would leave two entries with the same
            // key.
            auto it = target.findKey(Exiv2::ExifKey(d.key()));
            if (it == target.end())
              target.add(d);
            else
              it->setValue(&d.value());
          }
    }
    if (!Meta.Iptc.empty()) {
      Exiv2::IptcData iptc;
      if (Exiv2::IptcParser::decode(iptc, Bytes(Meta.Iptc), uint32_t(Meta.Iptc.size())) == 0)
        image->setIptcData(iptc);
      else
        Warnings.push_back("the IPTC records are malformed and were left out");
    }
    if (!Meta.Xmp.empty()) {
      image->setXmpPacket(Meta.Xmp);
      // Makes Exiv2 write the packet text as given instead of building one from its own parsed
      // properties.
      image->writeXmpFromPacket(true);
    }
    if (!Meta.Icc.empty()) {
      Exiv2::DataBuf icc(Bytes(Meta.Icc), long(Meta.Icc.size()));
      image->setIccProfile(icc, false);
    }
    // Up to here the changes exist in memory only; this call rewrites the file at Path.
    image->writeMetadata();
  } catch (const std::exception& e) {
    // Exiv2's exceptions become EImagingError, the type EmbedMetadata catches and turns into a
    // warning.
    throw EImagingError(FormatStr("the metadata could not be written to the TIFF file (%s)", e.what()));
  }
}

// 28/10 with one digit gives 2.8. A zero denominator gives an empty string, which the callers take
// as no value.
std::string Rational(const Exiv2::Exifdatum& D, int Digits) {
  const Exiv2::Rational r = D.toRational();
  if (r.second == 0) return {};
  return FormatStr("%.*f", Digits, double(r.first) / double(r.second));
}

// Trailing zeros go first and then a bare point: 2.500000 becomes 2.5 and 10.000000 becomes 10, as
// the point stops the stripping.
std::string JsonNumber(double V) {
  std::string s = FormatStr("%.6f", V);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Degrees, minutes and seconds as signed decimal degrees.
bool GpsDegrees(const Exiv2::ExifData& Data, const char* Key, const char* RefKey, char Negative, double& Degrees) {
  auto it = Data.findKey(Exiv2::ExifKey(Key));
  if (it == Data.end() || it->count() != 3) return false;
  double parts[3];
  for (long i = 0; i < 3; ++i) {
    const Exiv2::Rational r = it->toRational(i);
    if (r.second == 0) return false;
    parts[i] = double(r.first) / double(r.second);
  }
  // 48, 30 and 36 give 48 + 0.5 + 0.01 = 48.51, or -48.51 when the reference starts with Negative.
  // Without a reference the value stays positive.
  Degrees = parts[0] + parts[1] / 60 + parts[2] / 3600;
  auto ref = Data.findKey(Exiv2::ExifKey(RefKey));
  if (ref != Data.end() && !ref->toString().empty() && ref->toString()[0] == Negative) Degrees = -Degrees;
  return std::isfinite(Degrees);
}

}  // namespace

// Where both packets have a property, the main one wins. When decoding or encoding fails Main
// comes back unchanged, so the extension can add to the result but not lose anything of the main
// packet.
std::string MergeExtendedXmp(const std::string& Main, const std::string& Extension) {
  if (Extension.empty()) return Main;
  QuietExiv2();
  try {
    Exiv2::XmpData main, extension;
    if (Exiv2::XmpParser::decode(main, Main) != 0 || Exiv2::XmpParser::decode(extension, Extension) != 0) return Main;
    for (const Exiv2::Xmpdatum& d : extension)
      if (main.findKey(Exiv2::XmpKey(d.key())) == main.end()) main.add(d);
    auto note = main.findKey(Exiv2::XmpKey("Xmp.xmpNote.HasExtendedXMP"));
    // The note names a separate extension; once its properties are merged in, it would point to
    // nothing.
    if (note != main.end()) main.erase(note);
    const std::string merged = EncodeXmp(main, Exiv2::XmpParser::useCompactFormat);
    return merged.empty() ? Main : merged;
  } catch (const std::exception&) {
    return Main;
  }
}

bool ParseMetadataKeep(const std::string& List, TMetadataKeep& Keep) {
  Keep = TMetadataKeep::None();
  size_t start = 0;
  // The comparison admits start equal to the size, so an empty list or a trailing comma yields an
  // empty name and is refused. After the last name start is one past the size and the loop ends.
  // Names must match exactly, without spaces.
  while (start <= List.size()) {
    size_t comma = List.find(',', start);
    if (comma == std::string::npos) comma = List.size();
    const std::string name = List.substr(start, comma - start);
    if (name == "exif")
      Keep.Exif = true;
    else if (name == "xmp")
      Keep.Xmp = true;
    else if (name == "iptc")
      Keep.Iptc = true;
    else if (name == "icc")
      Keep.Icc = true;
    else
      return false;
    start = comma + 1;
  }
  return true;
}

// Orientation and dimensions can stand in both Exif and XMP, so both are corrected alike. A Width
// or Height of zero leaves the stored dimensions alone. Colour follows the ICC choice, because it
// is taken over only with the profile.
TPictureMetadata MetadataForSaving(const TPictureMetadata& Source, const TMetadataKeep& Keep, int32_t Width,
                                   int32_t Height, std::vector<std::string>& Warnings) {
  TPictureMetadata out;
  if (Keep.Icc) {
    out.Icc = Source.Icc;
    out.Colour = Source.Colour;
  }
  if (Keep.Iptc) out.Iptc = Source.Iptc;
  if (Keep.Exif && !Source.Exif.empty()) out.Exif = FittedExif(Source.Exif, Source.Upright, Width, Height, Warnings);
  if (Keep.Xmp && !Source.Xmp.empty()) {
    out.Xmp = Source.Xmp;
    if (Source.Upright) SetXmpValue(out.Xmp, "tiff:Orientation", "1");
    if (Width > 0 && Height > 0) {
      SetXmpValue(out.Xmp, "exif:PixelXDimension", std::to_string(Width));
      SetXmpValue(out.Xmp, "exif:PixelYDimension", std::to_string(Height));
    }
  }
  return out;
}

void EmbedMetadata(const std::string& Path, const TPictureMetadata& Meta, std::vector<std::string>& Warnings) {
  if (Meta.Exif.empty() && Meta.Xmp.empty() && Meta.Iptc.empty() && Meta.Icc.empty()) return;
  std::string head;
  {
    std::ifstream in(Path, std::ios::binary);
    // Twelve bytes reach the WEBP name at offset 8. A shorter file gives a shorter head, which the
    // signature tests below allow for.
    char buffer[12] = {};
    in.read(buffer, sizeof(buffer));
    head.assign(buffer, size_t(in.gcount()));
  }
  // A file the writer made that cannot take them keeps its picture; only
  // a failing rewrite fails the save.
  if (LooksLikeTiffHeader(head + std::string(8, '\0'))) {
    try {
      EmbedTiff(Path, Meta, Warnings);
    } catch (const EImagingError& e) {
      Warnings.push_back(std::string(e.what()) + "; they were left out");
    }
    return;
  }
  const bool jpeg = head.compare(0, 2, "\xFF\xD8") == 0;
  const bool png = head.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0;
  const bool webp = head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0;
  const bool psd = head.compare(0, 4, "8BPS") == 0;
  // Other formats are left as written, without a warning.
  if (!jpeg && !png && !webp && !psd) return;
  std::string file = ReadWholeFile(Path);
  try {
    if (jpeg)
      EmbedJpeg(file, Meta, Warnings);
    else if (png)
      EmbedPng(file, Meta, Warnings);
    else if (webp)
      EmbedWebP(file, Meta, Warnings);
    else
      EmbedPsd(file, Meta, Warnings);
  } catch (const EImagingError& e) {
    // The embedders work on the copy in memory, so after an error the file on disk still holds the
    // picture as the writer left it.
    Warnings.push_back(std::string(e.what()) + " The metadata were left out.");
    return;
  }
  WriteWholeFile(Path, file);
}

// Fills only blocks that are still empty, so what a loader has already set takes precedence.
// Chunks are read directly for WebP; a TIFF goes through Exiv2, and for other signatures nothing
// is done.
void ReadFileMetadata(const std::string& Path, TPictureMetadata& Meta) {
  std::string head;
  {
    std::ifstream in(Path, std::ios::binary);
    char buffer[12] = {};
    in.read(buffer, sizeof(buffer));
    head.assign(buffer, size_t(in.gcount()));
  }
  if (head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0) {
    const std::string file = ReadWholeFile(Path);
    for (size_t at = 12; at + 8 <= file.size();) {
      const uint32_t size = GetLE32(file, at + 4);
      // A damaged chunk ends the walk, but the blocks found before it are kept.
      if (size > file.size() - at - 8) break;
      const std::string name = file.substr(at, 4);
      if (name == "EXIF" && Meta.Exif.empty()) {
        std::string block = file.substr(at + 8, size);
        // Some writers keep the JPEG segment's signature in front.
        if (block.compare(0, JpegExifSignatureSize, JpegExifSignature, JpegExifSignatureSize) == 0)
          block.erase(0, JpegExifSignatureSize);
        if (LooksLikeTiffHeader(block)) Meta.Exif = std::move(block);
      } else if (name == "XMP " && Meta.Xmp.empty()) {
        Meta.Xmp = file.substr(at + 8, size);
      }
      at += 8 + size + (size & 1);
    }
    return;
  }
  if (!Meta.Exif.empty() || !LooksLikeTiffHeader(head + std::string(8, '\0'))) return;
  ReadExifDirectories(Path, Meta);
}

// A TIFF's EXIF fields sit in its own directories (and a camera RAW's in
// its maker's container): the photo's part of them becomes a block of its own.
void ReadExifDirectories(const std::string& Path, TPictureMetadata& Meta) {
  if (!Meta.Exif.empty()) return;
  QuietExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(Path);
    image->readMetadata();
    Exiv2::ExifData photo;
    bool any = false;
    for (const Exiv2::Exifdatum& d : image->exifData())
      if (CarriedByTiff(d)) {
        photo.add(d);
        // The raster's own orientation alone says nothing of the photo.
        any = any || d.tagName() != "Orientation";
      }
    // Plain pictures would otherwise gain an Exif block that holds nothing but an orientation.
    if (!any) return;
    Exiv2::Blob blob;
    // Encoded in the byte order of the file it came from. Meta is assigned last, so a failure
    // before that leaves it without Exif and is not reported.
    Exiv2::ExifParser::encode(blob, image->byteOrder(), photo);
    Meta.Exif.assign(blob.begin(), blob.end());
  } catch (const std::exception&) {
  }
}

namespace {

// EXIF text is meant as ASCII but cameras write what they like: valid UTF-8
// stays, control characters and stray bytes become U+FFFD, so --json stays JSON.
std::string CleanText(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size();) {
    const uint8_t c = uint8_t(Text[i]);
    // The leading bits give the length of a UTF-8 sequence: 0xC3 shifted by 5 is 6, so two bytes.
    // 0 marks a byte that cannot start one.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= Text.size() && (length > 1 || c >= 0x20) && c != 0x7F;
    // Following bytes must begin with the bits 10. A lone Latin-1 0xE9 announces three bytes and
    // fails here unless two such bytes follow it.
    for (size_t k = 1; valid && k < length; ++k) valid = (uint8_t(Text[i + k]) >> 6) == 2;
    if (valid) {
      out.append(Text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped after a failure, so a valid character right behind a stray byte
      // survives.
      ++i;
    }
  }
  return out;
}

}  // namespace

// An absent or malformed block gives an empty list, and a field without a usable value is omitted.
// The order of the add calls is the order of the result.
std::vector<TExifField> ExifSummary(const std::string& Exif) {
  std::vector<TExifField> out;
  Exiv2::ExifData data;
  Exiv2::ByteOrder order;
  if (Exif.empty() || !DecodeExif(Exif, data, order)) return out;
  auto text = [&](const char* Key) -> std::string {
    auto it = data.findKey(Exiv2::ExifKey(Key));
    if (it == data.end()) return {};
    std::string s = it->toString();
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return CleanText(s);
  };
  // The pointer leads into data and holds only while data lives and is not changed.
  auto find = [&](const char* Key) {
    auto it = data.findKey(Exiv2::ExifKey(Key));
    return it != data.end() && it->count() > 0 ? &*it : nullptr;
  };
  // Number marks values that are plain numbers, here ISO and orientation, as opposed to text with
  // units.
  auto add = [&](const char* Key, const char* Label, const std::string& Value, bool Number = false) {
    if (!Value.empty()) out.push_back({Key, Label, Value, Number});
  };
  add("make", "Camera make", text("Exif.Image.Make"));
  add("model", "Camera model", text("Exif.Image.Model"));
  std::string lens = text("Exif.Photo.LensModel");
  add("lens", "Lens", lens);
  if (const Exiv2::Exifdatum* d = find("Exif.Photo.ExposureTime")) {
    const Exiv2::Rational r = d->toRational();
    if (r.first > 0 && r.second > 0) {
      // 10/2500 gives 0.004 and is shown as 1/250 s; 5/2 gives 2.5 s.
      const double seconds = double(r.first) / double(r.second);
      // 1/250 s as photographers write it; whole seconds as they are.
      add("exposureTime", "Exposure time",
          seconds < 1 ? FormatStr("1/%.0f s", 1 / seconds) : FormatStr("%s s", JsonNumber(seconds).c_str()));
    }
  }
  if (const Exiv2::Exifdatum* d = find("Exif.Photo.FNumber")) {
    const std::string f = Rational(*d, 1);
    if (!f.empty()) add("fNumber", "F-number", "f/" + f);
  }
  if (const Exiv2::Exifdatum* d = find("Exif.Photo.ISOSpeedRatings")) add("iso", "ISO", std::to_string(d->toLong()), true);
  if (const Exiv2::Exifdatum* d = find("Exif.Photo.FocalLength")) {
    const std::string mm = Rational(*d, 1);
    if (!mm.empty()) add("focalLength", "Focal length", mm + " mm");
  }
  add("dateTaken", "Date taken", text("Exif.Photo.DateTimeOriginal"));
  double lat = 0, lon = 0;
  // The position appears only when latitude and longitude both convert.
  if (GpsDegrees(data, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S', lat) &&
      GpsDegrees(data, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W', lon))
    add("gps", "GPS position", FormatStr("%.6f, %.6f", lat, lon));
  const long orientation = ExifNumber(data, "Exif.Image.Orientation");
  if (orientation >= 1 && orientation <= 8) add("orientation", "Orientation", std::to_string(orientation), true);
  return out;
}

// For code that calls Exiv2 directly and needs the same one-time setup first.
void PrepareExiv2() { QuietExiv2(); }

// As DecodeExif, for callers that only read and have no use for the byte order.
bool DecodeExifBlock(const std::string& Exif, Exiv2::ExifData& Data) {
  Exiv2::ByteOrder order;
  return DecodeExif(Exif, Data, order);
}

std::string CleanExifText(const std::string& Text) { return CleanText(Text); }

bool ExifGpsDegrees(const Exiv2::ExifData& Data, const char* Key, const char* RefKey, char Negative, double& Degrees) {
  return GpsDegrees(Data, Key, RefKey, Negative, Degrees);
}
