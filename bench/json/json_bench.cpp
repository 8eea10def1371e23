// json_bench [--glibc_trim] [benchmark flags]: parse and compact print of a
// generated document of about 1 MB with our node library, RapidJSON and
// nlohmann-json, on the same text. Every run reports its minor page faults per
// iteration (minflt); the end prints our CPU time against theirs.
//
// glibc hands the freed top of its heap back to the kernel once it passes the
// trim threshold, and maps every block above the mmap threshold (a 1 MB print)
// afresh; the next run faults those pages in again.
// Both thresholds move with what ran before, so which library pays (RapidJSON's
// pool, our print buffer) depends on the order of the runs: that measures
// glibc, not the library. By default the bench fixes both thresholds so no run
// gives memory back, for all three alike; --glibc_trim leaves glibc's own.
#include "json_node.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t document_bytes = 1 << 20;
// Far above anything one run frees or allocates at once, so no run returns
// memory to the kernel or maps a block of its own.
constexpr int kept_heap_threshold = 1 << 30;
constexpr int largest_mmap_threshold = 32 << 20; // glibc's ceiling on 64-bit

// Nested objects, arrays, strings with escapes, 64-bit integers and doubles.
std::string make_document(std::size_t target) {
    std::mt19937_64 rng(20170517);
    std::string s = "{\"records\":[";
    const char* words[] = {"alpha", "beta \\\"quoted\\\"", "tab\\tline\\n", "caf\\u00e9", "path\\\\to\\/x", "plain"};
    for (int i = 0; s.size() < target; ++i) {
        if (i)
            s += ',';
        s += "{\"id\":" + std::to_string(rng()) + ",\"offset\":-" + std::to_string(rng() >> 1) +
             ",\"name\":\"" + words[rng() % 6] + " " + std::to_string(i) + "\",\"score\":" +
             std::to_string(static_cast<double>(rng() % 10000000) / 1000.0) + ",\"ratio\":" +
             std::to_string(static_cast<double>(rng() % 1000000) / 999983.0) + ",\"flags\":[true,false,null," +
             std::to_string(rng() % 1000) + "],\"pos\":{\"x\":" + std::to_string(static_cast<int>(rng() % 4000) - 2000) +
             ",\"y\":" + std::to_string(rng() % 3000) + ",\"tags\":[\"" + words[rng() % 6] + "\",\"" +
             words[rng() % 6] + "\"]}}";
    }
    s += "],\"count\":1}";
    return s;
}

// The text and, for the print runs, its tree in each library.
struct corpus {
    std::string text;
    json_node* ours = nullptr;
    rapidjson::Document rapid;
    nlohmann::json nlohmann;
};

corpus* g_corpus = nullptr;

std::int64_t minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Runs one step per iteration and reports bytes of text per second and minor
// page faults per iteration beside the time.
template <typename Step> void run(benchmark::State& state, Step step) {
    const std::int64_t faults_before = minor_faults();
    for (auto _ : state)
        step();
    const std::int64_t faults = minor_faults() - faults_before;
    state.counters["minflt"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_corpus->text.size()));
}

void parse_ours(benchmark::State& state) {
    run(state, [] {
        json_node* t = json_parse(g_corpus->text.c_str());
        benchmark::DoNotOptimize(t);
        json_delete(t);
    });
}

template <unsigned Flags> void parse_rapidjson(benchmark::State& state) {
    run(state, [] {
        rapidjson::Document d;
        d.Parse<Flags>(g_corpus->text.c_str());
        benchmark::DoNotOptimize(d.HasParseError());
    });
}

void parse_nlohmann(benchmark::State& state) {
    run(state, [] {
        nlohmann::json j = nlohmann::json::parse(g_corpus->text);
        benchmark::DoNotOptimize(j.size());
    });
}

void print_ours(benchmark::State& state) {
    run(state, [] {
        char* out = json_print_unformatted(g_corpus->ours);
        benchmark::DoNotOptimize(out);
        json_free(out);
    });
}

void print_rapidjson(benchmark::State& state) {
    run(state, [] {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        g_corpus->rapid.Accept(w);
        benchmark::DoNotOptimize(buf.GetSize());
    });
}

void print_nlohmann(benchmark::State& state) {
    run(state, [] {
        std::string out = g_corpus->nlohmann.dump();
        benchmark::DoNotOptimize(out.size());
    });
}

// The console table, then our CPU time (the machine may be shared) against
// each other library's for each operation, from the fastest repetition of
// every run, or its median when only aggregates are reported.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool usable = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
            if (r.error_occurred || !usable)
                continue;
            const double t = r.GetAdjustedCPUTime();
            auto [at, fresh] = best_.emplace(r.run_name.function_name, t);
            if (!fresh && t < at->second)
                at->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string op : {"parse/", "print/"}) {
            const auto ours = best_.find(op + "ours");
            if (ours == best_.end())
                continue;
            std::printf("CPU time ratio %sours against:", op.c_str());
            for (const auto& [name, t] : best_) {
                if (name.rfind(op, 0) == 0 && name != ours->first)
                    std::printf("  %s %.2f", name.c_str() + op.size(), ours->second / t);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> best_;
};

// Takes --glibc_trim out of the arguments; true when it was there.
bool take_glibc_trim_flag(int& argc, char** argv) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--glibc_trim") == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return found;
}

} // namespace

int main(int argc, char** argv) {
    const bool glibc_trim = take_glibc_trim_flag(argc, argv);
    if (!glibc_trim) {
        mallopt(M_TRIM_THRESHOLD, kept_heap_threshold);
        mallopt(M_MMAP_THRESHOLD, largest_mmap_threshold);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    corpus c;
    c.text = make_document(document_bytes);
    c.ours = json_parse(c.text.c_str());
    c.rapid.Parse(c.text.c_str());
    c.nlohmann = nlohmann::json::parse(c.text);
    if (!c.ours || c.rapid.HasParseError()) {
        std::fprintf(stderr, "json_bench: the generated document did not parse\n");
        return 1;
    }
    g_corpus = &c;
    std::printf("document: %zu bytes; heap: %s\n", c.text.size(),
                glibc_trim ? "glibc's own trim and mmap thresholds" : "freed memory kept for every library");

    benchmark::RegisterBenchmark("parse/ours", parse_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("parse/rapidjson", parse_rapidjson<rapidjson::kParseDefaultFlags>)
        ->Unit(benchmark::kMillisecond);
    // Ours rounds every double correctly; RapidJSON does so only with this flag.
    benchmark::RegisterBenchmark("parse/rapidjson_full_precision", parse_rapidjson<rapidjson::kParseFullPrecisionFlag>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("parse/nlohmann", parse_nlohmann)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("print/ours", print_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("print/rapidjson", print_rapidjson)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("print/nlohmann", print_nlohmann)->Unit(benchmark::kMillisecond);

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    json_delete(c.ours);
    return 0;
}
