/*
 * Creates stream sockets that are closed on exec and uses one of them to find a free TCP port.
 * kelpa_get_port binds, reads the port back and closes the socket before it returns.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

int kelpa_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        char text[256];
        snprintf(text, sizeof(text), "%s: socket", time_to_string(dtime()).c_str());
        perror(text);
        return ERR_SOCKET;
    }
    // No VBoxManage child may inherit the socket.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int kelpa_get_port(bool is_remote, int& port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Port 0 asks the kernel to choose a free port; getsockname below then fills addr with the
    // chosen one.
    addr.sin_port = htons(0);
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    int fd;
    int retval = kelpa_socket(fd, AF_INET);
    if (retval) return retval;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // From here on another process can take the port, so the caller should bind it soon.
    close(fd);
    return 0;
}
