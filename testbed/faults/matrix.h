// The matrix run: every VBoxManage command of a full job (taken from the
// replay files of fault-free reference runs) crossed with every fault kind
// of the VirtualBox stand-in, each cell a job of its own, its outcome
// checked against what the program must do.
#ifndef VMPILOT_TESTBED_FAULTS_MATRIX_H
#define VMPILOT_TESTBED_FAULTS_MATRIX_H

#include <string>
#include <vector>

#include "testbed/faults/outcome.h"
#include "testbed/faults/scenario.h"

enum class FAULT {
    NONE,       // reference run
    CODE,       // ordinary failure with a result code (E_FAIL)
    LOCK,       // session lock 0x80BB0007
    COMFAIL,    // service unreachable 0x80080005
    RPC,        // RPC_S_SERVER_UNAVAILABLE
    NOCODE,     // failure printed without any code
    HANG,       // one invocation hangs for longer than the runner's timeout
    CODE_ONCE,  // one ordinary failure, then the command works again
    SILENT,     // exit status 1 without any output
};

const char* fault_name(FAULT f);
bool parse_fault(const std::string& name, FAULT* f);

// What a command does in the job; decides the expected outcome.
enum class ROLE {
    VERSION,
    SYSTEM_PROPERTIES,
    HOST_INFO,
    EXTPACKS,
    BRIDGED,
    IS_REGISTERED,
    DISK_REGISTERED,
    STALE_MEDIA,
    CLOSE_STALE,
    CREATE_STEP,
    CREATE_IGNORED,
    START,
    START_SAVED,  // start from the saved state of the run before
    POLL,
    CPU_CAP,
    NET_LIMIT,
    PAUSE,
    RESUME,
    LINK,
    TAKE,
    SNAPSHOT_LIST,
    SNAPSHOT_DELETE,
    STATISTICS,
    EXIT_POWEROFF,
    EXIT_SNAPSHOTS,
    EXIT_IGNORED,
    EXIT_UNREGISTER,
    QUIT_PAUSE,
    QUIT_TAKE,
    QUIT_RESUME,
    QUIT_SNAPSHOT_LIST,
    SAVESTATE,
    RESTORE,
    UNKNOWN,
};

const char* role_name(ROLE r);

// One command of the matrix: where it is issued and how to hit it.
struct ROW {
    SCENARIO scenario = SCENARIO::FULL_JOB;
    int run = 1;          // run of the scenario in which the fault is armed
    std::string pattern;  // stand-in fault pattern (glob on the command line)
    int skip = 0;         // matching invocations of that run let through first
    ROLE role = ROLE::UNKNOWN;
    std::string marker;  // arm the fault only once the log holds this text
};

struct CELL_RESULT {
    ROW row;
    FAULT fault = FAULT::NONE;
    std::string outcome;   // what happened
    std::string vm;        // the VM afterwards
    std::string expected;  // what must happen
    std::string resumed;   // outcome of the resume run after a temporary exit
    bool pass = false;
    std::string why;  // first failed check
    double seconds = 0;
};

struct MATRIX_OPTIONS {
    std::string build_dir;
    int jobs = 4;
    bool ci = false;            // representative subset only
    bool resume_check = true;   // after a temporary exit, rerun and expect completion
    std::string only_role;      // restrict to a role name (long form)
    std::string only_fault;     // restrict to a fault name
    std::string only_scenario;  // restrict to the rows of one reference job
    bool list_only = false;     // print the derived rows instead of running cells
};

// Runs the reference jobs, derives the rows, runs the cells; returns the
// results in table order (the reference runs first).
std::vector<CELL_RESULT> run_matrix(const MATRIX_OPTIONS& options);

// The table: command x fault -> outcome, expected, pass.
std::string format_table(const std::vector<CELL_RESULT>& results);

// Stand-in command lines (arguments joined by blanks) of a replay file, each
// with the run it belongs to (a "--version" query begins a run).
struct REPLAY_LINE {
    std::string line;
    std::vector<std::string> words;
    int run = 1;
};
std::vector<REPLAY_LINE> parse_replay(const std::string& replay);
// A fault pattern that matches this command (its arguments) in any slot
// and run.
std::string pattern_of(const std::vector<std::string>& words);

#endif
