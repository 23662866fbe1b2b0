// The graphics status file and the forwarding of the task's web-graphics
// and remote-desktop addresses to the client.
#ifndef VMPILOT_RUNTIME_GRAPHICS_H_
#define VMPILOT_RUNTIME_GRAPHICS_H_

#include "runtime/kelpa_types.h"

struct RUNTIME_STATE;

constexpr const char* GRAPHICS_STATUS_FILENAME = "graphics_status.xml";

// Rewrites "graphics_status.xml" with the state's status record; always 0.
int write_graphics_status(RUNTIME_STATE& state, double cpu_time, double elapsed_time,
                          double fraction_done);
// Reads it back: 0, -108 (cannot open) or -112 (malformed).
int kelpa_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, KELPA_STATUS* status);

// The address to hand the client, announced once per call (standalone:
// nothing).
void set_web_graphics_url(RUNTIME_STATE& state, const char* url);
void set_remote_desktop_addr(RUNTIME_STATE& state, const char* addr);

// Timer thread, once a second: sends a pending address when the graphics
// reply channel is empty (the URL first; the desktop address follows once
// the client has taken it).
void forward_graphics_addresses(RUNTIME_STATE& state);

#endif  // VMPILOT_RUNTIME_GRAPHICS_H_
