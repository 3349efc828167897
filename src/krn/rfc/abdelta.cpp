// Table deltas.
#include "abdelta.h"

#include <cstring>

#include "abrabax.h"
#include "abrfcget.h"
#include "abrfcimp.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "abrfclog.h"
#include "abtsv.h"
#include "itab.h"
#include "rfccall.h"
#include "rfctypes.h"
#include "rstg.h"

// Keeps internal tables in step between the ends of an RFC connection by sending logged changes
// instead of whole tables. A connection's control holds numbered objects, sorted by number, and a
// log. A table's header names its first link (connection and object number) and an object names
// the next, so one table can hang on several connections. ab_regtable builds that chain,
// delta_hook and ab_logentry log changes along it, and ab_rfcplog writes the log and empties it.
// Incoming items pass through ab_rfcdelta to ab_confirm or playback_log; ab_logging must be on
// meanwhile, or the partner's changes would be logged back.
static const char MODULE[] = "abdelta";

// When nonzero, get_object may give up deleted lines at the front of the object list and put them
// back when a number at or below the control's base is asked for.
int rfc_delta_compact;

// Handed to rfcget_baddata so that a refused item tells which check failed. The values count up
// from the first, so CHK_DELTA_LINE is 2304, and a new entry belongs at the end to leave the
// others unchanged.
enum {
    CHK_DELTA_LENGTH = 2301,
    CHK_DELTA_NO_OBJECT,
    CHK_DELTA_OPERATION,
    CHK_DELTA_LINE,
    CHK_DELTA_OBJECT_ID,
    CHK_DELTA_HASHED,
    CHK_DELTA_NOMEM,
};

// Registration words in the table header, behind the first link (dmHandle,
// dmObject): the line's runtime type, its used length, the kind and the
// line's RFC type.
enum { REG_RUDI0 = 0, REG_RUDI1 = 1, REG_USED = 2, REG_KIND = 3, REG_TYPE = 4 };

// ---- trace ----

const char *operation_text(unsigned op)
{
    // The operation value is the index, so the order here must follow the numeric values of the
    // operations. There are 13 names; a value of 13 or more, which may come straight from the
    // partner, gets the fallback text.
    static const char *const names[] = {"CONFIRM", "REJECT", "PLAYBACK START", "PLAYBACK END", "APPEND",
                                        "DELETE",  "INSERT", "UPDATE",         "FREE",         "DISCARD",
                                        "REBUILD", "CORRECTION", "POP"};
    return op < sizeof names / sizeof names[0] ? names[op] : ">> ILLEGAL OPERATION VALUE <<";
}

enum {
    TRC_REG = 0,
    TRC_LOG = 1,
    TRC_SEND = 2,
    TRC_URGENT = 3,
    TRC_PLAYBACK = 4,
    TRC_CONFREQ = 5,
    TRC_CONFIRMED = 6,
    TRC_DROPPED = 7,
    TRC_WITHDRAWN = 8,
    TRC_RELOCATED = 9,
    TRC_IGNORE = 10,
    TRC_REGH = 11,
};

// Accepts a null control, so a lookup result can be passed to the trace unchecked.
static bool traced(const RFC_DELTA_CNTL *d)
{
    return d != nullptr && (d->flags & RFC_DC_TRACE) != 0;
}

// The log entry e is dereferenced for the LOG, SEND, URGENT, PLAYBACK and IGNORE kinds and must be
// given there; the other kinds take null. The table t is used by the two registration kinds, where
// null prints a dummy entry, and by RELOCATED, which prints just its address.
static void ab_deltatrc(const RFC_DELTA_CNTL *d, int kind, uint32_t objno, const RFC_DELTA_LOG *e, ItHandle t)
{
    if (!traced(d))
        return;
    char head[32];
    snprintf(head, sizeof head, "==== Delta %3ld ", (long)objno);
    switch (kind) {
    case TRC_REG:
    case TRC_REGH:
        if (t == nullptr) {
            ab_rfctrc("%s%s", head, kind == TRC_REG ? "REG.  (dummy entry)\n" : "REG. head.  (dummy entry)\n");
        } else {
            // The first type word is printed as its low byte followed by its upper 24 bits:
            // 0x00000512 appears as 12 and then 000005, with the second type word behind it.
            ab_rfctrc("%s%s %014lu ADDR %p hRfc %u, ID %u LOC %04x XTYP %02x%06x%08x\n", head,
                      kind == TRC_REG ? "REG." : "REGH", (unsigned long)t->tabNo, (void *)t, (unsigned)t->dmHandle,
                      (unsigned)t->dmObject, (unsigned)t->reserved[REG_KIND], t->reserved[REG_RUDI0] & 0xFF,
                      t->reserved[REG_RUDI0] >> 8, t->reserved[REG_RUDI1]);
        }
        break;
    case TRC_LOG:
    case TRC_SEND:
    case TRC_PLAYBACK:
    case TRC_IGNORE: {
        const char *what = kind == TRC_LOG ? "LOG " : kind == TRC_SEND ? "SEND" : kind == TRC_PLAYBACK ? "PLAYBACK"
                                                                                                        : "IGNORE";
        ab_rfctrc("%s%s %s LINE %ld INFO %ld\n", head, what, operation_text(e->op), (long)e->line, (long)e->info);
        break;
    }
    case TRC_URGENT: ab_rfctrc("%sSEND %s (URGENT MESSAGE)\n", head, operation_text(e->op)); break;
    case TRC_CONFREQ: ab_rfctrc("%sCONFIRMATION REQUESTED\n", head); break;
    case TRC_CONFIRMED: ab_rfctrc("%sCONFIRMED\n", head); break;
    case TRC_DROPPED: ab_rfctrc("%sLOG DROPPED\n", head); break;
    case TRC_WITHDRAWN: ab_rfctrc("%sWITHDRAWN\n", head); break;
    case TRC_RELOCATED: ab_rfctrc("%sRELOCATED TO %p\n", head, (void *)t); break;
    default: ab_rfctrc("%s>> unknown type <<\n", head); break;
    }
}

// ---- control ----

static void delta_hook(void *table, int op, uint32_t line, uint32_t slot1);

// Looks the control up without creating one and without minding a closed connection, so that
// cleanup and chain walks still reach the objects of a connection that is going away.
RFC_DELTA_CNTL *getall_share_cntl(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr ? c->delta : nullptr;
}

// Can be called again after a failure: whatever was created stays in the control, and RFC_DC_INIT
// is set only once both tables exist, so the next call creates just what is still lacking.
static bool share_init(RFC_CNTL *c)
{
    if (c->delta != nullptr && (c->delta->flags & RFC_DC_INIT) != 0)
        return true;
    if (c->delta == nullptr) {
        c->delta = (RFC_DELTA_CNTL *)ab_resize(nullptr, 0, 0, MODULE, sizeof(RFC_DELTA_CNTL), 0);
        if (c->delta == nullptr)
            return false;
        // The null tests below rely on this clearing. It also starts the numbering at 0, which
        // makes the first object number 1 and leaves 0 free to mean no object.
        memset(c->delta, 0, sizeof *c->delta);
    }
    RFC_DELTA_CNTL *d = c->delta;
    if (d->objects == nullptr)
        d->objects = ItCreate("DELTA_OBJECTS", sizeof(RFC_DELTA_OBJECT), 0);
    if (d->log == nullptr)
        d->log = ItCreate("DELTA_LOG", sizeof(RFC_DELTA_LOG), 0);
    if (d->objects == nullptr || d->log == nullptr)
        return false;
    d->handle = c->handle;
    d->flags |= RFC_DC_INIT;
    if ((c->hdrflags & RFC_HDR_NODELTA) != 0)
        d->flags |= RFC_DC_OFF;
    if ((c->optflags & RFC_OPT_TRACE) != 0)
        d->flags |= RFC_DC_TRACE;
    // The hook is handed over again for a further connection, but one function serves them all,
    // because it finds the connection through the link in the changed table.
    ab_TsvDeltaHook(delta_hook);
    return true;
}

