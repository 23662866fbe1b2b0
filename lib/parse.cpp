/*
 * Reads XML in two separate ways and holds the text helpers both use. XML_PARSER pulls characters
 * from a MIOFILE through next_char, and read_item turns them into one tag, text or CDATA item.
 * get_tag stores such an item in parsed_tag; the typed parse methods compare it with a name and
 * consume the value and end tag, so they follow a get_tag. The line, depth and too_deep members
 * carry over between calls, and once too_deep is set read_item refuses to go on. The free
 * functions instead search text lines for a tag and keep no state.
 */
#include "lib/parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"

namespace {

// ASCII white space only: bytes of 128 and above never count.
bool is_ascii_space(int c) {
    // The range test comes first so that EOF and other negative values are rejected before isspace
    // sees them.
    return c >= 0 && c < 128 && isspace(c);
}

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// XML_PARSER: character level

XML_PARSER::XML_PARSER(MIOFILE* input)
    : mio(input),
      line(1),
      item_line(1),
      tag_line(1),
      depth(0),
      too_deep(false),
      too_deep_line(0),
      pending{0, 0, 0},
      pending_count(0),
      at_start(true) {
    // With an empty tag, a typed parse call made before the first get_tag matches no name and
    // returns false.
    parsed_tag[0] = '\0';
    is_tag = false;
}

// Returns the characters that the byte-order-mark check read ahead, oldest first, before asking
// mio for more.
int XML_PARSER::next_input_char() {
    if (pending_count == 0) return mio->_getc();
    int c = pending[0];
    pending[0] = pending[1];
    pending[1] = pending[2];
    pending_count--;
    return c;
}

// A NUL byte ends the input just as EOF does. A UTF-8 byte-order mark
// (EF BB BF) at the very start of the input is passed over, as XML allows;
// the first bytes of an input that only begins like one are read as they
// are.
int XML_PARSER::next_char() {
    int c;
    if (at_start) {
        at_start = false;
        c = mio->_getc();
        if (c == 0xEF) {
            int second = mio->_getc();
            int third = second == 0xBB ? mio->_getc() : EOF;
            if (second == 0xBB && third == 0xBF) {
                c = mio->_getc();
            } else {
                // Only what was read after the first byte is queued, since c itself is returned
                // now. For EF 41 the queue gets 41; for EF BB 41 it gets BB and 41.
                pending[pending_count++] = second;
                if (second == 0xBB) pending[pending_count++] = third;
            }
        }
    } else {
        c = next_input_char();
    }
    if (c == 0) return EOF;
    if (c == '\n') line++;
    return c;
}

// Keeps depth equal to the number of open elements. An end tag lowers it whatever its name, while
// declarations and self-closing tags leave it alone. A start tag at the limit is not counted but
// sets too_deep, which nothing here clears, so the parser stays stopped.
bool XML_PARSER::count_depth(const char* tag) {
    if (tag[0] == '/') {
        if (depth > 0) depth--;
        return true;
    }
    size_t n = strlen(tag);
    if (tag[0] == '?' || tag[0] == '!' || (n > 0 && tag[n - 1] == '/')) return true;
    if (depth >= XML_MAX_DEPTH) {
        too_deep = true;
        too_deep_line = item_line;
        return false;
    }
    depth++;
    return true;
}

// Takes back the level of a start tag whose end tag does not pass through count_depth, for example
// when copy_element_contents consumed it from the same MIOFILE.
void XML_PARSER::element_read_elsewhere() {
    if (depth > 0) depth--;
}

int XML_PARSER::skip_whitespace(int& c) {
    do {
        c = next_char();
        if (c == EOF) return ITEM_EOF;
    } while (is_ascii_space(c));
    return 0;
}

// Entered after the "<". Attributes are dropped: after the first white space
// only a closing "/" is kept, so "<a x='1'/>" reads as "a/" and an attribute
// value holding a slash does not change the name. The attribute text is
// kept in attr_buf when the caller asks for it.
int XML_PARSER::read_tag(char* buf, int len, char* attr_buf, int attr_len) {
    // n is the room left, with one byte held back for the terminator: a len of 4 stores three
    // characters and overflows on the fourth.
    int n = len;
    int stored = 0;
    int attr_stored = 0;
    bool seen_space = false;
    bool trailing_slash = false;
    for (;;) {
        int c = next_char();
        if (c == EOF) return ITEM_EOF;
        if (c == '>') {
            if (trailing_slash) {
                if (--n <= 0) return ITEM_OVERFLOW;
                buf[stored++] = '/';
            }
            buf[stored] = '\0';
            if (attr_buf && attr_len > 0) finish_attributes(attr_buf, attr_stored, trailing_slash);
            return ITEM_TAG;
        }
        // This runs before the white space test so that blanks between attributes are kept; the
        // first blank is not, as seen_space is still false then. Attribute text beyond attr_len -
        // 1 is dropped without an error.
        if (seen_space && attr_buf && attr_stored < attr_len - 1) {
            attr_buf[attr_stored++] = static_cast<char>(c);
        }
        if (is_ascii_space(c)) {
            seen_space = true;
            continue;
        }
        if (seen_space) {
            trailing_slash = (c == '/');
            continue;
        }
        if (--n <= 0) return ITEM_OVERFLOW;
        buf[stored++] = static_cast<char>(c);
        // Comments and CDATA sections are recognised by their first characters, because a '>' or a
        // blank inside them must not end the tag or its name.
        if (stored == 3 && strncmp(buf, "!--", 3) == 0) return skip_comment();
        // Eight characters have used up room by now, so n is len - 8 and the section can keep len
        // - 9 characters: 247 for a buffer of 256.
        if (stored == 8 && strncmp(buf, "![CDATA[", 8) == 0) return read_cdata(buf, n);
    }
}

void XML_PARSER::finish_attributes(char* attr_buf, int stored, bool self_closing) {
    attr_buf[stored] = '\0';
    strip_whitespace(attr_buf);
    size_t n = strlen(attr_buf);
    // The slash of a self-closing tag was collected with the attributes. "x='1' /" becomes
    // "x='1'", the second strip removing the blank before the slash.
    if (self_closing && n > 0 && attr_buf[n - 1] == '/') {
        attr_buf[n - 1] = '\0';
        strip_whitespace(attr_buf);
    }
}

// Scans for "-->" keeping only the last two characters read, so a comment
// may have any length.
int XML_PARSER::skip_comment() {
    // Starting from 0 keeps the dashes of the opening "<!--" from counting towards the end, so
    // "<!-->" does not close the comment.
    int prev2 = 0, prev1 = 0;
    for (;;) {
        int c = next_char();
        if (c == EOF) return ITEM_EOF;
        if (c == '>' && prev1 == '-' && prev2 == '-') return ITEM_COMMENT;
        prev2 = prev1;
        prev1 = c;
    }
}

// Overwrites buf (n bytes left for it) with the section's contents. Up to
// n - 1 characters are kept; later ones are dropped, but the terminator is
// still recognised so that an over-long section does not swallow the rest.
int XML_PARSER::read_cdata(char* buf, int n) {
    int stored = 0;
    long total = 0;
    int prev2 = 0, prev1 = 0;
    for (;;) {
        int c = next_char();
        if (c == EOF) return ITEM_EOF;
        total++;
        if (stored < n - 1) buf[stored++] = static_cast<char>(c);
        if (c == '>' && prev1 == ']' && prev2 == ']') {
            // The three characters of "]]>" are in total and, if there was room, in buf. For
            // "ab]]>" total is 5 and the text is cut at 2; for an over-long section stored is the
            // smaller value.
            long content = total - 3;
            buf[content < stored ? content : stored] = '\0';
            return ITEM_CDATA;
        }
        prev2 = prev1;
        prev1 = c;
    }
}

// The first character is already in buf[0].
int XML_PARSER::read_text(char* buf, int len) {
    int stored = 1;
    for (;;) {
        int c = next_char();
        // Text counts as an item only when a "<" follows it; trailing text at the end of the input
        // is reported as the end.
        if (c == EOF) return ITEM_EOF;
        if (c == '<') {
            // The "<" belongs to the next item. It can only be the last character held in pending,
            // so that queue is empty here and the pushed-back character is read next. It is no
            // newline, so line is not counted twice.
            mio->_ungetc(c);
            buf[stored] = '\0';
            return ITEM_TEXT;
        }
        if (stored >= len - 1) return ITEM_OVERFLOW;
        buf[stored++] = static_cast<char>(c);
    }
}

int XML_PARSER::read_item(char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_buf && attr_len > 0) attr_buf[0] = '\0';
    if (too_deep) return ITEM_TOO_DEEP;
    // The smallest text item needs one character and its terminator.
    if (len < 2) return ITEM_OVERFLOW;
    for (;;) {
        int c;
        if (skip_whitespace(c) == ITEM_EOF) return ITEM_EOF;
        // Taken after the white space, so the item is reported on the line where it begins and not
        // where the previous one ended.
        item_line = line;
        if (c != '<') {
            buf[0] = static_cast<char>(c);
            int kind = read_text(buf, len);
            if (kind == ITEM_TEXT) strip_whitespace(buf);
            return kind;
        }
        int kind = read_tag(buf, len, attr_buf, attr_len);
        // read_tag terminates the attribute text only for a finished tag; in other cases partial
        // text may be left in attr_buf.
        if (kind != ITEM_TAG && attr_buf && attr_len > 0) attr_buf[0] = '\0';
        if (kind == ITEM_COMMENT) continue;
        if (kind == ITEM_TAG || kind == ITEM_CDATA) strip_whitespace(buf);
        if (kind == ITEM_TAG && !count_depth(buf)) {
            if (attr_buf && attr_len > 0) attr_buf[0] = '\0';
            return ITEM_TOO_DEEP;
        }
        return kind;
    }
}

