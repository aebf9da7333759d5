// The application object: an exception that escapes an event handler goes to
// one hook (the main window's status bar) instead of ending the program.
#pragma once

#include <QApplication>
#include <QLocale>
#include <exception>
#include <functional>

class TOrvalisApplication : public QApplication {
 public:
  TOrvalisApplication(int& argc, char** argv);

  bool notify(QObject* Receiver, QEvent* Event) override;

  // Receives the exception being handled; unset, exceptions are written to stderr.
  using TExceptionHook = std::function<void(const std::exception_ptr&)>;
  static void SetExceptionHook(TExceptionHook Hook);
  static void HandleException(const std::exception_ptr& Error);
};

// Qt's own texts (dialog buttons, the file dialog) in the locale's language,
// from the system's qtbase_*.qm; false when there is none for it.
bool LoadQtTranslations(const QLocale& Locale);

// Message text of an exception, for the status bar.
QString ExceptionMessage(const std::exception_ptr& Error);
