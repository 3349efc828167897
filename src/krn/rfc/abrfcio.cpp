// Connection handle table and control blocks: handing out, finding, closing,
// freeing, aborting and cancelling RFC connections.
#include "abrfcio.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "abdelta.h"
#include "abrfcint.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "dptrace.h"
#include "rfc.h"
#include "rfccpix.h"
#include "rfcobj.h"
#include "rfcrot.h"
#include "rfctrace.h"
#include "rstg.h"

// The handle table. A handle is block index times RFC_HANDLE_STRIDE plus slot index; slot 0 of
// each block is never handed out, which keeps 0 free to mean no connection. The member hint holds
// the next handle to try, and per stays 0 until the first block exists.
static RFC_GL rfc_gl;
static int rfcio_initialised;
static int rfc_owner_check = 1;
// Upper bound on the blocks rfc_open_new may add; lowering it does not remove blocks that already
// exist.
static unsigned rfc_block_limit = RFC_MAX_BLOCKS;
// Lives outside rfc_gl, so release_table does not reset it and serials go on rising after the
// table was emptied.
static uint32_t rfc_serial_counter;

static const char MODULE[] = "abrfcio";

// Place numbers of the errors of this unit.
enum {
    P_NEW_NOMEM_TABLE = 1101,
    // The numbers run on from 1101, so this is 1102 and the last one 1126. An entry inserted in
    // the middle renumbers all that follow; add new ones at the end to keep recorded place numbers
    // stable.
    P_NEW_FULL,
    P_NEW_NOMEM_BLOCK,
    P_NEW_ROLL,
    P_NEW_NULL,
    P_NEW_INUSE,
    P_OPEN_TOOLONG,
    P_OPEN_ILLTYPE,
    P_OPEN_NOMEM_BUF,
    P_OPEN_DRIVER,
    P_OPEN_NOBUF,
    P_ACC_ILLTYPE,
    P_ACC_DRIVER,
    P_ACC_NOBUF,
    P_CLOSE_HANDLE,
    P_FREE_HANDLE,
    P_ABORT_HANDLE,
    P_CANCEL_CHECK,
    P_CANCEL_FLUSH,
    P_CANCEL_CLOSED,
    P_CANCEL_FAILED,
    P_DRV_NOMEM,
    P_DRV_HANDLE,
    P_DRV_ALBUF,
    P_IOCTL_HANDLE,
    P_COLINFO_HANDLE,
};

// ---- table ----

RFC_CNTL *rfc_gl_cntl(RFC_CONN_HANDLE handle)
{
    // There is no table before the first open and after release_table, so any handle still held by
    // a caller resolves to null then.
    if (rfc_gl.blocks == nullptr)
        return nullptr;
    uint32_t b = handle / RFC_HANDLE_STRIDE;
    uint32_t s = handle % RFC_HANDLE_STRIDE;
    // The slot test is needed on its own: the stride may leave handle numbers between the last
    // slot of one block and the first of the next, and those belong to no control block.
    if (b >= rfc_gl.count || rfc_gl.blocks[b] == nullptr || s >= RFC_BLOCK_CNTLS)
        return nullptr;
    return &rfc_gl.blocks[b][s];
}

// The sense is that of a return code: 0 for a handle in use, 1 for anything else.
int check_handle(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = rfc_gl_cntl(handle);
    return c != nullptr && (c->stflags & RFC_ST_INUSE) != 0 ? 0 : 1;
}

// Finds only connections in use. rfc_gl_cntl also returns free slots, which rfc_open_new needs to
// fill one and free_one to release one.
RFC_CNTL *ab_rfccntl(RFC_CONN_HANDLE handle)
{
    return check_handle(handle) == 0 ? rfc_gl_cntl(handle) : nullptr;
}

// A slot gets a new serial each time it is handed out, so a caller that keeps handle and serial
// together can tell that the handle now names another connection. 0 means no such connection.
uint32_t ab_rfcserial(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr ? c->serial : 0;
}

// Owner 1 is what ab_rfcclose(0) looks for when it picks the connections to close.
int ab_rfcCheckOwner(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->owner = 1;
    return 1;
}

// Both 0 and a value above RFC_MAX_BLOCKS select RFC_MAX_BLOCKS, the size of the pointer array, so
// the limit can never lead past its end. The former limit is returned so that a caller can restore
// it.
unsigned ab_rfcSetBlockLimit(unsigned blocks)
{
    unsigned before = rfc_block_limit;
    rfc_block_limit = blocks == 0 || blocks > RFC_MAX_BLOCKS ? RFC_MAX_BLOCKS : blocks;
    return before;
}

// The handle that the thread's unconsumed error record names: it is not
// handed out again until the record is consumed or overwritten.
static bool reserved(RFC_CONN_HANDLE handle)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    return g != nullptr && (g->err.code != 0 || g->err.getcode != 0) && g->err.errhandle == handle;
}

// False also for a number outside the existing blocks, so callers may probe without checking the
// range first.
static bool slot_free(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = rfc_gl_cntl(handle);
    return c != nullptr && (c->stflags & RFC_ST_INUSE) == 0 && !reserved(handle);
}

// Moves the hint past the given handle: first to the slot right after it, then to the lowest free
// slot of all blocks. A handle just given back is therefore not reused at once. With 1, 2 and 3
// open and the hint at 4, freeing 2 leaves the hint at 4. At least one block must exist.
static void move_hint(RFC_CONN_HANDLE handle)
{
    uint32_t next = handle + 1;
    if (next % RFC_HANDLE_STRIDE < RFC_BLOCK_CNTLS && slot_free(next)) {
        rfc_gl.hint = next;
        return;
    }
    for (uint32_t b = 0; b < rfc_gl.count; b++)
        for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++)
            if (slot_free(b * RFC_HANDLE_STRIDE + s)) {
                rfc_gl.hint = b * RFC_HANDLE_STRIDE + s;
                return;
            }
    // Nothing is free: the hint points one past the last slot of the last block, which
    // rfc_open_new reads as the request for a new block. This needs RFC_BLOCK_CNTLS to be smaller
    // than RFC_HANDLE_STRIDE, or the remainder there would come out as slot 0.
    rfc_gl.hint = (rfc_gl.count - 1) * RFC_HANDLE_STRIDE + RFC_BLOCK_CNTLS;
}

static void devtrace(const char *text)
{
    if (ct_level >= 1) {
        DpLock();
        DpTrc(ab_tf, "%s", text);
        DpUnlock();
    }
}

// Writes exactly four characters and no terminator; whoever prints a code page has to add one, as
// ab_drfc does.
static void default_codepage(char out[4])
{
    if (ab_sysinfo.codepage[0] != 0)
        memcpy(out, ab_sysinfo.codepage, 4);
    else
        memcpy(out, "1100", 4);
}

