/*
 * Wraps the node library's JSON trees in CJsonValue objects that either own a parsed root or, when
 * built with view_tag, view a node inside another value's tree. Copying, assignment, comparison
 * and embedding one value in another all go through compact printed text and a fresh parse, so a
 * copy never shares nodes with its source. Member hands out handles cached per key in
 * member_cache_, and DeleteMember and replace_member erase a key's handle before its node is
 * freed. Typed reads use the detail::read_node overloads, which accept only a node of the matching
 * type, and failures leave their reason in last_error_.
 */
#include "json_value.h"
#include "json_value_detail.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace vazodirud {

namespace detail {

// Copies the library's text into a std::string and releases the buffer through json_free. A null
// node and a failed print both give an empty string.
std::string printed(const json_node* node, bool formatted) {
    if (!node)
        return {};
    char* text = formatted ? json_print(node) : json_print_unformatted(node);
    if (!text)
        return {};
    std::string result(text);
    json_free(text);
    return result;
}

// Returns a scalar as plain text: strings unquoted and integers read by sign. Doubles use %e below
// 1e-6 or above 1e9, so 0.5 gives 0.500000, 2.5e10 gives 2.500000e+10 and 0 gives 0.000000e+00.
// Null, arrays and objects give an empty string.
std::string node_text(const json_node* node) {
    if (!node)
        return {};
    char buf[128] = {};
    switch (node->type) {
    case json_string:
        return node->value_string ? node->value_string : "";
    case json_int:
        // With sign -1 the stored bits read as signed, so value_int 0xFFFFFFFFFFFFFFFF prints as
        // -1 rather than 18446744073709551615.
        if (node->sign == -1)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(static_cast<std::int64_t>(node->value_int)));
        else
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(node->value_int));
        return buf;
    case json_double: {
        const double magnitude = std::fabs(node->value_double);
        std::snprintf(buf, sizeof buf, (magnitude < 1e-6 || magnitude > 1e9) ? "%e" : "%f", node->value_double);
        return buf;
    }
    case json_false:
        return "false";
    case json_true:
        return "true";
    default:
        return {};
    }
}

// Copies the subtree by printing the node alone, without its siblings, and parsing that text into
// out, so out owns its own nodes. If the print fails, out is left unchanged.
bool read_node(const json_node* node, CJsonValue& out) {
    char* text = json_print(node);
    if (!text)
        return false;
    const std::string copy(text);
    json_free(text);
    return out.Parse(copy);
}

bool read_node(const json_node* node, std::string& out) {
    if (node->type != json_string)
        return false;
    out = node->value_string ? node->value_string : "";
    return true;
}

bool read_node(const json_node* node, std::int32_t& out) {
    if (node->type != json_int)
        return false;
    // Keeps only the low 32 bits: -5 stored with sign -1 reads back as -5, and 4294967295 stored
    // unsigned reads as -1. Larger values are truncated without an error.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(node->value_int));
    return true;
}

bool read_node(const json_node* node, std::uint32_t& out) {
    if (node->type != json_int)
        return false;
    out = static_cast<std::uint32_t>(node->value_int);
    return true;
}

bool read_node(const json_node* node, std::int64_t& out) {
    if (node->type != json_int)
        return false;
    // Reads the stored bits whatever the sign, so an unsigned value above INT64_MAX comes out
    // negative.
    out = static_cast<std::int64_t>(node->value_int);
    return true;
}

bool read_node(const json_node* node, std::uint64_t& out) {
    if (node->type != json_int)
        return false;
    out = node->value_int;
    return true;
}

bool read_node(const json_node* node, bool& out) {
    // Only true and false are accepted, so an integer such as the one SetFlag stores is refused.
    if (node->type != json_false && node->type != json_true)
        return false;
    out = node->type == json_true;
    return true;
}

