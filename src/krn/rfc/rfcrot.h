// Object identifiers and the running-object table (ROT).
//
// An object that travels in an RFC call is named on the wire by a 16-byte
// identifier. This unit makes such identifiers, prints and scans their text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", and keeps per connection
// the table that finds the stub standing for an object by its identifier,
// by the local object's address or by its name.
//
// Identifier layout (the 32- and 16-bit fields in host byte order):
//   0-3   time in seconds taken at start or at the last wrap; its low 16 bits
//         count the identifiers made since
//   4-5   low 16 bits of that time
//   6-7   low 16 bits of the process id
//   8     node kind | 0xE0: 1 the host's IPv4 address, 2 random bytes
//   9     clock counter: goes up when the counter came round and the clock
//         had not moved on
//   10-15 node: two zero bytes and the IPv4 address (network order), or six
//         bytes from the system's random source
// The all-zero identifier stands for no object.
//
// Table results: ROT_OK, ROT_NOMEM, ROT_NOT_FOUND, ROT_ID_KNOWN,
// ROT_ADDR_KNOWN, ROT_INDEX_ERROR. A table holds at most ROT_MAX_OBJECTS
// stubs: a partner naming ever new object identifiers cannot grow it
// without bound.
#ifndef RFCROT_H
#define RFCROT_H

#include <cstdint>

#include "fastidx.h"
#include "rfcapi.h"

typedef unsigned char RotId[16];

// Text form: 38 characters and the terminator.
enum { ROT_ID_TEXT = 39 };

enum {
    ROT_OK = 0,
    ROT_NOMEM = 1,
    ROT_NOT_FOUND = 2,
    ROT_ID_KNOWN = 3,
    ROT_ADDR_KNOWN = 4,
    ROT_INDEX_ERROR = 5,
};

// Stubs one table holds at most; registering beyond it gives ROT_NOMEM.
// A partner names objects by identifiers the table takes on trust, and the
// indexes never shrink: at the bound the three directories hold 6 MB and
// the stubs about 18 MB on a 64-bit host. The bound also limits what a
// partner gains by choosing identifiers that collide in the (fixed,
// unkeyed) identifier hash: the probe chains grow with the square of the
// entries.
enum : uint32_t { ROT_MAX_OBJECTS = 131072 };

struct ROT;
struct RemObjDriver;

// The record standing for one object known on a connection. The remote-
// object layer makes and frees stubs (a driver may make larger ones that
// begin with these fields); the table reads id, name and object, and sets
// table when it enters the stub. Its size comes from sizeof: the pointers
// are 8 bytes on 64-bit hosts.
//
// Stubs are enlisted under one another (rfcobj.h): a parent's child is the
// stub enlisted last under it, whose next sibling is the one enlisted
// before, and so on; only that first child knows its parent.
struct RemObjStub {
    const void *tag;         // marks the record as a stub
    RotId id;
    ROT *table;              // the table that holds the stub, null until entered
    char *name;              // null unless set; not owned by the stub
    void *object;            // local object, null for a proxy of a remote one
    unsigned type;           // object type, also the index of its driver
    uint32_t flags;          // REMOBJ_STUB_* (rfcobj.h)
    uint64_t serial;         // tells this stub from a later one at the same address
    const RemObjDriver *driver; // the driver that made the stub, null for a plain one
    RemObjStub *parent;      // set while this stub is its parent's first child
    RemObjStub *child;       // first stub enlisted under this one
    RemObjStub *prev;        // previous sibling
    RemObjStub *next;        // next sibling
};

// The table: three indexes over the same stubs. A stub without an object
// address is not in the address index; without a name (or in a table made
// without names) not in the name index.
struct ROT {
    int withNames;
    FastIndex *byId;
    FastIndex *byAddr;
    FastIndex *byName;       // null without names
    uint32_t count;          // stubs in the identifier index
    uint32_t foreign;        // of them, entered under identifiers the partner chose (rfcobj.h)
};

// ---- identifiers ----

