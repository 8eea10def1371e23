#pragma once

// The values that the worker's open sets by its own rules after, and over,
// the option text: the colour description, Annex B, the UHD Blu-ray
// constraints of "--uhd-bd", the level and the VBV of level 5.1 high tier.
// Each is described as the option that would give it, so that a user told
// "--colorprim smpte170m" knows what the stream carries.

#include <string>
#include <string_view>
#include <vector>

#include <x265.h>

namespace vctl {

// One ruled value of a parameter set: the option that gives it, and which
// of the worker's rules sets it.
struct ruled_value {
    std::string as_option;
    std::string_view rule;
    bool operator==(const ruled_value&) const = default;
};

// The ruled values of param, always the same ones in the same order.
std::vector<ruled_value> ruled_values(const x265_param& param);

} // namespace vctl
