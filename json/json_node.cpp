/*
 * Parses JSON text into a tree of zero-filled json_node blocks linked as child, next and prev
 * lists, prints such trees back to text, and builds, finds, detaches and replaces members. Every
 * block comes from the malloc and free hooks that json_init_hooks sets, so printed text goes back
 * through json_free. Parsing is recursive descent with a shared depth counter, and the printer
 * applies the same depth limit; a failed parse deletes the partly built tree and records where it
 * stopped. Deletion frees a node together with all its later siblings, so code that removes one
 * node clears its next and prev first.
 */
#include "json_node.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Defaults for the hooks; json_init_hooks falls back to these addresses when a hook is missing.
void* c_malloc(std::size_t size) { return std::malloc(size); }
void c_free(void* block) { std::free(block); }

using malloc_type = void* (*)(std::size_t);
using free_type = void (*)(void*);

// Constant-initialised, so they hold malloc and free before any dynamic
// initialisation of any translation unit runs.
constinit std::atomic<malloc_type> g_malloc{&c_malloc};
constinit std::atomic<free_type> g_free{&c_free};
// Where the last failed parse in any thread stopped; reset to null at the start of each
// json_parse_at.
constinit std::atomic<const char*> g_error_position{nullptr};

// Each block is released through whatever free is set at release time, so blocks made under one
// hook pair should be freed before the hooks change.
void* alloc(std::size_t size) { return g_malloc.load(std::memory_order_relaxed)(size); }
void release(void* block) { g_free.load(std::memory_order_relaxed)(block); }

// Zero-filling gives every fresh node null links, key and text, so json_delete can free a node
// abandoned halfway through parsing.
json_node* new_node() {
    auto* node = static_cast<json_node*>(alloc(sizeof(json_node)));
    if (node)
        std::memset(node, 0, sizeof *node);
    return node;
}

// Copies through the hook, NUL included; a null text or a failed allocation gives null.
char* copy_text(const char* text) {
    if (!text)
        return nullptr;
    const std::size_t len = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(alloc(len));
    if (copy)
        std::memcpy(copy, text, len);
    return copy;
}

// Adding 32 turns ASCII 'A'..'Z' into 'a'..'z'; every other byte, including those above 127, is
// left as is.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Case-insensitive for ASCII letters only: "Name" matches "NAME", and a null on either side never
// matches. The NUL test after the compare stops only when both strings end together.
bool keys_match(const char* member_key, const char* key) {
    if (!member_key || !key)
        return false;
    auto* a = reinterpret_cast<const unsigned char*>(member_key);
    auto* b = reinterpret_cast<const unsigned char*>(key);
    for (;; ++a, ++b) {
        if (lower(*a) != lower(*b))
            return false;
        if (*a == 0)
            return true;
    }
}

void link_siblings(json_node* a, json_node* b) {
    a->next = b;
    b->prev = a;
}

