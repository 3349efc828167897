// Developer trace: one process-wide trace stream and level shared by the C
// layers, the line layout, the once-per-second time stamp, error lines with
// their location suffix, system-log style lines and the component facility.
//
// Callers test ct_level first, bracket each call with DpLock/DpUnlock, set
// EntLev to 1 around a plain entry (and back to 2), and write
// "%-8.8s%.4d" (module, line) into savloc before an error line.
// Every writer is printf-like; no caller passes outside data as a format.
#ifndef DPTRACE_H
#define DPTRACE_H

#include <cstdarg>
#include <cstdio>
#include <ctime>

#define DP_PRINTF(f, a) __attribute__((format(printf, f, a)))

// A trace handle is a stream, null (standard error), or a component handle
// that designates a row of the component table.
typedef FILE *TRC_HDL;

#define SCRATCH_SIZE 8192
#define DPTRC_FMT_MAX 1024
#define CTRC_MAX_COMPS 20

extern FILE *tf;
extern FILE *ab_tf;
extern int ct_level;
extern int EntLev;
extern char savloc[32];
extern char scratch[SCRATCH_SIZE];
extern char scratch_A7[SCRATCH_SIZE];
extern time_t last_worldtime;
extern unsigned char newline_written;
extern unsigned char last_compid;
extern const char *dptrc_error_tag;
extern FILE *ctrc_fp;
extern int ct_no_new_comps;
extern int init_done;
extern int next_free_comp;

typedef void (*CTRC_HOOK)(int level);

struct CTRC_ADM {
    char letter;
    int level;
    CTRC_HOOK hook;
};
extern CTRC_ADM ctrcadm[CTRC_MAX_COMPS];

// System-log hooks (none installed in this program).
typedef void (*CTRC_RSLG_PARAM)(int a, int b);
typedef void (*CTRC_RSLG_WRITE)(int kind, const char *text, int length);
typedef void (*CTRC_STRFCPY)(char *field, const char *text, int n);
extern CTRC_RSLG_PARAM ct_rslgw1param;
extern CTRC_RSLG_WRITE ct_rslgwri2;
extern CTRC_STRFCPY ct_strfcpy;

// The clock of the time stamps; null means time(). Tests install their own.
typedef time_t (*DP_CLOCK)(void);
void DpTrcSetClock(DP_CLOCK clock);
time_t DpTrcNow(void);

// Sets savloc from a module name and a source line ("%-8.8s%.4d").
void DpSetLoc(const char *module, int line);

// Opens a trace or dump file readable by its owner only ("w" truncates, else appends).
// Owner-only trace file, never through a symbolic link, never anything but a
// regular file; mode "w" truncates it, any other appends. The descriptor form
// gives the blocking, close-on-exec descriptor (appending unless append is 0).
FILE *DpOpenTrcFile(const char *path, const char *mode);
int DpOpenTrcFd(const char *path, int append);

void DpLock(void);
void DpUnlock(void);

void DpTrc(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcA7(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcNoTi(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcNoTiA7(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcErr(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcErrA7(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpSysErr(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpSysErrA7(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void DpTrcV(TRC_HDL hdl, int stamp, const char *fmt, va_list ap) DP_PRINTF(3, 0);
void DpELog(const char *id, const char *fmt, ...) DP_PRINTF(2, 3);
void DpELogFun(const char *id, const char *text1, const char *text2, const char *fmt, ...) DP_PRINTF(4, 5);
void DpELogErr(TRC_HDL hdl, const char *id, const char *fmt, ...) DP_PRINTF(3, 4);
void DpTrcTime(TRC_HDL hdl);
void DpCompSpace(char *buffer, int length);

void DpSLog(const char *id, const char *fmt, ...) DP_PRINTF(2, 3);
void DpSLogFun(const char *id, const char *text1, const char *text2, const char *fmt, ...) DP_PRINTF(4, 5);
void DpSLogErr(TRC_HDL hdl, const char *id, const char *fmt, ...) DP_PRINTF(3, 4);
int DpSLogFilter(const char *id, int kind);
void CTrcRslgw1param(int a, int b);
void CTrcHookRslg(CTRC_RSLG_PARAM hook1, CTRC_RSLG_WRITE write, CTRC_STRFCPY copy);

int RstrTrc(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
int RstrTrcA7(TRC_HDL hdl, const char *fmt, ...) DP_PRINTF(2, 3);
void perrno(TRC_HDL hdl);

// Component facility.
#define CTP_LEVEL 0x10000000
#define CTP_FILEPTR 0x10000001
#define CTP_HOOKFUNC 0x10000002

FILE *CTrcInit(const char *path, int mode, int level);
FILE *CTrcOpen(const char *path, int mode);
int CTrcNewComp(char letter, TRC_HDL *handle, CTRC_HOOK hook);
int CTrcLastComp(char letter, TRC_HDL *handle, CTRC_HOOK hook);
int CTrcGetParam(TRC_HDL hdl, int parameter, void *value);
int CTrcSetParam(TRC_HDL hdl, int parameter, void *value);
int CTrcSwitch(const char *letters, int mode, int level, const char **activeComps, int *activeLevel);
const char *CTrcActComps(void);
int CTrcPrintAct(void);
int CTrcFileClose(TRC_HDL hdl);
int CTrcCompLev(TRC_HDL hdl);
int CTrcTransHdl(TRC_HDL hdl, FILE **stream, char *letter, int *level);
FILE *CTrcFp(TRC_HDL hdl);
void CTrcCallHook(CTRC_ADM *row);
int CTrcInitMutex(void);
int CTrcSignal(void);

#endif
