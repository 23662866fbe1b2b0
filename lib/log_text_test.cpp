/*
 * Compares the escaping functions with exact expected strings, covering control bytes, malformed
 * UTF-8 and the length bound. The cut tests recompute the expected text from the number in the
 * marker, which ties that number to the input bytes shown.
 */
#include "lib/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeLine, EveryCharacterThatCouldBreakALine) {
    // The NUL row passes its length, 8, since a plain literal would end at the NUL. "evil" is a
    // separate literal because its "e" would otherwise be read as a hex digit of \xAE. In the
    // overlong row, E0 needs a second byte of at least A0, so 80 fails and the three bytes are
    // escaped one by one.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Done", "Done"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x07\x7f", "\\x1B[31mred\\x07\\x7F"},
        // Well-formed UTF-8 stays; a C1 control, the line and paragraph
        // separators and the bidirectional controls do not.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"x\xC2\x85y", "x\\xC2\\x85y"},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
        {"\xE2\x80\xAE"
         "evil\xE2\x81\xA6",
         "\\xE2\\x80\\xAEevil\\xE2\\x81\\xA6"},
        // Bytes that are not well-formed UTF-8: alone, overlong, a surrogate,
        // beyond U+10FFFF, cut off at the end.
        {"\xFF\xC0\xAF", "\\xFF\\xC0\\xAF"},
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"ab\xE2\x82", "ab\\xE2\\x82"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_line(c.in), c.out) << c.out;
        EXPECT_EQ(escape_line(c.in).find_first_of("\n\r"), std::string::npos);
    }
}

// A message that forges a log line stays on the line it is in.
TEST(EscapeLine, ForgedLogLineStaysInItsLine) {
    std::string forged = "ok\n2027-01-01 00:00:00 (1): ERROR: disk on fire\r\x1b[2K\x07";
    EXPECT_EQ(escape_line(forged),
              "ok\\n2027-01-01 00:00:00 (1): ERROR: disk on fire\\r\\x1B[2K\\x07");
}

TEST(EscapeLine, LongTextIsCutAtACharacterWithTheCutMarked) {
    std::string text(1500000, 'a');
    std::string shown = escape_line(text, 100);
    // The marker with 1500000 in both places takes 40 bytes, which leaves 60 for text. The real
    // marker says 60 and takes 35, so the result has 95 bytes, not 100.
    EXPECT_LE(shown.size(), 100u);
    const std::string marker_start = "...[cut: ";
    size_t marker = shown.find(marker_start);
    ASSERT_NE(marker, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(marker),
              "...[cut: " + std::to_string(marker) + " of 1500000 bytes shown]");
    EXPECT_EQ(shown.substr(0, marker), std::string(marker, 'a'));

    // No escape and no UTF-8 character is split by the cut; the count is of
    // input bytes.
    std::string mixed;
    // Three input bytes become four shown ones: "\n" as two characters and the two-byte letter
    // unchanged.
    for (int i = 0; i < 100; i++) mixed += "\n\xC3\xA9";
    // The marker reserve is 32 bytes here. A bound of 40 leaves 8, two whole groups; 41 leaves 9,
    // where the next two-byte escape does not fit; 42 leaves 10, so the text ends after an escape.
    for (size_t max : {40u, 41u, 42u, 43u, 44u, 45u, 60u}) {
        std::string cut = escape_line(mixed, max);
        EXPECT_LE(cut.size(), max);
        size_t at = cut.find("...[cut: ");
        ASSERT_NE(at, std::string::npos) << cut;
        std::string kept = cut.substr(0, at);
        std::string whole = escape_line(mixed);
        EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << kept;
        // Ending in a backslash or in C3 would mean that an escape or a letter was split.
        EXPECT_TRUE(kept.empty() || kept.back() == 'n' || kept.back() == '\xA9') << kept;
        // 9 is the length of the marker's start; stoul stops at the space after the number.
        size_t n = std::stoul(cut.substr(at + 9));
        // At bound 42, n is 7, and escaping those 7 input bytes gives the 10 kept bytes again.
        EXPECT_EQ(escape_line(mixed.substr(0, n)), kept) << max;
    }
    // Exactly at the bound: nothing cut.
    EXPECT_EQ(escape_line(std::string(100, 'b'), 100), std::string(100, 'b'));
    // One input byte that needs two shown bytes just fits.
    EXPECT_EQ(escape_line("\n", 2), "\\n");
}

TEST(KeepOnOneLine, EscapedTextComesOutAsItWentIn) {
    std::string message = "line 1\nline 2 \\ \x01";
    std::string once = escape_line(message, kExitTextMax);
    // A second escape_line would double the backslashes that the first one wrote.
    EXPECT_EQ(keep_on_one_line(once, kExitTextMax), once);
    EXPECT_EQ(keep_on_one_line("a\nb\\c", 100), "a\\nb\\c");
    std::string cut = keep_on_one_line(std::string(5000, 'x'), kExitTextMax);
    EXPECT_LE(cut.size(), kExitTextMax);
    EXPECT_NE(cut.find("of 5000 bytes shown]"), std::string::npos);
}

TEST(EscapeControls, LinesAndTabsStay) {
    // The carriage return is escaped although line feeds and tabs stay, and the backslash is not
    // doubled.
    EXPECT_EQ(escape_controls("12:00:00.000 VMMDev: Guest Log: a\r\x1b[H\tb\n12:00:01 c\\\n"),
              "12:00:00.000 VMMDev: Guest Log: a\\r\\x1B[H\tb\n12:00:01 c\\\n");
}

TEST(WithoutTrailingLineEnds, OnlyTheEnd) {
    EXPECT_EQ(without_trailing_line_ends("Done\n"), "Done");
    // Both kinds of line end are removed in any mix, up to the first other byte, so the inner line
    // feed remains.
    EXPECT_EQ(without_trailing_line_ends("a\nb\r\n\n"), "a\nb");
    EXPECT_EQ(without_trailing_line_ends("\n\n"), "");
    EXPECT_EQ(without_trailing_line_ends("x "), "x ");
}

}  // namespace
