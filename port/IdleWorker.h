#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quenvor {

/// Raised when the system refuses a worker thread: "Thread creation error: <reason>".
class ThreadCreationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Starts a thread running the given body; tests hand in one that fails.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

/// The default starter: a plain std::thread.
[[nodiscard]] std::thread StartSystemThread(std::function<void()> body);

/// The companion worker of an open port. It does no I/O and idles on a blocking wait until it
/// is asked to end. Destroying it asks it to end and joins it.
class IdleWorker {
public:
    /// Starts the worker at once; throws ThreadCreationError when no thread can be had.
    explicit IdleWorker(const ThreadStarter& start = StartSystemThread);
    ~IdleWorker();
    IdleWorker(const IdleWorker&) = delete;
    IdleWorker& operator=(const IdleWorker&) = delete;

    /// Asks the worker to end; it returns from Execute at once.
    void Terminate();

    /// Waits until Execute has returned, at most `limit`; true once it has.
    [[nodiscard]] bool WaitEnded(std::chrono::milliseconds limit);

    /// Number of workers whose Execute is running, over the whole process.
    [[nodiscard]] static int Running();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool terminated = false;
        bool ended = false;
    };
    static void Execute(Shared& shared);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

} // namespace quenvor
