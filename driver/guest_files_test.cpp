/*
 * Checks the guest-file functions against real files: the fixture tests play the guest by writing,
 * linking, renaming and deleting entries under "shared", then look at what the functions return
 * and at what became of files outside that folder. The two parsers take plain text, so most of
 * their tests need no folder. Warnings are part of the contract and go to stderr, so tests that
 * judge them run the call inside capture_stderr and search what was printed. A TRIGGER_WATCH, a
 * GUEST_LISTING and the GUEST_NOTES in force carry state from call to call, so in tests that use
 * them the order of the steps matters.
 */
#include "driver/guest_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/capture_stderr.h"
#include "tests/support/files.h"
#include "tests/support/slot_dir_test.h"

namespace {

// Runs each test inside its own temporary slot with a "shared" folder.
class GuestFiles : public test_support::SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        // A fatal assertion returns from the function it stands in and no further, so a failure in
        // the base SetUp has to be asked for here. Without this, "shared" would be made in
        // whatever directory the process happens to be in.
        if (HasFatalFailure()) return;
        slot_ = dir_;
        // The path is relative, like nearly all the paths in these tests, so it counts on the base
        // class having made the slot the working directory.
        ASSERT_EQ(mkdir("shared", 0755), 0);
    }
    void write(const std::string& path, const std::string& text) {
        test_support::write_file(path, text);
    }
    std::string slot_;
};

// A trigger file read as the supervision loop reads it: looked at until it
// has settled (or is found absent), then its lines applied.
void read_trigger(const std::string& name, bool completion, int& value, bool& notice,
                  std::string& message) {
    // A new watch for each call, so a file that is there needs at least two looks: the first has
    // no earlier mark to compare with.
    TRIGGER_WATCH watch;
    std::string text;
    // There is no pause between looks. An untouched file with content is READY at the second look,
    // and one that stays empty is read after kTriggerSettleLooks, so the loop ends.
    while (look_at_trigger(watch, name, text) == TRIGGER_LOOK::SETTLING) {
    }
    // After ABSENT the text is empty and is parsed all the same, which is how a refused file comes
    // out as value 0 with an empty message.
    parse_trigger_text(text, completion, value, notice, message, guest_path(name));
}

TEST(TriggerText, CompletionStatusIsZeroOrOne) {
    // 7 and "old" are leftovers that must not survive the parse, since value and message are reset
    // before the text is read.
    int value = 7;
    bool notice = false;
    std::string message = "old";
    parse_trigger_text("5\n1\nDone\n", true, value, notice, message);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "Done\n");
    parse_trigger_text("0\n0\nline one\nline two", true, value, notice, message);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "line one\nline two");
}

TEST(TriggerText, TemporaryExitDelayAndMissingLines) {
    int value = 0;
    bool notice = true;  // keeps its value when line 2 is missing
    std::string message = "old";
    parse_trigger_text("600\n", false, value, notice, message);
    EXPECT_EQ(value, 600);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "");
    // No first line at all gives 0, not kDefaultTemporaryExitDelay: the default is for a delay
    // that is present but unusable.
    parse_trigger_text("", false, value, notice, message);
    EXPECT_EQ(value, 0);
}

TEST(TriggerText, LongLinesSplitLikeALineBuffer) {
    int value = 0;
    bool notice = false;
    std::string message;
    // A first line of 1030 digits: its first 1023 characters are line 1, the
    // rest is line 2.
    std::string text(1023, '0');
    text += "1234567\nmsg\n";
    parse_trigger_text(text, true, value, notice, message);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(notice);
    EXPECT_EQ(message, "msg\n");
}

// Exact comparison of doubles works here because the text and the literal round to the same value,
// and the clamped results are exactly 0 and 1.
TEST(ProgressTail, LastNumberClamped) {
    EXPECT_EQ(parse_progress_tail("0.25\n0.5\n"), 0.5);
    EXPECT_EQ(parse_progress_tail("0.25\n1.7\n"), 1);
    EXPECT_EQ(parse_progress_tail("done\n"), 0);
    EXPECT_EQ(parse_progress_tail("-3\n"), 0);
    EXPECT_EQ(parse_progress_tail("nan\n"), 0);
    // A last line that is no number does not hide the one before it; 0 is the answer when no line
    // gives a number, as with "done" above.
    EXPECT_EQ(parse_progress_tail("0.3\nfinishing\n"), 0.3);
}

