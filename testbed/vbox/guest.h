// The guest program language of the stand-in VM and the guest's position in
// it, which saved states and snapshots record.
#ifndef TESTBED_VBOX_GUEST_H_
#define TESTBED_VBOX_GUEST_H_

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

constexpr char kGuestMagic[] = "#!vmguest";

struct Instruction {
    std::string op;
    std::vector<std::string> words;  // the fields after the op, split at blanks
    std::string text;                // everything after the op, unescaped
    int line = 0;
    size_t match = 0;  // repeat: index of its end; end: index of its repeat
};

struct GuestProgram {
    std::vector<Instruction> code;
};

// Parses a program; `error` names the first bad line. The magic line is
// optional here (the boot loader checks it).
bool parse_guest_program(const std::string& text, GuestProgram* prog, std::string* error);

// Where the guest is: the instruction, the part of a timed instruction already
// done, the remaining iterations of the open `repeat` blocks (innermost
// last), the last progress written and the guest's running time.
struct GuestPosition {
    size_t pc = 0;
    double partial = 0;
    std::vector<long long> loops;
    double progress = 0;
    double guest_time = 0;
    bool halted = false;
};

std::string format_position(const GuestPosition& p);
bool parse_position(const std::string& text, GuestPosition* p);

}  // namespace standin

#endif  // TESTBED_VBOX_GUEST_H_
