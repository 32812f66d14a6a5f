// How a partition's bytes are shown on a terminal and in JSON, which of them are UTF-8, what the
// compiler keeps of a value and which file names an export can create.

#include "bootfs/text.h"
#include "json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kt {
namespace {

using namespace std::string_literals;

TEST(BootfsText, Escaped) {
    struct case_ {
        std::string text, shown;
    };
    const case_ cases[] = {
        {"", ""},
        {"console=ttyS2 \\ ~", "console=ttyS2 \\ ~"},
        {"\0"s, "\\x00"},
        {"a\nb", "a\\x0ab"},
        {"\t\r\x1b[2J", "\\x09\\x0d\\x1b[2J"},
        {"\x1f", "\\x1f"},
        {"\x7f", "\\x7f"},
        // U+0080 to U+009F in UTF-8, CSI among them, steer a terminal too.
        {"\xc2\x80", "\\xc2\\x80"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"\xc2\x9f", "\\xc2\\x9f"},
        {"\xc2\xa0", "\xc2\xa0"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\xc2", "a\xc2"},
        {"\xc2"
         "A",
         "\xc2"
         "A"},
        {"\xc2\xc2\x9b", "\xc2\\xc2\\x9b"},
        // Alone, a C1 byte is no UTF-8 and no 7-bit control.
        {"\x9b\x80\xff", "\x9b\x80\xff"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(bootfs::hex_bytes(c.text));
        EXPECT_EQ(bootfs::escaped(c.text), c.shown);
    }
}

TEST(BootfsText, ValidUtf8) {
    struct case_ {
        std::string text;
        bool valid;
    };
    const case_ cases[] = {
        {"", true},
        {"ascii\0with a zero"s, true},
        {"caf\xc3\xa9", true},
        {"\xc2\x80", true},
        {"\xdf\xbf", true},
        {"\xe2\x82\xac", true},
        {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},      // U+E000, above them
        {"\xf0\x9f\x98\x80", true},  // an emoji
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc0\xaf", false},         // '/' overlong
        {"\xc1\xbf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong in three bytes
        {"\xe0\x9f\xbf", false},     // overlong in three bytes
        {"\xf0\x80\x80\xaf", false}, // overlong in four bytes
        {"\xf0\x8f\xbf\xbf", false}, // overlong in four bytes
        {"\xed\xa0\x80", false},     // the surrogate U+D800
        {"\xed\xbf\xbf", false},     // the surrogate U+DFFF
        {"\xf4\x90\x80\x80", false}, // U+110000
        {"\xf5\x80\x80\x80", false}, // no lead byte
        {"\xe2\x82", false},         // truncated
        {"a\xf0\x9f\x98", false},    // truncated at the end
        {"\xe2\x82"
         "a",
         false},                 // a continuation missing before more text
        {"\x80", false},         // a continuation alone
        {"\xc3\xa9\xa9", false}, // one continuation too many
        {"\xff", false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(bootfs::hex_bytes(c.text));
        EXPECT_EQ(bootfs::valid_utf8(c.text), c.valid);
    }
}

// Every result is a JSON string that a strict reader accepts; it reads back as the text itself
// where the text is UTF-8.
TEST(BootfsText, JsonString) {
    struct case_ {
        std::string text, json;
    };
    const case_ cases[] = {
        {"", R"("")"},
        {"Demo Linux", R"("Demo Linux")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"a/b", R"("a/b")"},
        {"\0"s, R"("\u0000")"},
        {"a\nb\t", R"("a\u000ab\u0009")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xc2\x9b", "\"\xc2\x9b\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"caf\xe9", R"("caf\u00e9")"},
        {"\xe2\x82", R"("\u00e2\u0082")"},
        {"\xe2\x82\xac\xe2\x82", "\"\xe2\x82\xac\\u00e2\\u0082\""},
        {"\xc0\xaf", R"("\u00c0\u00af")"},
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
        {"\xff\"", R"("\u00ff\"")"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(bootfs::hex_bytes(c.text));
        std::string json = bootfs::json_string(c.text);
        EXPECT_EQ(json, c.json);
        std::string read;
        ASSERT_NO_THROW(read = json_reader::parse(json).str());
        EXPECT_EQ(read == c.text, bootfs::valid_utf8(c.text));
    }
}

// A JSON reader takes \u00e9 for the character U+00E9: two texts of different bytes read the
// same, and only their bytes tell them apart.
TEST(BootfsText, HexBytesTellWhatJsonCannot) {
    const std::string latin1 = "caf\xe9", utf8 = "caf\xc3\xa9";
    EXPECT_NE(bootfs::json_string(latin1), bootfs::json_string(utf8));
    EXPECT_EQ(json_reader::parse(bootfs::json_string(latin1)).str(),
              json_reader::parse(bootfs::json_string(utf8)).str());
    EXPECT_EQ(bootfs::hex_bytes(latin1), "636166e9");
    EXPECT_EQ(bootfs::hex_bytes(utf8), "636166c3a9");

    struct case_ {
        std::string text, hex;
    };
    const case_ cases[] = {
        {"", ""},
        {"\0\x01\x7f\x80\xff"s, "00017f80ff"},
        {"AZ az", "415a20617a"},
        {"\xab\xcd\xef", "abcdef"},
    };
    for (const case_& c : cases)
        EXPECT_EQ(bootfs::hex_bytes(c.text), c.hex);
}

// Names run to 32 bytes and boot arguments further: each odd byte is found and shown where it
// falls in a longer plain text, whatever its place in the words of eight that are read at once.
TEST(BootfsText, OddBytesAnywhereInALongText) {
    const std::string plain = "abcdefghijklmnopqrstu"; // 21 bytes, three words and part of one
    struct case_ {
        std::string odd;
        bool valid;
        std::string shown, json;
    };
    const case_ cases[] = {
        {"\xff", false, "\xff", R"(\u00ff)"},
        {"\x80", false, "\x80", R"(\u0080)"},
        {"\xe2\x82", false, "\xe2\x82", R"(\u00e2\u0082)"},
        {"\xc3\xa9", true, "\xc3\xa9", "\xc3\xa9"},
        {"\xc2\x9b", true, R"(\xc2\x9b)", "\xc2\x9b"},
        {"\n", true, R"(\x0a)", R"(\u000a)"},
        {"\"", true, "\"", R"(\")"},
    };
    for (const case_& c : cases)
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string before = plain.substr(0, at), after = plain.substr(at);
            const std::string text = before + c.odd + after;
            SCOPED_TRACE(bootfs::hex_bytes(text));
            EXPECT_EQ(bootfs::valid_utf8(text), c.valid);
            EXPECT_EQ(bootfs::escaped(text), before + c.shown + after);
            EXPECT_EQ(bootfs::json_string(text), "\"" + before + c.json + after + "\"");
        }
}

// Blanks are spaces and tabs: both ends lose them, and the end also loses line feeds.
TEST(BootfsText, TrimmedAsRead) {
    struct case_ {
        std::string value, kept;
    };
    const case_ cases[] = {
        {"", ""},
        {"a", "a"},
        {"  a b \t\n", "a b"},
        {"\t\ta", "a"},
        {"a\n\n", "a"},
        {"a \n \t\n", "a"},
        {" \t ", ""},
        {" \n", ""},
        {"\na", "\na"},
        {"a\r", "a\r"},
        {"\va\f", "\va\f"},
        {"\xc2\xa0"
         "a",
         "\xc2\xa0"
         "a"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(bootfs::hex_bytes(c.value));
        EXPECT_EQ(bootfs::trimmed_as_read(c.value), c.kept);
    }
}

TEST(BootfsText, IsPlainFileName) {
    struct case_ {
        std::string name;
        bool plain;
    };
    const case_ cases[] = {
        {"", false},    {".", false},  {"..", false},  {"a/b", false},    {"/", false},
        {"a/", false},  {"/a", false}, {"./a", false}, {"...", true},     {".hidden", true},
        {"a..b", true}, {"a b", true}, {"a\\b", true}, {"caf\xe9", true}, {"readme", true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bootfs::is_plain_file_name(c.name), c.plain);
    }
}

} // namespace
} // namespace kt
