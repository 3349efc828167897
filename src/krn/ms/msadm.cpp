// Message-server administration requests: security names, texts for a
// client, shared counters, dumps, statistics, file reloads, open requests
// and logon entries. Each operation has a public function (send and, when
// asked, wait for the reply), a Buf variant that only builds the request,
// and the worker both call. Replies are read only as far as their length
// reaches, and every wait for one is bounded.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "msxxi.h"

#define MS_ADM_REQ_MAX 1100  // the largest request built here (a logon entry with four full texts)

// The request of the last Buf call.
static unsigned char handout[MS_ADM_REQ_MAX];
// Both security-name lookups fill this buffer and hand out a pointer to it, so a caller must copy
// the name before the next lookup. The extra byte holds the terminator of a name that fills the
// whole field.
static char snc_name[MS_SNC_NAME_LN + 1];
// Handed out by MsIGetTextFromClient in the same way: the text stays valid until the next one is
// received.
static char client_text[MS_TXT_LN + 1];
static char dump_text[MS_DUMP_TEXT_LN + 1];

// Milliseconds from the monotonic clock, so that setting the system time neither stretches nor
// cuts a running wait. For example, 12 s and 345678901 ns give 12345.
static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- sending and receiving one request ----

int MsOpReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout)
{
    // Wake-ups and empty waits do not start the wait again: the time-out
    // bounds the whole wait (the long time-out when none is given).
    if (timeout < 0)
        timeout = ms_timeL;
    // The deadline is fixed once and each pass waits for what is left of it. With a time-out of
    // 5000 and a wake-up after 1200 ms, the next MsReceive gets 3800.
    long end = now_ms() + timeout;
    for (;;) {
        long left = end - now_ms();
        // The remainder is held at 0 once the deadline has passed, so a time-out of 0 still asks
        // MsReceive once for a message that is already there.
        int rc = MsReceive(data, length, key, flag, sender, left > 0 ? (int)left : 0);
        if (rc == MSEWAKEUP || rc == MSENOMSG) {
            MS_TRC(2, rc == MSEWAKEUP ? "MsOpReceive: wakeup received\n" : "no message arrived\n");
            if (now_ms() >= end)
                return MSENOMSG;
            continue;
        }
        // A shutdown message is traced and then returned like the other codes; the caller has to
        // act on it.
        if (rc == MSESHUTDOWN)
            MS_TRC(2, "shutdown message arrived\n");
        return rc;
    }
}

// Sends one request to the message server and, with wait, takes the reply that belongs to it. The
// return value is either a code from sending or receiving, or the result byte of the reply. The
// reply is handed out even when its result byte is not 0; run drops it in that case.
int MsOpSendReceive(int opcode, const void *request, unsigned length, void **reply, unsigned *replyLength, int wait,
                    int timeout, unsigned char flag)
{
    // Cleared first, so that a failed or asynchronous call leaves the caller with null and 0.
    if (reply != nullptr)
        *reply = nullptr;
    if (replyLength != nullptr)
        *replyLength = 0;
    int rc = MsSndName(request, (int)length, MS_SERVER_NAME, ms_zero_key, flag);
    if (rc != 0) {
        MS_ERR("MsSndName: %s failed (%s)", MsOpcodeText(opcode), MsErrorText(rc));
        return rc;
    }
    MS_TRC(2, "MsSndName: %s ok\n", MsOpcodeText(opcode));
    MS_TRC(2, "Send %d bytes to %-.*s\n", (int)length, 10, MS_SERVER_NAME);
    // Without wait, 0 means just that the request went out. Its reply can still arrive later, and
    // the loop below passes it over when a later call waits for another opcode.
    if (!wait) {
        MS_TRC(2, "%s : asynchronous call\n", MsOpcodeText(opcode));
        return 0;
    }
    void *data = nullptr;
    unsigned len = 0;
    unsigned char key[MS_KEY_LN], fl = 0;
    char sender[MS_NAME_LN];
    // The answer of an earlier request sent without waiting may still come
    // first: only a reply that repeats this opcode answers this request.
    if (timeout < 0)
        timeout = ms_timeL;
    // This deadline covers the replies passed over as well: each further MsOpReceive gets the
    // remainder and not a fresh time-out.
    long end = now_ms() + timeout;
    for (;;) {
        long left = end - now_ms();
        rc = MsOpReceive(&data, &len, key, &fl, sender, left > 0 ? (int)left : 0);
        if (rc != 0) {
            MS_ERR("cant receive request from server (%s)", MsErrorText(rc));
            return rc;
        }
        MS_TRC(2, "Received %d bytes from %-.*s\n", (int)len, MS_CLIENT_NAME_LN, sender);
        // Checked before the opcode byte is read. Callers also depend on it: they compute the
        // reply length minus MS_OPHDR_LN as an unsigned number, which would wrap for a shorter
        // reply.
        if (len < MS_OPHDR_LN) {
            MS_ERR("%s: reply of %u bytes has no opcode header", MsOpcodeText(opcode), len);
            return MSEINTERN;
        }
        if (((const unsigned char *)data)[0] == opcode)
            break;
        MS_TRC(2, "MsOpSendReceive: reply to %s passed over\n", MsOpcodeText(((const unsigned char *)data)[0]));
        // Replies to other requests that keep coming must not hold the
        // caller past the time-out.
        if (now_ms() >= end) {
            MS_ERR("cant receive request from server (%s)", MsErrorText(MSENOMSG));
            return MSENOMSG;
        }
    }
    const unsigned char *a = (const unsigned char *)data;
    if (a[1] == 0)
        MS_TRC(2, "Received opcode %s from msg_server, reply %s\n", MsOpcodeText(a[0]), MsErrorText(a[1]));
    else
        MS_TRC(2, "\nReceived opcode %s failed, reason %s\n", MsOpcodeText(a[0]), MsErrorText(a[1]));
    if (reply != nullptr)
        *reply = data;
    if (replyLength != nullptr)
        *replyLength = len;
    // Byte 1 of the header is the server's result, with 0 for success.
    return a[1];
}

// A request built by a worker: handed out by a Buf variant, or sent.
struct Request {
    // Name of the public function for the trace lines. Just the pointer is kept, so the string
    // must outlive the request; the workers pass literals.
    const char *who;
    unsigned char data[MS_ADM_REQ_MAX];
    // Bytes in use, counted from the header on. This many are copied or sent, not the whole array.
    unsigned length;
};

// Fills the four header bytes: opcode, result, version and character set. The length is taken as
// given and must not exceed MS_ADM_REQ_MAX. The logon workers pass 0 because build_logon sets it
// while it appends the texts.
static void start(Request *r, const char *who, int opcode, int version, int charset, unsigned length)
{
    // Clearing the array makes fields that a worker leaves out go over the wire as zeros instead
    // of stack contents.
    memset(r->data, 0, sizeof r->data);
    r->who = who;
    r->data[0] = (unsigned char)opcode;
    r->data[1] = 0;
    r->data[2] = (unsigned char)version;
    r->data[3] = (unsigned char)charset;
    r->length = length;
}

