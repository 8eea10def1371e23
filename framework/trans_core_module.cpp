#include "trans_core_module.h"

#include "connect_text.h"
#include "diagnostics_output.h"
#include "fifo_stream.h"
#include "kernel_objects.h"
#include "module_error.h"

#include <utility>

namespace vellcore {

namespace {

constexpr const char* kSource = "module_base";

stream_ptr open_stream(const std::string& name, std::int32_t size, const char* failure) {
    auto stream = std::make_shared<vazodirud::FifoStream>(name, true);
    // Built by appends, which gcc's Release build reads without a false
    // overlap warning.
    const auto cause = [&] {
        std::string text = "(";
        text += platform::describe_object_error(stream->OpenError());
        text += ")";
        return text;
    };
    // The open throws its own error when no memory can be had. A peer may
    // read that error's entries, so the reply keeps them as they are and
    // the reason goes to the worker's standard error.
    bool opened = false;
    try {
        opened = stream->OpenShared(static_cast<std::uint32_t>(size), vazodirud::kFifoInitialSlots);
    } catch (const smart::module_error& e) {
        const std::string line = "vellcore: stream " + name + ": " + e.what() + " " + cause() + "\n";
        platform::write_standard_error(line.data(), line.size());
        throw;
    }
    // A false result (a stream of another size under that name, objects
    // missing) is no less a failure.
    if (!opened)
        throw smart::module_error(kSource, failure).append(name).append(cause());
    return stream;
}

} // namespace

trans_core_module::trans_core_module(std::int32_t module_type, std::shared_ptr<core_config> config)
    : core_module(module_type, std::move(config)) {}

trans_core_module::~trans_core_module() {
    output_stream_.reset();
    input_stream_.reset();
}

void trans_core_module::connect_streams(const mobile::message_ptr& request, mobile::message_ptr& reply) {
    if (!request)
        throw smart::module_error(kSource, "msg is empty");
    if (request->header()->type != mobile::fifo_module_connect)
        smart::module_error_assert(__LINE__, kSource);
    const std::string text = request->payload_string();
    if (text.empty())
        throw smart::module_error(kSource, "format string is empty");
    const connect_request wanted = parse_connect_text(text);
    if (wanted.input_size == 0)
        throw smart::module_error(kSource, "input fifostream size is zero");

    stream_ptr input = open_stream(wanted.input_name, wanted.input_size, "input fifostream open failed");
    stream_ptr output;
    if (wanted.output_size != 0)
        output = open_stream(wanted.output_name, wanted.output_size, "output fifostream open failed");

    input_stream_ = std::move(input);
    if (output)
        output_stream_ = std::move(output);
    // A peer that opens the streams after the connect (ours does, so that
    // the worker always holds them) is seen by a later look, or by the
    // first block it feeds.
    peers_seen_.store(streams_held_by_others());
    if (config()) {
        config()->interrupt_on_cancel(input_stream_);
        config()->interrupt_on_cancel(output_stream_);
    }
    reply = std::make_shared<mobile::message_object>(request->header(), nullptr, 0);
}

bool trans_core_module::streams_held_by_others() const {
    return (input_stream_ && input_stream_->HeldByOthers()) || (output_stream_ && output_stream_->HeldByOthers());
}

bool trans_core_module::peers_gone() {
    if (!input_stream_ && !output_stream_)
        return false;
    if (streams_held_by_others()) {
        peers_seen_.store(true);
        return false;
    }
    return peers_seen_.load();
}

void trans_core_module::end_if_peers_gone() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_peer_check_)
        return;
    next_peer_check_ = now + peer_check_interval;
    if (!peers_gone())
        return;
    abandoned_.store(true);
    throw smart::module_error(kSource, "peers gone");
}

unsigned char* trans_core_module::reserve_block(const stream_ptr& stream, std::int32_t size) {
    if (!stream)
        throw smart::module_error(kSource, "fifostream is not connected");
    if (!stream->IsOpen())
        throw smart::module_error(kSource, "fifostream is not open");
    vazodirud::FifoReserveError error = vazodirud::FifoReserveError::None;
    unsigned char* block = stream->Reserve(timeout_ms(), size, error);
    while (!block) {
        switch (error) {
        case vazodirud::FifoReserveError::TooLarge:
        case vazodirud::FifoReserveError::BadSize:
            return nullptr;
        case vazodirud::FifoReserveError::NotOpen:
            throw smart::module_error(kSource, "fifostream is not open");
        default:
            break;
        }
        if (stream->Status() != 0 && stream->UsedSlots() == 0)
            return nullptr;
        if (is_cancelled())
            throw smart::module_error(kSource, "0");
        end_if_peers_gone();
        block = stream->Reserve(timeout_ms(), size, error);
    }
    return block;
}

unsigned char* trans_core_module::take_block(const stream_ptr& stream, std::uint32_t& index, std::int32_t tag) {
    if (!stream)
        throw smart::module_error(kSource, "fifostream is not connected");
    // A stream that is not open never gets a block nor an end.
    if (!stream->IsOpen())
        throw smart::module_error(kSource, "fifostream is not open");
    while (!is_cancelled()) {
        bool ended = false;
        unsigned char* block = stream->TakeOrEnd(timeout_ms(), index, tag, ended);
        if (block) {
            // Somebody wrote it into the module's input: the module has had a
            // peer, even one that opened its streams after the connect and
            // fed without a pause long enough for a look.
            if (stream == input_stream_ && !peers_seen_.load(std::memory_order_relaxed))
                peers_seen_.store(true, std::memory_order_relaxed);
            return block;
        }
        if (ended)
            return nullptr;
        end_if_peers_gone();
    }
    throw smart::module_error(kSource, 0);
}

} // namespace vellcore
