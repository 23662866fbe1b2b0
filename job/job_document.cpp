#include "job/job_document.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/miofile.h"
#include "lib/parse.h"

const char kByteOrderMark[] = "\xef\xbb\xbf";

namespace {

// The tag scanner's limit for a tag or a text between elements.
constexpr size_t kItemLimit = XML_PARSED_TAG_SIZE - 1;
constexpr int kAttributeBuffer = 4096;

bool is_declaration(const char* tag) {
    return tag[0] == '?' || tag[0] == '!';
}

std::string tag(const std::string& name) {
    return code("<" + name + ">");
}

std::string end_tag(const std::string& name) {
    return code("</" + name + ">");
}

// The first entity the reader leaves as written or decodes to another
// character: it decodes only the five named ones and "&#NNN;" up to 255.
std::string first_bad_entity(const char* text) {
    for (const char* p = strchr(text, '&'); p; p = strchr(p + 1, '&')) {
        const char* q = p + 1;
        bool numeric = *q == '#';
        if (numeric) q++;
        const char* start = q;
        while (isalnum(static_cast<unsigned char>(*q))) q++;
        if (q == start || *q != ';') continue;  // a bare "&": kept as written, as meant
        std::string entity(p, static_cast<size_t>(q + 1 - p));
        if (!numeric) {
            bool known = false;
            for (const char* name : {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"}) {
                known = known || entity == name;
            }
            if (!known) return entity;
            continue;
        }
        bool decimal = true;
        for (const char* d = start; d < q; d++) decimal = decimal && isdigit(*d);
        if (!decimal || strtol(start, nullptr, 10) > 255) return entity;
    }
    return "";
}

class DOCUMENT_READER {
  public:
    DOCUMENT_READER(const std::string& text, const char* root_name, FINDINGS& findings, NODE& root)
        : text_(text), root_name_(root_name), findings_(findings), root_(root) {}

    bool read();

  private:
    size_t skip_byte_order_mark();
    bool next(int kind, const char* item, const char* attributes, int line);
    bool before_root(bool is_tag, const char* item, const char* attributes, int line);
    bool add_text(int kind, const char* item, int line);
    void close(const std::string& name, int line);
    bool open(const char* item, const char* attributes, int line);
    bool finish(int last_line);

    const std::string& text_;
    std::string root_name_;
    FINDINGS& findings_;
    NODE& root_;
    std::vector<NODE*> open_;  // open_[0] is the root
    bool root_seen_ = false;
    bool root_closed_ = false;
    bool after_root_reported_ = false;
};

// A byte-order mark is passed over when the job reader takes the file with
// it; otherwise it is named (an invisible character quoted is no help).
size_t DOCUMENT_READER::skip_byte_order_mark() {
    if (text_.compare(0, 3, kByteOrderMark) != 0) return 0;
    MIOFILE mf;
    mf.init_buf_read(text_.c_str());
    XML_PARSER probe(&mf);
    if (!probe.expect_start_tag(root_name_.c_str())) {
        findings_.error(1,
                        "the file starts with a UTF-8 byte-order mark (the bytes EF BB BF), "
                        "which vmpilot does not read: it rejects the file",
                        "save it as UTF-8 without a byte-order mark");
    }
    return 3;
}

bool DOCUMENT_READER::read() {
    size_t nul = text_.find('\0');
    if (nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; i++) line += text_[i] == '\n';
        findings_.error(line, "a NUL byte: vmpilot reads nothing after it", "remove it");
    }
    size_t start = skip_byte_order_mark();
    MIOFILE mf;
    mf.init_buf_read(text_.c_str() + start);
    XML_PARSER xp(&mf);
    std::vector<char> buf(XML_STRING_SCRATCH_SIZE);
    std::vector<char> attributes(kAttributeBuffer);
    for (;;) {
        int kind = xp.read_item(buf.data(), static_cast<int>(buf.size()), attributes.data(),
                                kAttributeBuffer);
        if (kind == ITEM_EOF) break;
        if (!next(kind, buf.data(), attributes.data(), xp.item_line)) return false;
    }
    return finish(xp.line);
}

// False when reading stops here.
bool DOCUMENT_READER::next(int kind, const char* item, const char* attributes, int line) {
    if (kind == ITEM_TOO_DEEP) {
        findings_.error(line, "elements nested more than " + std::to_string(kMaxDocumentDepth) +
                                  " deep; vmpilot stops reading here");
        return false;
    }
    if (kind == ITEM_OVERFLOW) {
        findings_.error(line, "an item longer than the reader takes; vmpilot stops reading here");
        return false;
    }
    bool is_tag = kind == ITEM_TAG;
    if (is_tag && is_declaration(item)) return true;
    if (is_tag && strlen(item) > kItemLimit) {
        findings_.error(line, "a tag longer than 4095 characters; vmpilot stops reading here");
        return false;
    }
    if (!root_seen_) return before_root(is_tag, item, attributes, line);
    if (root_closed_) {
        if (!after_root_reported_) {
            findings_.warning(line, "content after " + end_tag(root_name_) + " is never read");
            after_root_reported_ = true;
        }
        return true;
    }
    if (!is_tag) return add_text(kind, item, line);
    if (item[0] == '/') {
        close(item + 1, line);
        return true;
    }
    return open(item, attributes, line);
}

bool DOCUMENT_READER::before_root(bool is_tag, const char* item, const char* attributes, int line) {
    if (is_tag && root_name_ == item) {
        root_seen_ = true;
        root_.name = root_name_;
        root_.line = line;
        root_.depth = 1;
        root_.attributes = attributes;
        open_.push_back(&root_);
        return true;
    }
    std::string found = !is_tag                                 ? "text " + code(excerpt(item))
                        : std::string(item) == root_name_ + "/" ? "an empty " + tag(item)
                                                                : tag(item);
    findings_.error(line, "expected " + tag(root_name_) + " as the first element, found " + found +
                              "; vmpilot rejects the file");
    return false;
}

bool DOCUMENT_READER::add_text(int kind, const char* item, int line) {
    NODE* top = open_.back();
    if (kind == ITEM_TEXT && strlen(item) > kItemLimit && top == &root_) {
        findings_.error(line,
                        "a text longer than 4095 characters between elements; vmpilot stops "
                        "reading here");
        return false;
    }
    if (!top->has_text) top->text_line = line;
    top->has_text = true;
    top->text += item;
    std::string value = item;
    if (kind == ITEM_TEXT) {
        xml_unescape(value);
        if (top->bad_entity.empty()) top->bad_entity = first_bad_entity(item);
    }
    top->value += value;
    return true;
}

void DOCUMENT_READER::close(const std::string& name, int line) {
    NODE* top = open_.back();
    if (name == top->name) {
        open_.pop_back();
        if (open_.empty()) root_closed_ = true;
        return;
    }
    size_t depth = open_.size();
    while (depth > 0 && open_[depth - 1]->name != name) depth--;
    std::string of_line = " of line " + std::to_string(top->line);
    if (depth == 0 && top != &root_ && top->children.empty()) {
        // A misspelt end tag of a value: the reader drops the value.
        findings_.error(line, "expected " + end_tag(top->name) + " (for " + tag(top->name) +
                                  of_line + "), found " + end_tag(name) +
                                  "; vmpilot ignores the element");
        top->bad_end = true;
        open_.pop_back();
        return;
    }
    if (depth == 0) {
        findings_.error(
            line,
            end_tag(name) + " closes no open element (" + tag(top->name) + of_line + " is open)",
            "remove it");
        return;
    }
    findings_.error(line, "expected " + end_tag(top->name) + " (for " + tag(top->name) + of_line +
                              ") before " + end_tag(name));
    open_.resize(depth - 1);
    if (open_.empty()) root_closed_ = true;
}

bool DOCUMENT_READER::open(const char* item, const char* attributes, int line) {
    NODE* top = open_.back();
    if (top->depth >= kMaxDocumentDepth) {
        findings_.error(line, "elements nested more than " + std::to_string(kMaxDocumentDepth) +
                                  " deep; vmpilot stops reading here");
        return false;
    }
    NODE child;
    child.line = line;
    child.depth = top->depth + 1;
    child.attributes = attributes;
    size_t len = strlen(item);
    if (len > 0 && item[len - 1] == '/') {
        child.name.assign(item, len - 1);
        child.self_closing = true;
        top->children.push_back(child);
        return true;
    }
    child.name = item;
    top->children.push_back(child);
    open_.push_back(&top->children.back());
    return true;
}

bool DOCUMENT_READER::finish(int last_line) {
    if (!root_seen_) {
        findings_.error(1, "the file holds no " + tag(root_name_) + " element; vmpilot rejects it");
        return false;
    }
    if (root_closed_) return true;
    const NODE* inner = open_.back();
    std::string message = "the file ends before " + end_tag(inner->name) + " (" + tag(inner->name) +
                          " of line " + std::to_string(inner->line) + " is never closed)";
    if (inner != &root_) message += " and before " + end_tag(root_name_);
    message += "; vmpilot rejects the file";
    // The line of the end of the file, not the empty one after its last newline.
    int line = last_line;
    if (line > 1 && !text_.empty() && text_.back() == '\n') line--;
    findings_.error(line, message);
    return true;
}

}  // namespace

bool read_document(const std::string& text, const char* root_name, FINDINGS& findings, NODE& root) {
    return DOCUMENT_READER(text, root_name, findings, root).read();
}