// Hands the request out, or sends it and (with wait) takes the reply:
// the reply's result or a code; *reply is set only for result 0.
static int run(Request *r, int wait, int timeout, void **request, unsigned *length, const unsigned char **reply,
               unsigned *replyLength)
{
    if (reply != nullptr)
        *reply = nullptr;
    if (replyLength != nullptr)
        *replyLength = 0;
    // Build mode needs both pointers; with one of them null the request is sent. Nothing goes out
    // here, wait and timeout have no effect, and the reply stays null, which makes the workers
    // skip their parsing. The next build overwrites handout, so a caller that needs two requests
    // must copy the first.
    if (request != nullptr && length != nullptr) {
        memcpy(handout, r->data, r->length);
        *request = handout;
        *length = r->length;
        MS_TRC(2, "%s: buffer filled\n", r->who);
        return 0;
    }
    void *data = nullptr;
    unsigned len = 0;
    // The opcode comes from the header, so the reply is matched against exactly what was sent.
    int rc = MsOpSendReceive(r->data[0], r->data, r->length, &data, &len, wait, timeout, MS_REQUEST);
    if (rc != 0) {
        MS_TRC(2, "%s : failed %s (%d)\n", r->who, MsErrorText(rc), rc);
        return rc;
    }
    // A worker that passes reply must pass replyLength too. With result 0, a null reply tells the
    // worker that no answer was awaited.
    if (wait && reply != nullptr) {
        *reply = (const unsigned char *)data;
        *replyLength = len;
    }
    return 0;
}

// Logs the reason and returns the code, so a worker can refuse its arguments in one statement
// before anything is built or sent.
static int einval(const char *who, const char *why)
{
    MS_ERR("%s: %s", who, why);
    return MSOP_EINVAL;
}

// The length is measured no further than the field width, so a name that fills the field exactly
// is passed on with all its characters and is not read beyond them.
static void put_name(unsigned char *field, size_t size, const char *name)
{
    MsCpToNet(field, size, nullptr, name, strnlen(name, size));
}

// A text of a reply (count characters at off, or fewer when the reply ends
// earlier) into out, terminated.
static void get_text(char *out, size_t count, const unsigned char *reply, unsigned replyLength, unsigned off)
{
    // An offset at or behind the end of the reply counts as no characters instead of wrapping
    // around. A reply of 60 bytes with the text at 44 leaves at most 16 characters.
    size_t n = off < replyLength ? replyLength - off : 0;
    if (n > count)
        n = count;
    if (n > 0)
        MsCpFromNet(out, count, nullptr, reply + off, n);
    // The terminator can land at out[count], so the buffer needs count + 1 bytes.
    out[n] = 0;
}

// ---- security names ----

int MsISetMySecurityKey(const char *name, const char *sncName, int wait, int timeout, void **request,
                        unsigned *length)
{
    const char *who = "MsSetMySecurityKey";
    // Names that are too long are refused, not cut, since a cut name could denote another client.
    // A name of exactly the field width is accepted.
    if (name == nullptr || sncName == nullptr || strlen(name) > MS_NAME_LN || strlen(sncName) > MS_SNC_NAME_LN)
        return einval(who, "invalid argument");
    Request r;
    start(&r, who, MS_SET_SECURITY_KEY, 1, 0, 300);
    put_name(r.data + 4, MS_NAME_LN, name);
    put_name(r.data + 44, MS_SNC_NAME_LN, sncName);
    int rc = run(&r, wait, timeout, request, length, nullptr, nullptr);
    // Success is traced just when the server has confirmed it. Build mode and a call without wait
    // return 0 as well, but nothing has been set at that point.
    if (rc == 0 && wait && request == nullptr)
        MS_TRC(2, "%s : security name %s for %s set succesfully\n", who, sncName, name);
    return rc;
}

// The two null pointers at the end select sending; the other functions without Buf in their name
// do the same.
int MsSetMySecurityKey(const char *name, const char *sncName, int wait, int timeout)
{
    return MsISetMySecurityKey(name, sncName, wait, timeout, nullptr, nullptr);
}

// Looks up the security name of a client. *sncName is null unless a reply with result 0 was
// received; it then points to the static buffer and must not be freed.
int MsIGetSecurityKeyByName(const char *name, char **sncName, int wait, int timeout, void **request,
                            unsigned *length)
{
    const char *who = "MsGetSecurityKeyByName";
    if (sncName != nullptr)
        *sncName = nullptr;
    if (name == nullptr || strlen(name) > MS_NAME_LN)
        return einval(who, "invalid client name");
    Request r;
    start(&r, who, MS_GET_SECURITY_KEY, 1, 0, 300);
    put_name(r.data + 4, MS_NAME_LN, name);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc == 0 && reply != nullptr) {
        // The reply has the layout of the set request: client name at 4, security name at 44. A
        // shorter reply yields a shorter or empty name, not an error.
        get_text(snc_name, MS_SNC_NAME_LN, reply, rlen, 44);
        if (sncName != nullptr)
            *sncName = snc_name;
        MS_TRC(2, "%s : received security key >%s< from client %s\n", who, snc_name, name);
    }
    return rc;
}

int MsGetSecurityKeyByName(const char *name, char **sncName, int wait, int timeout)
{
    return MsIGetSecurityKeyByName(name, sncName, wait, timeout, nullptr, nullptr);
}

// Builds the lookup without sending it. The caller sends the bytes and evaluates the reply itself.
int MsGetSecurityKeyByNameBuf(const char *name, void **request, unsigned *length)
{
    return MsIGetSecurityKeyByName(name, nullptr, 0, 0, request, length);
}

// The same lookup by address and port. It shares the result buffer with the lookup by name, so a
// successful call of one replaces the name handed out by the other.
int MsIGetSecurityKeyByIpAdr(const NI_HOSTADR *addr, unsigned short port, char **sncName, int wait, int timeout,
                             void **request, unsigned *length)
{
    const char *who = "MsGetSecurityKeyByIpAdr";
    if (sncName != nullptr)
        *sncName = nullptr;
    if (addr == nullptr)
        return einval(who, "address = NULL");
    Request r;
    start(&r, who, MS_GET_SECURITY_KEY2, 1, 0, 266);
    // Four address bytes are copied as they stand, without conversion; the port follows at 8.
    memcpy(r.data + 4, addr->addr, 4);
    MsPut16(r.data + 8, port);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc == 0 && reply != nullptr) {
        // In this reply the name directly follows address and port (4 + 4 + 2 = 10), unlike the
        // lookup by name, where it is at 44.
        get_text(snc_name, MS_SNC_NAME_LN, reply, rlen, 10);
        if (sncName != nullptr)
            *sncName = snc_name;
    }
    return rc;
}

int MsGetSecurityKeyByIpAdr(const NI_HOSTADR *addr, unsigned short port, char **sncName, int wait, int timeout)
{
    return MsIGetSecurityKeyByIpAdr(addr, port, sncName, wait, timeout, nullptr, nullptr);
}

int MsGetSecurityKeyByIpAdrBuf(const NI_HOSTADR *addr, unsigned short port, void **request, unsigned *length)
{
    return MsIGetSecurityKeyByIpAdr(addr, port, nullptr, 0, 0, request, length);
}

// ---- texts for a client ----

