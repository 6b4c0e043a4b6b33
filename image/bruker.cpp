// Bruker reader: not supported yet; the load fails cleanly.
#include "Tarvex.h"

namespace QX {

void Tarvex::loadBrukerHeader()
{
    throw TarvexException("Bruker format not supported yet");
}

void Tarvex::loadBruker()
{
    throw TarvexException("Bruker format not supported yet");
}

}  // namespace QX