// The counterpart of getall_share_cntl for work that starts something new: it refuses a closed
// connection and creates the control on first use.
RFC_DELTA_CNTL *getvalid_share_cntl(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || (c->ioflags & RFC_IO_CLOSED) != 0)
        return nullptr;
    if (!share_init(c))
        return nullptr;
    return c->delta;
}

void ab_deltaoff(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    // Remembered outside the delta control as well, because that may not exist yet; share_init
    // turns this flag into RFC_DC_OFF when it creates one.
    c->hdrflags |= RFC_HDR_NODELTA;
    if (c->delta != nullptr)
        c->delta->flags |= RFC_DC_OFF;
}

// Switches off in two steps. While objects stand, their lines are kept and RFC_DC_DRAIN is set, so
// that items from the partner naming them are still resolved; ab_deltaheard closes them later.
// With nothing standing the close happens at once.
void ab_deltaswitchoff(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    RFC_DELTA_CNTL *d = c->delta;
    // Must be worked out before ab_deltaoff, which sets RFC_DC_OFF and would make the first
    // alternative false. The RFC_DC_DRAIN alternative keeps a repeated call from closing objects
    // that are still waiting to be drained.
    bool standing = d != nullptr && d->objects != nullptr && ItFill(d->objects) > 0 &&
                    ((d->flags & RFC_DC_OFF) == 0 || (d->flags & RFC_DC_DRAIN) != 0);
    ab_deltaoff(handle);
    if (!standing) {
        ab_deltaclose(handle);
        return;
    }
    d->flags |= RFC_DC_DRAIN;
}

// Finishes what ab_deltaswitchoff postponed. The close clears RFC_DC_DRAIN, so further calls do
// nothing.
void ab_deltaheard(RFC_CONN_HANDLE handle)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (d != nullptr && (d->flags & RFC_DC_DRAIN) != 0)
        ab_deltaclose(handle);
}

// Reads the connection's own flag, so the answer does not depend on a delta control being there.
// An unknown handle counts as switched off.
int ab_deltaisoff(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return 1;
    return (c->hdrflags & RFC_HDR_NODELTA) != 0 ? 1 : 0;
}

// Turns playback on or off and returns whether it was on before, so that a caller can put the
// earlier state back. Turning it on may create the control; turning it off does not. With deltas
// switched off it changes nothing and returns 0.
int ab_logging(RFC_CONN_HANDLE handle, int on)
{
    RFC_DELTA_CNTL *d = on ? getvalid_share_cntl(handle) : getall_share_cntl(handle);
    if (d == nullptr || (d->flags & RFC_DC_OFF) != 0)
        return 0;
    int before = (d->flags & RFC_DC_PLAYBACK) != 0 ? 1 : 0;
    if (on) {
        d->flags |= RFC_DC_PLAYBACK;
    } else {
        d->flags &= ~(uint32_t)RFC_DC_PLAYBACK;
        // Objects played back in this message have ended their playback.
        uint32_t n = ItFill(d->objects);
        for (uint32_t i = 1; i <= n; i++) {
            auto *o = (RFC_DELTA_OBJECT *)ItGetLine(d->objects, i);
            if ((o->flags & RFC_DOBJ_PLAYBACK) != 0) {
                o->flags &= ~(uint32_t)RFC_DOBJ_PLAYBACK;
                // Closes the RFC_DOP_PBSTART that playback_log gave this table. An object deleted
                // in the meantime loses its mark without the call.
                if (o->table != nullptr && (o->flags & RFC_DOBJ_DELETED) == 0)
                    ab_tplayback(o->table, RFC_DOP_PBEND, 0, nullptr);
            }
        }
    }
    return before;
}

void ab_deltaend(RFC_CONN_HANDLE handle)
{
    (void)handle;
}

// ---- objects ----

// Objects are found by number: their lines stand in the order of their
// numbers, and a number below the last one handed out that has no line
// names an object that is gone (deleted, its line given up wherever it
// stood). The search keeps a lookup cheap however many objects a
// connection holds, and the lines kept are the objects that still stand for
// something.

static RFC_DELTA_OBJECT *object_line(const RFC_DELTA_CNTL *d, uint32_t i)
{
    return (RFC_DELTA_OBJECT *)ItGetLine(d->objects, i);
}

// The line of object `objno`, or the line before which it would stand (one
// past the last when none follows); `found` says which.
static uint32_t seek_object(const RFC_DELTA_CNTL *d, uint32_t objno, bool *found)
{
    uint32_t fill = ItFill(d->objects);
    uint32_t lo = 1, hi = fill + 1;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (object_line(d, mid)->number < objno)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo <= fill && object_line(d, lo)->number == objno;
    return lo;
}

// A deleted placeholder for object `objno` at its place among the lines
// (the object's own line when it still has one); null without memory.
static RFC_DELTA_OBJECT *placeholder(RFC_DELTA_CNTL *d, uint32_t objno)
{
    bool found;
    uint32_t i = seek_object(d, objno, &found);
    if (found)
        return object_line(d, i);
    // Putting the line exactly where the search ended keeps the numbers ascending, which
    // seek_object depends on.
    auto *o = (RFC_DELTA_OBJECT *)(i > ItFill(d->objects) ? ItAppLine(d->objects) : ItInsLine(d->objects, i));
    if (o == nullptr)
        return nullptr;
    memset(o, 0, sizeof *o);
    o->flags = RFC_DOBJ_DELETED;
    o->number = objno;
    return o;
}

// Compact mode: lines dropped from the front come back as deleted
// placeholders down to object `objno`.
static void restore_objects(RFC_DELTA_CNTL *d, uint32_t objno)
{
    uint32_t missing = d->base - objno + 1;
    for (uint32_t n = d->base; n >= objno; n--) {
        auto *o = (RFC_DELTA_OBJECT *)ItInsLine(d->objects, 1);
        if (o == nullptr)
            break;
        memset(o, 0, sizeof *o);
        o->flags = RFC_DOBJ_DELETED;
        o->number = n;
    }
    d->base = objno - 1;
    if (traced(d))
        ab_rfctrc("==== Delta restoring %d entries, new base is %d\n", (int)missing, (int)d->base);
}

