// Reading a job's XML file once into memory, so that the check and the
// parse look at the very same bytes: the file (or the file a soft-link file
// names) is opened only when it is a regular file, never blocking on a FIFO.
#ifndef VMPILOT_JOB_JOB_TEXT_H
#define VMPILOT_JOB_JOB_TEXT_H

#include <string>

// A job file larger than this is refused: no job description comes close.
constexpr long kMaxJobFileBytes = 16L * 1024 * 1024;

struct JOB_FILE_TEXT {
    std::string name;  // the logical name, as the operator knows it: "vbox_job.xml"
    std::string path;  // the file read: the name, or the soft-link file's target
    std::string text;
    std::string problem;  // why it could not be read, in words
};

// Reads dir/name, or the file its soft-link line (<soft_link>PATH</soft_link>
// on the first line) names; a relative target is taken relative to dir. A
// symbolic link is followed and never read as a soft-link file. 0, or
// ERR_FOPEN when the file (or its target) is missing, is not a regular file,
// cannot be read or is larger than kMaxJobFileBytes; then problem says which.
int read_job_file_text(const std::string& dir, const std::string& name, JOB_FILE_TEXT& out);

#endif
