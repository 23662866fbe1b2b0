// A strict reading of an XML file of the job (vbox_job.xml, init_data.xml)
// into a small tree, for the job check: nesting is checked, every element
// keeps its line, its text as written and as the job reader takes it, its
// attributes and the entities the reader does not decode. Nesting is
// bounded, so neither the reading nor what walks the tree recurses deeper
// than kMaxDocumentDepth.
#ifndef VMPILOT_JOB_JOB_DOCUMENT_H
#define VMPILOT_JOB_JOB_DOCUMENT_H

#include <string>
#include <vector>

#include "job/job_findings.h"
#include "lib/parse.h"

// No job file nests more than three elements deep; deeper is no job.
constexpr int kMaxDocumentDepth = XML_MAX_DEPTH;

struct NODE {
    std::string name;
    int line = 0;
    int depth = 0;  // the root is 1
    bool self_closing = false;
    bool has_text = false;
    std::string text;   // the text and CDATA items inside, stripped, joined, as written
    std::string value;  // the same as the reader takes it: entities decoded outside CDATA
    int text_line = 0;
    std::string attributes;  // as written; empty when none
    // The first entity of the text that the reader does not decode as meant
    // ("&nbsp;", "&#x41;", "&#8364;"); empty when none.
    std::string bad_entity;
    bool bad_end = false;  // closed by a wrong end tag: the reader took no value
    std::vector<NODE> children;
};

// The UTF-8 byte-order mark.
extern const char kByteOrderMark[];

// Reads the whole text; false when it is not well formed enough to say what
// its root holds (then the findings say why).
bool read_document(const std::string& text, const char* root_name, FINDINGS& findings, NODE& root);

#endif