int MsISetTextForClient(const char *name, const char *text, int wait, int timeout, void **request,
                        unsigned *length)
{
    const char *who = "MsSetTextForClient";
    if (name == nullptr || text == nullptr || strlen(name) > MS_NAME_LN)
        return einval(who, "invalid argument");
    Request r;
    start(&r, who, MS_SET_TXT, 1, 0, 560);
    put_name(r.data + 4, MS_NAME_LN, name);
    // A text that is too long is cut to the field without an error, whereas a client name that is
    // too long is refused.
    size_t n = strnlen(text, MS_TXT_LN);
    // The count at 44 gives the length of the text at 48, so the text needs no terminator on the
    // wire. For "hello" the count is 5.
    MsPut32(r.data + 44, (uint32_t)n);
    MsCpToNet(r.data + 48, MS_TXT_LN, nullptr, text, n);
    int rc = run(&r, wait, timeout, request, length, nullptr, nullptr);
    if (rc == 0 && wait && request == nullptr)
        MS_TRC(2, "%s : >%.*s< for %s set succesfully\n", who, (int)n, text, name);
    return rc;
}

int MsSetTextForClient(const char *name, const char *text, int wait, int timeout)
{
    return MsISetTextForClient(name, text, wait, timeout, nullptr, nullptr);
}

int MsSetTextForClientBuf(const char *name, const char *text, void **request, unsigned *length)
{
    return MsISetTextForClient(name, text, 0, 0, request, length);
}

// Fetches the text stored for a client. The text pointer and length stay null and 0 unless a
// usable reply arrives; an empty text gives a valid pointer to an empty string with length 0.
int MsIGetTextFromClient(const char *name, char **text, int *textLength, int wait, int timeout, void **request,
                         unsigned *length)
{
    const char *who = "MsGetTextFromClient";
    if (text != nullptr)
        *text = nullptr;
    if (textLength != nullptr)
        *textLength = 0;
    if (name == nullptr || strlen(name) > MS_NAME_LN)
        return einval(who, "invalid client name");
    Request r;
    start(&r, who, MS_GET_TXT, 1, 0, 560);
    put_name(r.data + 4, MS_NAME_LN, name);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc == 0 && reply != nullptr) {
        // The count occupies bytes 44 to 47. This check also keeps rlen - 48 below from wrapping.
        if (rlen < 48) {
            MS_ERR("%s: reply of %u bytes too short", who, rlen);
            return MSEINTERN;
        }
        // The count in the reply is limited twice: by the buffer, and by what the reply really
        // holds. A count of 100 in a reply of 88 bytes gives 40 characters.
        uint32_t n = MsGet32(reply + 44);
        if (n > MS_TXT_LN)
            n = MS_TXT_LN;
        if (n > rlen - 48)
            n = rlen - 48;
        MsCpFromNet(client_text, MS_TXT_LN, nullptr, reply + 48, n);
        client_text[n] = 0;
        if (text != nullptr)
            *text = client_text;
        if (textLength != nullptr)
            *textLength = (int)n;
        MS_TRC(2, "%s : Got text >%.*s< from %s\n", who, (int)n, client_text, name);
    }
    return rc;
}

int MsGetTextFromClient(const char *name, char **text, int *textLength, int wait, int timeout)
{
    return MsIGetTextFromClient(name, text, textLength, wait, timeout, nullptr, nullptr);
}

int MsGetTextFromClientBuf(const char *name, void **request, unsigned *length)
{
    return MsIGetTextFromClient(name, nullptr, nullptr, 0, 0, request, length);
}

// ---- own address and change notes ----

int MsIChangeMyIPAddress(const NI_HOSTADR *addr, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsChangeMyIPAddress";
    if (addr == nullptr)
        return einval(who, "address = NULL");
    Request r;
    start(&r, who, MS_CHANGE_IP, 1, 0, 8);
    // The four address bytes are all that follows the header, hence the length of 8.
    memcpy(r.data + 4, addr->addr, 4);
    int rc = run(&r, wait, timeout, request, length, nullptr, nullptr);
    if (rc == 0 && request == nullptr)
        MS_TRC(2, "%s : change my IP address to %s\n", who, NiAdrToStr(addr));
    return rc;
}

int MsChangeMyIPAddress(const NI_HOSTADR *addr, int wait, int timeout)
{
    return MsIChangeMyIPAddress(addr, wait, timeout, nullptr, nullptr);
}

// The request consists of the four header bytes alone; the opcode says everything.
int MsISendMeChanges(int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsSendMeChanges";
    Request r;
    start(&r, who, MS_SERVER_CHG, 1, 0, 4);
    int rc = run(&r, wait, timeout, request, length, nullptr, nullptr);
    if (rc == 0 && request == nullptr)
        MS_TRC(2, "%s : will be notified on client list changes\n", who);
    return rc;
}

int MsSendMeChanges(int wait, int timeout) { return MsISendMeChanges(wait, timeout, nullptr, nullptr); }

// ---- counters ----

// One counter request: the id at 4, a value at 44, the create flag at 51.
static int counter(const char *who, int opcode, const char *id, int value, unsigned char flag, int *valueOut,
                   int *value2Out, int wait, int timeout, void **request, unsigned *length)
{
    if (valueOut != nullptr)
        *valueOut = 0;
    if (value2Out != nullptr)
        *value2Out = 0;
    // The id is checked here for all counter operations. An empty id is refused along with a null
    // one.
    if (id == nullptr || id[0] == 0 || strlen(id) > MS_COUNTER_ID_LN)
        return einval(who, "invalid counter id");
    Request r;
    start(&r, who, opcode, 1, 1, 52);
    put_name(r.data + 4, MS_COUNTER_ID_LN, id);
    // The number travels as its 32-bit pattern, so a negative step survives: -1 goes out as
    // FFFFFFFF, and the cast to int restores it in the reply.
    MsPut32(r.data + 44, (uint32_t)value);
    // Byte 51 is the lowest byte of the big-endian number at 48, so flag 1 reads as the number 1
    // there. The reply has its second value in that place.
    r.data[51] = flag;
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    // A null reply with result 0 means that the request was just built or sent, so the values stay
    // 0.
    if (rc != 0 || reply == nullptr)
        return rc;
    // 52 bytes are needed to read both numbers, at 44 and at 48.
    if (rlen < 52) {
        MS_ERR("%s: reply of %u bytes too short", who, rlen);
        return MSEINTERN;
    }
    char rid[MS_COUNTER_ID_LN + 1];
    get_text(rid, MS_COUNTER_ID_LN, reply, rlen, 4);
    int v = (int)MsGet32(reply + 44), v2 = (int)MsGet32(reply + 48);
    if (valueOut != nullptr)
        *valueOut = v;
    if (value2Out != nullptr)
        *value2Out = v2;
    if (opcode == MS_COUNTER_GET)
        MS_TRC(2, "%s : received counter id %s (%d/%d)\n", who, rid, v, v2);
    else if (opcode == MS_COUNTER_CREATE)
        MS_TRC(2, "%s : received counter id %s (#%d)\n", who, rid, v);
    else
        MS_TRC(2, "%s : received counter id >%s< (%d)\n", who, rid, v);
    return 0;
}

