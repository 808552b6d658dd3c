// A second thread for a transfer's local file: while one chunk crosses the
// cable, the chunk before it is written to the file (downloads) or the one
// after it read from the file (uploads), so the bus does not stand still
// during the local file's work.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tovira {

namespace client {

// Runs jobs one at a time, in the order given, on a thread of its own that
// the first job starts; a transfer that never needs one starts none. When no
// thread can be had, the jobs run on the caller's thread instead.
class SideThread {
public:
    using Job = std::function<bool()>;  // false: the job failed

    SideThread() = default;
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;
    // Waits for the job under way, then ends the thread.
    ~SideThread();

    // Waits for the job before (see wait()), then starts job behind the
    // caller. False, and job not started, when the job before failed.
    bool start(Job job);
    // Waits until no job is under way. False when any job has failed.
    bool wait();
    // Whether a job may be under way (a thread has been started).
    bool started() const { return thread.joinable(); }

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    Job job;
    bool pending = false;  // job is given and not yet done
    bool failed = false;
    bool stopping = false;
    bool alone = false;  // no thread could be started
    std::thread thread;
};

}  // namespace client

}  // namespace tovira
