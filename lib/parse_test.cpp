/*
 * Checks the XML pull parser, the line readers and the text transformations against small inputs,
 * mostly tables of an input with its expected outcome. Doc feeds a parser from a string and
 * TempStream from a stdio stream, which can also carry NUL bytes. The parser tests move to a start
 * tag first and then call an element parser, because the element parsers work on the item read
 * last. Many of them go on reading after a success or a failure, so they fix where the parser
 * stands as well as what it returned. The last groups cover random input, the depth bound and the
 * byte-order mark.
 */
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A parser reading a text in memory, positioned on its first item.
struct Doc {
    // The parameter hides the member of the same name, hence this->text below: the reader must
    // point into the copy the object owns, since the argument is often a temporary that is gone
    // once the constructor returns. The input passes as a C string, so a NUL in it would end it.
    explicit Doc(const std::string& text) : text(text), xp(&mio) {
        mio.init_buf_read(this->text.c_str());
    }
    // Turns get_tag's result round: true here means that an item was read, false that the input
    // ended or failed.
    bool next() { return !xp.get_tag(); }
    // Declared ahead of mio and xp, so it is destroyed after them and the characters outlive their
    // readers. xp in turn points to mio, so a Doc must stay where it was built.
    std::string text;
    MIOFILE mio;
    XML_PARSER xp;
};

// A stdio stream holding exactly the given bytes (NUL bytes included).
struct TempStream {
    // The length goes to fwrite explicitly, so NUL bytes reach the stream. The rewind is needed
    // because C requires repositioning between writing to a stream and reading from it.
    explicit TempStream(const std::string& bytes) : f(tmpfile()) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
    // Closing a tmpfile() stream also deletes the file behind it.
    ~TempStream() { fclose(f); }
    FILE* f;
};

// Each item knows the line it starts on; comments, CDATA and values that
// span lines are counted too.
TEST(XmlParserLines, ItemsCarryTheirLine) {
    MIOFILE mf;
    // By line: 1 is a, 2 is b, 3 and 4 hold the comment, 5 opens c and its CDATA, 6 closes both, 7
    // is blank, 8 is the text and 9 is d. The CDATA item reports 5, where it starts, although it
    // ends on 6.
    mf.init_buf_read("<a>\n  <b>1</b>\n<!-- one\ntwo -->\n<c><![CDATA[x\ny]]></c>\n\n  text\n<d/>");
    XML_PARSER xp(&mf);
    std::vector<std::pair<std::string, int>> items;
    while (!xp.get_tag()) {
        items.emplace_back(xp.parsed_tag, xp.tag_line);
        int b = 0;
        // parse_int consumes the value and the end tag of b, so neither shows up as an item of its
        // own. tag_line still gives the line of the start tag, as get_tag was not called in
        // between.
        if (xp.parse_int("b", b)) items.emplace_back("b=1", xp.tag_line);
    }
    std::vector<std::pair<std::string, int>> expected = {
        {"a", 1}, {"b", 2}, {"b=1", 2}, {"c", 5}, {"x\ny", 5}, {"/c", 6}, {"text", 8}, {"d/", 9}};
    EXPECT_EQ(items, expected);
}

// The base is taken from the prefix as in C: 010 gives 8 and 0x10 gives 16. An empty element
// counts as 0, but empty CDATA fails, because there an item was read and its text is not a number.
TEST(XmlParserNumbers, ParseIntRules) {
    struct Case {
        const char* doc;
        bool ok;
        int value;
    } cases[] = {
        {"<port>08</port>", false, 0},      // leading 0 selects octal; 8 is not consumed
        {"<port>010</port>", true, 8},      // octal
        {"<port>0x10</port>", true, 16},    // hexadecimal
        {"<port>  12  </port>", true, 12},  // text is stripped before conversion
        {"<port>-7</port>", true, -7},
        {"<port></port>", true, 0},              // empty element
        {"<port>12abc</port>", false, 0},        // not consumed entirely
        {"<port>99999999999</port>", false, 0},  // out of range
        {"<port>2147483647</port>", true, 2147483647},
        {"<port>-2147483648</port>", true, -2147483647 - 1},
        {"<port>2147483648</port>", false, 0},
        {"<port>5<!-- note --></port>", true, 5},  // comment between value and end tag
        {"<port><!-- note -->5</port>", true, 5},
        {"<port>5</other>", false, 0},  // wrong end tag
        {"<port>5", false, 0},          // end of input before end tag
        {"<port><![CDATA[42]]></port>", true, 42},
        {"<port><![CDATA[]]></port>", false, 0},  // empty text is not a number
        {"<port><x>1</x></port>", false, 0},
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next()) << c.doc;
        // A value that none of the cases produces, so a store on a failing path shows up. The case
        // with the wrong end tag matters most: 5 converts well, yet it must not be stored before
        // the end tag has been checked.
        int v = -12345;
        EXPECT_EQ(d.xp.parse_int("port", v), c.ok) << c.doc;
        EXPECT_EQ(v, c.ok ? c.value : -12345) << c.doc;  // nothing stored on failure
    }
}

TEST(XmlParserNumbers, SelfClosingAndOtherNamesAreNotIntegers) {
    Doc d("<port/><other>5</other>");
    ASSERT_TRUE(d.next());
    // A self-closing tag keeps its slash at the end of the name, so it does not equal "port" and
    // parse_int turns it down.
    EXPECT_STREQ(d.xp.parsed_tag, "port/");
    int v = 3;
    EXPECT_FALSE(d.xp.parse_int("port", v));
    ASSERT_TRUE(d.next());
    EXPECT_FALSE(d.xp.parse_int("port", v));  // nothing consumed for another name
    // Works only because the failed call for "port" read nothing: the parser still stands right
    // after the start tag of other.
    EXPECT_TRUE(d.xp.parse_int("other", v));
    EXPECT_EQ(v, 5);
}

