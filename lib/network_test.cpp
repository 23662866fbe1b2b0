/*
 * Checks that ports handed out can really be listened on, that sockets carry the close-on-exec
 * flag, and that a failed socket call is reported properly. The last test uses up the process's
 * descriptors and redirects standard error, so it must restore both before its final checks.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Whether a listening socket can take the port on the address now.
bool can_listen(uint32_t address, int port) {
    // Calls socket() directly, so the probe does not depend on the function being tested.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(fd, 1) == 0;
    close(fd);
    return ok;
}

TEST(Network, PortIsFreeOnLoopbackAndEverywhere) {
    struct {
        bool is_remote;
        // A port chosen on all interfaces must be free both on loopback and on the wildcard
        // address, hence two rows with is_remote true.
        uint32_t listen_on;
    } cases[] = {{false, INADDR_LOOPBACK}, {true, INADDR_LOOPBACK}, {true, INADDR_ANY}};
    for (const auto& c : cases) {
        // Another process may take a port in between; three tries make a
        // spurious failure practically impossible.
        bool bound = false;
        for (int attempt = 0; attempt < 3 && !bound; attempt++) {
            int port = -1;
            ASSERT_EQ(kelpa_get_port(c.is_remote, port), 0);
            ASSERT_GT(port, 0);
            ASSERT_LT(port, 65536);
            bound = can_listen(c.listen_on, port);
        }
        EXPECT_TRUE(bound) << c.is_remote;
    }
}

TEST(Network, SocketIsCloseOnExec) {
    int fd = -1;
    ASSERT_EQ(kelpa_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // -1 is no valid address family, so socket() fails without any resource running out.
    EXPECT_EQ(kelpa_socket(fd, -1), ERR_SOCKET);
}

TEST(Network, NoDescriptorLeftGivesTimeStampedSocketLine) {
    // Standard error goes to a file opened before the descriptors run out.
    char path[] = "/tmp/network_test.XXXXXX";
    int log = mkstemp(path);
    ASSERT_GE(log, 0);
    // Text buffered earlier must leave before the redirection, or it could end up in the log.
    fflush(stderr);
    int saved_stderr = dup(2);
    ASSERT_GE(saved_stderr, 0);
    ASSERT_EQ(dup2(log, 2), 2);

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered; with the hard limit untouched, the old value can be set
    // again without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Duplicates descriptor 0 until dup() fails, which takes the free numbers below 64 and leaves
    // none for the socket.
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    int port = 0;
    int retval = kelpa_get_port(false, port);
    // The descriptors, limit and standard error are restored before the checks, so that a failing
    // check can still be printed.
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    dup2(saved_stderr, 2);
    close(saved_stderr);

    std::string err;
    char buf[512];
    // The log shares its file offset with descriptor 2 and so stands behind the written text;
    // pread reads from offset 0 regardless.
    ssize_t n = pread(log, buf, sizeof(buf), 0);
    if (n > 0) err.assign(buf, n);
    close(log);
    unlink(path);
    EXPECT_EQ(retval, ERR_SOCKET);
    EXPECT_EQ(port, 0);
    // "DD-Mon-YYYY HH:MM:SS: socket: <system message>"
    EXPECT_EQ(err.find(": socket: "), 20u) << err;
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
}

}  // namespace
