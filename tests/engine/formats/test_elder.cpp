// Daggerfall IMG, CIF/RCI, BSI, TEXTURE and SKY. The game's files cannot be
// shipped, so every layout is built here from its byte layout by the small
// writers below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/elder.h"
#include "engine/formats/elder_archive.h"
#include "engine/formats/elder_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Fixture writer

struct TBuilder {
  // The buffer is read directly once a fixture is finished, and its size serves as the current
  // write position.
  Bytes B;
  // Keeps the low 8 bits of V and returns the builder, so calls chain in file order.
  TBuilder& U8(int V) {
    B.push_back(uint8_t(V));
    return *this;
  }
  // Little-endian. Negative values come out in two's complement because of the mask: -3 is written
  // as FD FF, which the signed run counts of the TEXTURE fixtures rely on.
  TBuilder& U16(int V) { return U8(V & 0xFF).U8((V >> 8) & 0xFF); }
  TBuilder& U32(uint32_t V) { return U16(int(V & 0xFFFF)).U16(int(V >> 16)); }
  // Big-endian, high byte first; the BSI chunk sizes use this order while the other multi-byte
  // fields of the fixtures are little-endian.
  TBuilder& U32BE(uint32_t V) { return U8(int(V >> 24)).U8(int(V >> 16) & 0xFF).U8(int(V >> 8) & 0xFF).U8(int(V & 0xFF)); }
  TBuilder& Str(const std::string& S) {
    B.insert(B.end(), S.begin(), S.end());
    return *this;
  }
  TBuilder& Fill(size_t Count, int V) {
    B.insert(B.end(), Count, uint8_t(V));
    return *this;
  }
  TBuilder& Raw(const Bytes& More) {
    B.insert(B.end(), More.begin(), More.end());
    return *this;
  }
  // Grows the buffer with zeros up to an absolute size. A buffer that is already longer is left
  // alone, so a target that is too small cannot cut data off.
  TBuilder& PadTo(size_t Size) {
    if (B.size() < Size) B.resize(Size, 0);
    return *this;
  }
  void Put16(size_t At, int V) {
    B[At] = uint8_t(V);
    B[At + 1] = uint8_t(V >> 8);
  }
  size_t Size() const { return B.size(); }
};

// Test pattern that steps by 7 modulo 256: Ramp(6) is 1, 8, 15, 22, 29, 36. As 7 and 256 share no
// factor, a value returns only after 256 bytes, so pixels read from a slightly wrong offset do not
// match.
Bytes Ramp(size_t Count, int Start = 1) {
  Bytes b(Count);
  for (size_t i = 0; i < Count; ++i) b[i] = uint8_t(Start + i * 7);
  return b;
}

// The 12-byte picture header: two zero words, then width at offset 4, height at 6, compression at
// 8 and data size at 10. Nothing checks that the fields agree, so tests can build contradictory
// headers.
Bytes ElderHeader(int W, int H, int Compression, int DataSize) {
  return TBuilder().U16(0).U16(0).U16(W).U16(H).U16(Compression).U16(DataSize).B;
}

// CIF animation record: frames of RLE data at the listed offsets.
Bytes AnimationRecord(int W, int H, const std::vector<int>& Offsets, int Total, const std::vector<Bytes>& Frames,
                      int Word8 = 0) {
  // The fixed part takes 12 bytes of words, 62 bytes of offsets and 2 bytes of total, 76 in all.
  // That is why the tests place the first frame at offset 76.
  TBuilder r;
  // Words 4, 6 and 10 are not read by the loader; real files hold a plausible
  // picture header there, which the content test needs.
  r.U16(W).U16(H).U16(W).U16(H).U16(Word8).U16(std::min(W * H, 65535));
  // The table has 31 slots whatever the number of frames; unused ones hold 0, which ends the list.
  for (int i = 0; i < 31; ++i) r.U16(i < int(Offsets.size()) ? Offsets[size_t(i)] : 0);
  r.U16(Total);
  // Offsets count from the start of the record and must ascend by at least the frame sizes,
  // because padding never moves backwards. Offsets may outnumber Frames, which lets a test list a
  // frame that has no data, but not the other way round.
  for (size_t i = 0; i < Frames.size(); ++i) {
    r.PadTo(size_t(Offsets[i]));
    r.Raw(Frames[i]);
  }
  // Zeros fill the gap up to the next record. A Total of 0 changes nothing here and leaves the
  // record at its natural length.
  r.PadTo(size_t(Total));
  return r.B;
}

// Pairs (0x80, V): each gives one pixel, so the frame length shows in the count.
Bytes SingleCopies(size_t Bytes_, int V) {
  // The parameter is a length in bytes, not pixels: 424 bytes give 212 pixels. An odd length loses
  // its last byte.
  TBuilder b;
  for (size_t i = 0; i < Bytes_ / 2; ++i) b.U8(0x80).U8(V);
  return b.B;
}

void BsiChunk(TBuilder& B, const std::string& Name, const Bytes& Body) { B.Str(Name).U32BE(uint32_t(Body.size())).Raw(Body); }

Bytes BsiHeader(int W, int H, int Frames, int Compression) {
  // A 26-byte header body with width at offset 4, height at 6, frame count at 14 and compression
  // at 24. A negative width such as -4 is stored as FC FF.
  return TBuilder().U32(0).U16(W).U16(H).Fill(6, 0).U16(Frames).Fill(8, 0).U16(Compression).B;
}

// One BSI description: tag chunk, BHDR, optional chunks, DATA, END.
Bytes BsiDescription(const std::string& Tag, int W, int H, int Frames, int Compression, const Bytes& Data,
                     const std::vector<std::pair<std::string, Bytes>>& Extra = {}) {
  TBuilder b;
  b.Str(Tag).U32BE(0);
  BsiChunk(b, "BHDR", BsiHeader(W, H, Frames, Compression));
  // Palette chunks go between the header and DATA, in the order given.
  for (auto& [name, body] : Extra) BsiChunk(b, name, body);
  BsiChunk(b, "DATA", Data);
  b.Str("END ").U32BE(0);
  return b.B;
}

Bytes BsiArchive(const std::vector<Bytes>& Descriptions) {
  TBuilder b;
  // An archive entry is 9 filler bytes and a little-endian size, 13 bytes together, followed by
  // the description itself.
  for (const Bytes& d : Descriptions) b.Fill(9, ' ').U32(uint32_t(d.size())).Raw(d);
  // The closing 13 zero bytes have the shape of an entry header whose size is 0.
  b.Fill(13, 0);
  return b.B;
}

Bytes TextureName(const std::string& Name) {
  // The field is exactly 24 bytes. Shorter names are padded with zeros, longer ones are cut, and a
  // name of 24 characters has no terminator.
  Bytes n(24, 0);
  std::memcpy(n.data(), Name.data(), std::min<size_t>(24, Name.size()));
  return n;
}

