// CBF reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadCBFHeader()
{
    throw TarvexException("CBF format not supported yet");
}

void Tarvex::loadCBF()
{
    throw TarvexException("CBF format not supported yet");
}

}  // namespace QX