TEST(XmlParserNumbers, ValueOf256CharactersFails) {
    {
        // 254 zeros and a 7 make 255 characters, which with the terminator fill XML_VALUE_BUF_SIZE
        // exactly. The leading zeros select octal, where 7 is still a valid digit.
        Doc d("<x>" + std::string(254, '0') + "7</x>");  // 255 characters fit
        ASSERT_TRUE(d.next());
        int v = 0;
        EXPECT_TRUE(d.xp.parse_int("x", v));
        EXPECT_EQ(v, 7);
    }
    {
        // One character more leaves no room for the terminator, so the item overflows and the
        // parse fails instead of converting a shortened number.
        Doc d("<x>" + std::string(255, '0') + "7</x>");  // 256 characters
        ASSERT_TRUE(d.next());
        int v = 0;
        EXPECT_FALSE(d.xp.parse_int("x", v));
        double dv = 0;
        // A fresh document, since the failed parse_int has already consumed input from the first.
        Doc d2("<x>" + std::string(255, '0') + "7</x>");
        ASSERT_TRUE(d2.next());
        EXPECT_FALSE(d2.xp.parse_double("x", dv));
    }
}

TEST(XmlParserNumbers, WiderTypesAndDoubles) {
    {
        // The b value is 2^64 - 1, the largest 64-bit unsigned number, and c is one above it. The
        // d value is 2^32 - 1, which fits an unsigned long of either 32 or 64 bits.
        Doc d(
            "<a>99999999999</a><b>18446744073709551615</b><c>18446744073709551616</c>"
            "<d>4294967295</d><e>-3</e>");
        long l = 0;
        unsigned long long ull = 0;
        unsigned long ul = 0;
        ASSERT_TRUE(d.next());
        // The width of long depends on the platform. 99999999999 needs more than 32 bits, so with
        // a 4-byte long the same element has to fail as out of range.
        if (sizeof(long) == 8) {
            EXPECT_TRUE(d.xp.parse_long("a", l));
            EXPECT_EQ(l, 99999999999L);
        } else {
            EXPECT_FALSE(d.xp.parse_long("a", l));
            ASSERT_TRUE(d.next());  // the failed element left its end tag behind
            EXPECT_STREQ(d.xp.parsed_tag, "/a");
        }
        ASSERT_TRUE(d.next());
        EXPECT_TRUE(d.xp.parse_ulonglong("b", ull));
        EXPECT_EQ(ull, 18446744073709551615ULL);
        ASSERT_TRUE(d.next());
        // The text is read before it is converted, so a failed conversion leaves the parser
        // between the value and its end tag. A reader's loop will then meet "/c" as its next item.
        EXPECT_FALSE(d.xp.parse_ulonglong("c", ull));
        // The failed element left its end tag behind.
        ASSERT_TRUE(d.next());
        EXPECT_STREQ(d.xp.parsed_tag, "/c");
        ASSERT_TRUE(d.next());
        EXPECT_TRUE(d.xp.parse_ulong("d", ul));
        EXPECT_EQ(ul, 4294967295UL);
        ASSERT_TRUE(d.next());
        EXPECT_TRUE(d.xp.parse_long("e", l));
        EXPECT_EQ(l, -3);
    }
    struct Case {
        const char* doc;
        bool ok;
        double value;
    } cases[] = {
        {"<t>1.5e3</t>", true, 1500.0}, {"<t> -0.25 </t>", true, -0.25},
        {"<t></t>", true, 0.0},         {"<t>1.5x</t>", false, 0},
        {"<t>1e999</t>", false, 0},     {"<t>0x1p4</t>", true, 16.0},
    };
    // 0x1p4 is a hexadecimal float, 1 times 2 to the 4th, so 16. 1e999 lies beyond the range of
    // double and is refused rather than stored as infinity.
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next());
        double v = -1;
        EXPECT_EQ(d.xp.parse_double("t", v), c.ok) << c.doc;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.doc;
        }
    }
    // The element form accepts nan and inf.
    Doc n("<t>nan</t><t>inf</t>");
    double v = 0;
    ASSERT_TRUE(n.next());
    EXPECT_TRUE(n.xp.parse_double("t", v));
    EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(n.next());
    EXPECT_TRUE(n.xp.parse_double("t", v));
    EXPECT_TRUE(std::isinf(v));
}

TEST(XmlParserBool, Forms) {
    struct Case {
        const char* doc;
        bool ok;
        bool value;
    } cases[] = {
        {"<flag/>", true, true},           {"<flag />", true, true},
        {"<flag a=\"1\"/>", true, true},   {"<flag>1</flag>", true, true},
        {"<flag>0</flag>", true, false},   {"<flag>0x2</flag>", true, true},
        {"<flag></flag>", false, false},   {"<flag>yes</flag>", false, false},
        {"<flag>1</other>", false, false}, {"<flags/>", false, false},
    };
    // An empty element is no value here, whereas parse_int and parse_double read it as 0. Other
    // numbers than 1 count as well: 0x2 gives true.
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next());
        // Starts as the opposite of the expected value, so a successful parse has to change it and
        // a failed one has to leave it alone.
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(d.xp.parse_bool("flag", v), c.ok) << c.doc;
        EXPECT_EQ(v, c.ok ? c.value : before) << c.doc;
    }
}

