// Small helpers shared by the stand-in: strings, files, time, processes.
#ifndef TESTBED_VBOX_UTIL_H_
#define TESTBED_VBOX_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

std::string trim(const std::string& s);
std::vector<std::string> split_words(const std::string& line);  // blanks; "quoted" fields
bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
std::string to_lower(std::string s);
std::string unescape_text(const std::string& s);  // \n \t \\ in guest and config texts
bool parse_int(const std::string& s, long long* out);
bool parse_double(const std::string& s, double* out);
std::string hex32(uint32_t v);  // "0x80bb0007"

// Files. Writes go to a temporary name in the same directory and are renamed.
bool read_file(const std::string& path, std::string* out);
bool write_file_atomic(const std::string& path, const std::string& data);
// The temporary name `pid` writes `path` under: a process killed between the
// write and the rename leaves it behind.
std::string atomic_temp_path(const std::string& path, pid_t pid);
// Removes what writes of `path` by processes killed on the way left behind.
void remove_atomic_leftovers(const std::string& path);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool make_dirs(const std::string& path);
bool remove_tree(const std::string& path);
int64_t file_size(const std::string& path);
std::string dirname_of(const std::string& path);
std::string basename_of(const std::string& path);
std::string absolute_path(const std::string& path);  // lexical, against the cwd

// Time.
double now_wall();                          // seconds since the epoch
double now_monotonic();                     // seconds
double thread_cpu_seconds();                // CPU time of the calling thread
std::string iso_time(double t);             // 2024-03-01T10:00:33.575000000Z
std::string elapsed_stamp(double seconds);  // 00:00:01.440870
void sleep_seconds(double s);

// Processes. A zombie counts as gone.
bool process_alive(pid_t pid);
uint64_t process_start_ticks(pid_t pid);  // field 22 of /proc/<pid>/stat, 0 if unknown
bool same_process(pid_t pid, uint64_t start_ticks);

// "7.0.14r161095" as VirtualBox's logs show it: "7.0.14 r161095".
std::string display_version(const std::string& v);

std::string new_uuid();
bool looks_like_uuid(const std::string& s);  // with or without braces
std::string strip_braces(const std::string& s);

}  // namespace standin

#endif  // TESTBED_VBOX_UTIL_H_
