/*
 * Findings pile up in the order they are added, and print_host_report reads them back in that
 * order before its summary. The two counters go through the list again on each call, so there is
 * no stored total to keep in step with it. The verdict rests on problems alone: with 0 problems
 * and 2 warnings a job can still run.
 */
#include "driver/host_report.h"

namespace {

const char* level_word(HOST_LEVEL level) {
    switch (level) {
        case HOST_LEVEL::OK:
            return "ok";
        case HOST_LEVEL::WARNING:
            return "warning";
        case HOST_LEVEL::PROBLEM:
            return "problem";
    }
    return "";
}

}  // namespace

void HOST_REPORT::add(HOST_LEVEL level, const std::string& subject, const std::string& text,
                      const std::string& fix) {
    HOST_FINDING f;
    f.level = level;
    f.subject = subject;
    f.text = text;
    f.fix = fix;
    findings.push_back(f);
}

int HOST_REPORT::problems() const {
    int n = 0;
    for (const HOST_FINDING& f : findings) n += f.level == HOST_LEVEL::PROBLEM;
    return n;
}

int HOST_REPORT::warnings() const {
    int n = 0;
    for (const HOST_FINDING& f : findings) n += f.level == HOST_LEVEL::WARNING;
    return n;
}

bool print_host_report(const HOST_REPORT& report, FILE* out) {
    bool written = true;
    for (const HOST_FINDING& f : report.findings) {
        // The &= keeps an earlier failure: one failed fprintf makes the result false, while the
        // remaining lines are still tried.
        written &= fprintf(out, "%s: %s: %s\n", level_word(f.level), f.subject.c_str(),
                           f.text.c_str()) > 0;
        if (!f.fix.empty()) written &= fprintf(out, "    what to do: %s\n", f.fix.c_str()) > 0;
    }
    int problems = report.problems();
    int warnings = report.warnings();
    if (problems == 0) {
        written &= fprintf(out, "A job can run on this computer (%d warning%s).\n", warnings,
                           warnings == 1 ? "" : "s") > 0;
    } else {
        written &=
            fprintf(out,
                    "No job can run on this computer until %s fixed (%d problem%s, %d "
                    "warning%s).\n",
                    problems == 1 ? "the problem above is" : "the problems above are", problems,
                    problems == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s") > 0;
    }
    // fprintf may only fill a buffer, so a full disk can first show at the flush, which runs even
    // after a failed write.
    return fflush(out) == 0 && written && !ferror(out);
}
