// The JSON writer: separators at every nesting level, and strings that stay valid
// JSON whatever bytes a file name holds.
#include "domload/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace ruk {
namespace {

TEST(JsonWriter, SeparatorsAtEveryLevel) {
    JsonWriter json;
    json.begin_object();
    json.key("a");
    json.begin_array();
    json.number(int64_t{-1});
    json.begin_object();
    json.end_object();
    json.begin_array();
    json.end_array();
    json.number(UINT64_MAX);
    json.end_array();
    json.key("b");
    json.null();
    json.key("c");
    json.boolean(false);
    json.end_object();
    EXPECT_EQ(json.text(), R"({"a":[-1,{},[],18446744073709551615],"b":null,"c":false})");
}

TEST(JsonWriter, StringsAreEscapedAndKeptValidUtf8) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain /srv/x.infb", R"("plain /srv/x.infb")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe\""},
        // Not UTF-8: a lone byte, a cut sequence, an over-long form, a surrogate, past U+10FFFF.
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

}  // namespace
}  // namespace ruk
