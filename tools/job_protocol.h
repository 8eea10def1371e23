#pragma once

// What only the controller needs on top of the records it shares with the
// worker: the module stream block (picture_block.h), the open request and
// its header reply (encode_layout.h) and the message header
// (fifo_message.h). This file builds those records; their byte layouts live
// beside their size checks in those headers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encode_layout.h"
#include "picture_block.h"

namespace vctl {

// The only kind of module the worker makes.
constexpr std::int32_t x265_module_type = 2;
// The open request's sub_type, which the encode module expects.
constexpr std::uint32_t open_sub_type = 2;

struct open_params {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fps_num = 25;
    std::uint32_t fps_den = 1;
    bool annex_b = true;
    std::string option_text;
};

// The open request's payload: an encode_open_params, then the option text.
std::vector<unsigned char> build_open_payload(const open_params& params);

// The connect text naming a module's input and output streams.
std::string build_connect_text(const std::string& input_name, std::int32_t input_size,
                               const std::string& output_name, std::int32_t output_size);

// Writes the header of input picture number k (pts counted at the given rate).
void write_picture_header(unsigned char* block, std::uint64_t k, std::uint32_t fps_num, std::uint32_t fps_den,
                          bool keyframe);

// The header of an output block as the module wrote it.
vellcore::picture_block_header read_picture_header(const unsigned char* block);

// The NAL unit types of an encoded stream's bytes, in order, at most
// at_most of them: each unit after a start code (annex B, three or four
// bytes) or a four-byte big-endian length, as the open's annex_b chose.
// Stops at the first unit that does not hold together.
std::vector<std::uint8_t> nal_unit_types(const unsigned char* bytes, std::size_t size, bool annex_b,
                                         std::size_t at_most);

// Whether an access unit begins with the header units' types in their order
// (after an access unit delimiter): it carries those parameter sets itself,
// as every keyframe does while the encoder repeats its headers.
bool unit_carries_headers(const unsigned char* unit, std::size_t unit_size, const unsigned char* headers,
                          std::size_t headers_size, bool annex_b);

// Bytes of one 8-bit (or 16-bit) 4:2:0 picture.
inline std::uint64_t picture_bytes(std::int32_t width, std::int32_t height, bool sixteen_bit = false) {
    return static_cast<std::uint64_t>(vellcore::picture_bytes(width, height, sixteen_bit));
}

} // namespace vctl
