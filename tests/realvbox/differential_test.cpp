// The same VBoxManage command sequences through the VirtualBox stand-in and
// the real VirtualBox: for every step the exit status, the result code the
// runner takes from the output and every value vmpilot's readers take from
// it must agree. Paths differ only by the slot directory, which each side
// has its own of.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/realvbox/realvbox_support.h"
#include "vm/vbox_output.h"

namespace {

using realvbox::ENTRY;

// What vmpilot reads from one answer.
using READING = std::map<std::string, std::string>;

// Selects which of vmpilot's parsers read_answer applies to a step's output. NONE still compares
// something: exit status, result code, error line and warning are recorded for each reader before
// the switch.
enum class READER {
    NONE,
    VERSION,     // parse_version_output
    HOSTINFO,    // check_hostinfo
    EXTPACKS,    // extpack_listed
    SYSPROPS,    // value_after_label "Default Guest Additions ISO:"
    BRIDGEDIFS,  // value_after_label "Name:"
    VMINFO,      // parse_vm_state, vm_state_flags, showvminfo_lists_name
    HDINFO,      // showhdinfo_shows_known_disk, showhdinfo_holder_uuid
    SNAPSHOTS,   // snapshot_uuids_to_delete, current_snapshot
    TAKE,        // taken_snapshot_uuid
    RESTORE,     // reports_refusal, and restore_snapshot's test for no snapshot
};

// One command of a sequence, written once as a template. Each side expands it with its own values
// just before running it, so a placeholder sees what earlier steps stored.
struct STEP {
    // $S: the slot directory, $V: the machine, $SNAP: a snapshot UUID,
    // $HD: the UUID of the slot's disk as the last HDINFO step read it.
    // "#remove PATH" removes PATH (a folder) behind VirtualBox's back.
    std::string args;
    // Not looked at for a "#remove" step, which produces no output to read.
    READER reader;
};

std::string yes_no(bool value) {
    return value ? "yes" : "no";
}

// Turns one answer into named text values that can be compared key by key. Which keys are set
// depends on the reader alone, not on the output: a parser that finds nothing still leaves "no",
// "(none)" or an empty text. differences() relies on this, since it walks the keys of one side
// only; a new case must set its keys unconditionally too.
READING read_answer(READER reader, const std::string& out, int status) {
    READING r;
    r["exit status"] = std::to_string(status);
    // Kept apart from the exit status because the two can disagree: a refusal may end with status
    // 1 and carry no result code in its text.
    r["result code"] = std::to_string(vboxmanage::result_code_of(out));
    r["VBoxManage: error: line"] = yes_no(out.find("VBoxManage: error:") != std::string::npos);
    // Both spellings are needed, as the search is case-sensitive and VBoxManage's own "VBoxManage:
    // warning:" lines use the small letter.
    r["warning"] = yes_no(out.find("Warning:") != std::string::npos ||
                          out.find("warning:") != std::string::npos);
    switch (reader) {
        case READER::NONE:
            break;
        case READER::VERSION: {
            std::string version, display;
            vboxmanage::parse_version_output(out, version, display);
            r["version"] = version;
            r["display"] = display;
            break;
        }
        case READER::HOSTINFO: {
            std::string message;
            std::vector<std::string> log;
            // The parser also gets whether the command succeeded. Its verdict and message are
            // compared; the log lines it collects are dropped.
            r["ready"] = yes_no(vboxmanage::check_hostinfo(out, status == 0, message, log));
            r["message"] = message;
            break;
        }
        case READER::EXTPACKS:
            r["remote desktop pack"] = yes_no(vboxmanage::extpack_listed(out));
            break;
        case READER::SYSPROPS: {
            std::string path;
            // Compares only whether the label was found. The path behind it is not part of the
            // reading, so the two sides may name different ISO files.
            r["guest additions label"] =
                yes_no(vboxmanage::value_after_label(out, "Default Guest Additions ISO:", path));
            break;
        }
        case READER::BRIDGEDIFS: {
            std::string name;
            r["bridged interface"] =
                vboxmanage::value_after_label(out, "Name:", name) ? name : "(none)";
            break;
        }
        case READER::VMINFO: {
            std::string state;
            r["state read"] = yes_no(vboxmanage::parse_vm_state(out, state));
            r["state"] = state;
            vboxmanage::VM_STATE_FLAGS flags;
            // Works on the state text parsed above, even if parse_vm_state reported failure;
            // "state read" records that failure separately.
            vboxmanage::vm_state_flags(state, flags);
            r["online"] = yes_no(flags.online);
            // The name must be the one expand() puts in for $V, or both sides would answer for a
            // machine that the steps never create.
            r["lists name"] = yes_no(vboxmanage::showvminfo_lists_name(out, "diff_vm"));
            break;
        }
        case READER::HDINFO: {
            std::string uuid;
            r["known disk"] = yes_no(vboxmanage::showhdinfo_shows_known_disk(out));
            // Each side makes its own machine and so has its own UUIDs. Only the presence of a
            // holder can be compared, never the UUID itself.
            r["held by a VM"] = yes_no(vboxmanage::showhdinfo_holder_uuid(out, uuid));
            break;
        }
        case READER::SNAPSHOTS:
            // Counts are compared instead of the UUIDs, which differ between the sides. With the
            // flag false the current snapshot is kept, with true it is counted as well, so the two
            // numbers together also check how the parser finds the current one.
            r["to delete (keep current)"] =
                std::to_string(vboxmanage::snapshot_uuids_to_delete(out, false).size());
            r["to delete (all)"] =
                std::to_string(vboxmanage::snapshot_uuids_to_delete(out, true).size());
            {
                std::string name, uuid;
                // The snapshot's name comes from the step and is the same on both sides, so it can
                // be compared directly; the UUID is read but left out.
                r["current snapshot"] =
                    vboxmanage::current_snapshot(out, name, uuid) ? name : "(none)";
            }
            break;
        case READER::TAKE: {
            std::string uuid;
            r["taken UUID printed"] = yes_no(vboxmanage::taken_snapshot_uuid(out, uuid));
            break;
        }
        case READER::RESTORE:
            // Needs both a non-zero exit status and a refusal in the text; refusal wording in the
            // output of a command that exited with 0 reads as "no".
            r["refused"] = yes_no(status != 0 && vboxmanage::reports_refusal(out));
            r["no snapshot"] = yes_no(out.find("does not have any snapshots") != std::string::npos);
            break;
    }
    return r;
}

// One side: a slot and home of its own, and a way to run VBoxManage there.
class SIDE {
  public:
    virtual ~SIDE() = default;
    virtual std::string run(const std::string& args, int* status) = 0;
    virtual void make_disk(const std::string& path) = 0;
    const std::string& slot() const { return slot_.dir(); }
    E2E_SLOT& e2e() { return slot_; }

