/*
 * Finds the VirtualBox home, guards it with a lock file and gives the commands their view of the
 * registered machines. A command opens the Env, takes a HomeLock, loads the registry and then
 * looks up its machine, which is parsed from its settings file or from a remembered copy. The
 * lookup also corrects a machine whose VM process has gone. The log writers share one scheme: each
 * line is stamped with the time since the service or the VM started.
 */
#include "testbed/vbox/env.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "testbed/vbox/output.h"
#include "testbed/vbox/util.h"

namespace standin {

std::string user_home() {
    const char* h = getenv("HOME");
    if (h && *h) return h;
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/";
}

std::string find_home() {
    const char* v = getenv("VBOX_USER_HOME");
    if (v && *v) return v;
    return user_home() + "/.VirtualBox";
}

// VirtualBox's default is $HOME/VirtualBox VMs; keeping it inside the
// VirtualBox home keeps a test that omits --basefolder inside its own tree.
std::string default_machine_folder(const std::string& home) {
    return home + "/VirtualBox VMs";
}

// On failure fd_ stays -1 and held() returns false; nothing is thrown.
HomeLock::HomeLock(const std::string& home) {
    fd_ = open((home + "/.standin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct flock fl = {};
    // The zeroed l_start and l_len make the lock cover the whole file.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLKW waits until the other holder lets go. A signal can interrupt the wait, which is
    // then simply resumed; any other error gives up.
    while (fcntl(fd_, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the record lock
}

bool Env::open() {
    home = find_home();
    load_host_config(config_path(), &config);
    if (!make_dirs(home) || !is_directory(home)) return false;
    // The service keeps its lock, registry and log here: it must be writable.
    int fd = ::open((home + "/.standin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // POSIX drops a process's record locks on a file when it closes any descriptor for that file.
    // Calling open() while a HomeLock exists in the same process would therefore release that
    // lock.
    close(fd);
    return access(home.c_str(), W_OK) == 0;
}

bool Env::load_registry_locked() {
    if (!load_registry(registry_path(), &registry)) return false;
    // The first load records the service's start and saves it at once, so later invocations
    // measure their log times from the same moment. It has to be set before service_log, which
    // uses it as the base.
    if (registry.service_started == 0) {
        registry.service_started = now_wall();
        save_registry_locked();
        service_log("Home directory: '" + home + "'");
    }
    return true;
}

bool Env::save_registry_locked() {
    return save_registry(registry_path(), registry);
}

bool Env::find_machine_quiet(const std::string& key, Machine* m) {
    bool by_uuid = looks_like_uuid(key);
    std::string uuid = strip_braces(key);
    for (const auto& e : registry.machines) {
        // A UUID is compared with the registry entry, so other machines' settings are not read. A
        // name is known only from the settings, so each machine is loaded until one matches, and
        // those that fail to load are passed over.
        if (by_uuid && e.uuid != uuid) continue;
        Machine candidate;
        if (!load_registered(e, &candidate)) continue;
        if (by_uuid || candidate.name == key) {
            *m = candidate;
            refresh(m);
            return true;
        }
    }
    return false;
}

bool Env::load_registered(const MachineEntry& entry, Machine* m) {
    const std::string memory = memory_path(entry.uuid);
    std::string text;
    const bool from_file = read_file(entry.settings_file, &text);
    // The remembered copy is used only if the settings file is gone. A file that exists but cannot
    // be read makes the load fail.
    if (!from_file && (file_exists(entry.settings_file) || !read_file(memory, &text))) {
        return false;
    }
    *m = Machine();
    m->settings_file = entry.settings_file;
    if (!parse_machine(text, m)) return false;
    std::string remembered;
    // The copy is renewed only after the text has parsed, so a broken file does not replace the
    // last good one, and only if it differs, which saves a write on each lookup.
    if (from_file && (!read_file(memory, &remembered) || remembered != text)) {
        make_dirs(dirname_of(memory));
        write_file_atomic(memory, text);
    }
    return true;
}

int Env::find_machine(const std::string& key, Machine* m, const std::string& context,
                      const std::string& file) {
    if (find_machine_quiet(key, m)) return 0;
    ApiError e;
    e.message = looks_like_uuid(key)
                    ? "Could not find a registered machine with UUID {" + strip_braces(key) + "}"
                    : "Could not find a registered machine named '" + key + "'";
    e.code = kObjectNotFound;
    e.component = "VirtualBoxWrap";
    e.interface = "IVirtualBox";
    e.context = context;
    e.file = file;
    return api_error(e);
}

void Env::refresh(Machine* m) {
    if (!is_session_state(m->state)) return;
    // The start value goes with the pid because the system can give a finished process's pid to
    // another one.
    if (same_process(m->vm_pid, m->vm_pid_start)) return;
    // The VM process is gone, and VBox.log is written by it alone: the
    // service records the abort without a line there.
    m->set_state("aborted");
    m->vm_pid = 0;
    m->vm_pid_start = 0;
    save_machine(*m);
}

void Env::service_log(const std::string& line) {
    std::string path = service_log_path();
    double base = registry.service_started > 0 ? registry.service_started : now_wall();
    std::string text;
    // The header lines are written only when the log does not exist yet.
    if (!file_exists(path)) {
        text += elapsed_stamp(0) + " VirtualBox XPCOM Server " + display_version(config.version) +
                " linux.amd64 (Jan 15 2024 14:26:51) release log\n";
        text += elapsed_stamp(0.000012) + " Log opened " + iso_time(base) + "\n";
        text += elapsed_stamp(0.000020) + " Build Type: release\n";
    }
    text += elapsed_stamp(now_wall() - base) + " main     " + line + "\n";
    append_file(path, text);
}

void Env::vm_log(const Machine& m, const std::string& line) {
    // Without a log folder the line is dropped, so logging does not create one.
    if (!is_directory(m.log_folder())) return;
    double base = m.vm_started > 0 ? m.vm_started : now_wall();
    append_file(m.vm_log(), elapsed_stamp(now_wall() - base) + " " + line + "\n");
}

void Env::vm_log_closing_statistics(const Machine& m) {
    if (!is_directory(m.log_folder())) return;
    double base = m.vm_started > 0 ? m.vm_started : now_wall();
    std::string stamp = elapsed_stamp(now_wall() - base) + " ";
    std::string text;
    // Each line has 56 to 58 characters besides its stamp, so the 400 lines come to about 23 KB
    // plus stamps.
    for (int i = 0; i < 400; ++i) {
        text += stamp + "/PDM/Queue/DevHlp" + std::to_string(i) + "/Flush" + std::string(24, ' ') +
                "0 calls\n";
    }
    append_file(m.vm_log(), text);
}

}  // namespace standin
