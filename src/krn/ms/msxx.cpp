// Message-server messages and lists: sending by name, by type, to one client
// of a type and to the message server's administration, receiving with the
// checks on name and type, the client list (with the "clientinfo" form of
// older servers), the system and domain browser and the routes to a listed
// server.
//
// Every length the server sends is checked before it sizes a copy or a
// list, and every wait for an answer is bounded.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msxxi.h"

// Builds message-server messages in the one buffer ms_buffer, sends them over ms_hdl, and reads
// answers back through that same buffer. The public send calls check name or type and then go
// through MsISnd2 or MsISndTypeOnce; answers come in through MsIReceive, whose data pointer refers
// to ms_buffer and so must be used before the next send or receive. The client list and the
// browser build on this pair: a request with an opcode header goes out by name, the answer's
// entries are converted from network form, and the result lands in static buffers that a later
// call of the same function overwrites or moves. The route functions at the end work on text alone
// and turn a long browser entry into a route string.
static bool is_anonymous(void) { return ms_my_name[0] == '-' && (ms_my_name[1] == ' ' || ms_my_name[1] == 0); }

// ---- sending ----

int MsISnd2(const void *data1, int length1, const void *data2, int length2, const char *receiver,
            unsigned char msgtype, const unsigned char *key, unsigned char flag, unsigned char iflag,
            signed char msgerrno)
{
    // Arguments are checked before MsIBufInit, so a refused call leaves the message buffer and the
    // connection as they were.
    if (!ms_attached) {
        MS_ERR("MsISnd2: not_attached");
        return MSEINVAL;
    }
    bool toServer = receiver != nullptr && MsINameIs(receiver, MS_SERVER_NAME);
    // A client whose own name is "-" can send one-way and administration messages, but requests
    // only when the receiver is the message server itself. Replies and other flags are refused.
    if (is_anonymous()) {
        if (flag == MS_REQUEST && !toServer) {
            MS_ERR("MsISnd2: inval_request(noname)");
            return MSEINVAL;
        }
        // A request that gets this far from a nameless client is already known to go to the
        // server, so MS_REQUEST can stand in this list without a second look at the receiver.
        if (flag != MS_ONE_WAY && flag != MS_ADMIN && flag != MS_REQUEST) {
            MS_ERR("MsISnd2: inval_request(noname,msflag=%d)", flag);
            return MSEINVAL;
        }
    }
    // Holds for named clients too: a reply goes to a client, not to the message server.
    if (flag == MS_REPLY && toServer) {
        MS_ERR("MsISnd2: inval_requesti(MS_REPLY)");
        return MSEINVAL;
    }
    int rc = MsIBufInit();
    if (rc != 0)
        return rc;
    MS_HEADER *h = MsHdr();
    h->msgerrno = msgerrno;
    h->msgtype = msgtype;
    h->flag = flag;
    h->iflag = iflag;
    // A zero-filled copy of fixed width, because MsCpToNet is given MS_NAME_LN characters and the
    // receiver may be shorter. A receiver of full width leaves no NUL in it, so the trace below
    // prints it with a precision.
    char name[MS_NAME_LN];
    memset(name, 0, sizeof name);
    if (receiver != nullptr)
        memcpy(name, receiver, strnlen(receiver, MS_NAME_LN));
    MsCpToNet(h->receiver, MS_NAME_LN, nullptr, name, MS_NAME_LN);
    MsCpToNet(h->sender, MS_NAME_LN, nullptr, ms_my_name, MS_NAME_LN);
    memcpy(h->key, key != nullptr ? key : ms_zero_key, MS_KEY_LN);
    long total = (long)length1 + (long)length2;
    // A reply that is too long still has to go out, since its requester is waiting for it. It is
    // sent without data and with MSEREPLYTOOLARGE in the header, which MsIReceive hands to the
    // requester as its result. The sender gets the result of the write, not an error about the
    // length. With other flags nothing is sent and the caller gets MSEINVAL.
    if (length1 < 0 || length2 < 0 || total > ms_server_textlen) {
        if (flag == MS_REPLY) {
            MS_ERR("MsISnd2 (Reply): len1/2 %d/%d", length1, length2);
            h->msgerrno = MSEREPLYTOOLARGE;
            length1 = length2 = 0;
            total = 0;
        } else {
            MS_ERR("MsISnd2: len1/2 %d/%d", length1, length2);
            return MSEINVAL;
        }
    }
    // A null pointer counts as no data whatever its length says. The second part follows what was
    // really copied: with length1 10 but data1 null and length2 5, the second part starts right
    // behind the header and the message carries 5 bytes.
    if (length1 > 0 && data1 != nullptr)
        memcpy(ms_buffer + MS_HDR_LN, data1, (size_t)length1);
    else
        length1 = 0;
    if (length2 > 0 && data2 != nullptr)
        memcpy(ms_buffer + MS_HDR_LN + length1, data2, (size_t)length2);
    else
        length2 = 0;
    // Added up again because a null part may have set its length to 0 since the check above.
    total = length1 + length2;
    rc = MsINiWrite(ms_hdl, (unsigned)(MS_HDR_LN + total));
    // MSENIQUEUED means the message was accepted for later writing, so it is passed on without
    // dropping the connection. With another code the state of the stream is unknown, and the
    // client is detached.
    if (rc != 0 && rc != MSENIQUEUED) {
        MS_ERR("MsISnd2: MsINiWrite (rc=%d)", rc);
        MsIDetach();
        return rc;
    }
    MS_TRC(2, "send msg (len %d+%d) to name %10.10s, type %d, key %s\n", MS_HDR_LN, (int)total, name, msgtype,
           MsKeyToStr(key != nullptr ? key : ms_zero_key));
    return rc;
}

