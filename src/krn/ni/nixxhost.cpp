// Host and service resolution through two process-wide caches that also
// remember names that failed to resolve, the own host name and its
// verification, and the address traces.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "nixxi.h"

// Translates host names to addresses and service names to ports, and both back again, calling the
// NiP lookup functions when its tables have no usable answer. Each table is a ring: a search runs
// from entry 0 to the first free one, and a new result goes into the slot at the write pointer,
// over the oldest entry once the ring is full. Failures are stored too, with a time before which
// they are not tried again. The tables are created on demand through caches_ready, and lookups
// still work without them. NiIMyAdrVerify tests a name by listening on its address and, if asked,
// connecting to itself.
#define MOD NI_MOD_INT

// Free has to be 0, because calloc and memset are what mark entries as free, and the searches stop
// at the first such entry.
#define HS_FREE 0
#define HS_VALID 1
#define HS_UNKNOWN 2
// Both lengths include the closing NUL: an entry takes a host name of up to 59 characters and a
// service name of up to 19. Longer names are resolved but not cached.
#define NI_HOSTNAME_LN 60
#define NI_SERVNAME_LN 20

// An HS_UNKNOWN entry holds a name that did not resolve, with an address of zeros. An HS_VALID
// entry may hold the address as text in place of a name when a reverse lookup found none; retry
// then tells when to ask again.
struct NI_HOSTBUF {
    int state;
    char name[NI_HOSTNAME_LN];
    NI_HOSTADR addr;
    // Answer of NiILocalCheck from the time of the lookup, kept because each check opens and binds
    // a socket.
    int local;
    time_t retry;  // 0: never
    // The entry came from a reverse lookup: whoever controls the address
    // chose the name, so it never answers a lookup of that name.
    bool reverse;
};

// The port is in network byte order. Results of NiIServToNo and of NiINoToServ share this table.
struct NI_SERVBUF {
    int state;
    char name[NI_SERVNAME_LN];
    unsigned short port;
    time_t retry;
};

// Both tables are allocated and freed together, so either both pointers are set or both are null.
static NI_HOSTBUF *nihostbuf = nullptr;
static NI_SERVBUF *niservbuf = nullptr;
// The size the tables were allocated with. The loops use it and not nip_hsbufmax, so a later
// change of that setting cannot lead them past the end.
static int nibuf_entries = 0;
static int host_write_pointer = 0;
static int serv_write_pointer = 0;
static char my_host_name[256];
static int my_host_len = 0;  // with the NUL; 0 until known
static bool byte_order_traced = false;

static time_t now(void) { return DpTrcNow(); }

// Initialises library and tables if needed and tells whether the cache can be used. With
// nip_hsbufmax at 0 or below it returns false and the lookups go on uncached; a failed allocation
// is tried again at the next call.
static bool caches_ready(void)
{
    if (!ni_init_done && NiInit() != 0)
        return false;
    if (nihostbuf == nullptr && nip_hsbufmax > 0)
        NiHSBuf(1);
    return nihostbuf != nullptr && niservbuf != nullptr;
}