TEST(XmlParserText, ParseStrUnescapesTextButNotCdata) {
    // Text is stripped and unescaped. CDATA is stripped too, as the lost outer blanks of the
    // second element show, but its &amp; stays as written.
    Doc d(
        "<name> a &amp; b </name><name><![CDATA[ a &amp; b ]]></name><name/><name></name>"
        "<name>x&lt;y&gt;z&quot;&apos;</name>");
    char buf[64];
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_str("name", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "a & b");
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_str("name", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "a &amp; b");
    ASSERT_TRUE(d.next());
    // Old contents make sure that a self-closing element really writes an empty string instead of
    // just returning true; the same is done below for the empty element.
    strcpy(buf, "old");
    ASSERT_TRUE(d.xp.parse_str("name", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    ASSERT_TRUE(d.next());
    strcpy(buf, "old");
    ASSERT_TRUE(d.xp.parse_str("name", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    ASSERT_TRUE(d.next());
    std::string s;
    ASSERT_TRUE(d.xp.parse_string("name", s));
    EXPECT_EQ(s, "x<y>z\"'");
}

TEST(XmlParserText, ChildElementInsteadOfText) {
    // parse_str takes the item after the start tag as the value. Here that is the tag x, so it
    // fails with x already consumed, and the rest of the element comes out through get_tag.
    Doc d("<name><x>1</x></name><after>2</after>");
    char buf[64];
    ASSERT_TRUE(d.next());
    EXPECT_FALSE(d.xp.parse_str("name", buf, sizeof(buf)));
    // Positioned after the start tag of x: the reader's loop goes on there.
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "1");
    EXPECT_FALSE(d.xp.is_tag);
}

TEST(XmlParserText, BufferLimits) {
    // Five characters and the terminator. Plain text that does not fit makes the parse fail,
    // unlike CDATA, which is cut.
    char small[6];
    Doc fits("<n>abcde</n>");
    ASSERT_TRUE(fits.next());
    EXPECT_TRUE(fits.xp.parse_str("n", small, sizeof(small)));
    EXPECT_STREQ(small, "abcde");
    Doc over("<n>abcdef</n>");
    ASSERT_TRUE(over.next());
    EXPECT_FALSE(over.xp.parse_str("n", small, sizeof(small)));

    // parse_string is not bound by parsed_tag's size.
    std::string big(100000, 'q');
    Doc d("<s>" + big + "</s>");
    // 100000 characters exceed the 4096 of parsed_tag but fit the scratch buffer of
    // XML_STRING_SCRATCH_SIZE, 262144, that parse_string reads into.
    ASSERT_TRUE(d.next());
    std::string out;
    ASSERT_TRUE(d.xp.parse_string("s", out));
    EXPECT_EQ(out, big);
}

TEST(XmlParserText, OverlongCdataIsCutButDoesNotSwallowTheRest) {
    std::string body(100, 'c');
    Doc d("<n><![CDATA[" + body + "]]></n><next>3</next>");
    char buf[32];
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_str("n", buf, sizeof(buf)));
    // 32 bytes less the 8 of the opening less the terminator.
    EXPECT_EQ(std::string(buf), std::string(23, 'c'));
    ASSERT_TRUE(d.next());
    // Reading next proves that the cut CDATA was still consumed up to its "]]>" and that the end
    // tag of n was found after it.
    int v = 0;
    EXPECT_TRUE(d.xp.parse_int("next", v));
    EXPECT_EQ(v, 3);
}

TEST(XmlParserText, CdataKeepsMarkupAndBrackets) {
    // Only "]]>" ends the section. In "]] >" a blank breaks the sequence, and of the three
    // brackets before the last ">" the first belongs to the contents.
    Doc d("<n><![CDATA[<a> ]] > x]]]></n>");
    std::string s;
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_string("n", s));
    EXPECT_EQ(s, "<a> ]] > x]");
}

TEST(XmlParserTags, NamesAttributesAndItems) {
    // The slash that ends the url stands before a quote, not before the ">", so file is not taken
    // for self-closing. The newline and blanks between the tags produce no item.
    Doc d(
        "<job version=\"7\">\n <empty a=\"1\"/> <file url=\"http://h/x/\">t</file>"
        "</job><b />");
    const char* expected[][2] = {{"job", "1"},   {"empty/", "1"}, {"file", "1"}, {"t", "0"},
                                 {"/file", "1"}, {"/job", "1"},   {"b/", "1"}};
    for (const auto& e : expected) {
        ASSERT_TRUE(d.next()) << e[0];
        EXPECT_STREQ(d.xp.parsed_tag, e[0]);
        EXPECT_EQ(d.xp.is_tag, e[1][0] == '1') << e[0];
    }
    EXPECT_FALSE(d.next());
}

TEST(XmlParserTags, OptionalAttributeText) {
    Doc d(
        "<venue name=\"home\" id='2'>\n<venue  name=\"a/b\" /><!-- c d -->text"
        "<x><long a=\"0123456789\">");
    // Room for 11 characters and the terminator, which is the exact length of name="home", so the
    // id attribute after it is lost.
    char attr[12];
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.parsed_tag, "venue");
    EXPECT_STREQ(attr, "name=\"home\"");  // cut to the buffer
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.parsed_tag, "venue/");
    EXPECT_STREQ(attr, "name=\"a/b\"");
    char out[8];
    // The stored attribute text can go straight to parse_attr, which needs no surrounding tag. The
    // slash inside the quotes survives, while the self-closing one was removed.
    parse_attr(attr, "name=", out, sizeof(out));
    EXPECT_STREQ(out, "a/b");
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.parsed_tag, "text");
    // The buffer still held the attributes of venue, so a text item has to clear it; otherwise a
    // caller would take them for its own.
    EXPECT_STREQ(attr, "");
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(attr, "");
    char wide[64];
    ASSERT_FALSE(d.xp.get_tag(wide, sizeof(wide)));
    EXPECT_STREQ(d.xp.parsed_tag, "long");
    EXPECT_STREQ(wide, "a=\"0123456789\"");
}

