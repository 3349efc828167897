// Tarvex: the bridge between an SAP system and the fax server Kestrum.
//   tarvex NAME CLIENT USER PASSWORD
#include "gateway.h"

int main(int argc, char** argv)
{
    return tarvexMain(argc, argv);
}
