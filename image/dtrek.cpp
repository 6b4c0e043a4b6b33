// d*TREK-style reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadRAXISDtrekHeader()
{
    throw TarvexException("d*TREK-style format not supported yet");
}

void Tarvex::loadRAXISDtrek()
{
    throw TarvexException("d*TREK-style format not supported yet");
}

void Tarvex::loadSaturnHeader()
{
    throw TarvexException("d*TREK-style format not supported yet");
}

void Tarvex::loadSaturn()
{
    throw TarvexException("d*TREK-style format not supported yet");
}

}  // namespace QX
