/*
 * Exercises the image file format layer from name masks and the format registry down to the
 * buffered stream and the I/O tables. Most registry tests work through a fake format whose files
 * hold a signature, a count and one gray byte per image, so expected files can be written out by
 * hand. A fixture swaps the global format list for an empty one and puts it back afterwards, which
 * makes registration order and lookups predictable. Loads go from detection through the fake's
 * decoder to a final check of the result, and saves pick an image range before the encoder runs.
 * Options and global metadata are process-wide state, so the option tests bracket their changes
 * with push and pop.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/containers.h"
#include "engine/engine_options.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/file_format_internal.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Helpers

std::string MakeTempDir() {
  // mkdtemp overwrites the six trailing X characters in place, so the string must be a writable
  // buffer and becomes the directory name itself.
  std::string tmpl = (fs::temp_directory_path() / "orvalis_ff_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// Binary mode keeps the bytes exactly as given, and an existing file is truncated. The file is
// closed when f goes out of scope, so it can be read as soon as this returns.
void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream f(Path, std::ios::binary);
  f.write(Bytes.data(), std::streamsize(Bytes.size()));
}

// Reads raw characters, so whitespace and zero bytes survive. A file that cannot be opened yields
// an empty string, not a failure.
std::string ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every pixel of the 2x2 image carries Value, so checking Bits[0] is enough to tell which image a
// load or save handled. The caller has to release the pixels with FreeImage or FreeImagesInArray.
TImageData MakeGray(uint8_t Value) {
  TImageData img;
  InitImage(img);
  NewImage(2, 2, ifGray8, img);
  std::memset(img.Bits, Value, size_t(img.Size));
  return img;
}

// A distinct subclass lets a test tell whether the exception thrown inside a format reached the
// caller as the same type or was replaced by a plain EImagingError.
class EFakeError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

// A format whose files are: signature, image count, one gray value per image.
class TFakeFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;
  // Leading bytes of each file of this format; TestFormat compares them and LoadData skips them.
  std::string Signature;
  // Affects LoadData only. TestFormat still accepts the file, so the error arises after the format
  // has been chosen.
  bool ThrowOnLoad = false;
  bool ThrowOnSave = false;
  // Makes LoadData report success while delivering default-constructed images, which leaves it to
  // the load sequence to notice.
  bool LoadInvalid = false;
  std::vector<int32_t> SavedIndices;  // Index argument of every SaveData

  // Peeks at the signature and steps back by the number of bytes really read, so the next format
  // tried, or LoadData, starts from the same place. With a 4-byte signature and only 3 bytes left,
  // n is 3, the seek is -3 and the answer is false.
  bool TestFormat(TIOHandle Handle) override {
    TIOFunctions io = GetIO();
    std::string buf(Signature.size(), '\0');
    int64_t n = io.Read(Handle, buf.data(), int64_t(buf.size()));
    if (n > 0) io.Seek(Handle, -n, soCurrent);
    return n == int64_t(Signature.size()) && buf == Signature;
  }

  // Expects the handle at the start of the signature, which holds because TestFormat rewinds. A
  // missing count byte returns false, but a count of 0 returns true with no images added, so the
  // caller's own check of the result is what rejects such a file.
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override {
    if (ThrowOnLoad) throw EFakeError("broken content");
    TIOFunctions io = GetIO();
    io.Seek(Handle, int64_t(Signature.size()), soCurrent);
    uint8_t count = 0;
    if (io.Read(Handle, &count, 1) != 1) return false;
    // Capping the count before the loop also caps the FakeCount item stored below, so a
    // three-image file loaded as a single image reports 1.
    if (OnlyFirstLevel && count > 1) count = 1;
    for (uint8_t i = 0; i < count; ++i) {
      uint8_t v = 0;
      io.Read(Handle, &v, 1);
      Images.push_back(LoadInvalid ? TImageData{} : MakeGray(v));
    }
    Metadata->SetMetaItem("FakeCount", int64_t(count));
    return true;
  }

  // Writes the inclusive range FirstIndex to LastIndex, which PrepareSave must have set; Index is
  // only recorded. One image with a 4-byte signature takes 4 + 1 + 1 = 6 bytes, the size several
  // tests expect.
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override {
    SavedIndices.push_back(Index);
    if (ThrowOnSave) throw EFakeError("disk on fire");
    TIOFunctions io = GetIO();
    std::string out = Signature;
    // Both ends are included, so a range of 0 to 2 stores a count of 3.
    out += char(LastIndex - FirstIndex + 1);
    for (int32_t i = FirstIndex; i <= LastIndex; ++i) out += char(Images[size_t(i)].Bits[0]);
    return io.Write(Handle, out.data(), int64_t(out.size())) == int64_t(out.size());
  }
};

// Builds the bytes that SaveData would produce: "AAAA" with {10, 20} gives AAAA, then 2, 10, 20.
// The count occupies one byte, so at most 255 values can be described.
std::string FakeFile(const std::string& Signature, std::vector<uint8_t> Values) {
  std::string s = Signature;
  s += char(Values.size());
  for (uint8_t v : Values) s += char(v);
  return s;
}

// Runs every test on a registry holding only the fakes it adds.
class RegistryTest : public ::testing::Test {
 protected:
  // The exchange hands back the formats registered so far, and they are kept here until TearDown.
  // Without that, later tests in the process would find an empty registry.
  void SetUp() override {
    FSaved = ExchangeFileFormats(TFileFormatList{});
    Dir = MakeTempDir();
  }
  // Restores the real formats first and drops the list of fakes, so pointers returned by AddFake
  // must not be used after the test body.
  void TearDown() override {
    ExchangeFileFormats(std::move(FSaved));
    fs::remove_all(Dir);
  }

  // Configures the fake fully before registering it. The order of calls matters to the tests,
  // because lookups and detection depend on registration order.
  TFakeFormat* AddFake(const std::string& Name, const std::string& Masks, uint8_t Features,
                       const std::string& Signature) {
    auto f = CreateFileFormat<TFakeFormat>();
    f->Name = Name;
    f->AddMasks(Masks);
    f->Features = Features;
    f->Signature = Signature;
    // Taken before the move, since f gives up ownership to the registry. The raw pointer lets a
    // test change flags on the format while it is registered.
    TFakeFormat* p = f.get();
    RegisterFileFormat(std::move(f));
    return p;
  }

  // Joins a plain file name to this test's own directory, so tests cannot collide on files.
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }

  std::string Dir;

 private:
  TFileFormatList FSaved;
};

// ---------------------------------------------------------------------------
// Masks and names

TEST(FileFormatMasks, AddMasksDerivesExtensions) {
  // Text is split at commas outside double quotes, and the quotes and surrounding blanks are
  // dropped. The extension is the part after the dot. A mask ending in a wildcard (texbsi.*) or
  // without a dot (noext) contributes none, so Extensions can be shorter than Masks.
  struct Case {
    const char* Text;
    std::vector<std::string> Masks, Extensions;
  } cases[] = {
      {"*.jpg,*.jpeg,*.jfif,*.jpe,*.jif",
       {"*.jpg", "*.jpeg", "*.jfif", "*.jpe", "*.jif"},
       {"jpg", "jpeg", "jfif", "jpe", "jif"}},
      {"*.dagsky,sky??.dat", {"*.dagsky", "sky??.dat"}, {"dagsky", "dat"}},
      {"*.bsi,texbsi.*", {"*.bsi", "texbsi.*"}, {"bsi"}},
      {" *.a , \"*.b,c\",noext", {"*.a", "*.b,c", "noext"}, {"a", "b,c"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    TFakeFormat f;
    // A leftover entry proves that AddMasks rebuilds the extension list instead of appending to
    // it; it must vanish even when the mask text is empty.
    f.Extensions = {"stale"};
    f.AddMasks(c.Text);
    EXPECT_EQ(f.Masks, c.Masks) << c.Text;
    EXPECT_EQ(f.Extensions, c.Extensions) << c.Text;
  }
}

TEST(FileFormatMasks, TestFileNameWildcards) {
  struct Case {
    const char* Masks;
    const char* Name;
    bool Match;
  } cases[] = {
      {"*.bmp", "PIC.BMP", true},
      {"*.bmp", "/some/dir/x.bmp", true},
      {"*.bmp", "x.bmpx", false},
      {"*.bmp", ".bmp", true},
      {"sky??.dat", "SKY07.DAT", true},
      {"sky??.dat", "sky7.dat", false},
      {"sky??.dat", "sky007.dat", false},
      {"*.dagsky,sky??.dat", "a.dagsky", true},
      {"texbsi.*", "/x/TEXBSI.012", true},
      {"*a*b", "xxaYYb", true},
      {"*a*b", "xxaYYbc", false},
      {"a*", "ba", false},
      {"x*", "dir.x/y", false},  // the directory part never matches
      {"\"\"", "anything.at.all", true},  // empty mask
      {"*.p?m", "a.pgm", true},
  };
  for (const Case& c : cases) {
    TFakeFormat f;
    f.AddMasks(c.Masks);
    EXPECT_EQ(f.TestFileName(c.Name), c.Match) << c.Masks << " vs " << c.Name;
  }
}

TEST(FileFormatBase, DefaultsAndUnsupportedOperations) {
  // Without an argument the format shares the global metadata; passing a TMetadata makes it use
  // that object instead, which has to outlive the format.
  TImageFileFormat f;
  EXPECT_EQ(f.Name, "Unknown and unsupported format");
  EXPECT_EQ(f.Metadata, &GlobalMetadata());
  TMetadata own;
  TImageFileFormat g(&own);
  EXPECT_EQ(g.Metadata, &own);
  f.Name = "Nothing";
  TDynImageDataArray images;
  try {
    f.LoadData(nullptr, images, false);
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Image Format \"Nothing\" does not support loading images.");
  }
  try {
    f.SaveData(nullptr, images, 0);
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Image Format \"Nothing\" does not support saving images.");
  }
  // The sequences check the features first and refuse quietly.
  images.push_back(MakeGray(1));
  TMemoryStream s;
  // The path does not exist, yet the result is a plain false, because the missing load feature is
  // noticed before the file matters.
  EXPECT_FALSE(f.LoadFromFile("/nonexistent", images));
  EXPECT_FALSE(f.SaveToStream(s, images));
  // A refused load does not clear the caller's array, unlike a load that starts and then fails.
  EXPECT_EQ(images.size(), 1u);
  FreeImagesInArray(images);
}

// ---------------------------------------------------------------------------
// Registry order, lookups and detection

TEST_F(RegistryTest, LaterFormatsWinLookupsEarlierOnesWinDetection) {
  // A and B share both a mask and a signature, so only registration order can separate them. C has
  // its own signature, so it can be recognised by content alone.
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  TFakeFormat* b = AddFake("Fake B", "*.fkb,*.fka", CanLoad | CanSave, "AAAA");
  TFakeFormat* c = AddFake("Fake C", "*.fkc", CanLoad, "CCCC");

  EXPECT_EQ(GetFileFormatCount(), 3);
  EXPECT_EQ(GetFileFormatAtIndex(0), a);
  EXPECT_EQ(FormatAt(2), c);
  // Indexes outside 0 to 2 give a null pointer, not an error, on both sides.
  EXPECT_EQ(FormatAt(3), nullptr);
  EXPECT_EQ(FormatAt(-1), nullptr);
  EXPECT_EQ(FindFormatByClass<TFakeFormat>(), a);  // searched from the first

  // Both A and B claim fka; lookups by extension or name prefer the one registered last, which
  // lets a later format override an earlier one.
  EXPECT_EQ(FindFormatByExtension("fka"), b);
  EXPECT_EQ(FindFormatByExtension("FKA"), b);
  EXPECT_EQ(FindFormatByExtension("fkc"), c);
  EXPECT_EQ(FindFormatByExtension("zzz"), nullptr);
  EXPECT_EQ(FindFormatByExtension(""), nullptr);
  EXPECT_EQ(FindFormatByFileName("dir/x.FKA"), b);
  EXPECT_EQ(FindFormatByFileName("x.zzz"), nullptr);
  EXPECT_TRUE(IsFileNameSupported("x.fkc"));
  EXPECT_FALSE(IsFileNameSupported("x.zzz"));

  // First pass: name and content both fit A and B; A registered first wins.
  WriteFile(Path("x.fka"), FakeFile("AAAA", {1}));
  EXPECT_EQ(DetectFileFormat(Path("x.fka")), "fka");
  // Second pass: the name fits B only, whose content test fails; C's content wins.
  WriteFile(Path("renamed.fkb"), FakeFile("CCCC", {1}));
  // The answer is the extension of the format that was recognised, not the one in the file name.
  EXPECT_EQ(DetectFileFormat(Path("renamed.fkb")), "fkc");
  WriteFile(Path("junk.fka"), "nothing known");
  EXPECT_EQ(DetectFileFormat(Path("junk.fka")), "");
  // A file that cannot be opened gives the same empty answer as unknown content, so callers cannot
  // tell the two apart from the result.
  EXPECT_EQ(DetectFileFormat(Path("missing.fka")), "");

  // The leading x puts the signature at offset 1. Detection has to begin at the current position,
  // since from offset 0 it would see xCCC, and it has to put the position back for the load that
  // follows.
  TMemoryStream s(std::vector<uint8_t>{'x', 'C', 'C', 'C', 'C', 1, 2});
  s.SetPosition(1);
  EXPECT_EQ(DetectStreamFormat(s), "fkc");
  EXPECT_EQ(s.Position(), 1);
}

TEST_F(RegistryTest, FilterStrings) {
  AddFake("Fake A", "*.fka,*.fa", CanLoad | CanSave, "AAAA");
  // With a single format there is no combined entry; "All Images" appears only once a second
  // format is listed.
  EXPECT_EQ(BuildFilterString(true), "Fake A (*.fka;*.fa)|*.fka;*.fa");
  AddFake("Fake B", "*.fkb", CanLoad, "BBBB");
  EXPECT_EQ(BuildFilterString(true),
            "All Images (*.fka;*.fa;*.fkb)|*.fka;*.fa;*.fkb|Fake A (*.fka;*.fa)|*.fka;*.fa|Fake B (*.fkb)|*.fkb");
  // The last registered format cannot save, yet the separator stays.
  EXPECT_EQ(BuildFilterString(false), "Fake A (*.fka;*.fa)|*.fka;*.fa|");

  // Indexes start at 1 and count the combined entry. When opening, All Images is 1 and Fake A is
  // 2, so x.fa gives 2. When saving, Fake B is left out and Fake A stands alone at 1. A name no
  // listed format claims gives -1.
  struct Case {
    const char* Name;
    bool ForOpening;
    int32_t Index;
  } cases[] = {
      {"x.fa", true, 2}, {"x.fkb", true, 3}, {"x.fka", false, 1}, {"x.fkb", false, -1}, {"x.zz", true, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterIndexForFileName(c.Name, c.ForOpening), c.Index) << c.Name;
}

// ---------------------------------------------------------------------------
// Load sequence

TEST_F(RegistryTest, LoadSequences) {
  AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  WriteFile(Path("three.fka"), FakeFile("AAAA", {10, 20, 30}));

  TDynImageDataArray images;
  ASSERT_TRUE(LoadImagesFromFile(Path("three.fka"), images));
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[2].Bits[0], 30);
  // LoadData stored this item as FakeCount; the lookup ignores case.
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("fakecount")), 3);

  // Unrecognised content: false, and the array is left as it was.
  WriteFile(Path("junk.fka"), "junk");
  EXPECT_FALSE(LoadImagesFromFile(Path("junk.fka"), images));
  EXPECT_EQ(images.size(), 3u);

  // The value 99 occurs in no file here, so finding it after the failed load shows that the
  // caller's image was left alone.
  TImageData single = MakeGray(99);
  EXPECT_FALSE(LoadImageFromFile(Path("junk.fka"), single));
  EXPECT_EQ(single.Bits[0], 99);
  ASSERT_TRUE(LoadImageFromFile(Path("three.fka"), single));
  EXPECT_EQ(single.Bits[0], 10);
  EXPECT_EQ(std::get<int64_t>(GlobalMetadata().GetMetaItem("FakeCount")), 1);  // first level only

  TMemoryStream s;
  s.LoadFromFile(Path("three.fka"));
  // The array still holds the three images from the file load, so a size of 3 afterwards shows
  // that loading replaces the contents and does not append.
  ASSERT_TRUE(LoadImagesFromStream(s, images));
  EXPECT_EQ(images.size(), 3u);
  // The previous load consumed the stream, and loads start at the current position, so it has to
  // be rewound.
  s.SetPosition(0);
  ASSERT_TRUE(LoadImageFromStream(s, single));
  EXPECT_EQ(single.Bits[0], 10);

  FreeImage(single);
  FreeImagesInArray(images);
}

TEST_F(RegistryTest, StreamAtItsEndIsAnError) {
  AddFake("Fake A", "*.fka", CanLoad, "AAAA");
  TMemoryStream s(std::vector<uint8_t>{'A', 'A', 'A', 'A', 0});
  // With no bytes left, the load raises an error, whereas unrecognised content merely returns
  // false.
  s.Seek(0, soEnd);
  TImageData img;
  InitImage(img);
  TDynImageDataArray images;
  // The single-image and array entry points must raise the same text, so both run through one set
  // of checks.
  for (int variant = 0; variant < 2; ++variant) {
    try {
      if (variant == 0)
        LoadImageFromStream(s, img);
      else
        LoadImagesFromStream(s, images);
      FAIL() << "no error raised";
    } catch (const EImagingError& e) {
      EXPECT_STREQ(e.what(), "Input stream has no data. Check Position property.");
    }
  }
}

TEST_F(RegistryTest, LoadFailuresAreWrappedInANewError) {
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad, "AAAA");
  const std::string bad = Path("bad.fka");
  WriteFile(bad, "not it");
  TDynImageDataArray images;
  images.push_back(MakeGray(1));
  try {
    // Calling the format directly skips detection, so its own content check fails. That inner
    // message is then embedded in the outer one, which is why the file name appears twice.
    a->LoadFromFile(bad, images);
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_EQ(std::string(e.what()), "Error while loading images from file \"" + bad +
                                         "\" (file format: fka). Exception Message: File \"" + bad +
                                         "\" is not valid image in \"Fake A\" format.");
  }
  // The image put in beforehand is gone: once a load has begun, failure leaves the array empty.
  EXPECT_TRUE(images.empty());

  TMemoryStream s(std::vector<uint8_t>{'n', 'o', 'p', 'e'});
  // The error text identifies a stream by its address, so the expected string is built with the
  // same %p formatting.
  const std::string addr = FormatStr("%p", static_cast<void*>(&s));
  try {
    a->LoadFromStream(s, images);
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_EQ(std::string(e.what()), "Error while loading images from stream " + addr +
                                         " (file format: fka). Exception Message: Stream " + addr +
                                         " does not contain valid image in \"Fake A\" format.");
  }

  // The decoder's own exception is replaced by a plain engine error.
  a->ThrowOnLoad = true;
  WriteFile(Path("good.fka"), FakeFile("AAAA", {1}));
  // The EFakeError handler has to come first. It derives from EImagingError, so in the other order
  // the general handler would catch it and the replacement would go unchecked.
  try {
    LoadImagesFromFile(Path("good.fka"), images);
    FAIL();
  } catch (const EFakeError&) {
    FAIL() << "the load error must be a new EImagingError";
  } catch (const EImagingError& e) {
    EXPECT_EQ(std::string(e.what()), "Error while loading images from file \"" + Path("good.fka") +
                                         "\" (file format: fka). Exception Message: broken content");
  }
  EXPECT_TRUE(images.empty());
}

TEST_F(RegistryTest, FinishLoadRefusesInvalidResults) {
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad, "AAAA");
  GlobalMetadata().SetMetaItem("Stale", int64_t(1));
  // The count byte is 0 here, so LoadData succeeds without adding an image, and the final check
  // has to turn that into false.
  WriteFile(Path("none.fka"), FakeFile("AAAA", {}));
  WriteFile(Path("two.fka"), FakeFile("AAAA", {1, 2}));
  TDynImageDataArray images;
  EXPECT_FALSE(LoadImagesFromFile(Path("none.fka"), images));  // no image at all
  EXPECT_FALSE(GlobalMetadata().HasMetaItem("Stale"));         // cleared by the load
  // From here the decoder reports success with two unusable images; the sequence must return false
  // and drop them.
  a->LoadInvalid = true;
  EXPECT_FALSE(LoadImagesFromFile(Path("two.fka"), images));
  EXPECT_TRUE(images.empty());
}

// ---------------------------------------------------------------------------
// Save sequence

TEST_F(RegistryTest, SingleImageFormatWritesNumberedFiles) {
  // Without the IsMultiImage flag, an array of several images is split over files with a
  // three-digit index from 000 inserted before the extension, so x.fka becomes x000.fka, x001.fka
  // and x002.fka.
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  TDynImageDataArray images{MakeGray(10), MakeGray(20), MakeGray(30)};
  ASSERT_TRUE(SaveImagesToFile(Path("x.fka"), images));
  EXPECT_FALSE(fs::exists(Path("x.fka")));
  EXPECT_EQ(ReadFile(Path("x000.fka")), FakeFile("AAAA", {10}));
  EXPECT_EQ(ReadFile(Path("x001.fka")), FakeFile("AAAA", {20}));
  EXPECT_EQ(ReadFile(Path("x002.fka")), FakeFile("AAAA", {30}));

  // An array of one image keeps the plain file name; numbering starts only with more than one.
  TDynImageDataArray one{images[1]};
  ASSERT_TRUE(SaveImagesToFile(Path("y.fka"), one));
  EXPECT_EQ(ReadFile(Path("y.fka")), FakeFile("AAAA", {20}));
  ASSERT_TRUE(SaveImageToFile(Path("z.fka"), images[2]));
  EXPECT_EQ(ReadFile(Path("z.fka")), FakeFile("AAAA", {30}));

  // Streams take every image one after another.
  TMemoryStream s;
  ASSERT_TRUE(SaveImagesToStream("fka", s, images));
  EXPECT_EQ(std::string(s.Data().begin(), s.Data().end()),
            FakeFile("AAAA", {10}) + FakeFile("AAAA", {20}) + FakeFile("AAAA", {30}));
  TMemoryStream s1;
  ASSERT_TRUE(SaveImageToStream("fka", s1, images[0]));
  // Four signature bytes, one count byte and one gray value.
  EXPECT_EQ(s1.Size(), 6);

  // Nothing claims the name, or an image is invalid: nothing is written.
  EXPECT_FALSE(SaveImagesToFile(Path("x.zzz"), images));
  TDynImageDataArray withInvalid{images[0], TImageData{}};
  // One invalid element refuses the whole save before the first file is created, even though the
  // first image is valid.
  EXPECT_FALSE(SaveImagesToFile(Path("w.fka"), withInvalid));
  EXPECT_FALSE(fs::exists(Path("w000.fka")));
  // Removing CanSave from the registered format takes effect at once, because features are read at
  // the time of the save.
  a->Features = CanLoad;
  EXPECT_FALSE(SaveImagesToFile(Path("v.fka"), images));
  FreeImagesInArray(images);
}

TEST_F(RegistryTest, MultiImageFormatIndexSelection) {
  // With IsMultiImage set, one SaveData call receives the whole range, so a single file holds
  // every image.
  TFakeFormat* m = AddFake("Fake M", "*.fkm", CanLoad | CanSave | IsMultiImage, "MMMM");
  TDynImageDataArray images{MakeGray(10), MakeGray(20), MakeGray(30)};
  TMemoryStream dummy;

  // An index of -1 selects the whole array, 0 to 2, and is adjusted to 0. An index inside the
  // array selects just that image. One past the end or beyond, such as 3 or 7 with three images,
  // falls back to image 0.
  struct Case {
    int32_t Index, Adjusted, First, Last;
  } cases[] = {{7, 0, 0, 0}, {3, 0, 0, 0}, {-1, 0, 0, 2}, {1, 1, 1, 1}, {2, 2, 2, 2}};
  for (const Case& c : cases) {
    // PrepareSave changes the index through its reference, so each case passes a copy.
    int32_t index = c.Index;
    ASSERT_TRUE(m->PrepareSave(&dummy, images, index)) << c.Index;
    EXPECT_EQ(index, c.Adjusted);
    EXPECT_EQ(m->FirstIndex, c.First);
    EXPECT_EQ(m->LastIndex, c.Last);
  }
  TDynImageDataArray empty;
  int32_t index = 0;
  // There is no image to fall back to in an empty array, so the save is refused.
  EXPECT_FALSE(m->PrepareSave(&dummy, empty, index));

  ASSERT_TRUE(SaveImagesToFile(Path("all.fkm"), images));
  EXPECT_EQ(ReadFile(Path("all.fkm")), FakeFile("MMMM", {10, 20, 30}));
  ASSERT_TRUE(SaveImageToFile(Path("one.fkm"), images[1]));
  EXPECT_EQ(ReadFile(Path("one.fkm")), FakeFile("MMMM", {20}));
  FreeImagesInArray(images);
}

TEST_F(RegistryTest, SaveFailuresKeepTheExceptionObject) {
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  a->ThrowOnSave = true;
  TImageData img = MakeGray(5);
  // Only EFakeError is caught here. If saving raised a new EImagingError, as loading does, it
  // would escape and fail the test; the context is instead added to the message of the original
  // exception type.
  try {
    SaveImageToFile(Path("x.fka"), img);
    FAIL();
  } catch (const EFakeError& e) {
    EXPECT_EQ(std::string(e.what()), "Error while saving images to file \"" + Path("x.fka") +
                                         "\" (file format: fka). Exception Message: disk on fire");
  }
  TMemoryStream s;
  const std::string addr = FormatStr("%p", static_cast<void*>(&s));
  try {
    SaveImageToStream("fka", s, img);
    FAIL();
  } catch (const EFakeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error while saving images to stream " + addr + " (file format: fka). Exception Message: disk on fire");
  }
  FreeImage(img);
}

TEST_F(RegistryTest, MakeCompatibleSharesSupportedImages) {
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  a->SupportedFormats.set(ifGray8);
  TImageData img = MakeGray(7);
  TCompatibleImage compatible;
  // Starts as true so that a false afterwards can only come from MakeCompatible.
  compatible.Owned = true;
  ASSERT_TRUE(a->MakeCompatible(img, compatible));
  EXPECT_FALSE(compatible.Owned);
  // The same pixel pointer means that nothing was converted. The pixels still belong to img, so
  // Owned is false and only img is freed.
  EXPECT_EQ(compatible.Image.Bits, img.Bits);
  // A format that converts nothing cannot make an unsupported image fit.
  a->SupportedFormats.reset();
  // On failure the output is reset to no pixels and not owned, even though the previous call had
  // filled it, so a caller has nothing to release.
  EXPECT_FALSE(a->MakeCompatible(img, compatible));
  EXPECT_FALSE(compatible.Owned);
  EXPECT_EQ(compatible.Image.Bits, nullptr);
  FreeImage(img);
}

// ---------------------------------------------------------------------------
// Containers on the registry

TEST_F(RegistryTest, ContainerLoadsAndSaves) {
  TFakeFormat* a = AddFake("Fake A", "*.fka", CanLoad | CanSave, "AAAA");
  WriteFile(Path("three.fka"), FakeFile("AAAA", {10, 20, 30}));
  WriteFile(Path("junk.fka"), "junk");

  TMultiImage m;
  int sizeEvents = 0;
  // Counts the notifications, so that a load which first creates an image and then fills it is
  // seen to report one size change and not two.
  m.OnDataSizeChanged = [&](TBaseImage*) { ++sizeEvents; };
  m.LoadFromFile(Path("three.fka"));
  EXPECT_EQ(m.ImageCount(), 1);  // made one image first, loaded the first picture into it
  EXPECT_EQ(m.Bits()[0], 10);
  EXPECT_EQ(sizeEvents, 1);

  m.LoadAllFromFile(Path("three.fka"));
  ASSERT_EQ(m.ImageCount(), 3);
  EXPECT_EQ(m.ActiveIndex(), 0);
  EXPECT_EQ(m.Image(2).Bits[0], 30);

  // Nothing claims the file: the images stay, image 0 is selected.
  m.SetActiveIndex(2);
  // The content decides here, not the name: the .fka mask fits, but the signature does not.
  m.LoadAllFromFile(Path("junk.fka"));
  EXPECT_EQ(m.ImageCount(), 3);
  EXPECT_EQ(m.ActiveIndex(), 0);
  m.LoadFromFile(Path("junk.fka"));
  // Image 0 still has its old value, so a single load that recognises nothing leaves the current
  // image intact.
  EXPECT_EQ(m.Bits()[0], 10);

  TMemoryStream s;
  s.LoadFromFile(Path("three.fka"));
  m.LoadAllFromStream(s);
  EXPECT_EQ(m.ImageCount(), 3);

  // Saving: the whole array, numbered files for a single-image format.
  EXPECT_TRUE(m.SaveAllToFile(Path("out.fka")));
  EXPECT_TRUE(fs::exists(Path("out002.fka")));
  EXPECT_FALSE(m.SaveAllToFile(Path("out.zzz")));
  TMemoryStream out;
  EXPECT_TRUE(m.SaveAllToStream("fka", out));
  // Three images written one after another at 6 bytes each.
  EXPECT_EQ(out.Size(), 18);
  // SaveToFile and SaveToStream write the active image only, so the file must hold 20, the value
  // of image 1.
  m.SetActiveIndex(1);
  m.SaveToFile(Path("single.fka"));
  EXPECT_EQ(ReadFile(Path("single.fka")), FakeFile("AAAA", {20}));
  TMemoryStream out1;
  m.SaveToStream("fka", out1);
  EXPECT_EQ(out1.Size(), 6);

  // A claimed file whose load fails leaves the container empty.
  a->ThrowOnLoad = true;
  // This differs from the junk file above: once a format has accepted the content, the old images
  // are gone before decoding fails.
  EXPECT_THROW(m.LoadAllFromFile(Path("three.fka")), EImagingError);
  EXPECT_EQ(m.ImageCount(), 0);
  EXPECT_EQ(m.ActiveIndex(), -1);
  EXPECT_EQ(m.CurrentData(), nullptr);

  // Saving an empty container does nothing.
  EXPECT_FALSE(m.SaveAllToFile(Path("empty.fka")));
  m.SaveToFile(Path("empty.fka"));
  EXPECT_FALSE(fs::exists(Path("empty.fka")));

  TSingleImage single;
  // The flag is still set from the failure case above and has to be cleared for the first load to
  // succeed.
  a->ThrowOnLoad = false;
  single.LoadFromFile(Path("three.fka"));
  EXPECT_EQ(single.Width(), 2);
  a->ThrowOnLoad = true;
  EXPECT_THROW(single.LoadFromFile(Path("three.fka")), EImagingError);
  // The image loaded before is not kept after the failed load.
  EXPECT_FALSE(single.Valid());
}

// ---------------------------------------------------------------------------
// Options

TEST(FileFormatOptions, ValidationAndUnknownIds) {
  // Saves the current option values so that the changes below can be undone with PopOptions;
  // returning early would leave them in force for later tests.
  ASSERT_TRUE(PushOptions());
  // Ok is the result of SetOption and Stored is what GetOption returns afterwards. An accepted
  // value may still be altered: the color reduction mask is clamped to 0 to 255, so 300 becomes
  // 255 and -4 becomes 0. Unknown ids fail and read back as InvalidOption.
  struct Case {
    int32_t Id, Value;
    bool Ok;
    int32_t Stored;
  } cases[] = {
      {ImagingColorReductionMask, 300, true, 255},
      {ImagingColorReductionMask, -4, true, 0},
      {ImagingColorReductionMask, 17, true, 17},
      {ImagingLoadOverrideFormat, ifGray8, true, ifGray8},
      {ImagingLoadOverrideFormat, 3, true, ifUnknown},  // no descriptor
      {ImagingSaveOverrideFormat, 999, true, ifUnknown},
      {ImagingSaveOverrideFormat, ifA8R8G8B8, true, ifA8R8G8B8},
      {ImagingBinaryThreshold, 999, true, 999},  // the conversion clamps it when it reads it
      {7777, 1, false, InvalidOption},
      {-1, 1, false, InvalidOption},
      {1 << 30, 1, false, InvalidOption},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetOption(c.Id, c.Value), c.Ok) << c.Id;
    EXPECT_EQ(GetOption(c.Id), c.Stored) << c.Id;
  }
  // Depends on the row order above, as the last row for this option stored ifA8R8G8B8.
  EXPECT_EQ(SaveOverrideFormat, ifA8R8G8B8);  // the variable itself changed
  ASSERT_TRUE(PopOptions());
  // These are the values in force before the push, so the checks rely on other tests having undone
  // their option changes.
  EXPECT_EQ(GetOption(ImagingColorReductionMask), 255);
  EXPECT_EQ(GetOption(ImagingLoadOverrideFormat), ifUnknown);
  EXPECT_EQ(GetOption(ImagingSaveOverrideFormat), ifUnknown);
  EXPECT_EQ(GetOption(ImagingBinaryThreshold), 128);
}

TEST(FileFormatOptions, RegisterGrowsTheTable) {
  // Static because the option table keeps a pointer to the variable, not a copy, and that entry
  // remains after this test returns.
  static int32_t farOption = 5;
  EXPECT_FALSE(RegisterOption(-3, &farOption));
  EXPECT_FALSE(RegisterOption(3, nullptr));
  ASSERT_TRUE(RegisterOption(1000, &farOption));
  EXPECT_EQ(GetOption(1000), 5);
  // A registered option without a rule of its own takes the value unchanged, negative or not.
  EXPECT_TRUE(SetOption(1000, -12));
  EXPECT_EQ(farOption, -12);
}

TEST(FileFormatOptions, StackHoldsEightLevels) {
  const int32_t before = GetOption(ImagingBinaryThreshold);
  // Each push saves the value before it is overwritten with i. After eight rounds the stack holds
  // the starting value and then 0 to 6, while 7 is current, so the pops must show 7 down to 0 and
  // end at the starting value.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(PushOptions()) << i;
    SetOption(ImagingBinaryThreshold, i);
  }
  // The ninth push is refused without touching the stack; otherwise the countdown below would be
  // off by one.
  EXPECT_FALSE(PushOptions());
  for (int i = 7; i >= 0; --i) {
    EXPECT_EQ(GetOption(ImagingBinaryThreshold), i);
    ASSERT_TRUE(PopOptions());
  }
  EXPECT_FALSE(PopOptions());
  EXPECT_EQ(GetOption(ImagingBinaryThreshold), before);
}

// ---------------------------------------------------------------------------
// Metadata

TEST(FileFormatMetadata, KeysAndLists) {
  TMetadata m;
  m.SetMetaItem("Gamma", 2.2);
  m.SetMetaItem("Frame", int64_t(40), 3);
  m.SetMetaItem("frame", int64_t(50), 3);  // same key, other case: replaced
  // Items for saving live in a separate set, so the same name can hold a number in one and a
  // string in the other.
  m.SetMetaItemForSaving("Gamma", std::string("x"));
  EXPECT_EQ(m.MetaItems().size(), 2u);
  // An image index becomes part of the key as a suffix, which makes Frame with index 3 a different
  // item from Frame without one.
  EXPECT_EQ(m.MetaItems().count("Frame/3"), 1u);
  EXPECT_EQ(std::get<int64_t>(m.GetMetaItem("FRAME", 3)), 50);
  // Asking without an index does not fall back to the item stored for image 3.
  EXPECT_TRUE(MetaIsNull(m.GetMetaItem("Frame")));
  EXPECT_DOUBLE_EQ(std::get<double>(m.GetMetaItem("gamma")), 2.2);
  EXPECT_EQ(std::get<std::string>(m.GetMetaItemForSaving("GAMMA")), "x");
  EXPECT_TRUE(m.HasMetaItemForSaving("gamma"));
  EXPECT_FALSE(m.HasMetaItemForSaving("gamma", 1));
  // Clears only the loaded items; those meant for saving need their own call.
  m.ClearMetaItems();
  EXPECT_TRUE(m.MetaItems().empty());
  EXPECT_TRUE(m.HasMetaItemForSaving("Gamma"));
  m.ClearMetaItemsForSaving();
  EXPECT_FALSE(m.HasMetaItemForSaving("Gamma"));
}

TEST(FileFormatMetadata, PhysicalPixelSize) {
  TMetadata m;
  double x = 0, y = 0;
  EXPECT_FALSE(m.GetPhysicalPixelSize(ruDpi, x, y));
  // On failure both outputs are overwritten with -1, so a caller's earlier values do not survive.
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);

  // The item holds the pixel size in micrometres. An inch is 25400 micrometres, so 254 gives 25400
  // / 254 = 100 dots per inch. With no Y item present, Y takes the X value.
  m.SetMetaItem(SMetaPhysicalPixelSizeX, 254.0);
  ASSERT_TRUE(m.GetPhysicalPixelSize(ruDpi, x, y));
  EXPECT_DOUBLE_EQ(x, 100);
  EXPECT_DOUBLE_EQ(y, 100);
  ASSERT_TRUE(m.GetPhysicalPixelSize(ruSizeInMicroMeters, x, y));
  EXPECT_DOUBLE_EQ(y, 254);

  // A centimetre is 10000 micrometres, so 100 and 50 dots per centimetre are stored as sizes 100
  // and 200. The flag selects the set for saving and 2 is the image index.
  m.SetPhysicalPixelSize(ruDpcm, 100, 50, true, 2);
  EXPECT_DOUBLE_EQ(std::get<double>(m.GetMetaItemForSaving(SMetaPhysicalPixelSizeX, 2)), 100);
  EXPECT_DOUBLE_EQ(std::get<double>(m.GetMetaItemForSaving(SMetaPhysicalPixelSizeY, 2)), 200);
  // Converts back through metres: 1000000 / 100 = 10000 and 1000000 / 200 = 5000 dots.
  ASSERT_TRUE(m.GetPhysicalPixelSize(ruDpm, x, y, true, 2));
  EXPECT_DOUBLE_EQ(x, 10000);
  EXPECT_DOUBLE_EQ(y, 5000);
  EXPECT_FALSE(m.GetPhysicalPixelSize(ruDpm, x, y, true, 0));
}

// ---------------------------------------------------------------------------
// I/O tables and the buffered stream

// A stream whose underlying operations can be made to fail.
class TFailingStream : public TMemoryStream {
 public:
  // Failures show up as return values, -1 for read and seek and 0 bytes for write, and it is up to
  // the buffered stream to turn them into exceptions. The flags can be switched between calls.
  bool FailRead = false, FailWrite = false, FailSeek = false;
  int64_t Read(void* Buffer, int64_t Count) override { return FailRead ? -1 : TMemoryStream::Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    return FailWrite ? 0 : TMemoryStream::Write(Buffer, Count);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return FailSeek ? -1 : TMemoryStream::Seek(Offset, Origin);
  }
};

// The product alone repeats every 256 bytes, so equal offsets in two blocks would look alike.
// Adding i / 251 shifts it: byte 0 is 0 but byte 16384 is 65, which exposes data taken from the
// wrong block.
std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> v(Size);
  for (size_t i = 0; i < Size; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

TEST(BufferedStream, ReadsAcrossBlockBoundaries) {
  // Three whole blocks of 16384 bytes and a partial last one.
  const size_t size = 3 * 16384 + 123;
  TMemoryStream mem(Pattern(size));
  const std::vector<uint8_t>& data = mem.Data();
  TBufferedStream b(mem);
  EXPECT_EQ(b.Size(), int64_t(size));
  // Starts sit on, just before and just after block edges. Together with the counts they cover
  // reads inside one block, across an edge, of exactly one block and over several blocks.
  const int64_t starts[] = {0, 1, 16383, 16384, 20000, 32767, int64_t(size) - 5};
  const int64_t counts[] = {1, 2, 100, 16383, 16384, 16385, 40000};
  for (int64_t start : starts)
    for (int64_t count : counts) {
      ASSERT_EQ(b.Seek(start, soBeginning), start);
      std::vector<uint8_t> got(size_t(count), 0xEE);
      // Reads are cut at the end of the data: starting 5 bytes before it, a request for 100
      // returns 5.
      int64_t expect = std::min<int64_t>(count, int64_t(size) - start);
      ASSERT_EQ(b.Read(got.data(), count), expect) << start << "+" << count;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, data.begin() + start)) << start << "+" << count;
      EXPECT_EQ(b.Position(), start + expect);
    }
  EXPECT_EQ(b.Read(nullptr, 0), 0);
  b.Seek(0, soEnd);
  uint8_t byte;
  EXPECT_EQ(b.Read(&byte, 1), 0);
}

TEST(BufferedStream, RandomReadsWritesAndSeeksMatchAPlainModel) {
  // A fixed seed repeats the same sequence on each run, so a reported step number can be
  // reproduced.
  std::mt19937 rng(1234);
  std::vector<uint8_t> model = Pattern(40000);
  TMemoryStream mem(model);
  {
    TBufferedStream b(mem);
    int64_t pos = 0;
    for (int step = 0; step < 3000; ++step) {
      int op = int(rng() % 3);
      // About one operation in four may be larger than a block, while the rest stay below 300
      // bytes and mostly work inside the buffer.
      int64_t count = (rng() % 4 == 0) ? int64_t(rng() % 40000) : int64_t(rng() % 300);
      if (op == 0) {
        // Seeking past the end is allowed and does not change the size; reads from there return 0.
        pos = int64_t(rng() % (model.size() + 20000));  // also past the end
        ASSERT_EQ(b.Seek(pos, soBeginning), pos);
      } else if (op == 1) {
        std::vector<uint8_t> got(static_cast<size_t>(count));
        int64_t expect = pos >= int64_t(model.size()) ? 0 : std::min<int64_t>(count, int64_t(model.size()) - pos);
        ASSERT_EQ(b.Read(got.data(), count), expect) << "step " << step;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + pos)) << "step " << step;
        pos += expect;
      } else {
        std::vector<uint8_t> src(static_cast<size_t>(count));
        for (uint8_t& v : src) v = uint8_t(rng());
        ASSERT_EQ(b.Write(src.data(), count), count);
        // A write beyond the end fills the gap with zeros. With 40000 bytes, writing 10 at
        // position 41000 makes the size 41010, with 1000 zero bytes in between.
        if (pos + count > int64_t(model.size())) model.resize(size_t(pos + count), 0);
        std::copy(src.begin(), src.end(), model.begin() + pos);
        pos += count;
      }
      ASSERT_EQ(b.Position(), pos);
      // The size has to include bytes that are still buffered and have not reached mem.
      ASSERT_EQ(b.Size(), int64_t(model.size()));
    }
    // Leaves a known position for the check made after the destructor has run.
    b.Seek(-10, soEnd);
    EXPECT_EQ(b.Position(), int64_t(model.size()) - 10);
  }
  // Destruction flushed everything and left the stream at the logical position.
  EXPECT_EQ(mem.Data(), model);
  EXPECT_EQ(mem.Position(), int64_t(model.size()) - 10);
}

// A file opened for writing is read back when a small write lands in a block
// the stream has not loaded yet (after a large direct write at an odd offset).
TEST(BufferedStream, CreatedFileTakesSmallWritesAfterLargeOnes) {
  char templ[] = "/tmp/orvalis-buffered-XXXXXX";
  int fd = ::mkstemp(templ);
  // mkstemp creates and opens the file; the descriptor is closed below because TFileStream opens
  // the file again by name.
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::vector<uint8_t> big = Pattern(40000), small = Pattern(10);
  {
    // The buffered stream owns the file stream here, so leaving the scope both flushes and closes
    // the file before it is read back.
    TBufferedStream b(std::make_unique<TFileStream>(templ, fmCreate));
    // Five bytes push the large write to offset 5, so it ends at 40005, in the middle of the block
    // that starts at 32768. The last small write then needs that block's earlier bytes, which must
    // be readable from a file opened with fmCreate.
    b.Write(small.data(), 5);
    b.Write(big.data(), int64_t(big.size()));
    b.Write(small.data(), int64_t(small.size()));
  }
  TMemoryStream back;
  back.LoadFromFile(templ);
  std::vector<uint8_t> want(small.begin(), small.begin() + 5);
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), small.begin(), small.end());
  EXPECT_EQ(back.Data(), want);
  ::unlink(templ);
}

TEST(BufferedStream, ErrorTexts) {
  uint8_t buf[32] = {};
  {
    TFailingStream s;
    s.Data() = Pattern(100);
    TBufferedStream b(s);
    try {
      b.Seek(0, TSeekOrigin(7));
      FAIL();
    } catch (const EImagingError& e) {
      EXPECT_STREQ(e.what(), "TBufferedStream.Seek: invalid origin");
    }
    // Each failure is tried on the same stream: the failed read leaves nothing usable in the
    // buffer, so the next Read goes to the underlying stream again and meets the seek failure.
    s.FailRead = true;
    try {
      b.Read(buf, 4);
      FAIL();
    } catch (const EImagingError& e) {
      EXPECT_STREQ(e.what(), "TBufferedStream.ReadBuffer: read failed");
    }
    s.FailRead = false;
    s.FailSeek = true;
    try {
      b.Read(buf, 4);
      FAIL();
    } catch (const EImagingError& e) {
      EXPECT_STREQ(e.what(), "TBufferedStream.ReadBuffer: seek failed");
    }
    s.FailSeek = false;
  }
  TFailingStream s;
  TBufferedStream b(s);
  // Four bytes only fill the buffer, so an underlying failure does not surface until Flush.
  b.Write(buf, 4);
  s.FailWrite = true;
  try {
    b.Flush();
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "TBufferedStream.WriteBuffer: write failed");
  }
  s.FailWrite = false;
  s.FailSeek = true;
  try {
    // The earlier failed flush kept the bytes pending; otherwise there would be nothing to write
    // and no seek to fail.
    b.Flush();
    FAIL();
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "TBufferedStream.WriteBuffer: seek failed");
  }
  // The four bytes are still unwritten, and b is destroyed before s and flushes as it goes, so the
  // stream has to work again by then.
  s.FailSeek = false;
}

TEST(IOTables, MemoryTableClipsAndNeverGrows) {
  uint8_t data[10];
  for (int i = 0; i < 10; ++i) data[i] = uint8_t(i);
  // The record describes a fixed buffer: its address, the starting position 0 and the size 10.
  TMemoryIORec rec{data, 0, 10};
  TIOHandle h = MemoryIO.Open(&rec, omReadWrite);
  uint8_t buf[20] = {};
  EXPECT_EQ(MemoryIO.Read(h, buf, 20), 10);
  EXPECT_EQ(buf[9], 9);
  EXPECT_TRUE(MemoryIO.Eof(h));
  EXPECT_EQ(MemoryIO.Read(h, buf, 1), 0);
  EXPECT_EQ(MemoryIO.Seek(h, -3, soEnd), 7);
  const uint8_t w[5] = {50, 51, 52, 53, 54};
  // Only positions 7, 8 and 9 remain, so 3 of the 5 bytes are written and the last one stored is
  // 52.
  EXPECT_EQ(MemoryIO.Write(h, w, 5), 3);
  EXPECT_EQ(data[7], 50);
  EXPECT_EQ(data[9], 52);
  EXPECT_EQ(MemoryIO.Tell(h), 10);
  // The position may move past the end, to 10 + 5 = 15, but reads and writes there transfer
  // nothing.
  EXPECT_EQ(MemoryIO.Seek(h, 5, soCurrent), 15);
  EXPECT_EQ(MemoryIO.Read(h, buf, 1), 0);
  EXPECT_EQ(MemoryIO.Write(h, w, 1), 0);
  EXPECT_EQ(GetInputSize(MemoryIO, h), 10);
  // Measuring the size puts the position back, even one that lies beyond the end.
  EXPECT_EQ(MemoryIO.Tell(h), 15);
  MemoryIO.Close(h);
}

TEST(IOTables, FileAndStreamTables) {
  const std::string dir = MakeTempDir();
  const std::string name = dir + "/f.bin";
  // A failed open is reported as a null handle, not as an exception.
  EXPECT_EQ(FileIO.Open((dir + "/missing").c_str(), omReadOnly), nullptr);

  std::vector<uint8_t> data = Pattern(50000);
  TIOHandle h = FileIO.Open(name.c_str(), omCreate);
  ASSERT_NE(h, nullptr);
  // A short write followed by a long one at offset 3 sends both buffered and larger-than-block
  // data through the table; the contents are compared only after Close has flushed them.
  EXPECT_EQ(FileIO.Write(h, data.data(), 3), 3);
  EXPECT_EQ(FileIO.Write(h, data.data() + 3, 49997), 49997);
  FileIO.Close(h);
  EXPECT_EQ(ReadFile(name), std::string(data.begin(), data.end()));

  h = FileIO.Open(name.c_str(), omReadWrite);
  ASSERT_NE(h, nullptr);
  // Opening for reading and writing keeps the existing contents, unlike omCreate.
  EXPECT_EQ(GetInputSize(FileIO, h), 50000);
  EXPECT_EQ(FileIO.Seek(h, 16380, soBeginning), 16380);
  const uint8_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  FileIO.Write(h, w, 8);  // straddles a block boundary
  // Starts 2 bytes before the end, so a request for 4 returns 2 and the handle is then at its end.
  FileIO.Seek(h, -2, soEnd);
  uint8_t tail[4] = {};
  EXPECT_EQ(FileIO.Read(h, tail, 4), 2);
  EXPECT_TRUE(FileIO.Eof(h));
  FileIO.Close(h);
  // Applies the same 8 bytes to the model at offsets 16380 to 16387, either side of 16384, so the
  // full comparison also catches damage to neighbouring bytes.
  std::copy(w, w + 8, data.begin() + 16380);
  EXPECT_EQ(ReadFile(name), std::string(data.begin(), data.end()));

  TMemoryStream s(Pattern(10));
  s.SetPosition(4);
  TIOHandle sh = StreamIO.Open(&s, omReadOnly);
  EXPECT_EQ(StreamIO.Tell(sh), 4);  // where the caller left it
  // The size covers the whole stream, not the 6 bytes left after position 4.
  EXPECT_EQ(GetInputSize(StreamIO, sh), 10);
  EXPECT_EQ(StreamIO.Tell(sh), 4);
  StreamIO.Close(sh);
  fs::remove_all(dir);
}

}  // namespace
