#include "string_helpers.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

} // namespace

const char* find_nocase(const char* text, const char* part) {
    if (!text || !part)
        return nullptr;
    for (const char* s = text; *s; ++s) {
        const char* t = s;
        const char* p = part;
        while (*t && *p && fold(*t) == fold(*p)) {
            ++t;
            ++p;
        }
        if (*p == '\0')
            return s;
    }
    return nullptr;
}
