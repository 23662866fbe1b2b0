#include "driver/outcome.h"

#include "runtime/client.h"

OUTCOME OUTCOME::finish(int status) {
    OUTCOME o;
    o.kind = FINISH;
    o.status = status;
    return o;
}

OUTCOME OUTCOME::finish_with_message(int status, const std::string& message, bool notice) {
    OUTCOME o = finish(status);
    o.has_text = true;
    o.text = message;
    o.notice = notice;
    return o;
}

OUTCOME OUTCOME::temporary_exit(int delay, const char* reason, bool notice) {
    OUTCOME o;
    o.kind = TEMPORARY_EXIT;
    o.delay = delay;
    if (reason) {
        o.has_text = true;
        o.text = reason;
    }
    o.notice = notice;
    return o;
}

OUTCOME OUTCOME::duration_spent() {
    OUTCOME o;
    o.kind = DURATION_SPENT;
    return o;
}

bool end_job(CLIENT& client, const OUTCOME& o) {
    switch (o.kind) {
        case OUTCOME::CARRY_ON:
            return false;
        case OUTCOME::FINISH:
            // The real client's finishes do not return.
            if (o.has_text) {
                client.finish_message(o.status, o.text.c_str(), o.notice);
            } else {
                client.finish(o.status);
            }
            return true;
        case OUTCOME::TEMPORARY_EXIT:
            // The real one returns only when its file could not be written.
            // The job then goes on where it was, as it would have without
            // the exit: the client sees no exit file and the VM is supervised
            // (or found gone) by the next steps, which end the job through a
            // finish.
            return client.temporary_exit(o.delay, o.has_text ? o.text.c_str() : nullptr,
                                         o.notice) == 0;
        case OUTCOME::DURATION_SPENT:
            return true;
    }
    return false;
}

int process_exit_status(const OUTCOME& o) {
    return o.kind == OUTCOME::DURATION_SPENT ? kDurationSpentStatus : 0;
}