// Manages both tables: op 1 allocates them, 2 traces their contents, 3 empties and 4 frees them. A
// second 1 keeps the tables as they are, and an unknown op does nothing and returns 0. After 3 or
// 4 a text obtained from NiIAddrToHost or NiINoToServ must not be used any more, as it may lie in
// a table.
NI_RC NiHSBuf(int op)
{
    switch (op) {
    case 1:
        if (nihostbuf != nullptr)
            return 0;
        if (nip_hsbufmax <= 0) {
            NI_TRC(2, "NiHSBuf: disable host/serv bufs\n");
            return 0;
        }
        nihostbuf = (NI_HOSTBUF *)calloc((size_t)nip_hsbufmax, sizeof(NI_HOSTBUF));
        niservbuf = (NI_SERVBUF *)calloc((size_t)nip_hsbufmax, sizeof(NI_SERVBUF));
        if (nihostbuf == nullptr || niservbuf == nullptr) {
            NiSysErrLine(MOD, __LINE__, "NiHSBuf: malloc %d bytes",
                         (int)((size_t)nip_hsbufmax * (sizeof(NI_HOSTBUF) + sizeof(NI_SERVBUF))));
            free(nihostbuf);
            free(niservbuf);
            nihostbuf = nullptr;
            niservbuf = nullptr;
            NiRecord(MOD, __LINE__, NIEINTERN, "");
            return NIEINTERN;
        }
        nibuf_entries = nip_hsbufmax;
        NI_TRC(2, "alloc host/serv bufs (%d entries = %d/%d byt)\n", nip_hsbufmax,
               (int)((size_t)nip_hsbufmax * sizeof(NI_HOSTBUF)), (int)((size_t)nip_hsbufmax * sizeof(NI_SERVBUF)));
        return NiHSBuf(3);
    case 2: {
        if (nihostbuf == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "host/servbufs have zero len");
            return NIEINVAL;
        }
        if (ct_level < 1)
            return 0;
        NiTrc(1, "\n--------------------------------------\n");
        NiTrc(1, "#   status   addr             hostname\n");
        NiTrc(1, "--------------------------------------\n");
        for (int i = 0; i < nibuf_entries && nihostbuf[i].state != HS_FREE; i++)
            NiTrc(1, "%-4d%-8.8s %-15.15s  %s\n", i, nihostbuf[i].state == HS_VALID ? "VALID" : "UNKNOWN",
                  NiAdrToStr(&nihostbuf[i].addr), nihostbuf[i].name);
        NiTrc(1, "\n-------------------------------------\n");
        NiTrc(1, "#   status   port             service\n");
        NiTrc(1, "-------------------------------------\n");
        for (int i = 0; i < nibuf_entries && niservbuf[i].state != HS_FREE; i++)
            NiTrc(1, "%-4d%-8.8s %-15.15s  %s\n", i, niservbuf[i].state == HS_VALID ? "VALID" : "UNKNOWN",
                  NiSrvToStrL(niservbuf[i].port), niservbuf[i].name);
        NiTrc(1, "\n");
        return 0;
    }
    case 3:
        if (nihostbuf != nullptr) {
            memset(nihostbuf, 0, (size_t)nibuf_entries * sizeof(NI_HOSTBUF));
            memset(niservbuf, 0, (size_t)nibuf_entries * sizeof(NI_SERVBUF));
        }
        host_write_pointer = serv_write_pointer = 0;
        NI_TRC(2, "flush host/serv bufs\n");
        return 0;
    case 4:
        free(nihostbuf);
        free(niservbuf);
        nihostbuf = nullptr;
        niservbuf = nullptr;
        nibuf_entries = 0;
        host_write_pointer = serv_write_pointer = 0;
        NI_TRC(2, "NiHSBuf: freed host/serv bufs\n");
        return 0;
    default:
        return 0;
    }
}

// Four decimal numbers of at most 255 separated by dots, nothing behind.
static bool dotted_address(const char *name, NI_HOSTADR *addr)
{
    // The longest valid text has 15 characters, and strnlen reads at most 17, however long the
    // name is.
    if (strnlen(name, 17) > 16 || !isdigit((unsigned char)name[0]))
        return false;
    const char *p = name;
    for (int i = 0; i < 4; i++) {
        if (!isdigit((unsigned char)*p))
            return false;
        int v = 0, digits = 0;
        // For 192, v runs through 1, 19 and 192. The limits are tested after each digit, so 256 or
        // a fourth digit ends the check long before v could overflow. Leading zeros change
        // nothing: 010 gives 10.
        while (isdigit((unsigned char)*p)) {
            v = v * 10 + (*p - '0');
            if (++digits > 3 || v > 255)
                return false;
            p++;
        }
        // The parts are stored as they are read, so a false result can leave addr half filled.
        // NiIHostToAddr passes a scratch variable and copies it only on success.
        addr->addr[i] = (unsigned char)v;
        if (i < 3) {
            if (*p != '.')
                return false;
            p++;
        }
    }
    return *p == 0;
}