// ---------------------------------------------------------------------------
// XML_PARSER: items and tags

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    // The result is true when reading stops: at the end of the input, on an item too long for the
    // buffer, or beyond the depth limit. False means that parsed_tag holds a new item.
    int kind = read_item(parsed_tag, sizeof(parsed_tag), attr_buf, attr_len);
    tag_line = item_line;
    if (kind != ITEM_TAG && kind != ITEM_TEXT && kind != ITEM_CDATA) return true;
    is_tag = (kind == ITEM_TAG);
    // The cut comes after read_item, so count_depth has judged the tag by its full text, including
    // a closing slash.
    if (strlen(parsed_tag) > static_cast<size_t>(XML_PARSED_TAG_KEEP)) {
        parsed_tag[XML_PARSED_TAG_KEEP] = '\0';
    }
    return false;
}

bool XML_PARSER::match_tag(const char* name) const {
    return strcmp(parsed_tag, name) == 0;
}

// Here true means success, the reverse of get_tag. parsed_tag is left alone, so the caller's tag
// name survives, but is_tag now describes the value item.
bool XML_PARSER::read_value_item(char* buf, int len) {
    int kind = read_item(buf, len);
    if (kind != ITEM_TAG && kind != ITEM_TEXT && kind != ITEM_CDATA) return false;
    is_tag = (kind == ITEM_TAG);
    return true;
}

