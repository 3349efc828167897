// Error-information record ErrInfo: per thread, the last failure of the
// network, SNC, CPI-C, gateway and message-server layers as 21 NUL-terminated
// texts framed by "*ERR*" (at most ERR_INFO_MAX bytes), with its trace and
// print forms, message-file texts and the network form (UTF-8 out; UTF-8 or
// EBCDIC in).
#ifndef ERRINFO_H
#define ERRINFO_H

#include <cstddef>

#include "dptrace.h"

// Interface to one thread's error record: the setters replace its contents, the getters hand its
// fields back as texts, and further calls print it, clear it or move it between memory and
// network. Field numbers select a single text for ErrGetFld, ErrGetFldL and ErrReplace. The
// copying calls differ in form: ErrCpTo and ErrCpFrom work on the record as it is held, while the
// NetToInt and IntToNet calls handle its network form. Gateway connect code uses ErrCpNetToInt for
// a record that follows an error answer.
#define ERR_INFO_MAX 500
#define ERR_PRINT_MAX 683
// Must equal the number of enumerators below. GwIValidErrRecord also needs at least this many zero
// bytes in a received record, so a new field changes which records are accepted.
#define ERR_FIELDS 21
#define ERR_RELEASE "46D"
#define ERR_MSGNO_DEFAULT 5
#define ERR_MSGNO_MAX 10

// Field numbers.
enum {
    // The numbers run on from 0 without gaps, so ERR_FLD_EYE2 is 20, which is ERR_FIELDS - 1. A
    // field inserted in the middle shifts the number of each later one.
    ERR_FLD_EYE = 0,
    ERR_FLD_FORMAT,
    ERR_FLD_ERROR,
    ERR_FLD_RC,
    ERR_FLD_COMPONENT,
    ERR_FLD_RELEASE,
    ERR_FLD_VERSION,
    ERR_FLD_MODULE,
    ERR_FLD_LINE,
    ERR_FLD_DETAIL,
    ERR_FLD_TIME,
    ERR_FLD_SYSCALL,
    ERR_FLD_ERRNO,
    ERR_FLD_ERRNO_TEXT,
    ERR_FLD_COUNTER,
    ERR_FLD_LOCATION,
    ERR_FLD_DESCR_MSGNO,
    ERR_FLD_DESCR_VARGS,
    ERR_FLD_DETAIL_MSGNO,
    ERR_FLD_DETAIL_VARGS,
    ERR_FLD_EYE2
};

// Return codes.
#define ERR_OK 0
// Failures are negative and ERR_OK is 0, so a caller can test the sign first and then the single
// code.
#define ERR_TOO_LARGE -1
#define ERR_NO_INFO -2
#define ERR_NOT_REPLACEABLE -3
#define ERR_BAD_LENGTH -4
#define ERR_NO_MEMORY -5
#define ERR_EYECATCHER -6
#define ERR_INCOMPLETE -7
#define ERR_CONVERSION -8

// Has the same parameters as ErrGetTxt: the caller supplies the area and its size, and a
// replacement function must keep within that size.
typedef int (*ERR_GETTXT_FN)(const char *msgNo, char language, char *area, int size);

// Declared without its members, so a user of this header can hold a pointer and pass it to ErrFree
// but cannot look inside.
struct ErrThrGlob;

int ErrSet(const char *component, int version, const char *module, int line, const char *errFmt, int rc,
           const char *detailFmt, ...);
int ErrSetSys(const char *component, int version, const char *module, int line, int logFlag, const char *errFmt,
              int rc, const char *detailFmt, const char *sysCall, int err, ...);
// Takes finished texts instead of formats and variable arguments, and adds a message number and
// argument text for both the description and the detail.
int ErrISetSys(const char *component, int version, const char *module, int line, int logFlag,
               const char *errText, int rc, const char *detail, const char *sysCall, int err,
               const char *descrMsgNo, const char *descrVargs, const char *detailMsgNo, const char *detailVargs);
int ErrReplace(int field, ...);
// The format is argument 1 and its values start at argument 2; both numbers must follow a change
// in the parameter list.
int ErrSetMyLocation(const char *fmt, ...) DP_PRINTF(1, 2);
const char *ErrGetMyLocation(void);
int ErrCpTo(const char *record, int length);
int ErrCpNetToInt(const void *net, int length);
int ErrClear(void);
int ErrSetLength(unsigned length);
int ErrIsAInfo(void);

const char *ErrGetFld(int field);
// Results are text pointers, even for numbers such as rc, line and counter, so a caller that needs
// a value must convert it.
int ErrGet(const char **component, const char **version, const char **module, const char **line,
           const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
           const char **location, const char **time, const char **release, const char **errnoText,
           const char **counter);
int ErrGetL(char language, const char **component, const char **version, const char **module, const char **line,
            const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
            const char **location, const char **time, const char **release, const char **errnoText,
            const char **counter);
int ErrGetAll(const char **component, const char **version, const char **module, const char **line,
              const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
              const char **location, const char **time, const char **release, const char **errnoText,
              const char **counter, const char **descrMsgNo, const char **descrVargs, const char **detailMsgNo,
              const char **detailVargs);
int ErrIGet(char language, const char **component, const char **version, const char **module, const char **line,
            const char **errText, const char **rc, const char **detail, const char **sysCall, const char **err,
            const char **location, const char **time, const char **release, const char **errnoText,
            const char **counter, const char **descrMsgNo, const char **descrVargs, const char **detailMsgNo,
            const char **detailVargs);
const char *ErrGetFldL(int field, char language);
int ErrGetAttr(const char **record, int *length);
int ErrCpFrom(void *area, int size);
// size is the room in net, while length is a pointer and so can carry the used byte count back.
int ErrCpIntToNet(void *net, int *length, int size);
int ErrCpIntToNet2(void *net, int *length, int size, const char *record, int recordLength);

int ErrTrace(TRC_HDL hdl);
const char *ErrPr(void);
const char *ErrPrL(char language);
const char *ErrPrErrno(int err);
int ErrPrBadInfo(const void *record, int length, const char *title);

int ErrSetMsgFile(const char *name);
int ErrSetMsgKey(int length);
int ErrSetGetTxt(ERR_GETTXT_FN fn);
int ErrGetTxt(const char *msgNo, char language, char *area, int size);
// Merges a message text with its ";;;;"-separated arguments into *out, which
// grows as needed (*outSize is its size); 0, or -5 without memory.
int ErrMergeTxt(char **out, size_t *outSize, const char *msgText, const char *args);
// The conversions of a format joined by ";;;;" (into out, bounded).
void ErrFmtFilter(const char *fmt, char *out, size_t outSize);

int ErrVersion(void);
void ErrSapDllRelease(char *area, int size);
void ErrFree(ErrThrGlob *state);
void ErrProExit(void);

#endif
