// Injected faults of <home>/standin.conf applied to one invocation.
#ifndef TESTBED_VBOX_FAULTS_H_
#define TESTBED_VBOX_FAULTS_H_

#include <string>
#include <vector>

#include "testbed/vbox/env.h"

namespace standin {

// Consumes the first matching rule (under the home lock) and performs a delay
// at once (without the lock). True when a rule fired.
bool fire_fault(Env& env, const std::string& line, const std::vector<std::string>& args,
                FaultRule* fired);

// Prints what a fired rule stands for instead of the command; exit status.
int fault_exit(const FaultRule& f, const std::vector<std::string>& args);

// The failure block of a "code"/"after-code" rule; exit status 1.
int print_fault_code(const FaultRule& f, const std::vector<std::string>& args);

}  // namespace standin

#endif  // TESTBED_VBOX_FAULTS_H_
