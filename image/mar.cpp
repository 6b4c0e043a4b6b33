// MAR reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadMARHeader()
{
    throw TarvexException("MAR format not supported yet");
}

void Tarvex::loadMAR()
{
    throw TarvexException("MAR format not supported yet");
}

}  // namespace QX