// Hands out the next slot and moves the pointer on, back to 0 after the last: with 3 entries the
// order is 0, 1, 2, 0. The slot may still hold an old entry, so the caller must clear it. A name
// pointer returned from that entry earlier will then show the new content.
static NI_HOSTBUF *host_slot(void)
{
    NI_HOSTBUF *e = &nihostbuf[host_write_pointer];
    if (++host_write_pointer >= nibuf_entries) {
        host_write_pointer = 0;
        NI_TRC(2, "NiIHostToAddr: hostbuf_overflow\n");
    }
    return e;
}

NI_RC NiIHostToAddr(const char *name, NI_HOSTADR *addr)
{
    bool cache = caches_ready();
    if (name == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIHostToAddr: hostname == 0");
        return NIEINVAL;
    }
    if (addr == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIHostToAddr: hostaddr == 0");
        return NIEINVAL;
    }
    NI_HOSTADR numeric;
    if (dotted_address(name, &numeric)) {
        *addr = numeric;
        NI_TRC(2, "NiIHostToAddr: hostname %s = addr %s\n", name, NiAdrToStr(addr));
        return 0;
    }
    size_t len = strlen(name);
    // A cut name in the table would stand for every host that shares its first 59 characters, so a
    // long name goes past the cache.
    if (len >= NI_HOSTNAME_LN) {
        NiErrLine(MOD, __LINE__, "NiIHostToAddr: hostname too long for buffer (%u)", (unsigned)NI_HOSTNAME_LN);
        cache = false;
    }
    if (cache) {
        for (int i = 0; i < nibuf_entries && nihostbuf[i].state != HS_FREE; i++) {
            NI_HOSTBUF *e = &nihostbuf[i];
            if (e->reverse || strncmp(e->name, name, NI_HOSTNAME_LN) != 0)
                continue;
            if (e->state == HS_VALID) {
                *addr = e->addr;
                NI_TRC(3, "NiIHostToAddr: hostname %s = addr %s\n", name, NiAdrToStr(addr));
                return 0;
            }
            // With nip_hsbufretry at 600, a name that failed at time 1000 gets retry 1600: it is
            // refused from the cache up to 1600 and looked up again from 1601. With a setting
            // below 1 it stays unknown until its slot is reused or the table is emptied.
            if (nip_hsbufretry >= 1 && e->retry < now()) {
                NI_TRC(2, "NiIHostToAddr: Retrying to get address for '%s'\n", name);
                if (NiPHostToAddr(name, addr) == 0) {
                    e->state = HS_VALID;
                    e->addr = *addr;
                    e->retry = 0;
                    e->local = NiILocalCheck(addr) ? 1 : 0;
                    NI_TRC(2, "NiIHostToAddr: hostname %s = addr %s\n", name, NiAdrToStr(addr));
                    return 0;
                }
                e->retry = now() + nip_hsbufretry;
            }
            // Reached without a lookup, or after one that failed again. The code is
            // NIEHOST_UNKNOWN here, whatever error the first lookup returned.
            DpSLogFun("Q09", "NiIHostToAddr", "host_unknown", "%20.20s", name);
            NiRecord(MOD, __LINE__, NIEHOST_UNKNOWN, "");
            NiReplaceText(NIEHOST_UNKNOWN, name, nullptr, nullptr, nullptr);
            return NIEHOST_UNKNOWN;
        }
    }
    NI_RC rc = NiPHostToAddr(name, addr);
    if (rc != 0)
        DpSLogFun("Q09", "NiIHostToAddr", "NiPHostToAddr", "%20.20s", name);
    // A failure is stored as well, so that repeated requests for a bad name do not each cost a
    // lookup.
    if (cache) {
        NI_HOSTBUF *e = host_slot();
        memset(e, 0, sizeof *e);
        snprintf(e->name, sizeof e->name, "%s", name);
        if (rc == 0) {
            e->state = HS_VALID;
            e->addr = *addr;
            e->local = NiILocalCheck(addr) ? 1 : 0;
        } else {
            e->state = HS_UNKNOWN;
            e->retry = now() + nip_hsbufretry;
        }
    }
    if (rc == 0) {
        NI_TRC(2, "NiIHostToAddr: hostname %s = addr %s\n", name, NiAdrToStr(addr));
        return 0;
    }
    NiRecordPassed(MOD, __LINE__, rc, "");
    return rc;
}