// Create is the one counter operation that limits its number. The test is made here because
// counter also carries steps and thresholds, which may have either sign.
int MsICreateCounter(const char *id, int value, unsigned char flag, int *valueOut, int wait, int timeout,
                     void **request, unsigned *length)
{
    if (value < 0) {
        // This return bypasses counter, which otherwise clears the result.
        if (valueOut != nullptr)
            *valueOut = 0;
        return einval("MsCreateCounter", "negative initial value");
    }
    return counter("MsCreateCounter", MS_COUNTER_CREATE, id, value, flag, valueOut, nullptr, wait, timeout, request,
                   length);
}

int MsCreateCounter(const char *id, int value, unsigned char flag, int *valueOut, int wait, int timeout)
{
    return MsICreateCounter(id, value, flag, valueOut, wait, timeout, nullptr, nullptr);
}

int MsCreateCounterBuf(const char *id, int value, unsigned char flag, void **request, unsigned *length)
{
    return MsICreateCounter(id, value, flag, nullptr, 0, 0, request, length);
}

// The value field is sent as 0, and the caller learns nothing but the result code.
int MsIDeleteCounter(const char *id, int wait, int timeout, void **request, unsigned *length)
{
    return counter("MsDeleteCounter", MS_COUNTER_DELETE, id, 0, 0, nullptr, nullptr, wait, timeout, request,
                   length);
}

int MsDeleteCounter(const char *id, int wait, int timeout)
{
    return MsIDeleteCounter(id, wait, timeout, nullptr, nullptr);
}

int MsDeleteCounterBuf(const char *id, void **request, unsigned *length)
{
    return MsIDeleteCounter(id, 0, 0, request, length);
}

// The new value in *valueOut comes from the number at 44 of the reply; it is 0 when the call did
// not wait or failed.
int MsIIncrementCounter(const char *id, int step, int *valueOut, int wait, int timeout, void **request,
                        unsigned *length)
{
    return counter("MsIncrementCounter", MS_COUNTER_INCREMENT, id, step, 0, valueOut, nullptr, wait, timeout,
                   request, length);
}

int MsIncrementCounter(const char *id, int step, int *valueOut, int wait, int timeout)
{
    return MsIIncrementCounter(id, step, valueOut, wait, timeout, nullptr, nullptr);
}

int MsIncrementCounterBuf(const char *id, int step, void **request, unsigned *length)
{
    return MsIIncrementCounter(id, step, nullptr, 0, 0, request, length);
}

// The step is sent with the sign the caller gave it. The opcode, not a negated step, tells the
// server to count down.
int MsIDecrementCounter(const char *id, int step, int *valueOut, int wait, int timeout, void **request,
                        unsigned *length)
{
    return counter("MsDecrementCounter", MS_COUNTER_DECREMENT, id, step, 0, valueOut, nullptr, wait, timeout,
                   request, length);
}

int MsDecrementCounter(const char *id, int step, int *valueOut, int wait, int timeout)
{
    return MsIDecrementCounter(id, step, valueOut, wait, timeout, nullptr, nullptr);
}

int MsDecrementCounterBuf(const char *id, int step, void **request, unsigned *length)
{
    return MsIDecrementCounter(id, step, nullptr, 0, 0, request, length);
}

// The threshold uses the same field as the step and the initial value.
int MsIRegisterCounter(const char *id, int threshold, int *valueOut, int wait, int timeout, void **request,
                       unsigned *length)
{
    return counter("MsRegisterCounter", MS_COUNTER_REGISTER, id, threshold, 0, valueOut, nullptr, wait, timeout,
                   request, length);
}

int MsRegisterCounter(const char *id, int threshold, int *valueOut, int wait, int timeout)
{
    return MsIRegisterCounter(id, threshold, valueOut, wait, timeout, nullptr, nullptr);
}

int MsRegisterCounterBuf(const char *id, int threshold, void **request, unsigned *length)
{
    return MsIRegisterCounter(id, threshold, nullptr, 0, 0, request, length);
}

// The one counter operation that gives the caller both numbers of the reply; the others return at
// most the first.
int MsIGetCounter(const char *id, int *value, int *value2, int wait, int timeout, void **request, unsigned *length)
{
    return counter("MsGetCounter", MS_COUNTER_GET, id, 0, 0, value, value2, wait, timeout, request, length);
}

int MsGetCounter(const char *id, int *value, int *value2, int wait, int timeout)
{
    return MsIGetCounter(id, value, value2, wait, timeout, nullptr, nullptr);
}

int MsGetCounterBuf(const char *id, void **request, unsigned *length)
{
    return MsIGetCounter(id, nullptr, nullptr, 0, 0, request, length);
}

// Lists the counters. No entry is copied: *entries points into the received packet, so the caller
// must not free it and should use or copy the entries before it receives again.
int MsILstCounter(int *count, MS_COUNTER_ENTRY **entries, int *total, int wait, int timeout, void **request,
                  unsigned *length)
{
    const char *who = "MsLstCounter";
    if (count != nullptr)
        *count = 0;
    if (entries != nullptr)
        *entries = nullptr;
    if (total != nullptr)
        *total = 0;
    Request r;
    start(&r, who, MS_COUNTER_LST, 1, 1, 52);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc != 0 || reply == nullptr)
        return rc;
    if (rlen < 52) {
        MS_ERR("%s: reply of %u bytes too short", who, rlen);
        return MSEINTERN;
    }
    // The space between the header and the first entry at 52 is as long as one entry and holds the
    // two totals, hence the - 1. With entries of 48 bytes, a reply of 148 bytes gives 144 / 48 - 1
    // = 2. An incomplete entry at the end is dropped by the division.
    int n = (int)((rlen - MS_OPHDR_LN) / MS_COUNTER_ENTRY_LN) - 1;
    // The entries follow the two values; the reply is the current packet and
    // its text fields are converted where they lie.
    MS_COUNTER_ENTRY *e = (MS_COUNTER_ENTRY *)const_cast<unsigned char *>(reply + 52);
    // Source and target are the same field, so the conversion keeps its length. The other fields
    // of an entry are left as they were received.
    for (int i = 0; i < n; i++)
        MsCpFromNet(e[i].id, MS_COUNTER_ID_LN, nullptr, e[i].id, MS_COUNTER_ID_LN);
    int v = (int)MsGet32(reply + 44), v2 = (int)MsGet32(reply + 48);
    MS_TRC(2, "%s : received counter (%d/%d)\n", who, v, v2);
    if (count != nullptr)
        *count = n;
    if (entries != nullptr)
        *entries = e;
    // The caller gets the number at 44 as the total; the one at 48 appears in the trace alone.
    if (total != nullptr)
        *total = v;
    return 0;
}

int MsLstCounter(int *count, MS_COUNTER_ENTRY **entries, int *total, int wait, int timeout)
{
    return MsILstCounter(count, entries, total, wait, timeout, nullptr, nullptr);
}

int MsLstCounterBuf(void **request, unsigned *length)
{
    return MsILstCounter(nullptr, nullptr, nullptr, 0, 0, request, length);
}

// ---- dumps, opcodes, statistics, reloads, open requests ----