bool read_node(const json_node* node, float& out) {
    // Only double nodes are accepted: text such as 3, with no fraction, parses as json_int and is
    // refused here.
    if (node->type != json_double)
        return false;
    out = static_cast<float>(node->value_double);
    return true;
}

bool read_node(const json_node* node, double& out) {
    if (node->type != json_double)
        return false;
    out = node->value_double;
    return true;
}

} // namespace detail

namespace {
// These texts go into last_error_, and err_parse gets the failing input appended from the byte
// where parsing stopped.
const char* const err_null = "json data is null!";
const char* const err_not_object = "not a json object! json array?";
const char* const err_parse = "prase json string error at ";
} // namespace

// Keys compare as the node library reads them: up to the first NUL, with
// ASCII case folded.
bool CJsonValue::key_less_nocase::operator()(const std::string& a, const std::string& b) const {
    // Walks both buffers only to the first NUL, so keys that differ only after an embedded NUL, or
    // only in ASCII case ("Work_ID" and "work_id"), share one cache entry, just as
    // json_object_item matches them.
    auto* x = reinterpret_cast<const unsigned char*>(a.c_str());
    auto* y = reinterpret_cast<const unsigned char*>(b.c_str());
    for (;; ++x, ++y) {
        const unsigned char cx = (*x >= 'A' && *x <= 'Z') ? static_cast<unsigned char>(*x + 32) : *x;
        const unsigned char cy = (*y >= 'A' && *y <= 'Z') ? static_cast<unsigned char>(*y + 32) : *y;
        if (cx != cy)
            return cx < cy;
        if (cx == 0)
            return false;
    }
}

CJsonValue::CJsonValue() = default;

// The parse result is dropped, so text that fails to parse gives an empty value whose last_error_
// holds the reason.
CJsonValue::CJsonValue(const std::string& text) { Parse(text); }

CJsonValue::CJsonValue(const CJsonValue* other) {
    if (other)
        Parse(other->ToString());
}

CJsonValue::CJsonValue(const CJsonValue& other) { Parse(other.ToString()); }

// A view does not own its node; Clear only forgets view_ and never frees it.
CJsonValue::CJsonValue(json_node* node, view_tag) : view_(node) {}

CJsonValue::~CJsonValue() { Clear(); }

CJsonValue& CJsonValue::operator=(const CJsonValue& other) {
    // The text is taken before Parse clears this value, so self-assignment keeps the content.
    const std::string text = other.ToString();
    Parse(text);
    return *this;
}

// Compares compact text, so member order and key spelling matter, and two values that both print
// nothing compare equal.
bool CJsonValue::operator==(const CJsonValue& other) const { return ToString() == other.ToString(); }

bool CJsonValue::Parse(const std::string& text) {
    // Clearing first means a failed parse leaves the value empty rather than holding its old tree.
    Clear();
    const char* error_at = nullptr;
    // json_parse_at gives this parse's own failure position, not the shared process-wide one.
    root_ = json_parse_at(text.c_str(), &error_at);
    if (root_)
        return true;
    last_error_ = err_parse;
    if (error_at)
        last_error_ += error_at;
    return false;
}

void CJsonValue::Clear() {
    view_ = nullptr;
    if (root_) {
        json_delete(root_);
        root_ = nullptr;
    }
    // Moved out first: a handle's destructor must not meet a half-cleared map.
    auto elements = std::move(element_cache_);
    auto members = std::move(member_cache_);
    // The maps are emptied explicitly, and the moved-out handles are destroyed when the locals go
    // out of scope at return.
    element_cache_.clear();
    member_cache_.clear();
}

bool CJsonValue::IsArray() const {
    const json_node* d = data();
    return d && d->type == json_array;
}

std::string CJsonValue::ToString() const { return detail::printed(data(), false); }

std::string CJsonValue::ToPrettyString() const { return detail::printed(data(), true); }