int MsSndName(const void *data, int length, const char *receiver, const unsigned char *key, unsigned char flag)
{
    // A leading "-" is the receiver that the sends by type and to the administration put in the
    // header, so it cannot serve as a client's name here.
    if (receiver == nullptr || receiver[0] == '-') {
        MS_ERR("MsSndName: name invalid");
        return MSEWRONGNAME;
    }
    return MsISnd2(data, length, nullptr, 0, receiver, 0, key, flag, MS_SEND_NAME, 0);
}

int MsSnd2Name(const void *data1, int length1, const void *data2, int length2, const char *receiver,
               const unsigned char *key, unsigned char flag)
{
    // Same rule as in MsSndName; the two parts arrive as one block, with no mark of where the
    // first ended.
    if (receiver == nullptr || receiver[0] == '-') {
        MS_ERR("MsSnd2Name: name invalid");
        return MSEWRONGNAME;
    }
    return MsISnd2(data1, length1, data2, length2, receiver, 0, key, flag, MS_SEND_NAME, 0);
}

int MsSndType(const void *data, int length, unsigned char msgtype)
{
    // Types are bits: the receiving side tests msgtype against its own mask in MsIReceive, and 0
    // has no bit in common with a mask, so such a message would be refused by each client that got
    // it.
    if (msgtype == 0) {
        MS_ERR("MsSndType: type 0 invalid");
        return MSEWRONGTYPE;
    }
    return MsISnd2(data, length, nullptr, 0, "-", msgtype, ms_zero_key, MS_ONE_WAY, MS_SEND_TYPE, 0);
}

int MsSnd2Type(const void *data1, int length1, const void *data2, int length2, unsigned char msgtype)
{
    // Type 0 is refused for the same reason as in MsSndType, but with MSEINVAL as the code.
    if (msgtype == 0) {
        MS_ERR("MsSnd2Type: type 0 invalid");
        return MSEINVAL;
    }
    return MsISnd2(data1, length1, data2, length2, "-", msgtype, ms_zero_key, MS_ONE_WAY, MS_SEND_TYPE, 0);
}

int MsSndAdmin(const void *block, int length, const unsigned char *key)
{
    // MS_ADMIN is among the flags a nameless client may use, so administration needs no client
    // name. A null key is sent as the zero key.
    return MsISnd2(block, length, nullptr, 0, "-", 0, key, MS_ADMIN, MS_ADM_OPCODES, 0);
}

int MsSndShutdown(const char *receiver, unsigned char msgtype)
{
    // The message has no data; the shutdown is carried by MSESHUTDOWN in the header, which the
    // receiver gets as the return value of MsIReceive. With a usable name msgtype is ignored; with
    // null or a name starting with "-" the message goes by type.
    if (receiver != nullptr && receiver[0] != '-')
        return MsISnd2(nullptr, 0, nullptr, 0, receiver, 0, ms_zero_key, MS_ONE_WAY, MS_SEND_NAME, MSESHUTDOWN);
    return MsISnd2(nullptr, 0, nullptr, 0, "-", msgtype, ms_zero_key, MS_ONE_WAY, MS_SEND_TYPE, MSESHUTDOWN);
}

int MsISndTypeOnce(const void *data, int length, unsigned char msgtype, unsigned char flag, char *name)
{
    // Sends to one client of a type, which the server picks. For a request, name returns the
    // client that took it; in other cases it starts with "-". The buffer needs room for MS_NAME_LN
    // characters and gets no terminating NUL.
    if (!ms_attached) {
        MS_ERR("MsISndTypeOnce: not_attached");
        return MSEINVAL;
    }
    if (flag != MS_ONE_WAY && flag != MS_REQUEST) {
        MS_ERR("MsISndTypeOnce: inval_request(msflag=%d)", flag);
        return MSEINVAL;
    }
    if (name == nullptr) {
        MS_ERR("MsISndTypeOnce: no name buffer");
        return MSEINVAL;
    }
    // Set before anything can fail, so that a caller who looks at name after an error finds "-"
    // and not an old client. The same text is the receiver in the header.
    memcpy(name, "-   ", 4);
    int rc = MsIBufInit();
    if (rc != 0)
        return rc;
    MS_HEADER *h = MsHdr();
    h->msgerrno = 0;
    h->msgtype = msgtype;
    h->flag = flag;
    h->iflag = MS_SEND_TYPE_ONCE;
    MsCpToNet(h->receiver, MS_NAME_LN, nullptr, name, MS_NAME_LN);
    MsCpToNet(h->sender, MS_NAME_LN, nullptr, ms_my_name, MS_NAME_LN);
    if (length < 0 || length > ms_server_textlen) {
        MS_ERR("MsISndTypeOnce: len %d", length);
        return MSEINVAL;
    }
    if (length > 0 && data != nullptr)
        memcpy(ms_buffer + MS_HDR_LN, data, (size_t)length);
    else
        length = 0;
    rc = MsINiWrite(ms_hdl, (unsigned)(MS_HDR_LN + length));
    // As in MsISnd2, a queued message counts as sent; a request then goes on to wait for its
    // reply.
    if (rc != 0 && rc != MSENIQUEUED) {
        MS_ERR("MsISndTypeOnce: MsINiWrite (rc=%d)", rc);
        MsIDetach();
        return rc;
    }
    MS_TRC(2, "send msg (len %d+%d) to MSG_SERVER, type %d\n", MS_HDR_LN, length, msgtype);
    if (flag != MS_REQUEST)
        return rc;
    // The reply names the client that took the request; it is awaited for
    // the long time-out, not for ever.
    char sender[MS_NAME_LN];
    // Received into a local buffer because MsIReceive may fill the sender and still return the
    // message's own error; name is changed only on success. The reply's data is not handed out,
    // though it stays in ms_buffer until the next message.
    rc = MsIReceive(nullptr, nullptr, nullptr, nullptr, sender, ms_timeL);
    if (rc == 0) {
        memcpy(name, sender, MS_NAME_LN);
        MS_TRC(2, "request given to %-.*s\n", MS_NAME_LN, name);
    }
    return rc;
}