// Hands out the slot under the hint, adding a block when the hint stands past the end. On the very
// first call hint and per are both 0, so a block is added, the hint becomes 1, handle 1 is
// returned and the hint ends at 2. A result of 0 means failure.
RFC_CONN_HANDLE rfc_open_new(void)
{
    if (!rfcio_initialised)
        ab_rfcio_init();
    if (rfc_gl.blocks == nullptr) {
        rfc_gl.blocks =
            (RFC_CNTL **)ab_resize(nullptr, 0, 0, MODULE, RFC_MAX_BLOCKS * sizeof(RFC_CNTL *), 0);
        if (rfc_gl.blocks == nullptr) {
            ab_rfcseterr(0, RFCIO_ERROR_NOMEM, MODULE, P_NEW_NOMEM_TABLE);
            return 0;
        }
        rfc_gl.count = 0;
    }
    // At most one handle is held back for an error record, so a second
    // round always finds a handle.
    for (int round = 0; round < 2; round++) {
        uint32_t slot = rfc_gl.hint % RFC_HANDLE_STRIDE;
        // The search starts from the last slot of the last block, whose successor is out of range,
        // so move_hint goes straight to its scan over all blocks.
        if (slot >= rfc_gl.per && rfc_gl.count >= rfc_block_limit && rfc_gl.count > 0) {
            // No room for another block: a slot freed since the hint moved
            // on is still a slot.
            move_hint((rfc_gl.count - 1) * RFC_HANDLE_STRIDE + RFC_BLOCK_CNTLS - 1);
            slot = rfc_gl.hint % RFC_HANDLE_STRIDE;
        }
        if (slot >= rfc_gl.per) {
            if (rfc_gl.count >= rfc_block_limit) {
                ab_rfcseterr(0, RFCIO_ERROR_NOMEM, MODULE, P_NEW_FULL);
                return 0;
            }
            // The slots of a new block are tested for RFC_ST_INUSE before anything here writes to
            // them, so this relies on receiving zeroed storage.
            auto *blk = (RFC_CNTL *)ab_resize(nullptr, 0, 0, MODULE, RFC_BLOCK_CNTLS * sizeof(RFC_CNTL), 0);
            if (blk == nullptr) {
                ab_rfcseterr(0, RFCIO_ERROR_NOMEM, MODULE, P_NEW_NOMEM_BLOCK);
                return 0;
            }
            rfc_gl.per = RFC_BLOCK_CNTLS;
            rfc_gl.blocks[rfc_gl.count++] = blk;
            slot = 0;
        }
        // Skips slot 0 of the block just added. For the second block count is 2 by now, which
        // gives RFC_HANDLE_STRIDE + 1.
        if (slot == 0)
            rfc_gl.hint = (rfc_gl.count - 1) * RFC_HANDLE_STRIDE + 1;
        if (rfc_gl.blocks == nullptr || rfc_gl.blocks[0] == nullptr || rfc_gl.blocks[rfc_gl.count - 1] == nullptr) {
            devtrace("RFC:open_new() roll error\n.");
            ab_rfcseterr(0, RFCIO_ERROR_INTERNAL, MODULE, P_NEW_ROLL);
            return 0;
        }
        RFC_CONN_HANDLE handle = rfc_gl.hint++;
        RFC_CNTL *c = rfc_gl_cntl(handle);
        if (c == nullptr) {
            devtrace("RFC:open_new() act_cntl == NULL\n.");
            ab_rfcseterr(0, RFCIO_ERROR_INTERNAL, MODULE, P_NEW_NULL);
            return 0;
        }
        // move_hint chose this slot because it was free, and only this function takes slots, so an
        // occupied one means that the table and its hint no longer agree.
        if ((c->stflags & RFC_ST_INUSE) != 0) {
            devtrace("RFC:open_new() act_cntl in use\n.");
            ab_rfcseterr(0, RFCIO_ERROR_INTERNAL, MODULE, P_NEW_INUSE);
            return 0;
        }
        // The slot may have been free when the hint was set and have been named by an error record
        // since. Handing it out would make that record point to an unrelated connection.
        if (reserved(handle)) {
            move_hint(handle);
            continue;
        }
        // Wipes whatever the slot's last user left, pointers included. Storage must therefore have
        // been released before RFC_ST_INUSE was cleared, which is why free_one closes first.
        memset(c, 0, sizeof *c);
        c->stflags = RFC_ST_INUSE;
        c->handle = handle;
        c->listencount = 0;
        c->owner = 1;
        default_codepage(c->codepage);
        // Partner type '3' until something else is learned; RfcCleanUpInternal and
        // RfcCleanupContext decide by this field.
        c->ptype = '3';
        // On wrap-around 0 is skipped, because ab_rfcserial returns 0 for an unknown handle.
        if (++rfc_serial_counter == 0)
            ++rfc_serial_counter;
        c->serial = rfc_serial_counter;
        move_hint(handle);
        return handle;
    }
    return 0;
}

// ---- open and accept ----

static bool blank(char ch)
{
    return ch == ' ' || ch == 0;
}

// Copies a field up to its first blank, at most `max` characters.
static uint32_t copy_word(char *dst, const char *src, size_t max)
{
    // The source need not be terminated, since at most max characters are read, but the
    // destination needs max + 1 bytes. A field holding "ab  c" gives "ab" and the result 2.
    size_t n = 0;
    while (n < max && !blank(src[n])) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
    return (uint32_t)n;
}

// Copies a field upper-cased without its trailing blanks.
static void copy_upper(char *dst, const char *src, size_t max)
{
    // Works back from the end, so blanks inside the field survive: "jo doe  " becomes "JO DOE". As
    // in copy_word, the destination needs max + 1 bytes.
    size_t n = max;
    while (n > 0 && blank(src[n - 1]))
        n--;
    for (size_t i = 0; i < n; i++)
        dst[i] = (char)toupper((unsigned char)src[i]);
    dst[n] = 0;
}

