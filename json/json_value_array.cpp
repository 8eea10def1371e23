/*
 * Array side of CJsonValue: finding elements, typed reads, adding at either end, deleting and
 * replacing. Every add and replace goes through insert_element or replace_element, which check the
 * data first and only then call a maker that builds the new node. Handles from Element live in
 * element_cache_ by index, and each change drops the entries whose index may now name another node
 * or none.
 */
#include "json_value.h"
#include "json_value_detail.h"

#include <limits>

namespace vazodirud {

namespace {
// LastError texts: the first for a value with no data, the second for data of any type but array.
const char* const err_null = "json data is null!";
const char* const err_not_array = "not a json array! json object?";
// The largest index that fits the library's signed 32-bit index: 2147483647.
constexpr std::uint32_t max_index = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
} // namespace

json_node* CJsonValue::element_node(std::uint32_t index) const {
    const json_node* d = data();
    // The node library reads a negative index as the first element; an index
    // above the signed range must name nothing instead.
    if (!d || d->type != json_array || index > max_index)
        return nullptr;
    return json_array_item(d, static_cast<std::int32_t>(index));
}

// Returns 0 for an empty value and for any non-array, so the count alone cannot tell an empty
// array from an object.
std::int32_t CJsonValue::ArraySize() const {
    const json_node* d = data();
    return (d && d->type == json_array) ? json_array_size(d) : 0;
}

// The first call for an index fixes its handle: a view when an element stands there, otherwise an
// empty object, returned again on later calls until a change drops the entry.
CJsonValue& CJsonValue::Element(std::uint32_t index) {
    auto it = element_cache_.find(index);
    if (it != element_cache_.end())
        return *it->second;
    json_node* node = element_node(index);
    std::unique_ptr<CJsonValue> handle(node ? new CJsonValue(node, view_tag{}) : new CJsonValue());
    // The reference is taken before the unique_ptr moves into the map; the move leaves the object
    // itself where it is.
    CJsonValue& result = *handle;
    element_cache_.emplace(index, std::move(handle));
    return result;
}

// An index with no element gives the same empty text as a null or container element.
std::string CJsonValue::ElementText(std::uint32_t index) const { return detail::node_text(element_node(index)); }

// A missing element returns false before read_node runs, so out is left as it was, as for a wrong
// type.
#define VC_JSON_GET_ELEMENT(T)                                                                                         \
    bool CJsonValue::GetElement(std::uint32_t index, T& out) const {                                                   \
        const json_node* node = element_node(index);                                                                   \
        return node && detail::read_node(node, out);                                                                   \
    }
VC_JSON_GET_ELEMENT(CJsonValue)
VC_JSON_GET_ELEMENT(std::string)
VC_JSON_GET_ELEMENT(std::int32_t)
VC_JSON_GET_ELEMENT(std::uint32_t)
VC_JSON_GET_ELEMENT(std::int64_t)
VC_JSON_GET_ELEMENT(std::uint64_t)
VC_JSON_GET_ELEMENT(bool)
VC_JSON_GET_ELEMENT(float)
VC_JSON_GET_ELEMENT(double)
#undef VC_JSON_GET_ELEMENT

template <typename Make> bool CJsonValue::insert_element(bool at_head, bool whole_object, Make make) {
    // An empty value becomes an empty array, and stays one even when the maker then fails; a view
    // always has data here.
    if (!data())
        root_ = json_create_array();
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return false;
    }
    if (d->type != json_array) {
        last_error_ = err_not_array;
        return false;
    }
    // Made only after the checks; a maker that gives null returns false, with a LastError text
    // only when node_from set one.
    json_node* node = make();
    if (!node)
        return false;
    const std::int32_t before = json_array_size(d);
    if (at_head)
        json_add_to_array_head(d, node);
    else
        json_add_to_array(d, node);
    const std::int32_t after = json_array_size(d);
    // A size that did not grow counts as failure.
    if (after == before)
        return false;
    if (at_head) {
        // Every element moved one place on: no cached index names its element any more.
        element_cache_.clear();
    } else if (whole_object) {
        // Drops the handle at the new last index and any above it; one cached there before the
        // append was an empty object.
        element_cache_.erase(element_cache_.lower_bound(static_cast<std::uint32_t>(after - 1)), element_cache_.end());
    }
    return true;
}

