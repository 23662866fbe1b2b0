// Runs a fuzz target's entry point once over each input given on the
// command line (files, or directories whose regular files are taken in name
// order), without libFuzzer. This is how the normal build keeps every seed
// and every crash input found so far as a regression test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool read_input(const std::string& path, std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    data.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

void collect(const std::string& path, std::vector<std::string>& inputs) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        inputs.push_back(path);  // reported as unreadable below
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        inputs.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            std::string full = path + "/" + name;
            if (name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                names.push_back(full);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    inputs.insert(inputs.end(), names.begin(), names.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    // Absolute paths: targets that read files move into a scratch directory.
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        char* absolute = realpath(argv[i], nullptr);
        collect(absolute ? absolute : argv[i], inputs);
        free(absolute);
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s <input file or directory>...\n", argv[0]);
        return 2;
    }
    int unreadable = 0;
    std::vector<uint8_t> data;
    for (const std::string& path : inputs) {
        if (!read_input(path, data)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            ++unreadable;
            continue;
        }
        printf("replaying %s (%zu bytes)\n", path.c_str(), data.size());
        fflush(stdout);
        static const uint8_t kEmpty = 0;
        LLVMFuzzerTestOneInput(data.empty() ? &kEmpty : data.data(), data.size());
    }
    printf("%zu inputs replayed, %d unreadable\n", inputs.size() - unreadable, unreadable);
    return unreadable ? 1 : 0;
}
