/*
 * Converts 8-bit 4:2:0 pictures to 12-bit little-endian ones, split into bands of rows that each
 * have their own swscale context so workers_ can convert them in parallel. prepare must succeed
 * before any conversion and sizes the bands and both output buffers. begin_convert flips target_
 * and starts a job; finish_convert waits for it and returns that buffer. Because the buffers
 * alternate, the picture one finish returned stays intact while the next converts into the other
 * buffer, which lets the picture loop encode one picture while converting the one taken ahead.
 */
#include "picture_converter.h"

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vellcore {

namespace {

// Bands worth having for a picture of height rows on this machine.
int chosen_bands(std::int32_t height) {
    // hardware_concurrency may report 0; the floor keeps at least one core.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int by_rows = static_cast<int>(height / picture_converter::min_band_rows);
    // Never below one band, even for a picture shorter than min_band_rows.
    return std::max(1, std::min({picture_converter::max_bands, cores, by_rows}));
}

} // namespace

picture_converter::~picture_converter() {
    release();
}

void picture_converter::release() noexcept {
    // Workers stop before the contexts are freed, so no band runs on a freed scaler.
    workers_.stop();
    for (band& b : bands_)
        sws_freeContext(b.scaler);
    bands_.clear();
    buffers_[0].reset();
    buffers_[1].reset();
    source_ = nullptr;
    width_ = height_ = 0;
}

bool picture_converter::prepare(std::int32_t width, std::int32_t height, int bands) {
    // Chroma halves both dimensions, so odd sizes fail; a failed prepare also drops what an
    // earlier one held.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        release();
        return false;
    }
    // Bands hold whole row pairs, since 4:2:0 chroma rows cover two rows.
    const std::int32_t row_pairs = height / 2;
    if (bands <= 0)
        bands = chosen_bands(height);
    // No band may be thinner than one row pair: height 6 has 3 pairs, so 8 bands become 3.
    bands = static_cast<int>(std::min<std::int32_t>(bands, row_pairs));
    // Repeating a prepare of the same size and band count keeps the contexts and buffers.
    if (ready() && width == width_ && height == height_ && bands == this->bands())
        return true;
    release();
    std::int32_t first_row = 0;
    for (int i = 0; i < bands; ++i) {
        // The first row_pairs % bands bands get one pair more.
        const std::int32_t pairs = row_pairs / bands + (i < row_pairs % bands ? 1 : 0);
        band b;
        b.first_row = first_row;
        b.rows = 2 * pairs;
        b.scaler = sws_getContext(width, b.rows, AV_PIX_FMT_YUV420P, width, b.rows, AV_PIX_FMT_YUV420P12LE,
                                  SWS_BICUBLIN, nullptr, nullptr, nullptr);
        if (!b.scaler) {
            release();
            return false;
        }
        bands_.push_back(b);
        first_row += b.rows;
    }
    // 2 bytes per sample over w*h luma plus w*h/2 chroma samples: 3*w*h bytes.
    const std::size_t bytes = 3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    buffers_[0].reset(new std::uint8_t[bytes]);
    buffers_[1].reset(new std::uint8_t[bytes]);
    width_ = width;
    height_ = height;
    return true;
}

std::vector<std::int32_t> picture_converter::band_rows() const {
    std::vector<std::int32_t> rows;
    for (const band& b : bands_)
        rows.push_back(b.rows);
    return rows;
}

void picture_converter::start_workers() {
    // A single band asks for no workers.
    workers_.start(bands() > 1 ? bands() : 0);
}

void picture_converter::stop_workers() noexcept {
    workers_.stop();
}

void picture_converter::begin_convert(const std::uint8_t* picture) {
    // Waits for any running job before source_ and target_ change under it.
    workers_.finish();
    source_ = picture;
    target_ ^= 1;
    workers_.begin(convert_job_, bands());
}

const std::uint8_t* picture_converter::finish_convert() noexcept {
    // With no open job there is nothing to wait for and no picture to return.
    if (!workers_.job_open())
        return nullptr;
    workers_.finish();
    return buffers_[target_].get();
}

const std::uint8_t* picture_converter::convert(const std::uint8_t* picture) {
    begin_convert(picture);
    return finish_convert();
}

void picture_converter::convert_band(const band& b) const {
    const std::size_t w = static_cast<std::size_t>(width_);
    const std::size_t h = static_cast<std::size_t>(height_);
    const std::size_t row = static_cast<std::size_t>(b.first_row);
    // Exact, since every band starts on an even row.
    const std::size_t chroma_row = row / 2;
    // The library's plane 1 is Cb and plane 2 Cr; the blocks hold Cr first.
    const std::uint8_t* const y = source_;
    const std::uint8_t* const cr = source_ + w * h;
    const std::uint8_t* const cb = source_ + w * h + (h * (w / 2)) / 2;
    const std::uint8_t* const src[4] = {y + row * w, cb + chroma_row * (w / 2), cr + chroma_row * (w / 2), nullptr};
    const int src_stride[4] = {width_, width_ / 2, width_ / 2, 0};
    std::uint8_t* const out = buffers_[target_].get();
    std::uint8_t* const out_cr = out + 2 * w * h;
    std::uint8_t* const out_cb = out + 2 * w * h + (w * h) / 2;
    // Destination rows are two bytes per sample: 2*width for luma, width for chroma.
    std::uint8_t* const dst[4] = {out + row * 2 * w, out_cb + chroma_row * w, out_cr + chroma_row * w, nullptr};
    const int dst_stride[4] = {2 * width_, width_, width_, 0};
    // Each context was made for exactly b.rows rows, so the band's planes are converted as a whole
    // picture starting at slice row 0.
    sws_scale(b.scaler, src, src_stride, 0, b.rows, dst, dst_stride);
}

} // namespace vellcore
