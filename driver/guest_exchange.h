// The driver's side of the exchanges with the guest and the client that run
// while the job is up: trickles, intermediate uploads, the elapsed-time
// trickle, the user data on the floppy and the advertised addresses.
#ifndef VMPILOT_DRIVER_GUEST_EXCHANGE_H
#define VMPILOT_DRIVER_GUEST_EXCHANGE_H

#include <string>

struct APP_INIT_DATA;
struct DRIVER;
class VBOX_BASE;

// Sends one trickle-up per trickle trigger file present and deletes it.
void process_trickle_files(DRIVER& d);

// Requests the upload of each intermediate file present, then checks on it.
void process_intermediate_uploads(DRIVER& d);

// The periodic trickle-up carrying the elapsed time.
void send_elapsed_time_trickle(DRIVER& d);

// The guest exchange once more before the job leaves the loop for good:
// trickle files, intermediate uploads and the elapsed-time trickle when due.
// With a client, then waits (bounded) until the client has taken the last
// trickle, sending a guest trickle that waited for the previous one; what is
// still left then is logged.
void exchange_before_leaving(DRIVER& d);

// The text written to the floppy: the KELPA_ lines or init_data.xml.
std::string floppy_user_data(const VBOX_BASE& vm, const APP_INIT_DATA& aid);

void write_user_data_to_floppy(VBOX_BASE& vm, const APP_INIT_DATA& aid);
// The web page and the remote-desktop address, handed to the client.
void advertise_web_application(DRIVER& d);
void advertise_remote_desktop(DRIVER& d);

#endif
