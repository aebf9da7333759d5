/*
 * Keeps exceptions thrown during event delivery from unwinding into Qt's event loop. notify
 * catches them and passes them to HandleException, which tries the installed hook and falls back
 * to stderr. The hook sits in one function-local static that the static methods share.
 */
#include "app/application.h"

#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>

namespace {
TOrvalisApplication::TExceptionHook& Hook() {
  static TOrvalisApplication::TExceptionHook hook;
  return hook;
}
}  // namespace

TOrvalisApplication::TOrvalisApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TOrvalisApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

void TOrvalisApplication::SetExceptionHook(TExceptionHook Hook_) { Hook() = std::move(Hook_); }

void TOrvalisApplication::HandleException(const std::exception_ptr& Error) {
  if (Hook()) {
    // A hook that fails itself must not take the program down with it.
    try {
      Hook()(Error);
      return;
    } catch (...) {
    }
  }
  // Reached when no hook is set or when the hook threw; the text is that of the original error,
  // not of the hook's own.
  std::fprintf(stderr, "orvalis: %s\n", ExceptionMessage(Error).toLocal8Bit().constData());
}

bool LoadQtTranslations(const QLocale& Locale) {
  static QTranslator* translator = nullptr;
  // The old translator goes first, so a failed load leaves neither language installed rather than
  // the previous one.
  if (translator) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
    translator = nullptr;
  }
  auto* candidate = new QTranslator;
  if (!candidate->load(Locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete candidate;
    return false;
  }
  QCoreApplication::installTranslator(candidate);
  translator = candidate;
  return true;
}

QString ExceptionMessage(const std::exception_ptr& Error) {
  try {
    // A null pointer skips the rethrow and, like a thrown type not derived from std::exception,
    // ends at the fixed text.
    if (Error) std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return "Unknown exception";
}