// Texture record header + data; ImageDataOffset 28.
Bytes TextureRecord(int W, int H, int Compression, int Frames, const Bytes& Data) {
  TBuilder r;
  // These fields add up to 28 bytes, which is the data offset stored in the header, so Data
  // follows at once. Frames sits at offset 20.
  r.U32(0).U16(W).U16(H).U16(Compression).U32(0).U32(28).U16(0).U16(Frames).Fill(6, 0).Raw(Data);
  return r.B;
}

Bytes TextureFile(const std::string& Name, const std::vector<Bytes>& Records) {
  TBuilder f;
  f.U16(int(Records.size())).Raw(TextureName(Name));
  // The file header is 2 + 24 bytes and a table entry 2 + 4 + 14, so with three records the first
  // one starts at 26 + 60 = 86.
  size_t offset = 26 + 20 * Records.size();
  for (const Bytes& r : Records) {
    f.U16(0).U32(uint32_t(offset)).Fill(14, 0);
    // Records are packed without gaps in the second loop, so the running sum of sizes has to
    // follow the same order.
    offset += r.size();
  }
  for (const Bytes& r : Records) f.Raw(r);
  return f.B;
}

Bytes SkyFile() {
  TBuilder s;
  // A palette block is 8 + 768 = 776 bytes, and the 32 blocks end at 24832. The green component
  // holds the palette number, so a test can tell which palette a picture received.
  for (int p = 0; p < 32; ++p) {
    s.U8(0x08).U8(0x03).U8(0).U8(0).U8(0x23).U8(0xB1).U16(p);
    for (int e = 0; e < 256; ++e) s.U8(e).U8(p).U8(255 - e);
  }
  // The pictures start at this fixed offset; the space after the palettes is zeros.
  s.PadTo(549120);
  // One picture is 512 x 220 = 112640 bytes. Picture i is filled with i + 1, so 0 is left to mean
  // pixels that were never read.
  for (int i = 0; i < 64; ++i) s.Fill(112640, i + 1);
  return s.B;
}

// ---------------------------------------------------------------------------
// Loading helpers

struct TLoaded {
  bool Ok = false;
  std::string Error;
  TDynImageDataArray Images;
  // Frees the pictures even when a failed ASSERT leaves the test early.
  ~TLoaded() { FreeImagesInArray(Images); }
  const TImageData& operator[](size_t I) const { return Images.at(I); }
  size_t size() const { return Images.size(); }
};

// Through the registry, as the viewer opens a file.
void LoadAll(const Bytes& Data, TLoaded& Out) {
  // A refusal and an error stay distinguishable: a plain false leaves Error empty, while an
  // exception leaves Ok at its initial false and keeps the message for the tests that compare it.
  TMemoryStream s(Data);
  try {
    Out.Ok = LoadImagesFromStream(s, Out.Images);
  } catch (const EImagingError& e) {
    Out.Error = e.what();
  }
}

// Through one format, past its content test.
bool LoadWith(TImageFileFormat& Format, const Bytes& Data, TDynImageDataArray& Images) {
  // The memory record takes a pointer to writable bytes, so it gets a copy and the caller's
  // fixture stays unchanged. The copy has to outlive the handle.
  Bytes copy = Data;
  TMemoryIORec rec{copy.data(), 0, int64_t(copy.size())};
  SetIO(MemoryIO);
  TIOHandle h = MemoryIO.Open(&rec, omReadOnly);
  bool ok = Format.PrepareLoad(h, Images, false);
  // Data is read only after a successful prepare, but FinishLoad runs in both cases and has the
  // last word on the result.
  ok = ok && Format.LoadData(h, Images, false);
  ok = Format.FinishLoad(Images, ok);
  MemoryIO.Close(h);
  return ok;
}

bool Detects(TImageFileFormat& Format, const Bytes& Data) {
  Bytes copy = Data;
  TMemoryIORec rec{copy.data(), 0, int64_t(copy.size())};
  SetIO(MemoryIO);
  TIOHandle h = MemoryIO.Open(&rec, omReadOnly);
  bool r = Format.TestFormat(h);
  // A content test must put the stream back at the start, since the next format or the load itself
  // reads from there.
  EXPECT_EQ(MemoryIO.Tell(h), 0);
  MemoryIO.Close(h);
  return r;
}

Bytes Pixels(const TImageData& I) { return Bytes(I.Bits, I.Bits + I.Size); }

// Counts bytes, which equals pixels for the 8-bit indexed pictures these tests load.
size_t CountValue(const TImageData& I, uint8_t V) { return size_t(std::count(I.Bits, I.Bits + I.Size, V)); }

// Hex is 0xRRGGBB. Alpha is separate because entry 0 of a palette is often transparent: Rgb(0, 0)
// is transparent black, Rgb(0) is opaque black.
TPixel32 Rgb(uint32_t Hex, uint8_t A = 255) {
  TPixel32 p;
  p.R = uint8_t(Hex >> 16);
  p.G = uint8_t(Hex >> 8);
  p.B = uint8_t(Hex);
  p.A = A;
  return p;
}

// These return the registered instances, the same ones LoadAll reaches through the registry, so
// state left by a load can be read from them afterwards.
TImageFileFormat& Img() { return *FindFormatByClass<TIMGFileFormat>(); }
TImageFileFormat& Cif() { return *FindFormatByClass<TCIFFileFormat>(); }
TImageFileFormat& Bsi() { return *FindFormatByClass<TBSIFileFormat>(); }
// Returns the concrete class because the tests call TextureName() on it.
TTextureFileFormat& Texture() { return *FindFormatByClass<TTextureFileFormat>(); }
TImageFileFormat& Sky() { return *FindFormatByClass<TSKYFileFormat>(); }

// ---------------------------------------------------------------------------
// Base: palettes, run-length decoder, registration

TEST(ElderBase, RegisteredLastInOrderWithNamesAndMasks) {
  int32_t n = GetFileFormatCount();
  ASSERT_GE(n, 5);
  const char* names[] = {"Bethesda Image", "Daggerfall MultiImage", "Daggerfall Image", "Daggerfall Texture",
                         "Daggerfall Sky Images"};
  // Counts back from the end of the registry, so a format registered after these five makes this
  // test fail.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFileFormatAtIndex(n - 5 + i)->Name, names[i]);
  // TEXTURE.042 and TEXBSI.001 have a number as extension, so they can be found only by matching
  // the whole file name.
  EXPECT_EQ(FindFormatByFileName("TEXTURE.042"), &Texture());
  EXPECT_EQ(FindFormatByFileName("SKY07.DAT"), &Sky());
  EXPECT_EQ(FindFormatByFileName("TEXBSI.001"), &Bsi());
  EXPECT_EQ(FindFormatByFileName("a.rci"), &Cif());
  EXPECT_TRUE(Cif().HasFeature(CanSave) && Cif().HasFeature(IsMultiImage));
  EXPECT_TRUE(Img().HasFeature(CanSave) && !Img().HasFeature(IsMultiImage));
  EXPECT_FALSE(Bsi().HasFeature(CanSave) || Texture().HasFeature(CanSave) || Sky().HasFeature(CanSave));
}

