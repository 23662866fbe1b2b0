// What happens next, as returned by every step of the start-up and every pass
// of the loop: the job carries on, finishes, exits for now to be run again
// later, or ends at once with exit status 197. Only end_job (outcome.cpp)
// turns such a value into the client's call.
#ifndef VMPILOT_DRIVER_OUTCOME_H
#define VMPILOT_DRIVER_OUTCOME_H

#include <string>

class CLIENT;

// Process status returned by main when the job's duration was already used
// up before this run.
const int kDurationSpentStatus = 197;

struct OUTCOME {
    enum KIND { CARRY_ON, FINISH, TEMPORARY_EXIT, DURATION_SPENT };

    KIND kind = CARRY_ON;
    int status = 0;         // FINISH: the exit status
    int delay = 0;          // TEMPORARY_EXIT: seconds until the client runs the task again
    bool has_text = false;  // FINISH: a message; TEMPORARY_EXIT: a reason
    std::string text;
    bool notice = false;  // the text is shown to the volunteer

    static OUTCOME carry_on() { return OUTCOME(); }
    static OUTCOME finish(int status);
    static OUTCOME finish_with_message(int status, const std::string& message, bool notice);
    // A null reason: none (the file holds the delay only).
    static OUTCOME temporary_exit(int delay, const char* reason, bool notice);
    static OUTCOME duration_spent();

    bool carries_on() const { return kind == CARRY_ON; }
};

// Ends the job as `o` says, through the client: the real client's finish
// never returns; its temporary exit returns only when the runtime could not
// write its file, and then the job goes on with the step after the one that
// asked for it (false). 197 is left to the process itself (true: main
// returns it). A carry-on outcome returns false at once. With a recording
// client a finish, and a temporary exit it reports as done, return true.
bool end_job(CLIENT& client, const OUTCOME& o);

// The status main returns for an outcome that ended the job without the
// runtime ending the process.
int process_exit_status(const OUTCOME& o);

#endif