// Mode 1 gives the address as text on a cache miss instead of looking it up; mode 2 bypasses the
// cache and stores nothing; other values use the cache first and then look up. *local is not
// written in mode 2 or for a null addr, so the caller should preset it, as NiMakeSa does. The text
// may lie in a cache slot that is reused later, so copy it if it has to last.
const char *NiIAddrToHost(const NI_HOSTADR *addr, int *local, int mode)
{
    if (!ni_init_done) {
        NI_RC rc = NiInit();
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIAddrToHost: NiInit rc=%d\n", rc);
            return "*** ERROR ***";
        }
    }
    if (addr == nullptr)
        return "localhost";
    bool cache = caches_ready();
    if (mode != 2 && cache) {
        for (int i = 0; i < nibuf_entries && nihostbuf[i].state != HS_FREE; i++) {
            NI_HOSTBUF *e = &nihostbuf[i];
            if (e->state == HS_UNKNOWN || memcmp(&e->addr, addr, sizeof *addr) != 0)
                continue;
            NI_TRC(3, "NiIAddrToHost: hostaddr %s = name %s\n", NiAdrToStr(addr), e->name);
            // Among valid entries only those that hold the address as text have a retry time. Once
            // it has passed, a name that is found replaces the text; otherwise the text stays and
            // the time is moved on.
            if (e->retry != 0 && e->retry < now()) {
                NI_TRC(2, "NiIAddrToHost: Retrying to get hostname for %s\n", NiAdrToStr(addr));
                const char *n = NiPAddrToHost(addr, false);
                if (n != nullptr && strlen(n) < NI_HOSTNAME_LN) {
                    NI_TRC(2, "NiIAddrToHost: Got hostname %s\n", n);
                    snprintf(e->name, sizeof e->name, "%s", n);
                    e->retry = 0;
                } else {
                    e->retry = now() + nip_hsbufretry;
                }
            }
            if (local != nullptr)
                *local = e->local;
            return e->name;
        }
    }
    // Nothing is stored here, so a later call in another mode still looks for the real name.
    if (mode == 1) {
        if (local != nullptr)
            *local = NiILocalCheck(addr) ? 1 : 0;
        return NiAdrToStr(addr);
    }
    const char *name = NiPAddrToHost(addr, mode == 2);
    time_t retry = 0;
    if (name == nullptr) {
        name = NiAdrToStr(addr);
        // With the settings at 600 and 1 the product is 600 and the lookup is repeated after 600
        // seconds. If either is 0, retry stays 0 and the address text remains until the slot is
        // reused or the table emptied.
        if (nip_hsbufretry * nip_hsbufrevret > 0) {
            NI_TRC(2, "NiIAddrToHost: Could not get hostname for  ('%-20.20s' will not retry within %d secs)\n",
                   name, nip_hsbufretry);
            retry = now() + nip_hsbufretry;
        } else {
            NI_TRC(2, "NiIAddrToHost: Could not get hostname for '%-20.20s'\n", name);
        }
    }
    if (mode == 2) {
        NI_TRC(2, "NiIAddrToHost: Got hostname %s\n", name);
        return name;
    }
    int isLocal = NiILocalCheck(addr) ? 1 : 0;
    if (local != nullptr)
        *local = isLocal;
    if (!cache)
        return name;
    if (strlen(name) >= NI_HOSTNAME_LN) {
        NiErrLine(MOD, __LINE__, "NiIAddrToHost: hostname too long for buffer (%u)", (unsigned)NI_HOSTNAME_LN);
        return name;
    }
    NI_HOSTBUF *e = host_slot();
    memset(e, 0, sizeof *e);
    snprintf(e->name, sizeof e->name, "%s", name);
    e->state = HS_VALID;
    e->addr = *addr;
    e->local = isLocal;
    e->retry = retry;
    e->reverse = true;
    NI_TRC(2, "NiIAddrToHost: hostaddr %s = name %s\n", NiAdrToStr(addr), e->name);
    return e->name;
}

static NI_SERVBUF *serv_slot(const char *overflowTxt)
{
    NI_SERVBUF *e = &niservbuf[serv_write_pointer];
    if (++serv_write_pointer >= nibuf_entries) {
        serv_write_pointer = 0;
        NI_TRC(2, "%s", overflowTxt);
    }
    return e;
}

