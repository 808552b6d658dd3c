// Embedding the tovira client: open the link, greet the device on the stream
// channel, list the card's root, then download one file on a worker thread
// while the main thread stays free to cancel it (here on Ctrl-C).
//
//   tovira-example [--emu <card-folder>] <remote-file> <local-file>
//
// Without --emu it talks to the console on USB (16C0:27DA). With --emu it
// talks to an emulated console in this process that serves <card-folder> as
// its SD card, over the loopback link, so it runs without a console.
// Everything the library installs is in namespace tovira.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "link/link.h"

namespace {

// Set by the signal handler, read by the main thread: lock-free, so the
// handler may touch it.
std::atomic<bool> gInterrupted{false};

void onInterrupt(int) { gInterrupted.store(true); }

// Names come from the device: keep control bytes off the terminal.
std::string printable(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: tovira-example [--emu <card-folder>] <remote-file> <local-file>\n");
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string card;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--emu") == 0) {
            if (i + 1 >= argc) return usage();
            card = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) return usage();
    const std::string remote = args[0];
    const std::string local = args[1];

    std::unique_ptr<tovira::Link> link;
    if (card.empty()) {
        link = std::make_unique<tovira::UsbLink>();
    } else {
        link = std::make_unique<tovira::LoopbackLink>(card);
    }

    // The program owns the link: it opens it, greets the device and keeps it
    // open for as long as the client is used.
    if (!link->open()) {
        std::fprintf(stderr, "cannot open the link: %s\n", link->lastError());
        return 1;
    }
    // What the flags and the value mean is the device's business.
    if (!link->handshake(false, false, 0, 3000)) {
        std::fprintf(stderr, "handshake failed: %s\n", link->lastError());
        return 1;
    }
    std::printf("handshake accepted\n");

    tovira::FileClient client(link.get());
    std::vector<tovira::FtEntry> entries;
    if (!client.list("/", entries)) {
        std::fprintf(stderr, "listing / failed: %s\n", client.lastError().c_str());
        return 1;
    }
    std::printf("/ holds %zu entries:\n", entries.size());
    for (const tovira::FtEntry& e : entries) {
        if (e.type == tovira::kFtTypeDir) {
            std::printf("  %14s  %s/\n", "dir", printable(e.name).c_str());
        } else {
            std::printf("  %14llu  %s\n", static_cast<unsigned long long>(e.size), printable(e.name).c_str());
        }
    }
    std::fflush(stdout);

    // The flag belongs to this program; the client reads it before every
    // chunk, so a cancelled download stops after the chunk under way and
    // leaves nothing behind.
    std::atomic<bool> cancel{false};
    client.setCancelFlag(&cancel);

    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::mutex mutex;
    std::condition_variable finishedCv;
    bool finished = false;
    bool ok = false;

    std::signal(SIGINT, onInterrupt);
    std::thread worker([&] {
        const bool result = client.readFile(remote, local, [&](uint64_t d, uint64_t t) {
            total.store(t);
            done.store(d);
        });
        std::lock_guard<std::mutex> lock(mutex);
        ok = result;
        finished = true;
        finishedCv.notify_one();
    });

    bool drewProgress = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finishedCv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) {
            if (gInterrupted.load() && !cancel.load()) {
                cancel.store(true);
                std::fprintf(stderr, "\ncancelling after the chunk under way\n");
            }
            std::fprintf(stderr, "\r%llu / %llu bytes", static_cast<unsigned long long>(done.load()),
                         static_cast<unsigned long long>(total.load()));
            drewProgress = true;
        }
    }
    worker.join();
    std::signal(SIGINT, SIG_DFL);
    if (drewProgress) std::fputc('\n', stderr);

    link->close();
    if (!ok) {
        std::fprintf(stderr, "download of %s failed: %s\n", remote.c_str(), client.lastError().c_str());
        return 1;
    }
    std::printf("saved %s as %s (%llu bytes)\n", remote.c_str(), local.c_str(),
                static_cast<unsigned long long>(done.load()));
    return 0;
}
