// SPDK stand-in: JSON values as SPDK lays them out, the decoders and the writer.
#include "sim/spdk/sim_spdk.h"
#include "spdk/json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the JSON code from three sides: parsing text into a flat array of values, decoding such
// an array into a C struct through a table, and writing JSON through a callback. Parse and decode
// meet in SimSpdkJson, whose values array goes straight to spdk_json_decode_object. The writer
// tests collect their output in a std::string and take their verdict from spdk_json_write_end,
// which gives 0 for a whole valid document and -1 after any wrong step.
TEST(SpdkJsonTest, ValuesAreLaidOutAsSpdkDoes)
{
    SimSpdkJson json;
    ASSERT_EQ(sim_spdk_json_parse(R"( {"a": [1, {"b": null}], "c": "x\ty", "d": -2.50e1} )", &json), 0);
    struct Expect {
        spdk_json_val_type type;
        std::string text;  // STRING, NAME, NUMBER
        // Counts the values between a _BEGIN and its _END, nested ones included. The outer object
        // has 14 values in all, so 12; the array holds 1, {, b, null and }, so 5, and its end is
        // at index 2 + 5 + 1 = 8.
        uint32_t len;      // _BEGIN
    };
    const std::vector<Expect> expect = {
        {SPDK_JSON_VAL_OBJECT_BEGIN, "", 12}, {SPDK_JSON_VAL_NAME, "a", 0},
        {SPDK_JSON_VAL_ARRAY_BEGIN, "", 5},   {SPDK_JSON_VAL_NUMBER, "1", 0},
        {SPDK_JSON_VAL_OBJECT_BEGIN, "", 2},  {SPDK_JSON_VAL_NAME, "b", 0},
        {SPDK_JSON_VAL_NULL, "", 0},          {SPDK_JSON_VAL_OBJECT_END, "", 0},
        {SPDK_JSON_VAL_ARRAY_END, "", 0},     {SPDK_JSON_VAL_NAME, "c", 0},
        {SPDK_JSON_VAL_STRING, "x\ty", 0},    {SPDK_JSON_VAL_NAME, "d", 0},
        {SPDK_JSON_VAL_NUMBER, "-2.50e1", 0}, {SPDK_JSON_VAL_OBJECT_END, "", 0},
    };
    // Fatal on a mismatch, because the loop below indexes json.values by the size of expect.
    ASSERT_EQ(json.values.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        const spdk_json_val& v = json.values[i];
        EXPECT_EQ(v.type, expect[i].type) << i;
        // An empty text means there is no text to compare: the _BEGIN entries are then checked by
        // len, and null and the _END entries by type alone.
        if (!expect[i].text.empty()) {
            // The text is bounded by len, not by a zero byte. Strings come out with their escapes
            // resolved (\t is a real tab here), while a number keeps its spelling, so -2.50e1 is
            // not normalised.
            EXPECT_EQ(std::string(v.start, v.len), expect[i].text) << i;
        } else if (v.type == SPDK_JSON_VAL_OBJECT_BEGIN || v.type == SPDK_JSON_VAL_ARRAY_BEGIN) {
            EXPECT_EQ(v.len, expect[i].len) << i;
        }
    }
    // The _END value lies len + 1 values after its _BEGIN.
    EXPECT_EQ(json.values[2 + json.values[2].len + 1].type, SPDK_JSON_VAL_ARRAY_END);

    // In turn: a cut-off literal, text after a complete value, a byte that is not UTF-8, a missing
    // colon, and no value at all. The json object still holds the earlier successful parse, so
    // reusing it must not hide an error.
    for (const char* bad : {"{\"a\": tru}", "{} x", "{\"a\": \"\xff\"}", "{\"a\" 1}", ""})
        EXPECT_EQ(sim_spdk_json_parse(bad, &json), -EINVAL) << bad;
}

// Target of the decoder table below. After a decode, name may point to a heap string that the
// caller must release with std::free; the other members are plain values.
struct Params {
    uint32_t dgid;
    char* name;
    bool flag;
    int32_t delta;
    uint64_t big;
};

// Each row ties a JSON member to a field by its offset, with the decoder that must match the
// field's type. The last column says whether the member may be absent: only dgid is required.
const spdk_json_object_decoder s_decoders[] = {
    {"dgid", offsetof(Params, dgid), spdk_json_decode_uint32, false},
    {"name", offsetof(Params, name), spdk_json_decode_string, true},
    {"flag", offsetof(Params, flag), spdk_json_decode_bool, true},
    {"delta", offsetof(Params, delta), spdk_json_decode_int32, true},
    {"big", offsetof(Params, big), spdk_json_decode_uint64, true},
};

