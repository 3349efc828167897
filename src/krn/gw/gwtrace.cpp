// Gateway request trace: readable lines for request blocks, datagrams,
// events and handles, and the hex dump they share.
#include "gwtrace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicerr.h"
#include "cpicsupp.h"
#include "dpdump.h"
#include "dptrace.h"
#include "gwnames.h"
#include "gwtools.h"

static_assert(offsetof(GW_REQ_BLK, appc) == 28, "the request follows the seven envelope fields");
static_assert(GW_TRC_AREA_LN - GW_TRC_DUMP_RESERVE == 219000, "the dump stops at 219000 bytes");

#define GW_USER_SHOWN_MAX 64  // of the caller's user name
#define GW_TEXT_MAX 128       // the longest text field of a block (long LU name)

// Appending to a zero-terminated text in an area of a given size; nothing
// is ever written beyond it, and a line that does not fit is cut.
namespace {
struct Out {
    char *area;
    int size;
    int len;
};
}  // namespace

static void add(Out &o, const char *fmt, ...) DP_PRINTF(2, 3);
static void add(Out &o, const char *fmt, ...)
{
    if (o.len >= o.size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o.area + o.len, (size_t)(o.size - o.len), fmt, ap);
    va_end(ap);
    if (n < 0) {
        o.area[o.len] = 0;
        return;
    }
    o.len = o.len + n < o.size - 1 ? o.len + n : o.size - 1;
}

// An Out over the text already in an area; an area without a terminator is
// taken as full.
static bool open_out(Out &o, char *area, int size)
{
    if (area == nullptr || size <= 0)
        return false;
    o.area = area;
    o.size = size;
    o.len = (int)strnlen(area, (size_t)size);
    return o.len < size;
}

// A text field of a block for a line: at most n bytes, up to the first zero
// (and with cutBlank the first blank), bytes outside 32-126 shown as "." so
// that no line of the text is ever split or garbled by the block's bytes.
static const char *text(char *out, const unsigned char *p, int n, bool cutBlank)
{
    if (n > GW_TEXT_MAX)
        n = GW_TEXT_MAX;
    int i = 0;
    for (; i < n; i++) {
        unsigned char c = p[i];
        if (c == 0 || (cutBlank && c == ' '))
            break;
        out[i] = c >= 32 && c <= 126 ? (char)c : '.';
    }
    out[i] = 0;
    return out;
}

// A length from a block, clamped to the field it describes.
static int clamp(int32_t length, int field)
{
    return length < 0 ? 0 : length > field ? field : (int)length;
}

static unsigned char show(int conversion, unsigned char c)
{
    switch (conversion) {
    case GW_CONV_TO_ASCII: return ToASCII(c);
    case GW_CONV_TO_EBCDIC: return ToEbcdic(c);
    default: return Echo(c);
    }
}

int GwTraceLine(char *line, const void *address, int offset, const unsigned char *bytes, int count, int conversion)
{
    if (line == nullptr)
        return 0;
    if (bytes == nullptr || count < 0)
        count = 0;
    if (count > 16)
        count = 16;
    // The address shows its low 32 bits: the column is 8 digits wide.
    int n = snprintf(line, GW_TRC_DUMP_LINE_LN, "%c x%08x %c %06d %c ", '|', (unsigned)(uintptr_t)address, '|',
                     offset, '|');
    // the rest of the line takes 58 characters and the terminator
    if (n < 0 || n > GW_TRC_DUMP_LINE_LN - 59)
        return line[0] = 0, 0;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        if (i < count)
            line[n++] = hex[bytes[i] >> 4], line[n++] = hex[bytes[i] & 15];
        else
            line[n++] = ' ', line[n++] = ' ';
        if (i % 4 == 3)
            line[n++] = ' ';
    }
    memcpy(line + n, "|  ", 3);
    n += 3;
    for (int i = 0; i < 16; i++) {
        unsigned char c = i < count ? show(conversion, bytes[i]) : ' ';
        line[n++] = c >= 32 && c <= 126 ? (char)c : '.';
    }
    memcpy(line + n, " |\n", 4);
    return n + 3;
}

// Bytes of a dump that are shown as a mask character: [from, to) of the
// dumped data.
namespace {
struct Hide {
    long long from = 0, to = 0;
};
}  // namespace

static const char dump_rule[] =
    "--------------------------------------------------------------------------------\n";

