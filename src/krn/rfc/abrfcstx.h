// Call statistics of RFC connections: bytes and times of each call, kept in
// the control block, optionally written as fixed 360-byte records to the
// file "rfcstx" and traced into the RFC trace.
//
// Times are milliseconds from gettimeofday, held as doubles; so is the
// partner's execution time that arrives with an answer (ab_rfcxexe). The
// file output is off until ab_RfcProfileFlag(0); statistics tracing needs
// RFCSTX in addition.
#ifndef ABRFCSTX_H
#define ABRFCSTX_H

#include <cstdint>

#include "abrfcerr.h"

#define RFC_STAT_RECORD 360      // bytes of a record of "rfcstx" (a file layout)
#define RFC_STAT_BUFFERED 25     // records written together
#define RFC_STAT_FILE "rfcstx"

enum { RFC_STAT_OFF = 0x01 };

// The statistics block of a connection.
struct RFC_STAT {
    unsigned char sw;                    // RFC_STAT_OFF: no record for this connection
    double rcv_cur, rcv_call, rcv_conn;  // bytes received: current read, call, connection
    double snd_cur, snd_call, snd_conn;  // bytes sent
    double rexe_call, rexe_conn;         // partner's execution time
    double exe_call, exe_conn;           // own work between reading and writing
    double calling_call, calling_conn;   // calling time
    double wstart, wend, send_call, send_conn;
    double rstart, rend, recv_call, recv_conn;
    // totals for a performance monitor of a host (none is set in this system)
    double mon_rcv, mon_snd, mon_exe, mon_rexe, mon_calling, mon_calls;
    double seqno;                        // connection sequence number
    double calls;                        // calls sent on the connection
    char lip[16], rip[16];               // own and partner IP address
    char ldest[33], rdest[33];           // own and partner destination
    char prog[41], func[33], caller[13];
    char start[48];                      // "%Y%m%d %H%M%S %Z 46D"
    char tid[24];
    char altuser[13], altclient[4];      // from the logon; win over user and client when not blank
};

// Events.
void ab_rfcopenstat(RFC_CONN_HANDLE handle);
void ab_rfcclosestat(RFC_CONN_HANDLE handle, const char *tag);
// The start of writing a call ("Call") or an answer ("Back"); returns the
// own execution time since the end of the last read in milliseconds (0 when
// nothing was read), which the message carries to the partner's ab_rfcxexe.
double ab_rfcstartwrite(RFC_CONN_HANDLE handle, const char *text);
void ab_rfcendwrite(RFC_CONN_HANDLE handle);
void ab_rfcstartread(RFC_CONN_HANDLE handle);
void ab_rfcendread(RFC_CONN_HANDLE handle);
void ab_rfcxexe(RFC_CONN_HANDLE handle, double milliseconds);
void ab_rfcxfuncname(RFC_CONN_HANDLE handle, const char *func, unsigned flen, const char *prog, unsigned plen);
void ab_rfcinitlip(RFC_CONN_HANDLE handle, const char *text, unsigned len);
void ab_rfcinitldest(RFC_CONN_HANDLE handle, const char *text, unsigned len);
void ab_rfcinitip(RFC_CONN_HANDLE handle, const char *text, unsigned len);
void ab_rfcinitrdest(RFC_CONN_HANDLE handle, const char *text, unsigned len);
void ab_rfcinitdest(RFC_CONN_HANDLE handle, const char *text, unsigned len);
void ab_rfcinitcaller(RFC_CONN_HANDLE handle, const char *text, unsigned len);

// Switches.
void ab_RfcStatisticSwitch(RFC_CONN_HANDLE handle, int off);
void ab_RfcProfileFlag(int sw);
void ab_rfcprstat(void);
void ab_rfcstatclose(void);
void ab_rfcstatremove(void);
void ab_rfcstat_init(void);
void ab_rfcstat_exit(void);
void print_cntlinfo(RFC_CONN_HANDLE handle, const char *tag);

// Call-trace hooks of a host: the start hook gets function, role ('C' or
// 'S'), partner IP, destination and conversation id when a call's function
// becomes known; the end hook gets bytes sent and received and the calling
// time when the call ends.
typedef void (*RFC_STAT_START_HOOK)(const char *func, char role, const char *ip, const char *dest,
                                    const char *convid);
typedef void (*RFC_STAT_END_HOOK)(double sent, double received, double calling);
void ab_set_tracefunct(RFC_STAT_START_HOOK start, RFC_STAT_END_HOOK end);

double GetTimeofDay_Clock(void);
double DifPfClock(double a, double b);

#endif