TEST(ElderBase, BuiltInPalettes) {
  const TPixel32* def = static_cast<TElderFileFormat&>(Img()).Palette();
  const TPixel32* bsi = static_cast<TElderFileFormat&>(Bsi()).Palette();
  EXPECT_EQ(def[0], Rgb(0, 0));
  EXPECT_EQ(def[1], Rgb(0xFF00FF));
  EXPECT_EQ(def[32], Rgb(0xF4CAA7));
  EXPECT_EQ(def[144], Rgb(0xFFF667));
  EXPECT_EQ(def[255], Rgb(0x302D2D));
  EXPECT_EQ(bsi[0], Rgb(0, 0));
  EXPECT_EQ(bsi[16], Rgb(0x85C4B7));
  EXPECT_EQ(bsi[160], Rgb(0xFFFFFF));
  EXPECT_EQ(bsi[255], Rgb(0x0C0F13));
  for (int i = 1; i < 256; ++i) ASSERT_EQ(def[i].A, 255) << i;
  // Every entry against the raw tables.
  for (int i = 0; i < 256; ++i) {
    // The raw tables hold three bytes per entry. Checking red in one and blue in the other covers
    // both ends of the triple, so swapped components would show.
    EXPECT_EQ(def[i].R, ElderDefaultPalette[3 * i]);
    EXPECT_EQ(bsi[i].B, ElderBsiPalette[3 * i + 2]);
  }
}

struct TRleCase {
  const char* Name;
  Bytes Source;
  int64_t OutSize;
  // Must be OutSize bytes long, because it is compared with the whole output buffer.
  Bytes Expected;
};

TEST(ElderBase, RunLengthDecoderOffsetsAndBounds) {
  // A code up to 0x7F copies code + 1 literal bytes; from 0x80 on, the next byte is repeated code
  // - 0x7F times. So 0x01 copies 2, 0x81 repeats twice and 0xFF repeats 128 times.
  Bytes lit128 = Ramp(128);
  const TRleCase cases[] = {
      {"0x7F copies 128 literals", TBuilder().U8(0x7F).Raw(lit128).B, 128, lit128},
      {"0x80 gives one copy", {0x80, 0x05}, 4, {5, 0, 0, 0}},
      {"0xFF gives 128 copies", {0xFF, 0x05}, 128, Bytes(128, 5)},
      {"run cut at output size", {0xFF, 0x05}, 3, {5, 5, 5}},
      {"literal cut at output size", {0x03, 1, 2, 3, 4}, 2, {1, 2}},
      {"literal cut at source end", {0x05, 1, 2}, 4, {1, 2, 0, 0}},
      {"run without its value", {0x00, 9, 0x85}, 4, {9, 0, 0, 0}},
      {"continues over several codes", {0x01, 7, 8, 0x81, 3}, 5, {7, 8, 3, 3, 0}},
  };
  for (const TRleCase& c : cases) {
    // The output starts at zero, so positions the decoder does not reach appear as 0 in the
    // expected bytes.
    Bytes out(size_t(c.OutSize), 0);
    TElderFileFormat::DecodeElderRLE(c.Source.data(), int64_t(c.Source.size()), out.data(), c.OutSize);
    EXPECT_EQ(out, c.Expected) << c.Name;
  }
}

TEST(ElderBase, ContentTestBySizeAndHeader) {
  // Headerless sizes belong to one class whatever the header says.
  Bytes img64000 = TBuilder().Raw(ElderHeader(10, 10, 0, 100)).PadTo(64000).B;
  EXPECT_TRUE(Detects(Img(), img64000));
  EXPECT_FALSE(Detects(Cif(), img64000));
  Bytes cif49152(49152, 0);
  EXPECT_TRUE(Detects(Cif(), cif49152));
  EXPECT_FALSE(Detects(Img(), cif49152));

  // IMG wants the file to end exactly with the data, here 12 + 100 bytes. One byte more could be
  // the start of another record, so the same header then belongs to CIF.
  Bytes exact = TBuilder().Raw(ElderHeader(10, 10, 0, 100)).Fill(100, 1).B;
  EXPECT_TRUE(Detects(Img(), exact));
  EXPECT_FALSE(Detects(Cif(), exact));
  Bytes longer = TBuilder().Raw(exact).U8(0).B;
  EXPECT_FALSE(Detects(Img(), longer));
  EXPECT_TRUE(Detects(Cif(), longer));

  // 256 x 256 is one pixel more than 16 bits can count. The last case is shorter than the 12-byte
  // header itself.
  const Bytes bad[] = {
      TBuilder().Raw(ElderHeader(256, 256, 0, 100)).Fill(100, 0).B,  // 65536 pixels
      TBuilder().Raw(ElderHeader(0, 10, 0, 100)).Fill(100, 0).B,
      TBuilder().Raw(ElderHeader(10, 0, 0, 100)).Fill(100, 0).B,
      TBuilder().Raw(ElderHeader(10, 10, 0, 0)).B,
      TBuilder().Raw(ElderHeader(10, 10, 0, 101)).Fill(101, 0).B,  // more data than pixels
      Bytes{1, 2, 3},
  };
  for (const Bytes& b : bad) {
    EXPECT_FALSE(Detects(Img(), b));
    EXPECT_FALSE(Detects(Cif(), b));
  }
}

// ---------------------------------------------------------------------------
// IMG

TEST(ElderImg, EveryHeaderlessSizeLoadsRawWithDefaultPalette) {
  // Walks the loader's own size table, so a size added there is tested without a change here.
  for (const TElderSizeEntry& e : ElderImgSizes) {
    SCOPED_TRACE(e.FileSize);
    Bytes file = Ramp(size_t(e.FileSize));
    TLoaded l;
    LoadAll(file, l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Width, e.Width);
    EXPECT_EQ(l[0].Height, e.Height);
    EXPECT_EQ(l[0].Format, ifIndex8);
    // Compares only the picture's bytes, since the file can be longer than the picture.
    EXPECT_TRUE(std::equal(l[0].Bits, l[0].Bits + l[0].Size, file.begin()));
    if (e.FileSize == 64768) {
      // The trailing 768 bytes are the picture's palette, entry 0 transparent.
      const uint8_t* raw = file.data() + 64000;
      EXPECT_EQ(l[0].Palette[0].A, 0);
      EXPECT_EQ(l[0].Palette[0].R, raw[0]);
      // Entry 77 starts at byte 3 * 77 = 231 of the palette.
      EXPECT_EQ(l[0].Palette[77].R, raw[231]);
      EXPECT_EQ(l[0].Palette[77].G, raw[232]);
      EXPECT_EQ(l[0].Palette[77].B, raw[233]);
      EXPECT_EQ(l[0].Palette[77].A, 255);
    } else {
      // 1024 bytes are 256 entries of 4 bytes.
      EXPECT_EQ(std::memcmp(l[0].Palette, static_cast<TElderFileFormat&>(Img()).Palette(), 1024), 0);
    }
  }
}