// Walks the whole list, so appending takes time in proportion to the number of children.
json_node* last_child(const json_node* container) {
    json_node* c = container->child;
    while (c && c->next)
        c = c->next;
    return c;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- parsing

struct parser {
    // The byte where parsing stopped, for json_parse_at to report.
    const char* error = nullptr;
    // How many arrays and objects are open; checked against json_max_depth before each one starts.
    int depth = 0;
};

// Every byte from 1 to 32 counts as space, not only the four JSON allows; a null s is returned as
// null.
inline const char* skip_space(const char* s) {
    while (s && *s && static_cast<unsigned char>(*s) <= 32)
        ++s;
    return s;
}

bool parse_value(parser& p, json_node* node, const char*& s);

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads four hex digits at s, never past end. Returns the code, or -1 when
// they are cut short or not all hex; s moves past what it looked at.
long read_hex4(const char*& s, const char* end) {
    long code = 0;
    bool ok = true;
    int i = 0;
    for (; i < 4 && s < end; ++i, ++s) {
        const int d = hex_digit(*s);
        if (d < 0)
            ok = false;
        // A bad digit still advances s, so the whole four-byte group is consumed either way.
        code = code * 16 + (d < 0 ? 0 : d);
    }
    return (ok && i == 4) ? code : -1;
}

// Encodes cp as 1 to 4 UTF-8 bytes; e.g. 0xE9 becomes 0xC3 0xA9.
char* put_utf8(char* out, unsigned long cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the escaped stretch [s, end) into out; returns the end of the text
// written. The decoded text is never longer than the stretch.
char* decode_escapes(const char* s, const char* end, char* out) {
    while (s < end) {
        if (*s != '\\') {
            *out++ = *s++;
            continue;
        }
        ++s; // the measuring pass ends a stretch before a lone trailing backslash
        const char c = *s++;
        switch (c) {
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            const long code = read_hex4(s, end);
            // A code of 0, an unreadable group, or a low surrogate with no high one before it
            // writes nothing.
            if (code <= 0 || (code >= 0xDC00 && code <= 0xDFFF))
                break;
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (end - s >= 2 && s[0] == '\\' && s[1] == 'u') {
                    s += 2;
                    const long low = read_hex4(s, end);
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        out = put_utf8(out, 0x10000 + ((static_cast<unsigned long>(code) & 0x3FF) << 10) +
                                                (static_cast<unsigned long>(low) & 0x3FF));
                }
                break;
            }
            out = put_utf8(out, static_cast<unsigned long>(code));
            break;
        }
        // Any other escaped byte stands for itself, so \" gives ", \/ gives / and \q gives q.
        default: *out++ = c; break;
        }
    }
    return out;
}

// s is at the opening quote. On success *out is the new text.
bool parse_text(parser& p, const char*& s, char** out) {
    if (*s != '"') {
        p.error = s;
        return false;
    }
    const char* start = s + 1;
    const char* q = start;
    bool escaped = false;
    // Measures up to the closing quote or the end of input, stepping over each backslash pair so
    // an escaped quote doesn't end it; an unterminated string ends at the NUL.
    for (;;) {
        const char c = *q;
        if (c == '"' || c == 0)
            break;
        if (c == '\\') {
            if (q[1] == 0)
                break;
            escaped = true;
            q += 2;
        } else {
            ++q;
        }
    }
    const std::size_t raw = static_cast<std::size_t>(q - start);
    // Decoding never lengthens text, so the raw byte count plus a NUL always suffices.
    auto* text = static_cast<char*>(alloc(raw + 1));
    if (!text)
        return false;
    char* end = text + raw;
    // Without escapes the raw bytes are the text, copied in one step.
    if (!escaped)
        std::memcpy(text, start, raw);
    else
        end = decode_escapes(start, q, text);
    *end = 0;
    // A backslash right before the end of the text adds nothing.
    if (*q == '\\')
        ++q;
    // With no closing quote s stays on the input's NUL, and the text still counts as read.
    if (*q == '"')
        ++q;
    s = q;
    *out = text;
    return true;
}

