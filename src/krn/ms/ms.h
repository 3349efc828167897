// Message-server client (MS): one connection per process to the message
// server of a system, packets with the 110-byte MS_HEADER (and its 70- and
// 228-byte forms for older servers), login and logout, messages by name and
// by type, administration blocks, requests to "MSG_SERVER" (client list,
// browser lists, security names, texts, counters, dumps, statistics, logon
// entries), texts for the codes and the error record of the layer.
//
// Results are 0, a negative message-server code (MSE*, -100 for a failure in
// the network interface whose code MsILastNiRc keeps, -101 for data only
// queued), or the positive operation result of a reply (MSOP_*). All state
// is process-global; the layer runs in one thread.
#ifndef MS_H
#define MS_H

#include <cstddef>
#include <cstdio>

#include "ni.h"

#define MS_VERSION 4          // protocol version this client writes
#define MS_HDR_LN 110         // header of protocol version 4
#define MS_HDR_LN_V3 70
#define MS_HDR_LN_V2 228
#define MS_TEXT_LN 32000      // data bytes a packet may carry
#define MS_TEXT_LN_OLD 10000  // after an old-style login
#define MS_BUF_LN (MS_HDR_LN + MS_TEXT_LN)
#define MS_TEXT_LN_V2 (MS_BUF_LN - MS_HDR_LN_V2)  // most data behind a 228-byte header
#define MS_NAME_LN 40         // name fields of the header
#define MS_CLIENT_NAME_LN 20  // characters of a name that count
#define MS_KEY_LN 8
#define MS_EYECATCHER "**MESSAGE**"  // with its NUL: 12 bytes
#define MS_EYECATCHER_LN 12
#define MS_SERVER_NAME "MSG_SERVER"

// The header of protocol version 4, byte for byte.
struct MS_HEADER {
    char eyecatcher[MS_EYECATCHER_LN];
    unsigned char version;
    signed char msgerrno;
    char receiver[MS_NAME_LN];
    unsigned char msgtype;
    unsigned char reserved[3];
    unsigned char key[MS_KEY_LN];
    unsigned char flag;
    unsigned char iflag;
    char sender[MS_NAME_LN];
    unsigned char service[2];  // network order
};
static_assert(sizeof(MS_HEADER) == MS_HDR_LN, "MS_HEADER is a wire layout");

// flag
#define MS_ONE_WAY 1
#define MS_REQUEST 2
#define MS_REPLY 3
#define MS_ADMIN 4
// iflag
#define MS_SEND_NAME 1
#define MS_SEND_TYPE 2
#define MS_LOGIN 3
#define MS_LOGOUT 4
#define MS_ADM_OPCODES 5
#define MS_MOD_MSGTYPES 6
#define MS_SEND_TYPE_ONCE 7
#define MS_LOGIN_2 8
// message types
#define MS_DIA 1
#define MS_VB 2
#define MS_ENQ 4
#define MS_BTC 8
#define MS_SPO 16
#define MS_VB2 32

// Message-server error codes.
#define MSEINTERN (-1)
#define MSENOMSG (-2)
#define MSEINVAL (-3)
#define MSENOTFOUND (-4)
#define MSEWAKEUP (-5)
#define MSEWRONGNAME (-6)
#define MSEWRONGTYPE (-7)
#define MSEPARTNERDIED (-8)
#define MSEPARTNERUNKNOWN (-9)
#define MSENOTUNIQUE (-10)
#define MSEMSGDESTROYED (-11)
#define MSEWRONGVERSION (-12)
#define MSEREPLYTOOLARGE (-13)
#define MSESHUTDOWN (-14)
#define MSENOSLOTFREE (-15)
#define MSESOCKTOOLARGE (-16)
#define MSEADMIN (-17)
#define MSEREADINCOMPLETE (-18)
#define MSEWRITEINCOMPLETE (-19)
#define MSEACCESSDENIED (-20)
#define MSETYPESNOTALLOWED (-21)
#define MSENISUBSYSTEM (-100)
#define MSENIQUEUED (-101)
#define MS_COMPNAME "MS (message handling interface)"
#define MS_COMPVERSION 4

// Parameters of MsGetParam / MsSetParam.
#define MSP_TIMEOUT_SHORT 1
#define MSP_TIMEOUT_LONG 2
#define MSP_BUFFER_LN 3
#define MSP_TIMEOUT_RETRY 4

