// What one load may cost. Every decoder asks here before it allocates a
// picture, so a few hundred bytes of header cannot make the engine take
// gigabytes: the picture must stay within MaxLoadPixels, and the size a file
// declares must be reachable from the bytes it holds at its format's best
// compression.
#pragma once

#include <cstdint>
#include <string>

// The largest picture the window can show: its 32-bit ARGB copy has to fit
// the engine's 2 GiB image size. Users with bigger pictures raise it.
constexpr int64_t DefaultMaxLoadPixels = int64_t(1) << 29;

int64_t GetMaxLoadPixels();
// Pixels <= 0 restores the default.
void SetMaxLoadPixels(int64_t Pixels);

// Memory all frames (or pages) of one load may take together, counted as
// mapped (MappedBytes): four bytes per pixel of MaxLoadPixels, at most 1 GiB,
// so that the window's read-ahead of a second such file stays within reach.
// The first frame is always loaded; frames past the budget are left out and
// the load says so (LoadWarning metadata).
constexpr int64_t MaxFrameBudget = int64_t(1) << 30;
int64_t GetLoadFrameBudget();

// Throws EImagingError naming the size when Width or Height is 0: such a
// header describes no picture, whatever follows it. (Negative sizes are a
// reader's own kind of damage.)
void CheckNonEmptySize(int64_t Width, int64_t Height);
// Its text, for readers that raise errors of their own kind.
std::string EmptySizeMessage(int64_t Width, int64_t Height);
// Throws EImagingError naming the size when Width x Height is beyond
// MaxLoadPixels.
void CheckLoadPixels(int64_t Width, int64_t Height);
// Throws EImagingError naming the size when the picture needs more than
// DataBytes x UnitsPerByte units (raw bytes, blocks, ... as the format counts
// them) to be described: Units is what the header declares.
void CheckPlausibleSize(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte);
// Only the second check, for loads that never hold the whole picture.
void CheckHonestSize(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte);
// Both checks; false instead of an exception.
bool LoadSizeAcceptable(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte);

// The framework opens one of these around every load. Inside it NewImage
// refuses pictures beyond MaxLoadPixels and keeps the reason, which the
// framework reports when the load then fails.
class TLoadScope {
 public:
  TLoadScope();
  ~TLoadScope();
  TLoadScope(const TLoadScope&) = delete;
  TLoadScope& operator=(const TLoadScope&) = delete;
};

// For NewImage: true when the picture may be allocated now.
bool AdmitPicture(int64_t Width, int64_t Height);
// The reason the last refused picture of this load was refused, or "".
std::string TakeLoadRefusal();

// Metadata key of a load's warning text (image 0), e.g. a frame budget stop.
inline constexpr const char* SMetaLoadWarning = "LoadWarning";
// "N of M frames loaded: memory budget reached"
std::string FrameBudgetMessage(int64_t Loaded, int64_t Total);
