// Pictures too large to hold whole (a gigapixel scan, a stitched panorama):
// the file is decoded once, row by row, into a pyramid of 256x256 tiles,
// level k holding the picture at 1/2^k. Every tile is packed (zstd) into an
// unnamed temporary file; the viewer unpacks the tiles it draws into a
// cache of bounded size. A JPEG's reduced levels come first from a decode
// at 1/8 (its DCT scaling), so a preview shows long before the full level
// is done; PNG and TIFF fill all levels in the one pass, top to bottom.
// Qt-free: the window draws what Draw() paints.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

inline constexpr int32_t TileSize = 256;
inline constexpr size_t TileBytes = size_t(TileSize) * TileSize * 4;  // B, G, R, A

// What a header says, read without decoding any pixel.
struct TTiledProbe {
  std::string Format;  // "JPEG", "PNG", "TIFF"
  int32_t Width = 0, Height = 0;
  bool HasAlpha = false;
  uint16_t Orientation = 1;  // a JPEG's Exif orientation tag: shown turned by it
  std::string Icc;           // the embedded colour profile, empty when none
  int64_t Pixels() const { return int64_t(Width) * Height; }
};
// True for a JPEG, PNG or TIFF whose header reads and whose size the tiled
// path can take (any height; rows up to MaxTiledWidth pixels).
bool ProbeTiledPicture(const std::string& FileName, TTiledProbe& Out);
// The widest row the builder takes: it holds a band of 256 rows per level.
inline constexpr int32_t MaxTiledWidth = 1 << 17;

// Pictures of more pixels than this are shown through the pyramid (a
// setting; 0 keeps every picture on the whole-picture path).
int64_t& TiledThresholdPixels();
// Bytes of unpacked tiles the viewer keeps (a setting).
int64_t& TileCacheBound();

struct TTileLevel {
  int32_t Width = 0, Height = 0;  // ceil(picture size / 2^Shift)
  int32_t Cols = 0, Rows = 0;
  int32_t Shift = 0;
};
std::vector<TTileLevel> TileLevelsFor(int32_t Width, int32_t Height);

// Where the builder reports each tile it has written (from several threads).
class TTileSink {
 public:
  virtual ~TTileSink() = default;
  virtual void Tile(int32_t Level, int32_t Col, int32_t Row, uint64_t Offset, uint32_t Size) = 0;
  // True when nobody wants the rest any more.
  virtual bool Stopped() const { return false; }
};

// Decodes FileName (whose header gave Probe) into StoreFd's tiles. Returns
// an empty text when done, else what went wrong in the user's words.
std::string BuildTilePyramid(const std::string& FileName, const TTiledProbe& Probe, int StoreFd, TTileSink& Sink);

// The viewer's side: the tile index, the store and the cache.
class TTilePyramid {
 public:
  // Starts building FileName's pyramid: in the loader process when its
  // program is there (InProcess false), else on a thread of this one.
  static std::unique_ptr<TTilePyramid> Start(const std::string& FileName, const TTiledProbe& Probe,
                                             bool InProcess = false);
  ~TTilePyramid();
  TTilePyramid(const TTilePyramid&) = delete;
  TTilePyramid& operator=(const TTilePyramid&) = delete;

  const std::string& FileName() const { return FFileName; }
  const TTiledProbe& Probe() const { return FProbe; }
  // The picture as shown (turned upright by its orientation tag); the
  // levels and tiles are as stored.
  int32_t Width() const { return Transposed() ? FProbe.Height : FProbe.Width; }
  int32_t Height() const { return Transposed() ? FProbe.Width : FProbe.Height; }
  const std::vector<TTileLevel>& Levels() const { return FLevels; }

  bool Ready(int32_t Level, int32_t Col, int32_t Row) const;
  // The tile's pixels (TileSize rows of TileSize pixels; an edge tile's
  // pixels past the level's edge are undefined), or nullptr when it is not
  // built yet or cannot be read. Valid until the next Tile() call.
  const uint8_t* Tile(int32_t Level, int32_t Col, int32_t Row);

  // Paints the picture at Scale (view pixels per picture pixel) into Dst
  // (DstW x DstH pixels, Stride bytes a row, B G R A): view pixel (x, y)
  // shows picture point ((x + 0.5 - OriginX) / Scale, (y + 0.5 - OriginY) /
  // Scale). Nearest pixel of the finest level not finer than the view
  // needs; tiles not built yet come from a coarser level; pixels left
  // without any are not written. Returns false when some tile was missing.
  bool Draw(uint8_t* Dst, int32_t DstW, int32_t DstH, size_t Stride, double Scale, double OriginX, double OriginY);

  bool Done() const { return FDone; }
  // The build's failure, empty while it runs or when it succeeded.
  std::string Error() const;
  // Share of the build done, 0..1.
  double Progress() const;
  // Unpacked tiles held now, and the most ever held.
  int64_t CacheBytes() const { return FCacheBytes; }
  int64_t PeakCacheBytes() const { return FPeakCacheBytes; }
  int64_t CacheLimit = 0;  // set from TileCacheBound() at Start

  // Called on the builder's thread whenever tiles were added or the build ended.
  std::function<void()> OnProgress;

 private:
  TTilePyramid() = default;
  struct TEntry {
    uint64_t Offset = 0;
    uint32_t Size = 0;  // 0: not built
  };
  struct TCached {
    std::vector<uint8_t> Pixels;
    std::list<size_t>::iterator Age;
  };
  class TIndexSink;
  friend class TIndexSink;
  void Record(int32_t Level, int32_t Col, int32_t Row, uint64_t Offset, uint32_t Size);
  void Finish(const std::string& Error);
  void RunHelper();
  size_t Key(int32_t Level, int32_t Col, int32_t Row) const;
  bool Transposed() const;
  void Stored(double U, double V, double& X, double& Y) const;
  bool DrawLevel(int32_t Level, uint8_t* Dst, size_t Stride, double Scale, double OriginX, double OriginY,
                 int32_t ClipLeft, int32_t ClipTop, int32_t ClipRight, int32_t ClipBottom);

  std::string FFileName;
  TTiledProbe FProbe;
  std::vector<TTileLevel> FLevels;
  std::vector<size_t> FLevelBase;  // first key of each level
  mutable std::mutex FMutex;
  std::vector<TEntry> FIndex;
  size_t FTilesBuilt = 0;
  std::atomic<bool> FDone{false};
  std::atomic<bool> FStop{false};
  std::string FError;
  int FStore = -1;
  std::mutex FHelperMutex;  // FHelper is waited for and signalled under it
  pid_t FHelper = -1;
  int FSocket = -1;
  std::thread FThread;
  // The cache (used from the drawing thread only).
  std::unordered_map<size_t, TCached> FCache;
  std::list<size_t> FAges;  // most recently used first
  std::atomic<int64_t> FCacheBytes{0};
  int64_t FPeakCacheBytes = 0;
  std::vector<uint8_t> FScratch;  // a tile read from the store
};

// The tile builder's process: orvalis-loader --tiles FD STORE-FD (started by
// TTilePyramid::Start). Returns the exit status.
int RunTileHelper(int Argc, char** Argv);