// Opcode header of requests to "MSG_SERVER" and their replies.
#define MS_OPHDR_LN 4
#define MS_ASCII_HOST 1
#define MS_EBCDIC_HOST 2
#define MS_UNICODE_HOST 3

// Opcodes.
#define MS_SERVER_CHG 1
#define MS_SERVER_ADD 2
#define MS_SERVER_SUB 3
#define MS_SERVER_MOD 4
#define MS_SERVER_LST 5
#define MS_CHANGE_IP 6
#define MS_SET_SECURITY_KEY 7
#define MS_GET_SECURITY_KEY 8
#define MS_GET_SECURITY_KEY2 9
#define MS_GET_STATISTIC 17
#define MS_OPEN_REQ_LST 20
#define MS_SERVER_LIST 22
#define MS_SERVER_ENTRY 23
#define MS_DOMAIN_LIST 25
#define MS_DOMAIN_ENTRY 26
#define MS_DUMP_INFO 30
#define MS_FILE_RELOAD 31
#define MS_NOOP 33
#define MS_SET_TXT 34
#define MS_GET_TXT 35
#define MS_COUNTER_CREATE 36
#define MS_COUNTER_DELETE 37
#define MS_COUNTER_INCREMENT 38
#define MS_COUNTER_DECREMENT 39
#define MS_COUNTER_REGISTER 40
#define MS_COUNTER_GET 41
#define MS_COUNTER_LST 42
#define MS_SET_LOGON 43
#define MS_GET_LOGON 44
#define MS_OPCODE_MAX 44

// Operation results of a reply.
#define MSOP_OK 0
#define MSOP_UNKNOWN_OPCODE 1
#define MSOP_NOMEM 2
#define MSOP_SECURITY_KEY_NOTSET 3
#define MSOP_UNKNOWN_CLIENT 4
#define MSOP_ACCESS_DENIED 5
#define MSOP_REQUEST_REQUIRED 6
#define MSOP_NAME_REQUIRED 7
#define MSOP_SEND_FAILED 9
#define MSOP_UNKNOWN_DOMAIN 10
#define MSOP_UNKNOWN_SERVER 11
#define MSOP_NO_DOMAIN_SERVER 12
#define MSOP_INVALID_URL 13
#define MSOP_UNKNOWN_DUMP_REQ 14
#define MSOP_FILENOTFOUND 15
#define MSOP_UNKNOWN_RELOAD_REQ 16
#define MSOP_FILENOTDEFINED 17
#define MSOP_CONVERT_FAILED 18
#define MSOP_NOTSET 19
#define MSOP_COUNTER_EXCEEDED 20
#define MSOP_COUNTER_NOTFOUND 21
#define MSOP_COUNTER_DELETED 22
#define MSOP_COUNTER_EXISTS 23
#define MSOP_EINVAL 24

// One client of the client list, 67 bytes as received.
#define MS_CLIENTLIST_VERSION 1
struct MSXXLIST {
    char client[MS_CLIENT_NAME_LN];
    char host[MS_CLIENT_NAME_LN];
    char serv[MS_CLIENT_NAME_LN];
    unsigned char msgtypes;
    unsigned char hostaddr[4];
    unsigned char servno[2];  // network order
};
static_assert(sizeof(MSXXLIST) == 67, "MSXXLIST is a wire layout");

// Browser entries. In the network form the port is in network order, in the
// local form (what the Do functions hand out) in host order; text fields are
// converted between the two forms as MsCpToNet/MsCpFromNet do.
struct MS_SERVER_SHORT {
    unsigned char version;
    unsigned char connected;
    unsigned char charset;
    unsigned char staticEntry;
    char sysid[8];
    char descr[32];
};
struct MS_SERVER_LONG {
    MS_SERVER_SHORT s;
    char host[32];
    unsigned char hostaddr[4];
    char serv[32];
    unsigned char servno[2];
    char release[8];
    char lastRequest[30];
    char expiration[30];
};
struct MS_DOMAIN_SHORT {
    unsigned char version;
    unsigned char connected;
    unsigned char charset;
    unsigned char staticEntry;
    char domain[32];
    char descr[32];
};
struct MS_DOMAIN_LONG {
    MS_DOMAIN_SHORT s;
    char routeOut[128];
    char routeIn[128];
    char host[32];
    char unused[32];
    unsigned char hostaddr[4];
    char serv[32];
    unsigned char servno[2];
    char lastRequest[30];
    char expiration[30];
};
static_assert(sizeof(MS_SERVER_SHORT) == 44 && sizeof(MS_SERVER_LONG) == 182, "server entries are wire layouts");
static_assert(sizeof(MS_DOMAIN_SHORT) == 68 && sizeof(MS_DOMAIN_LONG) == 486, "domain entries are wire layouts");

