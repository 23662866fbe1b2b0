// One handler per sub-command. Each gets the arguments after the sub-command
// word and returns the process exit status.
#ifndef TESTBED_VBOX_COMMANDS_H_
#define TESTBED_VBOX_COMMANDS_H_

#include <string>
#include <vector>

#include "testbed/vbox/env.h"

namespace standin {

using Args = std::vector<std::string>;

int cmd_list(Env& env, const Args& a);
int cmd_createvm(Env& env, const Args& a);
int cmd_modifyvm(Env& env, const Args& a);
int cmd_storagectl(Env& env, const Args& a);
int cmd_storageattach(Env& env, const Args& a);
int cmd_bandwidthctl(Env& env, const Args& a);
int cmd_sharedfolder(Env& env, const Args& a);
int cmd_registervm(Env& env, const Args& a);
int cmd_unregistervm(Env& env, const Args& a);
int cmd_closemedium(Env& env, const Args& a);
int cmd_createmedium(Env& env, const Args& a);
int cmd_showvminfo(Env& env, const Args& a);
int cmd_showmediuminfo(Env& env, const Args& a, bool hd_alias);
int cmd_internalcommands(Env& env, const Args& a);
int cmd_startvm(Env& env, const Args& a);
int cmd_controlvm(Env& env, const Args& a);
int cmd_snapshot(Env& env, const Args& a);
int cmd_debugvm(Env& env, const Args& a);

// Helpers shared by the handlers.

// "--opt value" and "--opt=value"; `i` is advanced past what was consumed.
bool option_value(const Args& a, size_t* i, const std::string& name, std::string* value);
bool on_off(const std::string& v, bool* out);

// Writes the machine's settings; on failure prints VirtualBox's file error
// and returns 1.
int save_settings(const Machine& m);
int registry_error(const Env& env);

// The session-lock failure of commands that need the machine exclusively.
int locked_error(const Machine& m, const std::string& file);
std::string os_type_description(const std::string& id);
bool os_type_known(const std::string& id);
bool version_before(const std::string& version, int major, int minor);
std::string bus_display(const std::string& bus);  // "IDE", "SATA", ...

}  // namespace standin

#endif  // TESTBED_VBOX_COMMANDS_H_