TEST(XmlParserTags, CommentsAnywhere) {
    // Covers the empty comment, "--" inside a comment and an extra dash before the end. The 5000
    // dashes are more than parsed_tag holds: a skipped comment has no length limit, unlike items
    // that are returned.
    Doc d(
        "<!-- before root --><!----><r><!-- a -- b ---><a>1<!--x--></a>"
        "<!-- " +
        std::string(5000, '-') + " --></r>");
    ASSERT_TRUE(d.xp.expect_start_tag("r"));
    ASSERT_TRUE(d.next());
    int v = 0;
    ASSERT_TRUE(d.xp.parse_int("a", v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "/r");
    EXPECT_FALSE(d.next());
}

TEST(XmlParserTags, UnterminatedCommentEndsInput) {
    // The comment swallows the b element on its way to the end of the input, so nothing follows a.
    Doc d("<a><!-- never closed <b>1</b>");
    ASSERT_TRUE(d.next());
    EXPECT_FALSE(d.next());
}

TEST(XmlParserTags, ItemLengthCut) {
    // There are two separate limits. An item longer than 4095 characters fails the read; one that
    // fits is then shortened to XML_PARSED_TAG_KEEP, 246. These 300 characters are therefore cut,
    // and parsing goes on after them.
    std::string t300(300, 'x');
    Doc d(t300 + "<a/>");
    ASSERT_TRUE(d.next());
    EXPECT_EQ(std::string(d.xp.parsed_tag), std::string(246, 'x'));
    EXPECT_FALSE(d.xp.is_tag);
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "a/");

    // 4095 characters and the terminator fill parsed_tag. One more, in a tag or in text, makes
    // get_tag report the end.
    Doc max("<" + std::string(4095, 't') + ">");
    ASSERT_TRUE(max.next());
    EXPECT_EQ(strlen(max.xp.parsed_tag), 246u);
    Doc tag_over("<" + std::string(4096, 't') + ">");
    EXPECT_FALSE(tag_over.next());
    Doc text_over(std::string(4096, 'y') + "<a/>");
    EXPECT_FALSE(text_over.next());
}

TEST(XmlParserTags, ExpectStartTag) {
    struct Case {
        const char* doc;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
        {"<vbox_job a=\"b\">", true},
        {"<!-- c -->\n<?xml version=\"1.0\"?><!-- d --><vbox_job>", true},
        {"text<vbox_job>", false},
        {"<?xml version=\"1.0\"?>text", false},
        {"<other>", false},
        {"", false},
        {"<?xml version=\"1.0\"?>", false},
    };
    // Comments and the ?xml declaration may precede the root in either order, but text may not,
    // whether it stands before the tag or after the declaration.
    for (const auto& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.xp.expect_start_tag("vbox_job"), c.ok) << c.doc;
    }
}

TEST(XmlParserInput, NulByteEndsStream) {
    // The 12 characters end right after the 2, so the NUL lands between the value of b and its end
    // tag. A stream is used because a C string would stop at the NUL by itself.
    std::string bytes("<a>1</a><b>2", 12);
    bytes += '\0';
    bytes += "</b><c>3</c>";
    TempStream s(bytes);
    MIOFILE mio;
    mio.init_file(s.f);
    XML_PARSER xp(&mio);
    ASSERT_FALSE(xp.get_tag());
    int v = 0;
    ASSERT_TRUE(xp.parse_int("a", v));
    ASSERT_FALSE(xp.get_tag());
    // The NUL counts as the end of input, so b has a value but no end tag, and the bytes after the
    // NUL are not reached.
    EXPECT_FALSE(xp.parse_int("b", v));
}

TEST(XmlParserInput, HighBytesAreNotWhitespace) {
    // 0xA0 and 0x85 would count as spaces in some locales; here they are text.
    Doc d("<n>\xa0x\x85</n>");
    char buf[16];
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_str("n", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "\xa0x\x85");
}

