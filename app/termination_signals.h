// SIGTERM and SIGINT (a session logging out, Ctrl+C in a terminal) reach the
// window as an ordinary event: the handler only writes a byte to a pipe, and
// a socket notifier on the other end runs the window's code on its thread.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

class TTerminationSignals : public QObject {
 public:
  // OnSignal runs in the event loop after either signal; the newest watcher
  // is the one that hears it.
  TTerminationSignals(QObject* Parent, std::function<void()> OnSignal);
  ~TTerminationSignals() override;

 private:
  std::function<void()> FOnSignal;
  QSocketNotifier* FNotifier = nullptr;
};
