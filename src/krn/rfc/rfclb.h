// Logon load balancing: a client connection that names a logon group asks
// the system's message server which application server serves the group
// now, and its option record is rewritten to reach that server's gateway.
//
// The rewrite is all or nothing: every field rebuilt from the route, the
// host names and the message server's answer must fit its field whole, or
// the selection is refused (RFC_LB_MSFAILED, with the reason in the error
// record) and the option record is left as it was.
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

// One logon group as ab_lg_get lists it: blank-filled texts, not terminated.
struct RFC_LB_GROUP {
    char group[20];
    char server[20];  // the application server at the group's address, if known
    char addr[31];    // dotted IPv4 text
    char serv[11];    // dispatcher port
    char text[4];     // the short text the favourite carries after its port
};
static_assert(sizeof(RFC_LB_GROUP) == 86, "a group record is 86 bytes");

// The logon groups of a message server: at most *count records (lowered to
// the number of groups). RFC_LB_OK, RFC_LB_MSFAILED or RFC_LB_INITFAILED.
int ab_lg_get(const char *msHost, const char *msService, RFC_LB_GROUP *records, int *count);

// Sizes of the message-server address pm_check writes, terminators included:
// the host field, and "sapms" with the system name.
enum { RFC_LB_MSHOST = sizeof(RFCIO_OPTIONS::host) + 1, RFC_LB_MSSERV = 5 + sizeof(RFCIO_OPTIONS::sysname) + 1 };

// The message server of the option record: the host field without trailing
// blanks (possibly a route), and as service the system name when it is four
// digits, else "sapms" followed by it.
void pm_check(const RFCIO_OPTIONS *options, char host[RFC_LB_MSHOST], char service[RFC_LB_MSSERV]);
// Rewrites the option record to the application server at `address`
// (dotted IPv4 text) with dispatcher port `service` ("32NN"), reached through
// `route` when that begins with "/": host field, system number, gateway host
// and gateway service. 0, or -1 when the address or service is malformed or
// a field would not fit; then the record is unchanged and the reason is in
// the error record.
int pm_to_options(RFCIO_OPTIONS *options, const char *address, const char *service, const char *route);

// Ignores SIGPIPE for the process, so that a peer that went away shows up
// as a failed write: 0, or -1.
int LgTPrvInit(void);
// Reads up to four dotted decimal parts (each at most 255) into address,
// missing parts 0; the number of parts read.
int rfcIpFromStringToByte(const char *text, unsigned char address[4]);

#endif