bool CJsonValue::Append(const CJsonValue& value) {
    // node_from works from the value's text and runs before the node is linked, so appending the
    // array to itself adds a copy of it as it stood.
    const CJsonValue* source = &value;
    return insert_element(false, true, [this, source] { return node_from(*source); });
}
bool CJsonValue::Append(const std::string& value) {
    return insert_element(false, false, [&] { return json_create_string(value.c_str()); });
}
bool CJsonValue::Append(const char* value) { return Append(std::string(value ? value : "")); }
bool CJsonValue::Append(std::int32_t value) {
    return insert_element(false, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Append(std::uint32_t value) {
    return insert_element(false, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Append(std::int64_t value) {
    return insert_element(false, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Append(std::uint64_t value) {
    return insert_element(false, false, [&] { return detail::make_int(value); });
}
// A bare bool argument picks the int32 overload by integral promotion, so a boolean element is
// added only through this two-argument form.
bool CJsonValue::Append(std::int32_t, bool value) {
    return insert_element(false, false, [&] { return json_create_bool(value ? 1 : 0); });
}
bool CJsonValue::Append(float value) {
    return insert_element(false, false, [&] { return json_create_double(static_cast<double>(value), -1); });
}
bool CJsonValue::Append(double value) {
    return insert_element(false, false, [&] { return json_create_double(value, -1); });
}

bool CJsonValue::Prepend(const CJsonValue& value) {
    const CJsonValue* source = &value;
    return insert_element(true, true, [this, source] { return node_from(*source); });
}
bool CJsonValue::Prepend(const std::string& value) {
    return insert_element(true, false, [&] { return json_create_string(value.c_str()); });
}
bool CJsonValue::Prepend(const char* value) { return Prepend(std::string(value ? value : "")); }
bool CJsonValue::Prepend(std::int32_t value) {
    return insert_element(true, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Prepend(std::uint32_t value) {
    return insert_element(true, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Prepend(std::int64_t value) {
    return insert_element(true, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Prepend(std::uint64_t value) {
    return insert_element(true, false, [&] { return detail::make_int(value); });
}
bool CJsonValue::Prepend(std::int32_t, bool value) {
    return insert_element(true, false, [&] { return json_create_bool(value ? 1 : 0); });
}
bool CJsonValue::Prepend(float value) {
    return insert_element(true, false, [&] { return json_create_double(static_cast<double>(value), -1); });
}
bool CJsonValue::Prepend(double value) {
    return insert_element(true, false, [&] { return json_create_double(value, -1); });
}

// Fails only for missing or non-array data; an index with no element still returns true.
bool CJsonValue::DeleteElement(std::uint32_t index) {
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return false;
    }
    if (d->type != json_array) {
        last_error_ = err_not_array;
        return false;
    }
    // The handle on the freed element and those on every element behind it,
    // which all move one place back, go first.
    element_cache_.erase(element_cache_.lower_bound(index), element_cache_.end());
    // An index above max_index deletes nothing, though the handles from that index on are already
    // gone.
    if (index <= max_index)
        json_delete_from_array(d, static_cast<std::int32_t>(index));
    return true;
}

template <typename Make> bool CJsonValue::replace_element(std::uint32_t index, Make make) {
    // Unlike insert_element, an empty value is not turned into an array here; it fails with
    // err_null.
    json_node* d = data();
    if (!d) {
        last_error_ = err_null;
        return false;
    }
    if (d->type != json_array) {
        last_error_ = err_not_array;
        return false;
    }
    json_node* node = make();
    if (!node)
        return false;
    // A missing element, any index above max_index included, frees the new node and fails with no
    // LastError text; past this check the index fits the signed cast.
    if (!element_node(index)) {
        json_delete(node);
        return false;
    }
    // Only this index's handle goes, as every other element keeps its place.
    element_cache_.erase(index);
    json_replace_in_array(d, static_cast<std::int32_t>(index), node);
    return true;
}

bool CJsonValue::ReplaceElement(std::uint32_t index, const CJsonValue& value) {
    const CJsonValue* source = &value;
    return replace_element(index, [this, source] { return node_from(*source); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, const std::string& value) {
    return replace_element(index, [&] { return json_create_string(value.c_str()); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, const char* value) {
    return ReplaceElement(index, std::string(value ? value : ""));
}
bool CJsonValue::ReplaceElement(std::uint32_t index, std::int32_t value) {
    return replace_element(index, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, std::uint32_t value) {
    return replace_element(index, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, std::int64_t value) {
    return replace_element(index, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, std::uint64_t value) {
    return replace_element(index, [&] { return detail::make_int(value); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, bool value, unsigned char) {
    return replace_element(index, [&] { return json_create_bool(value ? 1 : 0); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, float value) {
    return replace_element(index, [&] { return json_create_double(static_cast<double>(value), -1); });
}
bool CJsonValue::ReplaceElement(std::uint32_t index, double value) {
    return replace_element(index, [&] { return json_create_double(value, -1); });
}

} // namespace vazodirud