// Null when the value is empty, is not an object or lacks the key.
json_node* CJsonValue::member_node(const std::string& key) const {
    const json_node* d = data();
    if (!d || d->type != json_object)
        return nullptr;
    return json_object_item(d, key.c_str());
}

// Builds a detached tree that the caller owns. A source with nothing to print gives empty text,
// which fails to parse and sets last_error_.
json_node* CJsonValue::node_from(const CJsonValue& value) {
    const std::string text = value.ToString();
    const char* error_at = nullptr;
    json_node* node = json_parse_at(text.c_str(), &error_at);
    if (!node) {
        last_error_ = err_parse;
        if (error_at)
            last_error_ += error_at;
    }
    return node;
}

bool CJsonValue::AddChildObject(const std::string& key) {
    return add_empty_child(key, json_create_object, "create sub empty object error!");
}

bool CJsonValue::AddChildArray(const std::string& key) {
    return add_empty_child(key, json_create_array, "create sub empty array error!");
}

json_node* CJsonValue::member_root() {
    // An empty value first becomes an empty object, so adding to a fresh CJsonValue works. Arrays
    // and other non-objects are refused.
    if (!data())
        root_ = json_create_object();
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return nullptr;
    }
    if (d->type != json_object) {
        last_error_ = err_not_object;
        return nullptr;
    }
    return d;
}

bool CJsonValue::add_empty_child(const std::string& key, json_node* (*create)(), const char* create_error) {
    json_node* d = member_root();
    if (!d)
        return false;
    json_node* child = create();
    if (!child) {
        last_error_ = create_error;
        return false;
    }
    // The new child is handed to the tree, which now owns it.
    json_add_to_object(d, key.c_str(), child);
    return true;
}

// Repeated calls for the same key, in any ASCII case, return the same cached object, and the
// reference stays valid until that key is erased or the value is cleared. A missing key gives an
// empty detached value, and a replace on it fails with err_null.
CJsonValue& CJsonValue::Member(const std::string& key) {
    auto it = member_cache_.find(key);
    if (it != member_cache_.end())
        return *it->second;
    json_node* node = member_node(key);
    std::unique_ptr<CJsonValue> handle(node ? new CJsonValue(node, view_tag{}) : new CJsonValue());
    CJsonValue& result = *handle;
    member_cache_.emplace(key, std::move(handle));
    return result;
}

std::string CJsonValue::MemberText(const std::string& key) const { return detail::node_text(member_node(key)); }

#define VC_JSON_GET_MEMBER(T)                                                                                          \
    bool CJsonValue::GetMember(const std::string& key, T& out) const {                                                 \
        const json_node* node = member_node(key);                                                                      \
        return node && detail::read_node(node, out);                                                                   \
    }
// False for a missing key or a type mismatch, in which case out is left as it was.
VC_JSON_GET_MEMBER(CJsonValue)
VC_JSON_GET_MEMBER(std::string)
VC_JSON_GET_MEMBER(std::int32_t)
VC_JSON_GET_MEMBER(std::uint32_t)
VC_JSON_GET_MEMBER(std::int64_t)
VC_JSON_GET_MEMBER(std::uint64_t)
VC_JSON_GET_MEMBER(bool)
VC_JSON_GET_MEMBER(float)
VC_JSON_GET_MEMBER(double)
#undef VC_JSON_GET_MEMBER

template <typename Make> bool CJsonValue::add_member(const std::string& key, bool whole_object, Make make) {
    json_node* d = member_root();
    if (!d)
        return false;
    json_node* node = make();
    if (!node)
        return false;
    // The node is appended even when the key already exists, and lookups find the earliest member,
    // so a duplicate add leaves the old value visible.
    json_add_to_object(d, key.c_str(), node);
    const bool found = json_object_item(d, key.c_str()) != nullptr;
    // After a whole value is added, the key's cached handle is dropped so the next Member call
    // looks the key up again.
    if (found && whole_object)
        member_cache_.erase(key);
    return found;
}

