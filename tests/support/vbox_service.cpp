#include "tests/support/vbox_service.h"

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/wait_for.h"

namespace test_support {

pid_t start_vbox_service_holder(const std::string& vboxmanage, const std::string& home,
                                const std::string& socket_id, const std::string& output_path) {
    CHILD_SPEC spec;
    spec.argv = {vboxmanage,  "metrics", "collect", "--period",     "1",
                 "--samples", "1",       "host",    "CPU/Load/User"};
    spec.env = {"VBOX_USER_HOME=" + home, "VBOX_IPC_SOCKETID=" + socket_id};
    spec.output_path = output_path;
    return start_child(spec);
}

bool vbox_service_answers(const std::string& output_path) {
    return wait_until(
        60, [&] { return read_file(output_path).find("CPU/Load/User") != std::string::npos; });
}

}  // namespace test_support
