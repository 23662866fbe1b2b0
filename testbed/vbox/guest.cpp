/*
 * Turns guest program text into a checked list of instructions, and a guest position into one line
 * of text and back. Each source line passes through the op table, a word count check and a check
 * of the values, in that order, because the value check indexes words without testing that they
 * exist. Blocks are linked by instruction index while the list grows. Parsing stops at the first
 * bad line, and the instructions before it remain in the program.
 */
#include "testbed/vbox/guest.h"

#include <cstdio>
#include <cstdlib>

#include "testbed/vbox/util.h"

namespace standin {

namespace {

// Both limits count the fields after the op. Where max_words is -1, min_words is also the number
// of fields skipped before the free text starts.
struct OpSpec {
    const char* op;
    int min_words;
    int max_words;  // -1: free text after the fixed words
};

// min_words must cover each word that check_args reads without a size test; "progress" needs 2
// because w[1] is read. A new op whose values need checking also needs a branch there.
const OpSpec kOps[] = {
    {"sleep", 1, 1},         {"burn", 1, 1},      {"log", 0, -1},      {"vmlog", 0, -1},
    {"write", 1, -1},        {"append", 1, -1},   {"progress", 2, 2},  {"trickle", 1, -1},
    {"upload", 2, 2},        {"complete", 3, -1}, {"tempexit", 3, -1}, {"floppy-read", 1, 2},
    {"floppy-write", 0, -1}, {"wait", 1, 2},      {"net", 2, 2},       {"oom", 0, 0},
    {"hostoom", 0, 0},       {"crash", 1, 1},     {"poweroff", 0, 0},  {"repeat", 1, 1},
    {"end", 0, 0},           {"halt", 0, 0},      {"link", 2, 2},
};

// The result points into the static table, so it stays valid; null means an unknown op.
const OpSpec* find_op(const std::string& op) {
    for (const auto& s : kOps) {
        if (op == s.op) return &s;
    }
    return nullptr;
}

// The comparison also turns down NaN, for which `v >= 0` is false.
bool non_negative_number(const std::string& s) {
    double v = 0;
    return parse_double(s, &v) && v >= 0;
}

// Returns an empty string when the values are acceptable, otherwise the reason, which the parser
// puts after the line number and op. The word count must have been checked before.
std::string check_args(const Instruction& in) {
    const std::vector<std::string>& w = in.words;
    if (in.op == "sleep" || in.op == "burn") {
        if (!non_negative_number(w[0])) return "expected seconds";
    } else if (in.op == "progress") {
        // A leading plus is allowed, so "0.25" and "+0.25" both pass while "-0.1" fails. Reading
        // w[1][0] is valid because the parser stores no empty words.
        std::string v = w[1][0] == '+' ? w[1].substr(1) : w[1];
        if (!non_negative_number(v)) return "expected a fraction";
    } else if (in.op == "upload" || in.op == "net") {
        long long a = 0, b = 0;
        if (in.op == "net" && (!parse_int(w[0], &a) || !parse_int(w[1], &b) || a < 0 || b < 0)) {
            return "expected two byte counts";
        }
        // The limit is 67108864 bytes, and that exact size is still accepted.
        if (in.op == "upload" && (!parse_int(w[1], &a) || a < 0 || a > (64LL << 20))) {
            return "expected a size of at most 64 MiB";
        }
    } else if (in.op == "complete" || in.op == "tempexit") {
        long long a = 0, b = 0;
        if (!parse_int(w[1], &a) || !parse_int(w[2], &b)) return "expected two integers";
    } else if ((in.op == "floppy-read" || in.op == "wait") && w.size() == 2) {
        if (!non_negative_number(w[1])) return "expected seconds";
    } else if (in.op == "crash") {
        if (w[0] != "aborted" && w[0] != "guru") return "expected aborted or guru";
    } else if (in.op == "repeat") {
        long long n = 0;
        if (!parse_int(w[0], &n) || n < 0) return "expected a count";
    }
    return "";
}

// The text after the first `skip` fields of the line.
std::string text_after(const std::string& rest, size_t skip) {
    size_t i = 0;
    // Each round passes over blanks and then one field; with skip 1, "shared/f a  b" leaves "a
    // b", inner blanks intact.
    for (size_t k = 0; k < skip; k++) {
        while (i < rest.size() && rest[i] == ' ') i++;
        while (i < rest.size() && rest[i] != ' ') i++;
    }
    while (i < rest.size() && rest[i] == ' ') i++;
    // Unescaping comes last, so a blank or newline produced by an escape is not mistaken for a
    // separator.
    return unescape_text(rest.substr(i));
}

}  // namespace

bool parse_guest_program(const std::string& text, GuestProgram* prog, std::string* error) {
    prog->code.clear();
    // Indexes of the repeats still open, innermost at the back.
    std::vector<size_t> open;
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        // Blank and comment lines count too, so reported numbers match the source text.
        line_no++;
        // The splitting below looks only for blanks. A tab meant as text has to be written as an
        // escape, which is still unexpanded here.
        for (char& c : line) {
            if (c == '\t') c = ' ';
        }
        // The magic line starts with '#' and is passed over here as well.
        if (line.empty() || line[0] == '#') continue;
        Instruction in;
        in.line = line_no;
        size_t sp = line.find(' ');
        in.op = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
        const OpSpec* spec = find_op(in.op);
        if (!spec) {
            *error = "line " + std::to_string(line_no) + ": unknown instruction '" + in.op + "'";
            return false;
        }
        std::vector<std::string> words;
        size_t i = 0;
        while (i < rest.size()) {
            size_t j = rest.find(' ', i);
            if (j == std::string::npos) j = rest.size();
            // Runs of blanks give empty pieces, which are dropped.
            if (j > i) words.push_back(rest.substr(i, j - i));
            i = j + 1;
        }
        if (static_cast<int>(words.size()) < spec->min_words ||
            (spec->max_words >= 0 && static_cast<int>(words.size()) > spec->max_words)) {
            *error = "line " + std::to_string(line_no) + ": wrong number of arguments for '" +
                     in.op + "'";
            return false;
        }
        in.words = words;
        // For "complete shared/finished 1 0 all done" three fields are skipped and the text is
        // "all done"; ops with a fixed word limit keep the whole rest.
        in.text = text_after(rest, spec->max_words < 0 ? static_cast<size_t>(spec->min_words) : 0);
        std::string bad = check_args(in);
        if (!bad.empty()) {
            *error = "line " + std::to_string(line_no) + ": " + in.op + ": " + bad;
            return false;
        }
        // The instruction is appended further down, so the current size is the index it will get.
        if (in.op == "repeat") open.push_back(prog->code.size());
        if (in.op == "end") {
            if (open.empty()) {
                *error = "line " + std::to_string(line_no) + ": 'end' without 'repeat'";
                return false;
            }
            // With a repeat at index 1 and its end arriving at index 5, the end gets match 1 and
            // the repeat gets 5.
            in.match = open.back();
            prog->code[open.back()].match = prog->code.size();
            open.pop_back();
        }
        prog->code.push_back(in);
    }
    // Of several open repeats, the innermost is reported.
    if (!open.empty()) {
        *error =
            "line " + std::to_string(prog->code[open.back()].line) + ": 'repeat' without 'end'";
        return false;
    }
    return true;
}