// Runs each text through the parser and then through s_decoders. Every text is valid JSON, so a
// refused row shows the decoder's judgement and not the parser's.
TEST(SpdkJsonTest, DecodeObjectTable)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t dgid;
        const char* name;  // expected when ok and given
    };
    const Case cases[] = {
        {R"({"dgid": 3})", true, 3, nullptr},
        {R"({"dgid": 0, "flag": true, "delta": -2147483648, "big": 18446744073709551615})", true, 0, nullptr},
        {R"({})", false, 0, nullptr},                            // the required member is missing
        {R"({"name": "x"})", false, 0, nullptr},
        {R"({"dgid": 1, "other": 2})", false, 0, nullptr},       // an unknown member
        {R"({"dgid": 1, "dgid": 2})", false, 0, nullptr},        // twice
        {R"({"dgid": -1})", false, 0, nullptr},
        {R"({"dgid": 1.5})", false, 0, nullptr},
        {R"({"dgid": 1e2})", false, 0, nullptr},
        {R"({"dgid": "3"})", false, 0, nullptr},
        {R"({"dgid": 4294967295})", true, 4294967295u, nullptr},
        {R"({"dgid": 4294967296})", false, 0, nullptr},
        {R"({"dgid": null})", false, 0, nullptr},
        {R"({"dgid": 1, "delta": 2147483648})", false, 0, nullptr},
        {R"({"dgid": 1, "big": 18446744073709551616})", false, 0, nullptr},
        {R"({"dgid": 1, "flag": 1})", false, 0, nullptr},
        {R"({"dgid": 7, "name": "a\"b\\c\/\u00e9\n"})", true, 7, "a\"b\\c/\xc3\xa9\n"},
        {R"({"dgid": 7, "name": "\ud83d\ude00"})", true, 7, "\xf0\x9f\x98\x80"},
        {R"({"dgid": 7, "name": "a\u0000b"})", false, 0, nullptr},  // a zero byte would cut the name
        {R"({"dgid": 7, "name": 5})", false, 0, nullptr},
        {R"([{"dgid": 7}])", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SimSpdkJson json;
        ASSERT_EQ(sim_spdk_json_parse(c.text, &json), 0) << c.text;
        // Zeroed so that name is null if the decoder never reaches it, which makes the std::free
        // at the end of the loop valid for every row.
        Params p{};
        int rc = spdk_json_decode_object(json.values.data(), s_decoders, std::size(s_decoders), &p);
        // Compares only success with failure, so the table does not depend on a particular error
        // code.
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        if (rc == 0) {
            EXPECT_EQ(p.dgid, c.dgid) << c.text;
            if (c.name != nullptr) {
                EXPECT_STREQ(p.name, c.name) << c.text;
            }
        }
        std::free(p.name);  // also after a failure, as SPDK's handlers do
    }
    Params p{};
    EXPECT_NE(spdk_json_decode_object(nullptr, s_decoders, std::size(s_decoders), &p), 0);  // no params
}

// Write callback whose ctx must be the std::string given to spdk_json_write_begin. It appends, so
// output that arrives in several pieces is joined in order, and its 0 tells the writer to go on.
int collect(void* ctx, const void* data, size_t size)
{
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
    return 0;
}