// Takes the caller's fixed-width, blank-padded fields into the control block. It relies on the
// block having been zeroed by rfc_open_new, because option bits are only ever added here and a
// blank password leaves the field as it is.
static void apply_options(RFC_CNTL *c, const RFCIO_OPTIONS *o)
{
    copy_word(c->phost, o->host, sizeof o->host);
    copy_word(c->gwhost, o->gwhost, sizeof o->gwhost);
    copy_word(c->gwserv, o->gwserv, sizeof o->gwserv);
    copy_upper(c->user, o->user, sizeof o->user);
    copy_word(c->client, o->client, sizeof o->client);
    c->serverlen = copy_word(c->server, o->proghost, sizeof o->proghost);
    // The cast through unsigned char keeps a character above 0x7F from being sign-extended into
    // the 16-bit field.
    c->lang = (uint16_t)(unsigned char)o->lang[0];
    if (!blank(o->passwd[0]))
        copy_upper(c->passwd, o->passwd, sizeof o->passwd);
    // Both characters must be digits: "07" gives 7, while "4x" or a blank field gives 0.
    c->sysnr = isdigit((unsigned char)o->sysnr[0]) && isdigit((unsigned char)o->sysnr[1])
                   ? (uint8_t)((o->sysnr[0] - '0') * 10 + (o->sysnr[1] - '0'))
                   : 0;
    if (!blank(o->opta[0]))
        c->optflags |= RFC_OPT_A;
    if (!blank(o->optb[0]))
        c->optflags |= RFC_OPT_B;
    if (!blank(o->optc[0]))
        c->optflags |= RFC_OPT_C;
    // The opposite test to its neighbours: here the blank field sets the bit.
    if (blank(o->pwform[0]))
        c->optflags |= RFC_OPT_SCRAMBLE;
    if (!blank(o->snc[0]))
        c->optflags |= RFC_OPT_SNC;
    c->optchar = o->optchar[0];
}

// Binds the control block to its driver row and gives it the row's buffer.
static int open_channel(RFC_CNTL *c, int channel, int place)
{
    // The row is stored only after this range check, so later uses of rfcio_func[c->row] stay
    // inside the driver table.
    if (channel < 0 || channel >= RFC_CHANNELS || rfcio_func[channel].open == nullptr)
        return ab_rfcseterr(c->handle, RFCIO_ERROR_ILL_TYPE, MODULE, place);
    c->row = (uint32_t)channel;
    // A length of 0 means that no buffer is provided at this point. The driver then has to get one
    // in its open or accept call, since both callers refuse a connection whose buf is still null
    // afterwards.
    unsigned blen = rfcio_func[channel].blen;
    if (blen != 0 && ab_drvalbuf(c->area, blen) != 0)
        return RFCIO_ERROR_NOMEM;
    return 0;
}

// A driver that fails without saying why still leaves an error that names
// the connection, so that fetching it releases the half-open handle.
static void driver_failed(RFC_CONN_HANDLE handle, uint32_t seq, int place)
{
    // The caller has to read err.seq right before the driver call. An unchanged number means that
    // the driver recorded nothing; a changed one means that its own, more precise error must not
    // be overwritten.
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr && g->err.seq == seq)
        ab_rfcseterr(handle, RFCIO_ERROR_SYSERROR, MODULE, place);
}

// Copies a conversation id into a printable text.
static void printable_id(const char id[8], char out[9])
{
    // Bytes outside 0x20 to 0x7E become dots, so the bytes '1', '2', 0x00 show as "12." and binary
    // ids cannot upset the trace.
    for (int i = 0; i < 8; i++) {
        unsigned char ch = (unsigned char)id[i];
        out[i] = ch >= 0x20 && ch < 0x7F ? (char)ch : '.';
    }
    out[8] = 0;
}

static void trace_convid(RFC_CNTL *c, const char id[8])
{
    char text[9];
    printable_id(id, text);
    rfctrace(c, text, nullptr, 0);
}

// Opens a client connection: takes a slot, fills it from the arguments, binds the driver row, then
// calls the driver. The result is 0 on failure, with the reason in the thread's error record. Only
// a connection that passed the driver's open and has a buffer gets RFC_ST_OPENED.
RFC_CONN_HANDLE ab_rfcopen(const char *name, unsigned namelen, uint32_t key, const char *dest, unsigned destlen,
                           int channel, RFCIO_OPTIONS *options, void *snc)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return 0;
    // Clearing the record also ends the reservation of the handle it named, so that slot may be
    // handed out again below.
    memset(&g->err, 0, sizeof g->err);
    // Checked before a slot is taken, so a refused call leaves no half-filled connection behind. A
    // length of exactly RFC_NAME_SIZE is refused too.
    if (namelen >= RFC_NAME_SIZE || destlen >= RFC_NAME_SIZE) {
        ab_rfcseterr(0, RFCIO_ERROR_TOOLONG, MODULE, P_OPEN_TOOLONG);
        return 0;
    }
    RFC_CONN_HANDLE h = rfc_open_new();
    if (h == 0)
        return 0;
    RFC_CNTL *c = rfc_gl_cntl(h);
    ab_rfcsetcurrent(h);
    c->errstate = 0;
    if (namelen == 0 || name == nullptr) {
        strcpy(c->name, "<unknown>");
        c->namelen = 9;
    } else {
        memcpy(c->name, name, namelen);
        c->namelen = namelen;
    }
    c->key = key;
    c->channel = (uint32_t)channel;
    c->role = 'C';
    // Without this bit ab_rfcsearch and ab_rfclookup pass the connection over, so nobody can pick
    // it up while the driver is still opening it.
    c->stflags &= (uint8_t)~RFC_ST_OPENED;
    if (dest != nullptr && destlen > 0) {
        memcpy(c->dest, dest, destlen);
        c->destlen = destlen;
    }
    if (options != nullptr)
        apply_options(c, options);
    if (ab_RfcIsTrace(0))
        c->optflags |= RFC_OPT_TRACE;
    c->owntrace = c->optflags & RFC_OPT_TRACE;
    if (open_channel(c, channel, P_OPEN_ILLTYPE) != 0) {
        // Closing gives back the storage but leaves the slot in use, so the handle named by the
        // error is not given to someone else. The slot becomes free only through ab_rfcfree.
        ab_rfcclose(h);
        return 0;
    }
    ab_rfcopenstat(h);
    rfctrace(c, "OPEN", nullptr, 0);
    // Taken after the set-up steps and right before the driver call, so only what the driver
    // records counts as its own error.
    uint32_t seq = g->err.seq;
    if (rfcio_func[c->row].open(c->name, options, c->area, snc) != 0) {
        driver_failed(h, seq, P_OPEN_DRIVER);
        ab_rfcclose(h);
        return 0;
    }
    if (c->buf == nullptr) {
        ab_rfcseterr(h, RFCIO_ERROR_NO_BUFFER, MODULE, P_OPEN_NOBUF);
        ab_rfcclose(h);
        return 0;
    }
    c->stflags |= RFC_ST_OPENED;
    if (ab_RfcIsTrace(h)) {
        char id[8];
        ab_rfccpyconvid(h, id);
        trace_convid(c, id);
    }
    // The offer becomes 3 for type 'R' or a host starting with the 13 characters %%RFCSERVER%%,
    // otherwise 0. A driver without a proto function hands the offer back unchanged, so pflags is
    // then 3 or 0; bit 0x02 of it is what ab_drfc shows as LZ.
    unsigned offer = 0;
    if (options != nullptr && (options->type[0] == 'R' || memcmp(options->host, "%%RFCSERVER%%", 13) == 0))
        offer = 3;
    c->pflags = ab_rfcproto(h, 3, offer);
    // The driver received the options by pointer and may have written to them, so system number
    // and host are read again after the open.
    if (options != nullptr) {
        c->sysnr = isdigit((unsigned char)options->sysnr[0]) && isdigit((unsigned char)options->sysnr[1])
                       ? (uint8_t)((options->sysnr[0] - '0') * 10 + (options->sysnr[1] - '0'))
                       : 0;
        copy_word(c->phost, options->host, sizeof options->host);
    }
    return h;
}

