#pragma once

#include "core_module.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vazodirud {
class FifoStream;
}

namespace vellcore {

using stream_ptr = std::shared_ptr<vazodirud::FifoStream>;

// A module that reads one input stream and writes one output stream. The
// streams are set by connect_streams on the main thread and used by run on
// the module thread; the host never overlaps the two.
class trans_core_module : public core_module {
public:
    trans_core_module(std::int32_t module_type, std::shared_ptr<core_config> config);
    // Drops the output stream, then the input stream, then the configuration.
    ~trans_core_module() override;

    // At most this often the waits ask whether the module's peers are gone.
    static constexpr std::chrono::milliseconds peer_check_interval{500};

    // Reads the connect text and opens the streams it names (shared, 512
    // initial slots); reply := the echo of the request's header. A connect
    // without an output size keeps the output stream it had. Both streams are
    // opened before either member changes, so a failed connect leaves the
    // module with the streams it had. The streams are watched for the
    // configuration's cancel. Throws smart::module_error.
    void connect_streams(const mobile::message_ptr& request, mobile::message_ptr& reply) override;

    // Reserves size payload bytes on stream, waiting in steps of timeout_ms.
    // Null when the stream has ended and holds nothing more, or when the size
    // can never fit in it. Throws smart::module_error ("module_base", "0")
    // when the configuration is cancelled and the first try failed, and for
    // a stream that is missing or not open; ("module_base", "peers gone")
    // when a try failed and the module's peers are gone (see abandoned).
    virtual unsigned char* reserve_block(const stream_ptr& stream, std::int32_t size);

    // Takes the oldest ready block with tag, waiting in steps of timeout_ms;
    // index receives its slot for FifoStream::Release. Null once the stream
    // has ended and holds no more blocks with tag: a block committed just
    // before the end still comes out. Throws smart::module_error
    // ("module_base", 0) once the configuration is cancelled, tested before
    // every try, and for a stream that is missing or not open; ("module_base",
    // "peers gone") when a take found nothing and the module's peers are gone.
    virtual unsigned char* take_block(const stream_ptr& stream, std::uint32_t& index, std::int32_t tag);

    bool streams_held_by_others() const override;
    bool peers_gone() override;
    // True once a wait has ended the run because the peers were gone: the
    // run ends as a cancelled one, with nothing drained, since nobody reads.
    bool abandoned() const noexcept { return abandoned_.load(); }

    const stream_ptr& input_stream() const noexcept { return input_stream_; }
    const stream_ptr& output_stream() const noexcept { return output_stream_; }

protected:
    // Declared in this order so that the output stream goes first.
    stream_ptr input_stream_;
    stream_ptr output_stream_;

private:
    // After a wait that got nothing: ends the run when the peers are gone,
    // asking at most once per peer_check_interval. Module thread only.
    void end_if_peers_gone();

    std::atomic<bool> peers_seen_{false};
    std::atomic<bool> abandoned_{false};
    std::chrono::steady_clock::time_point next_peer_check_{}; // module thread only
};

} // namespace vellcore