// Called on detach with the handle, just before it is closed.
typedef void (*MS_EXIT_FN)(NI_HDL hdl);

// ---- connection ----
int MsAttach(const char *name, const char *myService, unsigned char msgtypes, const char *host, const char *service);
int MsIsAttached(void);
int MsIIsAttached(void);
int MsDetach(void);
int MsGetParam(int param, unsigned *value);
int MsSetParam(int param, unsigned value);
int MsIParam(int mode, int param, unsigned *value);  // mode 1 get, 2 set
int MsVersion(void);
int MsPrvGetHdl(NI_HDL *hdl);
int MsPrvGetHdl2(NI_HDL *hdl, MS_EXIT_FN fn);
int MsFreeResource(void);
int MsILastNiRc(void);
int MsIAttach(const char *name, const char *myService, unsigned char msgtypes, const char *host,
              const char *service, int version);
int MsIDetach(void);
int MsIAttachSelf(void);
int MsDoAttach(const char *host);
int MsDoDetach(void);

// ---- packets ----
int MsIBufInit(void);
int MsINiWrite(NI_HDL hdl, unsigned length);
int MsINiRead(NI_HDL hdl, int timeout, unsigned *length);
int MsIReadFromHdl(NI_HDL hdl, unsigned *length, int timeout);
NI_RC MsIBufAlloc(NIBUF **out, unsigned size, const char *text);
void MsIBufFree(NIBUF **buf);
void MsBufInit(void *packet);
// A received packet lies at the start of an MS_BUF_LN-byte buffer and is
// converted in place: 0, or MSEINTERN for a packet that is no message of its
// version (destroyed eye-catcher, shorter than its header) or would not fit
// the buffer after conversion. Packets shorter than any header are wake-ups
// and stay as they are.
int MsIConvertHeaderIn(void *packet, unsigned length, unsigned *newLength, int ownVersion, int packetVersion);
// target holds MS_BUF_LN bytes: 0, or MSEINTERN when the packet is shorter
// than a header or its data would not fit behind the target's header.
int MsIIConvertHeaderOut(const void *packet, void *target, unsigned length, unsigned *newLength, int ownVersion,
                         int targetVersion);
int MsIConvertHeaderOut(void *packet, void **target, unsigned length, unsigned *newLength, int ownVersion,
                        int targetVersion);
int MsCpToNet(void *target, size_t size, unsigned *length, const void *source, size_t count);
int MsCpFromNet(void *target, size_t size, unsigned *length, const void *source, size_t count);
void MsBufConvertToNet(void *packet);
int MsBufConvertFromNet(void *packet);
extern int msBufForeignCodePage;

// ---- messages ----
int MsISnd2(const void *data1, int length1, const void *data2, int length2, const char *receiver,
            unsigned char msgtype, const unsigned char *key, unsigned char flag, unsigned char iflag,
            signed char msgerrno);
int MsSndName(const void *data, int length, const char *receiver, const unsigned char *key, unsigned char flag);
int MsSnd2Name(const void *data1, int length1, const void *data2, int length2, const char *receiver,
               const unsigned char *key, unsigned char flag);
int MsSndType(const void *data, int length, unsigned char msgtype);
int MsSnd2Type(const void *data1, int length1, const void *data2, int length2, unsigned char msgtype);
int MsSndTypeOnce(const void *data, int length, unsigned char msgtype, unsigned char flag, char *name);
int MsISndTypeOnce(const void *data, int length, unsigned char msgtype, unsigned char flag, char *name);
int MsSndAdmin(const void *block, int length, const unsigned char *key);
int MsSndShutdown(const char *receiver, unsigned char msgtype);
int MsModTypes(unsigned char msgtype);
int MsIModTypes(unsigned char msgtype);
int MsReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout);
int MsIReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout);
const char *MsKeyToStr(const unsigned char *key);

// ---- client list ----
int MsClientList(MSXXLIST **entries, int *count, int timeout, int onlyTyped);
int MsClientListBuf(void **request, unsigned *length);
int MsClientListAsync(void);
int MsIClientList(MSXXLIST **entries, int *count, int timeout, int onlyTyped, void **request, unsigned *length);
// The entries of a client-list answer (data from its first entry) into the
// list buffer: 0, or MSEINTERN (list version the client cannot read), -1
// without memory.
int MsIClientListParse(const void *data, unsigned length, int listVersion, int onlyTyped, MSXXLIST **entries,
                       int *count);