// The dump block. shown is the address printed for the first byte; the
// bytes are taken line by line into a copy, where the hidden ranges are
// masked, so the caller's data is only read.
static void dump(Out &o, const void *shown, const unsigned char *data, int length, int conversion,
                 const Hide *hide, int hides, unsigned char mask)
{
    if (conversion < GW_CONV_ECHO || conversion > GW_CONV_TO_EBCDIC)
        return;
    add(o, "%s", dump_rule);
    add(o, "%c Address   %c Offset %c CPIC-Data                                               %c\n", '|', '|', '|',
        '|');
    add(o, "%s", dump_rule);
    char line[GW_TRC_DUMP_LINE_LN];
    for (int off = 0; data != nullptr && off < length; off += 16) {
        if (o.len > o.size - GW_TRC_DUMP_RESERVE)
            break;
        int count = length - off < 16 ? length - off : 16;
        unsigned char copy[16];
        memcpy(copy, data + off, (size_t)count);
        for (int h = 0; h < hides; h++)
            for (int i = 0; i < count; i++)
                if (off + i >= hide[h].from && off + i < hide[h].to)
                    copy[i] = mask;
        GwTraceLine(line, (const unsigned char *)shown + off, off, copy, count, conversion);
        add(o, "%s", line);
    }
    add(o, "%s", dump_rule);
}

int PrintBinary(char *area, int *length, const void *data, int dataLen, int conversion)
{
    Out o;
    if (!open_out(o, area, GW_TRC_AREA_LN)) {
        if (length != nullptr)
            *length = area == nullptr ? 0 : GW_TRC_AREA_LN;
        return length != nullptr ? *length : 0;
    }
    dump(o, data, (const unsigned char *)data, dataLen, conversion, nullptr, 0, 0);
    if (length != nullptr)
        *length = o.len;
    return o.len;
}

const unsigned char *GwDataAdr(const unsigned char *header)
{
    if (header == nullptr)
        return nullptr;
    int len = GwHdrLen(header);
    return len == 0 ? nullptr : header + len;
}

// Size of the parameter block of a request type.
static int params_size(int type)
{
    switch (type) {
    case SET_TP_NAME: return GW_SAP_PARAMS_TP_LN;
    case SET_PARTNER_LU_NAME: return GW_SAP_PARAMS_LU_LN;
    case SAP_SEND:
    case ASAP_SEND: return GW_SAP_PARAMS_SEND_LN;
    default: return GW_SAP_PARAMS_INIT_LN;
    }
}

// The parameter block of the request in area h, or null when it does not lie
// inside the area behind the header. Older headers (up to version 4) have it
// right behind them; later ones end the request with it, as the CPI-C layer
// writes it: behind the data of a request with data, behind the header of
// one without, so that it ends where the request's total length ends.
static const unsigned char *locate_params(const unsigned char *h, int32_t total, int *size)
{
    int hdrLen = GwHdrLen2(h[APPC_VERSION]);
    if (hdrLen == 0)
        return nullptr;
    *size = params_size(h[APPC_RQTYPE]);
    long long off = h[APPC_VERSION] <= 4 ? hdrLen : (long long)total - *size;
    if (off < hdrLen || off + *size > GW_REQ_AREA_LN)
        return nullptr;
    return h + off;
}

static void four_values(Out &o, const unsigned char *h, const char *recLabel)
{
    add(o, "%-12.12s: %d %-8.8s: %d %-8.8s: %d %-8.8s: %d\n", "Data rec", AppcGet32(h + APPC_DATA_RECEIVED),
        recLabel, AppcGet32(h + APPC_RECEIVED_LENGTH), "Stat rec", AppcGet32(h + APPC_STATUS_RECEIVED), "ReqToSnd",
        AppcGet32(h + APPC_RTS_RECEIVED));
}