TEST(ElderImg, HeaderlessOnlyUnderADaggerfallName) {
  // Other files of a listed size (a broken .dds, a tiny .webp) are no IMG;
  // the game's pictures saved under another Daggerfall name (.cif) are.
  const std::string dir = ::testing::TempDir();
  for (int32_t size : {ElderImgSizes[0].FileSize, 64000}) {
    const Bytes file = Ramp(size_t(size));
    for (const char* name : {"headerless.IMG", "headerless.cif", "headerless.dds", "headerless"}) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before detection opens it.
      std::ofstream(dir + name, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                        std::streamsize(file.size()));
      const bool daggerfall = std::string(name) == "headerless.IMG" || std::string(name) == "headerless.cif";
      // Compares two truth values, so the names outside the game may be detected as anything
      // except img.
      EXPECT_EQ(DetectFileFormat(dir + name) == "img", daggerfall) << name << " " << size;
      if (daggerfall) {
        TDynImageDataArray images;
        EXPECT_TRUE(LoadImagesFromFile(dir + name, images)) << name;
        FreeImagesInArray(images);
      }
      std::remove((dir + name).c_str());
    }
  }
}

TEST(ElderImg, HeaderedLayouts) {
  Bytes raw = Ramp(12);
  {
    TLoaded l;  // any compression but 2 is raw; DataSize not consulted
    LoadAll(TBuilder().Raw(ElderHeader(4, 3, 1, 12)).Raw(raw).B, l);
    ASSERT_TRUE(l.Ok) << l.Error;
    EXPECT_EQ(l[0].Width, 4);
    EXPECT_EQ(Pixels(l[0]), raw);
  }
  {
    TLoaded l;
    // 0x89 repeats the 9 ten times and 0x01 copies two literals, together the 12 pixels of a 4 x 3
    // picture from 5 bytes of data.
    LoadAll(TBuilder().Raw(ElderHeader(4, 3, 2, 5)).U8(0x89).U8(9).U8(0x01).U8(1).U8(2).B, l);
    ASSERT_TRUE(l.Ok) << l.Error;
    EXPECT_EQ(Pixels(l[0]), (Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1, 2}));
  }
  // These two values are exceptions to the raw rule above. They are refused by the registry and
  // also by the loader itself when the content test is bypassed.
  for (int compression : {260, 264}) {
    TLoaded l;
    LoadAll(TBuilder().Raw(ElderHeader(4, 3, compression, 12)).Raw(raw).B, l);
    EXPECT_FALSE(l.Ok) << compression;
    TDynImageDataArray images;
    EXPECT_FALSE(LoadWith(Img(), TBuilder().Raw(ElderHeader(4, 3, compression, 12)).Raw(raw).B, images));
  }
  {
    // Direct load of a headered picture followed by a palette: the palette is used.
    TDynImageDataArray images;
    // Byte 3 is the red component of entry 1.
    Bytes pal(768, 0);
    pal[3] = 200;
    // The palette makes the file longer than header plus data, which the IMG content test refuses,
    // so this layout can only be reached by a direct load.
    ASSERT_TRUE(LoadWith(Img(), TBuilder().Raw(ElderHeader(4, 3, 0, 12)).Raw(raw).Raw(pal).B, images));
    EXPECT_EQ(images[0].Palette[1].R, 200);
    FreeImagesInArray(images);
    // A short raw picture leaves its tail at 0.
    ASSERT_TRUE(LoadWith(Img(), TBuilder().Raw(ElderHeader(4, 3, 0, 12)).Fill(5, 3).B, images));
    EXPECT_EQ(Pixels(images[0]), (Bytes{3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0}));
    FreeImagesInArray(images);
  }
}

// ---------------------------------------------------------------------------
// CIF and RCI

TEST(ElderCif, ThreePlainRecordsOfDifferentSizes) {
  TBuilder f;
  // 0x83 repeats the 4 four times, filling the 2 x 2 picture.
  f.Raw(ElderHeader(2, 2, 2, 2)).U8(0x83).U8(4);
  // DataSize is 8 for 6 pixels. The next record is found by DataSize; stepping by width times
  // height would land on the 0xEE bytes.
  f.Raw(ElderHeader(3, 2, 0, 8)).Raw(Ramp(6)).Fill(2, 0xEE);  // extra bytes are skipped
  f.Raw(ElderHeader(5, 1, 0, 5)).Raw(Ramp(5, 50));
  TLoaded l;
  LoadAll(f.B, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(Pixels(l[0]), Bytes(4, 4));
  EXPECT_EQ(Pixels(l[1]), Ramp(6));
  EXPECT_EQ(Pixels(l[2]), Ramp(5, 50));
  EXPECT_EQ(l[2].Width, 5);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::memcmp(l[i].Palette, static_cast<TElderFileFormat&>(Cif()).Palette(), 1024), 0);
}

TEST(ElderCif, AnimationRecordFrameLengths) {
  // Offsets 76, 500, 900, total 1300: 424, 400 and 400 bytes. Each frame is
  // single-copy pairs with its own value, so a frame that ran on would take
  // pixels of the next one.
  Bytes rec = AnimationRecord(30, 30, {76, 500, 900}, 1300,
                              {SingleCopies(424, 1), SingleCopies(400, 2), SingleCopies(400, 3)}, 21);
  rec[8] = 21;  // first header's Compression: the file starts with a record
  TLoaded l;
  // The record is written twice, so the second set of three frames is found only if the loader
  // advances by the total of 1300.
  LoadAll(TBuilder().Raw(rec).Raw(rec).B, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 6u);
  // Two bytes make one pixel: 424 bytes give 212 and 400 give 200. The picture has 900 pixels, so
  // it never fills up and the count depends on the frame length alone.
  EXPECT_EQ(CountValue(l[0], 1), 212u);
  EXPECT_EQ(CountValue(l[1], 2), 200u);
  EXPECT_EQ(CountValue(l[2], 3), 200u);
  EXPECT_EQ(CountValue(l[1], 3), 0u);
  EXPECT_EQ(CountValue(l[5], 3), 200u);
}

