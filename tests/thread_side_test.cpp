// The side thread on which transfers and the mount do one job while the
// caller goes on: jobs run once each, in the order given, however many may
// be waiting (its depth); a job that fails stops the ones given after it;
// wait() returns only when every job given is done.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/side_thread.h"

using tovira::client::SideThread;

namespace {

// A gate the first job waits at, so that the others are given while it runs.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace

TEST(ThreadSide, JobsRunInOrderAndAFailureStopsThoseBehindIt) {
    struct Case {
        const char* what;
        size_t depth;
        int jobs;
        int failing;  // index of the job that fails, -1 for none
    };
    const Case cases[] = {
        {"one at a time", 1, 6, -1},
        {"three given while the first runs", 3, 7, -1},
        {"a failure, one at a time", 1, 5, 2},
        {"a failure with jobs waiting behind it", 3, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex m;
        std::vector<int> ran;
        Gate gate;
        SideThread side(c.depth);
        bool refused = false;
        for (int i = 0; i < c.jobs; ++i) {
            // Past the depth, start() waits for the held first job: it is let go
            // once as many jobs as the depth allows are given.
            if (i == int(c.depth)) gate.release();
            const bool ok = side.start([&, i] {
                if (i == 0) gate.pass();
                std::lock_guard<std::mutex> lock(m);
                ran.push_back(i);
                return i != c.failing;
            });
            if (!ok) {
                refused = true;
                break;
            }
        }
        gate.release();
        const bool allDone = side.wait();
        std::lock_guard<std::mutex> lock(m);
        if (c.failing < 0) {
            EXPECT_TRUE(allDone);
            EXPECT_FALSE(refused);
            ASSERT_EQ(int(ran.size()), c.jobs);
        } else {
            EXPECT_FALSE(allDone);
            // Nothing after the failed job ran, whether it was given before
            // the failure showed or refused after.
            ASSERT_EQ(int(ran.size()), c.failing + 1);
            EXPECT_FALSE(side.start([] { return true; }));
        }
        for (size_t k = 0; k < ran.size(); ++k) EXPECT_EQ(ran[k], int(k));
    }
}
