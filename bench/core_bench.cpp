// Numbers per second of each rule writing into a reused buffer, next to a
// plain memcpy of the same bytes, with the heap allocations made per number.
#include "rules.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

std::atomic<std::uint64_t> allocations{0};

// Writes lines into a buffer that is reused from one run to the next.
class BufferSink final : public core::LineSink {
public:
    void line(std::u16string_view text) override
    {
        buffer.append(text);
        buffer.push_back(u'\n');
    }
    std::u16string buffer;
};

constexpr std::int32_t kNumbers = 1000000;

void runRule(benchmark::State &state, core::Rule rule, const char16_t *start)
{
    BufferSink sink;
    core::runRule(rule, start, kNumbers, sink); // warm the buffer to its full size
    const std::size_t bytes = sink.buffer.size() * sizeof(char16_t);
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        sink.buffer.clear();
        const std::uint64_t before = allocations.load(std::memory_order_relaxed);
        core::runRule(rule, start, kNumbers, sink);
        allocs += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(sink.buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["allocs/number"] = double(allocs) / double(state.iterations() * kNumbers);
}

void BM_SfExpressRule(benchmark::State &state)
{
    runRule(state, core::Rule::SfExpress, u"107346300968");
}

void BM_OtherCouriersRule(benchmark::State &state)
{
    runRule(state, core::Rule::OtherCouriers, u"00001120244850");
}

// The floor: copying the bytes the SF run writes.
void BM_MemcpySameBytes(benchmark::State &state)
{
    BufferSink sink;
    core::runRule(core::Rule::SfExpress, u"107346300968", kNumbers, sink);
    const std::size_t bytes = sink.buffer.size() * sizeof(char16_t);
    std::u16string target(sink.buffer.size(), u' ');
    for (auto _ : state) {
        std::memcpy(target.data(), sink.buffer.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

} // namespace

BENCHMARK(BM_SfExpressRule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OtherCouriersRule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// Counts heap allocations so the figure above can show none per number.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
