// What the volunteer can do about a condition of the host, one line each:
// shared by the host check's report and the job's log, where a postponed or
// failed start-up says it.
#ifndef VMPILOT_DRIVER_HOST_ADVICE_H
#define VMPILOT_DRIVER_HOST_ADVICE_H

// What to do, one line each, for the log and the host check.
enum class ADVICE {
    NO_VBOXMANAGE,
    VBOXMANAGE_SILENT,
    KERNEL_DRIVER,
    NO_SERVICE,
    SERVICE_AND_WINDOW,
    OLD_VERSION,
    VT_DISABLED,
    VT_MISSING,
    VT_IN_USE,
    HOST_MEMORY,
    DISK_FULL,
};
const char* advice_text(ADVICE advice);
// The log line: "NOTE: What to do: " and the advice.
void log_advice(ADVICE advice);

#endif