    // Fills in the placeholders of a step. $SNAP has to be replaced before $S: the other way
    // round, the "$S" inside "$SNAP" would match first and leave the slot directory followed by
    // "NAP". "$V_net" needs no key of its own, it becomes "diff_vm_net". A snapshot or disk UUID
    // that has not been read yet expands to nothing.
    std::string expand(std::string text) const {
        auto replace = [&text](const std::string& key, const std::string& value) {
            // The search starts at the front again after each replacement, so a value must not
            // contain its own key, or the loop would not end.
            for (size_t at; (at = text.find(key)) != std::string::npos;) {
                text.replace(at, key.size(), value);
            }
        };
        replace("$SNAP", snapshot);
        replace("$HD", disk_uuid);
        replace("$S", slot_.dir());
        replace("$V", "diff_vm");
        return text;
    }
    // First UUID of the last snapshot list that held one, stored by differences(). An empty list
    // leaves the earlier value in place.
    std::string snapshot;
    // Replaced only by an HDINFO step that exits with 0 and prints a UUID. After a failed one it
    // still holds the old UUID, which lets later steps ask for a disk that has been closed or
    // given a new UUID.
    std::string disk_uuid;

  protected:
    // Runs before the derived class's own slot member is constructed, so it may only bind the
    // reference and must not call anything on the slot.
    explicit SIDE(E2E_SLOT& slot) : slot_(slot) {}
    E2E_SLOT& slot_;
};

class STANDIN_SIDE : public SIDE {
  public:
    // The stand-in set up as the host the real VirtualBox runs on: Debian's
    // 7.2 build, its VNC pack and the host's bridgeable interfaces.
    explicit STANDIN_SIDE(const std::string& bridgedifs) : SIDE(own_) {
        // The version comes from the installed VirtualBox and is not fixed here, so the VERSION
        // step still agrees after an upgrade of the host.
        std::string conf = "version " + realvbox::installed_version() + "\nextpack vnc\n";
        std::istringstream lines(bridgedifs);
        std::string line;
        bool any = false;
        while (std::getline(lines, line)) {
            // Only lines that begin with the label count; one such as "VBoxNetworkName:" merely
            // contains it and is passed over.
            if (line.compare(0, 5, "Name:") != 0) continue;
            // Skips the padding after the five characters of the label: "Name:            eth0"
            // gives eth0 and the configuration line bridged "eth0".
            std::string name = line.substr(line.find_first_not_of(' ', 5));
            conf += "bridged \"" + name + "\"\n";
            any = true;
        }
        if (!any) conf += "bridged none\n";
        own_.write_standin_conf(conf);
    }
    std::string run(const std::string& args, int* status) override {
        return own_.vboxmanage(args, status);
    }
    void make_disk(const std::string& path) override {
        // write() is given a name relative to the slot, so the directory and the slash after it
        // are cut off: with the slot /tmp/slot (9 characters), substr(10) of
        // /tmp/slot/vm_image.vdi is vm_image.vdi. The content is a short text, not a VDI image.
        own_.write(path.substr(own_.dir().size() + 1), "#!vmguest\nhalt\n");
    }