bool XML_PARSER::expect_start_tag(const char* name) {
    char buf[XML_VALUE_BUF_SIZE];
    if (!read_value_item(buf, sizeof(buf)) || !is_tag) return false;
    // One XML declaration may come before the expected tag. Comments need no handling, since
    // read_item passes over them.
    if (strstr(buf, "?xml")) {
        if (!read_value_item(buf, sizeof(buf)) || !is_tag) return false;
    }
    return strcmp(buf, name) == 0;
}

bool XML_PARSER::is_end_tag_of(const char* item, const char* name) const {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

bool XML_PARSER::is_self_closing_of(const char* item, const char* name) const {
    size_t n = strlen(name);
    // The equal prefix guarantees that item[n] exists, and the slash that item[n + 1] does. For
    // the name "a", "a/" matches while "ab/" and "a/b" do not.
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == '\0';
}

bool XML_PARSER::read_end_tag(const char* name) {
    char buf[XML_VALUE_BUF_SIZE];
    if (!read_value_item(buf, sizeof(buf))) return false;
    return is_tag && is_end_tag_of(buf, name);
}

// Common body of the typed parsers. convert() returns false when the text
// is not entirely a number of the target type.
template <typename T, typename Convert>
bool XML_PARSER::parse_number(const char* name, T& value, Convert convert) {
    // A different name consumes no input, so several parse calls can be tried on the same tag. A
    // failure further down has already consumed part of the element.
    if (strcmp(parsed_tag, name) != 0) return false;
    char buf[XML_VALUE_BUF_SIZE];
    if (!read_value_item(buf, sizeof(buf))) return false;
    if (is_tag) {
        // An element without content, "<n></n>", counts as the number 0.
        if (!is_end_tag_of(buf, name)) return false;
        value = 0;
        return true;
    }
    T converted;
    if (!convert(buf, converted)) return false;
    if (!read_end_tag(name)) return false;
    // Assigned only after the end tag has matched: for "<n>12</m>" the call fails and value keeps
    // what it had.
    value = converted;
    return true;
}

namespace {

// errno is cleared before and checked after each conversion; the whole text
// must be consumed, and an empty text is not a number.
bool to_long(const char* s, long& out) {
    char* end;
    errno = 0;
    // Base 0 follows the C prefixes: "0x10" gives 16 and "010" gives 8.
    out = strtol(s, &end, 0);
    return errno == 0 && end != s && *end == '\0';
}

bool to_int(const char* s, int& out) {
    long v;
    // Where long is wider than int, strtol does not report a value that is too large for an int,
    // so the range is checked here.
    if (!to_long(s, v) || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_ulong(const char* s, unsigned long& out) {
    char* end;
    errno = 0;
    out = strtoul(s, &end, 0);
    return errno == 0 && end != s && *end == '\0';
}

bool to_ulonglong(const char* s, unsigned long long& out) {
    char* end;
    errno = 0;
    out = strtoull(s, &end, 0);
    return errno == 0 && end != s && *end == '\0';
}

bool to_double(const char* s, double& out) {
    char* end;
    errno = 0;
    out = strtod(s, &end);
    return errno == 0 && end != s && *end == '\0';
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& value) {
    return parse_number(name, value, to_int);
}

bool XML_PARSER::parse_long(const char* name, long& value) {
    return parse_number(name, value, to_long);
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
    return parse_number(name, value, to_ulong);
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number(name, value, to_ulonglong);
}

bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number(name, value, to_double);
}

bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_self_closing_of(parsed_tag, name)) {
        value = true;
        return true;
    }
    if (strcmp(parsed_tag, name) != 0) return false;
    char buf[XML_VALUE_BUF_SIZE];
    // Unlike in parse_number, an element without content is refused. The text must be a number,
    // and a value other than 0 means true; the word "true" fails.
    if (!read_value_item(buf, sizeof(buf)) || is_tag) return false;
    char* end;
    long n = strtol(buf, &end, 0);
    if (end == buf || *end != '\0') return false;
    if (!read_end_tag(name)) return false;
    value = (n != 0);
    return true;
}

bool XML_PARSER::read_element_text(const char* name, char* buf, int len) {
    int kind = read_item(buf, len);
    if (kind != ITEM_TAG && kind != ITEM_TEXT && kind != ITEM_CDATA) return false;
    is_tag = (kind == ITEM_TAG);
    if (is_tag) {
        if (!is_end_tag_of(buf, name)) return false;
        buf[0] = '\0';
        return true;
    }
    // White space is stripped before unescaping, so a blank written as "&#32;" survives. CDATA
    // text is not unescaped, because entities have no meaning there.
    strip_whitespace(buf);
    if (!read_end_tag(name)) return false;
    if (kind == ITEM_TEXT) xml_unescape(buf);
    return true;
}

// Text that does not fit in len makes the call fail rather than be cut, unlike the parse_str that
// works on a line.
bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_self_closing_of(parsed_tag, name)) {
        if (len > 0) buf[0] = '\0';
        return true;
    }
    if (strcmp(parsed_tag, name) != 0) return false;
    return read_element_text(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& value) {
    if (is_self_closing_of(parsed_tag, name)) {
        value.clear();
        return true;
    }
    if (strcmp(parsed_tag, name) != 0) return false;
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[XML_STRING_SCRATCH_SIZE]);
    if (!scratch) return false;
    // value is assigned only on success, so a failed read leaves the caller's string unchanged.
    if (!read_element_text(name, scratch.get(), XML_STRING_SCRATCH_SIZE)) return false;
    value = scratch.get();
    return true;
}

