#pragma once
// 8-bit planar 4:2:0 to 12-bit little-endian planar 4:2:0 of the same size.
// Both pictures keep the plane order of the picture blocks (Y, Cr, Cb; see
// picture_block.h).
//
// The picture is cut into bands of whole row pairs, each converted by a
// scaling context of its own size (SWS_BICUBLIN, as one context over the
// whole picture). With the size unchanged every output row comes from its
// own input row alone, so the bands give the same bytes as one call over
// the whole picture. While workers run, the bands convert at once, and a
// conversion can run while its caller does other work (begin_convert, then
// finish_convert). Two buffers take turns, so a picture stays readable
// while the next one converts.
#include <cstdint>
#include <memory>
#include <vector>

#include "band_workers.h"

struct SwsContext;

namespace vellcore {

class picture_converter {
public:
    // Bands a prepare without a band count chooses at most, and the fewest
    // rows it gives a band.
    static constexpr int max_bands = 4;
    static constexpr std::int32_t min_band_rows = 128;

    picture_converter() = default;
    ~picture_converter();
    picture_converter(const picture_converter&) = delete;
    picture_converter& operator=(const picture_converter&) = delete;

    // Makes the scaling contexts and two 3 * width * height byte buffers
    // for this size, in bands (0: as many as the size and the machine make
    // worth it); kept while later calls ask for the same size and bands and
    // made anew otherwise (stopping the workers). False (and not ready) when
    // the library gives no context or the size is not positive and even.
    // Throws std::bad_alloc when the buffers cannot be had.
    bool prepare(std::int32_t width, std::int32_t height, int bands = 0);

    bool ready() const { return !bands_.empty() && buffers_[0] != nullptr; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    int bands() const { return static_cast<int>(bands_.size()); }
    // Rows of each band, top first.
    std::vector<std::int32_t> band_rows() const;

    // One thread a band, converting beside the caller from start_workers to
    // stop_workers (or destruction). Needs ready(); throws
    // std::system_error when a thread cannot be made.
    void start_workers();
    void stop_workers() noexcept;

    // Starts converting one 8-bit picture of the prepared size into the
    // buffer the last conversion did not use; picture must stay readable
    // until finish_convert. Without workers the work waits for
    // finish_convert. Needs ready(); a conversion under way is finished
    // first.
    void begin_convert(const std::uint8_t* picture);
    // Completes the conversion begun last (converting on this thread what
    // no worker has taken) and returns the 16-bit picture, valid until the
    // second begin_convert after this one. Null when none was begun.
    const std::uint8_t* finish_convert() noexcept;
    bool converting() const noexcept { return workers_.job_open(); }
    // begin_convert and finish_convert at once.
    const std::uint8_t* convert(const std::uint8_t* picture);

private:
    struct band {
        SwsContext* scaler = nullptr;
        std::int32_t first_row = 0;
        std::int32_t rows = 0;
    };
    void release() noexcept;
    void convert_band(const band& b) const;

    std::vector<band> bands_;
    std::unique_ptr<std::uint8_t[]> buffers_[2];
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    // The conversion under way: its picture and the buffer it fills.
    const std::uint8_t* source_ = nullptr;
    int target_ = 1;
    const band_workers::job convert_job_ = [this](int i) { convert_band(bands_[static_cast<std::size_t>(i)]); };
    band_workers workers_; // last: its threads end before the rest goes
};

} // namespace vellcore
