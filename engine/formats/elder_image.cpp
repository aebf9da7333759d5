/*
 * Turns picture files, read whole into memory, into 8-bit indexed images and passes saving on to
 * SaveImages. Both loaders first look up the input size in a table, since a listed size means raw
 * pixels with no header. Any other input is parsed from picture headers or, for collections, from
 * animation records as well. The helpers clip reads to the input, so truncated pixel data gives a
 * partly filled picture instead of a failed load.
 */
#include "engine/formats/elder_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t AnimHeaderSize = 76;
// The offsets fill the record header between byte 12 and the total size at byte 74: 12 + 31 * 2 =
// 74, and two more bytes make 76.
constexpr int32_t MaxFrameOffsets = 31;

// Reads a header at Pos; false when the input ends first.
bool HeaderAt(const std::vector<uint8_t>& Data, int64_t Pos, TElderImageHeader& H) {
  if (Pos < 0 || Pos + int64_t(sizeof(H)) > int64_t(Data.size())) return false;
  std::memcpy(&H, Data.data() + Pos, sizeof(H));
  return true;
}

uint16_t Word(const uint8_t* P) { return uint16_t(P[0] | (P[1] << 8)); }

// Copies up to Count bytes from Pos into Dst; what lies past the input stays.
void CopyAvailable(const std::vector<uint8_t>& Data, int64_t Pos, int64_t Count, uint8_t* Dst) {
  int64_t size = int64_t(Data.size());
  if (Pos < 0 || Pos >= size || Count <= 0) return;
  std::memcpy(Dst, Data.data() + Pos, size_t(std::min(Count, size - Pos)));
}

// Count comes from the file and may run past its end, so it is cut to the bytes that exist.
void DecodeAvailable(const std::vector<uint8_t>& Data, int64_t Pos, int64_t Count, TImageData& Image) {
  int64_t size = int64_t(Data.size());
  if (Pos < 0 || Pos >= size || Count <= 0 || !Image.Bits) return;
  TElderFileFormat::DecodeElderRLE(Data.data() + Pos, std::min(Count, size - Pos), Image.Bits, Image.Size);
}

}  // namespace

// ---------------------------------------------------------------------------
// IMG

void TIMGFileFormat::Define() {
  TElderFileFormat::Define();
  // Set after the base Define, so this replaces the features chosen there.
  Features = CanLoad | CanSave;
  Name = "Daggerfall Image";
  AddMasks("*.img");
}

bool TIMGFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  std::vector<uint8_t> data = ReadRest(Handle);
  int64_t size = int64_t(data.size());
  Images.resize(1);
  InitImage(Images[0]);
  TImageData& img = Images[0];
  int64_t pos = 0;
  int32_t row = FindSizeEntry(size, ElderImgSizes);
  bool encoded = false;
  int64_t dataSize = 0;
  if (row >= 0) {
    if (!NewImage(ElderImgSizes[row].Width, ElderImgSizes[row].Height, ifIndex8, img)) return false;
  } else {
    TElderImageHeader h;
    if (!HeaderAt(data, 0, h)) return false;
    pos = sizeof(h);
    if (h.Compression == 260 || h.Compression == 264) return false;
    CheckPictureSize(h.Width, h.Height);
    if (!NewImage(h.Width, h.Height, ifIndex8, img)) return false;
    encoded = h.Compression == 2;
    dataSize = h.DataSize;
  }
  if (encoded) {
    DecodeAvailable(data, pos, dataSize, img);
    // Moves by the stored length, not the decoded one, and stops at the end of the input so that
    // the palette test below stays valid.
    pos = std::min(pos + dataSize, size);
  } else {
    CopyAvailable(data, pos, img.Size, img.Bits);
    pos = std::min(pos + img.Size, size);
  }
  // A palette is recognised only by exactly 256 * 3 bytes after the pixels: if they end at 64000,
  // the file must be 64768 bytes long.
  if (size == pos + 768)
    ExpandRawPalette(data.data() + pos, img.Palette);
  else
    std::memcpy(img.Palette, FPalette, sizeof(FPalette));
  return true;
}

