#pragma once

// The whole job from the controller's side: start the worker (or attach to
// a running one), wait for its ready event, configure, create, connect and
// open an encode module, start it, feed it pictures while the access units
// are written to a file, wait for the module, and stop the worker.

#include <cstdint>
#include <functional>
#include <string>

namespace vctl {

class picture_source;

struct job_options {
    // Start this worker; empty: attach to a worker already serving channel.
    std::string worker_path;
    std::string channel;
    std::uint32_t channel_size = 1u << 20;
    std::string option_text = "--preset medium";
    bool annex_b = true;
    // Stop at this many pictures; 0: all of them.
    std::uint64_t max_pictures = 0;
    std::uint32_t ready_timeout_ms = 15000;
    std::uint32_t reply_timeout_ms = 60000;
    // Longest time without a picture going in or a unit coming out.
    std::uint32_t stall_timeout_ms = 120000;
    // The process the started worker watches; empty: this one.
    std::string watch_name;
    std::uint32_t watch_id = 0;
    // Stop the worker when done (always for one we started).
    bool stop_worker = true;
    // Progress lines on standard error.
    bool progress = true;
    // Where a started worker's standard error goes; empty: ours.
    std::string worker_stderr_path;
};

struct job_result {
    std::uint64_t pictures_in = 0;
    std::uint64_t units_out = 0;
    std::uint64_t bytes_out = 0;
    // The whole job, and the part from the first picture in to the last
    // access unit out (without the worker's start and stop).
    double seconds = 0;
    double encode_seconds = 0;
    std::uint32_t module_handle = 0;
    // The output stream had ended when the wait reply came.
    bool output_ended_before_wait_reply = false;
    int worker_exit_code = -1;
    std::string error;
};

// Runs the job; false with result.error set on any failure.
bool run_encode_job(picture_source& source, const std::string& output_path, const job_options& options,
                    job_result& result);

// The worker binary next to this program or in the build tree, else
// "vellcore" from PATH.
std::string default_worker_path();

} // namespace vctl
