// The graphics status file and the forwarding of the task's web-graphics
// and remote-desktop addresses to the client.
#ifndef VMPILOT_RUNTIME_GRAPHICS_H_
#define VMPILOT_RUNTIME_GRAPHICS_H_

constexpr const char* GRAPHICS_STATUS_FILENAME = "graphics_status.xml";

// Timer thread, once a second: sends a pending address when the graphics
// reply channel is empty (the URL first; the desktop address follows once
// the client has taken it).
void forward_graphics_addresses();

#endif  // VMPILOT_RUNTIME_GRAPHICS_H_
