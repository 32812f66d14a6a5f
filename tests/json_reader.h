/*
 * Parses a document in one pass of recursive descent and returns it as a tree of json values. The
 * static parse() makes a reader, value() picks a branch by the next byte and calls itself for
 * nested values, and the smaller methods each consume one token. They share the view doc_ and the
 * position at_, which moves forward as bytes are accepted, so a method starts where the one before
 * it stopped. The first violation found throws with that position, and no partial tree is
 * returned.
 */
#pragma once

// A strict reader of one JSON document (RFC 8259), for checking what the programs print:
// anything that a conforming parser would reject throws, raw control characters and invalid
// UTF-8 in strings included.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// One parsed value. Only the field that belongs to its type is filled in by the reader; the others
// keep their defaults, so a false boolean and an empty array must be told apart by type.
struct json {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool boolean = false;
    std::string number; // as written; integers() converts
    std::string text;   // decoded to UTF-8
    std::vector<json> items;
    std::map<std::string, json> members;

    // Throws for a missing key as well as for a value that is no object, so chained lookups in a
    // test fail with the key's name instead of creating an empty member.
    const json& operator[](const std::string& key) const {
        auto it = members.find(key);
        if (type != kind::object || it == members.end())
            throw std::runtime_error("no member \"" + key + "\"");
        return it->second;
    }
    bool has(const std::string& key) const { return members.count(key) != 0; }
    // Accepts digits alone: -1, 1.0 and 1e3 are valid JSON numbers but throw here. A value beyond
    // 64 bits makes stoull throw std::out_of_range.
    std::uint64_t integer() const {
        if (type != kind::number || number.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("not a non-negative integer: " + number);
        return std::stoull(number);
    }
    const std::string& str() const {
        if (type != kind::string) throw std::runtime_error("not a string");
        return text;
    }
};

class json_reader {
  public:
    // The tree owns copies of its strings, so the text behind doc need only live until this
    // returns. The final position check is what rejects input such as "{} x".
    static json parse(std::string_view doc) {
        json_reader r(doc);
        r.blanks();
        json v = r.value();
        r.blanks();
        if (r.at_ != doc.size()) r.error("text after the document");
        return v;
    }

  private:
    explicit json_reader(std::string_view doc) : doc_(doc) {}

    [[noreturn]] void error(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(at_));
    }
    bool more() const { return at_ < doc_.size(); }
    // Gives 0 at the end of the input, which matches no token, so callers can test the next byte
    // without a bounds check. A real zero byte looks the same; where the difference matters,
    // more() decides.
    unsigned char peek() const { return more() ? static_cast<unsigned char>(doc_[at_]) : 0; }
    void expect(char c) {
        if (peek() != static_cast<unsigned char>(c)) error(std::string("expected '") + c + "'");
        ++at_;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }
    // Compares just the length of w. In "truex" the word is accepted and the x is refused by the
    // caller, which wants a comma, a closing bracket or the end.
    void word(std::string_view w) {
        if (doc_.substr(at_, w.size()) != w) error("unknown word");
        at_ += w.size();
    }

    json value() {
        json v;
        switch (peek()) {
        case '{':
            v.type = json::kind::object;
            ++at_;
            blanks();
            if (peek() == '}') {
                ++at_;
                return v;
            }
            // The empty object has returned already, so a key must follow here and after each
            // comma: {"a":1,} fails when string() finds the brace instead of a quote.
            for (;;) {
                blanks();
                std::string key = string();
                blanks();
                expect(':');
                blanks();
                if (!v.members.emplace(key, value()).second) error("repeated key " + key);
                blanks();
                if (peek() == '}') break;
                expect(',');
            }
            ++at_;
            return v;
        case '[':
            v.type = json::kind::array;
            ++at_;
            blanks();
            if (peek() == ']') {
                ++at_;
                return v;
            }
            for (;;) {
                blanks();
                v.items.push_back(value());
                blanks();
                if (peek() == ']') break;
                expect(',');
            }
            ++at_;
            return v;
        case '"':
            v.type = json::kind::string;
            v.text = string();
            return v;
        case 't':
            word("true");
            v.type = json::kind::boolean;
            v.boolean = true;
            return v;
        case 'f':
            word("false");
            v.type = json::kind::boolean;
            return v;
        case 'n':
            word("null");
            return v;
        // Whatever begins no other value lands here, the end of the input included, and digits()
        // then throws. This also refuses the trailing comma in [1,].
        default:
            v.type = json::kind::number;
            v.number = number();
            return v;
        }
    }