NI_RC NiIServToNo(const char *name, unsigned short *port)
{
    bool cache = caches_ready();
    if (name == nullptr || port == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIServToNo: servname == 0");
        return NIEINVAL;
    }
    // Only a text made up entirely of digits is a number: 3200 is taken as a port, while 80a goes
    // on to the name lookup.
    if (isdigit((unsigned char)name[0]) && strspn(name, "0123456789") == strlen(name)) {
        // A decimal port above 65535 names no port; taking its low 16 bits
        // would connect to another one.
        size_t digits = strlen(name);
        // Six or more digits become 65536 at once, so strtol never gets a text whose value could
        // overflow. 65535 still passes the test below.
        long v = digits > 5 ? 65536 : strtol(name, nullptr, 10);
        if (v > 65535) {
            NiErr(MOD, __LINE__, NIESERV_UNKNOWN, "", "NiIServToNo: service number %.20s out of range", name);
            NiReplaceText(NIESERV_UNKNOWN, digits > 20 ? "(number too long)" : name, nullptr, nullptr, nullptr);
            return NIESERV_UNKNOWN;
        }
        *port = htons((unsigned short)v);
        NI_TRC(2, "NiIServToNo: servicename %s = port %s\n", name, NiSrvToStrL(*port));
        return 0;
    }
    if (strlen(name) >= NI_SERVNAME_LN) {
        NiErrLine(MOD, __LINE__, "NiIServToNo: servname too long for buffer (%u)", (unsigned)NI_SERVNAME_LN);
        cache = false;
    }
    if (cache) {
        for (int i = 0; i < nibuf_entries && niservbuf[i].state != HS_FREE; i++) {
            NI_SERVBUF *e = &niservbuf[i];
            if (strncmp(e->name, name, NI_SERVNAME_LN) != 0)
                continue;
            if (e->state == HS_VALID) {
                *port = e->port;
                return 0;
            }
            // The same waiting rule as for host names: until the retry time has passed, the
            // failure is answered from the table.
            if (nip_hsbufretry >= 1 && e->retry < now()) {
                NI_TRC(2, "NiIServToNo: Retrying to get port for '%s'\n", name);
                if (NiPServToNo(name, port) == 0) {
                    e->state = HS_VALID;
                    e->port = *port;
                    e->retry = 0;
                    return 0;
                }
                e->retry = now() + nip_hsbufretry;
            }
            DpSLogFun("Q0A", "NiIServToNo", "service_unkown", "%20.20s", name);
            NiRecord(MOD, __LINE__, NIESERV_UNKNOWN, "");
            NiReplaceText(NIESERV_UNKNOWN, name, nullptr, nullptr, nullptr);
            return NIESERV_UNKNOWN;
        }
    }
    NI_RC rc = NiPServToNo(name, port);
    if (rc != 0)
        DpSLogFun("Q0A", "NiIServToNo", "NiPServToNo", "%20.20s", name);
    if (cache) {
        NI_SERVBUF *e = serv_slot("NiIServToNo: servbuf_overflow\n");
        memset(e, 0, sizeof *e);
        snprintf(e->name, sizeof e->name, "%s", name);
        if (rc == 0) {
            e->state = HS_VALID;
            e->port = *port;
        } else {
            e->state = HS_UNKNOWN;
            e->retry = now() + nip_hsbufretry;
        }
    }
    if (rc == 0)
        NI_TRC(2, "NiIServToNo: servicename %s = port %s\n", name, NiSrvToStrL(*port));
    else
        NiRecordPassed(MOD, __LINE__, rc, "");
    return rc;
}

