// The window's texts: the built-in English table, the per-language files next
// to the executable, and the Windows language ids the files are named after.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

// The first entries of the language table, which every file has; a file
// with fewer lines is ignored.
constexpr int LangTextCount = 22;

// Indexes into the language table.
enum TLangText : int {
  ltSelectedFile = 0,
  ltDimensions = 1,
  ltFileFormat = 2,
  ltDataFormat = 3,
  ltActiveSubimage = 4,
  ltOpenImage = 5,
  ltSaveImageCopy = 6,
  ltInsertFromClipboard = 7,
  ltCopyToClipboard = 8,
  ltBicubicFiltering = 9,
  ltActiveImage = 10,
  ltUnknown = 11,
  ltCustom = 12,
  ltLastImageLoadedIn = 13,
  ltSizeInMemory = 14,
  ltPixelFormat = 15,
  ltNoImageLoaded = 16,
  ltImageFromClipboard = 17,
  ltAllSupportedFormats = 18,
  ltPixels = 19,
  ltFormatNotSupported = 20,
  ltAnimate = 21,
  // Entries after the first 22: a file that stops before one of them leaves
  // it in English. %1, %2 ... are filled in by the window.
  ltEnlargeSmall = 22,
  ltLoading = 23,  // "Loading %1…"
  ltFileMissing = 24,
  ltBelowMinimumSize = 25,
  ltNotAPicture = 26,
  ltDamaged = 27,
  ltTooLarge = 28,         // width, height, the limit
  ltImplausibleSize = 29,  // width, height, the data's bytes
  ltOnePicture = 30,
  ltPictures = 31,       // count
  ltNotTrashed = 32,     // file name
  ltTrashQuestion = 33,  // file name
  ltPreviousSubimage = 34,
  ltNextSubimage = 35,
  ltSavedTo = 36,  // path
  ltZoom = 37,     // percent
  ltFolder = 38,
  ltColourManagement = 39,
  ltProfile = 40,  // profile name
  // The window's commands, as the shortcut sheet and the context menu name them.
  ltActClose = 41,
  ltActPreviousFile = 42,
  ltActNextFile = 43,
  ltActFirstFile = 44,
  ltActLastFile = 45,
  ltActDelete = 46,
  ltActFullScreen = 47,
  ltActLeaveFullScreen = 48,
  ltActPlayOrNext = 49,
  ltActPreviousFrame = 50,
  ltActNextFrame = 51,
  ltActZoomIn = 52,
  ltActZoomOut = 53,
  ltActZoomActual = 54,
  ltActZoomFit = 55,
  ltActKeepZoom = 56,
  ltActZoomWidth = 57,
  ltActSlideshow = 58,
  ltActShortcuts = 59,
  ltCommand = 60,
  ltKeys = 61,
  ltKeepZoomOn = 62,
  ltKeepZoomOff = 63,
  ltSlideshowRunning = 64,
  ltExposure = 65,  // "+1.5"
  ltActExposureDown = 66,
  ltActExposureUp = 67,
  ltActThumbnailStrip = 68,
  ltActThumbnailGrid = 69,
  ltWriteRotations = 70,
  ltWriteRotationsQuestion = 71,
  ltRotationWritten = 72,   // file name
  ltRotationViewOnly = 73,  // why
  ltRotationUndone = 74,
  ltNothingToUndo = 75,
  ltRotationNotUndone = 76,  // file name
  ltActRotateRight = 77,
  ltActRotateLeft = 78,
  ltActFlipHorizontal = 79,
  ltActFlipVertical = 80,
  ltActUndoRotation = 81,
  // The tiled view of huge pictures.
  ltTiledData = 82,        // level count
  ltTiledBuilding = 83,    // percent
  ltTiledReady = 84,       // seconds
  ltTiledFailed = 85,      // why
  ltTiledTooLarge = 86,    // width, height
  LangTextTotal = 87
};

const QStringList& BuiltInLangTexts();

// The Windows language id (LCID) of a locale, as GetUserDefaultLangID would
// report it on a system set to that locale: de_CH gives 2055, ja_JP 1041.
// A known language in a country without its own id gets the language's
// primary id; the C locale and unknown languages give 1033.
int WindowsLanguageId(const QLocale& Locale);

// The language file the window looks for: one of the ids it ships texts for
// (German 1031, English 1033, Russian 1049, French 1036, Spanish 1034,
// Italian 1040, Dutch 1043, Portuguese 1046); 1033 for every other id.
int ChooseLanguageId(int UserLanguageId);

// Lines of a text file separated by CR, LF or CR LF (a final line break
// adds no empty line; a UTF-8 byte-order mark is dropped). Empty when the
// file cannot be read.
QStringList ReadTextLines(const QString& FileName, bool* Ok = nullptr);

// The table for a language: <Dir>/Lang/<id>.txt when it exists and has at
// least LangTextCount lines (up to LangTextTotal count; later entries it
// lacks stay English), otherwise the built-in table.
QStringList LoadLangTexts(const QString& Dir, int LanguageId);
// The folder holding Lang/: the executable's own when it has one, else the
// installed share folder (<prefix>/share/orvalis).
QString LangBaseDir(const QString& ExeDir);