static void npar(Out &o, int kind, const unsigned char *h)
{
    char t1[GW_TEXT_MAX + 1], t2[GW_TEXT_MAX + 1], name[GW_FLAGS_LN];
    int type = h[APPC_RQTYPE];
    const unsigned char *a = h + APPC_NPARAMS;
    if (kind == GW_REQ_APPC) {
        switch (type) {
        case INITIALIZE_CONVERSATION: {
            char ctype[2] = {h[72] >= 32 && h[72] <= 126 ? (char)h[72] : '.', 0};
            add(o, "%-12.12s: %s %-8.8s: %s %-8.8s: %s %-8.8s: %s\n", "LU", text(t1, h + 56, 8, true), "TP",
                text(t2, h + 64, 8, true), "CType", ctype, "Cli Info", GwGetClientInfo(h[73], name));
            break;
        }
        case SEND_DATA:
        case ASEND_DATA: add(o, "%-12.12s: %d\n", "Send Length", AppcGet32(a)); break;
        case RECEIVE:
        case 10: add(o, "%-12.12s: %d\n", "Req Length", AppcGet32(a)); break;
        case SET_TP_NAME: add(o, "%-12.12s: %s\n", "TP", text(t1, a, clamp(AppcGet32(h + 56), 8), false)); break;
        case SET_PARTNER_LU_NAME:
            add(o, "%-12.12s: %s\n", "LU", text(t1, a, clamp(AppcGet32(h + 56), 8), false));
            break;
        case SET_SECURITY_USER_ID: {
            int32_t n = AppcGet32(h + 60);
            add(o, "%-12.12s: %s %-8.8s: %d\n", "Sec Usr", text(t1, a, clamp(n, 12), false), "SecUsrLn", n);
            break;
        }
        case SET_SECURITY_TYPE: add(o, "%-12.12s: %d\n", "Sec Type", AppcGet32(a)); break;
        case SET_CONVERSATION_TYPE: add(o, "%-12.12s: %d\n", "Conv Type", AppcGet32(a)); break;
        case 212: add(o, "%-12.12s: %d %-8.8s: %d\n", "new UID", AppcGet16(a), "new Mode", h[50]); break;
        default: break;  // SET_SECURITY_PASSWORD among them: a password is never shown
        }
        return;
    }
    switch (type) {
    case 3:
        add(o, "%-12.12s: %s\n", "Cli Info", GwGetClientInfo(h[68], name));
        four_values(o, h, "Rec Ln");
        break;
    case SEND_DATA:
    case ASEND_DATA: add(o, "%-12.12s: %d\n", "Req to Send", AppcGet32(h + APPC_SEND_RTS)); break;
    case RECEIVE:
    case 10: four_values(o, h, "Rec Ln"); break;
    case SAP_SEND:
        if (h[APPC_VECTOR] & F_V_RECEIVE)
            four_values(o, h, "Rec Length");
        break;
    default: break;
    }
}

int GwNParTrace(char *area, int size, int kind, const unsigned char *header)
{
    Out o;
    if (!open_out(o, area, size))
        return area == nullptr || size <= 0 ? 0 : size;
    if (header != nullptr)
        npar(o, kind, header);
    return o.len;
}

static void par(Out &o, const unsigned char *h, const unsigned char *p, int plen)
{
    char t[GW_TEXT_MAX + 1];
    auto has = [plen](int off, int n) { return off + n <= plen; };
    auto long_lu = [&]() {
        if (has(0, 128))
            add(o, "%-12.12s: %s\n", "long LU", text(t, p, 128, true));
    };
    auto long_tp = [&](int off) {
        if (has(off, 64))
            add(o, "%-12.12s: %s\n", "long TP", text(t, p + off, 64, true));
    };
    auto lengths = [&](int sendAt, int reqAt) {
        if ((h[APPC_VECTOR] & F_V_SEND_DATA) && has(sendAt, 4))
            add(o, "%-12.12s: %d\n", "Send Length", AppcGet32(p + sendAt));
        if ((h[APPC_VECTOR] & F_V_RECEIVE) && has(reqAt, 4))
            add(o, "%-12.12s: %d\n", "Req Length", AppcGet32(p + reqAt));
    };
    switch (h[APPC_RQTYPE]) {
    case SET_PARTNER_LU_NAME: long_lu(); break;
    case INITIALIZE_CONVERSATION:
        long_tp(204);
        if (h[APPC_INFO2] & WITH_LONG_LU_NAME)
            long_lu();
        break;
    case SET_TP_NAME: long_tp(0); break;
    case SAP_INIT:
        // the password at 156-163 and its length at 164-167 are never shown
        if (has(168, 20)) {
            int32_t n = AppcGet32(p + 180);
            add(o, "%-12.12s: %s %-8.8s: %d %-8.8s: %d\n", "Sec Usr", text(t, p + 168, clamp(n, 12), false),
                "SecUsrLn", n, "Sec Type", AppcGet32(p + 184));
        }
        lengths(188, 192);
        long_tp(204);
        if (h[APPC_INFO2] & WITH_LONG_LU_NAME)
            long_lu();
        break;
    case SAP_SEND:
    case ASAP_SEND: lengths(0, 4); break;
    default: break;
    }
}

