#include "client/chunk_writer.h"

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
    if (!thread.joinable()) {
        if (last) {
            if (failed) return false;
            failed = !write(chunk, n);
            return !failed;
        }
        thread = std::thread(&ChunkWriter::run, this);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitIdle(lock);
        if (failed) return false;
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
        lock.unlock();
        const bool ok = write(chunk, n);
        lock.lock();
        if (!ok) failed = true;
        pending = false;
        changed.notify_all();
    }
}

}  // namespace client