// Takes over an incoming conversation. It follows the steps of ab_rfcopen but starts in the input
// state and marks the connection as a server one, which ab_rfcclose(0) leaves alone. RFC_ST_OPENED
// is not set here, though ab_rfcsearch and ab_rfclookup require it.
RFC_CONN_HANDLE ab_rfcaccept(int channel, void *data, int length)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return 0;
    memset(&g->err, 0, sizeof g->err);
    RFC_CONN_HANDLE h = rfc_open_new();
    if (h == 0)
        return 0;
    RFC_CNTL *c = rfc_gl_cntl(h);
    ab_rfcsetcurrent(h);
    memcpy(c->name, "< accepted >", 12);
    c->namelen = 12;
    c->channel = (uint32_t)channel;
    c->role = 'S';
    c->stflags |= RFC_ST_SERVER | RFC_ST_INPUT;
    c->errstate = 0;
    if (ab_RfcIsTrace(0))
        c->optflags |= RFC_OPT_TRACE;
    c->owntrace = c->optflags & RFC_OPT_TRACE;
    if (open_channel(c, channel, P_ACC_ILLTYPE) != 0) {
        ab_rfcclose(h);
        return 0;
    }
    uint32_t seq = g->err.seq;
    int rc = rfcio_func[c->row].accept != nullptr
                 ? rfcio_func[c->row].accept(c->area, data, length)
                 : ab_rfcseterr(h, RFCIO_ERROR_ILL_TYPE, MODULE, P_ACC_ILLTYPE);
    // The driver's information is fetched before rc is looked at, so that the conversation id is
    // in the control block for a failed accept as well. An empty first byte counts as no
    // information, and the id is then all zeros.
    unsigned char info[RFC_INFO_SIZE] = {};
    if (rfcio_func[c->row].info != nullptr) {
        rfcio_func[c->row].info(c->area, info);
        if (info[0] == 0)
            memset(info, 0, sizeof info);
    }
    memcpy(c->convid, info, sizeof c->convid);
    ab_rfcopenstat(h);
    rfctrace(c, "ACCEPT", nullptr, 0);
    if (rc != 0) {
        // The handle stays allocated until the error is fetched.
        driver_failed(h, seq, P_ACC_DRIVER);
        return 0;
    }
    if (c->buf == nullptr) {
        ab_rfcseterr(h, RFCIO_ERROR_NO_BUFFER, MODULE, P_ACC_NOBUF);
        return 0;
    }
    if (ab_RfcIsTrace(h))
        trace_convid(c, c->convid);
    return h;
}

// ---- close, free, abort, cancel ----

static void release_storage(RFC_CNTL *c)
{
    // Each pointer is set to null once its storage is gone, because this runs more than once for
    // one connection: ab_rfcabort2, for example, closes and then frees, and freeing closes again.
    if (c->buf != nullptr)
        ab_storfree(c->buf, RSTG_FREE_ONE);
    c->buf = c->pos = nullptr;
    c->bufsize = c->unread = c->free = c->lastlen = 0;
    rfcio_discard_queue(c);
    if (c->callctx != nullptr)
        ab_storfree(c->callctx, RSTG_FREE_ONE);
    c->callctx = nullptr;
    // The object table goes with its stubs and indexes.
    RotDelete(c->rot);
    c->rot = nullptr;
    RemObjCTXDelete(c->objctx);
    c->objctx = nullptr;
    if (c->databuf != nullptr)
        ab_storfree(c->databuf, RSTG_FREE_ONE);
    c->databuf = nullptr;
    c->databufsize = 0;
    if (c->sso2 != nullptr)
        ab_storfree(c->sso2, RSTG_FREE_ONE);
    c->sso2 = nullptr;
}

// Ends the conversation and releases its storage, but keeps the slot in use; ab_rfcfree gives the
// handle back. Handle 0 closes the client connections with owner 1 and skips server connections.
void ab_rfcclose(RFC_CONN_HANDLE handle)
{
    if (handle == 0) {
        for (uint32_t b = 0; b < rfc_gl.count; b++)
            for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++) {
                RFC_CNTL *c = &rfc_gl.blocks[b][s];
                if ((c->stflags & RFC_ST_INUSE) != 0 && c->owner == 1 && (c->stflags & RFC_ST_SERVER) == 0)
                    ab_rfcclose(c->handle);
            }
        return;
    }
    ab_rfcclosestat(handle, ">CLOSE<");
    if (!rfcio_initialised)
        return;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_CLOSE_HANDLE);
        return;
    }
    // The hook is detached before it is called, so a hook that itself closes this handle does not
    // run a second time.
    if (c->closehook != nullptr) {
        RFC_CLOSE_HOOK hook = c->closehook;
        c->closehook = nullptr;
        c->hookflag = 0;
        hook(handle);
    }
    // RFC_IO_CLOSED makes sure the driver's close is called at most once, however often this
    // function runs. ab_rfcabort2 sets the same flag so that no close follows an abort.
    if ((c->ioflags & RFC_IO_CLOSED) == 0) {
        rfctrace(c, "CLOSE", nullptr, 0);
        if (rfcio_func[c->row].close != nullptr)
            rfcio_func[c->row].close(c->area);
        c->ioflags |= RFC_IO_CLOSED;
    }
    release_storage(c);
}

static void free_one(RFC_CONN_HANDLE handle)
{
    // The order matters: closing looks the handle up and needs the slot to be in use still.
    // Clearing RFC_ST_INUSE comes last, since from then on rfc_open_new may take the slot.
    ab_rfcclose(handle);
    ab_deltafree(handle);
    RFC_CNTL *c = rfc_gl_cntl(handle);
    if (c != nullptr)
        c->stflags &= (uint8_t)~RFC_ST_INUSE;
}

void ab_rfcfree(RFC_CONN_HANDLE handle)
{
    if (!rfcio_initialised || ab_rfcthrglob() == nullptr)
        return;
    // Unlike ab_rfcclose(0), this takes every slot in use, server connections and other owners
    // included.
    if (handle == 0) {
        for (uint32_t b = 0; b < rfc_gl.count; b++)
            for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++)
                if ((rfc_gl.blocks[b][s].stflags & RFC_ST_INUSE) != 0)
                    free_one(b * RFC_HANDLE_STRIDE + s);
    } else if (ab_rfccntl(handle) != nullptr) {
        free_one(handle);
    } else {
        ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_FREE_HANDLE);
    }
    ab_RfcTraceFile(nullptr);
}

