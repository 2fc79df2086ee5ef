// Cost of turning one captured buffer into one chunk (the whole per-buffer conversion chain as
// the sources run it), beside memcpy of the same input bytes in the same run, and the heap
// allocations the chain makes per buffer. Ends with a summary table of the ratios.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_count.hpp"
#include "audio/pcm.hpp"

namespace {

using quorvel::audio::f32_to_i16_samples;
using quorvel::audio::i16_to_le_bytes;
using quorvel::audio::resample_to_16k_mono_i16;

struct Shape {
    const char* name;
    bool is_float;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;

    std::size_t samples() const { return frames * channels; }
    std::size_t bytes() const { return samples() * (is_float ? sizeof(float) : sizeof(std::int16_t)); }
};

// What the two sources deliver: the system audio at 48 kHz, microphones at their own formats.
const Shape kShapes[] = {
    {"f32_48k_stereo_512", true, 48000, 2, 512},
    {"f32_44k1_stereo_512", true, 44100, 2, 512},
    {"f32_48k_mono_1024", true, 48000, 1, 1024},
    {"i16_16k_mono_320", false, 16000, 1, 320},
};

struct Input {
    std::vector<float> floats;
    std::vector<std::int16_t> ints;
};

Input make_input(const Shape& shape) {
    std::mt19937 rng(12345);
    Input in;
    if (shape.is_float) {
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        in.floats.resize(shape.samples());
        for (auto& v : in.floats) v = value(rng);
    } else {
        std::uniform_int_distribution<int> value(-32768, 32767);
        in.ints.resize(shape.samples());
        for (auto& v : in.ints) v = static_cast<std::int16_t>(value(rng));
    }
    return in;
}

// The same figures for every row, so that the console prints one table.
void report(benchmark::State& state, const Shape& shape, std::size_t allocations) {
    const auto buffers = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shape.samples()));
    state.counters["allocs_per_buffer"] = static_cast<double>(allocations) / buffers;
    // Seconds of audio handled per second of CPU: how far ahead of real time this runs.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(shape.frames) / shape.rate * buffers, benchmark::Counter::kIsRate);
}

void bm_chain(benchmark::State& state, Shape shape) {
    const Input in = make_input(shape);
    // Read around the timed loop only, so the framework's own allocations are not counted.
    const std::size_t before = quorvel::bench::allocation_count();
    for (auto _ : state) {
        quorvel::audio::AudioChunk chunk =
            shape.is_float
                ? i16_to_le_bytes(resample_to_16k_mono_i16(f32_to_i16_samples(in.floats), shape.rate, shape.channels))
                : i16_to_le_bytes(resample_to_16k_mono_i16(in.ints, shape.rate, shape.channels));
        benchmark::DoNotOptimize(chunk.data());
        benchmark::ClobberMemory();
    }
    report(state, shape, quorvel::bench::allocation_count() - before);
}

void bm_memcpy(benchmark::State& state, Shape shape) {
    const Input in = make_input(shape);
    const void* source =
        shape.is_float ? static_cast<const void*>(in.floats.data()) : static_cast<const void*>(in.ints.data());
    std::vector<std::uint8_t> target(shape.bytes());
    const std::size_t before = quorvel::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        std::memcpy(target.data(), source, shape.bytes());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state, shape, quorvel::bench::allocation_count() - before);
}

// Prints as usual and keeps each run's time per buffer, for the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& kept = kept_[run.benchmark_name()];
            // CPU time: the machines this runs on are shared, and wall time counts the waits.
            kept.ns.push_back(run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            if (auto it = run.counters.find("allocs_per_buffer"); it != run.counters.end()) {
                kept.allocations = it->second.value;
            }
        }
    }

    void print_ratios() const {
        std::printf("\n(CPU time per buffer, median over repetitions)\n%-22s %12s %12s %14s %15s\n", "buffer",
                    "chain ns", "memcpy ns", "chain/memcpy", "allocs/buffer");
        for (const auto& shape : kShapes) {
            const auto chain = kept_.find(std::string("chain/") + shape.name);
            const auto copy = kept_.find(std::string("memcpy/") + shape.name);
            if (chain == kept_.end() || copy == kept_.end()) continue;
            const double chain_ns = median(chain->second.ns);
            const double copy_ns = median(copy->second.ns);
            std::printf("%-22s %12.1f %12.1f %14.2f %15.2f\n", shape.name, chain_ns, copy_ns, chain_ns / copy_ns,
                        chain->second.allocations);
        }
    }

private:
    struct Kept {
        std::vector<double> ns;
        double allocations = 0;
    };

    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::map<std::string, Kept> kept_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& shape : kShapes) {
        benchmark::RegisterBenchmark((std::string("chain/") + shape.name).c_str(), bm_chain, shape);
        benchmark::RegisterBenchmark((std::string("memcpy/") + shape.name).c_str(), bm_memcpy, shape);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
