/*
 * Reads the connect text into a connect_request, walking the scanf-like format one directive at a
 * time. parse_connect_text drives a scanner whose single position moves forward through literal,
 * name and size in the order of the format. Each field is stored as soon as it is read, so a text
 * that stops matching early returns what was read up to there. A name or size that is read but too
 * long or out of range throws module_error, carrying the message the caller passed for that field.
 */
#include "connect_text.h"

#include "module_error.h"

#include <optional>

namespace vellcore {

namespace {

constexpr const char* kSource = "module_base";

// The same six characters that isspace accepts in the C locale; a tab or newline between fields
// counts as a blank.
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One pass over the text, directive by directive, as the scanf family reads.
class scanner {
public:
    explicit scanner(std::string_view text) : text_(text) {}

    void skip_space() noexcept {
        while (pos_ < text_.size() && is_space(text_[pos_]))
            ++pos_;
    }

    // Literal text of the format: a blank skips white space, any other
    // character must be the next one.
    bool literal(std::string_view format) noexcept {
        for (char f : format) {
            if (f == ' ') {
                skip_space();
                continue;
            }
            // On a mismatch pos_ stays just past the characters already matched, which does not
            // matter because the parse stops there.
            if (pos_ >= text_.size() || text_[pos_] != f)
                return false;
            ++pos_;
        }
        return true;
    }

    // %s: white space skipped, then the run of other characters.
    std::optional<std::string> name(const char* which) {
        skip_space();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_]))
            ++pos_;
        // At the end of the text the run is empty, so nullopt is returned and the field keeps its
        // default empty string.
        if (pos_ == start)
            return std::nullopt;
        // A 255-character name is accepted and a 256-character one throws; the check runs only
        // after the whole run has been consumed.
        if (pos_ - start > connect_name_max)
            throw smart::module_error(kSource, which);
        return std::string(text_.substr(start, pos_ - start));
    }

    // %d: white space skipped, an optional sign, at least one digit.
    std::optional<std::int32_t> size(const char* which) {
        skip_space();
        // The scan works on a local copy of the position, so a sign with no digits after it leaves
        // pos_ unchanged and returns nullopt.
        std::size_t p = pos_;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
            negative = text_[p] == '-';
            ++p;
        }
        const std::size_t digits = p;
        std::int64_t value = 0;
        bool too_large = false;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            // Accumulation stops once the value passes the maximum, but the digits are still
            // consumed, so the int64 cannot overflow. For example, "99999999999999999999" is
            // flagged after ten digits, since 9999999999 > 1073741824.
            if (!too_large) {
                value = value * 10 + (text_[p] - '0');
                too_large = value > connect_size_max;
            }
            ++p;
        }
        if (p == digits)
            return std::nullopt;
        pos_ = p;
        // "-0" reads as 0 and is accepted, "-5" throws, and exactly 1073741824 is accepted.
        if (too_large || (negative && value != 0))
            throw smart::module_error(kSource, which);
        return static_cast<std::int32_t>(value);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

connect_request parse_connect_text(std::string_view text) {
    connect_request out;
    scanner s(text);
    // Every failed step returns out as it stands, with the fields read before it filled and the
    // rest still empty or 0.
    if (!s.literal("input:name "))
        return out;
    auto in_name = s.name("input fifostream name too long");
    if (!in_name)
        return out;
    out.input_name = std::move(*in_name);
    if (!s.literal(" |size "))
        return out;
    auto in_size = s.size("input fifostream size out of range");
    if (!in_size)
        return out;
    out.input_size = *in_size;
    if (!s.literal(" ,output:name "))
        return out;
    auto out_name = s.name("output fifostream name too long");
    if (!out_name)
        return out;
    out.output_name = std::move(*out_name);
    if (!s.literal(" |size "))
        return out;
    auto out_size = s.size("output fifostream size out of range");
    // A missing last size leaves output_size at 0. The format's trailing blank is never checked
    // because nothing follows it.
    if (out_size)
        out.output_size = *out_size;
    return out;
}

} // namespace vellcore
