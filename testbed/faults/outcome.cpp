/*
 * Turns what one client run left behind into a single verdict, and prints that verdict as short
 * text. observe first gathers the report, the log, the VM lists, the exit status and the signal,
 * then picks the kind by precedence: timeout, finish file, temporary-exit file, signal, plain
 * status. describe and describe_vm read just the filled OUTCOME, so they no longer need the
 * sandbox.
 */
#include "testbed/faults/outcome.h"

#include <cstdio>
#include <cstdlib>

OUTCOME observe(const SANDBOX& box, const CHILD& child, const PROC_END& end) {
    OUTCOME o;
    o.report = read_file(child.output_path);
    o.log = box.read("stderr.txt");
    o.registered = box.registered_vms();
    o.running = box.running_vms();
    for (const std::string& line : report_lines(o.report, "EXIT")) {
        size_t pos = line.find("status=");
        // Skips the 7 characters of "status=" so that atoi starts at the digits; with several EXIT
        // lines the last one wins.
        if (pos != std::string::npos) o.process_status = atoi(line.c_str() + pos + 7);
    }
    for (const std::string& line : report_lines(o.report, "SIGNAL")) {
        size_t pos = line.find("signal=");
        if (pos != std::string::npos) o.signal = atoi(line.c_str() + pos + 7);
    }
    // The deadline outranks the exit files: a run that wrote its finish file but did not end is
    // still a HANG.
    if (end.timed_out || !report_lines(o.report, "TIMEOUT").empty()) {
        o.kind = END_KIND::HANG;
        return o;
    }
    if (box.exists("kelpa_finish_called")) {
        std::vector<std::string> lines = split_lines(box.read("kelpa_finish_called"));
        o.kind = END_KIND::FINISH;
        o.status = lines.empty() ? 0 : atoi(lines[0].c_str());
        if (lines.size() > 1) o.message = lines[1];
        return o;
    }
    if (box.exists("kelpa_temporary_exit")) {
        std::vector<std::string> lines = split_lines(box.read("kelpa_temporary_exit"));
        o.kind = END_KIND::TEMPORARY;
        o.delay = lines.empty() ? 0 : atof(lines[0].c_str());
        if (lines.size() > 1) o.reason = lines[1];
        return o;
    }
    if (o.signal != 0) {
        o.kind = END_KIND::SIGNAL;
    } else if (o.process_status >= 0) {
        // process_status starts at -1, so 0 or more means an EXIT line was seen; otherwise the
        // kind stays NONE.
        o.kind = END_KIND::EXIT;
        o.status = o.process_status;
    }
    return o;
}

std::string describe(const OUTCOME& o) {
    char buf[64];
    switch (o.kind) {
        case END_KIND::FINISH:
            snprintf(buf, sizeof buf, "finish %d", o.status);
            return buf;
        case END_KIND::TEMPORARY:
            return o.reason.empty() ? "temporary (no reason)" : "temporary '" + o.reason + "'";
        case END_KIND::EXIT:
            snprintf(buf, sizeof buf, "exit %d (no exit file)", o.status);
            return buf;
        case END_KIND::SIGNAL:
            snprintf(buf, sizeof buf, "signal %d", o.signal);
            return buf;
        case END_KIND::HANG:
            return "still running";
        case END_KIND::NONE:
            return "not started";
    }
    return "?";
}

std::string describe_vm(const OUTCOME& o) {
    // A running VM is registered too, so this test has to come first.
    if (!o.running.empty()) return "running";
    if (!o.registered.empty()) return "registered";
    return "gone";
}
