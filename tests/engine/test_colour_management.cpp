// The colour module against LittleCMS itself: the 8-bit matrix-shaper path,
// 16-bit and float pictures at their own depth, palettes, gray, and what a
// damaged or contradicting profile does.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/colour_management.h"
#include "engine/image_data.h"

namespace {

std::string Save(cmsHPROFILE P) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(P, nullptr, &n);
  std::string s(n, '\0');
  cmsSaveProfileToMem(P, s.data(), &n);
  cmsCloseProfile(P);
  return s;
}

std::string Rgb(double Gamma, cmsCIExyYTRIPLE Primaries) {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsToneCurve* c = cmsBuildGamma(nullptr, Gamma);
  cmsToneCurve* curves[3] = {c, c, c};
  const std::string s = Save(cmsCreateRGBProfile(&white, &Primaries, curves));
  cmsFreeToneCurve(c);
  return s;
}

const cmsCIExyYTRIPLE AdobePrimaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
const cmsCIExyYTRIPLE P3Primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};

// lcms's own relative colorimetric transform with black point compensation.
void Reference(const std::string& From, const std::string& To, cmsUInt32Number Format, const void* In, void* Out,
               size_t Pixels) {
  cmsHPROFILE a = cmsOpenProfileFromMem(From.data(), cmsUInt32Number(From.size()));
  cmsHPROFILE b = To.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(To.data(), cmsUInt32Number(To.size()));
  cmsHTRANSFORM t = cmsCreateTransform(a, Format, b, Format, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA);
  ASSERT_NE(t, nullptr);
  cmsDoTransform(t, In, Out, cmsUInt32Number(Pixels));
  cmsDeleteTransform(t);
  cmsCloseProfile(a);
  cmsCloseProfile(b);
}

TEST(ColourManagement, EightBitRowsMatchLittleCmsOverTheColourCube) {
  // Every fifth level of each channel: 52^3 colours, 24- and 32-bit rows,
  // to sRGB and to another matrix display; one curve for all channels, and
  // a curve of its own for each.
  const std::string p3 = Rgb(1.8, P3Primaries);
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsToneCurve* g[3] = {cmsBuildGamma(nullptr, 2.2), cmsBuildGamma(nullptr, 1.8), cmsBuildGamma(nullptr, 2.4)};
  const std::string mixed = Save(cmsCreateRGBProfile(&white, &AdobePrimaries, g));
  for (cmsToneCurve* c : g) cmsFreeToneCurve(c);
  for (const std::string& adobe : {Rgb(2.2, AdobePrimaries), mixed})
  for (const std::string* target : {static_cast<const std::string*>(nullptr), &p3})
    for (TImageFormat format : {ifR8G8B8, ifA8R8G8B8}) {
      const int bpp = format == ifR8G8B8 ? 3 : 4;
      TImageData img;
      InitImage(img);
      ASSERT_TRUE(NewImage(52 * 52, 52, format, img));
      for (int i = 0; i < 52 * 52 * 52; ++i) {
        uint8_t* p = img.Bits + size_t(i) * size_t(bpp);
        p[0] = uint8_t(i % 52 * 5), p[1] = uint8_t(i / 52 % 52 * 5), p[2] = uint8_t(i / 2704 * 5);
        if (bpp == 4) p[3] = uint8_t(i);
      }
      std::vector<uint8_t> want(size_t(img.Size));
      Reference(adobe, target ? *target : "", bpp == 3 ? TYPE_BGR_8 : TYPE_BGRA_8, img.Bits, want.data(),
                size_t(52 * 52 * 52));
      TPictureMetadata meta;
      meta.Icc = adobe;
      TColourTarget to;
      if (target) to.Icc = *target;
      std::string warning;
      ASSERT_TRUE(ManageImage(img, meta, to, warning));
      EXPECT_TRUE(warning.empty());
      int worst = 0;
      for (int32_t i = 0; i < img.Size; ++i) worst = std::max(worst, std::abs(int(img.Bits[i]) - int(want[size_t(i)])));
      EXPECT_LE(worst, 1) << bpp << (target ? " to P3" : " to sRGB");
      FreeImage(img);
    }
}