// Gives, for example, "pc=7 partial=1.250000 progress=0.500000 time=42.500000 halted=0 loops=3,1".
// Times and fractions are rounded to six decimals. The loop list has no fixed length, so it is
// appended outside the buffer.
std::string format_position(const GuestPosition& p) {
    char buf[160];
    snprintf(buf, sizeof buf, "pc=%zu partial=%.6f progress=%.6f time=%.6f halted=%d loops=", p.pc,
             p.partial, p.progress, p.guest_time, p.halted ? 1 : 0);
    std::string out = buf;
    for (size_t i = 0; i < p.loops.size(); i++) {
        if (i) out += ",";
        out += std::to_string(p.loops[i]);
    }
    return out;
}

// Fills a local record and copies it only at the end, so `*p` is unchanged on failure. Unknown
// keys are ignored, and missing ones other than pc keep their defaults.
bool parse_position(const std::string& text, GuestPosition* p) {
    GuestPosition r;
    bool have_pc = false;
    for (const std::string& field : split_words(text)) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) return false;
        std::string k = field.substr(0, eq), v = field.substr(eq + 1);
        long long n = 0;
        if (k == "pc") {
            if (!parse_int(v, &n) || n < 0) return false;
            r.pc = static_cast<size_t>(n);
            have_pc = true;
        } else if (k == "partial") {
            if (!parse_double(v, &r.partial) || r.partial < 0) return false;
        } else if (k == "progress") {
            if (!parse_double(v, &r.progress)) return false;
        } else if (k == "time") {
            if (!parse_double(v, &r.guest_time)) return false;
        } else if (k == "halted") {
            r.halted = v == "1";
        } else if (k == "loops") {
            size_t i = 0;
            // An empty list, as written for a guest outside any repeat, skips this loop and leaves
            // no counts.
            while (i < v.size()) {
                size_t c = v.find(',', i);
                if (c == std::string::npos) c = v.size();
                if (!parse_int(v.substr(i, c - i), &n) || n < 0) return false;
                r.loops.push_back(n);
                i = c + 1;
            }
        }
    }
    if (!have_pc) return false;
    *p = r;
    return true;
}

}  // namespace standin
