// The host check's findings: each a level, a subject, what was found and
// what fixes it; the report prints them one a line with a summary.
#ifndef VMPILOT_DRIVER_HOST_REPORT_H
#define VMPILOT_DRIVER_HOST_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

enum class HOST_LEVEL { OK, WARNING, PROBLEM };

struct HOST_FINDING {
    HOST_LEVEL level = HOST_LEVEL::OK;
    std::string subject;  // "VBoxManage", "kernel driver", ...
    std::string text;     // what was found
    std::string fix;      // what to do; empty for OK
};

struct HOST_REPORT {
    std::vector<HOST_FINDING> findings;
    void add(HOST_LEVEL level, const std::string& subject, const std::string& text,
             const std::string& fix = "");
    int problems() const;
    int warnings() const;
};

// One finding a line ("ok: ", "warning: ", "problem: ", the subject, the
// text), its fix on the next line, then a summary line. False when the
// text could not be written.
bool print_host_report(const HOST_REPORT& report, FILE* out);

#endif
