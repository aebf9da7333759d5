// The engine, the document and the loader process speak English: the
// converter prints their texts as they stand. The window shows them in its
// language: each text of a known shape becomes its language-table entry with
// the text's figures filled in. A text of no known shape becomes the table's
// general sentence for its kind when the table translates that sentence, and
// stays as it is in English (the window then keeps the original words for
// its tool tip).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

enum class TMessageKind {
  LoadFailure,  // why a file shows nothing
  LoadNote,     // what to know about a picture shown (cut rows, frames left out ...)
  SaveNote,     // where a copy went, what of its metadata it could not keep
  Error,        // a command that failed
  Name,         // a colour profile's name: names of no known shape stay as they are
};

class TMessageTexts {
 public:
  // LangText gives the window's table entry, Thousands a count with the
  // locale's group separators.
  TMessageTexts(std::function<QString(int)> LangText, std::function<QString(int64_t)> Thousands)
      : FLangText(std::move(LangText)), FThousands(std::move(Thousands)) {}

  // English: one text or several joined by "; ". Replaced, when given, is
  // set when a part had no known shape and was shown by its kind's general
  // sentence.
  QString Translate(const QString& English, TMessageKind Kind, bool* Replaced = nullptr) const;
  // The system's reason for an open that failed with Errno.
  QString OpenFailure(int Errno) const;

 private:
  bool TranslatePart(const QString& Part, QString& Out) const;
  std::function<QString(int)> FLangText;
  std::function<QString(int64_t)> FThousands;
};