// Gives the port as text if no name is found. With cacheOnly a miss returns that text at once and
// stores nothing. Null comes back if NiInit fails, so callers must handle it. As with
// NiIAddrToHost, the result may lie in a slot that is reused later.
const char *NiINoToServ(unsigned short port, bool cacheOnly)
{
    if (!ni_init_done) {
        NI_RC rc = NiInit();
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiINoToServ: NiInit rc=%d\n", rc);
            return nullptr;
        }
    }
    bool cache = caches_ready();
    if (cache) {
        for (int i = 0; i < nibuf_entries && niservbuf[i].state != HS_FREE; i++) {
            NI_SERVBUF *e = &niservbuf[i];
            // Failed names have port 0 from the memset and would otherwise answer a search for
            // port 0.
            if (e->state == HS_UNKNOWN || e->port != port)
                continue;
            NI_TRC(3, "NiINoToServ: serviceport %s = name %s\n", NiSrvToStrL(port), e->name);
            if (e->retry != 0 && e->retry < now()) {
                NI_TRC(2, "NiINoToServ: Retrying to get service name for %s\n", NiSrvToStrL(port));
                const char *n = NiPNoToServ(port);
                if (n != nullptr && strlen(n) < NI_SERVNAME_LN) {
                    NI_TRC(2, "NiINoToServ: Got service '%s'\n", n);
                    snprintf(e->name, sizeof e->name, "%s", n);
                    e->retry = 0;
                } else {
                    e->retry = now() + nip_hsbufretry;
                }
            }
            return e->name;
        }
    }
    if (cacheOnly)
        return NiSrvToStr(port);
    const char *name = NiPNoToServ(port);
    time_t retry = 0;
    if (name == nullptr) {
        name = NiSrvToStr(port);
        if (nip_hsbufretry * nip_hsbufrevret >= 1) {
            NI_TRC(2, "NiINoToServ: Could not get service name for ('%-20.20s' will not retry within %d secs)\n",
                   name, nip_hsbufretry);
            retry = now() + nip_hsbufretry;
        } else {
            NI_TRC(2, "NiINoToServ: Could not get service name for '%-20.20s'\n", name);
        }
    }
    if (!cache)
        return name;
    if (strlen(name) >= NI_SERVNAME_LN) {
        NiErrLine(MOD, __LINE__, "NiINoToServ: servname too long for buffer (%u)", (unsigned)NI_SERVNAME_LN);
        return name;
    }
    NI_SERVBUF *e = serv_slot("NiINoToServ: servbuf_overflow\n");
    memset(e, 0, sizeof *e);
    snprintf(e->name, sizeof e->name, "%s", name);
    e->state = HS_VALID;
    e->port = port;
    e->retry = retry;
    NI_TRC(2, "NiINoToServ: serviceport %s = name %s\n", NiSrvToStrL(port), e->name);
    return e->name;
}

// Meant for message texts: a name missing from the cache shows up as its address and costs no name
// lookup.
const char *NiHostTxtCached(const NI_HOSTADR *addr) { return NiIAddrToHost(addr, nullptr, 1); }

const char *NiServTxtCached(unsigned short port)
{
    const char *s = NiINoToServ(port, true);
    return s != nullptr ? s : "?";
}

NI_RC NiIMyHostName(char *buffer, int size)
{
    if (buffer == nullptr || size < 1) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIMyHostName: buffer invalid");
        return NIEINVAL;
    }
    // The length is set only after a successful query, so a failure is tried again at the next
    // call, while a name once found is kept.
    if (my_host_len == 0) {
        NI_RC rc = NiPMyHostName(my_host_name, sizeof my_host_name);
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
        my_host_len = (int)strlen(my_host_name) + 1;
    }
    // A name of 6 characters has length 7. With a size of 4 the buffer gets the first 3 characters
    // and a NUL, and the result is NIETOO_SMALL; with 7 the whole name fits.
    int n = my_host_len < size ? my_host_len : size;
    memcpy(buffer, my_host_name, (size_t)n);
    buffer[n - 1] = 0;
    if (size < my_host_len) {
        NiRecord(MOD, __LINE__, NIETOO_SMALL, "");
        return NIETOO_SMALL;
    }
    return 0;
}