int GwParTrace(char *area, int size, const unsigned char *header, const unsigned char *params, int paramsLen)
{
    Out o;
    if (!open_out(o, area, size))
        return area == nullptr || size <= 0 ? 0 : size;
    if (header != nullptr && params != nullptr && paramsLen > 0)
        par(o, header, params, paramsLen);
    return o.len;
}

static void block_lines(Out &o, FILE *file, const GW_REQ_BLK *blk, int blockNo, const unsigned char *h,
                        const char *user)
{
    char t[GW_USER_SHOWN_MAX + 1], n1[GW_FLAGS_LN], n2[GW_FLAGS_LN];
    int kind = blk->kind;
    int version = h[APPC_VERSION];
    int type = h[APPC_RQTYPE];

    add(o, "%-12.12s: %s %-8.8s: %d %-8.8s: %lld %-8.8s: %d\n", "ReqType", "CPIC", "SysIdx", blk->sys_idx,
        "ReqLen", (long long)blk->hdr_len + blk->data_len, "ReqId", blk->rq_id);
    // a version-1 header is 76 bytes long: it has neither index, and its
    // bytes 76-79 are data
    int commIdx = version == 1 ? -1 : AppcGet16(h + APPC_COMMIDX);
    int connIdx = version == 1 ? -1 : AppcGet16(h + APPC_CONNIDX);
    add(o, "%-12.12s: %d %-8.8s: %d %-8.8s: %d %-8.8s: %d\n", "CommIdx", commIdx, "ConnIdx", connIdx, "ReqVer",
        version, "Trace", h[APPC_TRACE]);
    add(o, "%-12.12s: %d %-8.8s: %d %-8.8s: %d\n", "conn", connIdx, "wp_no", blk->wp_no, "ReqBlk", blockNo);
    add(o, "%-12.12s: %s %-8.8s: %s %-8.8s: %d %-8.8s: %d\n", "RqType", GwFuncName(type, n1), "Prot",
        GwConnProt(h[APPC_PROTOCOL], n2), "UID", AppcGet16(h + 4), "Mode", h[3]);
    const char *shownUser = "";
    if (user != nullptr)
        shownUser = text(t, (const unsigned char *)user, (int)strnlen(user, GW_USER_SHOWN_MAX), false);
    char id[9];
    add(o, "%-12.12s: %s %-8.8s: %d %-8.8s: %d %-8.8s: %s\n", "User", shownUser, "SapRc", AppcGet32(h + APPC_SAPRC),
        "AppcRc", AppcGet32(h + APPC_CMRC), "ConvId", text(id, h + APPC_CONVID, 8, false));
    if (type == SAP_INIT || type == SAP_SEND || type == ASAP_SEND)
        add(o, "%-12.12s: %s\n", "Vector", GwGetVector(h[APPC_VECTOR], n1));
    if (h[APPC_INFO] != 0)
        add(o, "%-12.12s: %s\n", "Info", GwGetInfo(h[APPC_INFO], n1));
    if (h[APPC_INFO2] != 0)
        add(o, "%-12.12s: %s\n", "Info2", GwGetInfo2(h[APPC_INFO2], n1));
    if (h[APPC_INFO3] != 0)
        add(o, "%-12.12s: %s\n", "Info3", GwGetInfo3(h[APPC_INFO3], n1));

    int psize = 0;
    const unsigned char *params = locate_params(h, blk->tot_len, &psize);
    // A request with an initialize block (an answer has none) carries the
    // conversation password in it. Behind a later header only the lengths
    // say where the block lies, and lengths that disagree (the total is the
    // header and the data, with the block or with the data taking it in)
    // could point the block's lines and the dump's masks anywhere: the block
    // is not shown then, nor is the data of such a request behind any header.
    bool withParams = type == SAP_INIT || (h[APPC_INFO] & WITH_GW_SAP_PARAMS_HDR);
    bool initBlock = kind == GW_REQ_APPC && withParams && params_size(type) == GW_SAP_PARAMS_INIT_LN;
    bool blockAtEnd = version > 4;
    bool lengthsAgree = true;
    if (initBlock) {
        long long total = blk->tot_len, told = (long long)blk->hdr_len + blk->data_len;
        lengthsAgree = total == told + GW_SAP_PARAMS_INIT_LN || total == told;
        if (blockAtEnd && (!lengthsAgree || params == nullptr)) {
            lengthsAgree = false;
            params = nullptr;
        }
    }
    if (kind == GW_REQ_APPC && (h[APPC_INFO] & WITH_HOSTADDR)) {
        const unsigned char *a = nullptr;
        if (type == SET_PARTNER_LU_NAME)
            a = h + 60;
        else if (params != nullptr && psize >= 200)
            a = params + 196;
        if (a != nullptr)
            add(o, "%-12.12s: %d.%d.%d.%d\n", "HostAddr", a[0], a[1], a[2], a[3]);
    }
    npar(o, kind, h);
    if (kind == GW_REQ_APPC && (h[APPC_INFO] & WITH_GW_SAP_PARAMS_HDR)) {
        if (params != nullptr)
            par(o, h, params, psize);
        else
            add(o, "%-12.12s: %s\n", "SapParams", "not inside the block");
    }

    if (blk->data_len <= 11)
        return;
    const unsigned char *data = GwDataAdr(h);
    if (data == nullptr) {
        add(o, " \n");
        return;
    }
    if (!lengthsAgree) {
        add(o, "%-12.12s: %s\n", "Data", "not shown, the lengths disagree");
        return;
    }
    // Never beyond the block, whatever its data length says, and never into
    // an initialize block that ends the request.
    long long length = blk->data_len;
    long long room = GW_REQ_AREA_LN - (data - h);
    if (initBlock && blockAtEnd)
        room = params - data;
    if (length > room)
        length = room;
    if (file != nullptr) {
        if (ct_level < 3 && length > GW_TRC_DUMP_SHORT)
            length = GW_TRC_DUMP_SHORT;
    } else if (length > o.size - o.len) {
        length = o.size - o.len;
    }
    bool ebcdic = h[APPC_PROTOCOL] == 1 || h[APPC_PROTOCOL] == 4;
    int conversion = ebcdic ? GW_CONV_TO_ASCII : GW_CONV_ECHO;
    unsigned char mask = ebcdic ? ToEbcdic('X') : 'X';

    // Passwords the dump may meet; the caller's bytes are never touched, the
    // dump masks its own copy of each line.
    Hide hide[4];
    int hides = 0;
    int hdrLen = (int)(data - h);
    // The logon record ("CONN" in EBCDIC) carries its password at 27-34. It
    // starts the data, or, behind an older header, follows the parameter
    // block that the data address points at.
    static const unsigned char conn[4] = {0xC3, 0xD6, 0xD5, 0xD5};
    long long logonAt[2] = {0, version <= 4 && withParams ? params_size(type) : -1};
    for (long long at : logonAt)
        if (at >= 0 && at + 4 <= length && memcmp(data + at, conn, 4) == 0)
            hide[hides].from = at + 27, hide[hides++].to = at + 35;
    // An initialize parameter block carries the conversation password at
    // 156-163: right behind an older header, and at the end of the request
    // (where this library's CPI-C layer puts it behind the data, whatever the
    // header version); the dump hides both places it may meet.
    if (withParams && params_size(type) == GW_SAP_PARAMS_INIT_LN) {
        if (version <= 4)
            hide[hides].from = 156, hide[hides++].to = 164;
        long long end = (long long)blk->tot_len - GW_SAP_PARAMS_INIT_LN;
        if (end >= hdrLen && end + GW_SAP_PARAMS_INIT_LN <= GW_REQ_AREA_LN)
            hide[hides].from = end - hdrLen + 156, hide[hides++].to = end - hdrLen + 164;
    }
    dump(o, data, data, (int)length, conversion, hide, hides, mask);
}

