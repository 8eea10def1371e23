#pragma once

#include "json_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vazodirud {

// A JSON document, or a view on a node inside another object's document.
// Member and Element hand out child handles that edit the owner's tree in
// place; the object owns them and keeps them until an operation that could
// free or move the node they view drops them. Failure is a false result and,
// for most causes, a text in LastError; nothing clears that text. An object,
// its handles and every view into its tree are used by one thread at a time.
class CJsonValue {
public:
    CJsonValue();
    // Parses the text; when it does not parse, the object is empty and
    // LastError holds the parse error.
    explicit CJsonValue(const std::string& text);
    // Null gives an empty object; otherwise a copy through the other's text.
    explicit CJsonValue(const CJsonValue* other);
    // A copy owning a tree of its own, also when the other is a view.
    CJsonValue(const CJsonValue& other);
    virtual ~CJsonValue();

    // Through text; the text is taken first, so self-assignment keeps the content.
    CJsonValue& operator=(const CJsonValue& other);
    // True when the compact texts are equal byte for byte.
    bool operator==(const CJsonValue& other) const;

    bool Parse(const std::string& text);
    // Drops the data and every cached handle; a view leaves the owner's tree alone.
    void Clear();
    bool IsEmpty() const { return !root_ && !view_; }
    bool IsArray() const;
    std::string ToString() const;
    std::string ToPrettyString() const;
    const std::string& LastError() const { return last_error_; }

    // Members: the data must be a JSON object. Keys are found with ASCII
    // case ignored, the first match in order winning.
    bool AddChildObject(const std::string& key);
    bool AddChildArray(const std::string& key);
    // A handle on the member, or an empty handle when there is none; the
    // same handle for every spelling of the key until its entry is dropped.
    CJsonValue& Member(const std::string& key);
    std::string MemberText(const std::string& key) const;

    bool GetMember(const std::string& key, CJsonValue& out) const;
    bool GetMember(const std::string& key, std::string& out) const;
    bool GetMember(const std::string& key, std::int32_t& out) const;
    bool GetMember(const std::string& key, std::uint32_t& out) const;
    bool GetMember(const std::string& key, std::int64_t& out) const;
    bool GetMember(const std::string& key, std::uint64_t& out) const;
    bool GetMember(const std::string& key, bool& out) const;
    bool GetMember(const std::string& key, float& out) const;
    bool GetMember(const std::string& key, double& out) const;

    // Appends a member; an existing member of the key stays in front of it.
    bool AddMember(const std::string& key, const CJsonValue& value);
    bool AddMember(const std::string& key, const std::string& value);
    bool AddMember(const std::string& key, const char* value);
    bool AddMember(const std::string& key, std::int32_t value);
    bool AddMember(const std::string& key, std::uint32_t value);
    bool AddMember(const std::string& key, std::int64_t value);
    bool AddMember(const std::string& key, std::uint64_t value);
    bool AddMember(const std::string& key, bool value, unsigned char unused = 0);
    bool AddMember(const std::string& key, float value);
    bool AddMember(const std::string& key, double value);

    // True also when no member had the key.
    bool DeleteMember(const std::string& key);

    // Replaces the first matching member in its place, under the key as
    // written here; never adds one.
    bool ReplaceMember(const std::string& key, const CJsonValue& value);
    bool ReplaceMember(const std::string& key, const std::string& value);
    bool ReplaceMember(const std::string& key, const char* value);
    bool ReplaceMember(const std::string& key, std::int32_t value);
    bool ReplaceMember(const std::string& key, std::uint32_t value);
    bool ReplaceMember(const std::string& key, std::int64_t value);
    bool ReplaceMember(const std::string& key, std::uint64_t value);
    bool ReplaceMember(const std::string& key, bool value, unsigned char unused = 0);
    bool ReplaceMember(const std::string& key, float value);
    bool ReplaceMember(const std::string& key, double value);

