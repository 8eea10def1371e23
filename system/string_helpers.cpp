#include "string_helpers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Appends at most n characters of text behind the destination's text and
// terminates it, all inside capacity.
char* append_cut(char* destination, std::size_t capacity, const char* text, std::size_t n) {
    const std::size_t used = strnlen(destination, capacity);
    if (used == capacity)
        return destination; // no terminator: not a string we may extend
    const std::size_t room = capacity - used - 1;
    const std::size_t length = std::min(strnlen(text, n), room);
    std::memcpy(destination + used, text, length);
    destination[used + length] = '\0';
    return destination;
}

// Formats into a buffer of its own, then appends at most n characters of
// that text; an encoding error appends nothing.
char* append_formatted(char* destination, std::size_t capacity, std::size_t n, const char* format,
                       va_list args) {
    if (!destination || !format)
        return destination;
    char buffer[kFormatBufferSize];
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0)
        buffer[0] = '\0';
    return append_cut(destination, capacity, buffer, n);
}

} // namespace

char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

const char* find_nocase(const char* text, const char* part) {
    if (!text || !part)
        return nullptr;
    for (const char* s = text; *s; ++s) {
        const char* t = s;
        const char* p = part;
        while (*t && *p && fold_lower(*t) == fold_lower(*p)) {
            ++t;
            ++p;
        }
        if (*p == '\0')
            return s;
    }
    return nullptr;
}

// For a part that is not empty, reaching the end of it is matching its last
// character, so the two searches differ only there.
const char* find_nocase_folded(const char* text, const char* part) {
    if (!part || *part == '\0')
        return nullptr;
    return find_nocase(text, part);
}

char* strcat_format(char* destination, std::size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* result = append_formatted(destination, capacity, kFormatBufferSize, format, args);
    va_end(args);
    return result;
}

char* strncat_format(char* destination, std::size_t capacity, std::size_t n, const char* format,
                     ...) {
    va_list args;
    va_start(args, format);
    char* result = append_formatted(destination, capacity, n, format, args);
    va_end(args);
    return result;
}
