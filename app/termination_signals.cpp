/*
 * Turns two signals into a callback in the event loop. The handler writes a byte to a pipe, the
 * notifier empties the pipe and calls the current watcher. Pipe and watcher are shared by the
 * whole process, because a signal handler is given no object.
 */
#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace {

int Pipe[2] = {-1, -1};
TTerminationSignals* Current = nullptr;

// Only async-signal-safe calls here.
void OnTermination(int) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(Pipe[1], &byte, 1);
  errno = saved;
}

void Install(void (*Handler)(int)) {
  struct sigaction action {};
  action.sa_handler = Handler;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by the signal are resumed where the system supports it.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

TTerminationSignals::TTerminationSignals(QObject* Parent, std::function<void()> OnSignal)
    : QObject(Parent), FOnSignal(std::move(OnSignal)) {
  // The pipe is made once and reused by later watchers. Non-blocking matters at both ends: a full
  // pipe cannot stall the handler, and the reading loop ends when the pipe is empty. Without a
  // pipe the signals keep their present handling.
  if (Pipe[0] < 0 && ::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  FNotifier = new QSocketNotifier(Pipe[0], QSocketNotifier::Read, this);
  connect(FNotifier, &QSocketNotifier::activated, this, [] {
    char buffer[16];
    bool any = false;
    while (::read(Pipe[0], buffer, sizeof buffer) > 0) any = true;
    // Several signals read in one go cause one call.
    if (any && Current && Current->FOnSignal) Current->FOnSignal();
  });
  Current = this;
  Install(OnTermination);
}

TTerminationSignals::~TTerminationSignals() {
  // An older watcher that goes must not disconnect the newer one.
  if (Current != this) return;
  Current = nullptr;
  Install(SIG_DFL);
}