// A double for a number whose text is not a 64-bit integer. digits_begin is
// the first byte after the sign, end the byte after the number.
double number_as_double(const char* digits_begin, const char* end, bool negative) {
    const char* first = digits_begin;
    // digits_begin can sit on a byte that is neither digit nor point only after a minus, since
    // parse_value enters numbers on '-' or a digit.
    const bool no_int_digits = !is_digit(*first);
    if (no_int_digits && *first != '.')
        return negative ? -0.0 : 0.0; // a bare exponent: the mantissa is 0
    double value = 0;
    // from_chars sees no sign, which is applied at the end; it also accepts a leading point, as in
    // "-.5".
    const auto r = std::from_chars(first, end, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: which one follows from the
        // decimal magnitude of the first non-zero digit and the exponent.
        long magnitude = 0;
        const char* s = first;
        if (*s == '0')
            ++s; // the one leading 0 adds no magnitude
        while (is_digit(*s))
            ++s, ++magnitude;
        if (*s == '.') {
            ++s;
            // Only a number below 1 counts zeros after the point, each one a power of ten smaller.
            if (magnitude == 0) {
                while (*s == '0')
                    ++s, --magnitude;
            }
            while (is_digit(*s))
                ++s;
        }
        long exponent = 0;
        if (*s == 'e' || *s == 'E') {
            ++s;
            const bool exp_negative = *s == '-';
            if (*s == '+' || *s == '-')
                ++s;
            while (is_digit(*s)) {
                // The cap keeps the exponent from overflowing long on very long exponent digits;
                // any value this large already decides the result.
                if (exponent < 100000000)
                    exponent = exponent * 10 + (*s - '0');
                ++s;
            }
            if (exp_negative)
                exponent = -exponent;
        }
        // Example: "1e400" gives magnitude 1 plus exponent 400, so infinity; "0.001e-400" gives
        // magnitude -2 plus -400, so 0.
        value = (magnitude + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

bool parse_number(json_node* node, const char*& s) {
    const char* p = s;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    const char* digits_begin = p;
    // The integer digits as an unsigned 64-bit value; the sign is kept apart in negative.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // One leading 0 is skipped and the digits after it are read: stored
    // records may hold 01 for 1. A second 0 ends the number (007 reads as 0).
    if (*p == '0')
        ++p;
    if (*p >= '1' && *p <= '9') {
        // limit is 1844674407370955161, and the last digit of 18446744073709551615 is 5, so the
        // test admits exactly the values up to the uint64 maximum.
        constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 10;
        do {
            const unsigned d = static_cast<unsigned>(*p - '0');
            if (magnitude > limit || (magnitude == limit && d > 5))
                overflow = true;
            else
                magnitude = magnitude * 10 + d;
            ++p;
        } while (is_digit(*p));
    }
    bool fraction = false;
    // A point counts only with a digit after it; "1." ends before the point, leaving it unread.
    if (*p == '.' && is_digit(p[1])) {
        fraction = true;
        p += 2;
        while (is_digit(*p))
            ++p;
    }
    bool exponent_nonzero = false;
    // An exponent made only of zeros, as in "12e0" or "12e-00", keeps the number an integer.
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        while (is_digit(*p)) {
            if (*p != '0')
                exponent_nonzero = true;
            ++p;
        }
    }
    s = p;
    // Overflowed or fractional numbers, nonzero exponents and negatives below -2^63 all fall
    // through to the double path.
    if (!fraction && !exponent_nonzero && !overflow) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (!negative) {
            node->type = json_int;
            node->value_int = magnitude;
            node->sign = 1;
            return true;
        }
        // Negatives are stored as the two's complement of the magnitude, which print_integer reads
        // back as int64: "-5" stores 2^64-5, and 2^63 itself gives INT64_MIN.
        if (magnitude <= min_magnitude) {
            node->type = json_int;
            node->value_int = 0 - magnitude;
            node->sign = -1;
            return true;
        }
    }
    node->type = json_double;
    node->sign = negative ? -1 : 1;
    // number_as_double re-reads the whole text, so a double isn't limited to the 64-bit magnitude
    // above.
    node->value_double = number_as_double(digits_begin, p, negative);
    return true;
}

bool parse_array(parser& p, json_node* node, const char*& s) {
    if (*s != '[') {
        p.error = s;
        return false;
    }
    // Checked before entry at each level, so at most json_max_depth containers nest.
    if (p.depth >= json_max_depth) {
        p.error = s;
        return false;
    }
    node->type = json_array;
    s = skip_space(s + 1);
    // An empty array returns before the depth count rises, so it needs no matching decrement.
    if (*s == ']') {
        ++s;
        return true;
    }
    ++p.depth;
    json_node* last = nullptr;
    for (;;) {
        // Each item is linked in before it is parsed, so on failure the partial item hangs from
        // the tree and json_delete of the root frees it.
        json_node* item = new_node();
        if (!item)
            return false;
        if (last)
            link_siblings(last, item);
        else
            node->child = item;
        last = item;
        s = skip_space(s);
        if (!parse_value(p, item, s))
            return false;
        s = skip_space(s);
        if (*s == ',') {
            ++s;
            continue;
        }
        if (*s == ']') {
            ++s;
            --p.depth;
            return true;
        }
        // "[1,]" fails in parse_value at the bracket; "[1 2]" fails here at the 2.
        p.error = s;
        return false;
    }
}

bool parse_object(parser& p, json_node* node, const char*& s) {
    if (*s != '{') {
        p.error = s;
        return false;
    }
    if (p.depth >= json_max_depth) {
        p.error = s;
        return false;
    }
    node->type = json_object;
    s = skip_space(s + 1);
    if (*s == '}') {
        ++s;
        return true;
    }
    ++p.depth;
    json_node* last = nullptr;
    for (;;) {
        json_node* member = new_node();
        if (!member)
            return false;
        if (last)
            link_siblings(last, member);
        else
            node->child = member;
        last = member;
        s = skip_space(s);
        // Keys use the same text parsing as string values, so escapes in keys are decoded;
        // duplicate keys are all kept in order.
        if (!parse_text(p, s, &member->key))
            return false;
        s = skip_space(s);
        if (*s != ':') {
            p.error = s;
            return false;
        }
        s = skip_space(s + 1);
        // The value is parsed into the member node itself, which also holds the key.
        if (!parse_value(p, member, s))
            return false;
        s = skip_space(s);
        if (*s == ',') {
            ++s;
            continue;
        }
        if (*s == '}') {
            ++s;
            --p.depth;
            return true;
        }
        p.error = s;
        return false;
    }
}

bool parse_value(parser& p, json_node* node, const char*& s) {
    // A null input fails without setting p.error, so the reported position stays null.
    if (!s)
        return false;
    switch (*s) {
    case '"': {
        if (!parse_text(p, s, &node->value_string))
            return false;
        node->type = json_string;
        return true;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return parse_number(node, s);
    case '[':
        return parse_array(p, node, s);
    case '{':
        return parse_object(p, node, s);
    case 'n':
        // Only the literal's prefix is compared, so "nullx" reads as null and leaves "x" for
        // whatever reads next.
        if (std::strncmp(s, "null", 4) == 0) {
            node->type = json_null;
            s += 4;
            return true;
        }
        break;
    case 'f':
        if (std::strncmp(s, "false", 5) == 0) {
            node->type = json_false;
            s += 5;
            return true;
        }
        break;
    case 't':
        if (std::strncmp(s, "true", 4) == 0) {
            node->type = json_true;
            s += 4;
            return true;
        }
        break;
    default:
        break;
    }
    // Any other first byte, including a leading '+' or '.', fails here.
    p.error = s;
    return false;
}

// ---------------------------------------------------------------- printing

// One growing buffer from the allocation hook; a failed growth poisons it.
class out_text {
public:
    ~out_text() {
        if (data_)
            release(data_);
    }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    // Returns room for n more bytes at the end, growing if needed; after any failure it returns
    // null and stays failed, so the put calls write nothing.
    char* reserve(std::size_t n) {
        if (!ok_)
            return nullptr;
        if (cap_ - len_ < n && !grow(n))
            return nullptr;
        return data_ + len_;
    }
    // For callers that wrote into reserve's room directly; n must not exceed what was reserved.
    void commit(std::size_t n) { len_ += n; }

    void put(char c) {
        if (char* p = reserve(1)) {
            *p = c;
            ++len_;
        }
    }
    void put(const char* text, std::size_t n) {
        if (char* p = reserve(n)) {
            std::memcpy(p, text, n);
            len_ += n;
        }
    }
    void repeat(char c, std::size_t n) {
        if (char* p = reserve(n)) {
            std::memset(p, c, n);
            len_ += n;
        }
    }

    // The finished NUL-terminated text, now the caller's; null on failure.
    char* take() {
        // The NUL is counted like any byte, so it may itself cause the final growth.
        put('\0');
        // On failure the buffer stays in data_ for the destructor to release.
        if (!ok_)
            return nullptr;
        char* result = data_;
        data_ = nullptr;
        return result;
    }

private:
    bool grow(std::size_t n) {
        // Doubles from 256 until n fits: with len_ 250 in 256 bytes, asking for 22 grows to 512.
        std::size_t want = cap_ ? cap_ * 2 : 256;
        while (want - len_ < n)
            want *= 2;
        auto* bigger = static_cast<char*>(alloc(want));
        if (!bigger) {
            ok_ = false;
            return false;
        }
        if (len_)
            std::memcpy(bigger, data_, len_);
        if (data_)
            release(data_);
        data_ = bigger;
        cap_ = want;
        return true;
    }

    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool ok_ = true;
};

void print_integer(out_text& out, const json_node* node) {
    // 22 bytes hold the longest 64-bit integers, 20 digits or a sign and 19 digits, so to_chars
    // always fits.
    char* p = out.reserve(22);
    if (!p)
        return;
    std::to_chars_result r;
    // The sign field decides the reading: a stored 2^64-5 with sign -1 prints as -5.
    if (node->sign == -1)
        r = std::to_chars(p, p + 22, static_cast<std::int64_t>(node->value_int));
    else
        r = std::to_chars(p, p + 22, node->value_int);
    out.commit(static_cast<std::size_t>(r.ptr - p));
}

void print_double(out_text& out, const json_node* node) {
    const double v = node->value_double;
    if (!std::isfinite(v)) {
        // JSON has no infinities or NaN; null is what our parser reads back.
        out.put("null", 4);
        return;
    }
    // "%.0f" of the largest double needs 309 digits and a sign.
    constexpr std::size_t room = 330;
    char* p = out.reserve(room);
    if (!p)
        return;
    // Whole-looking values print without a fraction: 3.0 gives "3", 2.5 gives "2.500000". The test
    // is absolute, so 1e-20 counts as whole and prints as "0".
    const bool whole = std::fabs(std::floor(v) - v) <= std::numeric_limits<double>::epsilon();
    // to_chars formats as printf's "%.0f" and "%f" would, but never by locale.
    const auto r = std::to_chars(p, p + room, v, std::chars_format::fixed, whole ? 0 : 6);
    // A failure here poisons the buffer, so print returns null rather than text with a gap.
    if (r.ec != std::errc()) {
        out.fail();
        return;
    }
    out.commit(static_cast<std::size_t>(r.ptr - p));
}

void print_text(out_text& out, const char* text) {
    if (!text)
        return;
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    const char* run = text;
    const char* s = text;
    // Plain bytes accumulate in run and go out in one put when a byte needing escape, or the NUL,
    // ends the run.
    for (;; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text is written as is.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.put(run, static_cast<std::size_t>(s - run));
        run = s + 1;
        if (c == 0)
            break;
        char esc = 0;
        switch (c) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '\b': esc = 'b'; break;
        case '\f': esc = 'f'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '\t': esc = 't'; break;
        default: break;
        }
        if (esc) {
            const char pair[2] = {'\\', esc};
            out.put(pair, 2);
        } else {
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.put(u, 6);
        }
    }
    out.put('"');
}

void print_value(out_text& out, const json_node* node, int depth, bool formatted);

void print_array(out_text& out, const json_node* node, int depth, bool formatted) {
    out.put('[');
    // Stops early once the buffer fails; the later puts then do nothing.
    for (const json_node* c = node->child; c && out.ok(); c = c->next) {
        // Arrays stay on one line even when formatted; only a space follows each comma.
        if (c != node->child) {
            if (formatted)
                out.put(", ", 2);
            else
                out.put(',');
        }
        print_value(out, c, depth + 1, formatted);
    }
    out.put(']');
}

// Formatted, {"a":1} at depth 0 prints as {, a newline, a tab, "a":, a tab, 1, a newline and };
// each deeper level adds one tab.
void print_object(out_text& out, const json_node* node, int depth, bool formatted) {
    out.put('{');
    if (formatted)
        out.put('\n');
    for (const json_node* c = node->child; c && out.ok(); c = c->next) {
        if (formatted)
            out.repeat('\t', static_cast<std::size_t>(depth) + 1);
        print_text(out, c->key);
        out.put(':');
        if (formatted)
            out.put('\t');
        print_value(out, c, depth + 1, formatted);
        if (c->next)
            out.put(',');
        if (formatted)
            out.put('\n');
    }
    if (formatted)
        out.repeat('\t', static_cast<std::size_t>(depth));
    out.put('}');
}

void print_value(out_text& out, const json_node* node, int depth, bool formatted) {
    // Only the low byte of type picks the kind; a type outside the known kinds fails the whole
    // print.
    switch (node->type & 0xFF) {
    case json_false: out.put("false", 5); break;
    case json_true: out.put("true", 4); break;
    case json_null: out.put("null", 4); break;
    case json_int: print_integer(out, node); break;
    case json_double: print_double(out, node); break;
    case json_string: print_text(out, node->value_string); break;
    case json_array:
    case json_object:
        // The same depth limit as the parser; a deeper tree makes print return null rather than
        // text cut short.
        if (depth >= json_max_depth) {
            out.fail();
            break;
        }
        if ((node->type & 0xFF) == json_array)
            print_array(out, node, depth, formatted);
        else
            print_object(out, node, depth, formatted);
        break;
    default: out.fail(); break;
    }
}

// formatted changes only whitespace; the result comes from the allocation hook and goes back
// through json_free.
char* print(const json_node* node, bool formatted) {
    if (!node)
        return nullptr;
    out_text out;
    print_value(out, node, 0, formatted);
    return out.take();
}

// A reference shares its text with the node it copies, so only the key, which it owns, is
// released.
void delete_node_only(json_node* node) {
    if (!(node->type & json_reference_flag) && node->value_string)
        release(node->value_string);
    if (node->key)
        release(node->key);
    release(node);
}

// Clears the links so the detached node, when deleted later, takes no siblings with it.
json_node* unlink_child(json_node* container, json_node* c) {
    if (c->prev)
        c->prev->next = c->next;
    if (c->next)
        c->next->prev = c->prev;
    if (c == container->child)
        container->child = c->next;
    c->next = nullptr;
    c->prev = nullptr;
    return c;
}

// Returns the first match, so with duplicate keys the earlier member wins.
json_node* find_member(const json_node* object, const char* key) {
    if (!object)
        return nullptr;
    json_node* c = object->child;
    while (c && !keys_match(c->key, key))
        c = c->next;
    return c;
}

// Puts item where old stands and releases old.
void replace_child(json_node* container, json_node* old, json_node* item) {
    // item takes old's place in both directions; old's links are cleared before deleting, or
    // json_delete would follow next and free the later siblings too.
    item->next = old->next;
    item->prev = old->prev;
    if (item->next)
        item->next->prev = item;
    if (container->child == old)
        container->child = item;
    else if (item->prev)
        item->prev->next = item;
    old->next = nullptr;
    old->prev = nullptr;
    json_delete(old);
}

// A shallow copy: text and child pointer are shared with item, and the flag stops json_delete from
// freeing them, so item must outlive the reference.
json_node* make_reference(const json_node* item) {
    json_node* ref = new_node();
    if (!ref)
        return nullptr;
    *ref = *item;
    ref->key = nullptr;
    ref->next = nullptr;
    ref->prev = nullptr;
    ref->type |= json_reference_flag;
    return ref;
}

template <typename T, typename Make>
json_node* make_array(const T* values, std::int32_t count, Make make) {
    json_node* array = json_create_array();
    if (!array)
        return nullptr;
    json_node* last = nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        json_node* item = make(values[i]);
        if (!item) {
            // A partial array would silently lose values; give none.
            json_delete(array);
            return nullptr;
        }
        if (last)
            link_siblings(last, item);
        else
            array->child = item;
        last = item;
    }
    return array;
}

} // namespace

