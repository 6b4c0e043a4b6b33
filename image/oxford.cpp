// Oxford reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadOxfordHeader()
{
    throw TarvexException("Oxford format not supported yet");
}

void Tarvex::loadOxford()
{
    throw TarvexException("Oxford format not supported yet");
}

}  // namespace QX
