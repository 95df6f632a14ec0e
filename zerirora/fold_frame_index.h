// Which analysed frame of a fold cache a render time falls on.
#pragma once

namespace at {

struct FoldRenderer {
    double first_frame_time = 0.0;  // time of the first analysed frame

    // (t - first_frame_time) / step rounded to the nearest integer; -1 when t
    // is not finite, step is not a positive normal number, or the quotient is
    // not finite or outside the 32-bit range.
    int frame_index(double t, double step) const;
};

}  // namespace at
