/*
 * Builds the records the controller sends the worker and reads what comes back: the open request's
 * payload (a fixed head, then the option text), the connect text naming a module's streams, and
 * each input picture's block header with its pts on a 90 kHz clock. nal_unit_types walks an
 * encoded stream's NAL units by start code or by length prefix, and unit_carries_headers compares
 * two such walks to tell whether an access unit repeats the header units.
 */
#include "job_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vctl {

namespace {

constexpr std::uint64_t kPtsTicksPerSecond = 90000;

// HEVC NAL unit header: the type in bits 1 to 6 of its first byte.
constexpr unsigned kNalTypeShift = 1;
constexpr unsigned kNalTypeMask = 0x3f;
constexpr std::uint8_t kAccessUnitDelimiter = 35;
constexpr std::size_t kLengthPrefixBytes = 4;
constexpr std::size_t kShortStartCode = 3;
constexpr std::size_t kNalHeaderBytes = 2;

std::uint8_t nal_type(unsigned char first_header_byte) {
    return static_cast<std::uint8_t>((first_header_byte >> kNalTypeShift) & kNalTypeMask);
}

// Where the next annex B unit's header begins at or after from; size when
// none does. A four-byte start code is a zero and a three-byte one.
std::size_t next_annex_b_unit(const unsigned char* bytes, std::size_t size, std::size_t from) {
    // Stopping at i + 3 < size means a start code counts only when at least one byte, the header's
    // first, follows it; a four-byte start code is found one byte in, at its last three bytes.
    for (std::size_t i = from; i + kShortStartCode < size; ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            return i + kShortStartCode;
    return size;
}

std::uint32_t read_big_endian_length(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
           std::uint32_t{at[3]};
}

} // namespace

std::vector<std::uint8_t> nal_unit_types(const unsigned char* bytes, std::size_t size, bool annex_b,
                                         std::size_t at_most) {
    std::vector<std::uint8_t> types;
    std::size_t at = 0;
    while (types.size() < at_most) {
        std::size_t header = 0;
        if (annex_b) {
            header = next_annex_b_unit(bytes, size, at);
            if (header >= size)
                break;
            // The next search resumes past this unit's two header bytes.
            at = header + kNalHeaderBytes;
        } else {
            // A length prefix needs at least one header byte after it; at never passes size, so
            // the subtraction cannot wrap.
            if (size - at < kLengthPrefixBytes + 1)
                break;
            const std::uint32_t length = read_big_endian_length(bytes + at);
            header = at + kLengthPrefixBytes;
            // A zero length, or one that runs past the end, stops the walk; the types found so far
            // are kept.
            if (length == 0 || length > size - header)
                break;
            at = header + length;
        }
        types.push_back(nal_type(bytes[header]));
    }
    return types;
}

bool unit_carries_headers(const unsigned char* unit, std::size_t unit_size, const unsigned char* headers,
                          std::size_t headers_size, bool annex_b) {
    const std::vector<std::uint8_t> wanted = nal_unit_types(headers, headers_size, annex_b, SIZE_MAX);
    // One more than wanted is read, so that dropping a leading access unit delimiter still leaves
    // wanted.size() types to compare.
    std::vector<std::uint8_t> leading = nal_unit_types(unit, unit_size, annex_b, wanted.size() + 1);
    if (!leading.empty() && leading.front() == kAccessUnitDelimiter)
        leading.erase(leading.begin());
    // Header bytes that hold no unit give false.
    return !wanted.empty() && leading.size() >= wanted.size() &&
           std::equal(wanted.begin(), wanted.end(), leading.begin());
}

std::vector<unsigned char> build_open_payload(const open_params& params) {
    vellcore::encode_open_params head{};
    head.width = params.width;
    head.height = params.height;
    head.fps_num = params.fps_num;
    head.fps_den = params.fps_den;
    // opts_length tells the worker how many option-text bytes follow the head.
    head.opts_length = static_cast<std::int32_t>(params.option_text.size());
    head.annex_b = params.annex_b ? 1 : 0;
    std::vector<unsigned char> payload(vellcore::open_head_size + params.option_text.size());
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + vellcore::open_head_size, params.option_text.data(), params.option_text.size());
    return payload;
}

std::string build_connect_text(const std::string& input_name, std::int32_t input_size,
                               const std::string& output_name, std::int32_t output_size) {
    // The worker splits this text at white space, so names must hold none; for example "input:name
    // a |size 1024 ,output:name b |size 2048 ".
    return "input:name " + input_name + " |size " + std::to_string(input_size) + " ,output:name " + output_name +
           " |size " + std::to_string(output_size) + " ";
}

void write_picture_header(unsigned char* block, std::uint64_t k, std::uint32_t fps_num, std::uint32_t fps_den,
                          bool keyframe) {
    const auto at = [&](std::uint64_t n) {
        // Multiplying before dividing keeps pts exact: at 25/1, picture 2 starts at 2 * 90000 * 1
        // / 25 = 7200 and ends at 10800; at 30000/1001, picture 1 starts at 3003.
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
    // Copying through memcpy places no alignment requirement on block.
    std::memcpy(&header, block, sizeof header);
    return header;
}

} // namespace vctl
