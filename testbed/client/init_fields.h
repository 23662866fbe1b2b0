// Setting fields of a generated init data record by name.
#ifndef VMPILOT_TESTBED_CLIENT_INIT_FIELDS_H_
#define VMPILOT_TESTBED_CLIENT_INIT_FIELDS_H_

#include <string>

struct APP_INIT_DATA;

// The client's starting record: empty, with the defaults of its README,
// among them this host's processor flags as p_features.
void default_init_data(APP_INIT_DATA& aid);

// The flags of the first processor in a file laid out as /proc/cpuinfo
// ("flags\t\t: fpu vme ..."), separated by single blanks as written there;
// empty when there is no such line.
std::string host_cpu_flags(const std::string& cpuinfo_path);

// Sets the named field from text; false for an unknown name or a bad value.
bool set_init_field(APP_INIT_DATA& aid, const std::string& name, const std::string& value);

#endif  // VMPILOT_TESTBED_CLIENT_INIT_FIELDS_H_
