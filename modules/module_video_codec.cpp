#include "module_video_codec.h"

#include <cstring>

#include "fifo_stream.h"
#include "module_error.h"

namespace vellcore {

namespace {
constexpr const char* tag = "module_h265_encode";
constexpr std::int32_t picture_tag = 0;
} // namespace

module_video_codec::module_video_codec(std::int32_t module_type, std::shared_ptr<core_config> config)
    : trans_core_module(module_type, std::move(config)) {}

module_video_codec::~module_video_codec() = default;

void module_video_codec::run() {
    std::uint32_t index = 0;
    try {
        if (!ready_to_encode())
            throw smart::module_error(tag, "module not opened");
        const bool sixteen_bit = input_is_16bit_ != 0;
        if (!sixteen_bit && !converter_.prepare(width_, height_))
            throw smart::module_error(tag, "no picture conversion for this size");
        // Blocks carry no length of their own: the stream's block size is
        // what a peer can be held to.
        const std::int64_t needed =
            static_cast<std::int64_t>(picture_header_size) + picture_bytes(width_, height_, sixteen_bit);
        for (;;) {
            unsigned char* block = take_block(input_stream_, index, picture_tag);
            if (!block) {
                flush();
                break;
            }
            if (input_stream_->BlockSize(block) < needed) {
                input_stream_->Release(index);
                throw smart::module_error(tag, "picture block too short");
            }
            picture_block_header header;
            std::memcpy(&header, block, sizeof header);
            if (header.block_type != block_picture)
                smart::module_error_assert(__LINE__, "module_video_codec");
            queue_block_header(header);
            if (header.block_flags & block_flag_keyframe)
                request_keyframe();
            const std::uint8_t* pixels = block + picture_header_size;
            if (!sixteen_bit)
                pixels = converter_.convert(pixels);
            encode_picture(&header, pixels);
            input_stream_->Release(index);
        }
    } catch (...) {
        // A failed or cancelled run ends like a finished one, but undrained.
    }
    if (output_stream_)
        output_stream_->SetStatus(1);
}

void module_video_codec::flush() {
    while (encode_picture(nullptr, nullptr)) {
    }
}

void module_video_codec::queue_block_header(const picture_block_header& header) {
    header_queue_.push_back(header);
}

unsigned char* module_video_codec::reserve_output_block(std::int32_t size) {
    holds_reservation_ = false;
    if (!output_stream_)
        return nullptr;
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

void module_video_codec::commit_output_block() {
    if (holds_reservation_)
        output_stream_->Commit(picture_tag);
    holds_reservation_ = false;
    if (!header_queue_.empty())
        header_queue_.pop_front();
}

void module_video_codec::drop_newest_header() {
    if (!header_queue_.empty())
        header_queue_.pop_back();
}

} // namespace vellcore