// Checks that name, or the own host name if it is null, leads to this machine. Resolving and
// listening on the address is the short check; full also connects to that listener and accepts the
// connection. *addrOut is written only on success.
NI_RC NiIMyAdrVerify(const char *name, NI_HOSTADR *addrOut, bool full)
{
    char own[256];
    if (name == nullptr) {
        NI_RC rc = NiIMyHostName(own, sizeof own);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIMyAdrVerify: NiIMyHostName");
            return rc;
        }
        name = own;
    }
    NI_TRC(2, "--- verify own hostname '%s' -->\n", name);
    NI_HOSTADR addr;
    NI_RC rc = NiIHostToAddr(name, &addr);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIMyAdrVerify: NiIHostToAddr");
        return rc;
    }
    // Other hosts cannot reach this one through the loopback address, so the full check refuses it
    // before a socket is opened.
    if (full && strcmp(NiAdrToStr(&addr), "127.0.0.1") == 0) {
        NiRecord(MOD, __LINE__, NIEMYHOST_VERIFY, "");
        NiReplaceText(NIEMYHOST_VERIFY, name, nullptr, nullptr, nullptr);
        return NIEMYHOST_VERIFY;
    }
    // Port 0 leaves the choice to the system, so the test does not collide with a service in use.
    // The connect below relies on finding the chosen port in this variable.
    unsigned short port = 0;
    NI_HDL lh = NI_INVALID_HDL;
    rc = NiIListen(&port, &addr, &lh, nullptr);
    if (rc != 0) {
        if (rc == NIEMYHOST_VERIFY)
            NiReplaceText(NIEMYHOST_VERIFY, name, nullptr, nullptr, nullptr);
        return rc;
    }
    NITAB_ENTRY *listener = NiPtr(lh);
    if (full) {
        NITAB_ENTRY *conn = nullptr;
        rc = NiIConnect(&addr, port, 5000, true, &conn);
        // One thread can connect first and accept afterwards, because the system completes the TCP
        // handshake for the listen queue. A connect that is still pending is no failure yet;
        // NiIAccept settles whether it arrives.
        if (rc == NIECONN_PENDING)
            rc = 0;
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIMyAdrVerify: NiIConnect");
            if (conn != nullptr)
                NiICloseHandle(&conn);
            NiICloseHandle(&listener);
            // A refusal here and a time-out in the accept below both mean that the address did not
            // lead back to the listener, so both become NIEMYHOST_VERIFY. Other errors are passed
            // on as they are.
            if (rc == NIECONN_REFUSED) {
                NiRecord(MOD, __LINE__, NIEMYHOST_VERIFY, "");
                NiReplaceText(NIEMYHOST_VERIFY, name, nullptr, nullptr, nullptr);
                return NIEMYHOST_VERIFY;
            }
            return rc;
        }
        rc = NiIAccept(listener, 5000);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIMyAdrVerify: NiIAccept");
            NiICloseHandle(&conn);
            NiICloseHandle(&listener);
            if (rc == NIETIMEOUT) {
                NiRecord(MOD, __LINE__, NIEMYHOST_VERIFY, "");
                NiReplaceText(NIEMYHOST_VERIFY, name, nullptr, nullptr, nullptr);
                return NIEMYHOST_VERIFY;
            }
            return rc;
        }
        NiICloseHandle(&conn);
    }
    // In the full check this also closes the accepted row, which still hangs on the listener.
    NiICloseHandle(&listener);
    if (addrOut != nullptr)
        *addrOut = addr;
    NI_TRC(2, "<-- verify own hostname o.k. ---\n");
    return 0;
}

void NiTrcByteOrder(void)
{
    if (ct_level < 2)
        return;
    NiTrc(2, "CPU byte order: little endian, reverse network, ");
    NiTrc(2, "low val .. high val\n");
}

void NiTrcSin(const NI_SOCKADDR *addr, const char *text)
{
    if (ct_level < 2)
        return;
    // Traced once per process, ahead of the first address that is written at this level.
    if (!byte_order_traced) {
        byte_order_traced = true;
        NiTrcByteOrder();
    }
    if (addr->sa.sa_family == AF_UNIX) {
        NiTrc(2, "%s %s fam %d\n", text, NiSunPathToStr(addr->un.sun_path), addr->sa.sa_family);
        return;
    }
    NI_HOSTADR a;
    memcpy(a.addr, &addr->in.sin_addr, 4);
    NiTrc(2, "%s host %s, port %s, fam %d (low adr..high adr)\n", text, NiAdrToStr(&a),
          NiSrvToStrL(addr->in.sin_port), addr->sa.sa_family);
}