TEST_F(GuestFiles, ProgressFileReadsOnlyTheLast32Bytes) {
    double fraction = -1;
    EXPECT_FALSE(read_progress_file("progress", fraction));
    // The file is 4 + 40 + 1 = 45 bytes, so its last 32 are 31 x's and the line end, and the 0.9
    // lies outside them. The call still returns true, because the file could be opened; the
    // fraction is 0 for want of a number.
    write("shared/progress", "0.9\n" + std::string(40, 'x') + "\n");
    ASSERT_TRUE(read_progress_file("progress", fraction));
    EXPECT_EQ(fraction, 0);
    // At 13 bytes this file is shorter than the tail and is read whole.
    write("shared/progress", "0.1\n0.2\n0.75\n");
    ASSERT_TRUE(read_progress_file("progress", fraction));
    EXPECT_EQ(fraction, 0.75);
}

TEST_F(GuestFiles, SymbolicLinksAreRefused) {
    write("secret", "7\n1\nfrom outside the shared folder\n");
    // A relative link target is resolved from the folder that holds the link, so "../secret" is
    // the file just written in the slot.
    ASSERT_EQ(symlink("../secret", "shared/finished"), 0);
    ASSERT_EQ(symlink("../secret", "shared/progress"), 0);
    ASSERT_EQ(symlink("/nonexistent", "shared/dangling"), 0);
    EXPECT_FALSE(guest_file_present("finished"));
    EXPECT_FALSE(guest_file_present("dangling"));
    EXPECT_FALSE(open_guest_file("finished").valid());
    std::string text = "x";
    TRIGGER_WATCH watch;
    EXPECT_EQ(look_at_trigger(watch, "finished", text), TRIGGER_LOOK::ABSENT);
    EXPECT_EQ(text, "");
    // Following the link would give status 1, a notice and the secret's message, so 0, false and
    // "" together show that none of it was read.
    int code = 9;
    bool notice = false;
    std::string message;
    read_trigger("finished", true, code, notice, message);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "");
    double fraction = 0;
    EXPECT_FALSE(read_progress_file("progress", fraction));
}

TEST_F(GuestFiles, OnlyRegularFilesArePresent) {
    // An empty name would otherwise lead to "shared/", the folder itself.
    EXPECT_FALSE(guest_file_present(""));
    EXPECT_FALSE(guest_file_present("missing"));
    ASSERT_EQ(mkdir("shared/dir", 0755), 0);
    EXPECT_FALSE(guest_file_present("dir"));
    ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);
    EXPECT_FALSE(guest_file_present("fifo"));
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so a blocking open would hang the test rather than fail it.
    EXPECT_FALSE(open_guest_file("fifo").valid());  // must not block
    write("shared/real", "1\n0\nbye\n");
    EXPECT_TRUE(guest_file_present("real"));
    // Both start as the opposite of what the file says, so a parse that left them alone would
    // show.
    int code = 0;
    bool notice = true;
    std::string message;
    read_trigger("real", true, code, notice, message);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "bye\n");
}

TEST_F(GuestFiles, ReadRefusesFilesAboveTheLimit) {
    write("shared/big", std::string(5000, 'a'));
    std::string text;
    bool too_long = false;
    UNIQUE_FD fd = open_guest_file("big");
    ASSERT_TRUE(fd.valid());
    // A file over the limit is not a read error: the call returns true with the first 4096 bytes
    // and reports the rest through too_long.
    EXPECT_TRUE(read_descriptor(fd.get(), text, 4096, too_long));
    EXPECT_TRUE(too_long);
    EXPECT_EQ(text.size(), 4096u);
    // A new descriptor starts at the beginning of the file whatever the first read did to the
    // other one. The limit now equals the size, which is not too long, and too_long must go back
    // from true to false.
    UNIQUE_FD again = open_guest_file("big");
    EXPECT_TRUE(read_descriptor(again.get(), text, 5000, too_long));
    EXPECT_FALSE(too_long);
    EXPECT_EQ(text.size(), 5000u);
}

