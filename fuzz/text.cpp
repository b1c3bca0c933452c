// The text helpers under every parser: UTF-8 decoding and validation, the
// lossy conversion, trimming and splitting by the Unicode White_Space property.
#include <string>

#include "check.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

static std::string encode(char32_t c) {
    std::string bytes;
    if (c < 0x80) {
        bytes += char(c);
    } else if (c < 0x800) {
        bytes += char(0xc0 | c >> 6), bytes += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        bytes += char(0xe0 | c >> 12), bytes += char(0x80 | (c >> 6 & 0x3f)), bytes += char(0x80 | (c & 0x3f));
    } else {
        bytes += char(0xf0 | c >> 18), bytes += char(0x80 | (c >> 12 & 0x3f)), bytes += char(0x80 | (c >> 6 & 0x3f));
        bytes += char(0x80 | (c & 0x3f));
    }
    return bytes;
}

// Decoding: every valid character is a scalar value whose shortest encoding
// is exactly the bytes taken (no overlong forms, no surrogates); an invalid
// sequence takes at least one byte and is replaced by U+FFFD.
static void check_decoding(std::string_view bytes) {
    bool valid = true;
    std::string lossy;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = decode_utf8(bytes, at);
        CHECK(c.length >= 1 && at + c.length <= bytes.size());
        if (c.valid) {
            CHECK(c.code_point <= 0x10ffff && (c.code_point < 0xd800 || c.code_point > 0xdfff));
            CHECK(encode(c.code_point) == bytes.substr(at, c.length));
            lossy += bytes.substr(at, c.length);
        } else {
            CHECK(c.code_point == 0xfffd);
            valid = false;
            lossy += "\xef\xbf\xbd";
        }
        at += c.length;
    }
    CHECK(is_valid_utf8(bytes) == valid);
    CHECK(to_text_lossy(bytes) == lossy);
    CHECK(is_valid_utf8(lossy));
}

static bool starts_with_white_space(std::string_view text) {
    if (text.empty()) return false;
    const auto c = decode_utf8(text, 0);
    return c.valid && is_white_space(c.code_point);
}

// Whether `text` is made of white-space characters only.
static bool all_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = decode_utf8(text, at);
        if (!c.valid || !is_white_space(c.code_point)) return false;
        at += c.length;
    }
    return true;
}

static void check_trimming(std::string_view text) {
    const auto trimmed = trim_white_space(text);
    CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
    const std::size_t begin = trimmed.data() - text.data();
    CHECK(all_white_space(text.substr(0, begin)) && all_white_space(text.substr(begin + trimmed.size())));
    CHECK(!starts_with_white_space(trimmed));
    // No white-space character ends the result: none of the last one to four bytes is one.
    for (std::size_t length = 1; length <= 4 && length <= trimmed.size(); ++length) {
        const auto tail = trimmed.substr(trimmed.size() - length);
        const auto c = decode_utf8(tail, 0);
        CHECK(!(c.valid && c.length == length && is_white_space(c.code_point)));
    }
    CHECK(trim_white_space(trimmed) == trimmed);
}

static void check_splitting(std::string_view text) {
    // Lines joined by line feeds give the text back, up to the carriage
    // returns of the line endings and a final line feed.
    const auto lines = split_lines(text);
    std::string joined;
    for (const auto line : lines) {
        CHECK(line.find('\n') == std::string_view::npos);
        joined.append(line).append("\n");
    }
    std::string expected;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (!(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) expected += text[at];
    if (!expected.empty() && !expected.ends_with('\n')) expected += '\n';
    CHECK(joined == expected);

    // Words hold no white space, stand in the text's order, and are all it
    // holds besides white space.
    const auto words = split_white_space(text);
    std::size_t from = 0;
    for (const auto word : words) {
        CHECK(!word.empty() && word.data() >= text.data() + from);
        const std::size_t at = word.data() - text.data();
        CHECK(all_white_space(text.substr(from, at - from)));
        for (std::size_t i = 0; i < word.size(); ++i) CHECK(!starts_with_white_space(word.substr(i)));
        from = at + word.size();
    }
    CHECK(all_white_space(text.substr(from)));
    CHECK(words.empty() == trim_white_space(text).empty());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_decoding(text);
    check_trimming(text);
    check_splitting(text);
    return 0;
}
