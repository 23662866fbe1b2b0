// Host ports of the web application and the remote desktop: the job's own
// port on a fresh slot, the saved one after a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/e2e_slot.h"

namespace {

const int kTimeout = 150;

// Lets the kernel choose a loopback port and reads the number back. The socket is closed before
// returning so that the VM can bind the port; nothing reserves it in the meantime.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port field stays zero from the initialisation above, which asks bind for any unused
    // port.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // getsockname reads this length as the room available, so it must be set before the call.
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string job_with_port(int port) {
    return "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
           "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<pf_host_port>" +
           std::to_string(port) + "</pf_host_port>\n<job_duration>2</job_duration>";
}

TEST(Ports, FreshSlotKeepsTheJobsHostPort) {
    E2E_SLOT slot;
    int port = free_port();
    slot.write_job(job_with_port(port));
    // The guest sleeps far longer than the job duration of 2, so the run has to end through the
    // duration and not because the guest finished.
    slot.write_guest("sleep 600");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_EQ(r.status, 0) << slot.log();
    std::string url = "http://localhost:" + std::to_string(port);
    EXPECT_NE(slot.log().find("Detected: Web Application Enabled (" + url + ")"), std::string::npos)
        << slot.log();
    EXPECT_EQ(xml_number(slot.read("vbox_webapi.xml"), "host_port"), port);
    EXPECT_EQ(xml_number(slot.read("vbox_checkpoint.xml"), "webapi_port"), port);
    // For port 52311 the pattern is ",52311,,80": host port, empty guest address, guest port.
    EXPECT_GE(slot.replay_count("," + std::to_string(port) + ",,80"), 1)
        << slot.read("vbox_replay.txt");
}

TEST(Ports, SavedPortWinsAfterARestart) {
    E2E_SLOT slot;
    // The two ports must differ, or the log could not show which one was used. free_port releases
    // its socket, so a second call may return the same number.
    int job_port = free_port();
    int saved_port = free_port();
    while (saved_port == job_port) saved_port = free_port();
    slot.write_job(job_with_port(job_port));
    slot.write_guest("sleep 600");
    // Writing the checkpoint before the run is what makes this slot look restarted.
    slot.write("vbox_checkpoint.xml",
               "<vbox_checkpoint>\n    <elapsed_time>0.000000</elapsed_time>\n"
               "    <cpu_time>0.000000</cpu_time>\n    <webapi_port>" +
                   std::to_string(saved_port) +
                   "</webapi_port>\n    <remote_desktop_port>0"
                   "</remote_desktop_port>\n</vbox_checkpoint>\n");
    RUN_RESULT r = slot.run_vmpilot({}, kTimeout);
    ASSERT_TRUE(r.exited) << slot.log();
    EXPECT_NE(slot.log().find("Detected: Web Application Enabled (http://localhost:" +
                              std::to_string(saved_port) + ")"),
              std::string::npos)
        << slot.log();
    // The saved port must also survive in the checkpoint, ready for a further restart.
    EXPECT_EQ(xml_number(slot.read("vbox_checkpoint.xml"), "webapi_port"), saved_port);
}

}  // namespace