int MsConvMsxxlist(MSXXLIST *target, int clientVersion, const MSXXLIST *source, int listVersion);

// ---- browser ----
int MsDoDomainList(MS_DOMAIN_SHORT **entries, int *count, int *entrySize);
int MsDoServerList(MS_SERVER_SHORT **entries, int *count, int *entrySize);
int MsDoDomainEntry(const MS_DOMAIN_SHORT *entry, MS_DOMAIN_LONG **longEntry);
int MsDoServerEntry(const MS_SERVER_SHORT *entry, MS_SERVER_LONG **longEntry);
// The route to a listed server into out (outSize bytes): 0, -3, -100.
int MsDoServerConn(const char *route, const MS_SERVER_LONG *entry, char *out, size_t outSize);
int MsDoDomainConn(const char *route, const MS_DOMAIN_LONG *entry, char *out, size_t outSize);
void MsDoConvServerShortEntryToNet(const MS_SERVER_SHORT *source, MS_SERVER_SHORT *target);
void MsDoConvServerShortEntryFromNet(const MS_SERVER_SHORT *source, MS_SERVER_SHORT *target);
void MsDoConvServerLongEntryToNet(const MS_SERVER_LONG *source, MS_SERVER_LONG *target);
void MsDoConvServerLongEntryFromNet(const MS_SERVER_LONG *source, MS_SERVER_LONG *target);
void MsDoConvDomainShortEntryToNet(const MS_DOMAIN_SHORT *source, MS_DOMAIN_SHORT *target);
void MsDoConvDomainShortEntryFromNet(const MS_DOMAIN_SHORT *source, MS_DOMAIN_SHORT *target);
void MsDoConvDomainLongEntryToNet(const MS_DOMAIN_LONG *source, MS_DOMAIN_LONG *target);
void MsDoConvDomainLongEntryFromNet(const MS_DOMAIN_LONG *source, MS_DOMAIN_LONG *target);

// ---- texts, errors and dumps ----
const char *MsErrorText(int code);
const char *MsIErrorText(int code);
const char *MsIMSErrorText(int code);
const char *MsTxt(int code);
const char *MsOpcodeText(int opcode);
const char *MsIOpcodeText(int opcode);
const char *MsParamText(int param);
const char *MsIParamText(int param);
const char *MsDumpText(int code);
const char *MsIDumpText(int code);
const char *MsIFlagText(int flag);
const char *MsIGetMsiflag(int iflag);
const char *MsIPrintCharSet(int charset);
const char *MsIGetMsgtypes(unsigned char mask);
const char *MsIAdOpcodeText(int opcode);
int MsErrSet(int code);
// A recorded text with every %s and %d shown as "?".
void MsIFillUnknown(const char *text, char *out, size_t size);
// Records a code of a component with its text (placeholders shown as "?")
// unless the current record comes from another location (1) or already
// holds this component and code (the code).
int MsIRecordCode(const char *component, int version, const char *text, int code);
void MsITrimString(char *text);
const char *MsIstrrstr(const char *text, const char *part);

// Dumps of entries: one line per field into text (size bytes, always
// terminated); flag 2 hands out the length, flag 1 also traces the lines.
#define MS_DUMP_TRACE 1
#define MS_DUMP_LENGTH 2
void MsDoIDumpClientEntry(const MSXXLIST *entry, char *text, size_t size, unsigned *length, int flags,
                          const char *prefix);
void MsDoIDumpServerShortEntry(const MS_SERVER_SHORT *entry, char *text, size_t size, unsigned *length, int flags,
                               const char *prefix);
void MsDoIDumpServerLongEntry(const MS_SERVER_LONG *entry, char *text, size_t size, unsigned *length, int flags,
                              const char *prefix);
void MsDoIDumpDomainShortEntry(const MS_DOMAIN_SHORT *entry, char *text, size_t size, unsigned *length, int flags,
                               const char *prefix);
void MsDoIDumpDomainLongEntry(const MS_DOMAIN_LONG *entry, char *text, size_t size, unsigned *length, int flags,
                              const char *prefix);
void MsDoITraceClientInfo(const MSXXLIST *entry);
void MsDoITraceServerShortEntry(const MS_SERVER_SHORT *entry);
void MsDoITraceServerLongEntry(const MS_SERVER_LONG *entry);
void MsDoITraceDomainShortEntry(const MS_DOMAIN_SHORT *entry);
void MsDoITraceDomainLongEntry(const MS_DOMAIN_LONG *entry);

