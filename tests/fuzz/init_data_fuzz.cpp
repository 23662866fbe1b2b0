// The client's init_data.xml with its host, coprocessor, preference and
// proxy records. What the reader accepts, the writer (used by the client
// stand-in) writes in a form the reader accepts again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/app_init_data.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string written(const APP_INIT_DATA& aid) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(write_init_data_file(out, aid) == 0);
    fclose(out);
    std::string result(text, length);
    free(text);
    return result;
}

int parsed(const std::string& text, APP_INIT_DATA& aid) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r");
    FUZZ_CHECK(in != nullptr);
    int rc = parse_init_data_file(in, aid);
    fclose(in);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    APP_INIT_DATA aid;
    if (parsed(fuzz::as_string(data, size), aid) != 0) return 0;

    // Text fields need not survive: the reader unescapes the user and team
    // names twice and cuts every field to its buffer, so only the numbers
    // and the project preferences are compared.
    APP_INIT_DATA copy(aid);
    APP_INIT_DATA again;
    FUZZ_CHECK(parsed(written(copy), again) == 0);
    FUZZ_CHECK(again.slot == aid.slot && again.userid == aid.userid && again.hostid == aid.hostid &&
               again.teamid == aid.teamid && again.shm_key == aid.shm_key &&
               again.client_pid == aid.client_pid && again.major_version == aid.major_version &&
               again.release == aid.release);
    FUZZ_CHECK(again.host_info.p_ncpus == aid.host_info.p_ncpus);
    // The project preferences are kept as read, line by line, and written
    // back as they are: they come back byte for byte.
    FUZZ_CHECK((again.project_preferences == nullptr) == (aid.project_preferences == nullptr));
    FUZZ_CHECK(!aid.project_preferences ||
               strcmp(again.project_preferences, aid.project_preferences) == 0);
    return 0;
}
