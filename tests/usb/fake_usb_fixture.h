// Fixture of the tests that run the real link against the fake libusb.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_libusb.h"
#include "link/link.h"

using namespace tovira;

class FakeUsbTest : public ::testing::Test {
protected:
    void SetUp() override { fakeusb::reset(); }
    void TearDown() override {
        link.close();
        EXPECT_EQ(fakeusb::state().configsOutstanding, 0) << "a configuration descriptor was not freed";
        EXPECT_FALSE(fakeusb::anyHandleLive());
        EXPECT_FALSE(fakeusb::state().contextLive);
        EXPECT_EQ(fakeusb::state().transfersLive, 0) << "a transfer was not freed";
        EXPECT_EQ(fakeusb::state().inFlight, 0u) << "a transfer was left in flight";
    }

    // Opens `link` on the well-formed device and forgets what that took, so
    // the record holds only what the test itself makes the link do.
    void openLink() {
        ASSERT_TRUE(link.open()) << link.lastError();
        forget();
    }
    static void forget() {
        fakeusb::state().calls.clear();
        fakeusb::state().transfers.clear();
        fakeusb::state().inBytesDelivered = 0;
    }
    static const std::vector<std::string>& calls() { return fakeusb::state().calls; }
    static const std::vector<fakeusb::Transfer>& transfers() { return fakeusb::state().transfers; }
    static std::vector<int> transferLengths() {
        std::vector<int> lengths;
        for (const fakeusb::Transfer& t : transfers()) lengths.push_back(t.length);
        return lengths;
    }
    static void script(std::vector<fakeusb::Reply> replies) {
        for (fakeusb::Reply& r : replies) fakeusb::state().replies.push_back(std::move(r));
    }

    UsbLink link;
};
