// Free TCP ports from the kernel and close-on-exec stream sockets.
#ifndef VMPILOT_LIB_NETWORK_H_
#define VMPILOT_LIB_NETWORK_H_

// A TCP port that was free at the moment of the call: bound on 127.0.0.1
// (is_remote false) or on every interface (is_remote true), read back and
// released. 0, ERR_SOCKET or ERR_BIND.
int kelpa_get_port(bool is_remote, int& port);

// A stream socket of the address family with the close-on-exec flag set. 0,
// or ERR_SOCKET after a time-stamped "socket" line on standard error.
int kelpa_socket(int& fd, int family);

#endif  // VMPILOT_LIB_NETWORK_H_