    // Elements: the data must be a JSON array. An index above the signed
    // 32-bit range names no element.
    std::int32_t ArraySize() const;
    CJsonValue& Element(std::uint32_t index);
    std::string ElementText(std::uint32_t index) const;

    bool GetElement(std::uint32_t index, CJsonValue& out) const;
    bool GetElement(std::uint32_t index, std::string& out) const;
    bool GetElement(std::uint32_t index, std::int32_t& out) const;
    bool GetElement(std::uint32_t index, std::uint32_t& out) const;
    bool GetElement(std::uint32_t index, std::int64_t& out) const;
    bool GetElement(std::uint32_t index, std::uint64_t& out) const;
    bool GetElement(std::uint32_t index, bool& out) const;
    bool GetElement(std::uint32_t index, float& out) const;
    bool GetElement(std::uint32_t index, double& out) const;

    bool Append(const CJsonValue& value);
    bool Append(const std::string& value);
    bool Append(const char* value);
    bool Append(std::int32_t value);
    bool Append(std::uint32_t value);
    bool Append(std::int64_t value);
    bool Append(std::uint64_t value);
    bool Append(std::int32_t unused, bool value);
    bool Append(float value);
    bool Append(double value);

    bool Prepend(const CJsonValue& value);
    bool Prepend(const std::string& value);
    bool Prepend(const char* value);
    bool Prepend(std::int32_t value);
    bool Prepend(std::uint32_t value);
    bool Prepend(std::int64_t value);
    bool Prepend(std::uint64_t value);
    bool Prepend(std::int32_t unused, bool value);
    bool Prepend(float value);
    bool Prepend(double value);

    // True whenever the data is an array, whether or not an element went.
    bool DeleteElement(std::uint32_t index);

    // True when an element stood at the index and was replaced.
    bool ReplaceElement(std::uint32_t index, const CJsonValue& value);
    bool ReplaceElement(std::uint32_t index, const std::string& value);
    bool ReplaceElement(std::uint32_t index, const char* value);
    bool ReplaceElement(std::uint32_t index, std::int32_t value);
    bool ReplaceElement(std::uint32_t index, std::uint32_t value);
    bool ReplaceElement(std::uint32_t index, std::int64_t value);
    bool ReplaceElement(std::uint32_t index, std::uint64_t value);
    bool ReplaceElement(std::uint32_t index, bool value, unsigned char unused = 0);
    bool ReplaceElement(std::uint32_t index, float value);
    bool ReplaceElement(std::uint32_t index, double value);

private:
    struct view_tag {};
    // A view on a node of a tree that another object owns; only Member and
    // Element make one.
    CJsonValue(json_node* node, view_tag);

    struct key_less_nocase {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    json_node* data() const { return root_ ? root_ : view_; }
    json_node* element_node(std::uint32_t index) const;
    json_node* member_node(const std::string& key) const;
    // Null, with last_error set, when the value's text does not parse.
    json_node* node_from(const CJsonValue& value);
    // The object members are added to: made when the value is empty; null,
    // with the last error set, when it is no object.
    json_node* member_root();
    bool add_empty_child(const std::string& key, json_node* (*create)(), const char* create_error);

    template <typename Make> bool add_member(const std::string& key, bool whole_object, Make make);
    template <typename Make> bool replace_member(const std::string& key, Make make);
    template <typename Make> bool insert_element(bool at_head, bool whole_object, Make make);
    template <typename Make> bool replace_element(std::uint32_t index, Make make);

    json_node* root_ = nullptr;
    json_node* view_ = nullptr;
    std::string last_error_;
    std::map<std::uint32_t, std::unique_ptr<CJsonValue>> element_cache_;
    // Keyed without case, as members are found, so no spelling of a key can
    // keep a handle on a member that another spelling freed.
    std::map<std::string, std::unique_ptr<CJsonValue>, key_less_nocase> member_cache_;
};

} // namespace vazodirud
