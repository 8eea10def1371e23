/*
 * Unit tests for CJsonValue that pin down its observable contract: how an empty value behaves,
 * copy and equality rules, typed reads that refuse cross-type conversion, text formatting of
 * scalars, and how member handles from Member stay tied to their owner's tree. Handles are cached
 * per key, and keys match without regard to case, so repeat lookups return the same reference.
 * Several tests check when that cache is refreshed or kept as the tree is edited.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using vazodirud::CJsonValue;

namespace {

// Prefix of every parse failure message. A failed parse appends the unparsed remainder, so
// "{\"a\":tru}" yields this prefix plus "tru}". Copying or assigning an empty value yields the
// bare prefix.
const std::string kParseError = "prase json string error at ";

TEST(JsonValue, EmptyObject) {
    CJsonValue v;
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_FALSE(v.IsArray());
    EXPECT_EQ(v.ToString(), "");
    EXPECT_EQ(v.ToPrettyString(), "");
    EXPECT_EQ(v.MemberText("a"), "");
    // A failed read must leave the output untouched, so 7 survives the miss.
    std::int32_t i = 7;
    EXPECT_FALSE(v.GetMember("a", i));
    EXPECT_EQ(i, 7);
    CJsonValue& h = v.Member("a");
    EXPECT_TRUE(h.IsEmpty());
    // Member caches one handle per key, so a second lookup returns the same object even though the
    // key does not exist.
    EXPECT_EQ(&v.Member("a"), &h);
    EXPECT_TRUE(v.IsEmpty()); // Member never creates data
    // Delete and replace need existing data and do not create a root; only AddMember builds the
    // "{}" root on demand.
    EXPECT_FALSE(v.DeleteMember("a"));
    EXPECT_EQ(v.LastError(), "json data is null!");
    EXPECT_FALSE(v.ReplaceMember("a", 1));
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_TRUE(v.AddMember("a", 1));
    EXPECT_EQ(v.ToString(), "{\"a\":1}");
    EXPECT_EQ(v.LastError(), "json data is null!"); // nothing clears it
}

// Copies are deep and independent. Equality depends on member order but not on whitespace in the
// source text.
TEST(JsonValue, CopiesAssignmentAndEquality) {
    CJsonValue empty;
    CJsonValue copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.LastError(), kParseError);
    CJsonValue assigned("{}");
    assigned = empty;
    EXPECT_TRUE(assigned.IsEmpty());
    EXPECT_EQ(assigned.LastError(), kParseError);
    EXPECT_TRUE(empty == CJsonValue());
    EXPECT_FALSE(empty == CJsonValue("{}"));
    EXPECT_FALSE(CJsonValue("{\"a\":1,\"b\":2}") == CJsonValue("{\"b\":2,\"a\":1}"));
    EXPECT_TRUE(CJsonValue("{ \"a\" : 1 }") == CJsonValue("{\"a\":1}"));

    CJsonValue doc("{\"a\":{\"b\":[1,2]}}");
    // A copy made from a member handle owns its own subtree, so adding "c" to it leaves doc
    // unchanged.
    CJsonValue fromView(doc.Member("a"));
    EXPECT_EQ(fromView.ToString(), "{\"b\":[1,2]}");
    fromView.AddMember("c", 3);
    EXPECT_EQ(doc.ToString(), "{\"a\":{\"b\":[1,2]}}");
    CJsonValue fromPointer(&doc);
    EXPECT_TRUE(fromPointer == doc);
    // A null pointer source yields an empty value.
    EXPECT_TRUE(CJsonValue(static_cast<const CJsonValue*>(nullptr)).IsEmpty());
    const CJsonValue& same = doc;
    // Self-assignment must keep the tree intact.
    doc = same;
    EXPECT_EQ(doc.ToString(), "{\"a\":{\"b\":[1,2]}}");

    CJsonValue bad("{\"a\":tru}");
    EXPECT_TRUE(bad.IsEmpty());
    EXPECT_EQ(bad.LastError(), kParseError + "tru}");
    // Pretty output puts each member on its own line, indents with a tab and separates key and
    // value with a tab.
    EXPECT_EQ(CJsonValue("{\"a\":1}").ToPrettyString(), "{\n\t\"a\":\t1\n}");
}

// Typed reads never convert between integers, floating values, booleans and strings: integer 5
// fails a double read and 5.0 fails an integer read. Integers of other widths are narrowed by
// truncation. 4294967301 is 2^32+5 and reads as int32 5, -1 reads as uint32 4294967295, and
// UINT64_MAX reads as int64 -1. Key lookup ignores case, so "D" finds "d".
TEST(JsonValue, TypedReadsDoNotConvert) {
    CJsonValue v("{\"i\":5,\"d\":5.0,\"neg\":-1,\"big\":4294967301,\"s\":\"t\",\"b\":true,\"n\":null,"
                 "\"u\":18446744073709551615}");
    float f = 0;
    double d = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    bool b = false;
    std::string s;
    EXPECT_FALSE(v.GetMember("i", f));
    EXPECT_FALSE(v.GetMember("i", d));
    EXPECT_FALSE(v.GetMember("d", i32));
    EXPECT_FALSE(v.GetMember("d", u64));
    EXPECT_FALSE(v.GetMember("i", b));
    EXPECT_FALSE(v.GetMember("b", i32));
    EXPECT_FALSE(v.GetMember("n", s));
    EXPECT_TRUE(v.GetMember("d", d));
    EXPECT_EQ(d, 5.0);
    // A double member may be read into a float, unlike an integer member.
    EXPECT_TRUE(v.GetMember("D", f));
    EXPECT_EQ(f, 5.0f);
    EXPECT_TRUE(v.GetMember("neg", i32));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(v.GetMember("neg", u32));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_TRUE(v.GetMember("big", i32));
    EXPECT_EQ(i32, 5);
    EXPECT_TRUE(v.GetMember("u", u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_TRUE(v.GetMember("u", i64));
    EXPECT_EQ(i64, -1);
    EXPECT_TRUE(v.GetMember("b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(v.GetMember("S", s));
    EXPECT_EQ(s, "t");

    // Reading into a CJsonValue copies the subtree. On a miss the target keeps its old "[1]", and
    // edits to the copy do not reach doc.
    CJsonValue out("[1]");
    EXPECT_FALSE(v.GetMember("none", out));
    EXPECT_EQ(out.ToString(), "[1]");
    CJsonValue doc("{\"o\":{\"x\":[1,2]}}");
    EXPECT_TRUE(doc.GetMember("o", out));
    EXPECT_EQ(out.ToString(), "{\"x\":[1,2]}");
    out.AddMember("y", 1);
    EXPECT_EQ(doc.ToString(), "{\"o\":{\"x\":[1,2]}}");
}

// Doubles 1e-6 and 1e9 print in fixed notation with six decimals, while 1e-7, 1e10 and zero print
// in exponent form. Null, arrays, objects and missing keys all give "".
TEST(JsonValue, MemberText) {
    CJsonValue v("{\"half\":0.5,\"zero\":0.0,\"tiny\":1e-7,\"huge\":1e10,\"e9\":1e9,\"e6\":1e-6,\"t\":true,"
                 "\"f\":false,\"n\":null,\"a\":[1],\"o\":{},\"neg\":-1,\"s\":\"text\","
                 "\"u64\":18446744073709551615,\"i64\":-9223372036854775808}");
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"half", "0.500000"}, {"zero", "0.000000e+00"}, {"tiny", "1.000000e-07"},  {"huge", "1.000000e+10"},
        {"e9", "1000000000.000000"}, {"e6", "0.000001"}, {"t", "true"}, {"f", "false"}, {"n", ""},
        {"a", ""}, {"o", ""}, {"neg", "-1"}, {"s", "text"}, {"u64", "18446744073709551615"},
        {"i64", "-9223372036854775808"}, {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(v.MemberText(c.key), c.text);
    }
    // AddMember keeps insertion order, writes every integer width at its full range and writes a
    // float with six decimals.
    CJsonValue w;
    w.AddMember("u", std::uint32_t{4294967295u});
    w.AddMember("i", std::int32_t{-1});
    w.AddMember("i64", std::int64_t{INT64_MIN});
    w.AddMember("u64", std::uint64_t{UINT64_MAX});
    w.AddMember("f", 0.25f);
    w.AddMember("b", false);
    w.AddMember("s", "lit");
    EXPECT_EQ(w.ToString(), "{\"u\":4294967295,\"i\":-1,\"i64\":-9223372036854775808,\"u64\":18446744073709551615,"
                            "\"f\":0.250000,\"b\":false,\"s\":\"lit\"}");
}

TEST(JsonValue, AddMemberFailures) {
    CJsonValue v;
    // The failure's text is the bare parse-error prefix carried by the empty source, yet the
    // target has already built its root.
    EXPECT_FALSE(v.AddMember("a", CJsonValue()));
    EXPECT_EQ(v.LastError(), kParseError);
    EXPECT_EQ(v.ToString(), "{}"); // the new root stays

    // A scalar root is not empty but cannot take members. The error text mentions an array for any
    // non-object root, this number included.
    CJsonValue number("5");
    EXPECT_FALSE(number.IsEmpty());
    EXPECT_TRUE(number.Member("a").IsEmpty());
    EXPECT_FALSE(number.AddMember("a", 1));
    EXPECT_EQ(number.LastError(), "not a json object! json array?");
    CJsonValue array("[]");
    // Each of the four member edits fails on an array root with the same error and leaves it "[]".
    for (bool ok : {array.AddChildObject("a"), array.AddChildArray("b"), array.DeleteMember("a"),
                    array.ReplaceMember("a", 1)}) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(array.LastError(), "not a json object! json array?");
    }
    EXPECT_EQ(array.ToString(), "[]");

    // AddChildObject and AddChildArray create the root on demand. The handles from Member then
    // edit those children in place, unlike the copies in earlier tests.
    CJsonValue c;
    EXPECT_TRUE(c.AddChildObject("o"));
    EXPECT_TRUE(c.AddChildArray("a"));
    EXPECT_TRUE(c.Member("o").AddMember("x", true));
    EXPECT_TRUE(c.Member("a").Append(1));
    EXPECT_EQ(c.ToString(), "{\"o\":{\"x\":true},\"a\":[1]}");
}

// Keys match without case, but AddMember does not merge, so "K" is added beside "k". Lookups and
// DeleteMember act on the first match only, so deleting "k" exposes "K" with value 2. Deleting a
// missing key counts as success, while replacing one fails. ReplaceMember writes the spelling it
// was given, so "K" becomes "k".
TEST(JsonValue, RepeatedKeysAndDeletion) {
    CJsonValue v("{\"k\":1}");
    EXPECT_TRUE(v.AddMember("K", 2));
    EXPECT_EQ(v.ToString(), "{\"k\":1,\"K\":2}");
    EXPECT_EQ(v.MemberText("k"), "1");
    EXPECT_TRUE(v.DeleteMember("k"));
    EXPECT_EQ(v.MemberText("k"), "2");
    EXPECT_TRUE(v.DeleteMember("missing"));
    EXPECT_FALSE(v.ReplaceMember("missing", 1));
    EXPECT_EQ(v.ToString(), "{\"K\":2}");
    EXPECT_TRUE(v.ReplaceMember("k", std::string("two")));
    EXPECT_EQ(v.ToString(), "{\"k\":\"two\"}");
}

// Every ReplaceMember overload renames the member to "B" in its original slot between "a" and "c".
// A double 2.0 prints as "2" while a float 1.5 prints "1.500000", so those two overloads format
// differently.
TEST(JsonValue, EveryReplaceOverloadKeepsThePlace) {
    const struct {
        bool (*replace)(CJsonValue&);
        const char* expected;
    } cases[] = {
        {[](CJsonValue& v) { return v.ReplaceMember("B", CJsonValue("[1,{}]")); }, "[1,{}]"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", std::string("s")); }, "\"s\""},
        {[](CJsonValue& v) { return v.ReplaceMember("B", std::int32_t{-3}); }, "-3"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", std::uint32_t{3}); }, "3"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", std::int64_t{-1} << 40); }, "-1099511627776"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", std::uint64_t{1} << 63); }, "9223372036854775808"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", true); }, "true"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", 1.5f); }, "1.500000"},
        {[](CJsonValue& v) { return v.ReplaceMember("B", 2.0); }, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CJsonValue v("{\"a\":1,\"b\":{\"x\":1},\"c\":3}");
        // Fills the handle cache for "b" and its child before the replace, so the final check
        // shows the cache does not serve the old node.
        CJsonValue& inner = v.Member("b").Member("x");
        EXPECT_EQ(inner.ToString(), "1");
        EXPECT_TRUE(c.replace(v));
        EXPECT_EQ(v.ToString(), std::string("{\"a\":1,\"B\":") + c.expected + ",\"c\":3}");
        EXPECT_EQ(v.Member("b").ToString(), c.expected); // a new handle on the new node
    }
}

// Member edits through a handle change the owner's tree in place. Parse and Clear on the handle
// only replace what the handle itself holds.
TEST(JsonValue, HandlesEditTheOwnersTree) {
    CJsonValue doc("{\"a\":{\"b\":{\"c\":1}}}");
    CJsonValue& b = doc.Member("a").Member("b");
    EXPECT_TRUE(b.ReplaceMember("c", 2));
    EXPECT_EQ(doc.ToString(), "{\"a\":{\"b\":{\"c\":2}}}");
    EXPECT_EQ(b.ToString(), "{\"c\":2}"); // a view prints its value without key

    // Clearing or re-parsing a handle leaves the owner's tree alone.
    b.Parse("[9]");
    EXPECT_EQ(doc.ToString(), "{\"a\":{\"b\":{\"c\":2}}}");
    // The cached handle survives the Parse, so the owner now hands out a handle showing "[9]"
    // instead of its own member.
    EXPECT_EQ(&doc.Member("a").Member("b"), &b);
    EXPECT_EQ(b.ToString(), "[9]");
    b.Clear();
    EXPECT_EQ(doc.ToString(), "{\"a\":{\"b\":{\"c\":2}}}");
}

TEST(JsonValue, HandleCacheFollowsTheTree) {
    CJsonValue v("{\"ID\":1,\"x\":{\"y\":2}}");
    // Every spelling of a key shares one handle, so a delete under one
    // spelling leaves no handle on the freed node under another.
    CJsonValue& upper = v.Member("ID");
    EXPECT_EQ(&v.Member("id"), &upper);
    EXPECT_EQ(upper.ToString(), "1");
    EXPECT_TRUE(v.DeleteMember("Id"));
    EXPECT_TRUE(v.Member("id").IsEmpty());

    // A handle made for a missing key stays empty after a single-value add...
    CJsonValue& missing = v.Member("m");
    EXPECT_TRUE(missing.IsEmpty());
    // Adding a scalar under the key does not refresh the cached handle, so it stays empty though
    // "m" now holds 1.
    EXPECT_TRUE(v.AddMember("m", 1));
    EXPECT_EQ(&v.Member("m"), &missing);
    EXPECT_TRUE(missing.IsEmpty());
    // ...and is replaced after adding a whole object under that key.
    EXPECT_TRUE(v.AddMember("M", CJsonValue("[1]")));
    // After the object add refreshes the cache, "m" resolves to the first match, the earlier
    // "m":1, not the new "M".
    EXPECT_EQ(v.Member("m").ToString(), "1");

    // Handles below a replaced member go with it.
    CJsonValue& y = v.Member("x").Member("y");
    EXPECT_EQ(y.ToString(), "2");
    // Replacing "x" with a copy of itself keeps "y" reachable through fresh handles.
    EXPECT_TRUE(v.ReplaceMember("X", CJsonValue(v.Member("x"))));
    EXPECT_EQ(v.Member("x").Member("y").ToString(), "2");
    // The source is a handle inside the very member being replaced; the result still holds its
    // value 2.
    EXPECT_TRUE(v.ReplaceMember("x", v.Member("x").Member("y")));
    EXPECT_EQ(v.ToString(), "{\"x\":2,\"m\":1,\"M\":[1]}");
}

// Keys compare only up to an embedded zero byte, so "a\0b" finds "a", and "A\0z" deletes it with
// case also ignored.
TEST(JsonValue, KeysWithAnEmbeddedZeroShareTheHandleOfTheirPrefix) {
    CJsonValue v("{\"a\":1}");
    CJsonValue& a = v.Member("a");
    EXPECT_EQ(&v.Member(std::string("a\0b", 3)), &a);
    EXPECT_TRUE(v.DeleteMember(std::string("A\0z", 3)));
    EXPECT_TRUE(v.Member("a").IsEmpty());
}

} // namespace
