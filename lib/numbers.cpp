/*
 * Clamps before the cast, because converting a NaN or an out-of-range double to int is undefined.
 */
#include "lib/numbers.h"

#include <climits>
#include <cmath>

int saturating_int(double value, int nan_value) {
    // NaN compares false with both bounds, so it has to be caught first.
    if (std::isnan(value)) return nan_value;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}