// Nested elements are tracked on an explicit stack rather than by recursion,
// and the stack counts towards the depth bound, so deeply nested input can
// exhaust neither the call stack nor memory.
void XML_PARSER::skip_unrecognized_element(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(static_cast<double>(time(nullptr))).c_str(), tag, where);
    }
    // A tag with a slash is an end tag or self-closing, so it has no contents to skip.
    if (strchr(tag, '/') || too_deep) return;
    std::vector<std::string> open;
    open.emplace_back(tag);
    char buf[XML_VALUE_BUF_SIZE];
    while (!open.empty()) {
        int c = next_char();
        if (c == EOF) return;
        // Going straight to the next "<" passes over text of any length, where read_item would
        // report an overflow.
        if (c != '<') continue;
        item_line = line;
        int kind = read_tag(buf, sizeof(buf));
        if (kind == ITEM_EOF) return;
        if (kind != ITEM_TAG) continue;  // comment, CDATA, or an over-long tag
        // Only the end tag of the innermost open element closes it; others are ignored. For
        // "<a><b></b></a>" the stack goes from a to a, b, back to a, and then empty.
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
            // This end tag does not go through count_depth, so its level is taken back here. The
            // last one removed is the level counted when the skipped tag itself was read.
            if (depth > 0) depth--;
        } else if (!strchr(buf, '/') && buf[0] != '?' && buf[0] != '!') {
            if (!count_depth(buf)) return;
            open.emplace_back(buf);
        }
    }
}

