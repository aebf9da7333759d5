// Every extension the load and save dispatchers serve, with the back end
// that serves it: the converter's --to check, its --formats listing and the
// content detection of files and standard input all read this one table.
#pragma once

#include <string>
#include <vector>

struct TFormatRow {
  std::string Ext;      // ".png"
  std::string Name;     // what the format is
  std::string Reader;   // back end that reads it, empty when none
  std::string Writer;   // back end that writes it, empty when none
  bool Multi = false;   // one written file holds every subimage
  bool Animation = false;  // the writer keeps frame delays and the loop count
};

// Rows in the order --formats prints them (by extension).
const std::vector<TFormatRow>& FormatRows();
// The row of Ext (".png", any case), nullptr when there is none.
const TFormatRow* FindFormatRow(const std::string& Ext);
bool IsWritableExtension(const std::string& Ext);

// The extension whose load row reads this content (".webp", ".heic", ...),
// judged by the first bytes of the file only; empty when the content is none
// of those (the engine's own detection then decides).
std::string ContentExtension(const std::string& Path);

// What "Save Image Copy as" wrote when Count subimages went to FileName in
// a format that holds one picture: the NAME000.ext ... files, or only the
// first picture. Empty when the file holds them all (or Count is 1).
std::string SeveralPicturesSaveNote(const std::string& FileName, int32_t Count);