int MsIDump(const char *name, int index, int code, char **text, int *textLength, int wait, int timeout,
            void **request, unsigned *length)
{
    const char *who = "MsDump";
    if (text != nullptr)
        *text = nullptr;
    if (textLength != nullptr)
        *textLength = 0;
    // The name is optional; null means that the index selects the client.
    if (name != nullptr && strlen(name) > MS_NAME_LN) {
        MS_ERR("%s: name too large (%d / %d)\n", who, (int)strlen(name), MS_NAME_LN);
        return MSOP_EINVAL;
    }
    // An unknown action has its own return code, so the caller can tell it from a bad name.
    if (code < 1 || code > 13) {
        MS_ERR("%s: unknown action %d\n", who, code);
        return MSOP_UNKNOWN_DUMP_REQ;
    }
    Request r;
    start(&r, who, MS_DUMP_INFO, 1, 1, 52);
    r.data[4] = 2;
    // A name overrides the index: the index field then holds 0xFFFF and the name follows at 12.
    // Without a name, index 3 goes out as 3 and the name field stays zero.
    MsPut16(r.data + 8, name != nullptr ? 0xFFFF : (unsigned)index);
    MsPut16(r.data + 10, (unsigned)code);
    if (name != nullptr)
        put_name(r.data + 12, MS_NAME_LN, name);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc == 0 && reply != nullptr) {
        // This cannot wrap, because MsOpSendReceive refuses replies shorter than the header. A
        // dump longer than the buffer is cut without an error.
        unsigned n = rlen - MS_OPHDR_LN;
        if (n > MS_DUMP_TEXT_LN)
            n = MS_DUMP_TEXT_LN;
        MsCpFromNet(dump_text, MS_DUMP_TEXT_LN, nullptr, reply + MS_OPHDR_LN, n);
        dump_text[n] = 0;
        if (text != nullptr)
            *text = dump_text;
        if (textLength != nullptr)
            *textLength = (int)n;
    }
    return rc;
}

int MsDump(const char *name, int index, int code, char **text, int *textLength, int wait, int timeout)
{
    return MsIDump(name, index, code, text, textLength, wait, timeout, nullptr, nullptr);
}

int MsDumpBuf(const char *name, int index, int code, void **request, unsigned *length)
{
    return MsIDump(name, index, code, nullptr, nullptr, 0, 0, request, length);
}

// Sends a request that consists of a header alone. The extra byte takes the place of the version,
// and just the result code comes back: data behind the header of a reply is not handed out.
int MsIOpcode(int opcode, unsigned char byte, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsOpcode";
    if (opcode < 1 || opcode > MS_OPCODE_MAX) {
        MS_ERR("%s: unknown opcode %d\n", who, opcode);
        return MSOP_EINVAL;
    }
    Request r;
    start(&r, who, opcode, byte, 1, 4);
    int rc = run(&r, wait, timeout, request, length, nullptr, nullptr);
    // In build mode nothing has been executed, so no outcome is traced.
    if (request == nullptr) {
        if (rc == 0)
            MS_TRC(2, "%s: %s ok\n", who, MsOpcodeText(opcode));
        else
            MS_TRC(2, "%s : %s failed %s (%d)\n", who, MsOpcodeText(opcode), MsErrorText(rc), rc);
    }
    return rc;
}

int MsOpcode(int opcode, unsigned char byte, int wait, int timeout)
{
    return MsIOpcode(opcode, byte, wait, timeout, nullptr, nullptr);
}

int MsOpcodeBuf(int opcode, unsigned char byte, void **request, unsigned *length)
{
    return MsIOpcode(opcode, byte, 0, 0, request, length);
}

// Fetches the statistics record. *data points behind the header of the received packet, with no
// copy made, and can be passed with its length to MsCnvtStatistik2Buffer while the packet is still
// valid.
int MsIGetStatistik(void **data, unsigned *dataLength, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsGetStatistik";
    if (data != nullptr)
        *data = nullptr;
    if (dataLength != nullptr)
        *dataLength = 0;
    Request r;
    // Version 3, where the other fixed requests here send 1. It matches the client version printed
    // by MsCnvtStatistik2Buffer.
    start(&r, who, MS_GET_STATISTIC, 3, 1, 4);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc == 0 && reply != nullptr) {
        if (data != nullptr)
            *data = (void *)(reply + MS_OPHDR_LN);
        if (dataLength != nullptr)
            *dataLength = rlen - MS_OPHDR_LN;
        MS_TRC(2, "%s: ok (%d bytes)\n", who, (int)(rlen - MS_OPHDR_LN));
    }
    return rc;
}

int MsGetStatistik(void **data, unsigned *dataLength, int wait, int timeout)
{
    return MsIGetStatistik(data, dataLength, wait, timeout, nullptr, nullptr);
}

int MsGetStatistikBuf(void **request, unsigned *length)
{
    return MsIGetStatistik(nullptr, nullptr, 0, 0, request, length);
}

// Asks the server to read one of its files again. The type, from 1 to 3, follows the header as a
// 32-bit number, which makes the request 8 bytes long.
int MsIReloadFile(int type, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsReloadFile";
    if (type < 1 || type > 3) {
        MS_ERR("%s: unknown reload type %d\n", who, type);
        return MSOP_EINVAL;
    }
    Request r;
    start(&r, who, MS_FILE_RELOAD, 1, 1, 8);
    MsPut32(r.data + 4, (uint32_t)type);
    return run(&r, wait, timeout, request, length, nullptr, nullptr);
}

int MsReloadFile(int type, int wait, int timeout) { return MsIReloadFile(type, wait, timeout, nullptr, nullptr); }

int MsReloadFileBuf(int type, void **request, unsigned *length)
{
    return MsIReloadFile(type, 0, 0, request, length);
}

int MsILstOpenRequests(int *count, void **entries, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsLstOpenRequests";
    if (count != nullptr)
        *count = 0;
    if (entries != nullptr)
        *entries = nullptr;
    Request r;
    start(&r, who, MS_OPEN_REQ_LST, 1, 1, 52);
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc != 0 || reply == nullptr)
        return rc;
    // Just whole entries count. A reply with nothing behind the header gives count 0, while
    // *entries is still set, so a caller must go by the count.
    int n = (int)((rlen - MS_OPHDR_LN) / MS_OPEN_REQ_LN);
    unsigned char *e = (unsigned char *)reply + MS_OPHDR_LN;
    // An entry begins with two name fields, which are converted in place in the packet. What
    // follows them in the entry is left as received.
    for (int i = 0; i < n; i++) {
        unsigned char *one = e + (size_t)i * MS_OPEN_REQ_LN;
        MsCpFromNet(one, MS_NAME_LN, nullptr, one, MS_NAME_LN);
        MsCpFromNet(one + MS_NAME_LN, MS_NAME_LN, nullptr, one + MS_NAME_LN, MS_NAME_LN);
    }
    if (count != nullptr)
        *count = n;
    if (entries != nullptr)
        *entries = e;
    return 0;
}

int MsLstOpenRequests(int *count, void **entries, int wait, int timeout)
{
    return MsILstOpenRequests(count, entries, wait, timeout, nullptr, nullptr);
}

int MsLstOpenRequestsBuf(void **request, unsigned *length)
{
    return MsILstOpenRequests(nullptr, nullptr, 0, 0, request, length);
}

// ---- logon entries ----

