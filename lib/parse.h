// XML_PARSER: the small pull parser behind every XML file, the line readers
// that pick one value out of a text in memory, and the text transformations
// shared by readers and writers.
//
// The parser knows tags only by name, drops attributes, does not check
// nesting and never rewinds. A record reader loops over get_tag() and offers
// each tag to the element parsers in turn; an element parser returns true
// when it recognised and consumed the element and stored its value.
#ifndef VMPILOT_LIB_PARSE_H_
#define VMPILOT_LIB_PARSE_H_

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// Kinds of item read by one XML_PARSER::read_item step.
enum {
    ITEM_COMMENT = 1,   // a comment was skipped (read_item then reads on)
    ITEM_EOF = 2,       // end of input, a NUL byte, or a read error
    ITEM_CDATA = 3,     // a CDATA section; the buffer holds its contents
    ITEM_TAG = 4,       // a tag; the buffer holds its name
    ITEM_TEXT = 5,      // text up to the next '<'
    ITEM_OVERFLOW = 6,  // the item did not fit its buffer
    ITEM_TOO_DEEP = 7,  // a start tag nested deeper than XML_MAX_DEPTH; every later read too
};

// Size of parsed_tag; get_tag() keeps at most the first 246 characters.
constexpr int XML_PARSED_TAG_SIZE = 4096;
constexpr int XML_PARSED_TAG_KEEP = 246;
// Buffer size for values and end tags read inside the element parsers.
constexpr int XML_VALUE_BUF_SIZE = 256;
// Scratch buffer of parse_string().
constexpr int XML_STRING_SCRATCH_SIZE = 262144;
// Elements open at once. No file the system reads nests deeper than a few
// levels; the bound keeps a hostile file from driving a reader that follows
// the nesting (or a stack of open elements) without end.
constexpr int XML_MAX_DEPTH = 64;

class XML_PARSER {
  public:
    char parsed_tag[XML_PARSED_TAG_SIZE];  // last item read by get_tag()
    bool is_tag;                           // last item was a tag
    MIOFILE* mio;                          // input, not owned
    // Line numbers, counted from 1 by the newlines read: the line of the
    // next character, of the first character of the last item read_item
    // returned, and of the last item get_tag read. Lines read through the
    // MIOFILE directly (its fgets) are not counted.
    int line;
    int item_line;
    int tag_line;
    // Elements open now, counted from the tags read (a start tag opens one,
    // an end tag closes one, a self-closing tag, a declaration, a comment or
    // CDATA changes nothing). A start tag that would open more than
    // XML_MAX_DEPTH sets too_deep and too_deep_line (its line); from then on
    // every read returns ITEM_TOO_DEEP, and get_tag and the element parsers
    // fail, so each reader's loop ends there as at the end of the input.
    int depth;
    bool too_deep;
    int too_deep_line;

    explicit XML_PARSER(MIOFILE* input);

    // Reads the next item into parsed_tag. True means end of input or error.
    // When attr_buf is given, a tag's attribute text (everything after the
    // name, stripped, without a self-closing "/") is stored there, cut to
    // attr_len - 1 characters; other items leave it empty.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // parsed_tag equals name exactly.
    bool match_tag(const char* name) const;
    // Reads the document's first tag, passing over an "?xml" declaration,
    // and compares it with name.
    bool expect_start_tag(const char* name);

    // When parsed_tag is name, read the element's value and its end tag.
    bool parse_int(const char* name, int& value);
    bool parse_long(const char* name, long& value);
    bool parse_ulong(const char* name, unsigned long& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);
    bool parse_double(const char* name, double& value);
    // Self-closing form means true; otherwise a number as the element text.
    bool parse_bool(const char* name, bool& value);
    // Element text (unescaped; CDATA unchanged) into a fixed buffer.
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& value);
    // Common body of parse_str and parse_string, after the start tag.
    bool read_element_text(const char* name, char* buf, int len);
    // Optionally reports the tag on stderr, then consumes the rest of the
    // element with everything nested in it.
    void skip_unrecognized_element(const char* tag, bool verbose, const char* where);
    // The caller has read the rest of the element whose start tag get_tag
    // returned by other means (dup_element on the stream): it is closed.
    void element_read_elsewhere();

    // One item into buf (len bytes); returns an ITEM_* kind, never ITEM_COMMENT.
    int read_item(char* buf, int len, char* attr_buf = nullptr, int attr_len = 0);

  private:
    // The input's first bytes, for the byte-order mark check.
    int pending[3];
    int pending_count;
    bool at_start;

    int next_char();
    int next_input_char();
    // Counts the tag just read into the depth; false when it is too deep.
    bool count_depth(const char* tag);
    int skip_whitespace(int& c);
    int read_tag(char* buf, int len, char* attr_buf = nullptr, int attr_len = 0);
    void finish_attributes(char* attr_buf, int stored, bool self_closing);
    int skip_comment();
    int read_cdata(char* buf, int n);
    int read_text(char* buf, int len);
    // Reads an item into a value buffer; sets is_tag. False on EOF/overflow.
    bool read_value_item(char* buf, int len);
    // Reads the next item and checks that it is the end tag of name.
    bool read_end_tag(const char* name);
    bool is_end_tag_of(const char* item, const char* name) const;
    bool is_self_closing_of(const char* item, const char* name) const;
    template <typename T, typename Convert>
    bool parse_number(const char* name, T& value, Convert convert);
};

// Line readers on a NUL-terminated text. tag is a complete start tag with
// its angle brackets, such as "<wss>".
bool match_tag(const char* buf, const char* tag);
bool parse_int(const char* buf, const char* tag, int& value);
bool parse_double(const char* buf, const char* tag, double& value);
// name is a bare element name here.
bool parse_bool(const char* buf, const char* name, bool& value);
bool parse_str(const char* buf, const char* tag, char* out, int len);
bool parse_str(const char* buf, const char* tag, std::string& out);
void parse_attr(const char* buf, const char* attr, char* out, int len);
// Reads the element name line by line from the stream into a new heap
// string (free() it): 0, -112 at end of input, -101 when memory runs out.
// Lines are read whole; a NUL ends the text of its line, not the line.
int dup_element(FILE* in, const char* name, char** out);
// Copies the lines before the one holding end_tag: 0, or -112 at end of input.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);

// Text transformations.
void xml_escape(const char* in, char* out, int len);
void xml_unescape(char* buf);
void xml_unescape(std::string& str);
void strip_whitespace(char* buf);
void strip_whitespace(std::string& str);
// Appends text to the heap string *p, growing it: 0, or -101 (then *p is null).
int strcat_realloc(char** p, const char* text);

#endif  // VMPILOT_LIB_PARSE_H_
