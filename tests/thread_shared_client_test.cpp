// One FileClient shared by several threads, as a program that embeds it may
// do: listings, stats, downloads and uploads run at once over one loopback
// link while another thread raises and lowers the cancellation flag. Every
// exchange must get its own answer, every result that claims success must
// be right, a cancelled download must leave nothing behind, and under
// ThreadSanitizer nothing may race.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/file_client.h"
#include "proto/frame.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "support/cards.h"
#include "support/links.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::writeFile;

constexpr size_t kBig = 2 * 0x80000 + 10;  // three Read chunks

// The flag and what the workers need to tell a cancellation from a fault.
struct Canceller {
    std::atomic<bool> flag{false};
    std::atomic<uint64_t> raised{0};  // counts each raising, bumped before the flag goes up

    void raise() {
        raised.fetch_add(1);
        flag.store(true);
    }
    void lower() { flag.store(false); }

    // Taken before an operation; a failure is explained when the flag was
    // up at the start, went up meanwhile, or is up now.
    struct Mark {
        bool up;
        uint64_t raised;
    };
    Mark mark() const { return {flag.load(), raised.load()}; }
    bool explains(const Mark& m) const { return m.up || raised.load() != m.raised || flag.load(); }
};

TEST(ThreadSharedClient, ThreadsShareOneClientWhileTheFlagComesAndGoes) {
    testutil::HostAndCard folders;
    const std::string& card = folders.card;
    const std::string& host = folders.host;
    testutil::makeDir(card + "/dir");
    std::set<std::string> listed;
    for (int i = 0; i < 10; ++i) {
        std::string name = "entry" + std::to_string(i);
        writeFile(card + "/dir/" + name, std::string(size_t(i), 'x'));
        listed.insert(name);
    }
    const std::string big = testutil::letters(kBig, 1);
    writeFile(card + "/big.bin", big);
    testutil::makeDir(card + "/up");

    LoopbackLink loop(card);
    loop.device().card().setListPageLimit(0, 3);  // four pages: room for others between them
    ASSERT_TRUE(loop.open());
    // The client calls the link under its exchange lock only; were that lock
    // missing, the recorder's unguarded log is what ThreadSanitizer reports.
    testutil::RecordingLink link(loop);
    FileClient client(&link);
    Canceller cancel;
    client.setCancelFlag(&cancel.flag);

    std::atomic<int> workersLeft{0};
    std::atomic<uint64_t> cancelledDownloads{0};
    std::mutex failMutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failMutex);
        failures.push_back(what);
    };

    // The first download of downloader 0 is cancelled for certain: its
    // progress callback, after the first chunk, has the canceller raise the
    // flag and waits until it is up.
    std::mutex stageMutex;
    std::condition_variable stageCv;
    int stage = 0;  // 1: first chunk in, 2: flag up, 3: download returned
    auto toStage = [&](int s) {
        std::lock_guard<std::mutex> lock(stageMutex);
        stage = std::max(stage, s);  // a download failing early skips ahead
        stageCv.notify_all();
    };
    auto awaitStage = [&](int s) {
        std::unique_lock<std::mutex> lock(stageMutex);
        stageCv.wait(lock, [&] { return stage >= s; });
    };

    std::vector<std::thread> threads;
    auto worker = [&](std::function<void()> body) {
        ++workersLeft;
        threads.emplace_back([&, body] {
            body();
            --workersLeft;
        });
    };

    for (int t = 0; t < 2; ++t) {
        worker([&] {
            for (int i = 0; i < 100; ++i) {
                auto m = cancel.mark();
                std::vector<FtEntry> entries;
                if (!client.list("/dir", entries)) {
                    if (!cancel.explains(m)) fail("list failed: " + client.lastError());
                    continue;
                }
                std::set<std::string> got;
                for (const auto& e : entries) {
                    got.insert(e.name);
                    if (e.type != kFtTypeFile || e.size != uint64_t(e.name.back() - '0')) fail("wrong entry " + e.name);
                }
                if (got != listed || entries.size() != listed.size()) fail("wrong listing");
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        worker([&] {
            for (int i = 0; i < 200; ++i) {
                uint8_t type = 0;
                uint64_t size = 0;
                const bool file = i % 2 == 0;
                if (!client.stat(file ? "/big.bin" : "/dir", type, size)) {
                    // A single exchange never polls the flag: it cannot be cancelled.
                    fail("stat failed: " + client.lastError());
                    continue;
                }
                if (file ? (type != kFtTypeFile || size != kBig) : type != kFtTypeDir) fail("wrong stat");
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        worker([&, t] {
            const std::string dir = host + "/dl" + std::to_string(t);
            mkdir(dir.c_str(), 0755);
            for (int i = 0; i < 16; ++i) {
                const std::string target = dir + "/copy" + std::to_string(i);
                const bool forced = t == 0 && i == 0;
                auto m = cancel.mark();
                uint64_t last = 0;
                bool ok = client.readFile("/big.bin", target, [&](uint64_t done, uint64_t total) {
                    if (done <= last || done > total || total != kBig) fail("bad progress");
                    last = done;
                    if (forced && done < total) {
                        toStage(1);
                        awaitStage(2);
                    }
                });
                if (forced) toStage(3);
                if (ok) {
                    if (forced) fail("the forced cancellation did not stop the download");
                    if (testutil::readFile(target) != big) fail("wrong download");
                } else {
                    if (!cancel.explains(m)) fail("download failed: " + client.lastError());
                    ++cancelledDownloads;
                    if (testutil::exists(target)) fail("a cancelled download left its file");
                }
            }
            // Only finished copies remain: no partial or temporary file.
            for (const auto& n : testutil::listTree(dir)) {
                if (n.rfind("copy", 0) != 0 || testutil::readFile(dir + "/" + n) != big) fail("stray file " + n);
            }
        });
    }
    worker([&] {
        const std::string src = host + "/src.bin";
        writeFile(src, testutil::letters(0x80000 + 3, 2));
        for (int i = 0; i < 12; ++i) {
            auto m = cancel.mark();
            const std::string remote = "/up/f" + std::to_string(i);
            if (client.writeFile(src, remote, {})) {
                if (testutil::readFile(card + remote) != testutil::readFile(src)) fail("wrong upload");
            } else if (!cancel.explains(m)) {
                fail("upload failed: " + client.lastError());
            }
        }
    });

    std::thread canceller([&] {
        awaitStage(1);
        cancel.raise();
        toStage(2);
        awaitStage(3);
        cancel.lower();
        // Then now and then for the rest of the run.
        while (workersLeft.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            cancel.raise();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cancel.lower();
        }
    });

    for (auto& th : threads) th.join();
    canceller.join();

    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_GE(cancelledDownloads.load(), 1u);
    // Each answer read carries the sequence number of the request just
    // before it, and no request goes out before the last one's answer came.
    uint64_t answered = 0, mismatched = 0, unanswered = 0;
    const testutil::SeenFrame* awaiting = nullptr;
    for (const auto& f : link.frames()) {
        if (f.request) {
            if (awaiting) ++unanswered;
            awaiting = &f;
        } else if (awaiting) {
            if (f.header.seq != awaiting->header.seq) ++mismatched;
            ++answered;
            awaiting = nullptr;
        }
    }
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(answered, loop.requests().size());
    // The device saw whole frames only, numbered one after another.
    const auto& rq = loop.requests();
    for (size_t i = 0; i < rq.size(); ++i) {
        EXPECT_EQ(rq[i].magic, proto::kFrameMagic);
        EXPECT_LT(rq[i].opcode, kOpCount);
        EXPECT_EQ(rq[i].seq, rq[0].seq + uint32_t(i)) << "request " << i;
    }
    std::printf("%zu exchanges from 7 threads, %llu downloads cancelled\n", rq.size(),
                static_cast<unsigned long long>(cancelledDownloads.load()));
}

}  // namespace

namespace {

// Threads that fail at once, each in its own way, on one client: every
// call's result carries its own failure, whatever the others met meanwhile.
TEST(ThreadSharedClient, EachCallKeepsItsOwnFailure) {
    testutil::SampleCard sample;
    LoopbackLink link(sample.card);
    ASSERT_TRUE(link.open());
    FileClient client(&link);
    struct Case {
        const char* name;
        std::function<Result()> call;
        Result::Kind kind;
    };
    const std::string missingLocal = sample.base / "no-such-file";
    const std::vector<Case> cases = {
        {"stat of a missing path",
         [&] {
             uint8_t type = 0;
             uint64_t size = 0;
             return client.stat("/missing", type, size);
         },
         Result::Kind::Refused},
        {"upload of a missing local file", [&] { return client.writeFile(missingLocal, "/up.bin", nullptr); },
         Result::Kind::Local},
        {"a path too long", [&] { return client.mkdir("/" + std::string(0x10000, 'a')); }, Result::Kind::Failed},
        {"a listing that works",
         [&] {
             std::vector<FtEntry> entries;
             return client.list("/", entries);
         },
         Result::Kind::Ok},
    };
    std::vector<std::string> wrong;
    std::mutex wrongMutex;
    std::vector<std::thread> threads;
    for (const Case& c : cases) {
        threads.emplace_back([&c, &wrong, &wrongMutex] {
            for (int i = 0; i < 200; ++i) {
                const Result r = c.call();
                if (r.kind() != c.kind || bool(r) != (c.kind == Result::Kind::Ok) || bool(r) == !r.text().empty()) {
                    std::lock_guard<std::mutex> lock(wrongMutex);
                    wrong.push_back(std::string(c.name) + ": kind " + std::to_string(int(r.kind())) + ", text [" +
                                    r.text() + "]");
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
