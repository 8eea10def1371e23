/*
 * Runs the x265 encoder for the picture loop. open parses the request, builds and opens an
 * encoder_context, and replies with the library's header units. encode_picture then hands each
 * picture, or nulls for a drain step, to that context and writes each access unit through the base
 * class's reserve_output_block and commit_output_block pair. The encoder_context owns all library
 * state, and release_encoder and clear_encoder_context are the two ways it leaves the module; both
 * set frame_duration_ to 0. The first-IDR and first-pts flags start raised at construction and are
 * lowered by the first picture.
 */
#include "module_x265_encode.h"

#include <cstring>
#include <limits>
#include <utility>

#include "diagnostics_output.h"
#include "encode_open.h"
#include "module_error.h"
#include "x265_options.h"

namespace vellcore {

namespace {
constexpr const char* tag = "module_h265_encode";
// Only this sub_type is an open; any other is reported through module_error_assert.
constexpr std::uint32_t open_sub_type = 2;

// The open goes on whatever the library refused; the worker's standard
// error keeps a trace of each refusal. Written before the encoder opens,
// so no capture of the library's log takes these lines.
void warn_of_refusals(const option_refusals& refusals) {
    for (const option_refusal& refusal : refusals) {
        const std::string line = refusal_warning(refusal);
        platform::write_standard_error(line.data(), line.size());
    }
}
} // namespace

module_x265_encode::module_x265_encode(std::shared_ptr<core_config> config)
    : module_video_codec(x265_module_type, std::move(config)) {}

module_x265_encode::~module_x265_encode() {
    release_encoder();
}

void module_x265_encode::release_encoder() {
    encoder_context_.reset();
    // With no context there is no frame step, so frame_duration() reads 0.
    frame_duration_ = 0;
}

std::unique_ptr<encoder_context> module_x265_encode::clear_encoder_context() {
    frame_duration_ = 0;
    // Moving out empties encoder_context_, so ready_to_encode turns false and encode_picture
    // returns false until another open.
    return std::move(encoder_context_);
}

void module_x265_encode::close() {
    release_encoder();
}

void module_x265_encode::request_keyframe() {
    // Read by the next picture only when input frame types are off; with them on, the flag stays
    // raised.
    keyframe_requested_ = 1;
}

bool module_x265_encode::ready_to_encode() const {
    // input_picture comes from make_pictures near the end of open, so an open that stops before
    // it, including one whose header call failed, leaves the module unable to run.
    return encoder_context_ && encoder_context_->encoder && encoder_context_->input_picture;
}

void module_x265_encode::open(const mobile::message_ptr& request, mobile::message_ptr& reply) {
    // Closing first means a failed open never leaves an earlier open's encoder behind.
    release_encoder();
    if (!request)
        throw smart::module_error(tag, "empty input message object");
    // A copy, because the reply message is built on this same header.
    const mobile::fifo_message_header request_header = *request->header();
    if (request_header.sub_type != open_sub_type)
        smart::module_error_assert(__LINE__, tag);
    const open_request parsed = read_open_request(request->payload(), request->checked_payload_len());
    if (parsed.text.empty())
        throw smart::module_error(tag, "empty encode opts");

    // Stored before it is complete: a throw below leaves a partial context that release_encoder
    // frees on the next open, close or destruction.
    encoder_context_ = std::make_unique<encoder_context>();
    encoder_context& ctx = *encoder_context_;
    ctx.api = x265_api_get(library_bit_depth);
    if (!ctx.api)
        throw smart::module_error(tag, "get x265 api fail");
    ctx.param = ctx.api->param_alloc();
    if (!ctx.param)
        throw smart::module_error(tag, "x265 encoder open failed").append(parsed.text);
    // Defaults come first, so setup_encoder_param changes only what the open head and option text
    // name.
    ctx.api->param_default(ctx.param);
    const encoder_setup setup = setup_encoder_param(ctx.api, ctx.param, parsed.head, parsed.text);
    warn_of_refusals(setup.refusals);

    // Decides whether the picture loop skips the 8-bit conversion and passes block samples
    // straight through.
    if (setup.input_is_16bit)
        input_is_16bit_ = 1;
    aux_value_ = parsed.head.aux_value;
    use_input_frame_types_ = parsed.head.use_input_frame_types;
    // The step, in 27 MHz ticks, added to the input picture's pts after every encode call.
    frame_duration_ = setup.frame_duration;
    width_ = parsed.head.width;
    height_ = parsed.head.height;

    std::string reason;
    if (!ctx.open(&reason)) {
        const smart::module_error refused = smart::module_error(tag, "x265 encoder open failed").append(setup.text);
        // The library's reason is appended only when it gave one.
        throw reason.empty() ? refused : refused.append(reason);
    }
    // No headers: the method returns without a reply and before make_pictures, so a later run ends
    // at once.
    if (ctx.api->encoder_headers(ctx.encoder, &ctx.nals, &ctx.nal_count) < 0)
        return;
    const std::vector<std::uint8_t> payload = build_headers_reply(parsed.head, ctx.nals, ctx.nal_count);
    auto headers = std::make_shared<mobile::message_object>(&request_header, payload.data(),
                                                            static_cast<std::int32_t>(payload.size()));
    if (!ctx.make_pictures())
        throw std::bad_alloc();
    prepare_input_picture();
    // reply is set only after every step succeeded; on any throw it stays as the caller passed it.
    reply = std::move(headers);
}

bool module_x265_encode::encode_picture(const picture_block_header* header, const std::uint8_t* pixels) {
    if (!ready_to_encode())
        return false;
    encoder_context& ctx = *encoder_context_;
    // A null in either argument makes this a drain step.
    const bool picture = header && pixels;
    int slice_type = X265_TYPE_AUTO;
    if (picture) {
        if (use_input_frame_types_) {
            // The first picture is forced to IDR whatever its block says; later ones take their
            // block's frame_type.
            slice_type = first_idr_pending_ ? X265_TYPE_IDR : frame_type_to_x265(header->frame_type);
            first_idr_pending_ = 0;
        } else if (keyframe_requested_) {
            slice_type = X265_TYPE_IDR;
            keyframe_requested_ = 0;
        }
        if (first_pts_pending_) {
            // Only the first picture sets the clock; later pictures move forward by
            // frame_duration_ per call. Example: pts 9000 at 30 fps gives 2,700,000 ticks, F =
            // 900,000, so dts is 1,800,000.
            ctx.input_picture->pts = first_pts_ticks(header->pts);
            ctx.input_picture->dts = ctx.input_picture->pts - frame_duration_;
            first_pts_pending_ = 0;
        }
    }
    const int result = ctx.encode(picture ? pixels : nullptr, slice_type);
    // Advanced on drain steps and refused pictures too, since it follows every call.
    ctx.input_picture->pts += frame_duration_;
    if (result < 0) {
        // The refused picture's header must not pair with a later unit.
        if (picture)
            drop_newest_header();
        return false;
    }
    const std::int64_t total = nal_units_size(ctx.nals, ctx.nal_count);
    if (total == 0) {
        // A positive result without units: the library coded a picture
        // before a chunk only to leave it out. More may still be inside.
        if (result <= 0)
            return false;
        drop_oldest_header();
        return true;
    }
    // A unit past 32 bits fits no stream; the largest size says as much.
    const std::int32_t block_size = total > 0 ? static_cast<std::int32_t>(total + picture_header_size)
                                              : std::numeric_limits<std::int32_t>::max();
    // The maximum size is over any stream's limit, so while the stream is open
    // reserve_output_block throws and the run ends.
    unsigned char* block = reserve_output_block(block_size);
    if (block) {
        picture_block_header out;
        // Starts from the paired input header that reserve_output_block copied in, so the opaque
        // fields and flags carry over.
        std::memcpy(&out, block, sizeof out);
        out.payload_size = copy_nal_units(ctx.nals, ctx.nal_count, block + picture_header_size);
        out.reserved_word = 0;
        out.frame_type = frame_type_from_x265(ctx.output_picture->sliceType);
        const block_stamps stamps = output_stamps(ctx.output_picture->pts, ctx.output_picture->dts, frame_duration_);
        out.pts = stamps.pts;
        out.end_pts = stamps.end_pts;
        out.dts = stamps.dts;
        out.block_type = block_picture;
        std::memcpy(block, &out, sizeof out);
    }
    // Also without a block: the unit is dropped with its header.
    commit_output_block();
    return true;
}

void module_x265_encode::apply_preset_and_tune(const std::string& text) {
    if (encoder_context_ && encoder_context_->api && encoder_context_->param)
        vellcore::apply_preset_and_tune(encoder_context_->api, encoder_context_->param, scan_option_items(text));
}

void module_x265_encode::apply_encoder_options(const std::string& text) {
    if (encoder_context_ && encoder_context_->api && encoder_context_->param)
        vellcore::apply_encoder_options(encoder_context_->api, encoder_context_->param, scan_option_items(text));
}

void module_x265_encode::prepare_input_picture() {
    if (encoder_context_ && encoder_context_->param && encoder_context_->input_picture)
        encoder_context_->prepare_input_picture(frame_duration_);
}

} // namespace vellcore
