#pragma once
// 8-bit planar 4:2:0 to 12-bit little-endian planar 4:2:0 of the same size,
// through one sws_scale call per picture. Both pictures keep the plane order
// of the picture blocks (Y, Cr, Cb; see picture_block.h).
#include <cstdint>
#include <memory>

struct SwsContext;

namespace vellcore {

class picture_converter {
public:
    picture_converter() = default;
    ~picture_converter();
    picture_converter(const picture_converter&) = delete;
    picture_converter& operator=(const picture_converter&) = delete;

    // Makes the scaling context and the 3 * width * height byte buffer for
    // this size; kept while later calls ask for the same size and made anew
    // for another. False (and not ready) when the library gives no context
    // or the size is not positive and even. Throws std::bad_alloc when the
    // buffer cannot be had.
    bool prepare(std::int32_t width, std::int32_t height);

    bool ready() const { return scaler_ != nullptr && buffer_ != nullptr; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // Converts one 8-bit picture of the prepared size; returns the 16-bit
    // picture, valid until the next call. Needs ready().
    const std::uint8_t* convert(const std::uint8_t* picture);

private:
    SwsContext* scaler_ = nullptr;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

} // namespace vellcore
