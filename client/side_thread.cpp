#include "client/side_thread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace tovira {

namespace client {

SideThread::~SideThread() {
    if (!thread.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return jobs.empty() && !running; });
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

bool SideThread::start(Job next) {
    if (!thread.joinable() && !alone) {
        // Signals stay with the calling thread, as before there was a second
        // one: the thread starts with all of them blocked and keeps that mask.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread = std::thread(&SideThread::run, this);
        } catch (const std::system_error&) {
            alone = true;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (alone) {
        if (failed) return false;
        failed = !next();
        return true;  // as a job behind would: its result comes from wait()
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return failed || jobs.size() + (running ? 1 : 0) < depth; });
        if (failed) return false;
        jobs.push_back(std::move(next));
    }
    changed.notify_all();
    return true;
}

bool SideThread::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return jobs.empty() && !running; });
    return !failed;
}

void SideThread::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !jobs.empty() || stopping; });
        if (jobs.empty()) return;
        Job current = std::move(jobs.front());
        jobs.erase(jobs.begin());
        running = true;
        lock.unlock();
        const bool ok = current();
        // What the job held goes before anyone waiting is told it is done.
        current = nullptr;
        lock.lock();
        running = false;
        if (!ok) {
            failed = true;
            jobs.clear();  // not begun: they follow the one that failed
        }
        changed.notify_all();
    }
}

}  // namespace client

}  // namespace tovira
