/*
 * Copies text into a log buffer while spelling out the bytes that could disturb a line. One pass
 * walks the input: printable ASCII gathers into runs, and at any other byte the run is flushed and
 * that byte or UTF-8 sequence is dealt with alone. sequence_length decides which high bytes form a
 * character.
 */
#include "logging/inert_text.hpp"

#include <cstddef>

namespace quorvel::logging {
namespace {

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// Takes an unsigned byte so that both halves index the digit table: 0x1b gives 1 and b, hence
// \x1b. The array has no terminator, so sizeof counts exactly the four characters.
void append_hex(spdlog::memory_buf_t& dest, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
    dest.append(escaped, escaped + sizeof escaped);
}

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The length of the valid UTF-8 sequence of two or more bytes that starts at `at`, or 0 when
// the byte there does not start one (overlong forms and surrogates included).
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Range allowed for the second byte. Some leads narrow it: e0 80 would be overlong, ed a0
    // begins a surrogate, and f4 90 lies beyond U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (in(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (in(lead, 0xe0, 0xef)) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (in(lead, 0xf0, 0xf4)) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is not read past
    // it.
    if (left < length || !in(byte(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!in(byte(i), 0x80, 0xbf)) return 0;
    }
    return length;
}

}  // namespace

void append_inert(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t plain_from = 0;  // printable ASCII is copied in runs
    std::size_t at = 0;
    const auto flush_plain = [&] { append(dest, text.substr(plain_from, at - plain_from)); };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++at;
            continue;
        }
        flush_plain();
        if (byte == '\n') {
            append(dest, "\\n");
            ++at;
        } else if (byte == '\r') {
            append(dest, "\\r");
            ++at;
        } else if (byte == '\t') {
            append(dest, "\\t");
            ++at;
        } else if (byte < 0x80) {
            append_hex(dest, byte);
            ++at;
        } else if (const std::size_t length = sequence_length(text, at); length == 0) {
            // Steps over one byte only, so the scan resumes right after it: e2 82 41 gives \xe2,
            // then \x82, then a plain A.
            append_hex(dest, byte);
            ++at;
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            // U+0080..U+009F: C1 controls, which some terminals act on as they do on ESC.
            append_hex(dest, byte);
            append_hex(dest, static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            append(dest, text.substr(at, length));
            at += length;
        }
        plain_from = at;
    }
    flush_plain();
}

}  // namespace quorvel::logging
