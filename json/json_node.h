#pragma once

// JSON documents as trees of plain records, with a parser and two printers.
// Numbers without a fraction or a non-zero exponent are 64-bit integers;
// member keys are found without regard to ASCII case; nothing throws, failure
// is a null result. Every allocation goes through the process-wide hooks.

#include <cstddef>
#include <cstdint>

enum json_type : std::int32_t {
    json_false = 0,
    json_true = 1,
    json_null = 2,
    json_int = 3,
    json_double = 4,
    json_string = 5,
    json_array = 6,
    json_object = 7,
    // Added to a type: the node shares, and does not own, its child list and
    // its value_string.
    json_reference_flag = 0x100,
};

struct json_node {
    json_node* next;
    json_node* prev;
    json_node* child;
    std::int32_t type;
    char* value_string;
    // A negative value is held as its two's complement; sign says how to read it.
    std::uint64_t value_int;
    double value_double;
    // -1: value_int reads as signed; anything else: as unsigned.
    std::int32_t sign;
    // The member's name inside an object; always owned by the node.
    char* key;
};

struct json_hooks {
    void* (*malloc_fn)(std::size_t size);
    void (*free_fn)(void* block);
};

// Containers nested deeper than this are refused by the parser and the
// printers, so outside input cannot exhaust the stack.
constexpr int json_max_depth = 512;

// A new tree, or null when the text does not begin with a JSON value or
// memory runs out. Text after the first value is ignored.
json_node* json_parse(const char* text);
// As json_parse; *error_at receives this parse's failing byte (or null), so a
// caller need not read the process-wide position that other threads share.
json_node* json_parse_at(const char* text, const char** error_at);
// Formatted and compact text of the node (never its siblings), from the
// allocation hook; the caller releases it with json_free. Null on failure.
char* json_print(const json_node* node);
char* json_print_unformatted(const json_node* node);
// Releases the node, every later sibling and all they own. Null is allowed.
void json_delete(json_node* node);
// The failing byte of the last json_parse made by any thread, or null.
const char* json_error_position();
// Null restores malloc and free; a null field restores that one.
void json_init_hooks(const json_hooks* hooks);
// Releases a text the printers returned, through the current free hook.
void json_free(void* block);

std::int32_t json_array_size(const json_node* container);
// Index 0 and every negative index name the first child.
json_node* json_array_item(const json_node* container, std::int32_t index);
// First member whose key equals the key with ASCII case ignored.
json_node* json_object_item(const json_node* object, const char* key);

json_node* json_create_null();
json_node* json_create_true();
json_node* json_create_false();
json_node* json_create_bool(std::int32_t flag);
json_node* json_create_int(std::uint64_t value, std::int32_t sign);
json_node* json_create_double(double value, std::int32_t sign);
json_node* json_create_string(const char* text);
json_node* json_create_array();
json_node* json_create_object();
json_node* json_create_int_array(const std::uint32_t* values, std::int32_t sign, std::int32_t count);
json_node* json_create_float_array(const float* values, std::int32_t count);
json_node* json_create_double_array(const double* values, std::int32_t count);
json_node* json_create_string_array(const char* const* texts, std::int32_t count);

// The adds hand the item to the container; a null item changes nothing.
void json_add_to_array(json_node* container, json_node* item);
void json_add_to_array_head(json_node* container, json_node* item);
void json_add_to_object(json_node* object, const char* key, json_node* item);
void json_add_reference_to_array(json_node* container, json_node* item);
void json_add_reference_to_object(json_node* object, const char* key, json_node* item);

// Detached nodes belong to the caller; null when there is none.
json_node* json_detach_from_array(json_node* container, std::int32_t index);
void json_delete_from_array(json_node* container, std::int32_t index);
json_node* json_detach_from_object(json_node* object, const char* key);
void json_delete_from_object(json_node* object, const char* key);

// True when the item took the old child's place (the old child is released);
// false leaves the tree unchanged and the item with the caller.
bool json_replace_in_array(json_node* container, std::int32_t index, json_node* item);
bool json_replace_in_object(json_node* object, const char* key, json_node* item);
