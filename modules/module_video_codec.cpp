#include "module_video_codec.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "fifo_stream.h"
#include "logger.h"
#include "module_error.h"

namespace vellcore {

namespace {
constexpr const char* tag = "module_h265_encode";
constexpr const char* framework_tag = "module_base";
constexpr std::int32_t picture_tag = 0;
} // namespace

module_video_codec::module_video_codec(std::int32_t module_type, std::shared_ptr<core_config> config)
    : trans_core_module(module_type, std::move(config)) {}

module_video_codec::~module_video_codec() = default;

void module_video_codec::run() {
    try {
        prepare_run();
        encode_input();
    } catch (const smart::module_error& e) {
        report_run_error(e);
    } catch (...) {
        // A failed or cancelled run ends like a finished one, but undrained.
    }
    converter_.stop_workers();
    if (output_stream_)
        output_stream_->SetStatus(1);
}

void module_video_codec::prepare_run() {
    if (!ready_to_encode())
        throw smart::module_error(tag, "module not opened");
    if (input_is_16bit_)
        return;
    if (!converter_.prepare(width_, height_))
        throw smart::module_error(tag, "no picture conversion for this size");
    try {
        converter_.start_workers();
    } catch (const std::system_error&) {
        // No thread to be had (a limit on processes): the module converts
        // on its own thread, the same pictures, only slower.
    }
}

void module_video_codec::encode_input() {
    const bool sixteen_bit = input_is_16bit_ != 0;
    // Blocks carry no length of their own: the stream's block size is what
    // a peer can be held to.
    const std::int64_t needed =
        static_cast<std::int64_t>(picture_header_size) + picture_bytes(width_, height_, sixteen_bit);
    taken_picture current, ahead;
    // However the loop ends, a conversion under way completes before its
    // buffers can go, and blocks the encoder never saw go back.
    struct give_back_on_exit {
        module_video_codec& module;
        taken_picture& current;
        taken_picture& ahead;
        ~give_back_on_exit() {
            module.converter_.finish_convert();
            module.give_back(current);
            module.give_back(ahead);
        }
    } give_back_guard{*this, current, ahead};

    for (;;) {
        if (ahead.block) {
            // A block taken ahead skipped take_block and its cancel test,
            // so the cancel ends the run here with take_block's error.
            current = std::exchange(ahead, taken_picture{});
            if (is_cancelled())
                throw smart::module_error(framework_tag, 0);
        } else {
            current.block = take_block(input_stream_, current.index, picture_tag);
            if (!current.block) {
                flush();
                return;
            }
            current.whole = input_stream_->BlockSize(current.block) >= needed;
            if (current.whole && !sixteen_bit)
                converter_.begin_convert(current.block + picture_header_size);
        }
        if (!current.whole) {
            give_back(current);
            end_input_on_refused_block();
        }
        const std::uint8_t* pixels = current.block + picture_header_size;
        if (!sixteen_bit) {
            pixels = converter_.finish_convert();
            take_ahead(ahead, needed);
        }

        picture_block_header header;
        std::memcpy(&header, current.block, sizeof header);
        if (header.block_type != block_picture)
            smart::module_error_assert(__LINE__, "module_video_codec");
        queue_block_header(header);
        if (header.block_flags & block_flag_keyframe)
            request_keyframe();
        // Handed to the encoder: from here an error leaves the block taken.
        const std::uint32_t index = std::exchange(current, taken_picture{}).index;
        encode_picture(&header, pixels);
        input_stream_->Release(index);
    }
}

void module_video_codec::take_ahead(taken_picture& ahead, std::int64_t needed) {
    // Only a block that is already there: the picture in hand must not
    // wait for the next one.
    ahead.block = input_stream_->TryTake(ahead.index, picture_tag);
    if (!ahead.block)
        return;
    ahead.whole = input_stream_->BlockSize(ahead.block) >= needed;
    if (ahead.whole)
        converter_.begin_convert(ahead.block + picture_header_size);
}

void module_video_codec::give_back(taken_picture& picture) noexcept {
    if (picture.block)
        input_stream_->Release(picture.index);
    picture = taken_picture{};
}

void module_video_codec::end_input_on_refused_block() {
    // The pictures the encoder already holds are good: they still come out,
    // unless the run is being cancelled, which ends it at once.
    if (!is_cancelled())
        flush();
    throw smart::module_error(tag, "picture block too short");
}

void module_video_codec::report_run_error(const smart::module_error& e) const {
    // A cancel is how a stop ends the run, and peers that are gone how a
    // dead controller ends it: no failure either.
    if (!is_cancelled() && !abandoned())
        log_printf("%s\n", e.what());
}

void module_video_codec::flush() {
    while (encode_picture(nullptr, nullptr)) {
    }
    // Nothing more comes back for these; a later run must not pair them.
    header_queue_.clear();
}

void module_video_codec::queue_block_header(const picture_block_header& header) {
    header_queue_.push_back(header);
}

unsigned char* module_video_codec::reserve_output_block(std::int32_t size) {
    holds_reservation_ = false;
    if (!output_stream_)
        return nullptr;
    check_fits_output(size);
    unsigned char* block = reserve_block(output_stream_, size);
    if (!block)
        return nullptr;
    picture_block_header header{};
    if (header_queue_.empty())
        header.block_type = block_picture;
    else
        header = header_queue_.front();
    std::memcpy(block, &header, sizeof header);
    holds_reservation_ = true;
    return block;
}

void module_video_codec::check_fits_output(std::int32_t size) const {
    // Waiting cannot make room for a block larger than the stream's heap,
    // and dropping it would lose a picture without a word.
    if (!output_stream_->IsOpen())
        return;
    const std::uint32_t limit = output_stream_->MaxReserveSize();
    if (size > 0 && static_cast<std::uint32_t>(size) > limit)
        throw smart::module_error(tag, "access unit too large for the output stream")
            .append("size")
            .append(size)
            .append("limit")
            .append(limit);
}

void module_video_codec::commit_output_block() {
    if (holds_reservation_)
        output_stream_->Commit(picture_tag);
    holds_reservation_ = false;
    drop_oldest_header();
}

void module_video_codec::drop_oldest_header() {
    if (!header_queue_.empty())
        header_queue_.pop_front();
}

void module_video_codec::drop_newest_header() {
    if (!header_queue_.empty())
        header_queue_.pop_back();
}

} // namespace vellcore