TEST(ColourManagement, DeepAndIndexedPicturesKeepTheirDepth) {
  const std::string adobe = Rgb(2.2, AdobePrimaries);
  TPictureMetadata meta;
  meta.Icc = adobe;
  // 16-bit B, G, R, A.
  {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(64, 1, ifA16R16G16B16, img));
    auto* w = reinterpret_cast<uint16_t*>(img.Bits);
    for (int i = 0; i < 256; ++i) w[i] = uint16_t(i * 257 + i * 31);
    std::vector<uint16_t> want(256);
    Reference(adobe, "", TYPE_BGRA_16, img.Bits, want.data(), 64);
    std::string warning;
    ASSERT_TRUE(ManageImage(img, meta, TColourTarget{}, warning));
    EXPECT_EQ(img.Format, ifA16R16G16B16);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(w[i], want[size_t(i)], 1) << i;
    FreeImage(img);
  }
  // Float R, G, B, A.
  {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(16, 1, ifA32B32G32R32F, img));
    auto* f = reinterpret_cast<float*>(img.Bits);
    for (int i = 0; i < 64; ++i) f[i] = float(i % 17) / 16.0f;
    std::vector<float> want(64);
    Reference(adobe, "", TYPE_RGBA_FLT, img.Bits, want.data(), 16);
    std::string warning;
    ASSERT_TRUE(ManageImage(img, meta, TColourTarget{}, warning));
    EXPECT_EQ(img.Format, ifA32B32G32R32F);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(f[i], want[size_t(i)], 1e-3) << i;  // a quarter of an 8-bit level
    FreeImage(img);
  }
  // A palette picture: only the palette changes.
  {
    TImageData img;
    InitImage(img);
    ASSERT_TRUE(NewImage(4, 4, ifIndex8, img));
    for (int i = 0; i < 256; ++i) img.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
    std::vector<TPixel32> want(256);
    Reference(adobe, "", TYPE_BGRA_8, img.Palette, want.data(), 256);
    std::memset(img.Bits, 7, 16);
    std::string warning;
    ASSERT_TRUE(ManageImage(img, meta, TColourTarget{}, warning));
    for (int i = 0; i < 256; ++i) EXPECT_EQ(img.Palette[i].Color, want[size_t(i)].Color) << i;
    EXPECT_EQ(img.Bits[5], 7);
    FreeImage(img);
  }
}

TEST(ColourManagement, WhatIsLeftAloneAndWhy) {
  const std::string adobe = Rgb(2.2, AdobePrimaries);
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(NewImage(4, 4, ifR8G8B8, img));
  std::memset(img.Bits, 100, size_t(img.Size));
  std::string warning;
  // Untagged and sRGB pictures stay as they are.
  TPictureMetadata none;
  EXPECT_FALSE(ManageImage(img, none, TColourTarget{}, warning));
  TPictureMetadata srgb;
  srgb.Icc = SrgbProfile();
  EXPECT_FALSE(ManageImage(img, srgb, TColourTarget{}, warning));
  EXPECT_FALSE(IsNonSrgb(srgb));
  EXPECT_TRUE(warning.empty());
  // A damaged profile and a Lab profile on colour pixels: a warning each.
  TPictureMetadata broken;
  broken.Icc = adobe;
  std::memset(broken.Icc.data() + 128, 0xEE, 40);
  EXPECT_FALSE(ManageImage(img, broken, TColourTarget{}, warning));
  EXPECT_NE(warning.find("damaged"), std::string::npos) << warning;
  EXPECT_EQ(DescribeColour(broken), "damaged profile (ignored)");
  warning.clear();
  TPictureMetadata lab;
  lab.Icc = Save(cmsCreateLab4Profile(nullptr));
  EXPECT_FALSE(ManageImage(img, lab, TColourTarget{}, warning));
  EXPECT_NE(warning.find("does not fit"), std::string::npos) << warning;
  EXPECT_EQ(img.Bits[0], 100);
  // A gray profile on gray samples a reader widened to colour: the gray
  // curve on all three channels, the picture stays neutral.
  TPictureMetadata gray;
  cmsToneCurve* c = cmsBuildGamma(nullptr, 1.0);
  gray.Icc = Save(cmsCreateGrayProfile(cmsD50_xyY(), c));
  cmsFreeToneCurve(c);
  warning.clear();
  EXPECT_TRUE(ManageImage(img, gray, TColourTarget{}, warning)) << warning;
  EXPECT_NEAR(img.Bits[0], 170, 2);  // linear 100/255 in sRGB's curve
  EXPECT_NEAR(img.Bits[0], img.Bits[1], 1);
  EXPECT_NEAR(img.Bits[1], img.Bits[2], 1);
  // Descriptions without a profile.
  TPictureMetadata cicp;
  cicp.Colour.HasCicp = true;
  cicp.Colour.Primaries = 12;
  cicp.Colour.Transfer = 13;
  EXPECT_TRUE(IsNonSrgb(cicp));
  EXPECT_EQ(DescribeColour(cicp), "Display P3 (cICP transfer 13)");
  cicp.Colour.Transfer = 16;  // PQ: not a curve a profile can hold here
  warning.clear();
  EXPECT_FALSE(ManageImage(img, cicp, TColourTarget{}, warning));
  EXPECT_NE(warning.find("not supported"), std::string::npos);
  EXPECT_EQ(DescribeColour(TPictureMetadata{}), "none");
  TColourDescription back;
  TColourDescription d;
  d.HasGamma = true;
  d.Gamma = 0.45455;
  ASSERT_TRUE(DecodeColourDescription(EncodeColourDescription(d), back));
  EXPECT_TRUE(back.HasGamma);
  EXPECT_NEAR(back.Gamma, 0.45455, 1e-9);
  FreeImage(img);
}

}  // namespace