const char *MsLogonText(int protocol, char *buffer, size_t size)
{
    // The protocol number is the index, so the order must follow the numbers from 0 to
    // MS_LOGON_NNTP. A protocol added at the end needs its name here and a new upper limit in the
    // test below.
    static const char *const names[] = {"MS_LOGON_DIAG_LB", "MS_LOGON_DIAG_LBS", "MS_LOGON_DIAG",
                                        "MS_LOGON_DIAGS",   "MS_LOGON_RFC",      "MS_LOGON_RFCS",
                                        "MS_LOGON_HTTP",    "MS_LOGON_HTTPS",    "MS_LOGON_FTP",
                                        "MS_LOGON_SMTP",    "MS_LOGON_NNTP"};
    if (protocol >= 0 && protocol <= MS_LOGON_NNTP)
        return names[protocol];
    // An unknown number is printed into the caller's buffer: 42 gives "42". The result then lives
    // as long as that buffer, while a known name is a static string. With no usable buffer the
    // result is an empty string, so the caller does not have to test for null.
    if (buffer != nullptr && size > 0) {
        snprintf(buffer, size, "%d", protocol);
        return buffer;
    }
    return "";
}

// Appends one text field (length, characters) to a logon entry.
static bool put_logon_text(Request *r, const char *text)
{
    // A null text becomes a field of length 0. It cannot be left out, because the reader tells the
    // four texts apart by their order alone.
    size_t n = text != nullptr ? strlen(text) : 0;
    // The sum counts 2 bytes for the length, the text, and 2 more kept free for the end mark that
    // build_logon writes without a check of its own.
    if (n > MS_LOGON_TEXT_MAX || r->length + 2 + n + 2 > sizeof r->data)
        return false;
    // With r->length at 12, the text "abc" puts 3 into bytes 12 and 13 and the characters into 14
    // to 16, and the length becomes 17.
    MsPut16(r->data + r->length, (unsigned)n);
    MsCpToNet(r->data + r->length + 2, n, nullptr, text, n);
    r->length += 2 + (unsigned)n;
    return true;
}

// Builds the entry that MsExtractLogon takes apart, so a change to one layout needs the same
// change in the other: protocol at 0, port at 2, address at 4, then name, protocol name, host and
// misc, closed by two bytes of 0xFF. On false the request is incomplete and must not be sent.
static bool build_logon(Request *r, int protocol, const NI_HOSTADR *addr, unsigned short port, const char *name,
                        const char *protocolName, const char *host, const char *misc)
{
    unsigned char *e = r->data + MS_OPHDR_LN;
    MsPut16(e, (unsigned)protocol);
    MsPut16(e + 2, port);
    // Without an address the field keeps the zeros written by start.
    if (addr != nullptr)
        memcpy(e + 4, addr->addr, 4);
    // Set outright, not added, so the length passed to start does not matter. From here on each
    // text advances it.
    r->length = MS_OPHDR_LN + 8;
    if (!put_logon_text(r, name) || !put_logon_text(r, protocolName) || !put_logon_text(r, host) ||
        !put_logon_text(r, misc))
        return false;
    r->data[r->length] = 0xFF;
    r->data[r->length + 1] = 0xFF;
    r->length += 2;
    return true;
}

int MsISetLogon(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
                unsigned short port, const char *misc, int wait, int timeout, void **request, unsigned *length)
{
    const char *who = "MsSetLogon";
    // Entries can be set from protocol 2 on; 0 and 1, the two load-balancing kinds, can just be
    // queried with MsIGetLogon.
    if (protocol < 2 || protocol > MS_LOGON_PROT_MAX) {
        MS_ERR("%s: prot out of range (%d)\n", who, protocol);
        return MSOP_EINVAL;
    }
    Request r;
    start(&r, who, MS_SET_LOGON, 1, 1, 0);
    // The name field is sent empty: the caller sets an entry without naming a client.
    if (!build_logon(&r, protocol, addr, port, "", protocolName, host, misc))
        return einval(who, "text of the logon entry too long");
    return run(&r, wait, timeout, request, length, nullptr, nullptr);
}

int MsSetLogon(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
               unsigned short port, const char *misc, int wait, int timeout)
{
    return MsISetLogon(protocol, protocolName, host, addr, port, misc, wait, timeout, nullptr, nullptr);
}

int MsSetLogonBuf(int protocol, const char *protocolName, const char *host, const NI_HOSTADR *addr,
                  unsigned short port, const char *misc, void **request, unsigned *length)
{
    return MsISetLogon(protocol, protocolName, host, addr, port, misc, 0, 0, request, length);
}

// Reads a logon entry without its opcode header. Each output may be null. Protocol, port and
// address are stored before the texts are checked, so on MSEINTERN they, and possibly the host,
// may already hold values from the broken entry.
int MsExtractLogon(const void *entry, unsigned length, int *protocol, unsigned short *port, NI_HOSTADR *addr,
                   char *host, size_t hostSize, char *misc, size_t miscSize)
{
    const char *who = "MsExtractLogon";
    const unsigned char *e = (const unsigned char *)entry;
    if (host != nullptr && hostSize > 0)
        host[0] = 0;
    if (misc != nullptr && miscSize > 0)
        misc[0] = 0;
    // The fixed part takes 8 bytes: protocol, port and address.
    if (e == nullptr || length < 8) {
        MS_ERR("%s: entry of %u bytes too short", who, length);
        return MSEINTERN;
    }
    if (protocol != nullptr)
        *protocol = MsGet16(e);
    if (port != nullptr)
        *port = MsGet16(e + 2);
    if (addr != nullptr)
        memcpy(addr->addr, e + 4, 4);
    unsigned off = 8;
    // One slot for each text in wire order. The first two, name and protocol name, are checked and
    // stepped over but not handed out.
    char *outs[4] = {nullptr, nullptr, host, misc};
    size_t sizes[4] = {0, 0, hostSize, miscSize};
    for (int i = 0; i < 4; i++) {
        // off does not exceed length at any point in the loop, because it moves on just after a
        // check. That keeps the unsigned difference from wrapping.
        if (length - off < 2) {
            MS_ERR("%s: entry ends in field %d", who, i);
            return MSEINTERN;
        }
        unsigned n = MsGet16(e + off);
        off += 2;
        // With an entry of 20 bytes and off at 10, a field of 12 characters is refused because 10
        // are left.
        if (length - off < n) {
            MS_ERR("%s: field %d of %u bytes runs past the entry (%u)", who, i, n, length);
            return MSEINTERN;
        }
        if (outs[i] != nullptr && sizes[i] > 0) {
            // A small output buffer cuts the text: 20 characters into 8 bytes give 7 and the
            // terminator. off still advances by the full 20, so the next field is found.
            size_t c = n < sizes[i] - 1 ? n : sizes[i] - 1;
            MsCpFromNet(outs[i], sizes[i], nullptr, e + off, c);
            outs[i][c] = 0;
        }
        off += n;
    }
    // The end mark matters for the trace alone; an entry without it is accepted as long as its
    // four fields are complete.
    if (length - off >= 2 && e[off] == 0xFF && e[off + 1] == 0xFF)
        MS_TRC(2, "%s: buffer terminated\n", who);
    else
        MS_TRC(2, "%s: buffer not terminated\n", who);
    return 0;
}