// Aborts one connection and frees its handle. With handle 0 no driver abort is called, and all
// connections are closed and freed. The result is 12 when it ran through, otherwise
// RFCIO_ERROR_NOHANDLE.
int ab_rfcabort2(RFC_CONN_HANDLE handle)
{
    if (!rfcio_initialised)
        return RFCIO_ERROR_NOHANDLE;
    if (handle != 0) {
        RFC_CNTL *c = ab_rfccntl(handle);
        if (c == nullptr) {
            ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_ABORT_HANDLE);
            return RFCIO_ERROR_NOHANDLE;
        }
        // Output still buffered is sent before the abort. The result of the flush is ignored,
        // because the connection ends either way.
        if ((c->stflags & RFC_ST_OUTPUT) != 0) {
            ab_rfcflush(handle);
            c->stflags &= (uint8_t)~RFC_ST_OUTPUT;
        }
        rfctrace(c, "ABORT", nullptr, 0);
        // A connection already closed has no conversation left to abort.
        if ((c->ioflags & RFC_IO_CLOSED) == 0 && rfcio_func[c->row].abort != nullptr)
            rfcio_func[c->row].abort(c->area);
        c->ioflags |= RFC_IO_CLOSED;
    }
    ab_rfcclose(handle);
    ab_rfcfree(handle);
    return 12;
}

// Goes further than its handle: after aborting that connection it closes and frees all the others
// too, even when the handle was unknown. The result is the one for the given handle.
int ab_rfcabort(RFC_CONN_HANDLE handle)
{
    if (!rfcio_initialised)
        return RFCIO_ERROR_NOHANDLE;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        rfcio_discard_queue(c);
    int rc = ab_rfcabort2(handle);
    ab_rfcclose(0);
    ab_rfcfree(0);
    return rc;
}

// Once the driver's cancel function has been called, the handle is closed and freed on every path
// and the result is never 0, so the caller must not use the handle again. Earlier returns leave
// the handle allocated here.
int ab_rfccancel(RFC_CONN_HANDLE handle, int mode)
{
    RFC_CNTL *c;
    int rc = rfcio_check(handle, &c, P_CANCEL_CHECK);
    if (rc != 0)
        return rc;
    if ((c->stflags & RFC_ST_OUTPUT) != 0) {
        rc = ab_rfcflush(handle);
        c->stflags &= (uint8_t)~RFC_ST_OUTPUT;
        if (rc != 0) {
            ab_RfcSetErrorState(handle, rc, P_CANCEL_FLUSH);
            return rc;
        }
    }
    // Tested after the flush as well as after the entry check, since sending may itself have ended
    // the conversation.
    if ((c->ioflags & RFC_IO_CLOSED) != 0)
        return rfcio_fail(c, RFCIO_ERROR_DEALLOCATED, P_CANCEL_CLOSED);
    c->stflags &= (uint8_t)~RFC_ST_INPUT;
    // Without a cancel function the connection stays open, but it has already left its input and
    // output states.
    if (rfcio_func[c->row].cancel == nullptr)
        return RFCIO_NO_SLOT;
    unsigned len = 0;
    int r = rfcio_func[c->row].cancel(c->area, c->buf, c->bufsize, &len, mode == 2 ? 0 : mode);
    if (r == -1) {
        ab_rfcclose(handle);
        ab_rfcfree(handle);
        return RFCIO_ERROR_DEALLOCATED;
    }
    if (r == 0) {
        ab_deltaclose(handle);
        c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
        ab_rfcsetcurrent(handle);
        c->nesting = 0;
        rfcio_rewind_write(c);
        c->stflags &= (uint8_t)~(RFC_ST_INPUT | RFC_ST_OUTPUT);
        ab_rfcclose(handle);
        ab_rfcfree(handle);
        return RFCIO_ERROR_DEALLOCATED;
    }
    // Recorded while the control block is still valid; both branches below free it.
    rfcio_fail(c, RFCIO_ERROR_INTERNAL, P_CANCEL_FAILED);
    if ((c->stflags & RFC_ST_SERVER) != 0) {
        ab_rfcabort2(handle);
    } else {
        ab_rfcclose(handle);
        ab_rfcfree(handle);
    }
    return RFCIO_ERROR_INTERNAL;
}

// ---- looking up ----

RFC_CONN_HANDLE ab_rfcfind(int channel, const char convid[8])
{
    // Asks each driver for its current information instead of comparing the stored convid, so
    // connections whose driver has no info function are never found. A match becomes the current
    // connection.
    ab_rfcerrclear();
    for (uint32_t b = 0; b < rfc_gl.count; b++)
        for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++) {
            RFC_CNTL *c = &rfc_gl.blocks[b][s];
            if ((c->stflags & RFC_ST_INUSE) == 0 || (c->ioflags & RFC_IO_CLOSED) != 0 ||
                c->channel != (uint32_t)channel || c->row >= RFC_CHANNELS || rfcio_func[c->row].info == nullptr)
                continue;
            unsigned char info[RFC_INFO_SIZE] = {};
            rfcio_func[c->row].info(c->area, info);
            if (memcmp(info, convid, 8) == 0) {
                ab_rfcsetcurrent(c->handle);
                return c->handle;
            }
        }
    return 0;
}

static bool open_and_alive(const RFC_CNTL *c)
{
    return (c->stflags & (RFC_ST_INUSE | RFC_ST_OPENED)) == (RFC_ST_INUSE | RFC_ST_OPENED) &&
           (c->ioflags & RFC_IO_CLOSED) == 0;
}

// Finds an open connection for reuse; name, length and key must all be equal. The first match
// decides.
RFC_CONN_HANDLE ab_rfcsearch(const char *name, unsigned length, uint32_t key)
{
    for (uint32_t b = 0; b < rfc_gl.count; b++)
        for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++) {
            RFC_CNTL *c = &rfc_gl.blocks[b][s];
            if (!open_and_alive(c) || c->namelen != length || c->key != key ||
                (length > 0 && memcmp(c->name, name, length) != 0))
                continue;
            // A match marked broken is freed and the search ends with 0, just as if there were
            // none. The mark comes from a driver through ab_drvstate operation 6.
            if ((c->ioflags & RFC_IO_BROKEN) != 0) {
                ab_rfcfree(c->handle);
                return 0;
            }
            ab_rfcsetcurrent(c->handle);
            return c->handle;
        }
    return 0;
}

