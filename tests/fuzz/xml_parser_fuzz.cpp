// The pull parser behind every XML file: items read from a text in memory
// and from a stream must agree, and the element parsers must cope with any
// nesting, overflow or truncation the input throws at them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Item {
    int kind;
    std::string text;
    std::string attributes;
};

void read_items(XML_PARSER& xp, std::vector<Item>& items, int buffer_size) {
    std::vector<char> buf(static_cast<size_t>(buffer_size));
    char attributes[64];
    for (;;) {
        int kind = xp.read_item(buf.data(), buffer_size, attributes, sizeof(attributes));
        FUZZ_CHECK(kind >= ITEM_EOF && kind <= ITEM_OVERFLOW && kind != ITEM_COMMENT);
        FUZZ_CHECK(strlen(buf.data()) < static_cast<size_t>(buffer_size));
        FUZZ_CHECK(strlen(attributes) < sizeof(attributes));
        items.push_back(Item{kind, buf.data(), attributes});
        if (kind == ITEM_EOF || items.size() > 100000) return;
    }
}

// Offers every tag to one element parser, chosen by the tag's position, so
// that each parser meets every kind of element body.
void parse_record(XML_PARSER& xp) {
    xp.expect_start_tag("root");
    char small[8];
    char attributes[32];
    std::string text;
    int count = 0;
    while (!xp.get_tag(attributes, sizeof(attributes))) {
        FUZZ_CHECK(strlen(xp.parsed_tag) <= static_cast<size_t>(XML_PARSED_TAG_KEEP));
        if (!xp.is_tag) continue;
        std::string name = xp.parsed_tag;
        int i_value;
        long l_value;
        unsigned long ul_value;
        unsigned long long ull_value;
        double d_value;
        bool b_value;
        switch (count++ % 10) {
            case 0:
                xp.parse_int(name.c_str(), i_value);
                break;
            case 1:
                xp.parse_long(name.c_str(), l_value);
                break;
            case 2:
                xp.parse_ulong(name.c_str(), ul_value);
                break;
            case 3:
                xp.parse_ulonglong(name.c_str(), ull_value);
                break;
            case 4:
                xp.parse_double(name.c_str(), d_value);
                break;
            case 5:
                xp.parse_bool(name.c_str(), b_value);
                break;
            case 6:
                if (xp.parse_str(name.c_str(), small, sizeof(small))) {
                    FUZZ_CHECK(strlen(small) < sizeof(small));
                }
                break;
            case 7:
                xp.parse_string(name.c_str(), text);
                break;
            case 8:
                xp.skip_unrecognized_element(name.c_str(), false, "fuzz");
                break;
            default:
                xp.match_tag("/root");
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::as_string(data, size);

    // The same items from the text in memory and from a stream, with a
    // roomy buffer and with one that overflows often.
    for (int buffer_size : {XML_VALUE_BUF_SIZE, 5}) {
        MIOFILE in_memory;
        in_memory.init_buf_read(text.c_str());
        XML_PARSER from_memory(&in_memory);
        std::vector<Item> memory_items;
        read_items(from_memory, memory_items, buffer_size);

        FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r");
        FUZZ_CHECK(stream != nullptr);
        MIOFILE in_stream;
        in_stream.init_file(stream);
        XML_PARSER from_stream(&in_stream);
        std::vector<Item> stream_items;
        read_items(from_stream, stream_items, buffer_size);
        fclose(stream);

        FUZZ_CHECK(memory_items.size() == stream_items.size());
        for (size_t i = 0; i < memory_items.size(); ++i) {
            FUZZ_CHECK(memory_items[i].kind == stream_items[i].kind);
            FUZZ_CHECK(memory_items[i].text == stream_items[i].text);
            FUZZ_CHECK(memory_items[i].attributes == stream_items[i].attributes);
        }
    }

    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    parse_record(xp);
    return 0;
}