    std::string digits() {
        std::size_t start = at_;
        while (peek() >= '0' && peek() <= '9')
            ++at_;
        if (at_ == start) error("expected a digit");
        return std::string(doc_.substr(start, at_ - start));
    }

    std::string number() {
        std::size_t start = at_;
        if (peek() == '-') ++at_;
        std::string whole = digits();
        // A lone 0 may stand before a fraction or exponent, as in 0.5, but 01 and -01 are refused;
        // the sign is not part of whole.
        if (whole.size() > 1 && whole[0] == '0') error("leading zero");
        if (peek() == '.') {
            ++at_;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            digits();
        }
        return std::string(doc_.substr(start, at_ - start));
    }

    unsigned hex4() {
        if (at_ + 4 > doc_.size()) error("short \\u escape");
        std::string h(doc_.substr(at_, 4));
        // stoul by itself would also take a sign, leading blanks or a 0x prefix, so all four
        // characters are checked first.
        if (h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            error("bad \\u escape");
        at_ += 4;
        return static_cast<unsigned>(std::stoul(h, nullptr, 16));
    }

    // Expects a code point already checked by escape(). For example 0xe9 takes the two-byte
    // branch: 0xc0 | 3 and 0x80 | 0x29 give the bytes c3 a9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    void escape(std::string& out) {
        unsigned char c = peek();
        ++at_;
        // The two strings run in parallel: the index of the letter in the first is the index of
        // its byte in the second, so they must be changed together.
        const std::string_view simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
        if (std::size_t i = simple.find(static_cast<char>(c)); i != std::string_view::npos) {
            out += meaning[i];
            return;
        }
        if (c != 'u') error("bad escape");
        unsigned cp = hex4();
        if (cp >= 0xd800 && cp <= 0xdbff) {
            expect('\\');
            expect('u');
            unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff) error("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            error("unpaired surrogate");
        }
        append_utf8(out, cp);
    }

    // One well-formed UTF-8 sequence, copied as it stands.
    void utf8(std::string& out) {
        unsigned char b = peek();
        std::size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 0;
        if (n == 0) error("invalid UTF-8");
        // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for a length of
        // 2, 3 or 4.
        unsigned cp = b & (0x7f >> n);
        for (std::size_t i = 1; i < n; ++i) {
            // Past the end a 0 stands in, which is no continuation byte, so a sequence cut off by
            // the end of the input is refused before anything is copied.
            auto c = static_cast<unsigned char>(at_ + i < doc_.size() ? doc_[at_ + i] : 0);
            if ((c & 0xc0) != 0x80) error("invalid UTF-8");
            cp = cp << 6 | (c & 0x3f);
        }
        // Refuses overlong forms (e0 80 80 would give 0), surrogates (ed a0 80 gives 0xd800) and
        // values past the last code point (f4 90 80 80 gives 0x110000). Two-byte forms need no
        // overlong check, since c0 and c1 were turned away as lead bytes.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            error("invalid UTF-8");
        out.append(doc_.substr(at_, n));
        at_ += n;
    }

    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            // Has to come before peek(), whose 0 at the end would otherwise be reported as a raw
            // control character.
            if (!more()) error("unterminated string");
            unsigned char c = peek();
            if (c == '"') break;
            if (c < 0x20) error("raw control character in a string");
            if (c == '\\') {
                ++at_;
                escape(out);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++at_;
            } else {
                utf8(out);
            }
        }
        ++at_;
        return out;
    }

    std::string_view doc_;
    std::size_t at_ = 0;
};

} // namespace kt