// Counts the live connections to a destination; a null dest or key leaves that condition out.
// Counting has a side effect: broken connections that match are freed and not counted, so handles
// held elsewhere may become invalid.
int ab_rfclookup(const char *dest, unsigned length, const uint32_t *key)
{
    int n = 0;
    for (uint32_t b = 0; b < rfc_gl.count; b++)
        for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++) {
            RFC_CNTL *c = &rfc_gl.blocks[b][s];
            if (!open_and_alive(c) || (key != nullptr && c->key != *key))
                continue;
            if (dest != nullptr && (c->destlen != length || memcmp(c->dest, dest, length) != 0))
                continue;
            if ((c->ioflags & RFC_IO_BROKEN) != 0) {
                ab_rfcfree(c->handle);
                continue;
            }
            n++;
        }
    return n;
}

// Calls fn for each slot that has at least one bit of include and none of exclude. The first
// nonzero result of fn stops the walk and is returned.
int ab_rfcEnumHandles(const uint32_t *key, unsigned include, unsigned exclude, RFC_ENUM_FN fn, void *a, void *b)
{
    for (uint32_t k = 0; k < rfc_gl.count; k++)
        for (uint32_t s = 1; s < RFC_BLOCK_CNTLS; s++) {
            RFC_CNTL *c = &rfc_gl.blocks[k][s];
            bool inuse = (c->stflags & RFC_ST_INUSE) != 0;
            // Adds three bits above the eight of stflags: 0x100 in use, 0x200 queue, 0x400 broken.
            // An include of 0x100 with an exclude of 0x400 visits the connections in use that are
            // not broken, while an include of 0 visits none.
            unsigned mask = c->stflags | (inuse ? 0x100u : 0u) | ((c->ioflags & RFC_IO_QUEUE) != 0 ? 0x200u : 0u) |
                            ((c->ioflags & RFC_IO_BROKEN) != 0 ? 0x400u : 0u);
            if (((include & 0x01) != 0 && !inuse) || (key != nullptr && c->key != *key))
                continue;
            if ((mask & include) != 0 && (mask & exclude) == 0) {
                int r = fn(k * RFC_HANDLE_STRIDE + s, c, a, b);
                if (r != 0)
                    return r;
            }
        }
    return 0;
}

// ---- per-connection queries ----

unsigned ab_rfcproto(RFC_CONN_HANDLE handle, int operation, unsigned flags)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return flags;
    // Without a driver function the flags come back as they went in. Operation 0 keeps the result
    // in ownflags and operation 1 keeps the flags passed in; for other operations, such as 3 in
    // ab_rfcopen, storing the result is up to the caller.
    unsigned r = rfcio_func[c->row].proto != nullptr ? rfcio_func[c->row].proto(c->area, operation, flags) : flags;
    if (operation == 0)
        c->ownflags = r;
    else if (operation == 1)
        c->rawflags = flags;
    return r;
}

void ab_rfcinfo(RFC_CONN_HANDLE handle, char *text, size_t size, char out[12])
{
    if (out != nullptr)
        memset(out, 0, 12);
    RFC_CNTL *c = ab_rfccntl(handle);
    // For an unknown handle text is left untouched, so the caller should set it beforehand.
    if (c == nullptr || text == nullptr || size == 0)
        return;
    // One byte more than the driver may fill, so the text is terminated even when the information
    // uses its full size.
    char info[RFC_INFO_SIZE + 1] = {};
    if (rfcio_func[c->row].info != nullptr)
        rfcio_func[c->row].info(c->area, info);
    info[RFC_INFO_SIZE] = 0;
    snprintf(text, size, "%s/%.60s", rfctype(c->channel), info);
}

// The driver's own information comes first; the convid stored by ab_rfcaccept or ab_rfcconvid is
// used only when the driver has no info function. An unknown handle gives eight zero bytes.
void ab_rfccpyconvid(RFC_CONN_HANDLE handle, char out[8])
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        memset(out, 0, 8);
        return;
    }
    if (rfcio_func[c->row].info == nullptr) {
        memcpy(out, c->convid, 8);
        return;
    }
    unsigned char info[RFC_INFO_SIZE] = {};
    rfcio_func[c->row].info(c->area, info);
    memcpy(out, info, 8);
}

void ab_rfcconvid(RFC_CONN_HANDLE handle, const char id[8])
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        memcpy(c->convid, id, sizeof c->convid);
}

int ab_rfc_ioctl(RFC_CONN_HANDLE handle, int operation, long a, long b, unsigned length, void *buffer)
{
    // The buffer is output only: anything the caller put in it is lost before the driver sees it.
    // In return it holds zeros, not old data, when the handle is unknown or the driver has no
    // ioctl function.
    if (buffer != nullptr && length > 0)
        memset(buffer, 0, length);
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_IOCTL_HANDLE);
        return RFCIO_ERROR_NOHANDLE;
    }
    if (rfcio_func[c->row].ioctl == nullptr)
        return 0;
    return rfcio_func[c->row].ioctl(c->area, operation, a, b, length, buffer);
}

// The buffer belongs to the connection and goes with it on close; callers must not free it. A
// larger request may move it, so a pointer from an earlier call holds only until the next one. It
// never shrinks before the close.
void *ab_RfcGetDataBuffer(RFC_CONN_HANDLE handle, unsigned size)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || size == 0)
        return nullptr;
    if (c->databuf != nullptr && c->databufsize >= size)
        return c->databuf;
    unsigned want = size < RFC_DATABUF_MIN ? RFC_DATABUF_MIN : size;
    void *p = ab_resize(c->databuf, 0, 0, MODULE, want, 0);
    if (p == nullptr)
        return nullptr;
    c->databuf = p;
    c->databufsize = want;
    return p;
}

// Allocates, resizes or, with size 0, frees. Null after a size of 0 is therefore no error, whereas
// null for any other size means no memory.
void *ab_rfcsysalloc(void *pointer, size_t size)
{
    if (size == 0) {
        if (pointer != nullptr)
            ab_storfree(pointer, RSTG_FREE_ONE);
        return nullptr;
    }
    return ab_resize(pointer, 0, 0, MODULE, size, 0);
}

void *ab_rfcresize(void *pointer, size_t size)
{
    return ab_rfcsysalloc(pointer, size);
}

// ---- services for the channel drivers ----

RFC_CONN_HANDLE ab_rfchandle(const void *area)
{
    const char *p = (const char *)area;
    for (uint32_t b = 0; b < rfc_gl.count; b++) {
        const char *base = (const char *)rfc_gl.blocks[b];
        if (base == nullptr || p < base || p >= base + RFC_BLOCK_CNTLS * sizeof(RFC_CNTL))
            continue;
        size_t s = (size_t)(p - base) / sizeof(RFC_CNTL);
        // Only the exact start of an area counts; a pointer to somewhere inside it gives 0.
        if (p != (const char *)rfc_gl.blocks[b][s].area)
            return 0;
        return b * RFC_HANDLE_STRIDE + (uint32_t)s;
    }
    return 0;
}

