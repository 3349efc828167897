// Logon load balancing: a client connection that names a logon group asks
// the system's message server which application server serves the group
// now, and its option record is rewritten to reach that server's gateway.
#ifndef RFCLB_H
#define RFCLB_H

#include "abrfcio.h"

// Results of ab_lg, ab_lg_snc and ab_lg_get.
enum { RFC_LB_OK = 0, RFC_LB_MSFAILED = 1, RFC_LB_INITFAILED = 2, RFC_LB_NOGROUP = 3 };

// Size of the SNC name ab_lg_snc hands out, terminator included.
enum { RFC_LB_SNCNAME = 257 };

int ab_lg(RFCIO_OPTIONS *options, unsigned char address[4]);
int ab_lg_snc(RFCIO_OPTIONS *options, const char *snc_partner_name, char snc_name[RFC_LB_SNCNAME],
              unsigned char address[4]);

#endif