bool CJsonValue::AddMember(const std::string& key, const CJsonValue& value) {
    // The text is taken before anything changes, so adding an object to itself works.
    const CJsonValue* source = &value;
    // The pointer is captured and node_from prints the source before the tree changes.
    return add_member(key, true, [this, source] { return node_from(*source); });
}
bool CJsonValue::AddMember(const std::string& key, const std::string& value) {
    return add_member(key, false, [&] { return json_create_string(value.c_str()); });
}
bool CJsonValue::AddMember(const std::string& key, const char* value) {
    return AddMember(key, std::string(value ? value : ""));
}
bool CJsonValue::AddMember(const std::string& key, std::int32_t value) {
    return add_member(key, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::AddMember(const std::string& key, std::uint32_t value) {
    return add_member(key, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::AddMember(const std::string& key, std::int64_t value) {
    return add_member(key, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::AddMember(const std::string& key, std::uint64_t value) {
    return add_member(key, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::AddMember(const std::string& key, bool value, unsigned char) {
    return add_member(key, false, [&] { return json_create_bool(value ? 1 : 0); });
}
bool CJsonValue::AddMember(const std::string& key, float value) {
    return add_member(key, false, [&] { return json_create_double(static_cast<double>(value), -1); });
}
bool CJsonValue::AddMember(const std::string& key, double value) {
    return add_member(key, false, [&] { return json_create_double(value, -1); });
}

bool CJsonValue::DeleteMember(const std::string& key) {
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return false;
    }
    if (d->type != json_object) {
        last_error_ = err_not_object;
        return false;
    }
    // The handle goes first: it views the node about to be freed.
    member_cache_.erase(key);
    // Returns true whether or not the key was present.
    json_delete_from_object(d, key.c_str());
    return true;
}

template <typename Make> bool CJsonValue::replace_member(const std::string& key, Make make) {
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return false;
    }
    if (d->type != json_object) {
        last_error_ = err_not_object;
        return false;
    }
    // Any new node that is not placed in the tree is freed here, because a failed add or replace
    // leaves it with the caller.
    json_node* node = make();
    if (!node)
        return false;
    // A missing key changes nothing and, unlike the other failures, sets no last_error_.
    if (!json_object_item(d, key.c_str())) {
        json_delete(node);
        return false;
    }
    // Must come before the replace, which releases the old child that the cached handle views.
    member_cache_.erase(key);
    if (!json_replace_in_object(d, key.c_str(), node)) {
        json_delete(node);
        return false;
    }
    return true;
}

bool CJsonValue::ReplaceMember(const std::string& key, const CJsonValue& value) {
    const CJsonValue* source = &value;
    return replace_member(key, [this, source] { return node_from(*source); });
}
bool CJsonValue::ReplaceMember(const std::string& key, const std::string& value) {
    return replace_member(key, [&] { return json_create_string(value.c_str()); });
}
bool CJsonValue::ReplaceMember(const std::string& key, const char* value) {
    return ReplaceMember(key, std::string(value ? value : ""));
}
bool CJsonValue::ReplaceMember(const std::string& key, std::int32_t value) {
    return replace_member(key, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceMember(const std::string& key, std::uint32_t value) {
    return replace_member(key, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceMember(const std::string& key, std::int64_t value) {
    return replace_member(key, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceMember(const std::string& key, std::uint64_t value) {
    return replace_member(key, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceMember(const std::string& key, bool value, unsigned char) {
    return replace_member(key, [&] { return json_create_bool(value ? 1 : 0); });
}
bool CJsonValue::ReplaceMember(const std::string& key, float value) {
    return replace_member(key, [&] { return json_create_double(static_cast<double>(value), -1); });
}
bool CJsonValue::ReplaceMember(const std::string& key, double value) {
    return replace_member(key, [&] { return json_create_double(value, -1); });
}

} // namespace vazodirud