int GwIReqTraceToBuffer(FILE *file, char *area, int size, const GW_REQ_BLK *blk, int blockNo,
                        const GW_REQ_AREA *header, const char *user)
{
    if (area == nullptr || size <= 0)
        return 0;
    area[0] = 0;
    Out o{area, size, 0};
    if (blk == nullptr || (blk->kind != GW_REQ_APPC && blk->kind != GW_REQ_RESPONSE)) {
        add(o, "Request block %d is empty\n", blockNo);
        return o.len;
    }
    block_lines(o, file, blk, blockNo, header != nullptr ? header->bytes : blk->appc.bytes, user);
    return o.len;
}

int GwIReqTrace(FILE *file, const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header, char *table,
                int *count, int maxLines, const char *user)
{
    if (count != nullptr)
        *count = 0;
    char *area = (char *)malloc(GW_TRC_AREA_LN);
    if (area == nullptr)
        return -1;
    int n = GwIReqTraceToBuffer(file, area, GW_TRC_AREA_LN, blk, blockNo, header, user);
    bool toTrace = file != nullptr && ct_level >= 2;
    if (toTrace)
        DpLock();
    int stored = 0;
    for (const char *p = area; *p != 0;) {
        const char *end = strchr(p, '\n');
        int len = end != nullptr ? (int)(end - p) : (int)strlen(p);
        if (toTrace)
            DpTrc(file, "%.*s\n", len, p);
        if (table != nullptr && stored < maxLines) {
            char *slot = table + (size_t)stored * GW_TRC_TAB_LINE_LN;
            int keep = len < GW_TRC_TAB_LINE_LN - 1 ? len : GW_TRC_TAB_LINE_LN - 1;
            memset(slot, ' ', GW_TRC_TAB_LINE_LN - 1);
            memcpy(slot, p, (size_t)keep);
            slot[GW_TRC_TAB_LINE_LN - 1] = 0;
            stored++;
        }
        p += len + (end != nullptr ? 1 : 0);
    }
    if (toTrace)
        DpUnlock();
    if (count != nullptr)
        *count = n > 0 ? stored + 1 : 0;
    free(area);
    return 0;
}