static void restore_or_compact(RFC_DELTA_CNTL *d, uint32_t objno, bool compact)
{
    // Restoring does not depend on the compact argument: a number at or below the base must get
    // its line back on a plain lookup too.
    if (objno <= d->base && objno > 0) {
        restore_objects(d, objno);
        return;
    }
    if (!compact)
        return;
    uint32_t drop = 0;
    uint32_t n = ItFill(d->objects);
    // Only an unbroken run of deleted lines at the front is dropped, and it stops before objno so
    // that the object being asked for keeps its line.
    while (drop < n) {
        const RFC_DELTA_OBJECT *o = object_line(d, drop + 1);
        if (o->number >= objno || (o->flags & RFC_DOBJ_DELETED) == 0)
            break;
        drop++;
    }
    if (drop == 0)
        return;
    // The base is the number of the last dropped object, not a count of lines, since numbers can
    // have gaps: dropping the lines of 3 and 6 gives base 6. It has to be read before the
    // deletions shift the lines.
    uint32_t base = object_line(d, drop)->number;
    for (uint32_t i = 0; i < drop; i++)
        ItDelLine(d->objects, 1);
    d->base = base;
    if (traced(d))
        ab_rfctrc("==== Delta compacting %d entries, new base is %d\n", (int)drop, (int)d->base);
}

// Object `objno` of a connection, null when it has none.
static RFC_DELTA_OBJECT *get_object(RFC_DELTA_CNTL *d, uint32_t objno, bool compact)
{
    // Takes a null control and number 0 and answers null for both. The object returned may be
    // deleted or withdrawn, so callers test its flags. In compact mode the lookup itself can
    // insert or remove lines at the front, which moves the others.
    if (d == nullptr || objno == 0)
        return nullptr;
    if (rfc_delta_compact)
        restore_or_compact(d, objno, compact);
    bool found;
    uint32_t i = seek_object(d, objno, &found);
    return found ? object_line(d, i) : nullptr;
}

[[noreturn]] static void no_memory(int line)
{
    ab_rabax("ab_regtable", "DELTA_NOMEM", line, MODULE);
}

// Objects that stand for nothing any more (deleted, their table gone) give
// their lines up wherever they stand; the numbers go on from the last one,
// as the partner counts them. A connection that sends new tables call after
// call (each status report does) would otherwise keep a line for every
// table it ever sent, and so would one whose first table lives as long as
// the connection. A number without a line names a deleted object.
static void drop_gone(RFC_DELTA_CNTL *d)
{
    // Runs from the end because a deletion moves the following lines down; going forward would
    // skip the line after a deleted one. A deleted object that still names a table keeps its line,
    // as after a sent RFC_DOP_POP.
    for (uint32_t i = ItFill(d->objects); i >= 1; i--) {
        const RFC_DELTA_OBJECT *o = object_line(d, i);
        if ((o->flags & RFC_DOBJ_DELETED) != 0 && o->table == nullptr)
            ItDelLine(d->objects, i);
    }
}

// Appending keeps the list sorted because last is never below a number already in it. The table
// may be null, which ab_confirm uses to take up a number without a table. Without memory the call
// does not return.
static uint32_t new_table(RFC_DELTA_CNTL *d, ItHandle t)
{
    drop_gone(d);
    auto *o = (RFC_DELTA_OBJECT *)ItAppLine(d->objects);
    if (o == nullptr)
        no_memory(__LINE__);
    memset(o, 0, sizeof *o);
    o->table = t;
    o->number = ++d->last;
    return o->number;
}

// Answers 1 when a change to t would reach no log: the table is unregistered, or its one link is
// to this connection, which is in playback. It answers 0 if another connection heads the chain or
// follows in it, since that one has to hear of the change.
int ab_deltaquiet(ItHandle t, RFC_CONN_HANDLE handle)
{
    if (t == nullptr || (t->flags & TSV_F_DELTA) == 0 || t->dmHandle == 0)
        return 1;
    if (t->dmHandle != handle)
        return 0;
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (d == nullptr || (d->flags & RFC_DC_PLAYBACK) == 0)
        return 0;
    RFC_DELTA_OBJECT *o = get_object(d, t->dmObject, false);
    return o != nullptr && o->nexthandle == 0 ? 1 : 0;
}

ItHandle ab_deltahead(RFC_CONN_HANDLE handle, uint32_t objno)
{
    // The lookup that allows compacting: deleted objects in front of the number asked for may lose
    // their lines here. The other lookups pass false and leave the front alone.
    RFC_DELTA_OBJECT *o = get_object(getall_share_cntl(handle), objno, true);
    if (o == nullptr || (o->flags & RFC_DOBJ_DELETED) != 0)
        return nullptr;
    return o->table;
}

// Reads what ab_deltasettype left in the header. The table must not be null; used may be.
RudiId ab_deltartype(ItHandle t, uint32_t *used)
{
    RudiId r = {t->reserved[REG_RUDI0], t->reserved[REG_RUDI1]};
    if (used != nullptr)
        *used = t->reserved[REG_USED];
    return r;
}

void ab_deltaline(ItHandle t, void *address, RFC_VAL_INFO *v)
{
    uint32_t used;
    RudiId rudi = ab_deltartype(t, &used);
    // A line whose runtime type is registered is described as a structure with its fields; without
    // one it is a single value of the stored RFC type over the whole line length.
    if (rfc_rtype(rudi) != nullptr)
        RfcSetValInfoFromXTypTable(v, address, ItLeng(t), RFCTYPE_STRUCTURE, rudi);
    else
        RfcSetValInfoScalar(v, address, ItLeng(t), t->reserved[REG_TYPE]);
}

// Has an effect only on a registered table, so it must come after ab_regtable. The used length and
// type set here later decide how send_delta and the rebuild in ab_rfcplog write the lines.
void ab_deltasettype(ItHandle t, RudiId rudi, uint32_t used, unsigned rfctype)
{
    if (t == nullptr || t->dmHandle == 0)
        return;
    t->reserved[REG_RUDI0] = rudi.kind_index;
    t->reserved[REG_RUDI1] = rudi.offset;
    t->reserved[REG_USED] = used;
    t->reserved[REG_TYPE] = rfctype;
}

// The link that follows (h, n) in a table's chain.
static RFC_DELTA_OBJECT *link_object(RFC_CONN_HANDLE h, uint32_t n)
{
    // Uses the lookup that neither creates a control nor refuses a closed connection, so a chain
    // can be followed past a connection that is shutting down.
    return get_object(getall_share_cntl(h), n, false);
}

// Overwrites the first link, so it is meant for a table with an empty chain; further connections
// are attached to the last object instead. The kind stands once in the header and holds for the
// links of all connections.
static void register_head(ItHandle t, RFC_CONN_HANDLE handle, uint32_t objno, uint32_t kind)
{
    t->dmHandle = handle;
    t->dmObject = objno;
    t->reserved[REG_KIND] = kind;
    t->flags |= TSV_F_DELTA;
}

static void unregister(ItHandle t)
{
    t->dmHandle = 0;
    t->dmObject = 0;
    t->reserved[REG_KIND] = 0;
    t->flags &= (uint8_t)~TSV_F_DELTA;
}

static void deltaCloseRunThru(ItHandle t, RFC_CONN_HANDLE handle, uint32_t objno, const RFC_DELTA_OBJECT *gone);
static void delete_object(RFC_DELTA_OBJECT *o);