int MsSndTypeOnce(const void *data, int length, unsigned char msgtype, unsigned char flag, char *name)
{
    if (msgtype == 0) {
        MS_ERR("MsSndTypeOnce: type 0 invalid");
        return MSEWRONGTYPE;
    }
    return MsISndTypeOnce(data, length, msgtype, flag, name);
}

// Sends a header without data and waits for no answer: success means that the change was written
// or queued.
int MsIModTypes(unsigned char msgtype)
{
    if (!ms_attached) {
        MS_ERR("MsIModTypes: not_attached");
        return MSEINVAL;
    }
    int rc = MsIBufInit();
    if (rc != 0)
        return rc;
    MS_HEADER *h = MsHdr();
    h->msgtype = msgtype;
    h->iflag = MS_MOD_MSGTYPES;
    MsCpToNet(h->sender, MS_NAME_LN, nullptr, ms_my_name, MS_NAME_LN);
    rc = MsINiWrite(ms_hdl, MS_HDR_LN);
    // The local mask follows only once the message is on its way, because MsIReceive filters by
    // it. Changed earlier, a failed write would leave the client refusing types the server still
    // sends. The trace comes before the assignment so that it can show the old mask.
    if (rc == 0 || rc == MSENIQUEUED) {
        MS_TRC(2, "change msgtypes from %d to %d\n", ms_my_msgtypes, msgtype);
        ms_my_msgtypes = msgtype;
        return rc;
    }
    MS_ERR("MsIModTypes: MsINiWrite (rc=%d)", rc);
    MsIDetach();
    return rc;
}

int MsModTypes(unsigned char msgtype) { return MsIModTypes(msgtype); }

// ---- receiving ----

// A name field read into a 40-character blank-filled field: at most 20
// characters, up to the first NUL.
static void read_name(char *out, const char *field)
{
    memset(out, ' ', MS_NAME_LN);
    size_t n = strnlen(field, MS_CLIENT_NAME_LN);
    MsCpFromNet(out, MS_NAME_LN, nullptr, field, n);
}

int MsIReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout)
{
    // Reads one message and hands out its parts; each output pointer may be null. The data is not
    // copied: *data points into ms_buffer and is lost with the next send or receive.
    if (!ms_attached) {
        MS_ERR("MsIReceive: not_attached");
        return MSEINVAL;
    }
    int rc = MsIBufInit();
    if (rc != 0)
        return rc;
    unsigned len = 0;
    rc = MsIReadFromHdl(ms_hdl, &len, timeout);
    if (rc != 0)
        return rc;
    MS_HEADER *h = MsHdr();
    // These two codes are returned before name and type are looked at, and leave the outputs
    // untouched.
    if (h->msgerrno == MSEWRONGVERSION || h->msgerrno == MSEMSGDESTROYED)
        return h->msgerrno;
    char from[MS_NAME_LN], to[MS_NAME_LN];
    // Both names are brought to blank-filled local form, so that the receiver can be compared with
    // ms_my_name by memcmp.
    read_name(from, h->sender);
    read_name(to, h->receiver);
    MS_TRC(2, "MSG received, len %d+%d, flag %d, from %10.10s, typ %d, key %s\n", MS_HDR_LN,
           (int)(len - MS_HDR_LN), h->flag, from, h->msgtype, MsKeyToStr(h->key));
    // Compares the first MS_CLIENT_NAME_LN characters, as read_name takes no more than that from
    // the field. The message has already been read, so a refused one is gone and the next call
    // reads the one after it.
    if (h->iflag == MS_SEND_NAME && memcmp(to, ms_my_name, MS_CLIENT_NAME_LN) != 0) {
        MS_ERR("MsIReceive: name ? (%.*s / %.*s)", MS_CLIENT_NAME_LN, to, MS_CLIENT_NAME_LN, ms_my_name);
        return MSEWRONGNAME;
    }
    // One common bit is enough: with a mask of 5 (bits 1 and 4) type 4 passes, while type 2 gives
    // 0 and is refused.
    if (h->iflag == MS_SEND_TYPE && (h->msgtype & ms_my_msgtypes) == 0) {
        MS_ERR("MsIReceive: type ? (%d %d)", h->msgtype, ms_my_msgtypes);
        return MSEWRONGTYPE;
    }
    if (data != nullptr)
        *data = ms_buffer + MS_HDR_LN;
    if (length != nullptr)
        *length = len - MS_HDR_LN;
    if (key != nullptr)
        memcpy(key, h->key, MS_KEY_LN);
    if (flag != nullptr)
        *flag = h->flag;
    if (sender != nullptr)
        memcpy(sender, from, MS_NAME_LN);
    // The sender's error is the result, so a non-zero return can come with outputs that are filled
    // in, for instance for a shutdown message.
    return h->msgerrno;
}

int MsReceive(void **data, unsigned *length, unsigned char *key, unsigned char *flag, char *sender, int timeout)
{
    return MsIReceive(data, length, key, flag, sender, timeout);
}

// ---- the client list ----