  private:
    E2E_SLOT own_;
};

class REAL_SIDE : public SIDE {
  public:
    REAL_SIDE() : SIDE(own_) {}
    std::string run(const std::string& args, int* status) override {
        return own_.service().run(args, status);
    }
    void make_disk(const std::string& path) override {
        int status = -1;
        own_.service().run("createmedium disk --filename '" + path + "' --size 4", &status);
        own_.service().run("closemedium disk '" + path + "'", &status);
    }

  private:
    realvbox::SLOT own_;
};

// Runs the steps on both sides; returns one text per step that differs.
std::vector<std::string> differences(const std::vector<STEP>& steps) {
    REAL_SIDE real;
    int status = -1;
    STANDIN_SIDE standin(real.run("list bridgedifs", &status));
    SIDE* sides[] = {&standin, &real};
    for (SIDE* side : sides) {
        side->make_disk(side->slot() + "/vm_image.vdi");
        // The host folder for the sharedfolder step. "$S/missing", used by the refusal steps, is
        // deliberately not created.
        mkdir((side->slot() + "/shared").c_str(), 0755);
    }
    std::vector<std::string> found;
    for (const STEP& step : steps) {
        READING readings[2];
        std::string outputs[2];
        // The prefix is 8 characters long including its space, so substr(8) is the path: "#remove
        // $S/$V" deletes the folder diff_vm in each slot. VBoxManage is not called, and nothing is
        // compared for this step.
        if (step.args.compare(0, 8, "#remove ") == 0) {
            for (SIDE* side : sides) {
                std::filesystem::remove_all(side->expand(step.args.substr(8)));
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            int status = -1;
            outputs[i] = sides[i]->run(sides[i]->expand(step.args), &status);
            // Remembers the UUID for $HD in later steps. Each side keeps its own, since the same
            // disk step yields a different UUID on each.
            if (step.reader == READER::HDINFO && status == 0) {
                std::string uuid;
                if (vboxmanage::value_after_label(outputs[i], "UUID:", uuid)) {
                    sides[i]->disk_uuid = uuid;
                }
            }
            readings[i] = read_answer(step.reader, outputs[i], status);
            // Asks for all snapshots, the current one included, so that $SNAP is set even when the
            // list holds a single snapshot.
            if (step.reader == READER::SNAPSHOTS) {
                std::vector<std::string> uuids =
                    vboxmanage::snapshot_uuids_to_delete(outputs[i], true);
                if (!uuids.empty()) sides[i]->snapshot = uuids.front();
            }
        }
        std::ostringstream diff;
        // Walking VirtualBox's keys is enough because both readings came from the same reader and
        // so have the same keys.
        for (const auto& [key, value] : readings[1]) {
            const std::string& standin_value = readings[0][key];
            if (standin_value != value) {
                diff << "  " << key << ": stand-in \"" << standin_value << "\", VirtualBox \""
                     << value << "\"\n";
            }
        }
        if (!diff.str().empty()) {
            // Shows the step with its placeholders unexpanded, as it stands in the test, followed
            // by both raw outputs, in which the slot directories and UUIDs naturally differ.
            found.push_back("VBoxManage " + step.args + "\n" + diff.str() +
                            "  stand-in printed:\n" + outputs[0] + "  VirtualBox printed:\n" +
                            outputs[1]);
        }
    }
    return found;
}

// Records one non-fatal failure for each differing step, so a single run shows all of them.
void expect_same(const std::vector<STEP>& steps) {
    for (const std::string& difference : differences(steps)) ADD_FAILURE() << difference;
}

TEST(RealVboxDifferential, Detection) {
    REALVBOX_REQUIRE();
    expect_same({
        {"--version", READER::VERSION},
        {"list hostinfo", READER::HOSTINFO},
        {"list extpacks", READER::EXTPACKS},
        {"list systemproperties", READER::SYSPROPS},
        {"list bridgedifs", READER::BRIDGEDIFS},
    });
}

// The creation as vmpilot runs it, the machine's description, and the
// removal, with the answers vmpilot relies on in between.
TEST(RealVboxDifferential, CreationAndRemoval) {
    REALVBOX_REQUIRE();
    // The first and last showvminfo ask for a machine that is not registered, before creation and
    // after removal. The disk controller is removed before unregistervm --delete, which would
    // otherwise delete the attached image with the machine; the closemedium after it still needs
    // that disk. The poweroff and the snapshot list cover a machine that never ran and has no
    // snapshots.
    expect_same({
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"modifyvm \"$V\" --description \"d\" ", READER::NONE},
        {"modifyvm \"$V\" --memory 64 ", READER::NONE},
        {"modifyvm \"$V\" --cpus 1 ", READER::NONE},
        {"modifyvm \"$V\" --acpi on --ioapic on ", READER::NONE},
        {"modifyvm \"$V\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ", READER::NONE},
        {"modifyvm \"$V\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ", READER::NONE},
        {"modifyvm \"$V\" --cableconnected1 on ", READER::NONE},
        {"modifyvm \"$V\" --usb off ", READER::NONE},
        {"modifyvm \"$V\" --uart1 off --uart2 off ", READER::NONE},
        {"modifyvm \"$V\" --lpt1 off --lpt2 off ", READER::NONE},
        {"modifyvm \"$V\" --audio none ", READER::NONE},
        {"modifyvm \"$V\" --audio-enabled off ", READER::NONE},
        {"modifyvm \"$V\" --clipboard disabled ", READER::NONE},
        {"modifyvm \"$V\" --draganddrop disabled ", READER::NONE},
        {"modifyvm \"$V\" --hwvirtex off ", READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
         "\"IntelAHCI\" --hostiocache off --portcount 3",
         READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--type hdd --setuuid \"\" --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"showhdinfo \"$S/vm_image.vdi\" ", READER::HDINFO},
        {"storagectl \"$V\" --name \"Floppy Controller\" --add floppy ", READER::NONE},
        {"bandwidthctl \"$V\" add \"$V_net\" --type network --limit 1024G ", READER::NONE},
        {"modifyvm \"$V\" --natpf1 \",tcp,127.0.0.1,52311,,80\" ", READER::NONE},
        {"sharedfolder add \"$V\" --name \"shared\" --hostpath \"$S/shared\"", READER::NONE},
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
        {"controlvm \"$V\" poweroff", READER::NONE},
        {"snapshot \"$V\" list ", READER::SNAPSHOTS},
        {"bandwidthctl \"$V\" remove \"$V_net\" ", READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --remove ", READER::NONE},
        {"storagectl \"$V\" --name \"Floppy Controller\" --remove ", READER::NONE},
        {"unregistervm \"$V\" --delete ", READER::NONE},
        {"closemedium disk \"$S/vm_image.vdi\" ", READER::NONE},
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
    });
}

// Snapshots of a powered-off machine and the list reader.
TEST(RealVboxDifferential, SnapshotsOfAPoweredOffMachine) {
    REALVBOX_REQUIRE();
    // The first restorecurrent and list run before any snapshot exists. The list after the two
    // takes must stay ahead of the delete step, as it is what gives $SNAP a value; the list after
    // the delete then checks the count with one snapshot less.
    expect_same({
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
         "\"PIIX4\" ",
         READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--type hdd --setuuid \"\" --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"snapshot \"$V\" restorecurrent ", READER::RESTORE},
        {"snapshot \"$V\" list ", READER::SNAPSHOTS},
        {"snapshot \"$V\" take kelpa_10", READER::TAKE},
        {"snapshot \"$V\" take kelpa_20", READER::TAKE},
        {"snapshot \"$V\" list ", READER::SNAPSHOTS},
        {"snapshot \"$V\" restorecurrent ", READER::RESTORE},
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
        {"snapshot \"$V\" delete \"$SNAP\" ", READER::NONE},
        {"snapshot \"$V\" list ", READER::SNAPSHOTS},
        {"unregistervm \"$V\" --delete ", READER::NONE},
    });
}

// Refusals: what VirtualBox says to commands it does not accept.
TEST(RealVboxDifferential, Refusals) {
    REALVBOX_REQUIRE();
    // The second createvm of $V is meant to be refused because the name is taken. The first one
    // has to succeed, so that the commands after it fail for the reason each is testing and not
    // for want of a machine.
    expect_same({
        {"createvm --name \"bad_os\" --basefolder \"$S\" --ostype \"Linux2_6\" --register",
         READER::NONE},
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
         "\"IntelAHCI\" --sataportcount 3",
         READER::NONE},
        {"storageattach \"$V\" --storagectl \"No Such Controller\" --port 0 --device 0 "
         "--type hdd --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"modifyvm \"$V\" --nicbandwidthgroup1 \"missing_group\" ", READER::NONE},
        {"sharedfolder add \"$V\" --name \"scratch\" --hostpath \"$S/missing\"", READER::NONE},
        {"modifyvm \"$V\" --bridgeadapter1 \"\" ", READER::NONE},
        {"modifyvm \"$V\" --no-such-option 1", READER::NONE},
        {"modifyvm \"no_such_vm\" --memory 64 ", READER::NONE},
        {"controlvm \"$V\" pause", READER::NONE},
        {"showhdinfo \"$S/missing.vdi\" ", READER::HDINFO},
        {"closemedium disk \"$S/missing.vdi\" ", READER::NONE},
        {"unregistervm \"$V\" --delete ", READER::NONE},
    });
}

