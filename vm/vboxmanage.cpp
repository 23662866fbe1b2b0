// vboxmanage::VBOX_VM: construction, quoting of values in command lines and
// the small helpers shared by its operation files.
#include "vm/vboxmanage.h"

namespace vboxmanage {

std::string shell_escape(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string shell_quote(const std::string& value) {
    return "\"" + shell_escape(value) + "\"";
}

VBOX_VM::VBOX_VM(Env& env, const APP_INIT_DATA& aid) : VBOX_BASE(env, aid) {}

VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::report_vm_state() {}

std::string VBOX_VM::modify_prefix() const {
    return "modifyvm " + shell_quote(vm_identifier_) + " ";
}

std::string VBOX_VM::slot_path(const std::string& slot_dir, const std::string& name) const {
    return slot_dir + "/" + name;
}

}  // namespace vboxmanage
