#pragma once

#include "core_module.h"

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

    // Reads the connect text and opens the streams it names (shared, 512
    // initial slots); reply := the echo of the request's header. A connect
    // without an output size keeps the output stream it had. Both streams are
    // opened before either member changes, so a failed connect leaves the
    // module with the streams it had. Throws smart::module_error.
    void connect_streams(const mobile::message_ptr& request, mobile::message_ptr& reply) override;

    // Reserves size payload bytes on stream, waiting in steps of timeout_ms.
    // Null when the stream has ended and holds nothing more, or when the size
    // can never fit in it. Throws smart::module_error ("module_base", "0")
    // when the configuration is cancelled and the first try failed, and for
    // a stream that is missing or not open.
    virtual unsigned char* reserve_block(const stream_ptr& stream, std::int32_t size);

    // Takes the oldest ready block with tag, waiting in steps of timeout_ms;
    // index receives its slot for FifoStream::Release. Null once the stream
    // has ended and holds no more blocks with tag: a block committed just
    // before the end still comes out. Throws smart::module_error
    // ("module_base", 0) once the configuration is cancelled, tested before
    // every try, and for a stream that is missing or not open.
    virtual unsigned char* take_block(const stream_ptr& stream, std::uint32_t& index, std::int32_t tag);

    const stream_ptr& input_stream() const noexcept { return input_stream_; }
    const stream_ptr& output_stream() const noexcept { return output_stream_; }

protected:
    // Declared in this order so that the output stream goes first.
    stream_ptr input_stream_;
    stream_ptr output_stream_;
};

} // namespace vellcore