// Takes one connection's link out of a table's chain and deletes its object.
static void unlink_object(ItHandle t, RFC_CONN_HANDLE handle, uint32_t objno, RFC_DELTA_OBJECT *o)
{
    // The first link lives in the table header, later ones in the object before them. In a chain
    // (1,4), (2,7), (3,1), removing (1,4) moves (2,7) into the header, while removing (2,7) makes
    // object 4 of connection 1 point to (3,1). Removing the last link that is left unregisters the
    // table.
    if (t->dmHandle == handle && t->dmObject == objno) {
        if (o->nexthandle != 0) {
            t->dmHandle = o->nexthandle;
            t->dmObject = o->nextobj;
        } else {
            unregister(t);
        }
    } else {
        deltaCloseRunThru(t, handle, objno, o);
    }
    delete_object(o);
    // The links may be cleared only now, because both branches above copy the successor from this
    // object.
    o->table = nullptr;
    o->nexthandle = 0;
    o->nextobj = 0;
}

// Returns the table's object number on this connection, or 0 when deltas are off or there is no
// table. *send is 0 if the partner already holds the table and the number is enough, and 1 if the
// contents must be sent in full.
uint32_t ab_regtable(ItHandle t, RFC_CONN_HANDLE handle, void *slot, int *send, uint32_t objno)
{
    (void)slot;
    *send = 1;
    RFC_DELTA_CNTL *d = getvalid_share_cntl(handle);
    if (d == nullptr) {
        ab_rfctrc("ab_regtable:(%p (h:%d,i:%d v:%d), %d, %p(%d)\n", (void *)t, t != nullptr ? (int)t->dmHandle : 0,
                  t != nullptr ? (int)t->dmObject : 0, 0, (int)handle, slot, (int)objno);
        ab_rabax("ab_regtable", "DELTA_NO_RFC_HANDLE", __LINE__, MODULE);
    }
    if ((d->flags & RFC_DC_OFF) != 0 || t == nullptr)
        return 0;
    // Follow the table's chain of connections to this one.
    RFC_CONN_HANDLE h = (RFC_CONN_HANDLE)t->dmHandle;
    uint32_t n = t->dmObject;
    RFC_DELTA_OBJECT *last = nullptr;
    // The bound on the number of steps ends the walk even if the links ran in a circle.
    for (int guard = 0; h != 0 && guard < 100000; guard++) {
        RFC_DELTA_OBJECT *o = link_object(h, n);
        // The object must point back to this table. A number can be given to another table later,
        // so a link left in the header is not proof enough, and a mismatch ends the walk.
        if (o == nullptr || o->table != t)
            break;
        if (h == handle && objno != 0 && n != objno) {
            // The partner sends this table as another object of its own: the
            // table leaves its old object here and takes the partner's number.
            unlink_object(t, handle, n, o);
            last = nullptr;
            // The removal may have changed the header or the last link, so the chain is walked
            // again from the start to find where the new link is to be attached. If no link is
            // left, last stays null and the table is registered afresh.
            for (RFC_CONN_HANDLE lh = (RFC_CONN_HANDLE)t->dmHandle, ln = t->dmObject; lh != 0;) {
                RFC_DELTA_OBJECT *lo = link_object(lh, ln);
                if (lo == nullptr || lo->table != t)
                    break;
                last = lo;
                lh = lo->nexthandle;
                ln = lo->nextobj;
            }
            break;
        }
        if (h == handle) {
            // A table whose last send is unconfirmed, or that was withdrawn or deleted, cannot be
            // referred to by number alone. A pending rebuild does not count here, because the log
            // will deliver that.
            if ((o->flags & (RFC_DOBJ_SENT | RFC_DOBJ_WITHDRAWN | RFC_DOBJ_DELETED)) == 0) {
                *send = 0;
                return n;
            }
            // Sent again in full: the object starts over with this table.
            o->flags &= ~(uint32_t)(RFC_DOBJ_SENT | RFC_DOBJ_WITHDRAWN | RFC_DOBJ_DELETED | RFC_DOBJ_MODIFIED);
            ab_deltatrc(d, TRC_REG, n, nullptr, t);
            return n;
        }
        last = o;
        h = o->nexthandle;
        n = o->nextobj;
    }
    // Not registered to this connection yet.
    uint32_t number = 0;
    if (objno != 0) {
        // The partner may use a number again that names an object gone here.
        if (objno <= d->base)
            restore_objects(d, objno);
        else if (objno <= d->last && placeholder(d, objno) == nullptr)
            no_memory(__LINE__);
        RFC_DELTA_OBJECT *o = get_object(d, objno, false);
        // Only a dead object can be taken over by the partner's number. A number beyond the last
        // one gets no placeholder and falls through to new_table, so the result can differ from
        // objno: with last at 4 and objno 9 the table becomes object 5.
        if (o != nullptr && (o->flags & (RFC_DOBJ_DELETED | RFC_DOBJ_WITHDRAWN)) != 0) {
            memset(o, 0, sizeof *o);
            o->table = t;
            o->number = objno;
            number = objno;
        }
    }
    if (number == 0)
        number = new_table(d, t);
    RFC_DELTA_OBJECT *o = get_object(d, number, false);
    // A new connection is attached at the end of the chain; only a table without links gets its
    // header filled.
    if (last != nullptr) {
        last->nexthandle = handle;
        last->nextobj = number;
    } else {
        register_head(t, handle, number, RFC_DREG_SENDER);
        ab_deltatrc(d, TRC_REGH, number, nullptr, t);
    }
    (void)o;
    ab_deltatrc(d, TRC_REG, number, nullptr, t);
    return number;
}

int ab_rfcobj(RFC_CONN_HANDLE handle, unsigned id, uint32_t objno)
{
    // Number 0 is what ab_regtable returns when deltas are off. Nothing is written for it and that
    // counts as success.
    if (objno == 0)
        return 0;
    return ab_rfcput32(handle, id, objno);
}

// ---- the log ----

static void delete_object(RFC_DELTA_OBJECT *o)
{
    // Only marks the object. Its table address and chain links stay, so callers that need them
    // gone clear them separately.
    o->flags |= RFC_DOBJ_DELETED;
    o->flags &= ~(uint32_t)(RFC_DOBJ_SENT | RFC_DOBJ_MODIFIED);
}

// An entry that cannot be stored ends in ab_rabax, since a lost change would leave the partner's
// table different from ours unnoticed. RFC_DC_PENDING is what later lets ab_rfcplog and
// ab_rfcurgent look at the log.
static void append_log(RFC_DELTA_CNTL *d, uint32_t objno, int op, uint32_t line, uint32_t info)
{
    auto *e = (RFC_DELTA_LOG *)ItAppLine(d->log);
    if (e == nullptr)
        ab_rabax("ab_logentry", "DELTA_NOMEM", __LINE__, MODULE);
    e->obj = objno;
    e->op = (uint32_t)op;
    e->line = line;
    e->info = info;
    d->flags |= RFC_DC_PENDING;
    ab_deltatrc(d, TRC_LOG, objno, e, nullptr);
}

static bool is_sender(const RFC_DELTA_OBJECT *o)
{
    return o->table != nullptr && o->table->reserved[REG_KIND] == RFC_DREG_SENDER;
}

// These are counted in the control so that ab_rfcurgent can send them ahead of the rest of the
// log. A confirm or reject also concerns one connection alone and is not passed along the chain.
static bool urgent_op(int op)
{
    return op == RFC_DOP_CONFIRM || op == RFC_DOP_REJECT || op == RFC_DOP_DISCARD;
}

