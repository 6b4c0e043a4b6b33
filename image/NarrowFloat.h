// Header values arrive as doubles in most formats while the record holds
// floats. A value beyond the float range (a corrupt file) becomes an infinity
// instead of an undefined conversion; NaN and infinities pass as they are.
#ifndef QUORBIN_NARROW_FLOAT_H
#define QUORBIN_NARROW_FLOAT_H

#include <cfloat>
#include <cmath>

namespace QX {

inline float narrowToFloat(double value)
{
    if (value > FLT_MAX)
        return HUGE_VALF;
    if (value < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(value);
}

}  // namespace QX

#endif
