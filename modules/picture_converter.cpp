#include "picture_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vellcore {

picture_converter::~picture_converter() {
    sws_freeContext(scaler_);
}

bool picture_converter::prepare(std::int32_t width, std::int32_t height) {
    if (ready() && width == width_ && height == height_)
        return true;
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    buffer_.reset();
    width_ = height_ = 0;
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1))
        return false;
    scaler_ = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P12LE, SWS_BICUBLIN,
                             nullptr, nullptr, nullptr);
    if (!scaler_)
        return false;
    buffer_.reset(new std::uint8_t[3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height)]);
    width_ = width;
    height_ = height;
    return true;
}

const std::uint8_t* picture_converter::convert(const std::uint8_t* picture) {
    const std::size_t w = static_cast<std::size_t>(width_);
    const std::size_t h = static_cast<std::size_t>(height_);
    // The library's plane 1 is Cb and plane 2 Cr; the blocks hold Cr first.
    const std::uint8_t* const src[4] = {picture, picture + w * h + (h * (w / 2)) / 2, picture + w * h, nullptr};
    const int src_stride[4] = {width_, width_ / 2, width_ / 2, 0};
    std::uint8_t* out = buffer_.get();
    std::uint8_t* const dst[4] = {out, out + 2 * w * h + (w * h) / 2, out + 2 * w * h, nullptr};
    const int dst_stride[4] = {2 * width_, width_, width_, 0};
    sws_scale(scaler_, src, src_stride, 0, height_, dst, dst_stride);
    return out;
}

} // namespace vellcore
