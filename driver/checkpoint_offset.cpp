/*
 * Seeds rand() from the image's modification time multiplied by the current time, or from the time
 * alone when the image cannot be examined, and folds one draw into an offset in seconds.
 */
#include "driver/checkpoint_offset.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "lib/env.h"
#include "lib/wrapper_log.h"

int checkpoint_offset_from_draw(double r) {
    // A draw of 0.0625 becomes 6250, and 6250 % 600 leaves 250.
    return static_cast<int>(static_cast<long long>(r * 100000) % 600);
}

double choose_checkpoint_offset(Env& env) {
    time_t now = static_cast<time_t>(env.wall());
    struct stat info {};
    if (stat("vm_image.vdi", &info) == 0) {
        unsigned long long product =
            static_cast<unsigned long long>(info.st_mtime) * static_cast<unsigned long long>(now);
        srand(static_cast<unsigned int>(product & 0xffffffffULL));
    } else {
        srand(static_cast<unsigned int>(now));
    }
    double r = rand() / 2147483647.0;
    int offset = checkpoint_offset_from_draw(r);
    wrapper_log("Feature: Checkpoint interval offset (%d seconds)", offset);
    return offset;
}