// ---------------------------------------------------------------------------
// Line readers

bool match_tag(const char* buf, const char* tag) {
    // A plain substring test: "<a" is also found in "<ab>", so the tag should include its closing
    // bracket when the name must match exactly.
    return strstr(buf, tag) != nullptr;
}

bool parse_int(const char* buf, const char* tag, int& value) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    errno = 0;
    // Neither the presence of digits nor the text after them is checked. With the tag "<n>",
    // "<n>12</n>" gives 12 and "<n>x</n>" gives 0, both reported as success.
    long v = strtol(p + strlen(tag), nullptr, 0);
    if (errno || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_double(const char* buf, const char* tag, double& value) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    errno = 0;
    double v = strtod(p + strlen(tag), nullptr);
    // strtod accepts "inf" and "nan" without setting errno, so they need a test of their own.
    if (errno || !std::isfinite(v)) return false;
    value = v;
    return true;
}

bool parse_bool(const char* buf, const char* name, bool& value) {
    if (!strstr(buf, name)) return false;
    std::string form = std::string("<") + name + "/>";
    std::string spaced = std::string("<") + name + " />";
    if (strstr(buf, form.c_str()) || strstr(buf, spaced.c_str())) {
        value = true;
        return true;
    }
    std::string start = std::string("<") + name + ">";
    const char* p = strstr(buf, start.c_str());
    if (!p) return false;
    errno = 0;
    // Text that is no number reads as 0, so "<b></b>" succeeds with false, where the XML_PARSER
    // method refuses it.
    long n = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    value = (n != 0);
    return true;
}

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    // The value starts after the first '>' found from the tag on, so the tag may be given as "<s>"
    // or, to allow attributes, as "<s". It ends at the next '<', whichever tag that opens.
    const char* start = strchr(p, '>');
    if (!start) return false;
    start++;
    const char* end = strchr(start, '<');
    if (!end) return false;
    size_t n = static_cast<size_t>(end - start);
    // The cut is made on the raw text, before unescaping, so an entity split by it stays as
    // literal characters.
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, start, n);
    out[n] = '\0';
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
    char tmp[1024];
    // Values longer than 1023 bytes are cut, and out keeps its old contents when the tag is not
    // found.
    if (!parse_str(buf, tag, tmp, sizeof(tmp))) return false;
    out = tmp;
    return true;
}

