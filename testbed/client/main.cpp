// kelpa_client: a stand-in for the KELPA client that runs one task in a
// slot directory and talks to it over the shared segment (see README.md).
#include <signal.h>

#include <cstdio>
#include <string>

#include "testbed/client/client_options.h"
#include "testbed/client/client_session.h"

namespace {

void request_stop(int) {
    client_stop_requested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CLIENT_OPTIONS options;
    std::string error;
    if (!parse_client_options(argc, argv, options, error)) {
        fprintf(stderr, "kelpa_client: %s\n", error.c_str());
        fprintf(stderr, "usage: kelpa_client --slot DIR [options] -- PROGRAM [ARGS...]\n");
        printf("ERROR %s\nDONE status=2\n", error.c_str());
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    CLIENT_SESSION session(options);
    return session.run();
}
