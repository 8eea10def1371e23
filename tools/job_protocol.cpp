#include "job_protocol.h"

#include <cstring>

namespace vctl {

namespace {
constexpr std::uint64_t kPtsTicksPerSecond = 90000;
} // namespace

std::vector<unsigned char> build_open_payload(const open_params& params) {
    vellcore::encode_open_params head{};
    head.width = params.width;
    head.height = params.height;
    head.fps_num = params.fps_num;
    head.fps_den = params.fps_den;
    head.opts_length = static_cast<std::int32_t>(params.option_text.size());
    head.annex_b = params.annex_b ? 1 : 0;
    std::vector<unsigned char> payload(vellcore::open_head_size + params.option_text.size());
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + vellcore::open_head_size, params.option_text.data(), params.option_text.size());
    return payload;
}

std::string build_connect_text(const std::string& input_name, std::int32_t input_size,
                               const std::string& output_name, std::int32_t output_size) {
    return "input:name " + input_name + " |size " + std::to_string(input_size) + " ,output:name " + output_name +
           " |size " + std::to_string(output_size) + " ";
}

void write_picture_header(unsigned char* block, std::uint64_t k, std::uint32_t fps_num, std::uint32_t fps_den,
                          bool keyframe) {
    const auto at = [&](std::uint64_t n) {
        return static_cast<std::int64_t>(n * kPtsTicksPerSecond * fps_den / fps_num);
    };
    vellcore::picture_block_header header{};
    header.block_type = vellcore::block_picture;
    header.block_flags = keyframe ? vellcore::block_flag_keyframe : 0;
    header.frame_type = vellcore::frame_auto;
    header.pts = at(k);
    header.end_pts = at(k + 1);
    std::memcpy(block, &header, sizeof header);
}

vellcore::picture_block_header read_picture_header(const unsigned char* block) {
    vellcore::picture_block_header header;
    std::memcpy(&header, block, sizeof header);
    return header;
}

} // namespace vctl