void parse_attr(const char* buf, const char* attr, char* out, int len) {
    if (len <= 0) return;
    // out is emptied first, so a missing attribute or quote leaves an empty string.
    out[0] = '\0';
    const char* p = strstr(buf, attr);
    if (!p) return;
    // Only double quotes delimit a value, and entities in it are left as they are. Looking for
    // "id=" in <a id="5"> gives 5.
    const char* open = strchr(p, '"');
    if (!open) return;
    open++;
    const char* close = strchr(open, '"');
    if (!close) return;
    size_t n = static_cast<size_t>(close - open);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, open, n);
    out[n] = '\0';
}

// Whole lines, however long, so that an end tag is found wherever it lies
// in its line. The copy is a C string: a NUL ends the text of its line but
// not the line, whose line end is kept. Every line stored thus ends where it
// ended in the input and holds no end tag, so the copy written out and read
// again gives the same copy.
int dup_element(FILE* in, const char* name, char** out) {
    // The start tag is written from name and not read from the stream, so in should already stand
    // behind it.
    std::string start = std::string("<") + name + ">\n";
    std::string end_tag = std::string("</") + name + ">";
    char* text = static_cast<char*>(malloc(start.size() + 1));
    if (!text) return ERR_MALLOC;
    memcpy(text, start.c_str(), start.size() + 1);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int retval = ERR_XML_PARSE;
    while ((length = getline(&line, &capacity, in)) > 0) {
        size_t size = static_cast<size_t>(length);
        // memmem searches the full line even past a NUL byte. The line that holds the end tag is
        // replaced by the bare tag, so other text on it is not copied.
        if (memmem(line, size, end_tag.data(), end_tag.size())) {
            retval = strcat_realloc(&text, (end_tag + "\n").c_str());
            // The caller now owns the text and releases it with free.
            if (retval == 0) *out = text;
            break;
        }
        // strcat_realloc takes the line up to its first NUL.
        bool cut_before_line_end = strnlen(line, size) < size && line[size - 1] == '\n';
        if (strcat_realloc(&text, line) || (cut_before_line_end && strcat_realloc(&text, "\n"))) {
            retval = ERR_MALLOC;
            break;
        }
    }
    free(line);
    // text is freed here only when the input ended without an end tag. After success it belongs to
    // the caller, and after a failed allocation strcat_realloc has already freed it.
    if (retval == ERR_XML_PARSE) free(text);
    return retval;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    out.clear();
    char line[256];
    // A line longer than 255 characters arrives in pieces, which join up again in out. On failure
    // out keeps what was read so far.
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

// ---------------------------------------------------------------------------
// Text transformations

void xml_unescape(char* buf) {
    static const struct {
        const char* entity;
        char c;
    } kNamed[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    // Each replacement is shorter than its entity, so out never overtakes in and the work can be
    // done in place. Output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
    const char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool replaced = false;
        for (const auto& e : kNamed) {
            if (starts_with(in, e.entity)) {
                *out++ = e.c;
                in += strlen(e.entity);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (in[1] == '#' && isdigit(static_cast<unsigned char>(in[2]))) {
            const char* p = in + 2;
            unsigned int code = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                // Keeping the low eight bits at each step prevents overflow for any number of
                // digits and gives the code modulo 256: "&#321;" becomes 65, the letter A.
                code = (code * 10 + static_cast<unsigned int>(*p - '0')) & 0xffu;
                p++;
            }
            *out++ = static_cast<char>(code);
            const char* semi = strchr(p, ';');
            in = semi ? semi + 1 : p;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

void xml_unescape(std::string& str) {
    // The char version needs a writable, NUL-terminated buffer, hence the copy; the result ends at
    // the first NUL in it.
    std::vector<char> tmp(str.begin(), str.end());
    tmp.push_back('\0');
    xml_unescape(tmp.data());
    str = tmp.data();
}

// Each byte's output must fit with the terminator; after it, output stops
// once fewer than 8 bytes remain.
void xml_escape(const char* in, char* out, int len) {
    if (len <= 0) return;
    const size_t cap = static_cast<size_t>(len);
    size_t pos = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        // The longest encoding, such as "&#255;", takes six characters and a terminator.
        char enc[8];
        unsigned char x = *p;
        if (x == '<') {
            strcpy(enc, "&lt;");
        } else if (x == '&') {
            strcpy(enc, "&amp;");
        } else if (x >= 128 || x == 9 || x == 10 || x == 13) {
            // Each byte of a multi-byte character gets its own reference, which xml_unescape turns
            // back into the same byte.
            snprintf(enc, sizeof(enc), "&#%d;", x);
        } else if (x >= 32) {
            enc[0] = static_cast<char>(x);
            enc[1] = '\0';
        } else {
            // Other control characters are left out of the output.
            continue;
        }
        size_t n = strlen(enc);
        // An encoding is written whole or not at all. After the first byte the test below already
        // ensures enough room, so this one matters only for very small buffers.
        if (pos + n > cap - 1) break;
        memcpy(out + pos, enc, n);
        pos += n;
        // With a len of 16, plain text stops after 9 characters, because 9 + 8 exceeds 16.
        if (pos + 8 > cap) break;
    }
    out[pos] = '\0';
}

void strip_whitespace(char* buf) {
    size_t lead = 0;
    while (is_ascii_space(static_cast<unsigned char>(buf[lead]))) lead++;
    // The ranges overlap, which memcpy does not allow; the extra byte moves the terminator too.
    if (lead) memmove(buf, buf + lead, strlen(buf + lead) + 1);
    size_t n = strlen(buf);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(buf[n - 1]))) buf[--n] = '\0';
}

void strip_whitespace(std::string& str) {
    size_t lead = 0;
    while (lead < str.size() && is_ascii_space(static_cast<unsigned char>(str[lead]))) lead++;
    str.erase(0, lead);
    size_t n = str.size();
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) n--;
    str.resize(n);
}

// Appends text to the malloc'ed string in *p, or starts a new one when *p is null. text must not
// point into *p, since realloc may move the block.
int strcat_realloc(char** p, const char* text) {
    size_t old_len = *p ? strlen(*p) : 0;
    size_t add = strlen(text);
    char* grown = static_cast<char*>(realloc(*p, old_len + add + 1));
    if (!grown) {
        // A failed realloc leaves the old block allocated. It is released here and *p set to null,
        // so callers must not use or free the earlier text after an error.
        free(*p);
        *p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(grown + old_len, text, add + 1);
    *p = grown;
    return 0;
}
