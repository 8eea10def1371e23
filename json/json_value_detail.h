#pragma once

// Shared by the member and the element operations of CJsonValue.

#include "json_node.h"
#include "json_value.h"

#include <cstdint>
#include <string>

namespace vazodirud::detail {

// Printed text of the node, empty when there is none or printing fails.
std::string printed(const json_node* node, bool formatted);
// A member's or element's value as text (empty for null and containers).
std::string node_text(const json_node* node);

// Typed reads: false, and out untouched, when the node has another type.
bool read_node(const json_node* node, CJsonValue& out);
bool read_node(const json_node* node, std::string& out);
bool read_node(const json_node* node, std::int32_t& out);
bool read_node(const json_node* node, std::uint32_t& out);
bool read_node(const json_node* node, std::int64_t& out);
bool read_node(const json_node* node, std::uint64_t& out);
bool read_node(const json_node* node, bool& out);
bool read_node(const json_node* node, float& out);
bool read_node(const json_node* node, double& out);

inline json_node* make_int(std::int32_t v) { return json_create_int(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), -1); }
inline json_node* make_int(std::uint32_t v) { return json_create_int(v, 1); }
inline json_node* make_int(std::int64_t v) { return json_create_int(static_cast<std::uint64_t>(v), -1); }
inline json_node* make_int(std::uint64_t v) { return json_create_int(v, 1); }

} // namespace vazodirud::detail
