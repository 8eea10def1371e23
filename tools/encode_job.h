#pragma once

// The whole job from the controller's side, in its steps: claim the channel
// and start the worker (or attach to one); wait for its ready event;
// configure; create an encode module; open the encoder; connect the module
// (the worker makes its streams, we open them after) and start it; feed it
// pictures while the access units are written to a file; drain; stop the
// worker.
//
// Nothing already encoded is lost. A failure on the controller's side (input
// cut inside a picture or unreadable, output unwritable, a first termination
// signal) ends the input stream, lets the module drain, writes every access
// unit it gives back and only then reports. A failure of the worker, or a
// second termination signal, abandons the job.

#include <atomic>
#include <cstdint>
#include <string>

#include "option_text.h"

namespace platform {
class wake_signal;
}

namespace vctl {

class picture_source;

struct job_options {
    // Start this worker; empty: attach to a worker already serving channel.
    std::string worker_path;
    std::string channel;
    // The channel's stream size for a started worker; attached to, the
    // channel's own is used.
    std::uint32_t channel_size = 1u << 20;
    std::string option_text = "--preset medium";
    bool annex_b = true;
    // Stop at this many pictures; 0: all of them.
    std::uint64_t max_pictures = 0;
    // The option text carries the module's 16-bit marker: pictures go as
    // 16-bit samples.
    bool sixteen_bit_input = false;
    // The access units the pictures fed must give back.
    unit_rule units;
    // The wait for a started worker's ready event; --timeout sets it through
    // ready_timeout_for.
    std::uint32_t ready_timeout_ms = 15000;
    std::uint32_t reply_timeout_ms = 60000;
    // Longest wait on the worker while it owes us something and gives no
    // access unit: room in its input stream, or the next unit once the input
    // has ended. Never the producer's time (with the input going on, the
    // encoder may hold its pictures until more come), nor the time a write
    // of ours waits on the reader of the output.
    std::uint32_t stall_timeout_ms = 120000;
    // The process the started worker watches; empty: this one.
    std::string watch_name;
    std::uint32_t watch_id = 0;
    // Stop an attached worker when the job ends. A worker the job started
    // is always stopped; an attached one is left serving by default.
    bool stop_worker = false;
    // Progress lines on standard error.
    bool progress = true;
    // Where a started worker's standard error goes; empty: ours.
    std::string worker_stderr_path;
    // The termination signals that have reached the controller, counted by
    // whoever watches them; null: none. Read by the job between its steps
    // and inside its waits: the first ends the input and drains, the second
    // abandons the job.
    const std::atomic<unsigned>* interrupts = nullptr;
    // The wake of the source's reads, raised by whoever counts interrupts
    // and when the module's output ends before its input (its worker gone
    // or stopped, say) so that a read waiting on the producer ends; it ends
    // too the wait of the output's open for a FIFO's reader. Null: none.
    platform::wake_signal* input_wake = nullptr;
};

struct job_result {
    std::uint64_t pictures_in = 0;
    std::uint64_t units_out = 0;
    std::uint64_t bytes_out = 0;
    // The whole job, and the part from the first picture in to the last
    // access unit out (without the worker's start and stop, nor the
    // encoder's close); encode_seconds is 0 when no unit came.
    double seconds = 0;
    double encode_seconds = 0;
    std::uint32_t module_handle = 0;
    // The output stream had ended when the wait reply came.
    bool output_ended_before_wait_reply = false;
    // A termination signal ended the input early; a second one, or a failure
    // of the worker, abandoned the job without draining.
    bool interrupted = false;
    bool abandoned = false;
    int worker_exit_code = -1;
    std::string error;
};

// Runs the job; false with result.error set on any failure, also when the
// job drained and kept what was encoded but did not encode all its input.
// output_path "-" is standard output. An output that is the input file is
// refused before anything is written; a failed job that wrote no access unit
// removes the output file it made (never one that was there before, nor a
// symbolic link that led to where it made it). A FIFO is opened once it has
// a reader, before the channel is claimed; a termination signal before then
// ends the job. A started worker lives no longer than the calling thread:
// should the process die without stopping it, the worker stops on its own.
bool run_encode_job(picture_source& source, const std::string& output_path, const job_options& options,
                    job_result& result);

// Whether the names of the channel's objects and of a job's module streams
// can be made from channel and read by the worker: not empty, no white space
// (the connect text splits at it), short enough for a module stream's name.
// False with the reason, and the limit, in error.
bool check_channel_name_fits(const std::string& channel, std::string& error);

// The worker binary next to this program or in the build tree, else
// "vellcore" from PATH.
std::string default_worker_path();

// Whether path (looked up on PATH when it has no slash) is the file that
// default_worker_path names, through any link: our own worker rather than a
// program that starts it. Only our own worker is started with its
// parent-death signal held.
bool runs_own_worker(const std::string& path);

// The ready wait that goes with a --timeout of timeout_ms: that time beyond
// the worker's 1 s start-up pause, and never below 5 s.
std::uint32_t ready_timeout_for(std::uint32_t timeout_ms);

} // namespace vctl