bool TIMGFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveImages(Handle, Images, Index, Index, "Size of image in IMG format cannot exceed 65535 bytes. %s");
}

// ---------------------------------------------------------------------------
// CIF and RCI

void TCIFFileFormat::Define() {
  TElderFileFormat::Define();
  Name = "Daggerfall MultiImage";
  AddMasks("*.cif,*.rci");
}

bool TCIFFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  std::vector<uint8_t> data = ReadRest(Handle);
  int64_t size = int64_t(data.size());
  FreeImagesInArray(Images);

  int32_t row = FindSizeEntry(size, ElderCifSizes);
  if (row >= 0) {
    int32_t w = ElderCifSizes[row].Width, h = ElderCifSizes[row].Height;
    int64_t bytes = int64_t(w) * h;
    // Whole pictures only: 1000 bytes of 16 by 16 pictures would give 3.
    int64_t count = size / bytes;
    Images.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
      int32_t idx = AppendIndexedImage(Images, w, h);
      if (idx < 0) return false;
      std::memcpy(Images[size_t(idx)].Bits, data.data() + i * bytes, size_t(bytes));
    }
    return true;
  }

  bool animation = false, plainFirst = false;
  TElderImageHeader first;
  if (HeaderAt(data, 0, first)) {
    if (first.Compression == 21) animation = true;
    int64_t next = int64_t(sizeof(first)) + first.DataSize;
    // Frame data starts right after the 76-byte record header, so a first offset of 76 behind the
    // first picture reveals an animation record.
    if (next < size && next + 14 <= size && Word(data.data() + next + 12) == AnimHeaderSize) {
      animation = true;
      plainFirst = true;
    }
  }

  int64_t pos = 0;
  while (pos < size) {
    if (!animation || plainFirst) {
      TElderImageHeader h;
      if (!HeaderAt(data, pos, h)) break;
      pos += sizeof(h);
      int32_t idx = AppendIndexedImage(Images, h.Width, h.Height);
      if (idx < 0) return false;
      TImageData& img = Images[size_t(idx)];
      if (plainFirst) {
        // The still picture in front of the animation records is raw.
        if (img.Bits) CopyAvailable(data, pos, img.Size, img.Bits);
        pos += int64_t(h.Width) * h.Height;
        // Later passes take the record branch, because animation stays true.
        plainFirst = false;
        continue;
      }
      if (h.Compression == 2)
        DecodeAvailable(data, pos, h.DataSize, img);
      else if (img.Bits)
        CopyAvailable(data, pos, std::min<int64_t>(h.DataSize, img.Size), img.Bits);
      // The header was already stepped over, so even a DataSize of 0 cannot stall the loop.
      pos += h.DataSize;
      continue;
    }
    // Animation record: frames of run-length data at listed offsets.
    if (pos + AnimHeaderSize > size) break;
    const uint8_t* rec = data.data() + pos;
    uint16_t w = Word(rec), h = Word(rec + 2);
    int64_t total = Word(rec + 74);
    for (int32_t i = 0; i < MaxFrameOffsets; ++i) {
      int64_t offset = Word(rec + 12 + 2 * i);
      if (offset == 0) break;
      int64_t next = i + 1 < MaxFrameOffsets ? Word(rec + 12 + 2 * (i + 1)) : total;
      int64_t length = next - offset;
      // After the last used offset comes a 0, which makes the length negative; the frame then runs
      // to the end of the record. Offsets 76, 200, 0 with a total of 300 give lengths 124 and 100.
      if (length < 0) length = total - offset;
      int32_t idx = AppendIndexedImage(Images, w, h);
      if (idx < 0) return false;
      DecodeAvailable(data, pos + offset, length, Images[size_t(idx)]);
    }
    // A zero total would leave pos in place and repeat this record forever.
    if (total == 0) break;
    pos += total;
  }
  return true;
}

bool TCIFFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  // Writes the whole FirstIndex to LastIndex range, so the index argument is ignored.
  return SaveImages(Handle, Images, FirstIndex, LastIndex,
                    "Size of image in IMG/CIF format cannot exceed 65535 bytes. %s");
}
