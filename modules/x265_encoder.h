#pragma once
// The encoder state an open makes, and the process-wide count of open
// encoders that decides when the library's shared tables may be freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <x265.h>

namespace vellcore {

// Depth of every picture the module hands to the library: 16-bit samples
// holding 12-bit values, whether converted or passed on from a block.
constexpr int input_bit_depth = 12;

// The library build the module encodes with, as x265_api_get names it.
constexpr int library_bit_depth = 12;

// Owned by one module; touched by the main thread during open and by the
// module thread afterwards, never by both at once.
struct encoder_context {
    const x265_api* api = nullptr;
    x265_param* param = nullptr;
    x265_encoder* encoder = nullptr;
    x265_picture* input_picture = nullptr; // reused for every picture; carries the pts counter
    x265_nal* nals = nullptr;
    std::uint32_t nal_count = 0;
    x265_picture* output_picture = nullptr;
    // Pictures handed over since the open: the next one's poc, numbered as
    // the library's own input readers number them.
    int pictures_given = 0;
    // The picture in the library's own layout (Y, Cb, Cr back to back), for
    // an encoder that copies whole pictures by framesize (--frame-dup);
    // null otherwise, and pictures go over straight from the caller's memory.
    std::unique_ptr<std::uint8_t[]> staged_picture;

    encoder_context() = default;
    encoder_context(const encoder_context&) = delete;
    encoder_context& operator=(const encoder_context&) = delete;
    // Frees the parameters, closes the encoder and frees the pictures.
    ~encoder_context();

    // Opens the encoder from param. False when the library refuses it; the
    // library says why only in its log on standard error, so that log is
    // captured around the open (and passed on) and reason, when given,
    // receives its error lines (see library_error_reason).
    bool open(std::string* reason = nullptr);
    // Both pictures from the table's allocator and initialiser, since the
    // library's record may be larger than the one this code was built with,
    // and the staged picture when param asks for frame duplication. False
    // when memory cannot be had.
    bool make_pictures();

    // The input picture as every picture of this open uses it: 12-bit 4:2:0
    // with strides of the 16-bit layout and, as the library's input readers
    // fill them in, the size in samples and the bytes of a whole picture;
    // pts one frame before 0.
    void prepare_input_picture(std::int32_t frame_duration);

    // One call of the encoder: a 16-bit picture in the block layout (Y, Cr,
    // Cb) coded as slice_type, or a drain step when pixels is null. The
    // library's result; nals and nal_count hold what it gave back.
    int encode(const std::uint8_t* pixels, int slice_type);

private:
    // Bytes of a 16-bit 4:2:0 picture of param's size: its luma plane and
    // each of its two chroma planes.
    std::size_t luma_bytes() const;
    std::size_t chroma_bytes() const;
};

// The library's parser keeps a copy of each text it is given (file names,
// pool and display descriptions) in the parameters, and neither its
// param_free nor a later parse of the same option frees that copy (x265
// 3.5). parse_param is param_parse that frees a copy it replaces; free_param
// is param_free that frees the copies first (a null param: nothing). Every
// parameter set of ours is parsed and freed through them.
int parse_param(const x265_api* api, x265_param* param, const char* name, const char* value);
void free_param(const x265_api* api, x265_param* param);

// The error lines of a library log ("x265 [error]: " lines, that prefix
// cut), joined by "; "; empty when the log holds none.
std::string library_error_reason(std::string_view log);

// x265_cleanup frees tables every open encoder of the process uses: it runs
// only when the last open encoder closes. Opens and closes are serialised.
std::uint32_t open_encoder_count();

} // namespace vellcore