// The network throttle: the group attached to NIC 1, its limit changed,
// removal refused while in use.
TEST(RealVboxDifferential, BandwidthGroup) {
    REALVBOX_REQUIRE();
    // The same remove command appears twice: once while NIC 1 still uses the group, and again
    // after the NIC was set to none. Together they show that the use by the NIC, and not the
    // command, causes the refusal.
    expect_same({
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"modifyvm \"$V\" --nic1 nat ", READER::NONE},
        {"bandwidthctl \"$V\" add \"$V_net\" --type network --limit 1024G ", READER::NONE},
        {"modifyvm \"$V\" --nicbandwidthgroup1 \"$V_net\" ", READER::NONE},
        {"bandwidthctl \"$V\" set \"$V_net\" --limit 100K", READER::NONE},
        {"bandwidthctl \"$V\" remove \"$V_net\" ", READER::NONE},
        {"modifyvm \"$V\" --nicbandwidthgroup1 none ", READER::NONE},
        {"bandwidthctl \"$V\" remove \"$V_net\" ", READER::NONE},
        {"unregistervm \"$V\" --delete ", READER::NONE},
    });
}

// A machine whose folder was deleted while it stayed registered (a slot
// reused after its task's files were removed): the service still knows it,
// but refuses every change, since it cannot write its settings; its disk
// stays attached and cannot be closed; unregistervm --delete still works.
TEST(RealVboxDifferential, MachineWhoseFolderWasDeleted) {
    REALVBOX_REQUIRE();
    // The showhdinfo before "#remove" stores the UUID that the later $HD steps need. With $S as
    // base folder the machine lives in $S/$V, while the image lies directly in $S, so the removal
    // takes the machine's settings but not the disk.
    expect_same({
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
         "\"PIIX4\" ",
         READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--type hdd --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"bandwidthctl \"$V\" add \"$V_net\" --type network --limit 1024G ", READER::NONE},
        {"modifyvm \"$V\" --nicbandwidthgroup1 \"$V_net\" ", READER::NONE},
        {"showhdinfo \"$S/vm_image.vdi\" ", READER::HDINFO},
        {"#remove $S/$V", READER::NONE},
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
        {"modifyvm \"$V\" --nicbandwidthgroup1 none ", READER::NONE},
        {"bandwidthctl \"$V\" remove \"$V_net\" ", READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --remove ", READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--medium none ",
         READER::NONE},
        {"modifyvm \"$V\" --memory 128 ", READER::NONE},
        {"closemedium disk \"$HD\" ", READER::NONE},
        {"closemedium disk \"$S/vm_image.vdi\" ", READER::NONE},
        {"showhdinfo \"$S/vm_image.vdi\" ", READER::HDINFO},
        {"unregistervm \"$V\" --delete ", READER::NONE},
        {"showvminfo \"$V\" --machinereadable ", READER::VMINFO},
        {"showhdinfo \"$HD\" ", READER::HDINFO},
    });
}

