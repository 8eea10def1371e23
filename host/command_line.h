#pragma once

// The worker's command line: an ignored first argument, the channel name,
// the stream size in bytes, and optionally the name and id of a process to
// watch.

#include <cstdint>
#include <string>

struct worker_arguments {
    std::string channel_name;
    std::uint32_t stream_size = 0;
    std::string watch_name;
    std::uint32_t watch_id = 0;
};

// Smallest and largest stream size accepted: one page, and what a signed
// 32-bit reservation can address.
constexpr std::uint32_t kMinStreamSize = 4096;
constexpr std::uint32_t kMaxStreamSize = 0x7fffffff;

// Reads argv[2..5]; later arguments are ignored. False with a message in
// error for a missing or bad value.
bool parse_worker_arguments(int argc, const char* const* argv, worker_arguments& out, std::string& error);

// The worker's whole life from its command line; returns the exit code.
int RunWorker(int argc, const char* const* argv);

// main's body: the no-argument and one-argument cases, then RunWorker.
int worker_main(int argc, const char* const* argv);
