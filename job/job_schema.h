// The elements of vbox_job.xml in one table: the job reader stores each value
// by its row, clear() sets its default, the job check reads its value by its
// kind, and the element tables of docs/job-file.md list the same rows (a test
// compares them). A new job option is one row and a member of VBOX_JOB.
#ifndef VMPILOT_JOB_JOB_SCHEMA_H
#define VMPILOT_JOB_JOB_SCHEMA_H

#include <cstddef>
#include <string>
#include <vector>

#include "job/vbox_job.h"

// What a value means, which says how the check reads it.
enum class VALUE_KIND {
    TEXT,         // any text
    OS_TYPE,      // a VirtualBox guest OS type id
    GUEST_FILE,   // a file the guest writes in the shared folder (a path inside it)
    UPLOAD_FILE,  // a plain name of a file the guest writes at the top of the shared folder
    SLOT_FILE,    // a plain name of a file in the job's directory (copied into shared)
    FLAG,
    MEMORY,   // megabytes
    SECONDS,  // a duration
    PORT,
    COUNT,    // a number of ports
    FORWARD,  // a <port_forward> record
};

// One element. RECORD is VBOX_JOB, or VBOX_PORT_FORWARD for the children of
// <port_forward>. Exactly the member of its kind is set.
template <class RECORD>
struct SCHEMA_ELEMENT {
    const char* name;
    VALUE_KIND kind;
    bool repeatable;  // each occurrence adds an entry; otherwise the last one counts
    // Where the reader stores the value.
    std::string RECORD::*text = nullptr;
    std::vector<std::string> RECORD::*texts = nullptr;
    bool RECORD::*flag = nullptr;
    double RECORD::*number = nullptr;
    int RECORD::*whole = nullptr;
    // The default: the text of a string, the value of a number.
    const char* default_text = "";
    double default_number = 0;
    // A number outside min..max (a size in MB cut to a whole number first),
    // or not finite, is not used: the default stands.
    double min = 0;
    double max = 0;
    // The flag that must be on for the element to have any effect (null: none),
    // and what happens to it while the flag is off.
    const char* needs = nullptr;
    const char* unmet = nullptr;
    bool unmet_is_harmless = false;  // then a warning, else an error
    const char* help = "";
};

using JOB_ELEMENT = SCHEMA_ELEMENT<VBOX_JOB>;
using FORWARD_ELEMENT = SCHEMA_ELEMENT<VBOX_PORT_FORWARD>;

// The rows, in the order of VBOX_JOB's fields.
const std::vector<JOB_ELEMENT>& job_elements();
// The children of <port_forward>.
const std::vector<FORWARD_ELEMENT>& forward_elements();

const JOB_ELEMENT* find_job_element(const std::string& name);
const FORWARD_ELEMENT* find_forward_element(const std::string& name);

// The row's number as the job uses it: finite and within its range.
template <class RECORD>
bool number_in_range(const SCHEMA_ELEMENT<RECORD>& e, double value);

// The type and the default as the job file page writes them in its tables:
// "string", "bool", "int", "double, MB", "list of string", "list"; "empty",
// "false", "0", "`ide`".
template <class RECORD>
std::string schema_type_text(const SCHEMA_ELEMENT<RECORD>& e);
template <class RECORD>
std::string schema_default_text(const SCHEMA_ELEMENT<RECORD>& e);

// Optimal string alignment distance (a swap of two neighbours is one edit),
// with a difference of case counted as no difference.
size_t name_distance(const std::string& a, const std::string& b);

// The name among names closest to name when it is close enough to be a typo
// or differs only in case ("memroy_size_mb", "Memory_Size_MB" give
// "memory_size_mb"); empty otherwise.
std::string nearest_name(const std::vector<std::string>& names, const std::string& name);

std::vector<std::string> job_element_names();
std::vector<std::string> forward_element_names();

#endif