// ---- administration requests (msadm) ----
#define MS_SNC_NAME_LN 256
#define MS_TXT_LN 512
#define MS_COUNTER_ID_LN 40
#define MS_DUMP_TEXT_LN 2048
#define MS_OPEN_REQ_LN 88
#define MS_COUNTER_ENTRY_LN 48

// One counter of the counter list, converted in place.
struct MS_COUNTER_ENTRY {
    char id[MS_COUNTER_ID_LN];
    unsigned char value[4];   // big-endian
    unsigned char value2[4];  // big-endian
};
static_assert(sizeof(MS_COUNTER_ENTRY) == MS_COUNTER_ENTRY_LN, "counter entries are a wire layout");

// Logon protocols.
#define MS_LOGON_DIAG_LB 0
#define MS_LOGON_DIAG_LBS 1
#define MS_LOGON_DIAG 2
#define MS_LOGON_DIAGS 3
#define MS_LOGON_RFC 4
#define MS_LOGON_RFCS 5
#define MS_LOGON_HTTP 6
#define MS_LOGON_HTTPS 7
#define MS_LOGON_FTP 8
#define MS_LOGON_SMTP 9
#define MS_LOGON_NNTP 10
#define MS_LOGON_PROT_MAX 11
#define MS_LOGON_TEXT_MAX 255  // longest text field of a logon entry this client writes

int MsOpSendReceive(int opcode, const void *request, unsigned length, void **reply, unsigned *replyLength, int wait,
                    int timeout, unsigned char flag);
int MsOpReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout);

int MsSetMySecurityKey(const char *name, const char *sncName, int wait, int timeout);
int MsISetMySecurityKey(const char *name, const char *sncName, int wait, int timeout, void **request,
                        unsigned *length);
int MsGetSecurityKeyByName(const char *name, char **sncName, int wait, int timeout);
int MsGetSecurityKeyByNameBuf(const char *name, void **request, unsigned *length);
int MsIGetSecurityKeyByName(const char *name, char **sncName, int wait, int timeout, void **request,
                            unsigned *length);
int MsGetSecurityKeyByIpAdr(const NI_HOSTADR *addr, unsigned short port, char **sncName, int wait, int timeout);
int MsGetSecurityKeyByIpAdrBuf(const NI_HOSTADR *addr, unsigned short port, void **request, unsigned *length);
int MsIGetSecurityKeyByIpAdr(const NI_HOSTADR *addr, unsigned short port, char **sncName, int wait, int timeout,
                             void **request, unsigned *length);
int MsSetTextForClient(const char *name, const char *text, int wait, int timeout);
int MsSetTextForClientBuf(const char *name, const char *text, void **request, unsigned *length);
int MsISetTextForClient(const char *name, const char *text, int wait, int timeout, void **request,
                        unsigned *length);
int MsGetTextFromClient(const char *name, char **text, int *textLength, int wait, int timeout);
int MsGetTextFromClientBuf(const char *name, void **request, unsigned *length);
int MsIGetTextFromClient(const char *name, char **text, int *textLength, int wait, int timeout, void **request,
                         unsigned *length);
int MsChangeMyIPAddress(const NI_HOSTADR *addr, int wait, int timeout);
int MsIChangeMyIPAddress(const NI_HOSTADR *addr, int wait, int timeout, void **request, unsigned *length);
int MsSendMeChanges(int wait, int timeout);
int MsISendMeChanges(int wait, int timeout, void **request, unsigned *length);
int MsCreateCounter(const char *id, int value, unsigned char flag, int *valueOut, int wait, int timeout);
int MsCreateCounterBuf(const char *id, int value, unsigned char flag, void **request, unsigned *length);
int MsICreateCounter(const char *id, int value, unsigned char flag, int *valueOut, int wait, int timeout,
                     void **request, unsigned *length);
int MsDeleteCounter(const char *id, int wait, int timeout);
int MsDeleteCounterBuf(const char *id, void **request, unsigned *length);
int MsIDeleteCounter(const char *id, int wait, int timeout, void **request, unsigned *length);
int MsIncrementCounter(const char *id, int step, int *valueOut, int wait, int timeout);
int MsIncrementCounterBuf(const char *id, int step, void **request, unsigned *length);
int MsIIncrementCounter(const char *id, int step, int *valueOut, int wait, int timeout, void **request,
                        unsigned *length);