// Queries a logon entry by name, protocol and protocol name. Host and misc are emptied at the
// start, whereas address and port keep the caller's values unless a reply is parsed. Result 0
// without wait therefore does not mean that the outputs are filled.
int MsIGetLogon(const char *name, int protocol, const char *protocolName, NI_HOSTADR *addr, unsigned short *port,
                char *host, size_t hostSize, char *misc, size_t miscSize, int wait, int timeout, void **request,
                unsigned *length)
{
    const char *who = "MsGetLogon";
    if (host != nullptr && hostSize > 0)
        host[0] = 0;
    if (misc != nullptr && miscSize > 0)
        misc[0] = 0;
    if (name == nullptr || name[0] == 0) {
        MS_ERR("%s: name not specified\n", who);
        return MSOP_EINVAL;
    }
    if (protocol < 0 || protocol > MS_LOGON_PROT_MAX) {
        MS_ERR("%s: prot out of range (%d)\n", who, protocol);
        return MSOP_EINVAL;
    }
    Request r;
    start(&r, who, MS_GET_LOGON, 1, 1, 0);
    if (!build_logon(&r, protocol, nullptr, 0, name, protocolName, "", ""))
        return einval(who, "text of the logon entry too long");
    const unsigned char *reply = nullptr;
    unsigned rlen = 0;
    int rc = run(&r, wait, timeout, request, length, &reply, &rlen);
    if (rc != 0 || reply == nullptr)
        return rc;
    int prot = 0;
    // The entry starts behind the opcode header. The protocol in the reply is read but not
    // compared or passed on.
    return MsExtractLogon(reply + MS_OPHDR_LN, rlen - MS_OPHDR_LN, &prot, port, addr, host, hostSize, misc,
                          miscSize);
}

int MsGetLogon(const char *name, int protocol, const char *protocolName, NI_HOSTADR *addr, unsigned short *port,
               char *host, size_t hostSize, char *misc, size_t miscSize, int wait, int timeout)
{
    return MsIGetLogon(name, protocol, protocolName, addr, port, host, hostSize, misc, miscSize, wait, timeout,
                       nullptr, nullptr);
}

int MsGetLogonBuf(const char *name, int protocol, const char *protocolName, void **request, unsigned *length)
{
    return MsIGetLogon(name, protocol, protocolName, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, request,
                       length);
}

// A group is looked up by sending its name in the name field with the load-balancing protocol. The
// misc text is not handed out.
int MsGetLogonGroup(const char *group, NI_HOSTADR *addr, unsigned short *port, char *host, size_t hostSize, int wait,
                    int timeout)
{
    return MsIGetLogon(group, MS_LOGON_DIAG_LB, nullptr, addr, port, host, hostSize, nullptr, 0, wait, timeout,
                       nullptr, nullptr);
}

// Copies at most size - 1 characters, always terminated.
static void copy_part(char *out, size_t size, const char *from, size_t n)
{
    if (out == nullptr || size == 0)
        return;
    // size is at least 1 here, so the subtraction cannot wrap. "hello" into 5 bytes becomes
    // "hell".
    if (n > size - 1)
        n = size - 1;
    memcpy(out, from, n);
    out[n] = 0;
}

// For this protocol the host text carries two values, the host and the security name, separated by
// a blank. This function fetches the whole text and splits it.
int MsGetLogonGroupSnc(const char *group, NI_HOSTADR *addr, unsigned short *port, char *host, size_t hostSize,
                       char *snc, size_t sncSize, int wait, int timeout)
{
    char text[513];
    if (host != nullptr && hostSize > 0)
        host[0] = 0;
    if (snc != nullptr && sncSize > 0)
        snc[0] = 0;
    // The text goes into a local buffer first, so that a small host buffer cannot cut off the
    // security name before the split. MsIGetLogon empties the buffer on entry, so without wait the
    // code below works on an empty string.
    int rc = MsIGetLogon(group, MS_LOGON_DIAG_LBS, nullptr, addr, port, text, sizeof text, nullptr, 0, wait, timeout,
                         nullptr, nullptr);
    if (rc != 0)
        return rc;
    // The first blank ends the host, and the security name runs to the next newline or the end, so
    // it may contain blanks. "hostA p:CN=x y" followed by a newline gives "hostA" and "p:CN=x y".
    // Without a blank the whole text is the host and snc stays empty.
    const char *blank = strchr(text, ' ');
    size_t hn = blank != nullptr ? (size_t)(blank - text) : strlen(text);
    copy_part(host, hostSize, text, hn);
    if (blank != nullptr) {
        const char *s = blank + 1;
        const char *nl = strchr(s, '\n');
        copy_part(snc, sncSize, s, nl != nullptr ? (size_t)(nl - s) : strlen(s));
    }
    return 0;
}

// ---- printing ----

int MsDumpInfo(FILE *stream, const void *record, int length)
{
    if (record == nullptr) {
        fprintf(stream, "msinfo = NULL\n");
        return MSOP_EINVAL;
    }
    // The four header bytes are read below without further checks.
    if (length < MS_OPHDR_LN) {
        fprintf(stream, "inalid length %d, expected %d\n", length, MS_OPHDR_LN);
        return MSOP_EINVAL;
    }
    const unsigned char *r = (const unsigned char *)record;
    fprintf(stream, "opcode  : %s\n", MsOpcodeText(r[0]));
    fprintf(stream, "retcode : %s\n", MsErrorText(r[1]));
    fprintf(stream, "version : %d\n", r[2]);
    fprintf(stream, "charset : %d\n", r[3]);
    // 48 bytes cover the id and the number at 44. The range tests here and below depend on the
    // numeric order of the counter opcodes; one between create and increment prints its id alone.
    if (r[0] >= MS_COUNTER_CREATE && r[0] <= MS_COUNTER_REGISTER && length >= 48) {
        char id[MS_COUNTER_ID_LN + 1];
        // The id field may be full and without a terminator, so it is copied into a buffer one
        // byte longer before printing.
        memcpy(id, r + 4, MS_COUNTER_ID_LN);
        id[MS_COUNTER_ID_LN] = 0;
        fprintf(stream, " counter id : %s\n", id);
        if (r[0] == MS_COUNTER_CREATE)
            fprintf(stream, " init       : %d\n", (int)MsGet32(r + 44));
        else if (r[0] >= MS_COUNTER_INCREMENT)
            fprintf(stream, " step       : %d\n", (int)MsGet32(r + 44));
    }
    return 0;
}

// ---- statistics ----
//
// The statistics record (all numbers big-endian): 0 version, 1 active flag,
// 4 total requests (4 groups), 20 errors, 28 logins, 36 logouts, 44 sent by
// name, 52 sent by type, 60 administration messages (2 groups each), 68 the
// number of administration counters (version 1: 50, not read), 72 those
// counters by opcode (2 groups each, room for 84), 744 the number of
// message-server opcode counters (version 1: 19, not read), 748 type
// changes, 756 those counters for opcodes 1, 2, ... (2 groups each, room for
// 64), 1268 unknown opcodes, 1276 keep-alives sent, 1284 received, 1292
// broken, 1300 bytes read and 1316 bytes written (4 groups each); version 3
// adds 1332 clients (2 groups), 1340 start time and 1344 current time.
// A number is groups of six decimal digits, the lowest group first.
#define ST_ADM_MAX 84
// The room for these counters ends where the next field begins: 756 + 64 * 8 = 1268. Likewise 72 +
// 84 * 8 = 744 for the administration counters.
#define ST_OPC_MAX 64
// End of the last field a record must have: bytes written start at 1316 and take 4 groups of 4
// bytes. Version 3 ends with the current time at 1344, hence 1348.
#define ST_V1_LN 1332
#define ST_V3_LN 1348

