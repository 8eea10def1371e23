// What checking a job's options costs before anything starts, by picture
// size: the whole plan, and apart its two library steps that open an
// encoder (refusals only the open makes) and compare the worker's rules
// with the options (warnings). The plan's other steps (reading, the
// set-up on a scratch parameter set) are the plan less these two. The open
// is made in a child process: compare real times (the CPU column counts
// this process alone).
//
// Usage: option_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "option_text.h"

namespace {

constexpr const char* kText = "--preset medium --crf 23";
// Asks for colours that no picture size keeps, so that the comparison
// finds overrides and names them.
constexpr const char* kOverridden = "--preset medium --colorprim bt2020 --transfer smpte2084 --colormatrix bt2020nc";

vctl::input_facts facts(benchmark::State& state) {
    vctl::input_facts input;
    input.width = static_cast<std::int32_t>(state.range(0));
    input.height = static_cast<std::int32_t>(state.range(1));
    input.picture_count = 300;
    return input;
}

std::vector<vctl::text_option> read(const char* text) {
    std::vector<vctl::text_option> options;
    vctl::read_as_command_line(text, options);
    return options;
}

void BM_PlanOptionText(benchmark::State& state) {
    const vctl::input_facts input = facts(state);
    for (auto _ : state) {
        vctl::option_plan plan;
        benchmark::DoNotOptimize(vctl::plan_option_text(kText, input, 0, plan));
    }
}

void BM_CheckEncoderOpen(benchmark::State& state) {
    const vctl::input_facts input = facts(state);
    const std::vector<vctl::text_option> options = read(kText);
    for (auto _ : state)
        benchmark::DoNotOptimize(vctl::check_encoder_open(options, input));
}

void BM_WorkerOverrides(benchmark::State& state) {
    const vctl::input_facts input = facts(state);
    const std::vector<vctl::text_option> options = read(state.range(2) != 0 ? kOverridden : kText);
    for (auto _ : state)
        benchmark::DoNotOptimize(vctl::worker_overrides(options, input));
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({64, 64})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_PlanOptionText)->Apply(sizes);
BENCHMARK(BM_CheckEncoderOpen)->Apply(sizes);
BENCHMARK(BM_WorkerOverrides)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
