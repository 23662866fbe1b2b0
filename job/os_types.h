// VirtualBox's guest OS type ids, which `createvm --ostype` takes: the list
// of this host's VirtualBox when `VBoxManage list ostypes` could be asked,
// else the list kept here, taken from VirtualBox 7.2.
#ifndef VMPILOT_JOB_OS_TYPES_H
#define VMPILOT_JOB_OS_TYPES_H

#include <string>
#include <vector>

struct OS_TYPES {
    // Whose list it is, as the findings name it: "VirtualBox 7.2", or "this
    // host's VirtualBox".
    std::string source;
    std::vector<std::string> ids;
};

// The ids VirtualBox 7.2.22 lists, in its order.
const OS_TYPES& builtin_os_types();

// The ids in the output of `VBoxManage list ostypes` ("ID / Description: X
// -- ..." from 7.1 on, "ID:   X" before); false when it holds none.
bool parse_os_types(const std::string& output, std::vector<std::string>& ids);

enum class OS_TYPE_MATCH { EXACT, CASE, NONE };

// How name matches the list: exactly, or only when case is ignored (which
// VirtualBox 7.2 does); id gets the list's spelling.
OS_TYPE_MATCH match_os_type(const OS_TYPES& types, const std::string& name, std::string& id);

#endif