static MSXXLIST *client_list = nullptr;
static size_t client_list_cap = 0;  // entries
// Static because MsClientListBuf hands out a pointer to it, which must stay valid after the call.
static unsigned char client_request[MS_OPHDR_LN];

int MsConvMsxxlist(MSXXLIST *target, int clientVersion, const MSXXLIST *source, int listVersion)
{
    // Converts one client entry to local form. A list newer than the caller's version is refused,
    // since its layout cannot be known here; an older one is read with the same layout.
    if (listVersion > clientVersion) {
        MS_ERR("%s : server version %d > client version %d\n", "MsConvMsxxlist", listVersion, clientVersion);
        return MSEINTERN;
    }
    if (clientVersion != MS_CLIENTLIST_VERSION) {
        MS_ERR("%s : unsupported client version %d\n", "MsConvMsxxlist", clientVersion);
        return MSEINTERN;
    }
    // Starts from blanks, so a part of the entry that is not set below holds blanks and not old
    // bytes. Source and target must therefore be different entries.
    memset(target, ' ', sizeof *target);
    MsCpFromNet(target->client, sizeof target->client, nullptr, source->client, sizeof source->client);
    MsCpFromNet(target->host, sizeof target->host, nullptr, source->host, sizeof source->host);
    MsCpFromNet(target->serv, sizeof target->serv, nullptr, source->serv, sizeof source->serv);
    // Types, address and port are copied byte for byte; unlike the browser's long entries, the
    // port is not turned to the host's byte order here.
    target->msgtypes = source->msgtypes;
    memcpy(target->hostaddr, source->hostaddr, sizeof target->hostaddr);
    memcpy(target->servno, source->servno, sizeof target->servno);
    return 0;
}

int MsIClientListParse(const void *data, unsigned length, int listVersion, int onlyTyped, MSXXLIST **entries,
                       int *count)
{
    // Outputs are cleared first, so each early return leaves a null list and a count of 0.
    if (entries != nullptr)
        *entries = nullptr;
    if (count != nullptr)
        *count = 0;
    // Rounds down: trailing bytes that do not make a whole entry are ignored.
    size_t n = length / sizeof(MSXXLIST);
    // One entry more than the answer holds, so that an empty list still has
    // a buffer to hand out.
    if (client_list_cap < n + 1) {
        size_t bytes = (n + 1) * sizeof(MSXXLIST);
        // Kept in a second pointer until it is known to have worked; on failure the old buffer and
        // its capacity still belong together. A successful call may move the list, so entries
        // handed out before are no longer valid.
        MSXXLIST *grown = (MSXXLIST *)realloc(client_list, bytes);
        if (grown == nullptr) {
            MS_ERR("MsClientList: realloc %d bytes failed", (int)bytes);
            return MSEINTERN;
        }
        client_list = grown;
        client_list_cap = n + 1;
    }
    const unsigned char *p = (const unsigned char *)data;
    int got = 0;
    for (size_t i = 0; i < n; i++) {
        MSXXLIST src;
        // Copied into an aligned local, as the entries lie at arbitrary offsets in the message
        // buffer.
        memcpy(&src, p + i * sizeof(MSXXLIST), sizeof src);
        // Skipped entries leave no gap, because got moves on only for a converted one. Types 1, 0
        // and 4 with onlyTyped set give two entries, at index 0 and 1.
        if (onlyTyped && src.msgtypes == 0)
            continue;
        if (MsConvMsxxlist(&client_list[got], MS_CLIENTLIST_VERSION, &src, listVersion) != 0)
            return MSEINTERN;
        MsDoITraceClientInfo(&client_list[got]);
        got++;
    }
    if (entries != nullptr)
        *entries = client_list;
    if (count != nullptr)
        *count = got;
    return 0;
}

int MsIClientList(MSXXLIST **entries, int *count, int timeout, int onlyTyped, void **request, unsigned *length)
{
    // Works in two ways: with both request and length given it only hands out the request bytes
    // and sends nothing; otherwise it sends them, waits and parses the answer.
    if (entries != nullptr)
        *entries = nullptr;
    if (count != nullptr)
        *count = 0;
    client_request[0] = MS_SERVER_LST;
    client_request[1] = 0;
    client_request[2] = 101;
    client_request[3] = MS_ASCII_HOST;
    if (request != nullptr && length != nullptr) {
        *request = client_request;
        *length = MS_OPHDR_LN;
        MS_TRC(2, "MsClientList: buffer filled\n");
        return 0;
    }
    int rc = MsSndName(client_request, MS_OPHDR_LN, MS_SERVER_NAME, ms_zero_key, MS_REQUEST);
    if (rc != 0) {
        MS_ERR("MsClientList: MsSndName failed\n");
        return rc;
    }
    void *data = nullptr;
    unsigned len = 0;
    rc = MsReceive(&data, &len, nullptr, nullptr, nullptr, timeout);
    const unsigned char *list = nullptr;
    unsigned listLen = 0;
    int listVersion = MS_CLIENTLIST_VERSION;
    int retcode = 0;
    if (rc == MSEPARTNERUNKNOWN) {
        // A message server without requests sends its list to "clientinfo".
        char old[MS_NAME_LN + 1];
        // Blank-filled to the full name width like other client names, with a NUL behind it for
        // functions that expect a string.
        memset(old, ' ', MS_NAME_LN);
        memcpy(old, "clientinfo", 10);
        old[MS_NAME_LN] = 0;
        rc = MsSndName(nullptr, 0, old, ms_zero_key, MS_ONE_WAY);
        if (rc != 0) {
            MS_ERR("cant send request to message server");
            return rc;
        }
        // This second wait uses its own limit of 10000, not the caller's timeout.
        rc = MsReceive(&data, &len, nullptr, nullptr, nullptr, 10000);
        if (rc != 0) {
            MS_ERR("cant receive list from message server");
            return rc;
        }
        // This answer has no opcode header: the entries start at its first byte, and listVersion
        // keeps its preset value.
        list = (const unsigned char *)data;
        listLen = len;
    } else if (rc != 0) {
        MS_ERR("MsClientList: MsReceive failed\n");
        return rc;
    } else {
        // Must come before the result and version bytes are read, and keeps the subtraction for
        // listLen from wrapping below zero.
        if (len < MS_OPHDR_LN) {
            MS_ERR("MsClientList: answer of %u bytes has no opcode header", len);
            return MSEINTERN;
        }
        const unsigned char *a = (const unsigned char *)data;
        retcode = a[1];
        // A version byte of 101 or more is read as list version 1, a lower one is taken as it
        // stands: 101 gives 1, 3 stays 3. MsConvMsxxlist then refuses entries of a version it does
        // not know.
        listVersion = a[2] >= 101 ? 1 : a[2];
        list = a + MS_OPHDR_LN;
        listLen = len - MS_OPHDR_LN;
        if (retcode != 0) {
            MS_TRC(2, "MsClientList: opcode %s failed, reason %s\n", MsOpcodeText(a[0]), MsErrorText(retcode));
            return retcode;
        }
    }
    return MsIClientListParse(list, listLen, listVersion, onlyTyped, entries, count);
}

