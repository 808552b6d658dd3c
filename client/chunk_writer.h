// The local end of a download's chunks, written behind the cable: while one
// chunk goes to the file, the next one is already being asked for and
// received, so the bus does not stand still during the local write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace client {

class ChunkWriter {
public:
    // write puts n bytes at the end of the local file; false when it could not.
    // It runs on the writer's thread, one chunk at a time, in the order given.
    using WriteFn = std::function<bool(const uint8_t* data, size_t n)>;

    explicit ChunkWriter(WriteFn write);
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    // Waits for the chunk in hand, then ends the thread. Nothing written
    // after a failure is reported from here: the caller reads finish().
    ~ChunkWriter();

    // Hands over the n bytes at data, which lie in buf, to be written after
    // the chunks before them. Waits only for the chunk handed over before
    // this one; buf comes back holding that chunk's buffer, free for reuse,
    // or empty. With last, and nothing handed over yet, the chunk is written
    // here and then, no thread is started (a file of one chunk); so it is
    // when no thread can be started. False
    // when a chunk could not be written: the bytes after it are dropped.
    bool put(std::unique_ptr<uint8_t[]>& buf, const uint8_t* data, size_t n, bool last);

    // Waits until every chunk handed over is written; false when one could not be.
    bool finish();

private:
    void run();
    // With lock held: waits until no chunk is in hand.
    void waitIdle(std::unique_lock<std::mutex>& lock);

    WriteFn write;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<uint8_t[]> held;  // the chunk in hand, or being written
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;  // a chunk is in hand
    bool failed = false;
    bool stopping = false;
    bool alone = false;  // no thread could be started
    std::thread thread;  // started at the first chunk written behind
};

}  // namespace client