TEST_F(GuestFiles, HugeTriggerFileKeepsItsFirstLines) {
    write("shared/finished", "1\n1\n" + std::string(3 << 20, 'x'));
    int code = 0;
    bool notice = false;
    std::string message;
    std::string log = test_support::capture_stderr(
        [&] { read_trigger("finished", true, code, notice, message); });
    EXPECT_TRUE(test_support::Contains(log, "larger than 1 MiB")) << log;
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(notice);
    // The limit counts the whole file, so the two lines "1\n1\n" take 4 of the 1048576 bytes and
    // the message gets the other 1048572.
    EXPECT_EQ(message.size(), (1u << 20) - 4);
    write("shared/tmpexit", "600\n0\n" + std::string(3 << 20, 'y'));
    int delay = 0;
    test_support::capture_stderr([&] { read_trigger("tmpexit", false, delay, notice, message); });
    EXPECT_EQ(delay, 600);
}

}  // namespace

namespace {

TEST_F(GuestFiles, NoLinkOnTheWayIsFollowed) {
    ASSERT_EQ(mkdir("outside", 0755), 0);
    write("outside/progress", "0.9\n");
    write("outside/trickle", "secret");
    ASSERT_EQ(symlink("../outside", "shared/sub"), 0);
    double fraction = 0;
    // Here the last component is a regular file and the link is the folder before it, so checking
    // the final name alone would let this through.
    EXPECT_FALSE(read_progress_file("sub/progress", fraction));
    EXPECT_FALSE(guest_file_present("sub/trickle"));
    EXPECT_FALSE(delete_guest_file("sub/trickle"));
    // No link is involved in this path; ".." by itself leads out of the folder and is refused as
    // well.
    EXPECT_FALSE(guest_file_present("../outside/trickle"));
    EXPECT_FALSE(delete_guest_file("../outside/trickle"));
    struct stat info;
    // The file still being there shows that neither delete reached it, beyond their having
    // returned false.
    EXPECT_EQ(stat("outside/trickle", &info), 0);

    // A real folder on the way is fine.
    ASSERT_EQ(mkdir("shared/out", 0755), 0);
    write("shared/out/progress", "0.4\n");
    ASSERT_TRUE(read_progress_file("out/progress", fraction));
    EXPECT_EQ(fraction, 0.4);
    EXPECT_TRUE(delete_guest_file("out/progress"));
    EXPECT_FALSE(guest_file_present("out/progress"));
}

TEST_F(GuestFiles, DeletingALinkLeavesItsTarget) {
    write("target", "keep");
    ASSERT_EQ(symlink("../target", "shared/link"), 0);
    EXPECT_TRUE(delete_guest_file("link"));
    struct stat info;
    // lstat looks at the entry itself, so its failure means the link is gone; stat would also fail
    // on a link left behind with its target missing.
    EXPECT_NE(lstat("shared/link", &info), 0);
    EXPECT_EQ(stat("target", &info), 0);
}

}  // namespace

namespace {

TEST_F(GuestFiles, CopyIntoTheFolderNeverWritesThroughALink) {
    write("input.dat", "input");
    EXPECT_EQ(copy_into_guest_folder("input.dat", "input.dat"), GUEST_COPY::COPIED);
    std::ifstream copied("shared/input.dat");
    std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "input");
    EXPECT_EQ(copy_into_guest_folder("input.dat", "input.dat"), GUEST_COPY::ALREADY_THERE);

    // A dangling link planted by the guest must not create its target.
    std::string target = slot_ + "/pwned";
    // The target does not exist yet, which is the telling case: a plain creating open follows such
    // a link and makes the file at its far end.
    ASSERT_EQ(symlink(target.c_str(), "shared/second.dat"), 0);
    EXPECT_EQ(copy_into_guest_folder("input.dat", "second.dat"), GUEST_COPY::FAILED);
    struct stat info;
    EXPECT_NE(stat(target.c_str(), &info), 0);

    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(symlink("../elsewhere", "shared/sub"), 0);
    EXPECT_EQ(copy_into_guest_folder("input.dat", "sub/third.dat"), GUEST_COPY::FAILED);
    EXPECT_NE(stat("elsewhere/third.dat", &info), 0);
    EXPECT_EQ(copy_into_guest_folder("missing.dat", "missing.dat"), GUEST_COPY::FAILED);
    // A missing source must not leave an empty file behind, since the next call would take it for
    // ALREADY_THERE.
    EXPECT_NE(lstat("shared/missing.dat", &info), 0);
}

}  // namespace