int MsClientList(MSXXLIST **entries, int *count, int timeout, int onlyTyped)
{
    return MsIClientList(entries, count, timeout, onlyTyped, nullptr, nullptr);
}

int MsClientListBuf(void **request, unsigned *length)
{
    // Both pointers are required, because MsIClientList would otherwise take its other path and
    // send the request itself.
    if (request == nullptr || length == nullptr)
        return MSEINVAL;
    return MsIClientList(nullptr, nullptr, 0, 0, request, length);
}

int MsClientListAsync(void)
{
    // Only sends; the caller fetches the answer with MsReceive. A local array is enough, as
    // MsISnd2 copies the data into ms_buffer before it writes. MsIClientListParse expects the
    // entries alone, so the opcode header has to be skipped first.
    unsigned char req[MS_OPHDR_LN] = {MS_SERVER_LST, 0, 101, MS_ASCII_HOST};
    int rc = MsSndName(req, MS_OPHDR_LN, MS_SERVER_NAME, ms_zero_key, MS_REQUEST);
    if (rc != 0)
        MS_ERR("MsClientList: MsSndName failed\n");
    return rc;
}

// ---- browser entries ----

static void to_net_text(char *target, const char *source, size_t n) { MsCpToNet(target, n, nullptr, source, n); }
// Has the same signature as to_net_text, so that the converters below can choose a direction once
// through a function pointer.
static void from_net_text(char *target, const char *source, size_t n)
{
    MsCpFromNet(target, n, nullptr, source, n);
}
// Goes through a local short because the port is a byte field without alignment. On a
// little-endian host port 3200 (hex 0C80) is stored as 80 0C and becomes 0C 80 in network form; on
// a big-endian host nothing changes.
static void swap_port(unsigned char *target, const unsigned char *source, bool toNet)
{
    unsigned short v;
    memcpy(&v, source, 2);
    v = toNet ? htons(v) : ntohs(v);
    memcpy(target, &v, 2);
}

static void conv_server_short(const MS_SERVER_SHORT *s, MS_SERVER_SHORT *t, bool toNet)
{
    // The result is built in a local copy and stored last, so source and target may be the same
    // entry. Fields that are not text pass through the copy unchanged. The other three converters
    // work the same way.
    MS_SERVER_SHORT out = *s;
    if (toNet) {
        to_net_text(out.sysid, s->sysid, sizeof out.sysid);
        to_net_text(out.descr, s->descr, sizeof out.descr);
    } else {
        from_net_text(out.sysid, s->sysid, sizeof out.sysid);
        from_net_text(out.descr, s->descr, sizeof out.descr);
    }
    *t = out;
}

static void conv_server_long(const MS_SERVER_LONG *s, MS_SERVER_LONG *t, bool toNet)
{
    MS_SERVER_LONG out = *s;
    // The long form contains the short one, which is converted by its own function; the fields
    // after it are handled here.
    conv_server_short(&s->s, &out.s, toNet);
    void (*conv)(char *, const char *, size_t) = toNet ? to_net_text : from_net_text;
    conv(out.host, s->host, sizeof out.host);
    conv(out.serv, s->serv, sizeof out.serv);
    conv(out.release, s->release, sizeof out.release);
    conv(out.lastRequest, s->lastRequest, sizeof out.lastRequest);
    conv(out.expiration, s->expiration, sizeof out.expiration);
    // The port is the one number that is swapped; the host address stays in the byte order in
    // which it arrived.
    swap_port(out.servno, s->servno, toNet);
    *t = out;
}

static void conv_domain_short(const MS_DOMAIN_SHORT *s, MS_DOMAIN_SHORT *t, bool toNet)
{
    MS_DOMAIN_SHORT out = *s;
    void (*conv)(char *, const char *, size_t) = toNet ? to_net_text : from_net_text;
    conv(out.domain, s->domain, sizeof out.domain);
    conv(out.descr, s->descr, sizeof out.descr);
    *t = out;
}

