/*
 * Builds a table of VBoxManage commands against injected faults and checks how the client ends in
 * each cell. run_matrix first runs fault-free reference jobs and reads their replay files.
 * parse_replay splits these into runs and words, pattern_of turns a command into a glob, and
 * add_rows follows the phases of the job to give each glob a role. A row and a fault make a cell,
 * which run_cell plays in a sandbox of its own: fault_rules writes the rules, run_once runs the
 * client, and the outcome is compared with the expectation for that role, fault and scenario.
 */
#include "testbed/faults/matrix.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "testbed/faults/expectations.h"
#include "testbed/faults/pool.h"

namespace {

// Indexed by the value of FAULT, so the order must be that of the enum. The same strings are
// compared with --fault and shown in the tables.
const char* const kFaultNames[] = {"none",   "code", "lock",      "comfail", "rpc",
                                   "nocode", "hang", "code-once", "silent"};

// Indexed by the value of ROLE in the same way; a role added in the middle of the enum needs its
// name at the same place here.
const char* const kRoleNames[] = {"version",
                                  "system-properties",
                                  "host-info",
                                  "extpacks",
                                  "bridged",
                                  "is-registered",
                                  "disk-registered",
                                  "stale-media",
                                  "close-stale",
                                  "create-step",
                                  "create-ignored",
                                  "start",
                                  "start-saved",
                                  "poll",
                                  "cpu-cap",
                                  "net-limit",
                                  "pause",
                                  "resume",
                                  "link",
                                  "take",
                                  "snapshot-list",
                                  "snapshot-delete",
                                  "statistics",
                                  "exit-poweroff",
                                  "exit-snapshots",
                                  "exit-ignored",
                                  "exit-unregister",
                                  "quit-pause",
                                  "quit-take",
                                  "quit-resume",
                                  "quit-snapshot-list",
                                  "savestate",
                                  "restore",
                                  "unknown"};

// Splits a replay line (a shell command line) into its words.
std::vector<std::string> shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside double quotes the shell lets a backslash escape only these four characters.
            // So \$ gives $, while \n stays a backslash and an n.
            if (c == '\\' && i + 1 < text.size() && strchr("\"\\$`", text[i + 1])) {
                word += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Set by the quote itself, so that "" yields an empty word instead of vanishing. Empty
            // arguments matter later, when the pattern has to keep their two blanks.
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

bool is_hex(char c) {
    // isxdigit is undefined for negative values, which a plain char may have; hence the cast.
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_uuid(const std::string& w) {
    if (w.size() != 36) return false;
    for (size_t i = 0; i < w.size(); ++i) {
        // Dashes have to stand at exactly these four places of the 36 characters, and hexadecimal
        // digits everywhere else.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? w[i] != '-' : !is_hex(w[i])) return false;
    }
    return true;
}

int digits_in(const std::string& w) {
    int n = 0;
    for (char c : w) n += isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    return n;
}

// Replaces characters that are special in a glob, and the quote that would end the quoted pattern
// in a fault rule. The "?" still matches the character it replaces: "a[1]" becomes "a?1?".
std::string glob_safe(std::string w) {
    for (char& c : w) {
        if (strchr("*?[]\"\\", c)) c = '?';
    }
    return w;
}

// A word that differs between slots or runs becomes a wildcard. A path keeps
// its file name when that is the same in every slot (the job's media, the
// shared folders), so that commands on different media are different rows;
// a forwarding rule keeps its guest port, so that every forward is a row.
std::string generalise(const std::string& w) {
    if (w.empty()) return w;
    if (w.compare(0, 6, "kelpa_") == 0) {
        // True when only digits follow the prefix: "kelpa_1234" has 4 digits in 10 - 6 = 4 places
        // and becomes "kelpa_*". "kelpa_12ab" has only 2 and becomes "*".
        bool snapshot = w.size() > 6 && digits_in(w) == static_cast<int>(w.size()) - 6;
        return snapshot ? "kelpa_*" : "*";
    }
    size_t slash = w.rfind('/');
    if (slash != std::string::npos) {
        std::string name = w.substr(slash + 1);
        bool fixed = !name.empty() && name.find("kelpa_") == std::string::npos &&
                     digits_in(name) < 4 && name.find("XXXX") == std::string::npos;
        return fixed ? "*/" + glob_safe(name) : "*";
    }
    if (w.compare(0, 5, ",tcp,") == 0) {
        // ",tcp,ADDRESS,HOST_PORT,,GUEST_PORT": the host port may be chosen
        // at run time.
        size_t host = w.find(',', 5);
        // When the first comma is missing, npos is passed on, since npos + 1 would wrap to 0 and
        // search from the start. For ",tcp,A,5000,,80" the two commas are those around 5000, and
        // the result is ",tcp,A,*,,80".
        size_t guest = host == std::string::npos ? host : w.find(',', host + 1);
        if (guest != std::string::npos)
            return glob_safe(w.substr(0, host + 1)) + "*" + w.substr(guest);
    }
    // A number such as 2048 has four digits and becomes "*", while a short one such as 2 stays in
    // the pattern.
    if (is_uuid(w) || digits_in(w) >= 4) return "*";
    return glob_safe(w);
}

bool matches(const std::string& pattern, const std::string& line) {
    return fnmatch(pattern.c_str(), line.c_str(), 0) == 0;
}

bool has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// The same command can have a different role depending on when it is issued, so add_rows tracks
// the phase: start-up lasts through startvm, and the loop then lasts until a poweroff in jobs with
// a single run.
enum class PHASE { STARTUP, LOOP, EXIT };

// first_query: the first query of this medium (whether it is registered);
// a second one is the removal of stale registry entries.
ROLE startup_role(const std::string& line, bool first_query) {
    if (line == "--version") return ROLE::VERSION;
    if (has(line, "list systemproperties")) return ROLE::SYSTEM_PROPERTIES;
    if (has(line, "list hostinfo")) return ROLE::HOST_INFO;
    if (has(line, "list extpacks")) return ROLE::EXTPACKS;
    if (has(line, "list bridgedifs")) return ROLE::BRIDGED;
    if (line.compare(0, 10, "showvminfo") == 0) return ROLE::IS_REGISTERED;
    if (line.compare(0, 10, "showhdinfo") == 0) {
        return first_query ? ROLE::DISK_REGISTERED : ROLE::STALE_MEDIA;
    }
    if (line.compare(0, 11, "closemedium") == 0) return ROLE::CLOSE_STALE;
    if (line.compare(0, 8, "modifyvm") == 0) {
        static const char* const kIgnored[] = {"--description", "--usb ",  "--uart1",
                                               "--lpt1",        "--audio", "--clipboard",
                                               "--draganddrop"};
        for (const char* opt : kIgnored) {
            // The added blank lets "--usb " match at the end of the line too, while the blank in
            // the option keeps longer options that begin with --usb out.
            if (has(line + " ", opt)) return ROLE::CREATE_IGNORED;
        }
        return ROLE::CREATE_STEP;
    }
    static const char* const kSteps[] = {"createvm", "storagectl", "storageattach", "bandwidthctl",
                                         "sharedfolder"};
    for (const char* s : kSteps) {
        if (line.compare(0, strlen(s), s) == 0) return ROLE::CREATE_STEP;
    }
    if (line.compare(0, 7, "startvm") == 0) return ROLE::START;
    if (has(line, " restorecurrent")) return ROLE::RESTORE;
    return ROLE::UNKNOWN;
}

// The first match wins. When quitting is set, the commands that a quit shares with normal
// checkpoints get roles of their own, because the same failure may call for another end there.
ROLE loop_role(const std::string& line, bool quitting) {
    if (has(line, " cpuexecutioncap")) return ROLE::CPU_CAP;
    if (line.compare(0, 12, "bandwidthctl") == 0) return ROLE::NET_LIMIT;
    if (has(line, " setlinkstate1")) return ROLE::LINK;
    if (line.compare(0, 7, "debugvm") == 0) return ROLE::STATISTICS;
    if (has(line, " pause")) return quitting ? ROLE::QUIT_PAUSE : ROLE::PAUSE;
    if (has(line, " resume")) return quitting ? ROLE::QUIT_RESUME : ROLE::RESUME;
    if (has(line, " take ")) return quitting ? ROLE::QUIT_TAKE : ROLE::TAKE;
    if (has(line, " list")) return quitting ? ROLE::QUIT_SNAPSHOT_LIST : ROLE::SNAPSHOT_LIST;
    if (has(line, " delete ")) return quitting ? ROLE::UNKNOWN : ROLE::SNAPSHOT_DELETE;
    if (has(line, " savestate")) return ROLE::SAVESTATE;
    return ROLE::UNKNOWN;
}

// Whatever is not one of the known clean-up commands counts as ignored, not as unknown as in the
// other phases.
ROLE exit_role(const std::string& line) {
    if (has(line, " poweroff")) return ROLE::EXIT_POWEROFF;
    if (line.compare(0, 8, "snapshot") == 0) return ROLE::EXIT_SNAPSHOTS;
    if (line.compare(0, 12, "unregistervm") == 0) return ROLE::EXIT_UNREGISTER;
    return ROLE::EXIT_IGNORED;
}

// Rows of one scenario's reference replay: the first occurrence of every
// command pattern in each role.
void add_rows(SCENARIO scenario, const std::vector<REPLAY_LINE>& replay,
              std::set<std::string>* seen, std::vector<ROW>* rows) {
    for (int run = 1; run <= 2; ++run) {
        std::vector<std::string> lines;
        std::vector<std::vector<std::string>> words;
        for (const REPLAY_LINE& l : replay) {
            if (l.run != run) continue;
            lines.push_back(l.line);
            words.push_back(l.words);
        }
        PHASE phase = PHASE::STARTUP;
        // In a scenario with two runs, the first is the one that is made to quit.
        const bool quits = two_runs(scenario) && run == 1;
        std::set<std::string> queried_media;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            // Tested before the role is chosen, so that the poweroff itself already gets its exit
            // role. A poweroff in a two-run scenario does not start the exit phase.
            if (phase == PHASE::LOOP && !two_runs(scenario) && has(line, " poweroff")) {
                phase = PHASE::EXIT;
            }
            ROLE role = ROLE::UNKNOWN;
            if (phase == PHASE::STARTUP) {
                // insert() reports false for a pattern that is already in the set, which marks the
                // second query of the same medium. Other commands are cut off by the first
                // condition and never enter the set.
                bool first = line.compare(0, 10, "showhdinfo") != 0 ||
                             queried_media.insert(pattern_of(words[i])).second;
                role = startup_role(line, first);
            }
            if (phase == PHASE::LOOP) role = loop_role(line, quits);
            if (phase == PHASE::EXIT) role = exit_role(line);
            // The phase changes only after startvm has been given its role, so startvm still
            // counts as start-up and the next command is the first of the loop.
            if (line.compare(0, 7, "startvm") == 0) phase = PHASE::LOOP;
            // Run 2 of a two-run scenario adds only how it resumes: the
            // restore of the snapshot, or the start from the saved state.
            if (two_runs(scenario) && run == 2) {
                // Only the bridged job comes back from a saved state, so its second startvm is a
                // different case from a normal start.
                if (scenario == SCENARIO::BRIDGED && role == ROLE::START) role = ROLE::START_SAVED;
                if (role != ROLE::RESTORE && role != ROLE::START_SAVED) continue;
            }
            // The restart job's start-up is the full job's.
            if (scenario == SCENARIO::RESTART && run == 1 && phase == PHASE::STARTUP) continue;
            ROW row;
            row.scenario = scenario;
            row.run = run;
            row.pattern = pattern_of(words[i]);
            row.role = role;
            // The key joins role and pattern: a pause in the loop and one while quitting give two
            // rows though their pattern is the same. As the set is shared by all scenarios, a
            // later scenario adds only what earlier ones did not have.
            if (!seen->insert(std::string(role_name(role)) + "|" + row.pattern).second) continue;
            // Counts the earlier commands of this run that the pattern also matches, even if their
            // own pattern differs. With two of them, skip is 2 and the fault has to hit the third
            // match.
            for (size_t j = 0; j < i; ++j) row.skip += matches(row.pattern, lines[j]) ? 1 : 0;
            rows->push_back(row);
        }
        // Jobs with a single run have no second set of lines.
        if (!two_runs(scenario)) break;
    }
}

// The loop's state query is not traced; it is hit once the loop runs.
ROW poll_row() {
    ROW row;
    row.pattern = "showvminfo * --machinereadable";
    row.role = ROLE::POLL;
    // Start-up issues showvminfo too. Arming the rule only when this line appears keeps the fault
    // away from those earlier queries.
    row.marker = "Preference change detected";
    return row;
}

std::string fault_rules(const ROW& row, FAULT fault) {
    if (fault == FAULT::NONE) return "";
    std::string count = "*";
    // A hang, a failure meant to happen once and the poll use up their rule on one match; the
    // other faults hit every match from the chosen command on.
    if (fault == FAULT::HANG || fault == FAULT::CODE_ONCE || row.role == ROLE::POLL) count = "1";
    std::string action;
    switch (fault) {
        case FAULT::CODE:
        case FAULT::CODE_ONCE:
            action = "code 0x80004005";
            break;
        case FAULT::LOCK:
            action = "code 0x80BB0007";
            break;
        case FAULT::COMFAIL:
            action = "comfail";
            break;
        case FAULT::RPC:
            action = "rpc";
            break;
        case FAULT::NOCODE:
            action = "nocode The operation could not be completed";
            break;
        case FAULT::HANG:
            action = "delay 50";
            break;
        case FAULT::SILENT:
            action = "empty";
            break;
        // Already handled by the return at the top; the case is there so that the switch names
        // every fault.
        case FAULT::NONE:
            break;
    }
    std::string rules;
    if (row.skip > 0) {
        // A harmless rule takes up the matches before the chosen one, so it has to stand first.
        // With skip 2 it is "fault 2 ... delay 0", and the real fault begins at the third match.
        rules += "fault " + std::to_string(row.skip) + " \"" + row.pattern + "\" delay 0\n";
    }
    rules += "fault " + count + " \"" + row.pattern + "\" " + action + "\n";
    return rules;
}

// Starts a client run, arms the row's fault when its marker shows up in
// the log, and waits for the end.
OUTCOME run_once(SANDBOX& box, const std::vector<std::string>& options, const std::string& rules,
                 const std::string& marker, double deadline) {
    // Without a marker the rules have to be in place before the client starts, or the first
    // commands would get through.
    if (marker.empty() && !rules.empty()) box.write_faults(rules);
    CHILD child = box.start_client(options);
    double start = monotonic_now();
    if (!marker.empty()) {
        while (monotonic_now() - start < deadline) {
            // The log is polled every 50 ms and the rules are written once. If the marker does not
            // appear before the deadline, the run goes on without the fault.
            if (contains(box.read("stderr.txt"), marker)) {
                box.write_faults(rules);
                break;
            }
            sleep_for(0.05);
        }
    }
    double left = deadline - (monotonic_now() - start);
    // The time spent on the marker counts against the deadline, but at least 1 s is left so that
    // an end that is already there can still be collected.
    PROC_END end = box.wait(child, left > 1 ? left : 1);
    return observe(box, child, end);
}

// A job that ended in a temporary exit must go on to its end when the
// client runs it again with VirtualBox working.
std::string resume_after(SANDBOX& box, SCENARIO scenario, std::string* why) {
    box.clear_faults();
    CHILD child = box.start_client(resume_options(box, scenario));
    // The job from its checkpoint takes well under a minute.
    PROC_END end = box.wait(child, 180);
    OUTCOME o = observe(box, child, end);
    std::string text = describe(o) + ", VM " + describe_vm(o);
    // Asks for a finish with status 0 and the completion message, and then for a VM that is gone.
    // Only the first mismatch goes into *why.
    if (o.kind != END_KIND::FINISH || o.status != 0 || o.message != kCompletionMessage) {
        *why = "resume run did not complete the job: " + text;
    } else if (describe_vm(o) != "gone") {
        *why = "resume run left the VM " + describe_vm(o);
    }
    return text;
}

// Plays one cell from start to end. The sandbox belongs to this call, so cells can run side by
// side without seeing each other's faults or files.
CELL_RESULT run_cell(const BUILD_PATHS& paths, const ROW& row, FAULT fault, bool resume_check) {
    CELL_RESULT result;
    result.row = row;
    result.fault = fault;
    EXPECT expect = expectation(row.role, fault, row.scenario);
    result.expected = describe(expect);
    double start = monotonic_now();
    SANDBOX box(paths, "matrix");
    if (!box.ok()) {
        result.why = "cannot create a sandbox";
        return result;
    }
    prepare_job(box, row.scenario);
    std::string rules = fault_rules(row, fault);
    // The expectation may set a deadline of its own, otherwise the scenario's is used. It applies
    // to each run separately, so a row of run 2 may take up to twice as long.
    double deadline = expect.deadline > 0 ? expect.deadline : run_deadline(row.scenario);
    OUTCOME o;
    // A fault in run 2 needs a job that has already quit, so run 1 goes first without rules. If it
    // does not end in a temporary exit, the cell stops here and says so, which keeps that apart
    // from an effect of the fault.
    if (two_runs(row.scenario) && row.run == 2) {
        OUTCOME first = run_once(box, client_options(box, row.scenario, 1), "", "", deadline);
        if (first.kind != END_KIND::TEMPORARY) {
            result.outcome = "run 1: " + describe(first);
            result.why = std::string("run 1 of the ") + scenario_name(row.scenario) +
                         " scenario did not quit";
            return result;
        }
    }
    o = run_once(box, client_options(box, row.scenario, row.run), rules, row.marker, deadline);
    result.outcome = describe(o);
    result.vm = describe_vm(o);
    result.why = check(expect, o, box);
    // For run 1 of the restart scenario the resume run is its run 2.
    if (result.why.empty() && o.kind == END_KIND::TEMPORARY && expect.resumable && resume_check) {
        result.resumed = resume_after(box, row.scenario, &result.why);
    }
    // Setting the variable to any value prints the logs, but only those of failing cells.
    if (getenv("VMPILOT_FAULTS_SHOW_LOG") && !result.why.empty()) {
        fprintf(stderr, "---- log of %s x %s\n%s\n---- client\n%s\n", row.pattern.c_str(),
                fault_name(fault), o.log.c_str(), o.report.c_str());
    }
    result.pass = result.why.empty();
    result.seconds = monotonic_now() - start;
    return result;
}

// The representative subset run by CI: each line a role and a fault.
struct CI_CELL {
    ROLE role;
    FAULT fault;
    const char* pattern_part;  // picks one row of the role (empty: the first)
};

// run_matrix looks up each entry among the rows found in the reference runs. The text has to occur
// in the generalised pattern, so use an option such as "--memory" and not a value that becomes
// "*".
const CI_CELL kCiCells[] = {
    {ROLE::VERSION, FAULT::CODE, ""},
    {ROLE::CREATE_STEP, FAULT::CODE, "--memory"},
    {ROLE::CREATE_STEP, FAULT::CODE_ONCE, "--cpus"},
    {ROLE::CREATE_STEP, FAULT::LOCK, "--boot1"},
    {ROLE::CREATE_STEP, FAULT::RPC, "--type hdd"},
    {ROLE::CREATE_IGNORED, FAULT::NOCODE, "--usb"},
    {ROLE::CREATE_STEP, FAULT::NOCODE, "--type hdd"},
    {ROLE::START, FAULT::COMFAIL, ""},
    {ROLE::IS_REGISTERED, FAULT::HANG, ""},
    {ROLE::PAUSE, FAULT::LOCK, ""},
    {ROLE::TAKE, FAULT::CODE, ""},
    {ROLE::TAKE, FAULT::SILENT, ""},
    {ROLE::POLL, FAULT::CODE, ""},
    {ROLE::EXIT_UNREGISTER, FAULT::CODE, ""},
    {ROLE::SAVESTATE, FAULT::CODE, ""},
    {ROLE::RESTORE, FAULT::RPC, ""},
    {ROLE::BRIDGED, FAULT::NOCODE, ""},
    {ROLE::CREATE_STEP, FAULT::CODE, "--vrde"},
    {ROLE::START_SAVED, FAULT::LOCK, ""},
};

// The faults of the full matrix. NONE is left out, as the reference runs cover it; a new fault has
// to be added here or only the CI list can use it.
const FAULT kAllFaults[] = {FAULT::CODE,   FAULT::LOCK, FAULT::COMFAIL,   FAULT::RPC,
                            FAULT::NOCODE, FAULT::HANG, FAULT::CODE_ONCE, FAULT::SILENT};

}  // namespace

const char* fault_name(FAULT f) {
    return kFaultNames[static_cast<int>(f)];
}

// Leaves *f untouched when the name is unknown. The index found is the enum value, which again
// depends on the order of kFaultNames.
bool parse_fault(const std::string& name, FAULT* f) {
    for (int i = 0; i < static_cast<int>(sizeof kFaultNames / sizeof kFaultNames[0]); ++i) {
        if (name == kFaultNames[i]) {
            *f = static_cast<FAULT>(i);
            return true;
        }
    }
    return false;
}

const char* role_name(ROLE r) {
    return kRoleNames[static_cast<int>(r)];
}

std::vector<REPLAY_LINE> parse_replay(const std::string& replay) {
    std::vector<REPLAY_LINE> lines;
    int run = 0;
    for (const std::string& text : split_lines(replay)) {
        std::vector<std::string> words = shell_words(text);
        size_t first = 0;
        // Drops the program name and -q, so that a line begins with its sub-command; the role
        // functions compare from the first character.
        while (first < words.size() && (words[first] == "VBoxManage" || words[first] == "-q")) {
            first++;
        }
        // Blank lines and lines with nothing but the program name are no commands.
        if (first >= words.size()) continue;
        std::vector<std::string> args(words.begin() + static_cast<long>(first), words.end());
        std::string line;
        for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
        // Each client run begins by asking for the version, so this command marks the start of the
        // next run in a replay that covers several.
        if (line == "--version") run++;
        // Commands ahead of the first version query still count as run 1.
        lines.push_back({line, args, run < 1 ? 1 : run});
    }
    return lines;
}

std::string pattern_of(const std::vector<std::string>& words) {
    std::string pattern;
    for (size_t i = 0; i < words.size(); ++i) {
        // The first word is the sub-command and stays as it is, since the rows and roles are told
        // apart by it.
        std::string w = i == 0 ? words[i] : generalise(words[i]);
        if (w == "*" && pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, " *") == 0) {
            continue;  // "* *" matches what "*" matches
        }
        // Words are joined by one blank, as the stand-in joins them; an empty
        // argument thus leaves two blanks.
        pattern += (i ? " " : "") + w;
    }
    return pattern;
}

