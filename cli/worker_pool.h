// Runs a batch of independent conversions on several processes. The engine
// keeps its options, metadata and I/O tables in process-wide state, so each
// worker is a process of its own rather than a thread.
#pragma once

#include <functional>
#include <vector>

// Runs Work(i) for every i in [0, Count) on up to Jobs worker processes, each
// taking the next item when it is done with one. Work returns an exit status
// (0 for success). Progress, when given, is called in this process now and
// then with the number of items finished. Items a worker did not finish
// because it died get the status WorkerDied.
constexpr int WorkerDied = -9;
std::vector<int> RunWorkers(int Count, int Jobs, const std::function<int(int Item)>& Work,
                            const std::function<void(int Done, int Count)>& Progress);
