// Placeholder until the logon-group selection lands: every selection fails
// as "initialisation failed", so no connection goes anywhere unintended.
#include "rfclb.h"

int ab_lg(RFCIO_OPTIONS *, unsigned char address[4])
{
    address[0] = address[1] = address[2] = address[3] = 0;
    return RFC_LB_INITFAILED;
}

int ab_lg_snc(RFCIO_OPTIONS *, const char *, char snc_name[RFC_LB_SNCNAME], unsigned char address[4])
{
    snc_name[0] = 0;
    address[0] = address[1] = address[2] = address[3] = 0;
    return RFC_LB_INITFAILED;
}
