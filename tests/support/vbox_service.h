// A client that holds a real VirtualBox's service for the length of a test,
// shared by the real-VirtualBox tiers.
#ifndef VMPILOT_TESTS_SUPPORT_VBOX_SERVICE_H
#define VMPILOT_TESTS_SUPPORT_VBOX_SERVICE_H

#include <sys/types.h>

#include <string>

namespace test_support {

// Starts `vboxmanage` sampling the host's load every second against the
// service of `home` and `socket_id`, its output in output_path. The process
// id, or <= 0 when it could not start.
pid_t start_vbox_service_holder(const std::string& vboxmanage, const std::string& home,
                                const std::string& socket_id, const std::string& output_path);

// True once the holder's first sample (in output_path) shows that the
// service answers; false after 60 s without one.
bool vbox_service_answers(const std::string& output_path);

}  // namespace test_support

#endif