// The next identifier of the process.
void SapUUIDCreate(unsigned char id[16]);
void RotIdCreate(unsigned char id[16]);
// Prints the text form into text (ROT_ID_TEXT bytes); returns text.
char *SapUUIDPrint(const unsigned char id[16], char *text);
char *RotIdPrint(const unsigned char id[16], char *text);
// Reads the text form: '{', 8, 4 and 4 hex digits, 2 + 2 and 6 x 2 hex
// digits with '-' between the groups, '}'. Either case of hex digit is
// taken; whatever follows the '}' is not looked at. 1 and the identifier
// when all eleven fields and the braces were read; else 0 and the
// identifier untouched. Reading stops at the first character that does not
// fit, so a short text is never read beyond its terminator.
int RotIdScan(const char *text, unsigned char id[16]);
void RotIdInitialize(unsigned char id[16]);
// 1 for a null pointer or the all-zero identifier, else 0.
int RotIdIsInitial(const unsigned char *id);

// ---- the table ----

// A new empty table, with a name index when withNames is nonzero. 0, or
// ROT_NOMEM with *table null.
int RotNew(int withNames, ROT **table);
// Releases every stub, deletes the indexes and frees the table; null is
// ignored.
void RotDelete(ROT *table);
// Enters a stub under its identifier, its object address (when it has one)
// and its name (when the table has names and the stub has one; a name
// already present is passed over without a code). Results:
//   0               entered
//   ROT_ID_KNOWN    the identifier is taken; the stub was not entered
//   ROT_ADDR_KNOWN  the address is taken by another stub; the stub stays
//                   entered under its identifier only
//   ROT_NOMEM       the table is full (ROT_MAX_OBJECTS) or memory is short;
//                   the stub may stay entered under its identifier
//   ROT_INDEX_ERROR no table or no stub
// Conflicts are reported through the object drivers' error hook. Once the
// identifier is entered, the table owns the stub (RotGetById finds it, its
// table field points here) and releases it with RotRelease, RotReleaseAll
// or RotDelete.
int RotRegister(ROT *table, RemObjStub *stub);
// 0 and the stub, or ROT_NOT_FOUND and null. By name in a table without
// names gives ROT_NOT_FOUND.
int RotGetById(ROT *table, const unsigned char id[16], RemObjStub **stub);
int RotGetByAddr(ROT *table, const void *addr, RemObjStub **stub);
int RotGetByName(ROT *table, const char *name, RemObjStub **stub);
// Removes the stub of an identifier from every index in which it is the
// entry (an address or name entry of another stub stays), then releases
// the stub (RemObjStubRelease, which releases the stubs enlisted under it
// and after it as well). ROT_NOT_FOUND when the identifier is not entered
// or there is no table.
int RotRelease(ROT *table, const unsigned char id[16]);
// Removes a stub from every index in which it is the entry, without
// releasing it: ROT_OK, or ROT_NOT_FOUND when its identifier is not entered
// for this very stub. The stub keeps its table field.
int RotRemove(ROT *table, RemObjStub *stub);
// Releases the stubs one at a time, always the next one of the identifier
// index, until none is left; the last RotRelease result (0 for an empty
// table).
int RotReleaseAll(ROT *table);
FastIndex *RotGetMainIndex(ROT *table);
FastIndex *RotGetAddrIndex(ROT *table);

// The connection's table, made with names on first use; a table that
// cannot be made ends the process with the runtime error ROT_NO_MEMORY.
// Null for an unknown handle.
ROT *ab_rfcrot(RFC_CONN_HANDLE handle);

// ---- the hashes of the three indexes (keys as the indexes pass them) ----

// key: the 16 identifier bytes.
uint32_t RotHashId(const void *key);
// key: the object address itself; every byte of it counts.
uint32_t RotHashAddr(const void *key);
// key: the name, a C string; bytes count unsigned.
uint32_t RotHashName(const void *key);

// ---- seams of the identifier generator, for tests ----

// Seconds since 1970; the default reads the system clock.
typedef uint32_t (*SapUUIDClockFn)(void);
// The host's IPv4 address (network order) into addr: 0, or nonzero when
// there is none. The default resolves the host's own name.
typedef int (*SapUUIDHostFn)(unsigned char addr[4]);
// Null restores a default. Takes effect at the next (re)initialisation for
// the host, at once for the clock.
void SapUUIDSetSeams(SapUUIDClockFn clock, SapUUIDHostFn host);
// Forgets the generator state: the next identifier initialises it again.
void SapUUIDReset(void);

#endif