// One link's share of a logged change; returns the next link.
static bool log_one(RFC_CONN_HANDLE handle, uint32_t objno, int op, uint32_t line, uint32_t info,
                    RFC_CONN_HANDLE *nexth, uint32_t *nextn)
{
    *nexth = 0;
    *nextn = 0;
    // A discarded table must be released even by a closed connection, and there is no point in
    // creating a control for it. Other operations need a usable connection.
    RFC_DELTA_CNTL *d = op == RFC_DOP_DISCARD ? getall_share_cntl(handle) : getvalid_share_cntl(handle);
    if (d == nullptr)
        return false;
    // A reject is logged without looking at the object, because the number may belong to a deleted
    // object or a bare placeholder. It therefore has no next link either.
    RFC_DELTA_OBJECT *o = op == RFC_DOP_REJECT ? nullptr : get_object(d, objno, false);
    if (o != nullptr) {
        *nexth = o->nexthandle;
        *nextn = o->nextobj;
    }
    bool write = o == nullptr;
    if (o != nullptr && (o->flags & (RFC_DOBJ_DELETED | RFC_DOBJ_WITHDRAWN)) == 0) {
        // An object that goes away is withdrawn even while its last send
        // awaits confirmation: the partner must not refer to it again.
        if (op == RFC_DOP_DISCARD || op == RFC_DOP_POP)
            write = true;
        else if ((o->flags & (RFC_DOBJ_MODIFIED | RFC_DOBJ_SENT)) == 0 && is_sender(o))
            write = true;
    }
    // A table that goes away leaves its object, whatever else happens: no
    // object may keep its address.
    if (op == RFC_DOP_DISCARD && o != nullptr) {
        delete_object(o);
        o->table = nullptr;
    }
    if ((d->flags & RFC_DC_OFF) != 0 || !write)
        return false;
    // While a message is received its changes are the partner's; only the
    // answers to the partner's objects are logged.
    if ((d->flags & RFC_DC_PLAYBACK) != 0 && op != RFC_DOP_CONFIRM && op != RFC_DOP_REJECT)
        return false;
    // A long log turns an ordinary change into a rebuild of its table.
    bool ordinary = op == RFC_DOP_APPEND || op == RFC_DOP_DELETE || op == RFC_DOP_INSERT || op == RFC_DOP_UPDATE ||
                    op == RFC_DOP_CORRECTION || op == RFC_DOP_FREE;
    // The rebuild marks the object RFC_DOBJ_MODIFIED below, which mutes its later ordinary
    // changes. So past the limit, an object adds one rebuild entry instead of one per change. Its
    // earlier entries are skipped by ab_rfcplog, which tests the same flag.
    if (ordinary && o != nullptr && ItFill(d->log) >= RFC_DELTA_LOG_MAX) {
        op = RFC_DOP_REBUILD;
        line = info = 0;
    }
    append_log(d, objno, op, line, info);
    if (urgent_op(op))
        d->urgent++;
    if (op == RFC_DOP_REBUILD && o != nullptr)
        o->flags |= RFC_DOBJ_MODIFIED;
    return true;
}

// Handle 0 stands for an unregistered table and is ignored. The links that follow the given one
// get the same operation, with log_one deciding for each connection whether it is written.
void ab_logentry(RFC_CONN_HANDLE handle, uint32_t objno, int op, uint32_t line, uint32_t info)
{
    if (handle == 0)
        return;
    RFC_CONN_HANDLE nh;
    uint32_t nn;
    log_one(handle, objno, op, line, info, &nh, &nn);
    // Every connection that shares the table hears of the change; a
    // discarded table leaves all of them (none may keep its address).
    if (urgent_op(op) && op != RFC_DOP_DISCARD)
        return;
    for (int guard = 0; nh != 0 && guard < 100000; guard++) {
        RFC_CONN_HANDLE h = nh;
        uint32_t n = nn;
        log_one(h, n, op, line, info, &nh, &nn);
    }
}

static void delta_hook(void *table, int op, uint32_t line, uint32_t slot1)
{
    // For a discard the pointer is not a table but just the pair of connection and object number,
    // so it must not be read as a table header.
    if (op == RFC_DOP_DISCARD) {
        auto *id = (TsvDeltaId *)table;
        ab_logentry((RFC_CONN_HANDLE)id->dmHandle, id->dmObject, op, line, slot1);
        return;
    }
    auto *t = (ItHandle)table;
    ab_logentry((RFC_CONN_HANDLE)t->dmHandle, t->dmObject, op, line, slot1);
}

