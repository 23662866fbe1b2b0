// Trickle-up messages, upload requests and their outcomes, trickle-down
// files: files in the slot directory plus one-line announcements on the
// shared channels.
#ifndef VMPILOT_RUNTIME_TRICKLE_H_
#define VMPILOT_RUNTIME_TRICKLE_H_

constexpr const char* TRICKLE_UP_FILENAME = "trickle_up.xml";
constexpr const char* UPLOAD_FILE_REQ_PREFIX = "kelpa_ufr_";
constexpr const char* UPLOAD_FILE_STATUS_PREFIX = "kelpa_ufs_";
// Longest logical name whose request file name fits 255 characters.
constexpr int MAX_UPLOAD_NAME_LEN = 245;

// The announcement for the pending flags: the trickle line first. Empty
// when neither is set.
void format_trickle_announcement(char* buf, int len, bool trickle_up, bool upload_file);

// Timer thread, once a second: announce pending trickles and uploads.
void send_trickle_announcements();
// Timer thread, every tick while watch_trickle_down: one message from the
// trickle-down channel.
void handle_trickle_down_msg();
void apply_trickle_down_msg(const char* msg);
// Reads every "kelpa_ufs_" file of the current directory into the list of
// upload outcomes.
void handle_upload_file_status();

#endif  // VMPILOT_RUNTIME_TRICKLE_H_