std::vector<CELL_RESULT> run_matrix(const MATRIX_OPTIONS& options) {
    BUILD_PATHS paths = build_paths(options.build_dir);
    std::vector<CELL_RESULT> results;

    // Reference runs: fault-free jobs whose replay files list the commands.
    const SCENARIO kScenarios[] = {SCENARIO::FULL_JOB, SCENARIO::RESTART, SCENARIO::OPTIONS,
                                   SCENARIO::BRIDGED};
    const size_t n = sizeof kScenarios / sizeof *kScenarios;
    std::vector<std::string> replays(n);
    std::vector<CELL_RESULT> references(n);
    // All reference jobs run at the same time, whatever --jobs says, and each one writes only to
    // its own index in both vectors.
    run_parallel(n, n, [&](size_t i) {
        SCENARIO s = kScenarios[i];
        CELL_RESULT& r = references[i];
        r.row.scenario = s;
        r.row.pattern = std::string("(reference: ") + scenario_name(s) + " job)";
        r.fault = FAULT::NONE;
        double start = monotonic_now();
        SANDBOX box(paths, "reference");
        prepare_job(box, s);
        // The restart job ends with the completion of its second run.
        EXPECT expect = expectation(ROLE::RESTORE, FAULT::NONE, s);
        r.expected = describe(expect);
        OUTCOME o = run_once(box, client_options(box, s, 1), "", "", run_deadline(s));
        // The second run starts only when the first one quit as planned. Otherwise the first
        // outcome itself is checked below and shows what went wrong.
        if (two_runs(s) && o.kind == END_KIND::TEMPORARY) {
            // For a reference the "resumed" column holds how run 1 ended, while the outcome is
            // that of run 2.
            r.resumed = describe(o);
            o = run_once(box, client_options(box, s, 2), "", "", run_deadline(s));
        }
        r.outcome = describe(o);
        r.vm = describe_vm(o);
        r.why = check(expect, o, box);
        r.pass = r.why.empty();
        r.seconds = monotonic_now() - start;
        // Read after the last run, so that it holds the commands of both.
        replays[i] = box.read("vbox_replay.txt");
        if (!r.pass && getenv("VMPILOT_FAULTS_SHOW_LOG")) {
            fprintf(stderr, "---- reference log\n%s\n", o.log.c_str());
        }
    });
    results.insert(results.end(), references.begin(), references.end());

    std::vector<ROW> rows;
    // Shared by all scenarios, so the order of kScenarios decides which one a common command
    // belongs to: the full job comes first and keeps it.
    std::set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
        add_rows(kScenarios[i], parse_replay(replays[i]), &seen, &rows);
        // Added by hand, and once only, because the replay does not show this query.
        if (kScenarios[i] == SCENARIO::FULL_JOB) rows.push_back(poll_row());
    }

    // Listing still needs the reference runs, as the rows come from them; only the fault cells are
    // left out.
    if (options.list_only) {
        for (const ROW& row : rows) {
            printf("%-8s run %d  %-18s skip %d  %s%s%s\n", scenario_name(row.scenario), row.run,
                   role_name(row.role), row.skip, row.pattern.c_str(),
                   row.marker.empty() ? "" : "  armed at: ", row.marker.c_str());
        }
        return results;
    }

    std::vector<std::pair<ROW, FAULT>> cells;
    if (options.ci) {
        for (const CI_CELL& c : kCiCells) {
            bool found = false;
            for (const ROW& row : rows) {
                // Takes the first row that fits, so that each CI entry gives a single cell even
                // when several commands share the role.
                if (row.role != c.role || !has(row.pattern, c.pattern_part)) continue;
                cells.push_back({row, c.fault});
                found = true;
                break;
            }
            // A command that the jobs no longer issue gets a result of its own with the reason, so
            // the CI subset cannot shrink unnoticed.
            if (!found) {
                CELL_RESULT missing;
                missing.row.role = c.role;
                missing.row.pattern = std::string("(no ") + role_name(c.role) + " command " +
                                      c.pattern_part + " in the reference replay)";
                missing.fault = c.fault;
                missing.why = "command not issued by the reference job";
                results.push_back(missing);
            }
        }
    } else {
        for (const ROW& row : rows) {
            if (!options.only_role.empty() && options.only_role != role_name(row.role)) continue;
            if (!options.only_scenario.empty() &&
                options.only_scenario != scenario_name(row.scenario)) {
                continue;
            }
            for (FAULT f : kAllFaults) {
                if (!options.only_fault.empty() && options.only_fault != fault_name(f)) continue;
                // A single failure says something new only where the command is tried again; for
                // other roles it would repeat the plain code fault.
                if (f == FAULT::CODE_ONCE && !retried_role(row.role)) continue;
                cells.push_back({row, f});
            }
        }
    }

    // Sized in advance as for the references, so that the table follows the order of the cells and
    // not the order in which they end.
    std::vector<CELL_RESULT> cell_results(cells.size());
    run_parallel(cells.size(), options.jobs, [&](size_t i) {
        cell_results[i] = run_cell(paths, cells[i].first, cells[i].second, options.resume_check);
        const CELL_RESULT& r = cell_results[i];
        fprintf(stderr, "[matrix] %-4s %s x %s -> %s (%.0f s)%s%s\n", r.pass ? "ok" : "FAIL",
                r.row.pattern.c_str(), fault_name(r.fault), r.outcome.c_str(), r.seconds,
                r.why.empty() ? "" : ": ", r.why.c_str());
    });
    results.insert(results.end(), cell_results.begin(), cell_results.end());
    return results;
}