void *ab_drvhandle(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr ? c->area : nullptr;
}

static RFC_CNTL *area_cntl(const void *area)
{
    return ab_rfccntl(ab_rfchandle(area));
}

// Lets a driver change state bits of its connection without seeing the control block. An operation
// not listed changes nothing and still returns 0; 1 means that the area is unknown or there are no
// thread globals.
int ab_drvstate(void *area, int operation)
{
    if (ab_rfcthrglob() == nullptr)
        return 1;
    RFC_CNTL *c = area_cntl(area);
    if (c == nullptr) {
        ab_rfcseterr(0, RFCIO_ERROR_NOHANDLE, MODULE, P_DRV_HANDLE);
        return 1;
    }
    switch (operation) {
    case 0: c->optflags |= RFC_OPT_TRACE; break;
    case 1: c->optflags |= RFC_OPT_R3; break;
    case 3: c->ioflags &= (uint8_t)~RFC_IO_IDSENT; break;
    case 4: ab_rfcsetcurrent(c->handle); break;
    case 5: ab_RfcStatisticSwitch(c->handle, 1); break;
    case 6: c->ioflags |= RFC_IO_BROKEN; break;
    case 7: c->exflags |= RFC_EX_COLINFO; break;
    default: break;
    }
    return 0;
}

// Sets the size of the connection's buffer; size 0 gives it back. Any call that succeeds also
// resets the position and counts, so data not yet read or sent are lost to the connection and
// pointers into the old buffer must be dropped.
int ab_drvalbuf(void *area, unsigned size)
{
    RFC_CNTL *c = area_cntl(area);
    if (c == nullptr)
        return ab_rfcseterr(0, RFCIO_ERROR_NOHANDLE, MODULE, P_DRV_HANDLE) != 0;
    if (size == 0) {
        if (c->buf != nullptr)
            ab_storfree(c->buf, RSTG_FREE_ONE);
        c->buf = c->pos = nullptr;
        c->bufsize = c->unread = c->free = c->lastlen = 0;
        return 0;
    }
    auto *p = (unsigned char *)ab_resize(c->buf, 0, 0, MODULE, size, 0);
    if (p == nullptr) {
        ab_rfcseterr(c->handle, RFCIO_ERROR_NOMEM, MODULE, P_DRV_ALBUF);
        return 1;
    }
    c->buf = c->pos = p;
    c->bufsize = c->free = size;
    c->unread = c->lastlen = 0;
    if ((c->optflags & RFC_OPT_TRACE) != 0)
        ab_rfctrc("resize I/O buffer to %ld bytes\n", (long)size);
    return 0;
}

int ab_drvfill(void *area, const void *data, unsigned n)
{
    RFC_CNTL *c = area_cntl(area);
    // All or nothing: with 100 bytes free, adding 40 leaves 60, and a following 70 is refused
    // without copying a part of it.
    if (c == nullptr || c->buf == nullptr || c->free < n)
        return 1;
    if (n > 0)
        memcpy(c->pos, data, n);
    c->pos += n;
    c->free -= n;
    return 0;
}

// Consumes n unread bytes without copying: the caller gets a pointer into the buffer itself, good
// only until the buffer is refilled or resized. With 10 bytes unread, skipping 4 leaves 6; asking
// for more than is there changes nothing.
int ab_drvskip(void *area, unsigned char **pointer, unsigned n)
{
    RFC_CNTL *c = area_cntl(area);
    if (c == nullptr || c->unread < n)
        return 1;
    *pointer = c->pos;
    c->pos += n;
    c->unread -= n;
    return 0;
}

unsigned char *ab_drvGetHeader(void *area)
{
    RFC_CNTL *c = area_cntl(area);
    return c != nullptr ? c->header : nullptr;
}

int ab_drvKeepLuw(void *area)
{
    RFC_CNTL *c = area_cntl(area);
    return c != nullptr && (c->exflags & RFC_EX_KEEPLUW) != 0 ? 1 : 0;
}

int ab_drvtrace(void *area)
{
    RFC_CNTL *c = area_cntl(area);
    if (c == nullptr) {
        ab_rfcseterr(0, RFCIO_ERROR_NOHANDLE, MODULE, P_DRV_HANDLE);
        return 0;
    }
    return (c->optflags & RFC_OPT_TRACE) != 0 ? 1 : 0;
}

// The return value only says whether the handle is known (0) or not (1); the answer is in *on,
// which is not written for an unknown handle.
int RfcIsColumnInfoOn(RFC_CONN_HANDLE handle, int *on)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_COLINFO_HANDLE);
        return 1;
    }
    if (on != nullptr)
        *on = (c->exflags & RFC_EX_COLINFO) != 0 ? 1 : 0;
    return 0;
}

// ---- process level ----

void ab_rfcio_init(void)
{
    if (rfcio_initialised)
        return;
    rfcenvInit();
    ab_RfcTraceGetenv(abrfc_getenv);
    rfcio_initialised = 1;
    rfc_owner_check = 0;
    ab_rfcthrglob();
}

int ab_rfcio_isinit(void)
{
    return rfcio_initialised;
}

// Releases what the control blocks hold and the blocks themselves; the
// drivers are not called (the process or the layer is ending).
static void release_table(void)
{
    // The tables registered for deltas first leave every connection, while
    // all control blocks still exist.
    for (uint32_t b = 0; b < rfc_gl.count; b++)
        for (uint32_t s = 0; rfc_gl.blocks[b] != nullptr && s < RFC_BLOCK_CNTLS; s++)
            if ((rfc_gl.blocks[b][s].stflags & RFC_ST_INUSE) != 0)
                ab_deltafree(b * RFC_HANDLE_STRIDE + s);
    // A second pass, so that no block is freed before the first pass is through with all of them.
    for (uint32_t b = 0; b < rfc_gl.count; b++) {
        if (rfc_gl.blocks[b] == nullptr)
            continue;
        for (uint32_t s = 0; s < RFC_BLOCK_CNTLS; s++)
            if ((rfc_gl.blocks[b][s].stflags & RFC_ST_INUSE) != 0)
                release_storage(&rfc_gl.blocks[b][s]);
        ab_storfree(rfc_gl.blocks[b], RSTG_FREE_ONE);
    }
    if (rfc_gl.blocks != nullptr)
        ab_storfree(rfc_gl.blocks, RSTG_FREE_ONE);
    // With hint and per back at 0 the next rfc_open_new allocates a new table and starts at handle
    // 1 again.
    memset(&rfc_gl, 0, sizeof rfc_gl);
}

