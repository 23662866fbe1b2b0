// The prefix of the runtime's log lines.
#ifndef VMPILOT_RUNTIME_MSG_PREFIX_H_
#define VMPILOT_RUNTIME_MSG_PREFIX_H_

// "%H:%M:%S (pid):" into buf (at most len - 1 characters); returns buf.
char* kelpa_msg_prefix(char* buf, int len);

#endif  // VMPILOT_RUNTIME_MSG_PREFIX_H_