// The output text as it grows. len excludes the terminator and stays below size, so text + len is
// where the next line starts.
struct StatOut {
    char *text;
    size_t size;
    size_t len;
};

// Appends one line, with the label padded or cut to 20 characters. Text that does not fit is cut
// without an error, and later calls then add nothing.
static void st_put(StatOut *o, const char *label, const char *value)
{
    if (o->size == 0)
        return;
    int n = snprintf(o->text + o->len, o->size - o->len, "%-20.20s : %s\n", label, value);
    if (n > 0)
        o->len += (size_t)n;
    // snprintf returns the length it wanted, not what it wrote. With size 30, a first line of 29
    // characters fits; a second one moves len to 58, and it is set back to 29, the place of the
    // terminator.
    if (o->len >= o->size)
        o->len = o->size - 1;
}

// A number of groups; false for a two-group counter that is zero.
static bool st_number(const unsigned char *p, int groups, char *out, size_t size)
{
    uint32_t g[4] = {0, 0, 0, 0};
    // The remainder holds a group to six digits, so that it cannot widen the padded output below.
    for (int i = 0; i < groups; i++)
        g[i] = MsGet32(p + 4 * i) % 1000000;
    // Leading zero groups are skipped, but the lowest one is kept, so a four-group zero prints as
    // "0".
    int top = groups - 1;
    while (top > 0 && g[top] == 0)
        top--;
    if (groups == 2 && g[0] == 0 && g[1] == 0)
        return false;
    // The highest group is printed without padding and the lower ones with six digits. Groups 42,
    // 7, 0, 0 give "7" and "000042", that is 7000042.
    int n = snprintf(out, size, "%u", (unsigned)g[top]);
    for (int i = top - 1; i >= 0 && n > 0 && (size_t)n < size; i--)
        n += snprintf(out + n, size - (size_t)n, "%06u", (unsigned)g[i]);
    return true;
}

// Prints a number under its label. A two-group counter that is zero gets no line, which keeps
// unused opcodes out of the text; four-group totals appear even when zero.
static void st_line(StatOut *o, const char *label, const unsigned char *p, int groups)
{
    char num[40];
    if (st_number(p, groups, num, sizeof num) || groups != 2)
        st_put(o, label, num);
}

// Turns a statistics record, without its opcode header, into text. The result is the text length
// plus 1 for the terminator, or -1 with *textLength at 0 and an empty string in a usable buffer. A
// buffer that is too small cuts the text and is not an error.
int MsCnvtStatistik2Buffer(const void *statistics, unsigned length, char *buffer, size_t size, unsigned *textLength)
{
    const unsigned char *s = (const unsigned char *)statistics;
    if (textLength != nullptr)
        *textLength = 0;
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = 0;
    StatOut o = {buffer, size, 0};
    // Two bytes are enough to read the version and the active flag; the full length is asked for
    // just when the statistics are active.
    if (s == nullptr || length < 2)
        return -1;
    int version = s[0];
    char num[40];
    snprintf(num, sizeof num, "%d", version);
    st_put(&o, "server version", num);
    st_put(&o, "client version", "3");
    if (s[1] == 0) {
        int n = snprintf(buffer + o.len, size - o.len, "statistic not active\n");
        // The same limit as in st_put, which is not used here because this line has no label.
        if (n > 0)
            o.len = o.len + (size_t)n < size ? o.len + (size_t)n : size - 1;
    } else {
        unsigned need = version >= 3 ? ST_V3_LN : ST_V1_LN;
        if (length < need) {
            MS_ERR("MsCnvtStatistik2Buffer: statistics of %u bytes, %u expected", length, need);
            // Takes back the version lines already written, so that a failure does not leave half
            // a text.
            buffer[0] = 0;
            return -1;
        }
        // The counts steer the offsets read below, so they are checked against the room in the
        // record first. A count of 85 would read the 8 bytes from 744 on, which are no longer an
        // administration counter.
        uint32_t adm = version == 1 ? 50 : MsGet32(s + 68);
        uint32_t opc = version == 1 ? 19 : MsGet32(s + 744);
        if (adm > ST_ADM_MAX || opc > ST_OPC_MAX) {
            MS_ERR("MsCnvtStatistik2Buffer: counts %u/%u beyond the record", adm, opc);
            buffer[0] = 0;
            return -1;
        }
        st_line(&o, "#total requests", s + 4, 4);
        st_line(&o, "#error", s + 20, 2);
        st_line(&o, "#logins", s + 28, 2);
        st_line(&o, "#logouts", s + 36, 2);
        st_line(&o, "#send by name", s + 44, 2);
        st_line(&o, "#send by type", s + 52, 2);
        st_line(&o, "#adm messages", s + 60, 2);
        // These counters start with opcode 0, whereas the message-server opcodes below start with
        // 1.
        for (uint32_t i = 0; i < adm; i++)
            st_line(&o, MsIAdOpcodeText((int)i), s + 72 + 8 * i, 2);
        st_line(&o, "#mod types", s + 748, 2);
        st_put(&o, "#opcodes received", "");
        for (uint32_t i = 0; i < opc; i++) {
            int op = (int)i + 1;
            // Opcodes 2 to 4 are left out here and listed under the opcodes sent.
            if (op == 1 || op >= 5)
                st_line(&o, MsOpcodeText(op), s + 756 + 8 * i, 2);
        }
        st_line(&o, "UNKNOWN", s + 1268, 2);
        st_put(&o, "#opcodes send", "");
        // Indexes 1 to 3 are opcodes 2 to 4, at offsets 764, 772 and 780. The second condition
        // keeps to the count of the record when it has fewer.
        for (uint32_t i = 1; i < 4 && i < opc; i++)
            st_line(&o, MsOpcodeText((int)i + 1), s + 756 + 8 * i, 2);
        st_line(&o, "#send keepalive", s + 1276, 2);
        st_line(&o, "#rcvd keepalive", s + 1284, 2);
        st_line(&o, "#disc keepalive", s + 1292, 2);
        st_line(&o, "#bytes read", s + 1300, 4);
        st_line(&o, "#bytes written", s + 1316, 4);
        if (version >= 3) {
            st_line(&o, "#no clients", s + 1332, 2);
            // Both times are printed as the plain numbers from the record, not as dates.
            snprintf(num, sizeof num, "%u", (unsigned)MsGet32(s + 1340));
            st_put(&o, "start time", num);
            snprintf(num, sizeof num, "%u", (unsigned)MsGet32(s + 1344));
            st_put(&o, "actual time", num);
        }
    }
    // The length given here excludes the terminator, while the return value counts it: a text of
    // 300 characters gives 300 and 301.
    if (textLength != nullptr)
        *textLength = (unsigned)o.len;
    return (int)o.len + 1;
}