json_node* json_parse_at(const char* text, const char** error_at) {
    // Cleared first, so after a success the position reads null.
    g_error_position.store(nullptr, std::memory_order_relaxed);
    if (error_at)
        *error_at = nullptr;
    json_node* root = new_node();
    if (!root)
        return nullptr;
    parser p;
    const char* s = skip_space(text);
    // Only the first value is read; anything after it in text is not examined.
    if (parse_value(p, root, s))
        return root;
    // Deleting the root frees every node linked in so far, including the one that failed.
    json_delete(root);
    g_error_position.store(p.error, std::memory_order_relaxed);
    if (error_at)
        *error_at = p.error;
    return nullptr;
}

json_node* json_parse(const char* text) { return json_parse_at(text, nullptr); }

char* json_print(const json_node* node) { return print(node, true); }
char* json_print_unformatted(const json_node* node) { return print(node, false); }

void json_delete(json_node* node) {
    // Iterative, so nesting depth never reaches the stack, and in the order
    // of the text: a node, its children, then its later siblings. The later
    // siblings still pending are a stack threaded through their prev fields,
    // which deletion no longer needs, so no child list is walked twice.
    json_node* pending = nullptr;
    // Frees node and every sibling after it, so a node still in a list must be detached first.
    while (node) {
        json_node* rest = node->next;
        // A reference's children belong to the node it copies, so they are not followed.
        json_node* first = (node->type & json_reference_flag) ? nullptr : node->child;
        // rest is pushed only when children come first: for root [A, B] with A holding a1, A
        // pushes B, a1 is freed, then B is popped.
        if (first && rest) {
            rest->prev = pending;
            pending = rest;
        }
        delete_node_only(node);
        node = first ? first : rest;
        if (!node && pending) {
            node = pending;
            pending = pending->prev;
        }
    }
}