// Media by UUID: VirtualBox 7 takes a UUID it cannot find for a relative
// path, and finds a disk that an attach gave a new UUID (--setuuid) by its
// location only; a disk whose header got a new UUID before it was opened
// (internalcommands sethduuid) is found by either.
TEST(RealVboxDifferential, MediaByUuid) {
    REALVBOX_REQUIRE();
    // $HD changes its meaning on the way: the first showhdinfo by path stores the UUID from the
    // attach with --setuuid, the one after sethduuid stores the UUID written to the header. The
    // disk is detached and closed before sethduuid, so that the next attach opens the file afresh
    // and reads the new header. The literal UUID in the first two steps belongs to no disk made
    // here.
    expect_same({
        {"closemedium disk 0f0e0d0c-0b0a-4909-8807-060504030201 ", READER::NONE},
        {"showhdinfo 0f0e0d0c-0b0a-4909-8807-060504030201 ", READER::HDINFO},
        {"createvm --name \"$V\" --basefolder \"$S\" --ostype \"Linux26\" --register",
         READER::NONE},
        {"storagectl \"$V\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
         "\"PIIX4\" ",
         READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--type hdd --setuuid \"\" --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"showhdinfo \"$S/vm_image.vdi\" ", READER::HDINFO},
        {"showhdinfo \"$HD\" ", READER::HDINFO},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--medium none ",
         READER::NONE},
        {"closemedium disk \"$HD\" ", READER::NONE},
        {"closemedium disk \"$S/vm_image.vdi\" ", READER::NONE},
        {"internalcommands sethduuid \"$S/vm_image.vdi\" ", READER::NONE},
        {"internalcommands sethduuid \"$S/missing.vdi\" ", READER::NONE},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--type hdd --medium \"$S/vm_image.vdi\" ",
         READER::NONE},
        {"showhdinfo \"$S/vm_image.vdi\" ", READER::HDINFO},
        {"showhdinfo \"$HD\" ", READER::HDINFO},
        {"storageattach \"$V\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
         "--medium none ",
         READER::NONE},
        {"closemedium disk \"$HD\" --delete ", READER::NONE},
        {"list hdds", READER::NONE},
        {"unregistervm \"$V\" --delete ", READER::NONE},
    });
}

}  // namespace
