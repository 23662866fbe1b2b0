// Guest program parsing and the position record that saved states keep.
#include "testbed/vbox/guest.h"

#include <gtest/gtest.h>

#include "testbed/vbox/machine.h"
#include "testbed/vbox/run_state.h"

namespace standin {
namespace {

TEST(VboxGuestProgram, ParsesInstructionsAndMatchesBlocks) {
    GuestProgram p;
    std::string error;
    ASSERT_TRUE(
        parse_guest_program("#!vmguest\n# comment\n\nlog  hello\\tworld \\n\n"
                            "repeat 2\n  repeat 3\n    sleep 0.5\n  end\nend\n"
                            "complete shared/finished 1 0 all done\n",
                            &p, &error))
        << error;
    // The log, two repeats, the sleep, two ends and the complete; comments and blank lines yield
    // no instruction.
    ASSERT_EQ(p.code.size(), 7u);
    EXPECT_EQ(p.code[0].op, "log");
    // Both blanks after the op are dropped, but the one before the escaped newline stays, because
    // the line is trimmed before its escapes are expanded.
    EXPECT_EQ(p.code[0].text, "hello\tworld \n");
    EXPECT_EQ(p.code[1].match, 5u);  // outer repeat -> its end
    EXPECT_EQ(p.code[2].match, 4u);
    EXPECT_EQ(p.code[4].match, 2u);  // inner end -> its repeat
    EXPECT_EQ(p.code[6].words[0], "shared/finished");
    EXPECT_EQ(p.code[6].text, "all done");
    EXPECT_EQ(p.code[6].line, 10);
}

// A hostile guest's bytes: carriage return, escape, NUL and any other byte
// by its hexadecimal code; an incomplete or non-hexadecimal one stays text.
TEST(VboxGuestProgram, TextEscapesGiveAnyByte) {
    GuestProgram p;
    std::string error;
    ASSERT_TRUE(parse_guest_program("write shared/f a\\r\\x1b\\x00\\xFFz \\xZ1 \\x4\n", &p, &error))
        << error;
    ASSERT_EQ(p.code.size(), 1u);
    // The explicit length of 15 is needed because a string built from the bare literal would stop
    // at the NUL. The bad escapes count as four and three ordinary characters.
    EXPECT_EQ(p.code[0].text, std::string("a\r\x1b\0\xFFz \\xZ1 \\x4", 15));
}

// The whole message is compared, so any change to the parser's wording has to be made here too.
TEST(VboxGuestProgram, RejectsBadLinesWithTheirNumber) {
    // The rows reach the op lookup, the word count, the value checks and the block matching. The
    // unclosed repeat is noticed only at the end of the text, yet the error must name the line
    // where it was opened.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"sleep\n", "line 1: wrong number of arguments for 'sleep'"},
        {"log ok\nsleep soon\n", "line 2: sleep: expected seconds"},
        {"jump 3\n", "line 1: unknown instruction 'jump'"},
        {"end\n", "line 1: 'end' without 'repeat'"},
        {"repeat 2\nlog x\n", "line 1: 'repeat' without 'end'"},
        {"crash softly\n", "line 1: crash: expected aborted or guru"},
        {"net 10 -5\n", "line 1: net: expected two byte counts"},
        {"progress shared/p much\n", "line 1: progress: expected a fraction"},
        {"complete shared/f yes 0\n", "line 1: complete: expected two integers"},
        {"upload shared/u 99999999999\n", "line 1: upload: expected a size of at most 64 MiB"},
    };
    for (const Case& c : cases) {
        GuestProgram p;
        std::string error;
        EXPECT_FALSE(parse_guest_program(c.text, &p, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// The position travels inside a run state record, so this covers both the position text and its
// place in the larger format.
TEST(VboxGuestProgram, PositionRoundTrip) {
    GuestPosition p;
    p.pc = 7;
    // Fits in the six decimals that format_position writes, so the exact value can be expected
    // back.
    p.partial = 1.25;
    // Two open blocks, innermost last; the order must survive because it ties each count to its
    // repeat.
    p.loops = {3, 1};
    p.progress = 0.5;
    p.guest_time = 42.5;
    RunState r;
    r.position = p;
    r.tx_bytes = 1234;
    RunState back;
    ASSERT_TRUE(parse_run_state(format_run_state(r), &back));
    EXPECT_EQ(back.position.pc, 7u);
    EXPECT_DOUBLE_EQ(back.position.partial, 1.25);
    EXPECT_EQ(back.position.loops, (std::vector<long long>{3, 1}));
    EXPECT_DOUBLE_EQ(back.position.progress, 0.5);
    EXPECT_DOUBLE_EQ(back.tx_bytes, 1234);
    // The first two lack the required pc, the third is negative, the fourth fails at its second
    // loop count and the last is not a number.
    for (const char* bad : {"", "partial=1", "pc=-1", "pc=2 loops=1,x", "pc=x"}) {
        GuestPosition q;
        EXPECT_FALSE(parse_position(bad, &q)) << bad;
    }
}

TEST(VboxMachineSettings, RoundTripKeepsEveryPart) {
    Machine m;
    m.settings_file = "/slot/vm1/vm1.vbox";
    m.uuid = "3a1c5e2b-7f0d-4c1e-9a8b-2d4f6e8a0b1c";
    // Quotes, angle brackets and an ampersand would break the markup if they were written
    // unescaped.
    m.name = "vm \"1\" <&>";
    m.description = "line1\nline2";
    m.memory_mb = 2048;
    m.cable1 = false;
    m.controllers.push_back({"Hard Disk Controller", "sata", "IntelAHCI", 3, false, true});
    m.attachments.push_back({"Hard Disk Controller", 0, 0, "hdd", "/slot/disk.vdi", "u-1", ""});
    m.shared_folders.push_back({"shared", "/slot/shared", true, false, false});
    m.nat_rules.push_back({"tcp_5000_80", "tcp", "127.0.0.1", "", 5000, 80});
    // This is 2 to the power 40, which a 32-bit field would lose.
    m.bandwidth_groups.push_back({"vm1_net", "Network", 1099511627776ULL});
    m.vrde_properties["TCP/Ports"] = "5901";
    // The position contains a blank and equals signs, and must come back as one value.
    m.snapshots.push_back({"s-1", "kelpa_1", "", "", 1.5, true, "pc=3 loops=2"});
    m.current_snapshot = "s-1";
    m.state = "saved";
    m.state_file = "/slot/vm1/Snapshots/x.sav";
    Machine back;
    // Set beforehand because parse_machine is handed only the text and the machine to fill.
    back.settings_file = m.settings_file;
    ASSERT_TRUE(parse_machine(format_machine(m), &back));
    // Comparing the two texts covers whatever format_machine writes, but a field it left out would
    // go unnoticed, hence the direct checks that follow.
    EXPECT_EQ(format_machine(back), format_machine(m));
    EXPECT_EQ(back.name, m.name);
    EXPECT_EQ(back.description, "line1\nline2");
    EXPECT_EQ(back.bandwidth_groups[0].max_bytes, 1099511627776ULL);
    EXPECT_EQ(back.attachments[0].medium, "/slot/disk.vdi");
    EXPECT_FALSE(back.cable1);
    EXPECT_EQ(back.current()->position, "pc=3 loops=2");
    // Parent cycles and dangling parents from a damaged file end as roots.
    m.snapshots = {{"a", "a", "", "b", 0, false, ""},
                   {"b", "b", "", "a", 0, false, ""},
                   {"c", "c", "", "gone", 0, false, ""}};
    // None of the three snapshots has this id, so the reference must come back empty.
    m.current_snapshot = "zz";
    Machine cyclic;
    ASSERT_TRUE(parse_machine(format_machine(m), &cyclic));
    int roots = 0;
    for (const auto& s : cyclic.snapshots) roots += s.parent.empty() ? 1 : 0;
    // Snapshot c is a root because its parent does not exist, and the cycle between a and b must
    // be cut in at least one place. The test leaves open whether one or both of them become roots.
    EXPECT_GE(roots, 2);
    EXPECT_TRUE(cyclic.snapshots[2].parent.empty());
    EXPECT_TRUE(cyclic.current_snapshot.empty());
    Machine broken;
    // The opening tag is never closed, so parsing must fail instead of returning a partly filled
    // machine as valid.
    EXPECT_FALSE(parse_machine("<Machine name=\"x\" uuid=\"{u}\"\n", &broken));
}

}  // namespace
}  // namespace standin
