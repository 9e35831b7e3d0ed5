#pragma once

#include <functional>

class QWidget;

namespace quenvor::bench {

/// Does nothing unless QUENVOR_BENCH_FD names an inherited descriptor, so the program runs as
/// usual. Otherwise writes "key value" lines to it:
///   painted_ns      CLOCK_MONOTONIC when `target` was first painted and handed to the display;
///   painted_cpu_us  the process's CPU time by then, all threads;
///   idle_cpu_us     the process's CPU time over QUENVOR_BENCH_IDLE_MS of idling, if set;
///   worker_wakeups  context switches of the task `workerTid` names over that time;
///   process_wakeups context switches of all the process's tasks over that time;
/// then closes the window, the way a user would. Idling starts QUENVOR_BENCH_SETTLE_MS
/// (default 300) after the first paint.
void WatchFirstPaint(QWidget* target, std::function<int()> workerTid = {});

/// Writes "at_<name> <CLOCK_MONOTONIC ns>" to the same descriptor, to show where start-up
/// time goes. Does nothing without QUENVOR_BENCH_FD.
void MarkPhase(const char* name);

} // namespace quenvor::bench