namespace {

using test_support::Contains;

// What one look at a trigger file gives: the outcome, the text when READY,
// and a line the look logged ("" = none expected).
struct LOOK {
    TRIGGER_LOOK look;
    std::string text;
    const char* log;
};

// One row of the table below: looks gives both the expected outcomes and how many looks are made,
// and before_look gets the index of the coming look, counted from 0.
struct TRIGGER_CASE {
    const char* name;
    std::function<void(int look)> before_look;  // what the guest does before each look
    std::vector<LOOK> looks;
};

// A free function because the lambdas in the table do not capture the fixture and so cannot call
// its write. It returns void, as ASSERT_TRUE requires.
void write_file(const std::string& path, const std::string& text) {
    ASSERT_TRUE(test_support::write_file(path, text));
}

// Replaces the file as a new one (a new inode), the way an atomic write does.
void replace_file(const std::string& path, const std::string& text) {
    write_file(path + ".new", text);
    // Both files exist until the rename, so the new one cannot have been given the old one's inode
    // number.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// Opening with app creates a missing file, which the growing case relies on at look 0. The stream
// closes on return, so the look that follows sees the new size.
void append_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

TEST_F(GuestFiles, TriggerFileIsReadOnceItHasSettled) {
    const std::string huge = "1\n1\n" + std::string(3 << 20, 'x');
    const LOOK settling{TRIGGER_LOOK::SETTLING, "", ""};
    const LOOK absent{TRIGGER_LOOK::ABSENT, "", ""};
    // Ten looks settle and the eleventh reads, because the count runs from the look that first saw
    // the file. The growing file gets "0\n" before look 0 and one x before each later look, so at
    // look 10 it is read with ten x's.
    const TRIGGER_CASE cases[] = {
        {"a finished file is read at the second look",
         [](int look) {
             if (look == 0) write_file("shared/t", "1\n0\ndone\n");
         },
         {settling, {TRIGGER_LOOK::READY, "1\n0\ndone\n", ""}}},
        {"an empty file filled three looks later gives what was filled in",
         [](int look) {
             if (look == 0) write_file("shared/t", "");
             // The fill comes just before the fourth look, which finds a new size and so still
             // settles; the fifth finds nothing changed and reads.
             if (look == 3) append_file("shared/t", "1\n1\nthe message\n");
         },
         {settling,
          settling,
          settling,
          settling,
          {TRIGGER_LOOK::READY, "1\n1\nthe message\n", ""}}},
        {"an empty file is read as empty after ten seconds",
         [](int look) {
             if (look == 0) write_file("shared/t", "");
         },
         {settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          {TRIGGER_LOOK::READY, "",
           "WARNING: 'shared/t' written by the guest is still empty after 10 seconds; reading it "
           "as empty."}}},
        {"a file that keeps growing is read as it is after ten seconds",
         [](int look) { append_file("shared/t", look == 0 ? "0\n" : "x"); },
         {settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          settling,
          {TRIGGER_LOOK::READY, "0\nxxxxxxxxxx",
           "WARNING: 'shared/t' written by the guest is still changing after 10 seconds; reading "
           "it as it is now."}}},
        {"a file replaced by another of the same size waits again",
         [](int look) {
             // Both versions are 2 bytes long, so size cannot tell them apart; the new inode makes
             // look 1 settle again, and look 2 reads the second version.
             if (look < 2) replace_file("shared/t", look == 0 ? "0\n" : "1\n");
         },
         {settling, settling, {TRIGGER_LOOK::READY, "1\n", ""}}},
        {"a file larger than 1 MiB gives its first 1 MiB",
         [&huge](int look) {
             if (look == 0) write_file("shared/t", huge);
         },
         {settling,
          {TRIGGER_LOOK::READY, huge.substr(0, 1 << 20),
           "WARNING: 'shared/t' written by the guest is larger than 1 MiB; only its first 1 MiB "
           "is read."}}},
        {"a link to a file outside the folder is absent",
         [](int look) {
             if (look == 0) {
                 write_file("outside", "1\n1\nsecret\n");
                 ASSERT_EQ(symlink("../outside", "shared/t"), 0);
             }
         },
         {absent, absent}},
        {"a regular file flipped to a link is absent again",
         [](int look) {
             if (look == 0) write_file("shared/t", "0\n");
             // By now the watch holds the mark of a regular file, and that must not help the link
             // that takes its name.
             if (look == 1) {
                 write_file("outside", "1\n1\nsecret\n");
                 ASSERT_EQ(unlink("shared/t"), 0);
                 ASSERT_EQ(symlink("../outside", "shared/t"), 0);
             }
         },
         {settling, absent, absent}},
        {"a FIFO is absent and never blocks",
         [](int look) {
             if (look == 0) {
                 ASSERT_EQ(mkfifo("shared/t", 0644), 0);
             }
         },
         {absent, absent}},
        {"a directory is absent",
         [](int look) {
             if (look == 0) {
                 ASSERT_EQ(mkdir("shared/t", 0755), 0);
             }
         },
         {absent, absent}},
    };
    for (const TRIGGER_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases all use the name "t", so each needs its own watch; a mark left from the case
        // before would be compared with an unrelated file.
        TRIGGER_WATCH watch;
        for (size_t i = 0; i < c.looks.size(); i++) {
            SCOPED_TRACE(i);
            c.before_look(static_cast<int>(i));
            // The expected text is empty for SETTLING and ABSENT too, so a look has to clear what
            // the caller passed in.
            std::string text = "stale";
            TRIGGER_LOOK look = TRIGGER_LOOK::ABSENT;
            std::string log =
                test_support::capture_stderr([&] { look = look_at_trigger(watch, "t", text); });
            EXPECT_EQ(look, c.looks[i].look);
            EXPECT_EQ(text.size(), c.looks[i].text.size());
            // Compared as a truth value so that a mismatch does not print up to 1 MiB of text; the
            // size check above gives the useful hint.
            EXPECT_TRUE(text == c.looks[i].text);
            if (*c.looks[i].log) {
                EXPECT_TRUE(Contains(log, c.looks[i].log));
            } else {
                // This searches for the words the three trigger warnings share instead of asking
                // for an empty log, because refusing a link logs a line of its own.
                EXPECT_EQ(log.find("written by the guest is"), std::string::npos) << log;
            }
        }
        // The next case starts without either name. -r is needed for the directory case, and -f
        // accepts that most cases make no "outside".
        ASSERT_EQ(system("rm -rf shared/t outside"), 0);
    }
}

struct NUMBER_CASE {
    const char* text;
    bool completion;
    int value;
    bool notice;
    const char* log;  // "" = nothing logged
};

TEST(GuestNumbers, EveryNumberIsCheckedAndABadOneLogged) {
    const NUMBER_CASE cases[] = {
        // Temporary-exit delays: whole seconds from 0 to 2147483647.
        {"600\n", false, 600, false, ""},
        {"0\n", false, 0, false, ""},
        {"2147483647\n", false, 2147483647, false, ""},
        {"600 seconds\n", false, 600, false, ""},  // read as atoi reads it
        {"99999999999\n", false, 86400, false,
         "WARNING: The delay '99999999999' in 'shared/t' is not a number of seconds from 0 to "
         "2147483647; using 86400."},
        {"2147483648\n", false, 86400, false, "The delay '2147483648'"},
        {"-5\n", false, 86400, false, "The delay '-5'"},
        {"soon\n1\nlater\n", false, 86400, true, "The delay 'soon'"},
        {"\n1\n", false, 0, true, ""},  // a blank line is a missing one
        // Completion statuses: 0 is success, any other integer failure.
        {"0\n", true, 0, false, ""},
        {"00\n", true, 0, false, ""},
        {"4294967296\n", true, 1, false, ""},  // wrapped to 0 by a 32-bit read
        {"-1\n", true, 1, false, ""},
        {"done\n", true, 1, false,
         "WARNING: The status 'done' in 'shared/t' is not an integer; the job ends as failed "
         "(status 1)."},
        // Notice flags.
        {"0\n4294967296\n", true, 0, true, ""},
        {"0\nyes\n", true, 0, false,
         "WARNING: The notice flag 'yes' in 'shared/t' is not an integer; no notice."},
    };
    for (const NUMBER_CASE& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -7, so a value that was never set cannot pass.
        int value = -7;
        bool notice = false;
        std::string message;
        std::string log = test_support::capture_stderr(
            [&] { parse_trigger_text(c.text, c.completion, value, notice, message, "shared/t"); });
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(notice, c.notice);
        if (*c.log) {
            EXPECT_TRUE(Contains(log, c.log));
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(GuestNumbers, ProgressThatIsNotAFiniteFractionIsLoggedOnce) {
    // 1e999 is too large for a double and reads as infinity, so it is skipped and the 0.2 before
    // it counts. -3 and 1.7 are finite, so they are clamped instead, even though each is logged
    // too.
    struct Case {
        const char* tail;
        double fraction;
        const char* log;
    } cases[] = {
        {"0.5\nnan\n", 0.5,
         "WARNING: The progress 'nan' in 'shared/p1' is not a number; it is "
         "skipped."},
        {"inf\n", 0, "The progress 'inf' in 'shared/p2' is not a number"},
        {"0.2\n1e999\n", 0.2, "The progress '1e999' in 'shared/p3' is not a number"},
        {"-3\n", 0, "WARNING: The progress '-3' in 'shared/p4' is outside 0 to 1; it is clamped."},
        {"1.7\n", 1, "The progress '1.7' in 'shared/p5' is outside 0 to 1"},
        {"0.75\n", 0.75, ""},
    };
    // It must outlive both calls in each round: with no notes in force the second call would log
    // the problem again.
    GUEST_NOTES notes;  // the run's
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // Problems are remembered by path, so each row gets its own. The number follows the row
        // order and appears in the expected logs, so a row put in between shifts the names of
        // those after it.
        std::string path = "shared/p" + std::to_string(++n);
        double fraction = -1;
        std::string log =
            test_support::capture_stderr([&] { fraction = parse_progress_tail(c.tail, path); });
        EXPECT_EQ(fraction, c.fraction);
        if (*c.log) {
            EXPECT_TRUE(Contains(log, c.log));
        } else {
            EXPECT_EQ(log, "");
        }
        // The guest rewrites the file every second: the same problem is not
        // logged again.
        log = test_support::capture_stderr([&] { parse_progress_tail(c.tail, path); });
        EXPECT_EQ(log, "");
    }
}

// What one run noted is not carried into the next: a new owner logs the same
// problem again, and the refusal of a link likewise.
TEST_F(GuestFiles, ProblemsAreLoggedOncePerOwnerOfTheNotes) {
    ASSERT_EQ(symlink("../secret", "shared/finished"), 0);
    // The two file calls are different functions that meet the same link, so a count of one
    // refusal shows that they share what was noted.
    auto problems = [] {
        return test_support::capture_stderr([] {
            parse_progress_tail("nan\n", "shared/progress");
            parse_progress_tail("nan\n", "shared/progress");
            guest_file_present("finished");
            open_guest_file("finished");
        });
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Built and destroyed within each round, so the second run starts with nothing noted and
        // has to log both problems afresh.
        GUEST_NOTES notes;
        std::string log = problems();
        EXPECT_EQ(test_support::count_of(log, "The progress 'nan' in 'shared/progress'"), 1) << log;
        EXPECT_EQ(test_support::count_of(log, "WARNING: Ignoring '"), 1) << log;
    }
    // Nobody keeps the notes: every problem is logged.
    std::string log = problems();
    EXPECT_EQ(test_support::count_of(log, "The progress 'nan' in 'shared/progress'"), 2) << log;
    EXPECT_EQ(test_support::count_of(log, "WARNING: Ignoring '"), 2) << log;
}

TEST_F(GuestFiles, HandOverGivesExactlyTheFileThatWasChecked) {
    write("secret", "host only\n");
    // The project's link from the slot into the shared folder.
    ASSERT_EQ(symlink("shared/up.dat", "up.dat"), 0);
    write("shared/up.dat", "guest bytes\n");
    // From here the descriptor stands for this file whatever happens to its name, which is what
    // lets the hand-over ignore the swap below.
    UNIQUE_FD fd = open_guest_file("up.dat");
    ASSERT_TRUE(fd.valid());
    // The guest swaps its file for a link to a host file after the check.
    ASSERT_EQ(unlink("shared/up.dat"), 0);
    ASSERT_EQ(symlink("../secret", "shared/up.dat"), 0);
    ASSERT_TRUE(hand_over_guest_file(fd.get(), "up.dat"));
    struct stat info {};
    // stat would follow a link left at up.dat and report a regular file either way; lstat shows
    // that the entry itself was replaced.
    ASSERT_EQ(lstat("up.dat", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(test_support::read_file("up.dat"), "guest bytes\n");
    EXPECT_EQ(test_support::read_file("secret"), "host only\n");

    // A file the guest has already deleted cannot be linked: it is copied.
    write("shared/gone.dat", "copied bytes\n");
    UNIQUE_FD gone = open_guest_file("gone.dat");
    ASSERT_TRUE(gone.valid());
    ASSERT_EQ(unlink("shared/gone.dat"), 0);
    ASSERT_EQ(symlink("secret", "gone.dat"), 0);  // replaced, not written through
    // The link count is 0 by now, but the open descriptor keeps the content readable until it is
    // closed.
    ASSERT_TRUE(hand_over_guest_file(gone.get(), "gone.dat"));
    EXPECT_EQ(test_support::read_file("gone.dat"), "copied bytes\n");
    EXPECT_EQ(test_support::read_file("secret"), "host only\n");
    EXPECT_FALSE(test_support::file_exists(".vmpilot-hand-over.tmp"));

    // A directory in the way: nothing is handed over and nothing is left.
    ASSERT_EQ(mkdir("dir.dat", 0755), 0);
    EXPECT_FALSE(hand_over_guest_file(gone.get(), "dir.dat"));
    EXPECT_FALSE(test_support::file_exists(".vmpilot-hand-over.tmp"));
}

// The shared folder's listing: a name not in it is absent without a look at
// the file; a name that appears is looked at from the next refresh on, also
// within moments of the previous one; names below a folder and names the
// listing cannot judge are always looked at.
TEST_F(GuestFiles, ListingTellsAbsentTriggersAndSeesNewOnes) {
    GUEST_LISTING listing;
    EXPECT_TRUE(listing.refresh());
    TRIGGER_WATCH watch;
    std::string text;
    EXPECT_FALSE(listing.may_hold("finished"));
    EXPECT_EQ(look_at_listed_trigger(listing, watch, "finished", text), TRIGGER_LOOK::ABSENT);
    write("shared/finished", "0\n");
    EXPECT_FALSE(listing.may_hold("finished")) << "not refreshed yet";
    // The write came right after the first read, so the folder's time stamp may not have moved
    // visibly; a change that recent makes refresh read the folder again.
    EXPECT_TRUE(listing.refresh());
    EXPECT_TRUE(listing.may_hold("finished"));
    EXPECT_EQ(look_at_listed_trigger(listing, watch, "finished", text), TRIGGER_LOOK::SETTLING);
    // The listing decides just whether to look at all; settling still takes two looks with the
    // same watch.
    EXPECT_EQ(look_at_listed_trigger(listing, watch, "finished", text), TRIGGER_LOOK::READY);
    EXPECT_EQ(text, "0\n");
    ASSERT_EQ(unlink("shared/finished"), 0);
    listing.refresh();
    EXPECT_FALSE(listing.may_hold("finished"));
    EXPECT_EQ(look_at_listed_trigger(listing, watch, "finished", text), TRIGGER_LOOK::ABSENT);
    EXPECT_FALSE(watch.seen) << "an absent file resets its watch";

    ASSERT_EQ(mkdir("shared/out", 0755), 0);
    write("shared/out/done", "1\n");
    listing.refresh();
    // Only "out" is looked up, so this would be true for any name below that folder; "other/done"
    // fails on its first component.
    EXPECT_TRUE(listing.may_hold("out/done"));
    EXPECT_TRUE(listing.may_hold("./finished")) << "left to the full look";
    EXPECT_FALSE(listing.may_hold("other/done"));

    // Without a readable folder every name may be there.
    ASSERT_EQ(rename("shared", "shared.away"), 0);
    // The folder is now reached through a link, which is not read. What the listing knew before is
    // not used either: "finished" was absent a moment ago and may now be present, leaving the
    // answer to the full look.
    ASSERT_EQ(symlink("shared.away", "shared"), 0);
    listing.refresh();
    EXPECT_TRUE(listing.may_hold("finished"));
}

// A refresh tells whether the listing may have changed: an unchanged folder
// (last changed well before the listing was read) costs one status call.
TEST_F(GuestFiles, RefreshTellsWhenTheListingStandsAsItWas) {
    const struct timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
    // This has to come before the first refresh. SetUp made the folder moments ago, and with that
    // fresh a time the second refresh would read it again and return true.
    ASSERT_EQ(utimensat(AT_FDCWD, "shared", past, 0), 0);
    GUEST_LISTING listing;
    EXPECT_TRUE(listing.refresh());
    EXPECT_FALSE(listing.refresh());
    // Creating an entry sets the folder's modification time to now, which is what refresh notices;
    // rewriting a file already there would leave the folder's time alone.
    write("shared/finished", "0\n");
    EXPECT_TRUE(listing.refresh());
    EXPECT_TRUE(listing.may_hold("finished"));
}

}  // namespace