// Operation 0 notes that a confirmation is awaited, 1 that the partner confirmed and 2 that it
// withdrew the object; 3 and 4 log our own confirm or reject for the partner. An unknown number is
// bad data for 0 to 2, while one already handed out whose line is gone is accepted silently.
int ab_confirm(RFC_CONN_HANDLE handle, uint32_t objno, int operation)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (operation == 3) {
        ab_logentry(handle, objno, RFC_DOP_CONFIRM, 0, 0);
        return 0;
    }
    if (operation == 4) {
        if (d != nullptr && get_object(d, objno, false) == nullptr && objno > d->last) {
            // A placeholder keeps the numbering in step with the partner's.
            if ((d->flags & RFC_DC_OFF) == 0) {
                // The partner counted this table although it was rejected, so the number has to be
                // used up here too. With last at 5, object 6 fits; object 8 would get number 6 and
                // is refused as out of step.
                uint32_t got = new_table(d, nullptr);
                if (got != objno) {
                    delete_object(get_object(d, got, false));
                    return rfcget_baddata(CHK_DELTA_OBJECT_ID, "CALL_FUNCTION_OBJECT_ID", "%u %u", (unsigned)objno,
                                          (unsigned)got);
                }
                delete_object(get_object(d, got, false));
            }
        }
        ab_logentry(handle, objno, RFC_DOP_REJECT, 0, 0);
        return 0;
    }
    RFC_DELTA_OBJECT *o = get_object(d, objno, false);
    // An object whose line was given up is deleted: nothing to mark.
    if (o == nullptr && d != nullptr && objno > 0 && objno <= d->last)
        return 0;
    if (o == nullptr)
        return rfcget_baddata(CHK_DELTA_NO_OBJECT, "DELTA_NO_OBJECT", "%u", (unsigned)objno);
    switch (operation) {
    case 0:
        o->flags |= RFC_DOBJ_SENT;
        ab_deltatrc(d, TRC_CONFREQ, objno, nullptr, nullptr);
        break;
    case 1:
        // From here on changes to the table are logged again and ab_regtable can answer with the
        // number alone.
        o->flags &= ~(uint32_t)RFC_DOBJ_SENT;
        ab_deltatrc(d, TRC_CONFIRMED, objno, nullptr, nullptr);
        break;
    case 2:
        o->flags &= ~(uint32_t)RFC_DOBJ_SENT;
        // Stops logging for the object. The next ab_regtable for the table clears this and asks
        // for a full send.
        o->flags |= RFC_DOBJ_WITHDRAWN;
        ab_deltatrc(d, TRC_WITHDRAWN, objno, nullptr, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

static bool deltas_on(RFC_DELTA_CNTL *d)
{
    return d != nullptr && (d->flags & RFC_DC_OFF) == 0 && (d->flags & RFC_DC_PENDING) != 0;
}

// Writes the waiting confirms, rejects and discards ahead of the ordinary log. The other entries
// stay, and so does RFC_DC_PENDING, so ab_rfcplog must still run to send them and empty the log.
int ab_rfcurgent(RFC_CONN_HANDLE handle)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (!deltas_on(d) || d->urgent == 0)
        return 0;
    uint32_t n = ItFill(d->log);
    for (uint32_t i = 1; i <= n && d->urgent > 0; i++) {
        auto *e = (RFC_DELTA_LOG *)ItGetLine(d->log, i);
        if (e->obj == 0 || !urgent_op((int)e->op))
            continue;
        unsigned id = e->op == RFC_DOP_CONFIRM ? RFCID_DELTA_CONFIRM : RFCID_DELTA_WITHDRAW;
        int rc = ab_rfcput32(handle, id, e->obj);
        ab_deltatrc(d, TRC_URGENT, e->obj, e, nullptr);
        // Number 0 marks the entry as done, so that ab_rfcplog does not write it a second time.
        // This happens before the result is looked at, so a failed write is not repeated either.
        e->obj = 0;
        d->urgent--;
        if (rc != 0)
            return rc;
    }
    d->urgent = 0;
    return 0;
}

static int send_delta(RFC_CONN_HANDLE handle, RFC_DELTA_CNTL *d, RFC_DELTA_OBJECT *o, const RFC_DELTA_LOG *e)
{
    char *addr = nullptr;
    // A negative result means the logged line cannot be found in the table and ends in ab_rabax; a
    // positive one drops the entry; 0 sends it. The address stays null for an operation that has
    // no line contents.
    int r = ab_tlogline(o->table, (int)e->op, e->info, &addr);
    if (r < 0) {
        ab_rx_var_fmt(1, "%d", (int)e->obj);
        ab_rx_var_fmt(2, "%d", (int)e->op);
        ab_rx_var_fmt(3, "%d", (int)e->line);
        ab_rx_var_fmt(4, "%d", (int)e->info);
        ab_rabax("ab_rfcplog", "DELTA_INVALID_LINE", __LINE__, MODULE);
    }
    if (r > 0) {
        ab_deltatrc(d, TRC_IGNORE, e->obj, e, nullptr);
        return 0;
    }
    unsigned char w[12];
    rfc_be32(w, e->op);
    rfc_be32(w + 4, e->obj);
    rfc_be32(w + 8, e->line);
    ab_deltatrc(d, TRC_SEND, e->obj, e, nullptr);
    if (addr == nullptr)
        return ab_rfcput(handle, RFCID_DELTA_ENTRY, w, sizeof w);
    // The numbers must go out directly before the line contents, because the data item itself does
    // not say which line it belongs to.
    int rc = ab_rfcput(handle, RFCID_DELTA_ENTRYDATA, w, sizeof w);
    if (rc != 0)
        return rc;
    uint32_t len = ItLeng(o->table), used = o->table->reserved[REG_USED];
    // Four bytes in memory become two on the wire: a 40-byte line is 10 characters and travels as
    // 20 bytes. The buffer is released whether or not the conversion succeeds.
    if (o->table->reserved[REG_TYPE] == RFCTYPE_WIDE_4) {
        // A line of wide characters travels as 2-byte units, as in a table.
        uint32_t chars = len / 4;
        auto *wide = (unsigned char *)ab_GetBuffer(2 * (size_t)chars + 1);
        if (wide == nullptr)
            ab_rabax("ab_rfcplog", "RFC_MARSHAL_NO_MEMORY", __LINE__, MODULE);
        rc = rfc_wideline(wide, addr, chars);
        if (rc == 0)
            rc = ab_rfcput(handle, RFCID_DELTA_DATA, wide, 2 * chars);
        ab_FreeBuffer(wide);
        return rc;
    }
    // Bytes behind the used length are left out: a 16-byte line with 13 used sends 13. A used
    // length of 0 means none was set, and the whole line goes.
    if (used != 0 && used < len)
        len = used;
    return ab_rfcput(handle, RFCID_DELTA_DATA, addr, len);
}

// Writes the log in the order the changes were made, which matters because line numbers refer to
// the table as it stood after the preceding operations. Stops at the first failed write and
// returns its result.
int ab_rfcplog(RFC_CONN_HANDLE handle)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (!deltas_on(d))
        return 0;
    int rc = 0;
    uint32_t n = ItFill(d->log);
    for (uint32_t i = 1; i <= n && rc == 0; i++) {
        RFC_DELTA_LOG e = *(RFC_DELTA_LOG *)ItGetLine(d->log, i);
        if (e.obj == 0)
            continue;
        RFC_DELTA_OBJECT *o = get_object(d, e.obj, false);
        switch (e.op) {
        case RFC_DOP_CONFIRM:
            ab_deltatrc(d, TRC_SEND, e.obj, &e, nullptr);
            rc = ab_rfcput32(handle, RFCID_DELTA_CONFIRM, e.obj);
            break;
        case RFC_DOP_REJECT:
        case RFC_DOP_DISCARD:
            ab_deltatrc(d, TRC_SEND, e.obj, &e, nullptr);
            rc = ab_rfcput32(handle, RFCID_DELTA_WITHDRAW, e.obj);
            break;
        case RFC_DOP_REBUILD: {
            // The table may have been discarded after the rebuild was logged; then there is
            // nothing left to send.
            if (o == nullptr || (o->flags & RFC_DOBJ_DELETED) != 0 || o->table == nullptr)
                break;
            unsigned char w[12];
            rfc_be32(w, RFC_DOP_REBUILD);
            rfc_be32(w + 4, e.obj);
            rfc_be32(w + 8, ItFill(o->table));
            ab_deltatrc(d, TRC_SEND, e.obj, &e, nullptr);
            // The rebuild item comes first, so that the partner empties its table before the lines
            // arrive. Once the contents are out, RFC_DOBJ_MODIFIED is cleared and new changes are
            // logged one by one again.
            rc = ab_rfcput(handle, RFCID_DELTA_REBUILD, w, sizeof w);
            if (rc == 0)
                rc = rfctable(handle, o->table, o->table->reserved[REG_USED], o->table->reserved[REG_TYPE]);
            o->flags &= ~(uint32_t)RFC_DOBJ_MODIFIED;
            break;
        }
        case RFC_DOP_POP:
            // The object is deleted here and not when the entry was logged, so that changes logged
            // before it still pass the test for deleted objects and go out.
            if (o != nullptr)
                delete_object(o);
            ab_deltatrc(d, TRC_SEND, e.obj, &e, nullptr);
            rc = ab_rfcput32(handle, RFCID_DELTA_WITHDRAW, e.obj);
            break;
        default:
            if (o == nullptr || o->table == nullptr || (o->flags & (RFC_DOBJ_MODIFIED | RFC_DOBJ_DELETED)) != 0)
                break;
            rc = send_delta(handle, d, o, &e);
            break;
        }
    }
    // The log is emptied after a failed write as well; the entries that were not reached are not
    // sent later. Clearing the playback flag with it lets changes to our tables be logged again
    // from here on.
    ItFree(d->log);
    d->urgent = 0;
    d->flags &= ~(uint32_t)(RFC_DC_PENDING | RFC_DC_PLAYBACK);
    ab_deltatrc(d, TRC_DROPPED, 0, nullptr, nullptr);
    return rc;
}