static void conv_domain_long(const MS_DOMAIN_LONG *s, MS_DOMAIN_LONG *t, bool toNet)
{
    MS_DOMAIN_LONG out = *s;
    conv_domain_short(&s->s, &out.s, toNet);
    void (*conv)(char *, const char *, size_t) = toNet ? to_net_text : from_net_text;
    conv(out.routeOut, s->routeOut, sizeof out.routeOut);
    conv(out.routeIn, s->routeIn, sizeof out.routeIn);
    conv(out.host, s->host, sizeof out.host);
    conv(out.serv, s->serv, sizeof out.serv);
    conv(out.lastRequest, s->lastRequest, sizeof out.lastRequest);
    conv(out.expiration, s->expiration, sizeof out.expiration);
    // Swapped as in the server entry, so a local long entry of either kind holds its port in host
    // order.
    swap_port(out.servno, s->servno, toNet);
    *t = out;
}

void MsDoConvServerShortEntryToNet(const MS_SERVER_SHORT *s, MS_SERVER_SHORT *t) { conv_server_short(s, t, true); }
void MsDoConvServerShortEntryFromNet(const MS_SERVER_SHORT *s, MS_SERVER_SHORT *t) { conv_server_short(s, t, false); }
void MsDoConvServerLongEntryToNet(const MS_SERVER_LONG *s, MS_SERVER_LONG *t) { conv_server_long(s, t, true); }
void MsDoConvServerLongEntryFromNet(const MS_SERVER_LONG *s, MS_SERVER_LONG *t) { conv_server_long(s, t, false); }
void MsDoConvDomainShortEntryToNet(const MS_DOMAIN_SHORT *s, MS_DOMAIN_SHORT *t) { conv_domain_short(s, t, true); }
void MsDoConvDomainShortEntryFromNet(const MS_DOMAIN_SHORT *s, MS_DOMAIN_SHORT *t) { conv_domain_short(s, t, false); }
void MsDoConvDomainLongEntryToNet(const MS_DOMAIN_LONG *s, MS_DOMAIN_LONG *t) { conv_domain_long(s, t, true); }
void MsDoConvDomainLongEntryFromNet(const MS_DOMAIN_LONG *s, MS_DOMAIN_LONG *t) { conv_domain_long(s, t, false); }

// ---- browser requests ----

// A result buffer of the browser, grown as answers need.
struct GrowBuf {
    void *data;
    // Capacity in bytes, not the amount in use; it grows but does not shrink.
    size_t size;
};
// One buffer for each kind of result, so fetching an entry's long form does not disturb the list
// it was picked from.
static GrowBuf domain_list = {nullptr, 0};
static GrowBuf domain_entry = {nullptr, 0};
static GrowBuf server_list = {nullptr, 0};
static GrowBuf server_entry = {nullptr, 0};

static bool grow(GrowBuf *b, size_t need, const char *who)
{
    // At least one byte, so that an empty list still gives the caller a pointer that is not null.
    if (need == 0)
        need = 1;
    if (b->size >= need)
        return true;
    // The buffer's fields change only after success, so after a failure the old data is still
    // there and still owned. Growth may move the data and end the life of pointers handed out
    // earlier.
    void *p = realloc(b->data, need);
    if (p == nullptr) {
        MS_ERR("%s: realloc %d bytes failed", who, (int)need);
        return false;
    }
    b->data = p;
    b->size = need;
    return true;
}

// Sends one browser request and waits, bounded, for its answer; the answer's
// data after the opcode header in *body. The operation's result, or a code.
static int browse(const char *who, const void *request, unsigned length, const unsigned char **body,
                  unsigned *bodyLength)
{
    int rc = MsSndName(request, (int)length, MS_SERVER_NAME, ms_zero_key, MS_REQUEST);
    // A failure of the exchange itself ends the connection: after a time-out a late answer could
    // otherwise be taken for the answer to the next request. MsReceive also returns the error in a
    // message's header, so that detaches as well.
    if (rc != 0) {
        MS_ERR("%s: MsSndName failed\n", who);
        MsIDetach();
        return rc;
    }
    void *data = nullptr;
    unsigned len = 0;
    rc = MsReceive(&data, &len, nullptr, nullptr, nullptr, ms_timeL);
    if (rc != 0) {
        MS_ERR("%s:MsReceive failed\n", who);
        MsIDetach();
        return rc;
    }
    // From here on a complete message has been read, so a short answer or a refused operation
    // returns a code without detaching.
    if (len < MS_OPHDR_LN) {
        MS_ERR("%s: answer of %u bytes has no opcode header", who, len);
        return MSEINTERN;
    }
    const unsigned char *a = (const unsigned char *)data;
    // The second header byte is the operation's result. On failure *body and *bodyLength keep what
    // the caller put there, so they are to be used only after a return of 0.
    if (a[1] != 0) {
        MS_TRC(2, "%s: opcode %s failed, reason %s\n", who, MsOpcodeText(a[0]), MsErrorText(a[1]));
        return a[1];
    }
    *body = a + MS_OPHDR_LN;
    *bodyLength = len - MS_OPHDR_LN;
    return 0;
}

// An entry of an answer (network form, possibly unaligned) into the local
// form, traced.
typedef void (*EntryFromNet)(const unsigned char *net, void *local);

static void domain_short_in(const unsigned char *net, void *local)
{
    MS_DOMAIN_SHORT e;
    // The copy gives the converter an aligned entry; net points somewhere into the message buffer.
    // The three functions after this one do the same for their own types.
    memcpy(&e, net, sizeof e);
    MsDoConvDomainShortEntryFromNet(&e, (MS_DOMAIN_SHORT *)local);
    MsDoITraceDomainShortEntry((MS_DOMAIN_SHORT *)local);
}

