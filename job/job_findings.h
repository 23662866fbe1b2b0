// What the job check found, and its two ways of saying it: a line in the
// compiler convention for a person or a log, and a JSON object for a CI.
#ifndef VMPILOT_JOB_JOB_FINDINGS_H
#define VMPILOT_JOB_JOB_FINDINGS_H

#include <map>
#include <string>
#include <vector>

enum class FINDING_SEVERITY { WARNING, ERROR };

struct JOB_FINDING {
    std::string file;  // as the operator named it: "vbox_job.xml", "jobs/a/vbox_job.xml"
    int line = 0;      // 0: the file as a whole
    FINDING_SEVERITY severity = FINDING_SEVERITY::WARNING;
    // The job can never run so (a missing image, no usable memory size): the
    // start-up finishes before it builds the VM.
    bool fatal = false;
    std::string element;  // without angle brackets; empty when none
    bool has_value = false;
    std::string value;    // as written
    std::string message;  // what is wrong and what vmpilot does with it
    std::string fix;      // what to write instead; empty when there is nothing to say
};

// In the compiler convention: `vbox_job.xml:12: error: <memory_size_mb>
// "512MB": MESSAGE; FIX`; without a line, `vbox_job.xml: error: ...`. One
// line whatever the value holds (control bytes are written as escapes).
std::string finding_line(const JOB_FINDING& f);

// One JSON object on one line: file, line, severity, element, value, message
// and fix; a missing line, element, value or fix is null. Bytes that are not
// UTF-8 are written as the text \xNN.
std::string finding_json(const JOB_FINDING& f);

struct JOB_CHECK {
    std::vector<JOB_FINDING> findings;
    // Line of the last occurrence of each element the job reader knows.
    std::map<std::string, int> element_lines;
    // Forwards the lenient reader keeps (nports expanded), before the bound.
    int port_forward_count = 0;
    // The job's flags as the reader takes them (last one wins; absent: off).
    std::map<std::string, bool> flags;
    // The copy_to_shared names that are plain names, with their lines: the
    // files the job's directory must hold.
    std::vector<std::pair<std::string, int>> slot_files;
    // From init_data.xml: ncpus as the reader takes it (0 when absent).
    double init_data_ncpus = 0;

    bool flag(const std::string& name) const {
        auto it = flags.find(name);
        return it != flags.end() && it->second;
    }

    int count(FINDING_SEVERITY severity) const;
    // The first finding that can never succeed, or null.
    const JOB_FINDING* first_fatal() const;
};

// Orders the findings by file (in the order they first appear) and line; a
// finding about a whole file comes after its file's lines.
void sort_findings(JOB_CHECK& check);

// Adds findings about one file to a JOB_CHECK.
class FINDINGS {
  public:
    FINDINGS(const std::string& file, JOB_CHECK& out) : file_(file), out_(out) {}

    JOB_FINDING& add(FINDING_SEVERITY severity, int line, const std::string& message,
                     const std::string& fix = "");
    JOB_FINDING& error(int line, const std::string& message, const std::string& fix = "") {
        return add(FINDING_SEVERITY::ERROR, line, message, fix);
    }
    JOB_FINDING& warning(int line, const std::string& message, const std::string& fix = "") {
        return add(FINDING_SEVERITY::WARNING, line, message, fix);
    }
    // A finding about an element; value is shown when has_value.
    JOB_FINDING& about(FINDING_SEVERITY severity, int line, const std::string& element,
                       bool has_value, const std::string& value, const std::string& message,
                       const std::string& fix = "");

    const std::string& file() const { return file_; }
    JOB_CHECK& out() { return out_; }

  private:
    std::string file_;
    JOB_CHECK& out_;
};

// A value as shown in a finding: at most 80 bytes of it, the cut marked.
std::string excerpt(const std::string& text);

// Text in backticks, as the findings quote names and what to write.
std::string code(const std::string& text);

#endif
