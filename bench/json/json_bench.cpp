// json_bench [repeats]: parse and compact print of a generated document of
// about 1 MB with our node library, RapidJSON and nlohmann-json, on the same
// text; prints each one's best time and our time against theirs.
#include "json_node.h"

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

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

template <typename F> double best_seconds(int repeats, F&& f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

volatile std::size_t g_sink;

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string text = make_document(1 << 20);
    const double mb = static_cast<double>(text.size()) / (1 << 20);

    json_node* ours = json_parse(text.c_str());
    rapidjson::Document rj;
    rj.Parse(text.c_str());
    const nlohmann::json nl = nlohmann::json::parse(text);
    if (!ours || rj.HasParseError()) {
        std::fprintf(stderr, "json_bench: the generated document did not parse\n");
        return 1;
    }

    const double parse_ours = best_seconds(repeats, [&] {
        json_node* t = json_parse(text.c_str());
        g_sink = t != nullptr;
        json_delete(t);
    });
    const double parse_rj = best_seconds(repeats, [&] {
        rapidjson::Document d;
        d.Parse(text.c_str());
        g_sink = d.HasParseError();
    });
    const double parse_nl = best_seconds(repeats, [&] { g_sink = nlohmann::json::parse(text).size(); });

    const double print_ours = best_seconds(repeats, [&] {
        char* out = json_print_unformatted(ours);
        g_sink = out != nullptr;
        json_free(out);
    });
    const double print_rj = best_seconds(repeats, [&] {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        rj.Accept(w);
        g_sink = buf.GetSize();
    });
    const double print_nl = best_seconds(repeats, [&] { g_sink = nl.dump().size(); });

    std::printf("document: %zu bytes, best of %d runs\n", text.size(), repeats);
    std::printf("%-8s %12s %12s %12s\n", "", "ours", "rapidjson", "nlohmann");
    std::printf("%-8s %9.2f ms %9.2f ms %9.2f ms\n", "parse", parse_ours * 1e3, parse_rj * 1e3, parse_nl * 1e3);
    std::printf("%-8s %9.2f ms %9.2f ms %9.2f ms\n", "print", print_ours * 1e3, print_rj * 1e3, print_nl * 1e3);
    std::printf("%-8s %9.0f MB/s %7.0f MB/s %7.0f MB/s\n", "parse", mb / parse_ours, mb / parse_rj, mb / parse_nl);
    std::printf("%-8s %9.0f MB/s %7.0f MB/s %7.0f MB/s\n", "print", mb / print_ours, mb / print_rj, mb / print_nl);
    std::printf("time ratio ours/rapidjson: parse %.2f, print %.2f\n", parse_ours / parse_rj, print_ours / print_rj);
    std::printf("time ratio ours/nlohmann:  parse %.2f, print %.2f\n", parse_ours / parse_nl, print_ours / print_nl);
    json_delete(ours);
    return 0;
}
