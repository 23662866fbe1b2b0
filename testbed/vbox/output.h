// VBoxManage's output conventions: results on stdout, errors and progress on
// stderr, API failures as the three-line "error:" block.
#ifndef TESTBED_VBOX_OUTPUT_H_
#define TESTBED_VBOX_OUTPUT_H_

#include <cstdint>
#include <functional>
#include <string>

namespace standin {

constexpr uint32_t kObjectNotFound = 0x80bb0001;
constexpr uint32_t kInvalidVmState = 0x80bb0002;
constexpr uint32_t kVmError = 0x80bb0003;
constexpr uint32_t kFileError = 0x80bb0004;
constexpr uint32_t kIprtError = 0x80bb0005;
constexpr uint32_t kInvalidObjectState = 0x80bb0007;
constexpr uint32_t kNotSupported = 0x80bb0009;
constexpr uint32_t kObjectInUse = 0x80bb000c;
constexpr uint32_t kFail = 0x80004005;
constexpr uint32_t kInvalidArg = 0x80070057;
constexpr uint32_t kServerExecFailure = 0x80080005;
constexpr uint32_t kRpcUnavailable = 0x800706ba;

std::string code_name(uint32_t code);

struct ApiError {
    std::string message;  // may hold several lines
    uint32_t code = kFail;
    std::string component = "MachineWrap";
    std::string interface = "IMachine";
    std::string context;  // empty: no Context line (errors from a progress object)
    std::string file = "VBoxManageMisc.cpp";
    bool callee = true;
};

void out(const std::string& text);             // stdout, flushed
void err(const std::string& text);             // stderr as is, flushed
void error_lines(const std::string& message);  // "VBoxManage: error: " before each line
int api_error(const ApiError& e);              // prints the block, returns exit status 1
int plain_error(const std::string& message);   // no result code, exit status 1
int syntax_error(const std::string& subcommand, const std::string& message);  // exit 2
// An option the sub-command does not know, as VirtualBox 7 reports it: the
// banner of `version`, the error, the sub-command's usage (`usage`: a title
// and its synopsis lines) and, with `repeat` (modifyvm), a blank line and
// the error again; no result code. Returns exit_status (1 for modifyvm, 2 for
// the commands that end as syntax errors).
int unknown_option(const std::string& version, const std::string& usage, const std::string& option,
                   int exit_status, bool repeat);
void progress_done();  // 0%...10%...100% and a newline on stderr

// Receives every API failure for the service log.
void set_error_sink(std::function<void(const ApiError&)> sink);

}  // namespace standin

#endif  // TESTBED_VBOX_OUTPUT_H_
