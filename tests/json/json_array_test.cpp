/*
 * Tests the CJsonValue array interface: size and text reads, typed reads, appends and prepends of
 * every value type, failures on non-arrays and on empty values, and the element handles that
 * Element returns. Handles are references owned by the value; the tests check that they stay
 * attached to an index as the array grows and are re-pointed when elements move or are freed.
 * Indexes of 0x80000000 and above must name nothing rather than wrap to a low element.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using vazodirud::CJsonValue;

namespace {

// Index with every bit set; as a signed 32-bit value it would be -1.
constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;
// Smallest index that is negative when read as a signed 32-bit value.
constexpr std::uint32_t kSigned32Limit = 0x80000000u;

TEST(JsonArray, SizeAndElementText) {
    // A default value, an object, a scalar and an empty array all report size 0.
    EXPECT_EQ(CJsonValue().ArraySize(), 0);
    EXPECT_EQ(CJsonValue("{\"a\":1}").ArraySize(), 0);
    EXPECT_EQ(CJsonValue("7").ArraySize(), 0);
    EXPECT_EQ(CJsonValue("[]").ArraySize(), 0);
    CJsonValue a("[\"s\",-5,true,false,null,[1],{},0.5,18446744073709551615]");
    EXPECT_EQ(a.ArraySize(), 9);
    // Null, array and object elements and the index past the end (9) read as an empty text; a
    // float prints with six decimals.
    const char* texts[] = {"s", "-5", "true", "false", "", "", "", "0.500000", "18446744073709551615", ""};
    for (std::uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.ElementText(i), texts[i]);
    }
    EXPECT_EQ(a.ElementText(kSigned32Limit), "");
    // Prepend puts the value at index 0, shifting the rest one place up.
    EXPECT_TRUE(a.Prepend(std::uint64_t{UINT64_MAX}));
    EXPECT_EQ(a.ElementText(0), "18446744073709551615");
}

TEST(JsonArray, TypedReads) {
    CJsonValue a("[1.5,3,1,4294967301,[1,2],\"t\",true]");
    std::int32_t i = 0;
    float f = 0;
    bool b = false;
    std::string s;
    // A typed read fails when the element's type does not match: 1.5 into an int, the integer 3
    // into a float, 1 into a bool, and index 7, one past the end.
    EXPECT_FALSE(a.GetElement(0, i));
    EXPECT_FALSE(a.GetElement(1, f));
    EXPECT_FALSE(a.GetElement(2, b));
    EXPECT_FALSE(a.GetElement(7, s));
    EXPECT_TRUE(a.GetElement(3, i));
    // 4294967301 is 2^32 + 5, so the int32 read keeps the low 32 bits and yields 5.
    EXPECT_EQ(i, 5);
    EXPECT_TRUE(a.GetElement(0, f));
    EXPECT_EQ(f, 1.5f);
    EXPECT_TRUE(a.GetElement(6, b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(a.GetElement(5, s));
    EXPECT_EQ(s, "t");
    // An index beyond the signed range names nothing, not the first element.
    double d = 0;
    EXPECT_FALSE(a.GetElement(kSigned32Limit, d));
    EXPECT_FALSE(a.GetElement(kAllBits, d));

    CJsonValue copy;
    // Reading into a CJsonValue gives a copy: appending 3 to it leaves a's [1,2] unchanged.
    EXPECT_TRUE(a.GetElement(4, copy));
    EXPECT_TRUE(copy.Append(3));
    EXPECT_EQ(copy.ToString(), "[1,2,3]");
    EXPECT_EQ(a.ToString(), "[1.500000,3,1,4294967301,[1,2],\"t\",true]");
}

TEST(JsonArray, AppendAndPrependEveryType) {
    // A default value becomes an array on the first append.
    CJsonValue a;
    EXPECT_TRUE(a.Append(CJsonValue("{\"k\":[1]}")));
    EXPECT_TRUE(a.Append(std::string("s")));
    EXPECT_TRUE(a.Append("lit"));
    EXPECT_TRUE(a.Append(std::int32_t{-1}));
    EXPECT_TRUE(a.Append(std::uint32_t{4294967295u}));
    EXPECT_TRUE(a.Append(std::int64_t{INT64_MIN}));
    EXPECT_TRUE(a.Append(std::uint64_t{UINT64_MAX}));
    EXPECT_TRUE(a.Append(0, true));
    EXPECT_TRUE(a.Append(0.5f));
    EXPECT_TRUE(a.Append(-2.0));
    EXPECT_TRUE(a.Prepend(0, false));
    EXPECT_TRUE(a.Prepend(CJsonValue("null")));
    // The integral double -2.0 prints as "-2", while 0.5f prints with six decimals.
    EXPECT_EQ(a.ToString(), "[null,false,{\"k\":[1]},\"s\",\"lit\",-1,4294967295,-9223372036854775808,"
                            "18446744073709551615,true,0.500000,-2]");
    EXPECT_TRUE(a.IsArray());
}

TEST(JsonArray, Failures) {
    CJsonValue o("{\"a\":1}");
    EXPECT_FALSE(o.Append(1));
    // On an object every array edit fails with this message and leaves the object unchanged.
    EXPECT_EQ(o.LastError(), "not a json array! json object?");
    EXPECT_EQ(o.ToString(), "{\"a\":1}");
    for (bool ok : {o.Prepend(1), o.DeleteElement(0), o.ReplaceElement(0, 1)}) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.LastError(), "not a json array! json object?");
    }

    CJsonValue empty;
    // Appending an empty value fails with a parse error, yet the target has already become an
    // empty array.
    EXPECT_FALSE(empty.Append(CJsonValue()));
    EXPECT_EQ(empty.LastError(), "prase json string error at ");
    EXPECT_TRUE(empty.IsArray());
    EXPECT_EQ(empty.ArraySize(), 0);

    CJsonValue none;
    // On a value holding nothing, delete and replace fail, and the value stays empty.
    EXPECT_FALSE(none.DeleteElement(0));
    EXPECT_EQ(none.LastError(), "json data is null!");
    EXPECT_FALSE(none.ReplaceElement(0, 1));
    EXPECT_TRUE(none.IsEmpty());

    CJsonValue a("[1,2]");
    EXPECT_FALSE(a.ReplaceElement(2, 5));
    EXPECT_FALSE(a.ReplaceElement(kSigned32Limit, 5));
    EXPECT_EQ(a.ToString(), "[1,2]");
    // An out-of-range replace fails without setting LastError, while an out-of-range delete
    // reports success and changes nothing.
    EXPECT_EQ(a.LastError(), "");
    EXPECT_TRUE(a.DeleteElement(5));
    EXPECT_TRUE(a.DeleteElement(kAllBits));
    EXPECT_EQ(a.ToString(), "[1,2]");
}

TEST(JsonArray, ElementHandles) {
    CJsonValue none;
    // A handle into an empty value is an empty value itself; the same index returns the same
    // object, and taking it leaves the owner empty.
    CJsonValue& e = none.Element(0);
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(&none.Element(0), &e);
    EXPECT_TRUE(none.IsEmpty());

    CJsonValue a("[1,[2]]");
    CJsonValue& third = a.Element(2);
    EXPECT_TRUE(third.IsEmpty());
    // The handle past the end is a separate empty value, so appending to it builds its own array
    // and a keeps two elements.
    EXPECT_TRUE(third.Append(1)); // on the handle's own root, not the array
    EXPECT_EQ(a.ArraySize(), 2);
    EXPECT_TRUE(a.Append(3));
    // Once the array grows to index 2, that index returns the same handle object, now viewing the
    // new element.
    EXPECT_EQ(&a.Element(2), &third);
    EXPECT_TRUE(a.Append(CJsonValue("4")));
    EXPECT_EQ(a.Element(3).ToString(), "4");

    // A handle on an inner array edits the owner's tree.
    EXPECT_TRUE(a.Element(1).Append(std::string("x")));
    EXPECT_EQ(a.ToString(), "[1,[2,\"x\"],3,4]");

    // High indexes get handles of their own that view nothing.
    EXPECT_TRUE(a.Element(kAllBits).IsEmpty());
    // Each out-of-range index gets a distinct empty handle, never the one for element 0.
    EXPECT_NE(&a.Element(kAllBits), &a.Element(0));
}

// Each operation that moves or frees elements drops the handles that would
// name another element or a freed one.
TEST(JsonArray, HandlesNeverViewAMovedOrFreedElement) {
    CJsonValue a("[\"a\",\"b\",\"c\"]");
    CJsonValue& first = a.Element(0);
    // After the prepend, index 0 views "z" and index 1 views the moved "a", so no handle still
    // names the old slot.
    EXPECT_TRUE(a.Prepend(std::string("z")));
    EXPECT_EQ(a.Element(0).ToString(), "\"z\"");
    EXPECT_EQ(a.Element(1).ToString(), "\"a\"");
    (void)first;
    EXPECT_TRUE(a.DeleteElement(1));
    EXPECT_EQ(a.ToString(), "[\"z\",\"b\",\"c\"]");
    EXPECT_EQ(a.Element(0).ToString(), "\"z\"");
    EXPECT_EQ(a.Element(1).ToString(), "\"b\"");
    EXPECT_EQ(a.Element(2).ToString(), "\"c\"");
    EXPECT_TRUE(a.DeleteElement(0));
    EXPECT_EQ(a.Element(0).ToString(), "\"b\"");
    EXPECT_EQ(a.Element(1).ToString(), "\"c\"");
    // Two deletes leave two elements, so index 2 views nothing.
    EXPECT_TRUE(a.Element(2).IsEmpty());
}

TEST(JsonArray, EveryReplaceOverloadDropsTheHandle) {
    const std::function<bool(CJsonValue&)> replaces[] = {
        [](CJsonValue& v) { return v.ReplaceElement(0, CJsonValue("[7]")); },
        [](CJsonValue& v) { return v.ReplaceElement(0, std::string("s")); },
        [](CJsonValue& v) { return v.ReplaceElement(0, "lit"); },
        [](CJsonValue& v) { return v.ReplaceElement(0, std::int32_t{-7}); },
        [](CJsonValue& v) { return v.ReplaceElement(0, std::uint32_t{7}); },
        [](CJsonValue& v) { return v.ReplaceElement(0, std::int64_t{-7}); },
        [](CJsonValue& v) { return v.ReplaceElement(0, std::uint64_t{7}); },
        [](CJsonValue& v) { return v.ReplaceElement(0, true); },
        [](CJsonValue& v) { return v.ReplaceElement(0, 7.5f); },
        [](CJsonValue& v) { return v.ReplaceElement(0, 7.25); },
    };
    // The expected texts line up with replaces by position; the integer replacements print without
    // decimals, the float and double ones with six.
    const char* expected[] = {"[7]", "\"s\"", "\"lit\"", "-7", "7", "-7", "7", "true", "7.500000", "7.250000"};
    for (std::size_t i = 0; i < std::size(replaces); ++i) {
        SCOPED_TRACE(expected[i]);
        CJsonValue a("[{\"k\":1},2]");
        // A handle inside element 0 is taken before the replace, so each overload must drop it
        // along with element 0's own.
        CJsonValue& inner = a.Element(0).Member("k");
        EXPECT_EQ(inner.ToString(), "1");
        CJsonValue& second = a.Element(1);
        EXPECT_TRUE(replaces[i](a));
        EXPECT_EQ(a.Element(0).ToString(), expected[i]);
        // A replace at index 0 keeps the handle object of index 1 in place.
        EXPECT_EQ(&a.Element(1), &second);
        EXPECT_EQ(a.ToString(), std::string("[") + expected[i] + ",2]");
    }
}

} // namespace
