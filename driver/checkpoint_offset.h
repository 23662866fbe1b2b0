// The checkpoint offset: a few minutes drawn once at start-up and added to
// the elapsed time before it is compared with the checkpoint interval, so
// that the jobs of one host do not all take their snapshots at once.
#ifndef VMPILOT_DRIVER_CHECKPOINT_OFFSET_H
#define VMPILOT_DRIVER_CHECKPOINT_OFFSET_H

class Env;

// Whole seconds 0..599 from a draw r in [0, 1].
int checkpoint_offset_from_draw(double r);

// Seeds rand() from vm_image.vdi's modification time (or the clock), draws
// the offset and logs it.
double choose_checkpoint_offset(Env& env);

#endif
