#include "job_protocol.h"

namespace vctl {

std::vector<unsigned char> build_open_payload(const open_params& params) {
    std::vector<unsigned char> payload(open_head_size + params.option_text.size(), 0);
    unsigned char* p = payload.data();
    put<std::int32_t>(p + 0, params.width);
    put<std::int32_t>(p + 4, params.height);
    put<std::uint32_t>(p + 8, params.fps_num);
    put<std::uint32_t>(p + 12, params.fps_den);
    put<std::int32_t>(p + 24, static_cast<std::int32_t>(params.option_text.size()));
    p[37] = params.annex_b ? 1 : 0;
    std::memcpy(p + open_head_size, params.option_text.data(), params.option_text.size());
    return payload;
}

std::string build_connect_text(const std::string& input_name, std::int32_t input_size,
                               const std::string& output_name, std::int32_t output_size) {
    return "input:name " + input_name + " |size " + std::to_string(input_size) + " ,output:name " + output_name +
           " |size " + std::to_string(output_size) + " ";
}

void write_picture_header(unsigned char* block, std::uint64_t k, std::uint32_t fps_num, std::uint32_t fps_den,
                          bool keyframe) {
    std::memset(block, 0, picture_header_size);
    block[off_block_type] = block_picture;
    block[off_block_flags] = keyframe ? 1 : 0;
    const auto at = [&](std::uint64_t n) { return static_cast<std::int64_t>(n * 90000ull * fps_den / fps_num); };
    put<std::int64_t>(block + off_pts, at(k));
    put<std::int64_t>(block + off_end_pts, at(k + 1));
}

} // namespace vctl
