// The NAL units at the start of an access unit, read as the controller reads
// them to tell whether the first unit carries the open's header units: in
// annex B with either start code, and with four-byte lengths.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "job_protocol.h"

namespace {

// HEVC NAL unit types and their two-byte headers.
constexpr std::uint8_t kVps = 32, kSps = 33, kPps = 34, kAud = 35, kSei = 39, kIdr = 19;

using bytes = std::vector<unsigned char>;

// Units of the given types, each with a header and a little payload that
// holds no start code, written as the open's annex_b chose; in annex B the
// first unit and the parameter sets get four-byte start codes and the rest
// three-byte ones, as x265 writes them.
bytes stream_of(const std::vector<std::uint8_t>& types, bool annex_b) {
    bytes out;
    for (std::size_t k = 0; k < types.size(); ++k) {
        const bytes unit = {static_cast<unsigned char>(types[k] << 1), 1, 0xAB, 0x00, 0xCD};
        if (annex_b) {
            if (k == 0 || (types[k] >= kVps && types[k] <= kPps))
                out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
        } else {
            out.insert(out.end(), {0, 0, 0, static_cast<unsigned char>(unit.size())});
        }
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

TEST(StreamUnits, TypesInBothFramings) {
    const std::vector<std::uint8_t> types = {kAud, kVps, kSps, kPps, kSei, kIdr};
    for (bool annex_b : {true, false}) {
        SCOPED_TRACE(annex_b ? "annex B" : "lengths");
        const bytes s = stream_of(types, annex_b);
        EXPECT_EQ(vctl::nal_unit_types(s.data(), s.size(), annex_b, SIZE_MAX), types);
        EXPECT_EQ(vctl::nal_unit_types(s.data(), s.size(), annex_b, 2), std::vector<std::uint8_t>({kAud, kVps}));
    }
    // A length that runs past the bytes ends the reading there.
    bytes cut = stream_of({kVps, kSps}, false);
    cut.resize(cut.size() - 1);
    EXPECT_EQ(vctl::nal_unit_types(cut.data(), cut.size(), false, SIZE_MAX), std::vector<std::uint8_t>({kVps}));
}

TEST(StreamUnits, FirstUnitCarriesTheHeadersOnlyWithAllOfThemInOrder) {
    const std::vector<std::uint8_t> headers = {kVps, kSps, kPps, kSei};
    struct row {
        const char* what;
        std::vector<std::uint8_t> unit;
        bool carries;
    };
    const std::vector<row> rows = {
        {"repeated headers", {kVps, kSps, kPps, kSei, kSei, kIdr}, true},
        {"behind a delimiter", {kAud, kVps, kSps, kPps, kSei, kIdr}, true},
        {"a slice alone", {kIdr}, false},
        {"a delimiter and a slice", {kAud, kIdr}, false},
        {"without the header SEI", {kVps, kSps, kPps, kIdr}, false},
        {"in another order", {kSps, kVps, kPps, kSei, kIdr}, false},
    };
    for (bool annex_b : {true, false})
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (annex_b ? ", annex B" : ", lengths"));
            const bytes h = stream_of(headers, annex_b), u = stream_of(r.unit, annex_b);
            EXPECT_EQ(vctl::unit_carries_headers(u.data(), u.size(), h.data(), h.size(), annex_b), r.carries);
        }
    // No header units: nothing to carry, nothing to leave out.
    const bytes u = stream_of({kVps, kSps, kPps, kIdr}, true);
    EXPECT_FALSE(vctl::unit_carries_headers(u.data(), u.size(), nullptr, 0, true));
}

} // namespace