static void server_short_in(const unsigned char *net, void *local)
{
    MS_SERVER_SHORT e;
    memcpy(&e, net, sizeof e);
    MsDoConvServerShortEntryFromNet(&e, (MS_SERVER_SHORT *)local);
    MsDoITraceServerShortEntry((MS_SERVER_SHORT *)local);
}

static void domain_long_in(const unsigned char *net, void *local)
{
    MS_DOMAIN_LONG e;
    memcpy(&e, net, sizeof e);
    MsDoConvDomainLongEntryFromNet(&e, (MS_DOMAIN_LONG *)local);
    MsDoITraceDomainLongEntry((MS_DOMAIN_LONG *)local);
}

static void server_long_in(const unsigned char *net, void *local)
{
    MS_SERVER_LONG e;
    memcpy(&e, net, sizeof e);
    MsDoConvServerLongEntryFromNet(&e, (MS_SERVER_LONG *)local);
    MsDoITraceServerLongEntry((MS_SERVER_LONG *)local);
}

// A browser list: every complete entry of the answer into the result buffer.
static int browse_list(const char *who, int opcode, GrowBuf *buf, size_t size, EntryFromNet in, void **entries,
                       int *count, int *entrySize)
{
    if (entries != nullptr)
        *entries = nullptr;
    if (count != nullptr)
        *count = 0;
    // Set before the request, so the caller learns the entry size even when the call fails.
    if (entrySize != nullptr)
        *entrySize = (int)size;
    unsigned char req[MS_OPHDR_LN] = {(unsigned char)opcode, 0, 1, MS_ASCII_HOST};
    const unsigned char *body = nullptr;
    unsigned blen = 0;
    int rc = browse(who, req, sizeof req, &body, &blen);
    if (rc != 0)
        return rc;
    // Whole entries only: with entries of 100 bytes an answer of 250 bytes gives 2, and the last
    // 50 bytes are ignored.
    size_t n = blen / size;
    if (!grow(buf, n * size, who))
        return MSEINTERN;
    // Here body still lies in ms_buffer, so the entry function must not send or receive. It may
    // convert and trace.
    for (size_t i = 0; i < n; i++)
        in(body + i * size, (unsigned char *)buf->data + i * size);
    if (entries != nullptr)
        *entries = buf->data;
    if (count != nullptr)
        *count = (int)n;
    return 0;
}

// The long form of one listed entry; an answer shorter than it is refused.
static int browse_entry(const char *who, int opcode, const void *shortNet, size_t shortSize, GrowBuf *buf,
                        size_t size, EntryFromNet in, void **longEntry)
{
    if (longEntry != nullptr)
        *longEntry = nullptr;
    // Sized for the opcode header and a MS_DOMAIN_SHORT; shortSize must not be larger than that
    // structure, also when a server entry is asked for.
    unsigned char req[MS_OPHDR_LN + sizeof(MS_DOMAIN_SHORT)] = {(unsigned char)opcode, 0, 1, MS_ASCII_HOST};
    memcpy(req + MS_OPHDR_LN, shortNet, shortSize);
    const unsigned char *body = nullptr;
    unsigned blen = 0;
    int rc = browse(who, req, (unsigned)(MS_OPHDR_LN + shortSize), &body, &blen);
    if (rc != 0)
        return rc;
    // Checked before the conversion, which reads a full entry from body. A longer answer is
    // accepted and its rest ignored.
    if (blen < size) {
        MS_ERR("%s: answer of %u bytes shorter than an entry (%d)", who, blen, (int)size);
        return MSEINTERN;
    }
    if (!grow(buf, size, who))
        return MSEINTERN;
    in(body, buf->data);
    if (longEntry != nullptr)
        *longEntry = buf->data;
    return 0;
}

int MsDoDomainList(MS_DOMAIN_SHORT **entries, int *count, int *entrySize)
{
    // The result stays valid until the next call of this function; it belongs to domain_list and
    // must not be freed by the caller.
    return browse_list("MsDoDomainList", MS_DOMAIN_LIST, &domain_list, sizeof(MS_DOMAIN_SHORT), domain_short_in,
                       (void **)entries, count, entrySize);
}

int MsDoServerList(MS_SERVER_SHORT **entries, int *count, int *entrySize)
{
    return browse_list("MsDoServerList", MS_SERVER_LIST, &server_list, sizeof(MS_SERVER_SHORT), server_short_in,
                       (void **)entries, count, entrySize);
}

int MsDoDomainEntry(const MS_DOMAIN_SHORT *entry, MS_DOMAIN_LONG **longEntry)
{
    if (longEntry != nullptr)
        *longEntry = nullptr;
    if (entry == nullptr)
        return MSEINVAL;
    // Listed entries are in local form, but browse_entry sends the bytes as they are, so the entry
    // goes back to network form first. The caller's entry is not changed.
    MS_DOMAIN_SHORT net;
    MsDoConvDomainShortEntryToNet(entry, &net);
    return browse_entry("MsDoDomainEntry", MS_DOMAIN_ENTRY, &net, sizeof net, &domain_entry, sizeof(MS_DOMAIN_LONG),
                        domain_long_in, (void **)longEntry);
}

int MsDoServerEntry(const MS_SERVER_SHORT *entry, MS_SERVER_LONG **longEntry)
{
    if (longEntry != nullptr)
        *longEntry = nullptr;
    if (entry == nullptr)
        return MSEINVAL;
    // Back to network form, as in MsDoDomainEntry.
    MS_SERVER_SHORT net;
    MsDoConvServerShortEntryToNet(entry, &net);
    return browse_entry("MsDoServerEntry", MS_SERVER_ENTRY, &net, sizeof net, &server_entry, sizeof(MS_SERVER_LONG),
                        server_long_in, (void **)longEntry);
}

