#include "cli/worker_pool.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr int NotStarted = -1;
constexpr int Running = -2;

// Lives in memory shared by the workers and this process.
struct TShared {
  std::atomic<int> Next;
  std::atomic<int> Done;
  std::atomic<int> Status[1];  // Count entries
};

void WorkLoop(TShared& S, int Count, const std::function<int(int)>& Work) {
  for (;;) {
    const int i = S.Next.fetch_add(1);
    if (i >= Count) break;
    S.Status[i].store(Running);
    int rc;
    try {
      rc = Work(i);
    } catch (...) {
      rc = 1;
    }
    S.Status[i].store(rc);
    S.Done.fetch_add(1);
  }
}

[[noreturn]] void WorkerProcess(TShared& S, int Count, const std::function<int(int)>& Work) {
  WorkLoop(S, Count, Work);
  std::fflush(nullptr);
  // No destructors or exit handlers of the parent's objects run in a worker.
  ::_exit(0);
}

}  // namespace

std::vector<int> RunWorkers(int Count, int Jobs, const std::function<int(int Item)>& Work,
                            const std::function<void(int Done, int Count)>& Progress) {
  std::vector<int> result(size_t(Count), 0);
  if (Count <= 0) return result;
  if (Jobs > Count) Jobs = Count;
  if (Jobs <= 1) {
    for (int i = 0; i < Count; ++i) {
      result[size_t(i)] = Work(i);
      if (Progress) Progress(i + 1, Count);
    }
    return result;
  }

  const size_t bytes = sizeof(TShared) + sizeof(std::atomic<int>) * size_t(Count);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::runtime_error("cannot map memory for the workers");
  auto* shared = new (block) TShared;
  shared->Next.store(0);
  shared->Done.store(0);
  for (int i = 0; i < Count; ++i) new (&shared->Status[i]) std::atomic<int>(NotStarted);

  std::fflush(nullptr);  // nothing buffered here may be written twice
  // A worker that dies leaves its items Running; the items nobody took get
  // another round of workers.
  int lastStarted = -1;
  while (shared->Next.load() < Count && shared->Next.load() != lastStarted) {
    lastStarted = shared->Next.load();
    int alive = 0;
    for (int j = 0; j < Jobs; ++j) {
      pid_t pid = ::fork();
      if (pid == 0) WorkerProcess(*shared, Count, Work);
      if (pid > 0) ++alive;
    }
    if (alive == 0) {
      // No process to spare: do the work here.
      WorkLoop(*shared, Count, Work);
    }
    while (alive > 0) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        --alive;
        continue;
      }
      if (pid < 0 && errno != EINTR) break;
      if (Progress) Progress(shared->Done.load(), Count);
      ::usleep(100000);
    }
    // Take back the items of workers that died before finishing them.
    for (int i = 0; i < Count; ++i)
      if (shared->Status[i].load() == Running) {
        shared->Status[i].store(WorkerDied);
        shared->Done.fetch_add(1);
      }
    for (int i = shared->Next.load(); i < Count; ++i) shared->Status[i].store(NotStarted);
    if (shared->Next.load() > Count) shared->Next.store(Count);
  }
  if (Progress) Progress(shared->Done.load(), Count);
  for (int i = 0; i < Count; ++i) {
    int s = shared->Status[i].load();
    result[size_t(i)] = s == NotStarted || s == Running ? WorkerDied : s;
  }
  ::munmap(block, bytes);
  return result;
}