int MsDecrementCounter(const char *id, int step, int *valueOut, int wait, int timeout);
int MsDecrementCounterBuf(const char *id, int step, void **request, unsigned *length);
int MsIDecrementCounter(const char *id, int step, int *valueOut, int wait, int timeout, void **request,
                        unsigned *length);
int MsRegisterCounter(const char *id, int threshold, int *valueOut, int wait, int timeout);
int MsRegisterCounterBuf(const char *id, int threshold, void **request, unsigned *length);
int MsIRegisterCounter(const char *id, int threshold, int *valueOut, int wait, int timeout, void **request,
                       unsigned *length);
int MsGetCounter(const char *id, int *value, int *value2, int wait, int timeout);
int MsGetCounterBuf(const char *id, void **request, unsigned *length);
int MsIGetCounter(const char *id, int *value, int *value2, int wait, int timeout, void **request,
                  unsigned *length);
int MsLstCounter(int *count, MS_COUNTER_ENTRY **entries, int *total, int wait, int timeout);
int MsLstCounterBuf(void **request, unsigned *length);
int MsILstCounter(int *count, MS_COUNTER_ENTRY **entries, int *total, int wait, int timeout, void **request,
                  unsigned *length);
int MsDump(const char *name, int index, int code, char **text, int *textLength, int wait, int timeout);
int MsDumpBuf(const char *name, int index, int code, void **request, unsigned *length);
int MsIDump(const char *name, int index, int code, char **text, int *textLength, int wait, int timeout,
            void **request, unsigned *length);
int MsOpcode(int opcode, unsigned char byte, int wait, int timeout);
int MsOpcodeBuf(int opcode, unsigned char byte, void **request, unsigned *length);
int MsIOpcode(int opcode, unsigned char byte, int wait, int timeout, void **request, unsigned *length);
int MsGetStatistik(void **data, unsigned *dataLength, int wait, int timeout);
int MsGetStatistikBuf(void **request, unsigned *length);
int MsIGetStatistik(void **data, unsigned *dataLength, int wait, int timeout, void **request, unsigned *length);
int MsReloadFile(int type, int wait, int timeout);
int MsReloadFileBuf(int type, void **request, unsigned *length);
int MsIReloadFile(int type, int wait, int timeout, void **request, unsigned *length);
int MsLstOpenRequests(int *count, void **entries, int wait, int timeout);
int MsLstOpenRequestsBuf(void **request, unsigned *length);
int MsILstOpenRequests(int *count, void **entries, int wait, int timeout, void **request, unsigned *length);
int MsSetLogon(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
               unsigned short port, const char *misc, int wait, int timeout);
int MsSetLogonBuf(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
                  unsigned short port, const char *misc, void **request, unsigned *length);
int MsISetLogon(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
                unsigned short port, const char *misc, int wait, int timeout, void **request, unsigned *length);
int MsGetLogon(const char *name, int protocol, const char *protocolName, NI_HOSTADR *addr, unsigned short *port,
               char *host, size_t hostSize, char *misc, size_t miscSize, int wait, int timeout);
int MsGetLogonBuf(const char *name, int protocol, const char *protocolName, void **request, unsigned *length);
int MsIGetLogon(const char *name, int protocol, const char *protocolName, NI_HOSTADR *addr, unsigned short *port,
                char *host, size_t hostSize, char *misc, size_t miscSize, int wait, int timeout, void **request,
                unsigned *length);
int MsGetLogonGroup(const char *group, NI_HOSTADR *addr, unsigned short *port, char *host, size_t hostSize, int wait,
                    int timeout);
int MsGetLogonGroupSnc(const char *group, NI_HOSTADR *addr, unsigned short *port, char *host, size_t hostSize,
                       char *snc, size_t sncSize, int wait, int timeout);
// Reads a logon entry of length bytes: 0, or MSEINTERN when its fields run
// past its end. Port in host order.
int MsExtractLogon(const void *entry, unsigned length, int *protocol, unsigned short *port, NI_HOSTADR *addr,
                   char *host, size_t hostSize, char *misc, size_t miscSize);
const char *MsLogonText(int protocol, char *buffer, size_t size);
int MsDumpInfo(FILE *stream, const void *record, int length);
// Statistics of a MS_GET_STATISTIC reply (length bytes) as text into buffer
// (size bytes): the text length + 1, or -1 for statistics whose counts run
// past their end.
int MsCnvtStatistik2Buffer(const void *statistics, unsigned length, char *buffer, size_t size, unsigned *textLength);

#endif