void GwReqTrace(const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header)
{
    if (ct_level < 2)
        return;
    GwIReqTrace(tf, blk, blockNo, header, nullptr, nullptr, 0, nullptr);
}

int GwReqTraceToTab(const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header, char *table, int *count,
                    int maxLines, const char *user)
{
    return GwIReqTrace(nullptr, blk, blockNo, header, table, count, maxLines, user);
}

void GwDgTrace(const unsigned char *dg)
{
    if (dg == nullptr || ct_level < 2)
        return;
    CPIC_TRC(2, " \n");
    if (dg[1] == 1) {
        // The connect datagram carries no request id of its own.
        CPIC_TRC(2, "DgType: CONNECT\t\tLU: %.8s\tTP: %.8s\tReqId: %d\n", (const char *)dg + 52,
                 (const char *)dg + 61, 0);
        CPIC_TRC(2, "AppcHdrVers: %d\t\tReqVer: %d\tConversation-ID: %-8.8s\n", dg[70], dg[0], (const char *)dg + 71);
        if (dg[0] >= 4)
            CPIC_TRC(2, "H-Addr: %d.%d.%d.%d\n", dg[79], dg[80], dg[81], dg[82]);
        PrBinAll(tf, "ConnMsg", dg + 2, 50, PR_ECHO);
    } else if (dg[1] == 2) {
        CPIC_TRC(2, "DgType: START_TP\t\tLU: %.8s\tTP: %.8s\n", (const char *)dg + 52, (const char *)dg + 61);
    }
    CPIC_TRC(2, " \n");
}

void GwEvtTrace(const GW_EVT *event)
{
    if (event == nullptr)
        return;
    if (event->event == GW_EVT_WP_REDISPATCH)
        CPIC_TRC(2, "EvtType: WP_REDISPATCH\tconn=%d\n", event->conn);
    else if (event->event == GW_EVT_CLEAR_CONN)
        CPIC_TRC(2, "EvtType: CLEAR_CONN\tconn=%d appc_rc=%d sap_rc=%d wp=%d\n", event->conn, event->appc_rc,
                 event->sap_rc, event->wp);
}

int GwTraceHdlInfo(const GW_NI_HDL_INFO *info, int force)
{
    if (info == nullptr)
        return -1;
    int saved = ct_level;
    if (force && ct_level < 2)
        ct_level = 2;
    CPIC_TRC(2,
             "GwTraceHdlInfo:\n  type       = %d\n  net_stat   = %d\n  index      = %d\n  data       = %p\n"
             "  ext_info   = %p\n  offset     = %d\n  rest_len   = %d\n  snc_forced = %d\n  opcode     = %d\n",
             info->type, info->net_stat, info->index, info->data, info->ext_info, info->offset, info->rest_len,
             info->snc_forced, info->opcode);
    ct_level = saved;
    return 0;
}

int GwTraceSapWpRq(const char *prefix, const GW_SAP_WP_RQ *rq)
{
    if (rq == nullptr)
        return 0;
    if (prefix == nullptr)
        prefix = "";
    CPIC_TRC(2, "%s tid         %-12d  uid  %-10d   mode  %d\n", prefix, rq->tid, rq->uid, rq->mode);
    CPIC_TRC(2, "%s appc_ca_blk %-12d  len  %-10d   rq_id %d\n", prefix, rq->appc_ca_blk, rq->len, rq->rq_id);
    CPIC_TRC(2, "%s wait_f_answ %-12d  cmd  %-10d\n\n", prefix, rq->wait_f_answ, rq->cmd);
    return 0;
}
