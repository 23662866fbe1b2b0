/*
 * Writes the command's results and errors in VBoxManage's format and supplies the exit status that
 * goes with each kind of failure. The error functions build their text first and pass it to err,
 * which keeps it in order with earlier output. api_error also hands the failure to a process-wide
 * sink, which has to be set before the first failure that should reach it. Plain, syntax and
 * unknown-option errors carry no result code and do not go to the sink.
 */
#include "testbed/vbox/output.h"

#include <cstdio>

#include "testbed/vbox/util.h"

namespace standin {

// The sink lives inside a function so that it is constructed on first use, whatever the order of
// static initialisation in other files.
static std::function<void(const ApiError&)>& sink() {
    static std::function<void(const ApiError&)> s;
    return s;
}

void set_error_sink(std::function<void(const ApiError&)> s) {
    sink() = std::move(s);
}

// A code not listed here gets the same name as 0x80004005, so the name alone does not identify the
// failure; api_error prints the number beside it.
std::string code_name(uint32_t code) {
    switch (code) {
        case 0x80bb0001:
            return "VBOX_E_OBJECT_NOT_FOUND";
        case 0x80bb0002:
            return "VBOX_E_INVALID_VM_STATE";
        case 0x80bb0003:
            return "VBOX_E_VM_ERROR";
        case 0x80bb0004:
            return "VBOX_E_FILE_ERROR";
        case 0x80bb0005:
            return "VBOX_E_IPRT_ERROR";
        case 0x80bb0006:
            return "VBOX_E_PDM_ERROR";
        case 0x80bb0007:
            return "VBOX_E_INVALID_OBJECT_STATE";
        case 0x80bb0008:
            return "VBOX_E_HOST_ERROR";
        case 0x80bb0009:
            return "VBOX_E_NOT_SUPPORTED";
        case 0x80bb000a:
            return "VBOX_E_XML_ERROR";
        case 0x80bb000b:
            return "VBOX_E_INVALID_SESSION_STATE";
        case 0x80bb000c:
            return "VBOX_E_OBJECT_IN_USE";
        case 0x80004005:
            return "NS_ERROR_FAILURE";
        case 0x80004004:
            return "NS_ERROR_ABORT";
        case 0x80004001:
            return "NS_ERROR_NOT_IMPLEMENTED";
        case 0x80070057:
            return "NS_ERROR_INVALID_ARG";
        case 0x80070005:
            return "E_ACCESSDENIED";
        case 0x8007000e:
            return "NS_ERROR_OUT_OF_MEMORY";
        case 0x80080005:
            return "CO_E_SERVER_EXEC_FAILURE";
        case 0x800706ba:
            return "RPC_S_SERVER_UNAVAILABLE";
        default:
            return "NS_ERROR_FAILURE";
    }
}

void out(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void err(const std::string& text) {
    // Pending results go out first, so that they stay ahead of the error when both streams share
    // one destination.
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void error_lines(const std::string& message) {
    std::string text;
    size_t pos = 0;
    // The comparison includes the size itself, so an empty message still gives one prefixed line,
    // and "a\n" gives two, the second with nothing after the prefix.
    while (pos <= message.size()) {
        size_t nl = message.find('\n', pos);
        if (nl == std::string::npos) nl = message.size();
        text += "VBoxManage: error: " + message.substr(pos, nl - pos) + "\n";
        pos = nl + 1;
    }
    err(text);
}

int api_error(const ApiError& e) {
    std::string details = "Details: code " + code_name(e.code) + " (" + hex32(e.code) +
                          "), component " + e.component + ", interface " + e.interface;
    if (e.callee) details += ", callee nsISupports";
    std::string text = e.message + "\n" + details;
    if (!e.context.empty()) {
        // The line number is made up from the length of the context, so the same context gives the
        // same number. 10 characters give 500 + 370 = 870, and the result stays within 500 to
        // 3499.
        text += "\nContext: \"" + e.context + "\" at line " +
                std::to_string(500 + (e.context.size() * 37) % 3000) + " of file " + e.file;
    }
    error_lines(text);
    // The sink is optional: calling an empty std::function would throw, hence the test.
    if (sink()) sink()(e);
    return 1;
}

int plain_error(const std::string& message) {
    error_lines(message);
    return 1;
}

int syntax_error(const std::string& subcommand, const std::string& message) {
    err("Usage:\n\nVBoxManage " + subcommand + " ... (see 'VBoxManage " + subcommand +
        " --help')\n\n");
    error_lines(message);
    return 2;
}

int unknown_option(const std::string& version, const std::string& usage, const std::string& option,
                   int exit_status, bool repeat) {
    // The banner shows the version without its revision ("r" and digits).
    std::string shown = version;
    // "7.0.1r155" becomes "7.0.1", while a version with nothing, or anything but digits, after its
    // last "r" is shown whole.
    size_t r = shown.find_last_of('r');
    if (r != std::string::npos && r + 1 < shown.size() &&
        shown.find_first_not_of("0123456789", r + 1) == std::string::npos) {
        shown.erase(r);
    }
    std::string error = "VBoxManage: error: Unknown option: " + option + "\n";
    err("Oracle VirtualBox Command Line Management Interface Version " + shown +
        "\nCopyright (C) 2005-2026 Oracle and/or its affiliates\n\n" + error + usage +
        (repeat ? "\n" + error : ""));
    return exit_status;
}

void progress_done() {
    // The whole bar is written at once, so nothing is shown while the work is still going on.
    err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

}  // namespace standin
