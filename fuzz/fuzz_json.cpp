// Parses arbitrary bytes; whatever parses must print, both ways, to text that
// parses again into the same tree. Doubles are compared to the six decimals
// the printer writes; a number may come back as the other kind of number.
#include "json_node.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An int node holds its magnitude bits in value_int; with sign -1 those bits are read as a signed
// 64-bit value, so a stored negative converts to a negative double.
double number_of(const json_node* n) {
    if (n->type == json_int)
        return n->sign == -1 ? static_cast<double>(static_cast<std::int64_t>(n->value_int))
                             : static_cast<double>(n->value_int);
    return n->value_double;
}

bool same_number(const json_node* a, const json_node* b) {
    if (a->type == json_int && b->type == json_int) {
        // A node counts as negative only when its sign is -1 and its signed view is below zero, so
        // two ints match only with equal bits and the same negativity.
        const bool a_negative = a->sign == -1 && static_cast<std::int64_t>(a->value_int) < 0;
        const bool b_negative = b->sign == -1 && static_cast<std::int64_t>(b->value_int) < 0;
        return a->value_int == b->value_int && a_negative == b_negative;
    }
    const double x = number_of(a);
    const double y = number_of(b);
    // The absolute 1e-6 covers the six printed decimals; the 1e-15 term scales with size, e.g. for
    // x = 1e12 the allowed gap is about 1e-3.
    return std::fabs(x - y) <= 1e-6 + std::fabs(x) * 1e-15;
}

bool same_tree(const json_node* a, const json_node* b) {
    const bool a_number = a->type == json_int || a->type == json_double;
    const bool b_number = b->type == json_int || b->type == json_double;
    // A non-finite double is accepted back only as null.
    if (a->type == json_double && !std::isfinite(a->value_double))
        return b->type == json_null;
    // Once either side is a number both must be, though an int may come back as a double or the
    // reverse.
    if (a_number || b_number)
        return a_number && b_number && same_number(a, b);
    if (a->type != b->type)
        return false;
    if (a->type == json_string)
        return std::strcmp(a->value_string, b->value_string) == 0;
    if (a->type != json_array && a->type != json_object)
        return true;
    const json_node* x = a->child;
    const json_node* y = b->child;
    // Children are compared pairwise in order; for objects the keys must match in the same order
    // too.
    for (; x && y; x = x->next, y = y->next) {
        if (a->type == json_object && std::strcmp(x->key, y->key) != 0)
            return false;
        if (!same_tree(x, y))
            return false;
    }
    // Both lists must end together, so an extra or missing child fails.
    return !x && !y;
}

// Any print failure, reparse failure or mismatch aborts, so the fuzzer records the input as a
// crash.
void check_print(const json_node* tree, bool formatted) {
    char* text = formatted ? json_print(tree) : json_print_unformatted(tree);
    if (!text)
        std::abort(); // every parsed tree prints
    json_node* again = json_parse(text);
    if (!again || !same_tree(tree, again))
        std::abort();
    json_delete(again);
    json_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The copy adds the terminating NUL the parser needs; an embedded NUL ends the parsed text
    // early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_node* tree = json_parse(text.c_str());
    if (!tree) {
        const char* at = json_error_position();
        // An error position, when given, must point inside the text or one past its end.
        if (at && (at < text.c_str() || at > text.c_str() + text.size()))
            std::abort();
        return 0;
    }
    check_print(tree, false);
    check_print(tree, true);
    json_delete(tree);
    return 0;
}