// Leaves a mark that ab_deltapopbyref turns into a withdrawal. An unknown object is ignored.
void ab_deltabyref(RFC_CONN_HANDLE handle, uint32_t objno)
{
    RFC_DELTA_OBJECT *o = get_object(getall_share_cntl(handle), objno, false);
    if (o != nullptr)
        o->flags |= RFC_DOBJ_BYREF;
}

// Searches the whole log, so that an object already due for withdrawal does not get a second
// entry.
static bool pop_logged(RFC_DELTA_CNTL *d, uint32_t objno)
{
    uint32_t n = ItFill(d->log);
    for (uint32_t i = 1; i <= n; i++) {
        auto *e = (const RFC_DELTA_LOG *)ItGetLine(d->log, i);
        if (e->obj == objno && e->op == RFC_DOP_POP)
            return true;
    }
    return false;
}

void ab_deltapopbyref(RFC_CONN_HANDLE handle)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (d == nullptr || d->objects == nullptr || d->log == nullptr)
        return;
    for (uint32_t i = 1; i <= ItFill(d->objects); i++) {
        auto *o = (RFC_DELTA_OBJECT *)ItGetLine(d->objects, i);
        if ((o->flags & RFC_DOBJ_BYREF) == 0)
            continue;
        // The mark is removed whether or not a withdrawal follows, so it takes effect once.
        // Objects already deleted, withdrawn or without a table need no further message.
        o->flags &= ~(uint32_t)RFC_DOBJ_BYREF;
        uint32_t objno = o->number;
        if (o->table != nullptr && (o->flags & (RFC_DOBJ_DELETED | RFC_DOBJ_WITHDRAWN)) == 0 && !pop_logged(d, objno))
            ab_logentry(handle, objno, RFC_DOP_POP, 0, 0);
    }
}

// ---- detaching ----

static void deltaCloseRunThru(ItHandle t, RFC_CONN_HANDLE handle, uint32_t objno, const RFC_DELTA_OBJECT *gone)
{
    // Looks for the object whose next link is the one to be removed and gives it that link's
    // successor. The first link has no such predecessor, which is why unlink_object deals with it
    // in the table header.
    RFC_CONN_HANDLE h = (RFC_CONN_HANDLE)t->dmHandle;
    uint32_t n = t->dmObject;
    for (int guard = 0; h != 0 && guard < 100000; guard++) {
        RFC_DELTA_OBJECT *o = link_object(h, n);
        if (o == nullptr)
            return;
        if (o->nexthandle == handle && o->nextobj == objno) {
            o->nexthandle = gone->nexthandle;
            o->nextobj = gone->nextobj;
            return;
        }
        h = o->nexthandle;
        n = o->nextobj;
    }
}

// Detaches the connection's live tables, then empties objects and log and starts the numbering
// over at 1. The control and its two tables remain, and RFC_DC_OFF is kept, so closing does not
// switch deltas back on.
void ab_deltaclose(RFC_CONN_HANDLE handle)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    if (d == nullptr || d->objects == nullptr)
        return;
    uint32_t n = ItFill(d->objects);
    for (uint32_t i = 1; i <= n; i++) {
        auto *o = (RFC_DELTA_OBJECT *)ItGetLine(d->objects, i);
        uint32_t objno = o->number;
        ItHandle t = o->table;
        if ((o->flags & RFC_DOBJ_DELETED) == 0 && t != nullptr && t->dmHandle != 0) {
            if (traced(d))
                ab_rfctrc("==== Delta  %3ld detaching (%s) hRfc %u ID %u\n", (long)objno,
                          t->dmHandle == handle && t->dmObject == objno ? "head" : "leaf", (unsigned)handle,
                          (unsigned)objno);
            unlink_object(t, handle, objno, o);
        }
        // Also reached by objects that were deleted earlier or have no table, so that no line
        // keeps a table address.
        delete_object(o);
        o->table = nullptr;
    }
    ItFree(d->objects);
    ItFree(d->log);
    d->base = 0;
    d->last = 0;
    d->urgent = 0;
    d->flags &= ~(uint32_t)(RFC_DC_PENDING | RFC_DC_PLAYBACK | RFC_DC_DRAIN);
}

void ab_deltafree(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = rfc_gl_cntl(handle);
    if (c == nullptr || c->delta == nullptr)
        return;
    // Tables can outlive the connection, so their links are taken out while the object list still
    // exists. Only then are the two lists and the control released.
    ab_deltaclose(handle);
    ItDelete(c->delta->objects);
    ItDelete(c->delta->log);
    ab_storfree(c->delta, RSTG_FREE_ONE);
    c->delta = nullptr;
}

// ---- relocation ----

struct Relocation {
    // The old range includes start and excludes end.
    uintptr_t start, end, newstart;
};

// Called for one connection at a time. The tables are not accessed here, only their stored
// addresses are rewritten.
static int rfcdelta_resizeCB(RFC_CONN_HANDLE, RFC_CNTL *c, void *arg, void *)
{
    auto *r = (const Relocation *)arg;
    RFC_DELTA_CNTL *d = c->delta;
    if (d == nullptr || d->objects == nullptr)
        return 0;
    uint32_t n = ItFill(d->objects);
    for (uint32_t i = 1; i <= n; i++) {
        auto *o = (RFC_DELTA_OBJECT *)ItGetLine(d->objects, i);
        auto a = (uintptr_t)o->table;
        if (o->table == nullptr || a < r->start || a >= r->end)
            continue;
        // The offset within the block is kept: with start 0x1000, end 0x2000 and newstart 0x5000,
        // a table at 0x1240 is now at 0x5240.
        o->table = (ItHandle)(r->newstart + (a - r->start));
        ab_deltatrc(d, TRC_RELOCATED, o->number, nullptr, o->table);
    }
    return 0;
}

// Needed when storage holding table headers moves, because objects keep plain addresses. The links
// in the headers are numbers and move along unchanged.
void ab_deltaresize(const void *start, const void *end, const void *newstart)
{
    Relocation r = {(uintptr_t)start, (uintptr_t)end, (uintptr_t)newstart};
    ab_rfcEnumHandles(nullptr, 0x100, 0, rfcdelta_resizeCB, &r, nullptr);
}

// ---- receiving ----

static int read_numbers(RFC_CONN_HANDLE handle, unsigned id, uint32_t length, uint32_t *w, uint32_t count)
{
    unsigned char b[12];
    if (length != 4 * count) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_DELTA_LENGTH, "CALL_FUNCTION_DELTA_LENGTH", "%02x %d", id, (int)length);
    }
    if (rfcget_data(handle, b, length) != 0)
        return RFCGET_SHORT;
    for (uint32_t i = 0; i < count; i++)
        w[i] = rfc_get32(b + 4 * i);
    return 0;
}

