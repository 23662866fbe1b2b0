// Trickle-up messages, upload requests and their outcomes, trickle-down
// files: files in the slot directory plus one-line announcements on the
// shared channels.
#ifndef VMPILOT_RUNTIME_TRICKLE_H_
#define VMPILOT_RUNTIME_TRICKLE_H_

#include <string>

struct RUNTIME_STATE;

constexpr const char* TRICKLE_UP_FILENAME = "trickle_up.xml";
constexpr const char* UPLOAD_FILE_REQ_PREFIX = "kelpa_ufr_";
constexpr const char* UPLOAD_FILE_STATUS_PREFIX = "kelpa_ufs_";
// Longest logical name whose request file name fits 255 characters.
constexpr int MAX_UPLOAD_NAME_LEN = 245;

// Writes "trickle_up.xml" and has it announced (results as
// kelpa_send_trickle_up in kelpa_api.h).
int send_trickle_up(RUNTIME_STATE& state, const char* variety, const char* body);
// The name of a trickle-down file in the slot, if any.
bool receive_trickle_down(RUNTIME_STATE& state, char* buf, int len);
// Asks the client to upload the slot file of that logical name: 0 or -108.
int upload_file(RUNTIME_STATE& state, const std::string& name);
// The client's outcome for that upload, or -161 while none has been reported.
int upload_status(RUNTIME_STATE& state, const std::string& name);

// The announcement for the pending flags: the trickle line first. Empty
// when neither is set.
void format_trickle_announcement(char* buf, int len, bool trickle_up, bool upload_file);

// Timer thread, once a second: announce pending trickles and uploads.
void send_trickle_announcements(RUNTIME_STATE& state);
// Timer thread, every tick while watch_trickle_down: one message from the
// trickle-down channel.
void handle_trickle_down_msg(RUNTIME_STATE& state);
void apply_trickle_down_msg(RUNTIME_STATE& state, const char* msg);
// Reads every "kelpa_ufs_" file of the current directory into the list of
// upload outcomes.
void handle_upload_file_status(RUNTIME_STATE& state);

#endif  // VMPILOT_RUNTIME_TRICKLE_H_
