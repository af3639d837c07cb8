// Push ingest: QUOTE frames through parse_frame, to_events and TradingState::apply, next to a
// bare simdjson parse of the same envelopes.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "brevalto/trading_state.hpp"
#include "frame.hpp"

namespace {

using brevalto::BrokerEvent;
using brevalto::TradingState;
using brevalto::dxtrade::parse_frame;
using brevalto::dxtrade::to_events;

constexpr int kQuotesPerEnvelope = 3;
constexpr int kEnvelopesPerBatch = 8;
// The timed loops cycle through these frames, so input is built once, outside the timing. With 8
// envelopes per frame that is 512 envelopes and 1536 quotes.
constexpr int kDistinctFrames = 64;

// One QUOTE envelope of a few quotes, with members the reader skips, as the platform sends it.
std::string quote_envelope(int seed) {
    static const char* const symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOGL", "META", "TSLA",
                                          "AMD",  "NFLX", "INTC", "SPY",  "QQQ",   "IWM",  "XOM"};
    // Taken from the array, so the modulo below stays in range when symbols are added or removed.
    constexpr int kSymbols = sizeof symbols / sizeof symbols[0];
    std::string body;
    for (int q = 0; q < kQuotesPerEnvelope; ++q) {
        // Numbers the quotes consecutively across envelopes. Seed 5 with q = 1 gives 16: symbol
        // NVDA (16 % 14 = 2), bid 105.92, ask 105.94, bid size 116.
        const int n = seed * kQuotesPerEnvelope + q;
        const double bid = 100.0 + (n % 997) * 0.37;
        // Doubled braces are literal braces to fmt, and the first argument puts a comma before
        // every quote but the first.
        body +=
            fmt::format(R"({}{{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"bidSize":{},"askSize":{},)"
                        R"("markPrice":{:.3f},"date":{},"priceIncrement":0.01}})",
                        q ? "," : "", symbols[n % kSymbols], bid, bid + 0.02, 100 + n % 900,
                        200 + n % 700, bid + 0.01, 1700000000000 + n * 37);
    }
    return fmt::format(R"({{"accountId":null,"body":[{}],"type":"QUOTE"}})", body);
}

// The prefix is the message's length in bytes, without the prefix itself: "hello" becomes
// "5|hello". Framed messages can therefore be joined with no separator.
std::string framed(const std::string& message) {
    return std::to_string(message.size()) + "|" + message;
}

// Both lists hold the same messages: envelope e of frame i sits at i * envelopes_per_frame + e,
// which bare_parse relies on.
struct Workload {
    std::vector<std::string> envelopes;  // bare JSON of every envelope, in frame order
    std::vector<std::string> frames;
    int envelopes_per_frame = 1;
};

Workload workload(int per_frame) {
    Workload w;
    w.envelopes_per_frame = per_frame;
    int seed = 0;
    for (int f = 0; f < kDistinctFrames; ++f) {
        std::string frame;
        for (int e = 0; e < per_frame; ++e) {
            // The seed runs on across frames, so no envelope repeats.
            w.envelopes.push_back(quote_envelope(seed++));
            frame += framed(w.envelopes.back());
        }
        w.frames.push_back(std::move(frame));
    }
    return w;
}

void report(benchmark::State& state, const Workload& w) {
    // An item is one envelope, not a frame or a quote, which makes the rates of single and batched
    // frames comparable.
    state.SetItemsProcessed(state.iterations() * w.envelopes_per_frame);
    std::size_t bytes = 0;
    for (const auto& f : w.frames) bytes += f.size();
    // The average includes the length prefixes, which bare_parse never reads.
    state.counters["bytes_per_frame"] =
        static_cast<double>(bytes) / static_cast<double>(w.frames.size());
}

void bare_parse(benchmark::State& state, int per_frame) {
    const Workload w = workload(per_frame);
    // One parser serves every iteration, so its buffers are reused after the first parses. Each
    // parse invalidates the element obtained from the one before.
    simdjson::dom::parser parser;
    std::size_t i = 0;
    for (auto _ : state) {
        for (int e = 0; e < per_frame; ++e) {
            const std::string& text =
                w.envelopes[i * static_cast<std::size_t>(per_frame) + static_cast<std::size_t>(e)];
            simdjson::dom::element root;
            auto code = parser.parse(text.data(), text.size()).get(root);
            // Keeps the compiler from dropping a parse whose result is otherwise unused.
            benchmark::DoNotOptimize(code);
            benchmark::DoNotOptimize(root);
        }
        i = (i + 1) % w.frames.size();
    }
    report(state, w);
}

void frame_to_state(benchmark::State& state, int per_frame) {
    const Workload w = workload(per_frame);
    // The state lives through all iterations and is not rebuilt, so the timing is mostly of
    // updates to a state that has already taken in quotes.
    TradingState trading;
    std::vector<BrokerEvent> events;
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = parse_frame(w.frames[i]);
        // Events of all the frame's messages gather in one vector before any is applied.
        for (auto& message : result.messages) to_events(std::move(message), events);
        for (auto& event : events) trading.apply(std::move(event));
        // Without this the next round would apply the moved-from events again. Clearing keeps the
        // vector's capacity, so later rounds need not grow it.
        events.clear();
        i = (i + 1) % w.frames.size();
    }
    benchmark::DoNotOptimize(trading.quotes.size());
    report(state, w);
}

// Same path as frame_to_state but stopping before apply, so the difference between the two is
// roughly the cost of applying the events. Destroying the unapplied events in clear is timed here
// too.
void frame_to_events(benchmark::State& state, int per_frame) {
    const Workload w = workload(per_frame);
    std::vector<BrokerEvent> events;
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = parse_frame(w.frames[i]);
        for (auto& message : result.messages) to_events(std::move(message), events);
        benchmark::DoNotOptimize(events.data());
        events.clear();
        i = (i + 1) % w.frames.size();
    }
    report(state, w);
}

void BM_BareParse_OneEnvelopePerFrame(benchmark::State& s) {
    bare_parse(s, 1);
}
void BM_FrameToEvents_OneEnvelopePerFrame(benchmark::State& s) {
    frame_to_events(s, 1);
}
void BM_FrameToState_OneEnvelopePerFrame(benchmark::State& s) {
    frame_to_state(s, 1);
}
void BM_BareParse_BatchedFrame(benchmark::State& s) {
    bare_parse(s, kEnvelopesPerBatch);
}
void BM_FrameToEvents_BatchedFrame(benchmark::State& s) {
    frame_to_events(s, kEnvelopesPerBatch);
}
void BM_FrameToState_BatchedFrame(benchmark::State& s) {
    frame_to_state(s, kEnvelopesPerBatch);
}

// The same three stages run for each frame shape: bare parse, up to events, up to state.
BENCHMARK(BM_BareParse_OneEnvelopePerFrame);
BENCHMARK(BM_FrameToEvents_OneEnvelopePerFrame);
BENCHMARK(BM_FrameToState_OneEnvelopePerFrame);
BENCHMARK(BM_BareParse_BatchedFrame);
BENCHMARK(BM_FrameToEvents_BatchedFrame);
BENCHMARK(BM_FrameToState_BatchedFrame);

}  // namespace

BENCHMARK_MAIN();