// ---- routes to a listed server ----

// Appends to a bounded route text; ok turns false when it does not fit.
struct RouteOut {
    char *text;
    size_t size;
    // Characters written so far, without the closing NUL.
    size_t len;
    bool ok;
};

static void put(RouteOut *o, const char *s, size_t n)
{
    // Room for the NUL is counted in: with size 10 and len 4, five more characters fit exactly and
    // six do not. Once something has not fitted, later pieces are dropped too, so a route never
    // continues behind a gap.
    if (!o->ok || o->len + n + 1 > o->size) {
        o->ok = false;
        return;
    }
    memcpy(o->text + o->len, s, n);
    o->len += n;
    o->text[o->len] = 0;
}

static void put_text(RouteOut *o, const char *s) { put(o, s, strlen(s)); }

// A text field of an entry, up to its end, its first NUL or blank.
static void put_field(RouteOut *o, const char *field, size_t n)
{
    // The length limit matters because a field filled to its full width has no end mark; put_text
    // would read past it.
    size_t i = 0;
    while (i < n && field[i] != 0 && field[i] != ' ')
        i++;
    put(o, field, i);
}

// Copies the route to the message server, cut at its last "/H/" cuts times
// when it has two or more hops; the number of hops in *hops.
static int route_prefix(const char *who, const char *route, RouteOut *o, int *hops, int cuts)
{
    int n = 0;
    // Called without a table, just to check the route and count its hops.
    NI_RC rc = NiRouteToTable(&n, route, nullptr, 0);
    if (rc != 0) {
        MS_ERR("%s: NiRouteToTable(%s) failed\n", who, NiSecStr(route));
        return MSENISUBSYSTEM;
    }
    if (n == 0) {
        MS_ERR("%s: %s no route\n", who, NiSecStr(route));
        return MSEINVAL;
    }
    *hops = n;
    // A single hop is the message server itself, so nothing of it is copied and the new route
    // starts empty.
    if (n == 1)
        return 0;
    size_t keep = strlen(route);
    for (int i = 0; i < cuts; i++) {
        // Here at is the end of a possible "/H/", moving down from the end of the part kept so
        // far. For "/H/a/H/b/H/c" keep is 12; the first cut finds the mark ending at 11 and keeps
        // 8, "/H/a/H/b", and a second keeps 4, "/H/a".
        size_t at = keep;
        while (at >= 3 && memcmp(route + at - 3, "/H/", 3) != 0)
            at--;
        // No further "/H/" was found: what is left after the earlier cuts is kept.
        if (at < 3)
            break;
        keep = at - 3;
    }
    put(o, route, keep);
    return 0;
}

static int route_done(const char *who, RouteOut *o)
{
    // A route cut short could name a wrong host, so an overflow leaves an empty string and an
    // error, not the part that fitted.
    if (!o->ok) {
        MS_ERR("%s: route does not fit its buffer (%d)", who, (int)o->size);
        if (o->size > 0)
            o->text[0] = 0;
        return MSEINVAL;
    }
    MS_TRC(2, "%s: %s\n", who, NiSecStr(o->text));
    return 0;
}

int MsDoServerConn(const char *route, const MS_SERVER_LONG *entry, char *out, size_t outSize)
{
    if (route == nullptr || entry == nullptr || out == nullptr || outSize == 0)
        return MSEINVAL;
    RouteOut o = {out, outSize, 0, true};
    // Makes the result an empty string from the start, also when route_prefix fails.
    out[0] = 0;
    int hops = 0;
    // One cut takes the message server off the route, and the listed server takes its place behind
    // the same routers.
    int rc = route_prefix("MsDoServerConn", route, &o, &hops, 1);
    if (rc != 0)
        return rc;
    NI_HOSTADR a;
    memcpy(a.addr, entry->hostaddr, 4);
    // The port is used without swapping: entry must be in local form, as MsDoServerEntry returns
    // it. Address and port number are used here, not the host and service names.
    unsigned short port;
    memcpy(&port, entry->servno, 2);
    char num[16];
    snprintf(num, sizeof num, "%u", (unsigned)port);
    put_text(&o, "/H/");
    put_text(&o, NiAdrToStr(&a));
    put_text(&o, "/S/");
    put_text(&o, num);
    return route_done("MsDoServerConn", &o);
}

int MsDoDomainConn(const char *route, const MS_DOMAIN_LONG *entry, char *out, size_t outSize)
{
    if (route == nullptr || entry == nullptr || out == nullptr || outSize == 0)
        return MSEINVAL;
    RouteOut o = {out, outSize, 0, true};
    out[0] = 0;
    int hops = 0;
    // Two cuts: the last two hops are dropped when the route has that many.
    int rc = route_prefix("MsDoDomainConn", route, &o, &hops, 2);
    if (rc != 0)
        return rc;
    // The entry's outgoing route is used only when the message server was reached in one hop, the
    // case in which route_prefix copied nothing. The incoming route follows in both cases.
    if (hops == 1)
        put_field(&o, entry->routeOut, sizeof entry->routeOut);
    put_field(&o, entry->routeIn, sizeof entry->routeIn);
    put_text(&o, "/H/");
    // Unlike MsDoServerConn this uses the host and service texts. put_field ends each at its first
    // blank, so the padding does not get into the route.
    put_field(&o, entry->host, sizeof entry->host);
    put_text(&o, "/S/");
    put_field(&o, entry->serv, sizeof entry->serv);
    return route_done("MsDoDomainConn", &o);
}