TEST(XmlParserSkip, SkipsNestedElements) {
    // Three things could end the skip too early: a nested element of the same name, and
    // "</unknown>" inside a comment and inside CDATA. Reading known afterwards shows that the skip
    // stopped at the right end tag.
    Doc d(
        "<r><unknown a=\"1\"><x><y>1</y><unknown>2</unknown></x><e/><!-- </unknown> -->"
        "<![CDATA[</unknown>]]></unknown><known>5</known></r>");
    ASSERT_TRUE(d.xp.expect_start_tag("r"));
    ASSERT_TRUE(d.next());
    testing::internal::CaptureStderr();
    d.xp.skip_unrecognized_element(d.xp.parsed_tag, true, "test doc");
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for within the output rather than compared with all of it, so whatever is printed
    // before the colon is left open.
    EXPECT_NE(err.find(": Unrecognized XML tag '<unknown>' in test doc; skipping\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(d.next());
    int v = 0;
    EXPECT_TRUE(d.xp.parse_int("known", v));
    EXPECT_EQ(v, 5);
}

TEST(XmlParserSkip, SelfClosingAndEndTagsSkipNothing) {
    Doc d("<e/><a>1</a>");
    ASSERT_TRUE(d.next());
    testing::internal::CaptureStderr();
    // The tag is "e/", which has no contents to consume, so a must be the next item. With verbose
    // false nothing is reported either.
    d.xp.skip_unrecognized_element(d.xp.parsed_tag, false, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "a");
}

TEST(XmlParserSkip, DeepNestingDoesNotExhaustTheStack) {
    std::string doc;
    for (int i = 0; i < 300000; i++) doc += "<a>";
    doc += "<b>1</b>";
    Doc d(doc);
    ASSERT_TRUE(d.next());
    // The first a is already open, so the skip meets the 65th start tag, one above XML_MAX_DEPTH,
    // and stops there. That state is sticky, which is why the next read fails as well.
    d.xp.skip_unrecognized_element("a", false, "x");
    EXPECT_FALSE(d.next());  // never closed: the skip ran to the end
}

// Offers every item to each parser, as a record reader does, and skips the
// rest. Each pass consumes input, so the loop count is bounded by its size.
void read_like_a_record(MIOFILE& mio, size_t input_size) {
    XML_PARSER xp(&mio);
    // The result is ignored on purpose: the loop has to cope with input that has no such root.
    xp.expect_start_tag("root");
    size_t passes = 0;
    char buf[64];
    std::string s;
    int i;
    long l;
    unsigned long ul;
    unsigned long long ull;
    double d;
    bool b;
    // Kept small so that long attribute text has to be cut; the loop checks that it stays
    // terminated within the buffer.
    char attr[16];
    while (!xp.get_tag(attr, sizeof(attr))) {
        ASSERT_LT(strlen(attr), sizeof(attr));
        // A get_tag that returned items without consuming input would loop forever. This turns
        // such a loop into a failure, as an input of n bytes cannot hold more than n items.
        ASSERT_LE(++passes, input_size + 1);
        if (!xp.is_tag) continue;
        // The chain stops at the first parser that succeeds. An element whose value was malformed
        // falls through to the skip, like an unknown one, so the skipper is also tried from the
        // middle of an element.
        if (xp.parse_int("i", i) || xp.parse_long("l", l) || xp.parse_ulong("u", ul) ||
            xp.parse_ulonglong("q", ull) || xp.parse_double("d", d) || xp.parse_bool("b", b) ||
            xp.parse_str("s", buf, sizeof(buf)) || xp.parse_string("t", s)) {
            continue;
        }
        xp.skip_unrecognized_element(xp.parsed_tag, false, "fuzz");
    }
}

TEST(XmlParserGarbage, RandomInputTerminates) {
    const std::string alphabet = "<>/!-[]CDATA ix&;#0x1\n\"=?sbdluqt";
    // The fixed seed makes a failing round repeat identically on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        size_t n = rng() % 400;
        std::string doc;
        for (size_t k = 0; k < n; k++) {
            // About one character in eight is an arbitrary byte, NUL included. The rest come from
            // an alphabet picked to form tags, comments, CDATA, entities and numbers often enough
            // to get past the first checks.
            if (rng() % 8 == 0) {
                doc += static_cast<char>(rng() % 256);
            } else {
                doc += alphabet[rng() % alphabet.size()];
            }
        }
        {
            MIOFILE mio;
            mio.init_buf_read(doc.c_str());
            read_like_a_record(mio, doc.size());
        }
        {
            // The stream gets the whole of doc, while the reader in memory sees it only up to the
            // first NUL. doc.size() bounds the passes in both cases.
            TempStream ts(doc);
            MIOFILE mio;
            mio.init_file(ts.f);
            read_like_a_record(mio, doc.size());
        }
        // The line readers and text transformations on the same bytes.
        char out[32];
        int iv;
        double dv;
        bool bv;
        // Results are ignored from here on; what counts is that the calls return and keep to their
        // buffers.
        parse_int(doc.c_str(), "<i>", iv);
        parse_double(doc.c_str(), "<d>", dv);
        parse_bool(doc.c_str(), "b", bv);
        parse_str(doc.c_str(), "<s>", out, sizeof(out));
        parse_attr(doc.c_str(), "x=", out, sizeof(out));
        // xml_unescape edits in place, so it needs a writable copy that includes the terminator.
        std::vector<char> copy(doc.c_str(), doc.c_str() + strlen(doc.c_str()) + 1);
        xml_unescape(copy.data());
        char esc[40];
        xml_escape(doc.c_str(), esc, sizeof(esc));
        ASSERT_LT(strlen(esc), sizeof(esc));
        MIOFILE lines;
        lines.init_buf_read(doc.c_str());
        std::string contents;
        // Random text often lacks the end tag, and copy_element_contents reports that on stderr;
        // the capture keeps it out of the test log.
        testing::internal::CaptureStderr();
        copy_element_contents(lines, "</s>", contents);
        testing::internal::GetCapturedStderr();
        TempStream ds(doc);
        char* dup = nullptr;
        if (dup_element(ds.f, "s", &dup) == 0) free(dup);
    }
}

// ---------------------------------------------------------------------------
// Line readers

TEST(LineReaders, Numbers) {
    int i = -1;
    EXPECT_TRUE(match_tag("<a><wss>12</wss>", "<wss>"));
    EXPECT_FALSE(match_tag("<a>", "<wss>"));
    // The line reader ignores what follows the number and needs no end tag, where the element
    // parser refuses 12abc.
    EXPECT_TRUE(parse_int("<x>  42 junk", "<x>", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(parse_int("<x>0x1f</x>", "<x>", i));
    EXPECT_EQ(i, 31);
    i = -1;
    EXPECT_FALSE(parse_int("<y>3</y>", "<x>", i));
    // 99999999999 is too large for int but fits a 64-bit long; the 20 digits below exceed that
    // too. Both kinds of overflow must fail and leave i alone.
    EXPECT_FALSE(parse_int("<x>99999999999</x>", "<x>", i));
    EXPECT_FALSE(parse_int("<x>99999999999999999999</x>", "<x>", i));
    EXPECT_EQ(i, -1);
    double d = -1;
    EXPECT_TRUE(parse_double("<d>2.5</d>", "<d>", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    // The line reader refuses nan and inf, although XML_PARSER::parse_double accepts both. Code
    // that moves from one to the other changes what it lets through.
    EXPECT_FALSE(parse_double("<d>nan</d>", "<d>", d));
    EXPECT_FALSE(parse_double("<d>inf</d>", "<d>", d));
    EXPECT_FALSE(parse_double("<d>1e999</d>", "<d>", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
}

TEST(LineReaders, Bool) {
    struct Case {
        const char* buf;
        bool ok;
        bool value;
    } cases[] = {
        {"<flag/>", true, true},         {"<flag />", true, true},   {"<flag>1</flag>", true, true},
        {"<flag>0</flag>", true, false}, {"<other/>", false, false}, {"flag alone", false, false},
    };
    // The last case has the name without angle brackets, so finding the bare word in the text is
    // not enough.
    for (const auto& c : cases) {
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(parse_bool(c.buf, "flag", v), c.ok) << c.buf;
        EXPECT_EQ(v, c.ok ? c.value : before) << c.buf;
    }
}

TEST(LineReaders, StrAndAttr) {
    char out[8];
    char wide[32];
    EXPECT_TRUE(parse_str("<m><name> a &amp; b </name>", "<name>", wide, sizeof(wide)));
    EXPECT_STREQ(wide, "a & b");
    // The copy is cut before unescaping, so a cut entity stays as it is.
    EXPECT_TRUE(parse_str("<name> a &amp; b </name>", "<name>", out, sizeof(out)));
    EXPECT_STREQ(out, "a &amp");
    EXPECT_TRUE(parse_str("<name>0123456789</name>", "<name>", out, sizeof(out)));
    EXPECT_STREQ(out, "0123456");
    EXPECT_FALSE(parse_str("<name>no end", "<name>", out, sizeof(out)));
    EXPECT_FALSE(parse_str("<other>x</other>", "<name>", out, sizeof(out)));
    // A tag given without its closing bracket still finds the value after ">".
    EXPECT_TRUE(parse_str("<name a=\"1\">v</name>", "<name", out, sizeof(out)));
    EXPECT_STREQ(out, "v");
    std::string s;
    EXPECT_TRUE(parse_str("<u>http://h/p</u>", "<u>", s));
    EXPECT_EQ(s, "http://h/p");

    parse_attr("<file name=\"abcdefghij\" x=\"2\">", "x=", out, sizeof(out));
    EXPECT_STREQ(out, "2");
    parse_attr("<file name=\"abcdefghij\">", "name=", out, sizeof(out));
    EXPECT_STREQ(out, "abcdefg");
    parse_attr("<file name=\"open", "name=", out, sizeof(out));
    // A value without its closing quote gives an empty string, as does a missing attribute.
    // parse_attr returns nothing, so a caller cannot tell these from an attribute that is empty.
    EXPECT_STREQ(out, "");
    parse_attr("<file>", "name=", out, sizeof(out));
    EXPECT_STREQ(out, "");
}

TEST(LineReaders, DupElement) {
    // The input begins after the start tag, as a caller leaves it that has already read that tag.
    // dup_element puts the start tag back at the head of the copy.
    TempStream s("  <a>1</a>\n  <b>2</b>\n</project_preferences>\n<next/>\n");
    char* out = nullptr;
    ASSERT_EQ(dup_element(s.f, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n  <a>1</a>\n  <b>2</b>\n</project_preferences>\n");
    free(out);
    char line[64];
    // The stream is left at the line after the end tag, so the caller can go on reading there.
    ASSERT_TRUE(fgets(line, sizeof(line), s.f));
    EXPECT_STREQ(line, "<next/>\n");

    TempStream open("<a>1</a>\n");
    out = nullptr;
    EXPECT_EQ(dup_element(open.f, "project_preferences", &out), -112);
    EXPECT_EQ(out, nullptr);
}

// Lines are taken whole, so an end tag is found at any distance from the
// line's start; a NUL ends a line's text but keeps its line end.
TEST(LineReaders, DupElementLongLinesAndNuls) {
    using namespace std::string_literals;
    // Longer than 256 characters, so an end tag behind it would be missed by a reader that took
    // lines in pieces of that size.
    const std::string long_text(300, 'a');
    const struct {
        std::string input;
        const char* copy;  // after the start tag's line
    } cases[] = {
        {long_text + "</p>\n<next/>\n", "</p>\n"},  {long_text + "\n</p>\n", nullptr},
        {"<a>1</a\0x\n</p>\n"s, "<a>1</a\n</p>\n"}, {"<a>1</a>\0</p>\n"s, "</p>\n"},
        {"</\0p>\n</p>\n"s, "</\n</p>\n"},
    };
    // Text on the line of the end tag is not copied: the first case yields only the two tags. An
    // end tag behind a NUL is still found, but one with a NUL inside it is not. The s suffix keeps
    // the NULs in the literals.
    for (const auto& c : cases) {
        TempStream s(c.input);
        char* out = nullptr;
        ASSERT_EQ(dup_element(s.f, "p", &out), 0);
        // A null copy stands for the case whose expected text contains long_text and so cannot be
        // written as a literal.
        std::string want = "<p>\n" + (c.copy ? std::string(c.copy) : long_text + "\n</p>\n");
        EXPECT_EQ(std::string(out), want);
        free(out);
    }
}

TEST(LineReaders, CopyElementContents) {
    const char* text = "l1\n  l2\n</x>\nrest\n";
    MIOFILE mio;
    mio.init_buf_read(text);
    // Old contents show that the result replaces the string instead of being appended to it.
    std::string out = "old";
    ASSERT_EQ(copy_element_contents(mio, "</x>", out), 0);
    EXPECT_EQ(out, "l1\n  l2\n");
    char line[16];
    // The line with the end tag has been consumed but is not part of the result.
    EXPECT_STREQ(mio.fgets(line, sizeof(line)), "rest\n");

    MIOFILE none;
    none.init_buf_read("l1\nl2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(none, "</x>", out), -112);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

// ---------------------------------------------------------------------------
// Text transformations

TEST(TextTransforms, XmlEscape) {
    struct Case {
        std::string in;
        int len;
        const char* out;
    } cases[] = {
        {"a<b>&\xe9", 64, "a&lt;b>&amp;&#233;"},
        {"x\x07y", 64, "xy"},
        {"\t\n\r", 64, "&#9;&#10;&#13;"},
        {"\x01\x08\x0b\x0c\x0e\x1f", 64, ""},
        {"\"'", 64, "\"'"},
        {"abcdefgh", 10, "abc"},
        {"\xff\xff", 3, ""},  // no room for one escaped byte
        {"ab", 1, ""},
    };
    // Control characters are dropped except tab, newline and carriage return, which become
    // numeric; 0xE9 becomes &#233;. With 10 bytes "abcdefgh" stops after three characters, seven
    // bytes short of the end, so room for a long escape is kept even when the next character is
    // plain.
    for (const auto& c : cases) {
        char out[64];
        // Filled with a visible character, so a missing terminator shows as stray Zs, also where
        // the output is empty.
        memset(out, 'Z', sizeof(out));
        xml_escape(c.in.c_str(), out, c.len);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_LT(strlen(out), static_cast<size_t>(c.len));
    }
}

TEST(TextTransforms, XmlUnescape) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},  // one pass, left to right
        {"&#65;&#66", "AB"},
        {"&#65 x; y", "A y"},
        {"&#321;", "A"},  // low 8 bits
        {"&foo;", "&foo;"},
        {"&lt", "&lt"},
        {"&#x41;", "&#x41;"},
        {"a & b", "a & b"},
        {"&", "&"},
    };
    // A numeric entity runs to the next semicolon, and what lies between is lost: "&#65 x; y"
    // gives "A y". At the end of the text the semicolon may be missing. 321 is 256 + 65, so its
    // low byte is A. Hexadecimal entities stay as they are.
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(TextTransforms, StripWhitespace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \t\n", "a b"},          {"", ""},   {" \r\n\t\v\f", ""},
        {"\xa0 x \xa0", "\xa0 x \xa0"}, {"x", "x"},
    };
    // Blanks inside the text stay. 0xA0 is not whitespace here, so it also shields the blanks next
    // to it.
    for (const auto& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(TextTransforms, StrcatRealloc) {
    // Starting from null is allowed and makes the first string. The address is passed because
    // growing may move the string, and the caller frees it in the end.
    char* p = nullptr;
    ASSERT_EQ(strcat_realloc(&p, "ab"), 0);
    ASSERT_EQ(strcat_realloc(&p, ""), 0);
    ASSERT_EQ(strcat_realloc(&p, std::string(10000, 'c').c_str()), 0);
    EXPECT_EQ(std::string(p), "ab" + std::string(10000, 'c'));
    free(p);
}

// n start tags of a, one per line, each with an end tag on the way back.
std::string nested(int n, const std::string& inside = "") {
    // With one tag per line, the k-th start tag stands on line k, which lets the tests below work
    // out too_deep_line.
    std::string text;
    for (int i = 0; i < n; i++) text += "<a>\n";
    text += inside;
    for (int i = 0; i < n; i++) text += "</a>\n";
    return text;
}

// The bound holds at XML_MAX_DEPTH open elements and fails at one more,
// with the line of the start tag that went too deep.
TEST(XmlParserDepth, StartTagBeyondTheBoundEndsTheInput) {
    // 63 nested elements and v inside them make 64 open at once, exactly the bound.
    Doc at_bound(nested(XML_MAX_DEPTH - 1, "<v>1</v>\n"));
    int tags = 0, v = 0;
    while (at_bound.next()) {
        tags++;
        at_bound.xp.parse_int("v", v);
    }
    EXPECT_FALSE(at_bound.xp.too_deep);
    EXPECT_EQ(v, 1);
    // 63 start tags, v and 63 end tags give 127. parse_int consumes the value and the end tag of
    // v, and the depth of 0 afterwards shows that it counted that end tag.
    EXPECT_EQ(tags, 2 * (XML_MAX_DEPTH - 1) + 1);
    EXPECT_EQ(at_bound.xp.depth, 0);

    Doc beyond(nested(XML_MAX_DEPTH + 1, "<v>1</v>\n"));
    tags = 0;
    while (beyond.next()) tags++;
    EXPECT_EQ(tags, XML_MAX_DEPTH);
    EXPECT_TRUE(beyond.xp.too_deep);
    EXPECT_EQ(beyond.xp.too_deep_line, XML_MAX_DEPTH + 1);
    // Sticky: every later read fails too, so no reader can go on past it.
    char buf[64];
    EXPECT_EQ(beyond.xp.read_item(buf, sizeof(buf)), ITEM_TOO_DEEP);
    EXPECT_TRUE(beyond.xp.get_tag());
}

// Self-closing tags, declarations, comments and CDATA open nothing; end
// tags close what was opened, so siblings never add up.
TEST(XmlParserDepth, OnlyOpenElementsCount) {
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r>\n";
    // At most three elements are open at a time: r, g and h. If any of the others were counted as
    // open, 640 rounds would pass the bound of 64 early on.
    for (int i = 0; i < 10 * XML_MAX_DEPTH; i++) {
        text += "<e/><!-- c --><![CDATA[x]]><f>1</f><g><h>2</h></g>\n";
    }
    text += "</r>\n";
    Doc doc(text);
    bool ended = false;
    while (doc.next()) {
        // A parser that is too deep ends the loop just like the end of the input, so reaching the
        // end tag of the root has to be recorded separately.
        if (doc.xp.match_tag("/r")) ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(doc.xp.too_deep);
}

// The element parsers and the skipper count as get_tag does: a value nested
// too deep fails, and skipping an element cannot go deeper than the bound.
TEST(XmlParserDepth, ValuesAndSkippedElementsAreBounded) {
    // v is the 64th open element and w would be the 65th. It is parse_int, not get_tag, that meets
    // w while looking for the value.
    Doc deep_value(nested(XML_MAX_DEPTH - 1, "<v><w>1</w></v>\n"));
    while (deep_value.next()) {
        int v = 0;
        if (deep_value.xp.match_tag("v")) {
            EXPECT_FALSE(deep_value.xp.parse_int("v", v));
        }
    }
    EXPECT_TRUE(deep_value.xp.too_deep);

    for (int n : {XML_MAX_DEPTH, 20000}) {
        Doc skip("<r>\n<unknown>\n" + nested(n) + "</unknown>\n<after/>\n</r>\n");
        ASSERT_TRUE(skip.next());
        ASSERT_TRUE(skip.next());
        ASSERT_TRUE(skip.xp.match_tag("unknown"));
        skip.xp.skip_unrecognized_element("unknown", false, "test");
        EXPECT_TRUE(skip.xp.too_deep) << n;
        EXPECT_EQ(skip.xp.too_deep_line, XML_MAX_DEPTH + 1) << n;
        EXPECT_FALSE(skip.next()) << n;
    }
    // Within the bound the skip closes what it opened.
    Doc fits("<r>\n<unknown>\n" + nested(XML_MAX_DEPTH - 2) + "</unknown>\n<after/>\n</r>\n");
    ASSERT_TRUE(fits.next());
    ASSERT_TRUE(fits.next());
    fits.xp.skip_unrecognized_element("unknown", false, "test");
    ASSERT_TRUE(fits.next());
    EXPECT_STREQ(fits.xp.parsed_tag, "after/");
    // Only r is still open: the skip counted the end tags it read, and a self-closing tag opens
    // nothing.
    EXPECT_EQ(fits.xp.depth, 1);
}

// An element read by other means (dup_element on the stream) is closed
// with element_read_elsewhere: any number of them in a row stays in bounds.
TEST(XmlParserDepth, ElementReadElsewhereCloses) {
    std::string text = "<r>\n";
    for (int i = 0; i < 2 * XML_MAX_DEPTH; i++) text += "<p>\nx\n</p>\n";
    text += "</r>\n";
    // Parser and dup_element take turns on the same stream. This works only while the parser holds
    // back no input past the ">" of the start tag.
    TempStream s(text);
    MIOFILE mf;
    mf.init_file(s.f);
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.expect_start_tag("r"));
    int copies = 0;
    bool ended = false;
    while (!xp.get_tag()) {
        if (xp.match_tag("/r")) ended = true;
        if (!xp.match_tag("p")) continue;
        char* copy = nullptr;
        ASSERT_EQ(dup_element(s.f, "p", &copy), 0);
        free(copy);
        // The parser counted the start tag of p but did not see the end tag, which dup_element
        // read. Without this call each p would stay open, and the 64th, on top of r, would pass
        // the bound.
        xp.element_read_elsewhere();
        copies++;
    }
    EXPECT_EQ(copies, 2 * XML_MAX_DEPTH);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(xp.too_deep);
}

// A UTF-8 byte-order mark before the first tag is passed over, from a text
// and from a stream; bytes that only begin like one are kept as text.
TEST(XmlParserByteOrderMark, MarkAtTheStartIsPassedOver) {
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& doc :
         {bom + "<job><v>7</v></job>",
          bom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job><v>7</v></job>",
          bom + "\n  <job><v>7</v></job>"}) {
        MIOFILE from_text;
        from_text.init_buf_read(doc.c_str());
        TempStream s(doc);
        MIOFILE from_stream;
        from_stream.init_file(s.f);
        for (MIOFILE* mf : {&from_text, &from_stream}) {
            // A new parser for each input, because the mark is looked for only at the start of a
            // parser's reading.
            XML_PARSER xp(mf);
            ASSERT_TRUE(xp.expect_start_tag("job")) << doc;
            ASSERT_FALSE(xp.get_tag());
            int v = 0;
            EXPECT_TRUE(xp.parse_int("v", v));
            EXPECT_EQ(v, 7);
        }
    }
    struct Case {
        std::string doc;
        std::string first_item;
    } partial[] = {
        {"\xEF<job/>", "\xEF"},
        {"\xEF\xBB<job/>", "\xEF\xBB"},
        {"\xEF\xBBx<job/>", "\xEF\xBBx"},
        {bom + bom + "<job/>", bom},  // only the first mark is one
    };
    // To recognise the mark the parser must read up to three bytes ahead. When they turn out not
    // to be one, they have to come back as text in their order, with none lost.
    for (const Case& c : partial) {
        Doc doc(c.doc);
        ASSERT_TRUE(doc.next());
        EXPECT_FALSE(doc.xp.is_tag);
        EXPECT_EQ(std::string(doc.xp.parsed_tag), c.first_item);
        ASSERT_TRUE(doc.next());
        EXPECT_STREQ(doc.xp.parsed_tag, "job/");
    }
    // A mark in the middle is text as before.
    Doc middle("<job>" + bom + "</job>");
    ASSERT_TRUE(middle.next());
    ASSERT_TRUE(middle.next());
    EXPECT_EQ(std::string(middle.xp.parsed_tag), bom);
}

}  // namespace