TEST(ElderCif, PlainFirstRecordThenAnimation) {
  // Word 8 stays 0 here, so this record must be recognised without the value 21 used in the other
  // animation fixtures. 0x8F repeats 16 times and fills the first frame; 0x83 gives only 4 pixels
  // of the second.
  Bytes rec = AnimationRecord(4, 4, {76, 80}, 90, {{0x8F, 7}, {0x83, 8}});
  TLoaded l;
  LoadAll(TBuilder().Raw(ElderHeader(3, 3, 0, 9)).Raw(Ramp(9)).Raw(rec).B, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(Pixels(l[0]), Ramp(9));
  EXPECT_EQ(Pixels(l[1]), Bytes(16, 7));
  EXPECT_EQ(CountValue(l[2], 8), 4u);
}

TEST(ElderCif, HeaderlessCollections) {
  {
    TLoaded l;  // RCI: nine 22 x 22 pictures
    // 9 x 22 x 22 = 4356, and the last picture starts at 8 x 484.
    Bytes file = Ramp(4356);
    LoadAll(file, l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[8].Width, 22);
    EXPECT_TRUE(std::equal(l[8].Bits, l[8].Bits + 484, file.begin() + 8 * 484));
  }
  {
    TLoaded l;  // 503 pictures of 64 x 64; the last 7 bytes are ignored
    // 503 x 4096 = 2060288, which leaves 7 bytes over.
    LoadAll(Ramp(2060295), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.size(), 503u);
    EXPECT_EQ(l[502].Height, 64);
  }
}

TEST(ElderCif, BrokenRecordsStayInsideTheInput) {
  // Frame offsets past the end, a frame list that never ends before the
  // 31st entry, a record with TotalSize 0 and a zero-sized picture.
  Bytes far = AnimationRecord(8, 8, {76, 60000}, 100, {{0x85, 1}}, 21);
  far[8] = 21;
  TDynImageDataArray images;
  ASSERT_TRUE(LoadWith(Cif(), far, images));
  ASSERT_EQ(images.size(), 2u);
  // The frame at offset 60000 still yields a picture, with its 64 pixels at 0.
  EXPECT_EQ(CountValue(images[1], 0), 64u);
  FreeImagesInArray(images);

  std::vector<int> all(31);
  // None of the 31 offsets is 0, so only the length of the table can end the list. The record is
  // just 76 bytes long, so the offsets point at or past its end.
  for (int i = 0; i < 31; ++i) all[size_t(i)] = 76 + i;
  Bytes full = AnimationRecord(2, 2, all, 0, {}, 21);
  full[8] = 21;
  ASSERT_TRUE(LoadWith(Cif(), full, images));
  EXPECT_EQ(images.size(), 31u);
  FreeImagesInArray(images);

  // One invalid picture fails the whole load although a valid record follows, and no pictures are
  // left for the caller to free.
  EXPECT_FALSE(LoadWith(Cif(), TBuilder().Raw(ElderHeader(0, 5, 0, 1)).U8(1).Raw(ElderHeader(1, 1, 0, 1)).U8(1).B,
                        images));
  EXPECT_TRUE(images.empty());
}

// ---------------------------------------------------------------------------
// Saving

std::string SaveBytes(const std::string& Ext, const TDynImageDataArray& Images, Bytes& Out) {
  // Returns an empty string on success, "false" when saving declines without an error, and
  // otherwise the error text.
  TMemoryStream s;
  try {
    if (!SaveImagesToStream(Ext, s, Images)) return "false";
  } catch (const EImagingError& e) {
    // Output is kept after an error too, so a test can check what was written before the failure.
    Out.assign(s.Data().begin(), s.Data().end());
    return e.what();
  }
  Out.assign(s.Data().begin(), s.Data().end());
  return "";
}

TImageData DefaultPaletteImage(int W, int H) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, ifIndex8, img));
  // With the format's own palette the saver writes the indices unchanged, so tests can predict the
  // bytes. The pixels cycle through 32 to 231. The caller frees the picture.
  std::memcpy(img.Palette, static_cast<TElderFileFormat&>(Img()).Palette(), 1024);
  for (int i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t(32 + i % 200);
  return img;
}

TEST(ElderSave, LargeTrueColourIsFittedAndMapped) {
  // The longer side is reduced to 320 and the other follows, rounded down: 100 x 320 / 700 = 45.7
  // gives 45. The 300 x 200 picture is 60000 bytes, within the limit, and keeps its size.
  struct {
    int W, H, NewW, NewH;
  } cases[] = {{800, 200, 320, 80}, {100, 700, 45, 320}, {300, 200, 300, 200}};
  for (auto c : cases) {
    TDynImageDataArray images(1);
    InitImage(images[0]);
    ASSERT_TRUE(NewImage(c.W, c.H, ifR8G8B8, images[0]));
    std::memset(images[0].Bits, 0x80, size_t(images[0].Size));
    Bytes out;
    ASSERT_EQ(SaveBytes("img", images, out), "");
    FreeImagesInArray(images);
    ASSERT_EQ(out.size(), 12u + size_t(c.NewW) * c.NewH) << c.W;
    // The pixels are taken from the output itself, so this checks only the 12-byte header.
    EXPECT_EQ(out, TBuilder().Raw(ElderHeader(c.NewW, c.NewH, 0, c.NewW * c.NewH)).Raw(Bytes(out.begin() + 12, out.end())).B);
    TLoaded back;
    LoadAll(out, back);
    ASSERT_TRUE(back.Ok) << back.Error;
    EXPECT_EQ(back[0].Width, c.NewW);
  }
}

TEST(ElderSave, DefaultPaletteWrittenAsIsOtherPalettesMapped) {
  TDynImageDataArray images(1);
  images[0] = DefaultPaletteImage(2, 1);
  images[0].Bits[0] = 32;
  images[0].Bits[1] = 33;
  Bytes out;
  ASSERT_EQ(SaveBytes("img", images, out), "");
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), (Bytes{32, 33}));
  // Entry 32 now holds entry 40's colour: the pixel is mapped onto 40.
  images[0].Palette[32] = images[0].Palette[40];
  ASSERT_EQ(SaveBytes("img", images, out), "");
  // One changed entry sends the whole picture through colour mapping. Pixel 33 comes back as 33
  // because its colour still matches that entry.
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), (Bytes{40, 33}));
  FreeImagesInArray(images);
}

TEST(ElderSave, CifWritesEveryImageAndOversizeErrors) {
  TDynImageDataArray images(3);
  images[0] = DefaultPaletteImage(3, 2);
  images[1] = DefaultPaletteImage(1, 1);
  images[2] = DefaultPaletteImage(4, 4);
  Bytes out;
  ASSERT_EQ(SaveBytes("cif", images, out), "");
  TBuilder expect;
  for (const TImageData& i : images) expect.Raw(ElderHeader(i.Width, i.Height, 0, i.Size)).Raw(Pixels(i));
  EXPECT_EQ(out, expect.B);
  TLoaded back;
  LoadAll(out, back);
  ASSERT_TRUE(back.Ok) << back.Error;
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(Pixels(back[2]), Pixels(images[2]));

  // An oversized picture already on the format palette is not resized.
  FreeImage(images[2]);
  images[2] = DefaultPaletteImage(300, 300);
  // The description names the record it was given, so only its tail is compared.
  std::string described = DescribeImage(images[2]);
  described = described.substr(described.find(" info:"));
  std::string error = SaveBytes("cif", images, out);
  EXPECT_NE(error.find("Size of image in IMG/CIF format cannot exceed 65535 bytes. Image @"), std::string::npos) << error;
  EXPECT_NE(error.find(described), std::string::npos) << error;
  // 18 bytes for the first record and 13 for the second. The third record's header is absent, so
  // the size check comes before its first write.
  EXPECT_EQ(out.size(), 12u + 6 + 12 + 1);  // the first two stay written
  TDynImageDataArray one{images[2]};
  error = SaveBytes("img", one, out);
  // The wording differs from the CIF message above: this one names IMG alone.
  EXPECT_NE(error.find("Size of image in IMG format cannot exceed 65535 bytes. Image @"), std::string::npos) << error;
  EXPECT_NE(error.find(described), std::string::npos) << error;
  FreeImagesInArray(images);
}