TEST(SpdkJsonTest, WriterOutputByteForByte)
{
    std::string out;
    spdk_json_write_ctx* w = spdk_json_write_begin(collect, &out, 0);
    ASSERT_NE(w, nullptr);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", "a\"b\\c/\n\t\x01\x7f\xc3\xa9\xf0\x9f\x98\x80");
    spdk_json_write_named_uint32(w, "u32", 4294967295u);
    spdk_json_write_named_int32(w, "i32", INT32_MIN);
    spdk_json_write_named_uint64(w, "u64", UINT64_MAX);
    spdk_json_write_named_bool(w, "t", true);
    spdk_json_write_named_null(w, "n");
    // Inside the list values are written without names. The empty object and array must come out
    // as {} and [], with commas only between elements.
    spdk_json_write_named_array_begin(w, "list");
    spdk_json_write_uint32(w, 1);
    spdk_json_write_object_begin(w);
    spdk_json_write_object_end(w);
    spdk_json_write_array_begin(w);
    spdk_json_write_array_end(w);
    spdk_json_write_string_fmt(w, "%s-%d", "x", 7);
    spdk_json_write_array_end(w);
    spdk_json_write_named_object_begin(w, "qorin_vd");
    spdk_json_write_named_string_fmt(w, "flags", "0x%x", 0x12);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
    // Ends the document; out is compared only after this, when the writer has handed over
    // everything.
    ASSERT_EQ(spdk_json_write_end(w), 0);
    EXPECT_EQ(out, "{\"name\":\"a\\\"b\\\\c/\\n\\t\\u0001\x7f\\u00e9\\ud83d\\ude00\",\"u32\":4294967295,"
                   "\"i32\":-2147483648,\"u64\":18446744073709551615,\"t\":true,\"n\":null,"
                   "\"list\":[1,{},[],\"x-7\"],\"qorin_vd\":{\"flags\":\"0x12\"}}");

    out.clear();
    // The formatted style indents by two spaces per level, keeps an empty object as {} and ends
    // the document with a newline.
    w = spdk_json_write_begin(collect, &out, SPDK_JSON_WRITE_FLAG_FORMATTED);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_uint32(w, "a", 1);
    spdk_json_write_named_array_begin(w, "b");
    spdk_json_write_uint32(w, 2);
    spdk_json_write_object_begin(w);
    spdk_json_write_object_end(w);
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    ASSERT_EQ(spdk_json_write_end(w), 0);
    EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    {}\n  ]\n}\n");

    // Longer than the writer's buffer: handed on in pieces, nothing lost.
    out.clear();
    // With its two quotes this makes 10002 bytes, which collect has to put together again.
    std::string longer(10000, 'x');
    w = spdk_json_write_begin(collect, &out, 0);
    spdk_json_write_string(w, longer.c_str());
    ASSERT_EQ(spdk_json_write_end(w), 0);
    EXPECT_EQ(out, "\"" + longer + "\"");
}

// The steps ignore what the write calls return, so each case also shows that an error is
// remembered until spdk_json_write_end, even if later calls would be fine by themselves.
TEST(SpdkJsonTest, WriterFailsRatherThanWriteInvalidJson)
{
    struct Case {
        const char* what;
        void (*steps)(spdk_json_write_ctx* w);
    };
    // The three bad strings differ in kind: a lead byte without its continuation, ed a0 80, which
    // would decode to the surrogate U+D800, and c0 af, a two-byte form of the slash.
    const Case cases[] = {
        {"a name outside an object", [](spdk_json_write_ctx* w) { spdk_json_write_name(w, "x"); }},
        {"a value in an object without its name",
         [](spdk_json_write_ctx* w) {
             spdk_json_write_object_begin(w);
             // The number has no name before it; closing the object properly afterwards must not
             // clear the error.
             spdk_json_write_uint32(w, 1);
             spdk_json_write_object_end(w);
         }},
        {"an array ended as an object",
         [](spdk_json_write_ctx* w) {
             spdk_json_write_array_begin(w);
             spdk_json_write_object_end(w);
         }},
        {"an object left open", [](spdk_json_write_ctx* w) { spdk_json_write_object_begin(w); }},
        {"a name without its value",
         [](spdk_json_write_ctx* w) {
             spdk_json_write_object_begin(w);
             spdk_json_write_name(w, "x");
             spdk_json_write_object_end(w);
         }},
        {"a string that is no UTF-8", [](spdk_json_write_ctx* w) { spdk_json_write_string(w, "a\xc3"); }},
        {"a surrogate in UTF-8", [](spdk_json_write_ctx* w) { spdk_json_write_string(w, "\xed\xa0\x80"); }},
        {"an overlong form", [](spdk_json_write_ctx* w) { spdk_json_write_string(w, "\xc0\xaf"); }},
        {"two documents",
         [](spdk_json_write_ctx* w) {
             spdk_json_write_uint32(w, 1);
             // The top level takes a single value, so the second number is the error.
             spdk_json_write_uint32(w, 2);
         }},
    };
    for (const Case& c : cases) {
        std::string out;
        spdk_json_write_ctx* w = spdk_json_write_begin(collect, &out, 0);
        c.steps(w);
        EXPECT_EQ(spdk_json_write_end(w), -1) << c.what;
    }

    // A callback that refuses the output fails the writer.
    spdk_json_write_ctx* w = spdk_json_write_begin([](void*, const void*, size_t) { return -1; }, nullptr, 0);
    // The result here is not looked at: the callback's -1 has to show in spdk_json_write_end.
    spdk_json_write_bool(w, true);
    EXPECT_EQ(spdk_json_write_end(w), -1);
}

}  // namespace