std::string format_table(const std::vector<CELL_RESULT>& results) {
    std::string out =
        "| command | role | fault | outcome | VM after | expected | resumed | pass |\n"
        "|---|---|---|---|---|---|---|---|\n";
    int passed = 0;
    for (const CELL_RESULT& r : results) {
        std::string command = r.row.pattern;
        // Skip counts the matches before the chosen one, so skip 2 is shown as (#3).
        if (r.row.skip > 0) command += " (#" + std::to_string(r.row.skip + 1) + ")";
        // The tag tells rows of other scenarios apart, with the run number only where there are
        // two runs. Rows of the full job carry no tag.
        if (two_runs(r.row.scenario)) {
            command += std::string(" [") + scenario_name(r.row.scenario) + " run " +
                       std::to_string(r.row.run) + "]";
        } else if (r.row.scenario != SCENARIO::FULL_JOB) {
            command += std::string(" [") + scenario_name(r.row.scenario) + "]";
        }
        out += "| " + command + " | " + role_name(r.row.role) + " | " + fault_name(r.fault) +
               " | " + r.outcome + " | " + r.vm + " | " + r.expected + " | " +
               (r.resumed.empty() ? "-" : r.resumed) + " | " +
               (r.pass ? "pass" : "FAIL: " + r.why) + " |\n";
        passed += r.pass ? 1 : 0;
    }
    // The total covers the reference jobs and any CI entries without a command as well as the
    // fault cells.
    out +=
        "\n" + std::to_string(passed) + " of " + std::to_string(results.size()) + " cells passed\n";
    return out;
}
