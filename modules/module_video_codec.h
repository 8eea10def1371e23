#pragma once
// The transforming module for video pictures: its run is the picture loop.
// It takes picture blocks (picture_block.h) from the input stream, converts
// 8-bit pictures to 12-bit, hands each to the encoder (encode_picture), and
// writes every access unit the encoder gives back as one block on the output
// stream; once the input has ended it drains the encoder and ends the output.
//
// Header pairing: every picture handed to the encoder queues its header;
// every access unit produced takes the oldest queued header, whether or not
// a block could be written for it, so the k-th unit carries the k-th input
// header. A picture that leaves the encoder without a unit (one before a
// chunk) takes its header with it, so the chunk's units carry their own.
//
// With 8-bit input the loop takes the next block as soon as it is there
// (never waiting for it) and converts it on the converter's workers while
// the encoder takes the current picture, so the conversion stays off the
// encoder's path. Every block is released once the encoder has its picture
// (the library copies the samples), and a block taken ahead that never
// reached the encoder goes back when the run ends.
#include <cstdint>
#include <deque>
#include <memory>

#include "picture_block.h"
#include "picture_converter.h"
#include "trans_core_module.h"

namespace smart {
class module_error;
}

namespace vellcore {

class module_video_codec : public trans_core_module {
public:
    module_video_codec(std::int32_t module_type, std::shared_ptr<core_config> config);
    ~module_video_codec() override;

    // The picture loop, on the module thread. Returns normally however the
    // loop ends (input ended, cancelled, an error): the output stream is
    // ended in every case, and a start without a successful open ends at
    // once. A block too short for a picture ends the input: the encoder is
    // drained first (unless cancelled), so no picture handed over is lost.
    // An error that ends a run which was not cancelled is logged
    // (log_printf of its text).
    void run() override;

    // header is the input block's header and pixels a 16-bit picture of the
    // open's size; both null ask for one drain step. For each access unit it
    // calls reserve_output_block, fills the block and calls
    // commit_output_block. True when a picture left the encoder: with an
    // access unit, or without one for a picture the encoder codes only to
    // leave it out of the stream (one before a chunk), whose header is
    // dropped so that it pairs with no unit.
    virtual bool encode_picture(const picture_block_header* header, const std::uint8_t* pixels) = 0;
    // Drains the encoder: encode_picture with two nulls while it returns
    // true. The headers still queued then belong to pictures that never
    // leave the encoder (those after a chunk) and go.
    virtual void flush();
    // The next picture is to be coded as a keyframe.
    virtual void request_keyframe() = 0;
    virtual void queue_block_header(const picture_block_header& header);

    std::size_t queued_headers() const { return header_queue_.size(); }
    bool input_is_16bit() const { return input_is_16bit_ != 0; }

protected:
    // True once an open has made an encoder that can take pictures.
    virtual bool ready_to_encode() const = 0;

    // A block of size bytes (header included) on the output stream, its
    // first 55 bytes a copy of the oldest queued header (or zeros with
    // block_type 5 when none is queued); null when there is no output
    // stream, or the stream has ended and is empty. Throws
    // smart::module_error ("module_h265_encode", "access unit too large for
    // the output stream", "size", size, "limit", the stream's largest block)
    // for a size that can never fit, which ends the run.
    unsigned char* reserve_output_block(std::int32_t size);
    // Commits what the preceding reserve_output_block returned, if anything,
    // and drops the oldest queued header.
    void commit_output_block();
    // Drops the newest queued header, whose picture the encoder refused.
    void drop_newest_header();
    // Drops the oldest queued header, whose picture left the encoder
    // without an access unit.
    void drop_oldest_header();

    std::deque<picture_block_header> header_queue_; // module thread only
    std::uint8_t input_is_16bit_ = 0;
    picture_converter converter_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;

private:
    // An input block the loop holds: its slot, and whether it is long
    // enough for a whole picture.
    struct taken_picture {
        unsigned char* block = nullptr;
        std::uint32_t index = 0;
        bool whole = false;
    };

    // Steps of run.
    void prepare_run();
    void encode_input();
    // With 8-bit input: takes the next block when one is ready (without
    // waiting) and starts its conversion, which runs while the encoder
    // takes the current picture.
    void take_ahead(taken_picture& ahead, std::int64_t needed);
    void give_back(taken_picture& picture) noexcept;
    [[noreturn]] void end_input_on_refused_block();
    void report_run_error(const smart::module_error& e) const;
    void check_fits_output(std::int32_t size) const;

    bool holds_reservation_ = false;
};

} // namespace vellcore
