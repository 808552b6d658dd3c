/*
 * Passes chunks from the caller to one background thread through a single slot guarded by the
 * mutex. put fills the slot and sets pending; run writes the chunk and clears it, and both sides
 * wait on the same condition variable. A failed write stays recorded, so later put calls and
 * finish return false.
 */
#include "client/chunk_writer.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

namespace client {

ChunkWriter::ChunkWriter(WriteFn write) : write(std::move(write)) {}

ChunkWriter::~ChunkWriter() {
    if (!thread.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitIdle(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void ChunkWriter::waitIdle(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return !pending; });
}

bool ChunkWriter::put(std::unique_ptr<uint8_t[]>& buf, const uint8_t* chunk, size_t n, bool last) {
    if (!thread.joinable() && !last && !alone) {
        // Signals stay with the calling thread, as before there was a writer:
        // the thread starts with all of them blocked and inherits that mask.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread = std::thread(&ChunkWriter::run, this);
        } catch (const std::system_error&) {
            alone = true;  // no thread to be had: every chunk is written here
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Without a thread nothing else touches failed, so no lock is taken.
    if (!thread.joinable()) {
        if (failed) return false;
        failed = !write(chunk, n);
        return !failed;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitIdle(lock);
        if (failed) return false;
        // The swap moves ownership, not bytes, so chunk still points into held; after chunks A and
        // B, buf holds A's buffer.
        std::swap(held, buf);
        data = chunk;
        size = n;
        pending = true;
    }
    changed.notify_all();
    return true;
}

bool ChunkWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex);
    waitIdle(lock);
    return !failed;
}

void ChunkWriter::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return pending || stopping; });
        if (!pending) return;
        const uint8_t* chunk = data;
        const size_t n = size;
        // Unlocked so a slow write does not block the caller; pending stays true meanwhile, which
        // keeps put from replacing held.
        lock.unlock();
        const bool ok = write(chunk, n);
        lock.lock();
        if (!ok) failed = true;
        pending = false;
        changed.notify_all();
    }
}

}  // namespace client
