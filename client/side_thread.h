// A second thread beside one that talks to the console: while one chunk
// crosses the cable, the chunk before it is written to the local file
// (downloads) or the one after it read from it (uploads); the mount sends
// its Writes and reads ahead on such threads while the program goes on. The
// bus does not stand still during the other side's work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovira {

namespace client {

// Runs jobs one at a time, in the order given, on a thread of its own that
// the first job starts; a transfer that never needs one starts none. When no
// thread can be had, the jobs run on the caller's thread instead.
class SideThread {
public:
    using Job = std::function<bool()>;  // false: the job failed

    // depth: how many jobs may be given and not yet done before start()
    // waits (1: start() waits for the job before).
    explicit SideThread(size_t depth = 1) : depth(depth < 1 ? 1 : depth) {}
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;
    // Waits for the job under way, then ends the thread.
    ~SideThread();

    // Waits until fewer than depth jobs are given and not done, then starts
    // job behind the caller, after those. False, and job not started, when a
    // job before has failed.
    bool start(Job job);
    // Waits until no job is under way. False when any job has failed.
    bool wait();
    // Whether a job may be under way (a thread has been started).
    bool started() const { return thread.joinable(); }

private:
    void run();

    const size_t depth;
    std::mutex mutex;
    std::condition_variable changed;
    // Given, not yet begun: at most depth of them, and none made before the
    // first (a download of one chunk makes no thread and no queue).
    std::vector<Job> jobs;
    bool running = false;  // a job is under way on the thread
    bool failed = false;
    bool stopping = false;
    bool alone = false;  // no thread could be started
    std::thread thread;
};

}  // namespace client

}  // namespace tovira
