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
  // The properties panel and the window's menu.
  ltActProperties = 82,
  ltPropSectionFile = 83,
  ltPropSectionPicture = 84,
  ltPropSectionExif = 85,
  ltPropSectionXmp = 86,
  ltPropSectionAnimation = 87,
  ltPropFileName = 88,
  ltPropFolder = 89,
  ltPropFileSize = 90,
  ltPropModified = 91,
  ltPropDimensions = 92,
  ltPropFileFormat = 93,
  ltPropDataFormat = 94,
  ltPropFrames = 95,
  ltPropColourProfile = 96,
  ltPropCameraMake = 97,
  ltPropCameraModel = 98,
  ltPropLens = 99,
  ltPropExposureTime = 100,
  ltPropFNumber = 101,
  ltPropIso = 102,
  ltPropFocalLength = 103,
  ltPropFocalLength35 = 104,
  ltPropFlash = 105,
  ltPropDateTaken = 106,
  ltPropGps = 107,
  ltPropExifBlock = 108,
  ltPropTitle = 109,
  ltPropRating = 110,
  ltPropKeywords = 111,
  ltPropXmpBlock = 112,
  ltPropFrameDelays = 113,
  ltPropDuration = 114,
  ltPropLoopCount = 115,
  ltFlashFired = 116,
  ltFlashNotFired = 117,
  ltFlashNone = 118,
  ltLoopsEndless = 119,
  ltLoopsOnce = 120,
  ltLoopsTimes = 121,
  ltNoProfile = 122,
  ltBlockUnreadable = 123,
  ltBlockPartly = 124,
  ltOpenPosition = 125,
  ltPropNothing = 126,
  ltMenu = 127,
  ltMenuFile = 128,
  ltMenuView = 129,
  ltMenuPicture = 130,
  ltMenuGo = 131,
  ltMenuHelp = 132,
  ltActMenu = 133,
  // Texts of the engine, the document and the loader process in the window's
  // language, and the tree's top entries.
  ltPermissionDenied = 134,
  ltCannotOpen = 135,
  ltDecoderStopped = 136,
  ltDecoderAborted = 137,
  ltDecoderKilled = 138,
  ltDecoderCrashed = 139,
  ltDecoderExited = 140,
  ltDecoderEnded = 141,
  ltDecoderTimedOut = 142,
  ltDecoderMalformed = 143,
  ltLoadGivenUp = 144,
  ltNotEnoughMemory = 145,
  ltNotEnoughMemoryToneMap = 146,
  ltNotEnoughMemoryToTurn = 147,
  ltWebPAnimationMissing = 148,
  ltLibraryMissing = 149,
  ltLibraryMissingShort = 150,
  ltCannotRead = 151,
  ltTruncatedRows = 152,
  ltFramesLoaded = 153,
  ltRawPreview = 154,
  ltRawDecoded = 155,
  ltDrawingScaled = 156,
  ltColourChromaticities = 157,
  ltColourProfileDamaged = 158,
  ltColourProfileUnusable = 159,
  ltColourProfileMismatch = 160,
  ltColourTargetNotRgb = 161,
  ltColourToGray = 162,
  ltColourCodePoints = 163,
  ltSavedOnePerFile = 164,
  ltSavedFirstOnly = 165,
  ltExifMalformed = 166,
  ltExifNotRewritten = 167,
  ltExifTooLarge = 168,
  ltXmpTooLarge = 169,
  ltIccTooLarge = 170,
  ltIptcTooLarge = 171,
  ltIptcMalformed = 172,
  ltMetadataNoWebP = 173,
  ltMetadataNoPsd = 174,
  ltMetadataLeftOut = 175,
  ltNoImageToSave = 176,
  ltNotWrittenAs = 177,
  ltJpegLargerThanData = 178,
  ltJpegPartialMcus = 179,
  ltJpegNotTransformed = 180,
  ltNotAllShown = 181,
  ltCommandFailed = 182,
  ltUnknownException = 183,
  ltHomeFolder = 184,
  ltRootFolder = 185,
  ltProfileNone = 186,
  ltProfileDamaged = 187,
  ltProfileEmbedded = 188,
  ltProfileGammaChromaticities = 189,
  ltProfileGamma = 190,
  ltProfileChromaticities = 191,
  ltProfileCicpTransfer = 192,
  ltByteUnits = 193,  // the five units of a size, in this order, between spaces
  // Sorting, file operations and the undo of the last action.
  ltActSortByName = 194,
  ltActSortByDateTaken = 195,
  ltActSortByModified = 196,
  ltActSortBySize = 197,
  ltActSortByType = 198,
  ltActSortDescending = 199,
  ltActUndo = 200,
  ltActRename = 201,
  ltActCopyTo = 202,
  ltActMoveTo = 203,
  ltActOpenWith = 204,
  ltActShowInFolder = 205,
  ltRenamePrompt = 206,
  ltNameExists = 207,
  ltBadName = 208,
  ltRenamed = 209,
  ltNotRenamed = 210,
  ltTargetExists = 211,
  ltKeepBoth = 212,
  ltCopied = 213,
  ltMoved = 214,
  ltNotCopied = 215,
  ltNotMoved = 216,
  ltSameFolder = 217,
  ltTrashed = 218,
  ltRestored = 219,
  ltRenameUndone = 220,
  ltMoveUndone = 221,
  ltCopyUndone = 222,
  ltNotUndone = 223,
  ltDefaultApplication = 224,
  ltNotStarted = 225,
  ltChangedSince = 226,
  ltIsGone = 227,
  ltIsTaken = 228,
  ltThumbUnreadable = 229,     // caption of a thumbnail whose file does not decode
  ltThumbUnknownFormat = 230,  // caption of a thumbnail of a file no back end reads
  ltThumbPixels = 231,         // a thumbnail's tooltip: width, height
  ltThumbMaking = 232,         // a thumbnail's tooltip while it is made
  // The tiled view of huge pictures.
  ltTiledData = 233,        // level count
  ltTiledBuilding = 234,    // percent
  ltTiledReady = 235,       // seconds
  ltTiledFailed = 236,      // why
  ltTiledTooLarge = 237,    // width, height
  LangTextTotal = 238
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