// Plays one logged operation back onto an object of ours, with `datalen`
// bytes of line data from the stream when `withdata`.
static int playback_log(RFC_CONN_HANDLE handle, uint32_t op, uint32_t objno, uint32_t line, bool withdata,
                        uint32_t datalen)
{
    RFC_DELTA_CNTL *d = getall_share_cntl(handle);
    RFC_DELTA_OBJECT *o = get_object(d, objno, false);
    // Here and in the refusals below, announced line data is read past before the error is
    // reported. If even that fails, the short read is returned in place of the bad data.
    if (o == nullptr || o->table == nullptr || (o->flags & RFC_DOBJ_DELETED) != 0) {
        if (withdata && rfcget_over(handle, datalen) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_DELTA_NO_OBJECT, "DELTA_NO_OBJECT", "%u", (unsigned)objno);
    }
    ItHandle t = o->table;
    uint32_t fill = ItFill(t);
    bool ok;
    // A line without data costs the partner a few bytes: the table is held
    // to the bound of every received table.
    bool room = fill < TSV_MAX_LINES && ((uint64_t)fill + 1) * ItLeng(t) <= RFC_TABLE_MAX_BYTES;
    switch (op) {
    case RFC_DOP_APPEND: ok = room; break;
    // An insert may name the place behind the last line: with 3 lines, 1 to 4 are allowed. The
    // cases below need an existing line, 1 to 3, so an empty table refuses them.
    case RFC_DOP_INSERT: ok = line >= 1 && line <= fill + 1 && room; break;
    case RFC_DOP_DELETE:
    case RFC_DOP_UPDATE:
    case RFC_DOP_CORRECTION: ok = line >= 1 && line <= fill; break;
    case RFC_DOP_FREE:
    case RFC_DOP_REBUILD: ok = true; break;
    default:
        if (withdata && rfcget_over(handle, datalen) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_DELTA_OPERATION, "DELTA_INVALID_LINE", "operation %u of object %u", (unsigned)op,
                              (unsigned)objno);
    }
    // Operations on a single line are refused for hashed tables; emptying and rebuilding work on
    // the table as a whole.
    if (ok && tsv_kind(t) == TSV_KIND_HASHED && op != RFC_DOP_FREE && op != RFC_DOP_REBUILD)
        ok = false;
    if (!ok) {
        if (withdata && rfcget_over(handle, datalen) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_DELTA_LINE, "DELTA_INVALID_LINE", "%s line %u of object %u (%u lines)",
                              operation_text(op), (unsigned)line, (unsigned)objno, (unsigned)fill);
    }
    RFC_DELTA_LOG e = {objno, op, line, 0};
    ab_deltatrc(d, TRC_PLAYBACK, objno, &e, nullptr);
    // Playback is opened once per object, at its first operation, and stays open until ab_logging
    // turns playback off or a rebuild closes it.
    if ((o->flags & RFC_DOBJ_PLAYBACK) == 0) {
        o->flags |= RFC_DOBJ_PLAYBACK;
        ab_tplayback(t, RFC_DOP_PBSTART, 0, nullptr);
    }
    char *addr = nullptr;
    if (ab_tplayback(t, (int)op, line, &addr) != 0) {
        if (withdata && rfcget_over(handle, datalen) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_DELTA_LINE, "DELTA_INVALID_LINE", "%s line %u of object %u", operation_text(op),
                              (unsigned)line, (unsigned)objno);
    }
    // The new lines follow as ordinary table contents and not as logged operations, so playback of
    // this object ends at once.
    if (op == RFC_DOP_REBUILD) {
        o->flags &= ~(uint32_t)RFC_DOBJ_PLAYBACK;
        ab_tplayback(t, RFC_DOP_PBEND, 0, nullptr);
    }
    if (!withdata)
        return 0;
    // The operation left no line to fill, so the data is read past to keep the stream in step.
    if (addr == nullptr)
        return rfcget_over(handle, datalen) != 0 ? RFCGET_SHORT : 0;
    // read_pbdata: the line data as a value of the table's line type.
    RFC_VAL_INFO v;
    ab_deltaline(t, addr, &v);
    return ab_rfcvalue(handle, &v, datalen);
}

// A line that a played-back operation adds counts towards the call's bound.
static int charge_line(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t op, uint32_t objno)
{
    // Must be called before the playback, which adds the line. Operations other than append and
    // insert do not make the table longer and cost nothing.
    if (op != RFC_DOP_APPEND && op != RFC_DOP_INSERT)
        return 0;
    RFC_DELTA_OBJECT *o = get_object(getall_share_cntl(handle), objno, false);
    if (o == nullptr || o->table == nullptr || (o->flags & RFC_DOBJ_DELETED) != 0)
        return 0;  // nothing is added; the playback refuses it
    return rfcget_charge(ctx, ItLeng(o->table));
}

// Handles one delta item of the incoming stream. Some items are complete in themselves; others
// just leave numbers in the context for the item that follows. An id not known here is read past
// without an error.
int ab_rfcdelta(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length)
{
    ctx->deltahandle = handle;
    uint32_t w[3];
    int rc;
    switch (id) {
    case RFCID_TABREF:
        if ((rc = read_numbers(handle, id, length, w, 1)) != 0)
            return rc;
        // A reference stands in place of table contents: the partner names an object instead of
        // sending lines. The next case notes the object number alone and leaves the table mode as
        // it is.
        ctx->deltaobj = w[0];
        ctx->tabmode = RFC_TABMODE_REF;
        return tab_search_init(handle, ctx);
    case RFCID_DELTA_OBJ:
        if ((rc = read_numbers(handle, id, length, w, 1)) != 0)
            return rc;
        ctx->deltaobj = w[0];
        return 0;
    case RFCID_DELTA_CONFIRM:
        if ((rc = read_numbers(handle, id, length, w, 1)) != 0)
            return rc;
        return ab_confirm(handle, w[0], 1);
    case RFCID_DELTA_WITHDRAW:
        if ((rc = read_numbers(handle, id, length, w, 1)) != 0)
            return rc;
        return ab_confirm(handle, w[0], 2);
    case RFCID_DELTA_ENTRY:
        if ((rc = read_numbers(handle, id, length, w, 3)) != 0)
            return rc;
        if ((rc = charge_line(handle, ctx, w[0], w[1])) != 0)
            return rc;
        return playback_log(handle, w[0], w[1], w[2], false, 0);
    case RFCID_DELTA_ENTRYDATA:
        if ((rc = read_numbers(handle, id, length, w, 3)) != 0)
            return rc;
        // The operation cannot run yet, because its line contents come in the next item; its
        // numbers wait in the context until then.
        ctx->deltapending = 1;
        ctx->dop = w[0];
        ctx->dobj = w[1];
        ctx->dline = w[2];
        return 0;
    case RFCID_DELTA_DATA:
        // Cleared before anything can fail, so that a refused entry does not stay pending.
        ctx->deltapending = 0;
        if ((rc = charge_line(handle, ctx, ctx->dop, ctx->dobj)) != 0)
            return rc;
        return playback_log(handle, ctx->dop, ctx->dobj, ctx->dline, true, length);
    case RFCID_DELTA_REBUILD:
        if ((rc = read_numbers(handle, id, length, w, 3)) != 0)
            return rc;
        if (w[0] != RFC_DOP_REBUILD)
            return rfcget_baddata(CHK_DELTA_OPERATION, "DELTA_INVALID_LINE", "rebuild item with operation %u",
                                  (unsigned)w[0]);
        // The third word is the sender's line count and not a line number, so 0 is passed as the
        // line.
        if ((rc = playback_log(handle, RFC_DOP_REBUILD, w[1], 0, false, 0)) != 0)
            return rc;
        // Set only after the object was accepted, so that the table contents that follow are read
        // into this object's table.
        ctx->tabmode = RFC_TABMODE_PLAYBACK;
        ctx->tabused = 0;
        ctx->deltaobj = w[1];
        return 0;
    default:
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
}
