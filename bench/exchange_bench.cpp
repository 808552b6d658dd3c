// The cost of one exchange over the loopback link, by the bytes it moves:
// a Stat or a 4 KiB Read must not pay for the frame-sized receive buffer.
// The reference is what allocating and zero-filling one such buffer costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pingpong.h"
#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "proto/frame.h"

using namespace tovira;

namespace {

using namespace bench;

constexpr uint64_t kExchangeFile = 1 << 20;

// Runs the loop and records the mean time of one iteration in microseconds.
template <class Body>
void timeLoop(benchmark::State& state, const std::string& name, Body body) {
    Clock::time_point start = Clock::now();
    uint64_t n = 0;
    for (auto _ : state) {
        if (!body()) return state.SkipWithError("exchange failed");
        ++n;
    }
    if (n > 0) record(name, secondsSince(start) / double(n) * 1e6, "us");
}

void BM_FillFrame(benchmark::State& state) {
    timeLoop(state, "fill-frame", [] {
        std::vector<uint8_t> buffer(proto::kMaxFrame);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        return true;
    });
}

void BM_PingExchange(benchmark::State& state) {
    LoopbackLink link(cardDir());
    link.open();
    FileClient client(&link);
    timeLoop(state, "loop-exchange-ping", [&] { return client.ping(); });
}

void BM_StatExchange(benchmark::State& state) {
    const std::string card = cardDir();
    if (!makeFile(card + "/exchange.bin", kExchangeFile, 3)) return state.SkipWithError("cannot make the file");
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    uint8_t type = 0;
    uint64_t size = 0;
    timeLoop(state, "loop-exchange-stat", [&] { return client.stat("/exchange.bin", type, size); });
}

void BM_ReadExchange(benchmark::State& state) {
    const uint64_t want = uint64_t(state.range(0));
    const std::string card = cardDir();
    if (!makeFile(card + "/exchange.bin", kExchangeFile, 3)) return state.SkipWithError("cannot make the file");
    LoopbackLink link(card);
    link.open();
    FileClient client(&link);
    const std::vector<uint8_t> packed = proto::packPath("/exchange.bin");
    std::vector<uint8_t> response;
    uint64_t got = 0;
    timeLoop(state, "loop-exchange-read-" + std::to_string(want >> 10) + "KiB", [&] {
        return client.request(FtOp::Read, 0, want, packed, response, nullptr, &got) && got == want;
    });
    state.SetBytesProcessed(int64_t(state.iterations() * want));
}

// The protocol's own cost per exchange over the loopback link: a Read or a
// Write frame of a whole payload answered by a device that touches no file,
// with no file on this end either. Beside loop-exchange-read-512KiB it shows
// what the console's file costs; the loopback link moves a request without
// copying it, so a Write costs only its framing here.
void pingPong(benchmark::State& state, bool in) {
    LoopbackLink link(cardDir());
    link.open();
    link.device().setPingPong(true);
    PingPong pingPong(in);
    uint64_t offset = 0;
    uint32_t seq = 0;
    timeLoop(state, in ? "loop-pingpong-read-512KiB" : "loop-pingpong-write-512KiB", [&] {
        bool ok = pingPong.exchange(link, offset, ++seq, 10000);
        offset += pingPong.bytes();
        return ok;
    });
    state.SetBytesProcessed(int64_t(offset));
}
void BM_PingPongRead(benchmark::State& state) { pingPong(state, true); }
void BM_PingPongWrite(benchmark::State& state) { pingPong(state, false); }

BENCHMARK(BM_FillFrame);
BENCHMARK(BM_PingExchange);
BENCHMARK(BM_StatExchange);
BENCHMARK(BM_ReadExchange)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);
BENCHMARK(BM_PingPongRead)->MinTime(1.0);
BENCHMARK(BM_PingPongWrite)->MinTime(1.0);

[[maybe_unused]] const bool kDerived = [] {
    // Below 1 only if a Stat costs less than touching one frame buffer would.
    deriveRatio("loop-exchange-stat", "fill-frame");
    deriveRatio("loop-exchange-read-4KiB", "loop-exchange-read-512KiB");
    return true;
}();

}  // namespace
