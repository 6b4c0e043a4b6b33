// R-AXIS reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadRaxisHeader()
{
    throw TarvexException("R-AXIS format not supported yet");
}

void Tarvex::loadRaxis()
{
    throw TarvexException("R-AXIS format not supported yet");
}

}  // namespace QX
