#pragma once

// Small C-string helpers. Null arguments give null (or change nothing);
// none of them throws.

#include <cstddef>

// The first place in `text` where `part` occurs, comparing ASCII letters
// without regard to case (bytes of 128 and above compare as they are), or
// null. An empty part is found at the start of a non-empty text; an empty
// or null text, or a null part, gives null.
const char* find_nocase(const char* text, const char* part);

// As find_nocase, but a match is only reported once the last character of
// `part` has matched, so an empty part is never found.
const char* find_nocase_folded(const char* text, const char* part);

// 'A' to 'Z' become 'a' to 'z'; every other value comes back as it is.
char fold_lower(char c);

// Size of the buffer the *_format functions format into.
constexpr std::size_t kFormatBufferSize = 1024;

// Formats printf-style into a kFormatBufferSize-byte buffer of its own (a
// longer text is cut to kFormatBufferSize - 1 characters), then appends that
// text to `destination` as strcat would, and returns `destination`. The
// arguments may point into the destination. `capacity` is the size of the
// destination's storage in bytes: the text is cut where it would no longer
// fit with its terminator, so nothing is written at or past
// `destination + capacity`, and the result is always terminated. A
// destination with no terminator inside its capacity is left as it is.
char* strcat_format(char* destination, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same, appending at most n characters of the formatted text, as
// strncat would.
char* strncat_format(char* destination, std::size_t capacity, std::size_t n, const char* format,
                     ...) __attribute__((format(printf, 4, 5)));