const char* json_error_position() { return g_error_position.load(std::memory_order_relaxed); }

// A null hooks, or a null function in it, restores the C library default for that function.
void json_init_hooks(const json_hooks* hooks) {
    g_malloc.store(hooks && hooks->malloc_fn ? hooks->malloc_fn : &c_malloc, std::memory_order_relaxed);
    g_free.store(hooks && hooks->free_fn ? hooks->free_fn : &c_free, std::memory_order_relaxed);
}

void json_free(void* block) {
    if (block)
        release(block);
}

// Counts by walking the list; on an object it counts members.
std::int32_t json_array_size(const json_node* container) {
    if (!container)
        return 0;
    std::int32_t n = 0;
    for (const json_node* c = container->child; c; c = c->next)
        ++n;
    return n;
}

// An index of 0 or below gives the first child; an index past the end gives null.
json_node* json_array_item(const json_node* container, std::int32_t index) {
    if (!container)
        return nullptr;
    json_node* c = container->child;
    while (c && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

json_node* json_object_item(const json_node* object, const char* key) { return find_member(object, key); }

json_node* json_create_null() {
    json_node* n = new_node();
    if (n)
        n->type = json_null;
    return n;
}

json_node* json_create_true() {
    json_node* n = new_node();
    if (n)
        n->type = json_true;
    return n;
}

json_node* json_create_false() { return new_node(); }

json_node* json_create_bool(std::int32_t flag) { return flag ? json_create_true() : json_create_false(); }

// value is the magnitude's bit pattern and sign is how print_integer reads it, as in
// parse_number's two's-complement storage.
json_node* json_create_int(std::uint64_t value, std::int32_t sign) {
    json_node* n = new_node();
    if (n) {
        n->type = json_int;
        n->value_int = value;
        n->sign = sign;
    }
    return n;
}

json_node* json_create_double(double value, std::int32_t sign) {
    json_node* n = new_node();
    if (n) {
        n->type = json_double;
        n->value_double = value;
        n->sign = sign;
    }
    return n;
}

// The text is copied; a null text leaves value_string null.
json_node* json_create_string(const char* text) {
    json_node* n = new_node();
    if (n) {
        n->type = json_string;
        n->value_string = copy_text(text);
    }
    return n;
}

json_node* json_create_array() {
    json_node* n = new_node();
    if (n)
        n->type = json_array;
    return n;
}

json_node* json_create_object() {
    json_node* n = new_node();
    if (n)
        n->type = json_object;
    return n;
}

json_node* json_create_int_array(const std::uint32_t* values, std::int32_t sign, std::int32_t count) {
    return make_array(values, count, [sign](std::uint32_t v) { return json_create_double(v, sign); });
}

json_node* json_create_float_array(const float* values, std::int32_t count) {
    return make_array(values, count, [](float v) { return json_create_double(v, -1); });
}

json_node* json_create_double_array(const double* values, std::int32_t count) {
    return make_array(values, count, [](double v) { return json_create_double(v, -1); });
}

json_node* json_create_string_array(const char* const* texts, std::int32_t count) {
    return make_array(texts, count, [](const char* t) { return json_create_string(t); });
}

// item should be detached first: its prev is overwritten and its next kept.
void json_add_to_array(json_node* container, json_node* item) {
    if (!container || !item)
        return;
    if (!container->child)
        container->child = item;
    else
        link_siblings(last_child(container), item);
}

// Puts item first; item takes first's prev, which in a list built here is null.
void json_add_to_array_head(json_node* container, json_node* item) {
    if (!container || !item)
        return;
    json_node* first = container->child;
    if (first) {
        item->prev = first->prev;
        item->next = first;
        first->prev = item;
    }
    container->child = item;
}

// Any key item had is replaced by a copy of key; an existing member with the same key stays, and
// find_member keeps returning the earlier one.
void json_add_to_object(json_node* object, const char* key, json_node* item) {
    if (!object || !item)
        return;
    if (item->key)
        release(item->key);
    item->key = copy_text(key);
    json_add_to_array(object, item);
}

// A failed copy passes null on, which json_add_to_array ignores.
void json_add_reference_to_array(json_node* container, json_node* item) {
    if (!container || !item)
        return;
    json_add_to_array(container, make_reference(item));
}

void json_add_reference_to_object(json_node* object, const char* key, json_node* item) {
    if (!object || !item)
        return;
    json_add_to_object(object, key, make_reference(item));
}

// The node comes back unlinked and now belongs to the caller.
json_node* json_detach_from_array(json_node* container, std::int32_t index) {
    json_node* c = json_array_item(container, index);
    return c ? unlink_child(container, c) : nullptr;
}

void json_delete_from_array(json_node* container, std::int32_t index) {
    json_delete(json_detach_from_array(container, index));
}

json_node* json_detach_from_object(json_node* object, const char* key) {
    json_node* c = find_member(object, key);
    return c ? unlink_child(object, c) : nullptr;
}

void json_delete_from_object(json_node* object, const char* key) { json_delete(json_detach_from_object(object, key)); }

// On success item belongs to the container and the old element is deleted; on failure nothing
// changes.
bool json_replace_in_array(json_node* container, std::int32_t index, json_node* item) {
    if (!item)
        return false;
    json_node* old = json_array_item(container, index);
    if (!old)
        return false;
    replace_child(container, old, item);
    return true;
}

bool json_replace_in_object(json_node* object, const char* key, json_node* item) {
    if (!item)
        return false;
    json_node* old = find_member(object, key);
    if (!old)
        return false;
    // Without its key the new member could not be found again; keep the old one.
    char* copy = copy_text(key);
    if (!copy)
        return false;
    if (item->key)
        release(item->key);
    item->key = copy;
    replace_child(object, old, item);
    return true;
}
