#pragma once
// The HEVC encode module over the 12-bit x265 library: open turns the open
// request into encoder parameters, opens the encoder and replies with the
// stream headers; encode_picture codes the pictures of the picture loop and
// writes each access unit as one output block with its time stamps.
//
// Time stamps: the library counts in 27 MHz ticks (300 to one 90 kHz tick).
// Picture k reaches it with pts P * 300 + k * F (P the first block's pts,
// F the frame duration); an output block carries the coded picture's pts
// and the library's own dts, both divided by 300 toward zero, and end_pts
// one frame after pts.
#include <cstdint>
#include <memory>
#include <string>

#include "module_video_codec.h"
#include "x265_encoder.h"

namespace vellcore {

class module_x265_encode : public module_video_codec {
public:
    static constexpr std::int32_t x265_module_type = 2;

    explicit module_x265_encode(std::shared_ptr<core_config> config);
    // Releases whatever encoder is still open.
    ~module_x265_encode() override;

    // On the main thread, for fifo_module_open. An encoder of an earlier open
    // is closed first. reply := the header reply once the encoder's headers
    // were produced; a failed header call leaves reply empty and the module
    // unable to start. Throws smart::module_error ("module_h265_encode", ...).
    void open(const mobile::message_ptr& request, mobile::message_ptr& reply) override;
    // On the module thread, after run: closes the encoder.
    void close() override;

    bool encode_picture(const picture_block_header* header, const std::uint8_t* pixels) override;
    void request_keyframe() override;

    // Hands the encoder state to the caller, who then owns it (destroying
    // it closes the encoder); the module keeps none and frame_duration
    // becomes 0, so it cannot encode until it is opened again. Empty when
    // the module holds none.
    std::unique_ptr<encoder_context> clear_encoder_context();

    // Steps of open on the encoder context it made, offered on their own:
    // the preset and tune items of text, the option pass of text with its
    // profile, and the input picture every picture of the open uses. Each
    // does nothing without a context holding parameters (a picture too, for
    // the last).
    void apply_preset_and_tune(const std::string& text);
    void apply_encoder_options(const std::string& text);
    void prepare_input_picture();

    std::int32_t frame_duration() const { return frame_duration_; }
    std::uint32_t aux_value() const { return aux_value_; }

protected:
    bool ready_to_encode() const override;

private:
    void release_encoder();

    std::unique_ptr<encoder_context> encoder_context_;
    std::uint32_t aux_value_ = 0;
    std::uint8_t use_input_frame_types_ = 0;
    std::uint8_t first_idr_pending_ = 1;
    std::int32_t frame_duration_ = 0;
    std::uint8_t keyframe_requested_ = 0;
    std::uint8_t first_pts_pending_ = 1;
};

} // namespace vellcore
