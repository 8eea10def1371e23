#pragma once

// Where the controller's pictures come from: a raw 8-bit 4:2:0 file (size
// and rate given), a Y4M file, or standard input carrying either.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_identity.h"

namespace platform {
class wake_signal;
}

namespace vctl {

class picture_source {
public:
    virtual ~picture_source();

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::uint32_t fps_num() const { return fps_num_; }
    std::uint32_t fps_den() const { return fps_den_; }

    // Reads the next picture into three planes (Y of width * height bytes,
    // U and V of a quarter of that each). False at the end of the input or
    // on an error; error() then tells which (empty at a clean end).
    bool read_picture(unsigned char* y, unsigned char* u, unsigned char* v);
    const std::string& error() const { return error_; }

    // The same picture as 16-bit little-endian samples holding 12-bit values
    // (each 8-bit sample shifted up by four bits, as the 12-bit encoder takes
    // 8-bit input), the planes back to back in the order Y, Cr, Cb: the
    // layout the encode module reads with its 16-bit marker.
    bool read_picture_16bit(unsigned char* to);

    // The pictures of a file, from its size as x265's command line estimates
    // them (the frame headers taken as "FRAME" and a line end); none for a
    // pipe or standard input.
    const std::optional<std::uint64_t>& picture_count() const { return picture_count_; }
    // The Y4M aspect field ("A16:11"); 0 and 0 when unknown or absent.
    std::uint32_t sar_width() const { return sar_width_; }
    std::uint32_t sar_height() const { return sar_height_; }
    // Sets the picture count for the file at path, once its header is read.
    void count_pictures(const std::string& path);

    // The file read, as it was when opened: an output must not overwrite it.
    const platform::file_identity& input_file() const { return input_file_; }

protected:
    picture_source() = default;
    bool read_exact(unsigned char* to, std::size_t n, bool& clean_end);
    // Reads what stands before a picture; false at the end (clean_end) or
    // on an error.
    virtual bool before_picture(bool& clean_end) = 0;
    virtual bool frame_headers() const = 0;

    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::uint32_t fps_num_ = 25;
    std::uint32_t fps_den_ = 1;
    std::string error_;
    std::optional<std::uint64_t> picture_count_;
    std::uint32_t sar_width_ = 0;
    std::uint32_t sar_height_ = 0;
    // Bytes read from file_ before the source knew what they were, given
    // back by read_exact first.
    std::vector<unsigned char> put_back_;
    std::size_t put_back_taken_ = 0;

private:
    friend std::unique_ptr<picture_source> open_picture_source(const std::string&, std::int32_t, std::int32_t,
                                                               std::uint32_t, std::uint32_t, std::string&,
                                                               const platform::wake_signal*);
    platform::file_identity input_file_;
    std::vector<unsigned char> eight_bit_;
};

// Opens path ("-" is standard input). A Y4M stream is told by its
// signature and read by its header, also when a size is given: a size or a
// rate given (0 width, 0 rate: none) must then be the header's. Anything
// else is raw and needs width and height; its rate is the one given, 25
// when none is. Null with a message in error. With a wake signal, opening a
// FIFO that has no writer yet and reading an input that can wait on its
// producer (a pipe, a terminal) end once the signal is raised, with an
// error.
std::unique_ptr<picture_source> open_picture_source(const std::string& path, std::int32_t width,
                                                    std::int32_t height, std::uint32_t fps_num,
                                                    std::uint32_t fps_den, std::string& error,
                                                    const platform::wake_signal* wake = nullptr);

// Reads "WxH" and "N" or "N/D".
bool parse_size(const std::string& text, std::int32_t& width, std::int32_t& height);
bool parse_rate(const std::string& text, std::uint32_t& num, std::uint32_t& den);
// Why the encode module cannot time pictures at num/den pictures a second
// ("out of range: ..."); empty when it can.
std::string rate_problem(std::uint32_t num, std::uint32_t den);

} // namespace vctl
