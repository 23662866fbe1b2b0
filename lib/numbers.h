// Numbers from outside (the client's init data, the command line) made safe
// to use as ints.
#ifndef VMPILOT_LIB_NUMBERS_H_
#define VMPILOT_LIB_NUMBERS_H_

// A number from outside cut toward zero to an int: values beyond the int
// range give its bound, NaN gives nan_value.
int saturating_int(double value, int nan_value);

#endif  // VMPILOT_LIB_NUMBERS_H_