// ---------------------------------------------------------------------------
// BSI

TEST(ElderBsi, SingleDescriptionAndContentTest) {
  Bytes pixels = Ramp(12);
  Bytes single = BsiDescription("IFHD", 4, 3, 1, 0, pixels);
  TLoaded l;
  LoadAll(single, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(Pixels(l[0]), pixels);
  EXPECT_EQ(std::memcmp(l[0].Palette, static_cast<TElderFileFormat&>(Bsi()).Palette(), 1024), 0);

  EXPECT_TRUE(Detects(Bsi(), single));
  Bytes bsif = BsiDescription("BSIF", 4, 3, 1, 0, pixels);
  // A bare BSIF description is refused, while the same bytes inside an archive are accepted; a
  // file with a single description has to start with IFHD.
  EXPECT_FALSE(Detects(Bsi(), bsif));
  EXPECT_TRUE(Detects(Bsi(), BsiArchive({bsif})));
}

TEST(ElderBsi, ArchiveOfThreeRecordsWithPalettes) {
  Bytes cmap(768, 0);
  cmap[3] = 10;
  cmap[4] = 20;
  cmap[5] = 30;
  TBuilder hicl;
  // Colour k goes to palette entry 2k. In 0x8000 red is 16 of 31, and 16 x 255 / 31 rounds down to
  // 131, or 0x83. In 0xFFFE the three components are full although the lowest bit is clear, so
  // that bit is not part of blue.
  hicl.U16(0xFFFE).U16(0x8000);
  Bytes first = BsiDescription("BSIF", 2, 2, 1, 0, {1, 2, 3, 4}, {{"CMAP", cmap}});
  // A description with 0 frames adds no picture, so four descriptions load as three.
  Bytes none = BsiDescription("BSIF", 2, 2, 0, 0, {});
  Bytes second = BsiDescription("BSIF", 3, 1, 1, 0, {5, 6, 7}, {{"CMAP", cmap}, {"HICL", hicl.B}});
  // A chunk size of 00 00 01 00 covers a 256-byte body.
  TBuilder third;
  third.Str("BSIF").U32BE(0);
  BsiChunk(third, "BHDR", BsiHeader(16, 16, 1, 0));
  BsiChunk(third, "DATA", Ramp(256));
  third.Str("END ").U32BE(0);
  // Byte 48 is the third size byte: 8 for the tag, 34 for BHDR and 4 for the DATA name put the
  // size at 46. Read in little-endian order the size would be 65536.
  ASSERT_EQ(third.B[48], 1);

  TLoaded l;
  LoadAll(BsiArchive({first, none, second, third.B}), l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(Pixels(l[0]), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(l[0].Palette[1], Rgb(0x0A141E));
  EXPECT_EQ(l[0].Palette[0].A, 0);
  // 16-bit colours win over the colour map; odd entries are all zero.
  EXPECT_EQ(l[1].Palette[0], Rgb(0xFFFFFF));
  EXPECT_EQ(l[1].Palette[2], Rgb(0x830000));
  EXPECT_EQ(l[1].Palette[1].Color, 0u);
  // Only two colours were given, so entry 4 has no source value and becomes opaque black, unlike
  // the fully zero odd entries.
  EXPECT_EQ(l[1].Palette[4], Rgb(0));
  EXPECT_EQ(Pixels(l[2]), Ramp(256));
  // Descriptions without a palette chunk take the BSI palette.
  EXPECT_EQ(l[2].Palette[16], Rgb(0x85C4B7));
}

TEST(ElderBsi, MultiFrameRowTables) {
  // Two frames of 4 x 2. Without HICL the entries are plain offsets.
  {
    TBuilder data;
    // The table has one 32-bit entry per row, frame by frame: 2 frames x 2 rows x 4 bytes = 16, so
    // the rows lie at 16 and 20 from the start of the body. The second frame lists them in
    // reverse.
    data.U32(16).U32(20).U32(20).U32(16).Raw({1, 2, 3, 4}).Raw({5, 6, 7, 8});
    TLoaded l;
    LoadAll(BsiDescription("IFHD", 4, 2, 2, 0, data.B), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(Pixels(l[0]), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Pixels(l[1]), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
  }
  {
    // HICL with compression: bit 31 marks run-length rows; offsets past the
    // body and runs past the row are cut.
    TBuilder data;
    // Row codes count differently from DecodeElderRLE: the low 7 bits are the count itself. From
    // offset 16, 0x82 gives two 9s, 0x01 one literal 5, and 0x85 five 6s of which one fits.
    data.U32(0x80000000u | 16).U32(20).U32(0x00FFFFFF).U32(0x80000000u | 20);
    data.Raw({0x82, 9, 0x01, 5, 0x85, 6}).Raw({1, 2, 3, 4});
    ASSERT_EQ(data.Size(), 26u);
    TLoaded l;
    LoadAll(BsiDescription("IFHD", 4, 2, 2, 1, data.B, {{"HICL", Bytes(256, 0)}}), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    // The second row starts at offset 20 without bit 31, so the code bytes 0x85 and 6 are taken as
    // pixels. In the second frame the same offset with bit 31 gives four 6s, and the row past the
    // body stays 0.
    EXPECT_EQ(Pixels(l[0]), (Bytes{9, 9, 5, 6, 0x85, 6, 1, 2}));
    EXPECT_EQ(Pixels(l[1]), (Bytes{0, 0, 0, 0, 6, 6, 6, 6}));
  }
  {
    // HICL with compression 0: the entry's low 16 bits only.
    TBuilder data;
    // 0x12340008 is reduced to 8, just behind the 8-byte table, and the second row is at 10. The
    // HICL chunk has an empty body, so its presence alone selects this reading.
    data.U32(0x12340008).U32(0x0000000A).Raw({7, 8, 9, 9});
    TLoaded l;
    LoadAll(BsiDescription("IFHD", 2, 1, 2, 0, data.B, {{"HICL", {}}}), l);
    ASSERT_TRUE(l.Ok) << l.Error;
    EXPECT_EQ(Pixels(l[0]), (Bytes{7, 8}));
    EXPECT_EQ(Pixels(l[1]), (Bytes{9, 9}));
  }
}

TEST(ElderBsi, BadDescriptions) {
  // A recognised chunk cut short raises the chunk's error.
  Bytes cut = BsiDescription("IFHD", 4, 3, 1, 0, Ramp(12));
  // Removes the 8-byte END chunk and 6 of the 12 pixel bytes, so DATA announces more than the
  // input holds.
  cut.resize(cut.size() - 14);
  TLoaded l;
  LoadAll(cut, l);
  EXPECT_FALSE(l.Ok);
  EXPECT_NE(l.Error.find("Error when reading DATA chunk data."), std::string::npos) << l.Error;
  // Zero and negative sizes give invalid pictures: the load fails.
  for (auto [w, h] : {std::pair{0, 3}, std::pair{-4, 3}}) {
    TLoaded z;
    LoadAll(BsiDescription("IFHD", w, h, 1, 0, Ramp(12)), z);
    EXPECT_FALSE(z.Ok);
  }
  // 65535 frames over a tiny body: only the frames whose row tables the body
  // holds exist.
  TLoaded many;
  // The one complete table entry points to offset 4, where 42 lies. A second frame's entry would
  // need bytes 4 to 7, but the body ends after byte 4.
  LoadAll(BsiDescription("IFHD", 1, 1, 65535, 0, {4, 0, 0, 0, 42}), many);
  ASSERT_TRUE(many.Ok) << many.Error;
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].Bits[0], 42);
  // DATA followed by another recognised chunk keeps its pixels; no DATA at all
  // leaves the picture at 0.
  TBuilder after;
  after.Str("IFHD").U32BE(0);
  BsiChunk(after, "BHDR", BsiHeader(2, 1, 1, 0));
  BsiChunk(after, "DATA", {3, 4});
  BsiChunk(after, "HTBL", {9, 9, 9});
  after.Str("END ").U32BE(0);
  TLoaded a;
  LoadAll(after.B, a);
  ASSERT_TRUE(a.Ok) << a.Error;
  EXPECT_EQ(Pixels(a[0]), (Bytes{3, 4}));
  TBuilder nodata;
  nodata.Str("IFHD").U32BE(0);
  BsiChunk(nodata, "BHDR", BsiHeader(2, 1, 1, 0));
  nodata.Str("END ").U32BE(0);
  TLoaded n;
  LoadAll(nodata.B, n);
  ASSERT_TRUE(n.Ok) << n.Error;
  EXPECT_EQ(Pixels(n[0]), (Bytes{0, 0}));
}

// ---------------------------------------------------------------------------
// TEXTURE

TEST(ElderTexture, ThreeEncodings) {
  // Raw still picture of width 64: 64 bytes per row, 192 skipped.
  TBuilder raw;
  // Rows are 256 bytes apart whatever the width. The filler is 0xEE so that a loader reading rows
  // back to back would show it in the second row.
  raw.Raw(Ramp(64, 1)).Fill(192, 0xEE).Raw(Ramp(64, 2)).Fill(192, 0xEE);
  // Row run-length, two frames of 4 x 2: tables at 28, rows after them.
  TBuilder rle;
  // Offsets count from the start of the record: 28 header bytes plus four table entries of 4
  // bytes. An entry is an offset and a flag word, where 0x8000 marks a coded row.
  int rows = 28 + 16;
  rle.U16(rows).U16(0x8000).U16(rows + 8).U16(0).U16(rows + 8).U16(0).U16(rows).U16(0x8000);
  // The row starts with its width. A positive count copies that many literals and a negative one
  // repeats the next byte. The coded row takes 8 bytes, hence the raw row at rows + 8.
  rle.U16(4).U16(1).U8(7).U16(-3).U8(8);  // coded: 7, 8, 8, 8
  rle.Raw({1, 2, 3, 4});
  // Frame runs, two frames of 3 x 2.
  TBuilder runs;
  // Offsets here count from the start of the data: two table entries take 8 bytes, and the first
  // frame is 4 bytes of size plus 9 of runs, so the second starts at 21.
  runs.U32(8).U32(8 + 4 + 9);
  // After width and height, a row is a number of zero pixels, a number of literals and the
  // literals. 1, 2, 5, 6 gives 0, 5, 6, and 0, 3, 1, 2, 3 gives the full second row.
  runs.U16(3).U16(2).U8(1).U8(2).U8(5).U8(6).U8(0).U8(3).U8(1).U8(2).U8(3);
  // This frame is only one row high inside a record of two rows; the missing row stays 0.
  runs.U16(3).U16(1).U8(2).U8(1).U8(9);

  Bytes file = TextureFile("  Wall  stone", {TextureRecord(64, 2, 0, 1, raw.B), TextureRecord(4, 2, 0x108, 2, rle.B),
                                             TextureRecord(3, 2, 0x1108, 2, runs.B)});
  TLoaded l;
  LoadAll(file, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(Pixels(l[0]), TBuilder().Raw(Ramp(64, 1)).Raw(Ramp(64, 2)).B);
  EXPECT_EQ(Pixels(l[1]), (Bytes{7, 8, 8, 8, 1, 2, 3, 4}));
  EXPECT_EQ(Pixels(l[2]), (Bytes{1, 2, 3, 4, 7, 8, 8, 8}));
  EXPECT_EQ(Pixels(l[3]), (Bytes{0, 5, 6, 1, 2, 3}));
  EXPECT_EQ(Pixels(l[4]), (Bytes{0, 0, 9, 0, 0, 0}));
  // The leading spaces are gone and the double space inside is kept. The name is available both as
  // global metadata and from the format object.
  EXPECT_EQ(std::get<std::string>(GlobalMetadata().GetMetaItem("DagTexture.Name")), "Wall  stone");
  EXPECT_EQ(Texture().TextureName(), "Wall  stone");
}

TEST(ElderTexture, NameTrimming) {
  // Leading blanks are dropped, tabs disappear anywhere in the name, and spaces between words
  // stay.
  const std::pair<const char*, const char*> cases[] = {
      {"  Stone", "Stone"}, {"Red Rock", "Red Rock"}, {"Re\td\tRock", "RedRock"}, {" \t Tab", "Tab"}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(TTextureFileFormat::TrimName(reinterpret_cast<const char*>(TextureName(in).data())), out) << in;
  // A full field has no terminating zero, so trimming has to stop after 24 characters by itself.
  Bytes full(24, 'A');
  EXPECT_EQ(TTextureFileFormat::TrimName(reinterpret_cast<const char*>(full.data())), std::string(24, 'A'));
}

TEST(ElderTexture, SwatchesEmptyArchivesAndContentTest) {
  for (auto [name, base] : {std::pair{"Blue tones", 128}, std::pair{"grey", 0}}) {
    // 26 + 20 x 128 = 2586, so the file ends after the table and has no pixel data. The two files
    // differ only in their names, so the name decides the first colour index.
    Bytes file = TBuilder().U16(128).Raw(TextureName(name)).PadTo(2586).B;
    TLoaded l;
    LoadAll(file, l);
    ASSERT_TRUE(l.Ok) << l.Error;
    ASSERT_EQ(l.size(), 128u);
    EXPECT_EQ(l[0].Width, 16);
    EXPECT_EQ(CountValue(l[0], uint8_t(base)), 256u);
    EXPECT_EQ(CountValue(l[127], uint8_t(base + 127)), 256u);
  }
  // With one record declared, 46 bytes are just the header and its table entry. Zeros follow the
  // name in these files, so there is no picture to load.
  for (size_t size : {46u, 126u, 266u}) {
    TLoaded l;
    LoadAll(TBuilder().U16(1).Raw(TextureName("Empty")).PadTo(size).B, l);
    EXPECT_FALSE(l.Ok) << size;
  }
  // Uses the punctuation a name may contain. The file is only the 26-byte header, so the content
  // test needs nothing beyond it; one byte less is refused below.
  Bytes good = TBuilder().U16(1).Raw(TextureName("(o) -'x'_a.b/c\\d+e,f\"9")).B;
  EXPECT_TRUE(Detects(Texture(), good));
  EXPECT_FALSE(Detects(Texture(), TBuilder().U16(1).Raw(TextureName("No #1")).B));
  EXPECT_FALSE(Detects(Texture(), TBuilder().U16(0).Raw(TextureName("Zero")).B));
  // The record count is accepted from 1 to 2048, both ends included.
  EXPECT_FALSE(Detects(Texture(), TBuilder().U16(2049).Raw(TextureName("Many")).B));
  EXPECT_TRUE(Detects(Texture(), TBuilder().U16(2048).Raw(TextureName("Many")).B));
  EXPECT_FALSE(Detects(Texture(), Bytes(good.begin(), good.end() - 1)));
}

// ---------------------------------------------------------------------------
// SKY

TEST(ElderSky, SixtyFourPicturesWithOpaquePalettes) {
  Bytes file = SkyFile();
  TLoaded l;
  LoadAll(file, l);
  ASSERT_TRUE(l.Ok) << l.Error;
  ASSERT_EQ(l.size(), 64u);
  EXPECT_EQ(l[63].Width, 512);
  EXPECT_EQ(l[63].Height, 220);
  EXPECT_EQ(CountValue(l[37], 38), size_t(112640));
  // 64 pictures share 32 palettes, so picture 37 uses palette 37 - 32 = 5.
  EXPECT_EQ(std::memcmp(l[5].Palette, l[37].Palette, 1024), 0);
  // Green 5 is the palette number written by SkyFile. Entry 0 is opaque here, unlike entry 0 of
  // the built-in palettes.
  EXPECT_EQ(l[5].Palette[0], Rgb(0x0005FF));
  EXPECT_EQ(l[6].Palette[10], Rgb(0x0A06F5));
  EXPECT_TRUE(Detects(Sky(), file));
  EXPECT_FALSE(Detects(Sky(), Bytes(file.begin() + 1, file.begin() + 100)));

  // Cut in picture 1: the rest stays 0.
  file.resize(549120 + 112640 + 10);
  TLoaded cut;
  LoadAll(file, cut);
  ASSERT_TRUE(cut.Ok) << cut.Error;
  EXPECT_EQ(CountValue(cut[1], 2), 10u);
  EXPECT_EQ(CountValue(cut[63], 0), size_t(112640));
}

// ---------------------------------------------------------------------------
// Truncated and mutated inputs of every layout

TEST(ElderRobustness, TruncationAndMutationSweep) {
  std::vector<std::pair<TImageFileFormat*, Bytes>> fixtures;
  // 0xBF repeats 64 times and already fills the 8 x 8 picture, so the codes after it test that
  // decoding stops at the output size.
  fixtures.push_back({&Img(), TBuilder().Raw(ElderHeader(8, 8, 2, 6)).U8(0xBF).U8(3).U8(0x01).U8(4).U8(5).U8(0xC0).B});
  Bytes rec = AnimationRecord(6, 6, {76, 90}, 110, {SingleCopies(14, 1), SingleCopies(20, 2)}, 21);
  rec[8] = 21;
  fixtures.push_back({&Cif(), TBuilder().Raw(rec).Raw(rec).B});
  fixtures.push_back({&Cif(), TBuilder().Raw(ElderHeader(3, 3, 2, 4)).U8(0x88).U8(1).U8(0x00).U8(2).Raw(rec).B});
  TBuilder bsiRows;
  // The body has 24 bytes. The row at 0x16 = 22 needs 3 but finds 2, and offset 19 points into the
  // middle of another row's codes, so the table is awkward even before mutation.
  bsiRows.U32(0x80000000u | 16).U32(19).U32(0x00000016).U32(0x80000000u | 19).Raw({0x83, 9, 0x02, 5, 6, 1, 2, 3});
  // Both palette chunks are short: the HICL body has 8 bytes and the CMAP body 30, enough for 10
  // entries.
  fixtures.push_back({&Bsi(), BsiArchive({BsiDescription("BSIF", 3, 2, 2, 1, bsiRows.B, {{"HICL", Bytes(8, 0xFF)}}),
                                          BsiDescription("BSIF", 2, 2, 1, 0, {1, 2, 3, 4}, {{"CMAP", Bytes(30, 5)}})})});
  TBuilder rle;
  rle.U16(28 + 8).U16(0x8000).U16(28 + 8).U16(0).U16(3).U16(2).U8(7).U16(-1).U8(8);
  TBuilder runs;
  runs.U32(4).U16(3).U16(2).U8(1).U8(2).U8(5).U8(6).U8(0).U8(3).U8(1).U8(2).U8(3);
  fixtures.push_back({&Texture(), TextureFile("Test", {TextureRecord(3, 2, 0, 1, Ramp(260)), TextureRecord(3, 2, 0x108, 1, rle.B),
                                                       TextureRecord(3, 2, 0, 1, runs.B), TextureRecord(3, 2, 0, 3, runs.B)})});

  for (auto& [format, file] : fixtures) {
    SCOPED_TRACE(format->Name);
    TDynImageDataArray images;
    // The intact fixture must load first; otherwise the sweep would only exercise early refusals.
    ASSERT_TRUE(LoadWith(*format, file, images));
    FreeImagesInArray(images);
    for (size_t n = 0; n < file.size(); ++n) {
      try {
        // The result is ignored, as a shortened file may load or fail. The test fails on a crash
        // or on an exception other than EImagingError.
        LoadWith(*format, Bytes(file.begin(), file.begin() + ptrdiff_t(n)), images);
      } catch (const EImagingError&) {
      }
      // Runs after an exception as well, because pictures read before it can still be in the
      // array, which the next round reuses.
      FreeImagesInArray(images);
      TLoaded l;
      // The same prefix also goes through the registry, where the content tests of the other
      // formats see it too.
      LoadAll(Bytes(file.begin(), file.begin() + ptrdiff_t(n)), l);
    }
    for (size_t i = 0; i < file.size(); ++i)
      for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        Bytes m = file;
        // One byte is changed at a time, in a fresh copy. 0x7F and 0x80 lie on either side of the
        // border between literal and run codes, while 0x00 and 0xFF give the extremes of sizes and
        // offsets.
        m[i] = v;
        try {
          LoadWith(*format, m, images);
        } catch (const EImagingError&) {
        }
        FreeImagesInArray(images);
      }
  }
  // The SKY layout at a few cut points.
  Bytes sky = SkyFile();
  // The points include empty input, a cut in the first palette, the end of the 32 palettes at
  // 24832, the start of the pictures and one byte past it. SKY is expected to load at these
  // lengths, even with no data.
  for (size_t n : {size_t(0), size_t(6), size_t(500), size_t(24832), size_t(549120), size_t(549121), sky.size() - 1}) {
    TDynImageDataArray images;
    EXPECT_TRUE(LoadWith(Sky(), Bytes(sky.begin(), sky.begin() + ptrdiff_t(n)), images));
    FreeImagesInArray(images);
  }
}

}  // namespace