// Leaves the layer initialised with an empty table; handles from before no longer resolve.
void ab_irfc(void)
{
    ab_rfcio_init();
    release_table();
}

void ab_irfcio(void)
{
    unsigned char a[4];
    ab_rfcmyip(a);
    // The longest dotted form has 15 characters, which with the terminator just fills the array.
    char ip[16];
    snprintf(ip, sizeof ip, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    memcpy(ab_sysinfo.ip_addr, ip, sizeof ab_sysinfo.ip_addr);
    RFCSI *si = ab_rfcsi();
    copy_c(si->ipaddr, ip, sizeof si->ipaddr);
    ab_irfc();
}

void ab_rfcio_free(void)
{
    release_table();
    rfcio_initialised = 0;
    rfc_owner_check = 1;
    ab_rfcerr_reset_profile();
}

// Saves the table's description only: the copy holds the same pointers, not the control blocks. It
// must not be given to ab_rrfc after release_table has freed those blocks.
int ab_srfc(RFC_GL *save)
{
    if (save != nullptr)
        *save = rfc_gl;
    ab_RfcTraceFile(nullptr);
    return 16;
}

int ab_rrfc(const RFC_GL *save)
{
    if (save != nullptr)
        rfc_gl = *save;
    return 16;
}

int ab_lrfc(void)
{
    // The result is ignored, so a trace file that does not exist is no error.
    unlink(ab_RfcTracePath());
    return 16;
}

// Describes one handle as a line of text; index 0 stands for handle 1. The text lies in the
// thread's globals and is overwritten by the next call in the same thread. A slot not in use gives
// just its number.
const char *ab_drfc(int index)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return "";
    RFC_CONN_HANDLE h = (RFC_CONN_HANDLE)index + 1;
    RFC_CNTL *c = ab_rfccntl(h);
    if (c == nullptr) {
        snprintf(g->debugline, sizeof g->debugline, "%2d", (int)h);
        return g->debugline;
    }
    char info[RFC_INFO_SIZE + 1] = {};
    if (rfcio_func[c->row].info != nullptr)
        rfcio_func[c->row].info(c->area, info);
    info[RFC_INFO_SIZE] = 0;
    char name[RFC_NAME_SIZE + 1];
    // The stored name is a counted string, so it is cut to RFC_NAME_SIZE and terminated here
    // before it is printed.
    memcpy(name, c->name, c->namelen < RFC_NAME_SIZE ? c->namelen : RFC_NAME_SIZE);
    name[c->namelen < RFC_NAME_SIZE ? c->namelen : RFC_NAME_SIZE] = 0;
    char host[sizeof c->phost];
    rfc_maskroute(c->phost, host, sizeof host);
    char cp[5];
    memcpy(cp, c->pcodepage, 4);
    cp[4] = 0;
    char line[512];  // cut to the debug line
    snprintf(line, sizeof line,
             "%2d %-16.16s %3s %2d %5u %02X/%s/%s/%c%c%c%c %-5s %-15s %04lX> <%04lX :%04lX %5s %s", (int)h, name,
             rfctype(c->channel), (int)c->row, c->bufsize, c->header[0], c->header[1] == 1 ? "LIT" : "BIG",
             c->header[2] == 2 ? "IBM" : "IE3", cp[0] ? cp[0] : ' ', cp[1] ? cp[1] : ' ', cp[2] ? cp[2] : ' ',
             cp[3] ? cp[3] : ' ', (c->pflags & 0x02) != 0 ? "LZ" : "-", host, (unsigned long)c->ownflags,
             (unsigned long)c->pflags, (unsigned long)c->rawflags, (c->ioflags & RFC_IO_CLOSED) != 0 ? "closed" : "",
             info);
    // Cuts the line to what the thread's field holds, leaving one byte for the terminator.
    size_t n = strnlen(line, sizeof g->debugline - 1);
    memcpy(g->debugline, line, n);
    g->debugline[n] = 0;
    return g->debugline;
}

// ---- clean-up functions of transactional calls ----

static bool release_above_3(const RFC_CNTL *c)
{
    // Only the first character counts: "40" is above 3, "31" is not, and an empty release fails
    // the digit test and counts as not above.
    return isdigit((unsigned char)c->prel[0]) && c->prel[0] > '3';
}

// Resets the partner's context where it can do so by a call, and otherwise closes the connection
// or leaves it alone, depending on the partner type.
int RfcCleanUpInternal(RFC_CONN_HANDLE handle, RFC_CNTL *c, void *area)
{
    (void)area;
    if (c == nullptr)
        return RFC_INVALID_HANDLE;
    if (c->ptype == '3' && release_above_3(c)) {
        int rc = RfcCallReceive(handle, "SYSTEM_RESET_RFC_SERVER", nullptr, nullptr, nullptr, nullptr);
        // After a successful reset the delta tables are closed and the sent-id mark is cleared, so
        // that this side does not go on assuming state the partner has dropped. When the call
        // fails both stay as they were.
        if (rc == RFC_OK) {
            ab_deltaclose(handle);
            c->ioflags &= (uint8_t)~RFC_IO_IDSENT;
        }
        return rc;
    }
    // These two types are closed instead of reset. The result is still 0, so the caller is not
    // told by the return code that the handle is gone.
    if (c->ptype == 'E' || c->ptype == 'R') {
        RfcClose(handle);
        return 0;
    }
    // Also reached for type '3' with release 3 or lower, or with none known: nothing is done and
    // the connection stays open.
    return 0;
}

int RfcCleanUp(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return RfcCleanUpInternal(handle, c, c != nullptr ? c->area : nullptr);
}

// Stricter than RfcCleanUp: a partner that cannot be reset by a call is closed and RFC_CLOSED
// returned, so success means that the context was reset on a connection still open.
int RfcCleanupContext(RFC_CONN_HANDLE handle)
{
    static const char api[] = "RfcCleanupContext";
    int trace = -1;
    RFC_CNTL *c = nullptr;
    int rc = rfc_ApiEntry(handle, api, nullptr, 1, &trace, &c);
    if (rc == RFC_CLOSED) {
        RfcClose(handle);
        return RFC_CLOSED;
    }
    if (rc != 0)
        return rc;
    if (c->ptype != '3' || !release_above_3(c)) {
        RfcClose(handle);
        return TRfcApiReturnCode(handle, api, RFC_CLOSED, nullptr, trace);
    }
    rc = RfcCleanUpInternal(handle, c, c->area);
    // The partner went away during the reset call; the local handle is released too, so the caller
    // finds the same situation as in the other RFC_CLOSED cases.
    if (rc == RFC_CLOSED)
        RfcClose(handle);
    return TRfcApiReturnCode(handle, api, rc, nullptr, trace);
}
