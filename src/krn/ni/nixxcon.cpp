// Connection lifecycle of a handle's row: listening (with the local
// Unix-domain twin), connecting directly or over the local socket, completing
// a pending connect, accepting, closing and shutting down.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errinfo.h"
#include "nixxi.h"

// Takes a row of the handle table through its life: NiIListen and NiIConnect set it up, NiIAccept
// makes a new row for each incoming connection, and NiICloseHandle gives it back as NI_FREE.
// NiIConnect decides by the row's state and leaves the socket work to NiLowLevCon, which tries the
// Unix-domain address from NiMakeSa first and TCP after it. NiIAccept hands its new row over in
// the listener's accepted field, where it stays until it is taken or the listener is closed. A
// descriptor of -1 means no socket.
#define MOD NI_MOD_INT

// ---- addresses ----

int NiMakeSa(NI_SOCKADDR *tcp, NI_SOCKADDR *uds, const NI_HOSTADR *addr, unsigned short service)
{
    // Both outputs are optional. The port is stored unconverted, so service must already be in
    // network byte order; a null addr gives the any address.
    if (tcp != nullptr) {
        memset(tcp, 0, sizeof *tcp);
        tcp->in.sin_family = AF_INET;
        tcp->in.sin_port = service;
        memcpy(&tcp->in.sin_addr, addr != nullptr ? addr->addr : NI_ADDR_ANY.addr, 4);
    }
    if (uds != nullptr) {
        memset(uds, 0, sizeof *uds);
        // Each early return from here on leaves the family at 0 from the memset. The return value
        // is 0 in every case, so callers must test for AF_UNIX to learn whether there is a local
        // path.
        if (nip_connlocal == 0)
            return 0;
        if (addr != nullptr) {
            int local = 0;
            NiIAddrToHost(addr, &local, 0);
            if (local == 0)
                return 0;
        }
        char path[sizeof uds->un.sun_path];
        // The pattern was checked to hold exactly one %d and to fit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = snprintf(path, sizeof path, nip_uds_path, (int)NiHostServno(service));
#pragma GCC diagnostic pop
        if (n < 0 || (size_t)n >= sizeof path)
            return 0;
        uds->un.sun_family = AF_UNIX;
        // The loop includes n to copy the closing NUL, and n is below the size of sun_path here.
        // The mask clears the top bit of each character, so 0xE9 becomes 0x69.
        for (int i = 0; i <= n; i++)
            uds->un.sun_path[i] = (char)(path[i] & 0x7f);
    }
    return 0;
}

// Tells whether addr belongs to this machine by binding a throwaway socket to it, which the system
// normally refuses for a foreign address. The port stays 0, so the system picks a free one and a
// busy port cannot spoil the answer. A failure to get a socket also gives false.
bool NiILocalCheck(const NI_HOSTADR *addr)
{
    int s = -1;
    NI_RC rc = NiPSocket(NIP_SOCK_STREAM, &s);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiILocalCheck: NiPSocket (rc=%d)", rc);
        return false;
    }
    NI_SOCKADDR sa;
    memset(&sa, 0, sizeof sa);
    sa.in.sin_family = AF_INET;
    memcpy(&sa.in.sin_addr, addr->addr, 4);
    bool local = NiPBind(s, &sa, false) == 0;
    nip_sys.close(s);
    return local;
}

// The local end of a socket as a trace text.
static const char *local_port_txt(int sock)
{
    NI_SOCKADDR a;
    socklen_t len = sizeof a;
    // A connecting Unix socket usually has no name, and getsockname then leaves sun_path
    // unwritten; the memset makes it an empty string.
    memset(&a, 0, sizeof a);
    if (getsockname(sock, &a.sa, &len) != 0)
        return "??.??";
    if (a.sa.sa_family == AF_UNIX)
        return NiSunPathToStr(a.un.sun_path);
    return NiSrvToStr(a.in.sin_port);
}

// ---- sockets of a row ----

NI_RC NiISocket(NITAB_ENTRY *row, unsigned char type, bool local)
{
    // local_socket is only for the Unix twin of a listener. An outgoing Unix connection lives in
    // the field socket, so NiLowLevCon passes local as false even with NIP_SOCK_LOCAL.
    int *field = local ? &row->local_socket : &row->socket;
    // A new attempt on the same row replaces the old socket, as when TCP follows a failed local
    // connect. The field is back at -1 before NiPSocket runs, so a failure there leaves no closed
    // descriptor in the row.
    if (*field != -1) {
        NI_TRC(2, "NiISocket: Closing socket %d\n", *field);
        NiPCloseSock(*field);
        *field = -1;
    }
    int s = -1;
    NI_RC rc = NiPSocket(type, &s);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiISocket: NiPSocket rc=%d", rc);
        return rc;
    }
    *field = s;
    NI_TRC(2, "NiISocket: handle %d got %s socket %d\n", NiHdl(row), local ? "local" : "", s);
    if (s > ni_max_sock)
        ni_max_sock = s;
    return NiPBlockMode(s, (row->flags & NI_FL_BLOCK) != 0);
}

// ---- listening ----

NI_RC NiIListen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl, NI_HDL_INIT_FN initfn)
{
    int s = -1;
    NI_RC rc = NiPSocket(NIP_SOCK_STREAM, &s);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIListen: NiPSocket (rc=%d)", rc);
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    NITAB_ENTRY *row = nullptr;
    rc = NiCreateHandle(s, &row);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIListen: NiCreateHandle (rc=%d)", rc);
        return rc;
    }
    // The row holds the socket from here on, so the failures below are undone with NiICloseHandle,
    // which also removes the path of a local twin.
    rc = NiBind(row, service, local, true);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIListen: NiBind (rc=%d)", rc);
        NiICloseHandle(&row);
        return rc;
    }
    rc = NiPListen(row->socket, nip_queue_len);
    if (rc == 0 && row->local_socket >= 0)
        rc = NiPListen(row->local_socket, nip_queue_len);
    if (rc != 0) {
        NiICloseHandle(&row);
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    // A listener never blocks in accept: a connection that goes away between
    // the wait and the accept makes accept answer EAGAIN instead of hanging.
    NiPBlockMode(row->socket, false);
    if (row->local_socket >= 0)
        NiPBlockMode(row->local_socket, false);
    NiSetStat(row, NI_LISTEN);
    rc = NiBufHdlInit(row);
    if (rc != 0) {
        NiICloseHandle(&row);
        return rc;
    }
    // The hook is only stored here; NiIAccept runs it for each connection it accepts on this row.
    // The handle is handed out last, so *hdl stays untouched after a failure.
    row->initfn = initfn;
    *hdl = NiHdl(row);
    NI_TRC(2, "NiIListen: listen for client requests on hdl %d \n", *hdl);
    return 0;
}

// ---- connecting ----

NI_RC NiLowLevCon(NITAB_ENTRY *row, const NI_HOSTADR *addr, unsigned short service, int timeout)
{
    if (!NiRowOk(row)) {
        NiErrLine(MOD, __LINE__, "NiLowLevCon: handle or socket invalid (%d-%d)", NiHdl(row), -1);
        NiRecord(MOD, __LINE__, NIEINVAL, "NiLowLevCon: handle or socket invalid");
        return NIEINVAL;
    }
    NI_RC rc;
    // A service of 0 means that a connect is already under way on this row and is to be completed;
    // addr may then be null.
    bool fresh = service != 0;
    if (fresh) {
        NI_SOCKADDR tcp, uds;
        NiMakeSa(&tcp, &uds, addr, service);
        rc = NiIBlockMode(row, false);
        if (rc != 0)
            return rc;
        // The -1 stands for not connected yet. Without a local address it stays and leads into the
        // TCP branch below.
        rc = -1;
        // Stored before the first attempt, because a later completing call rebuilds the address
        // from these two fields and the error texts below read them.
        row->addr = *addr;
        row->serv = service;
        if (uds.sa.sa_family == AF_UNIX) {
            NiTrcSin(&uds, "NiLowLevCon: connect to:");
            rc = NiISocket(row, NIP_SOCK_LOCAL, false);
            if (rc != 0)
                return rc;
            row->flags |= NI_FL_LOCAL;
            // The local socket lives in a directory others may write to: it is
            // used only when it belongs to us and the listener behind it runs
            // under our own user id; otherwise the TCP connect follows.
            if (!NiPLocalPathIsOwn(uds.un.sun_path)) {
                NI_TRC(1, "NiLowLevCon: local socket %s not owned by this user, not used\n",
                       NiSunPathToStr(uds.un.sun_path));
                rc = NIECONN_REFUSED;
            } else {
                // Whatever fails here, a time-out included, is followed by TCP with the full
                // timeout again: with 5000 the two attempts may take up to 10000 together.
                rc = NiPConnect(row->socket, &uds, timeout);
                if (rc == 0 && !NiPPeerIsOwn(row->socket)) {
                    NI_TRC(1, "NiLowLevCon: peer of local socket %s runs under another user, not used\n",
                           NiSunPathToStr(uds.un.sun_path));
                    rc = NIECONN_REFUSED;
                }
            }
        }
        if (rc != 0) {
            NiTrcSin(&tcp, "NiLowLevCon: connect to:");
            rc = NiISocket(row, NIP_SOCK_STREAM, false);
            if (rc != 0)
                return rc;
            // The flag of the failed local attempt has to go, because NiIAccept receives passed
            // descriptors only on a row that carries it.
            row->flags &= (unsigned char)~NI_FL_LOCAL;
            // Without this bind the system picks the local port during the connect, so it is
            // needed only when a port range is configured.
            if (nip_portrange != 0) {
                unsigned short any = 0xFFFF;
                rc = NiBind(row, &any, nullptr, false);
                if (rc != 0) {
                    NiErrLine(MOD, __LINE__, "NiLowLevCon: NiBind rc = %d", rc);
                    return rc;
                }
            }
            rc = NiPConnect(row->socket, &tcp, timeout);
        }
    } else {
        // The socket of the earlier call is used again. NiISocket must not run here, as it would
        // close the connect in progress.
        NI_SOCKADDR tcp;
        NiMakeSa(&tcp, nullptr, &row->addr, row->serv);
        rc = NiPConnect2(row->socket, &tcp, timeout);
    }
    // Recorded as pending but returned as NIETIMEOUT; NiIConnect decides whether the caller may
    // see it as pending.
    if (rc == NIETIMEOUT) {
        NiRecord(MOD, __LINE__, NIECONN_PENDING, fresh ? "NiPConnect" : "NiPConnect2");
        ErrReplace(ERR_FLD_ERROR, "connection to host %s, service %s timed out", NiHostTxtCached(&row->addr),
                   NiServTxtCached(row->serv));
        return rc;
    }
    if (rc == NIECONN_REFUSED) {
        NiRecord(MOD, __LINE__, rc, "");
        NiReplaceText(rc, NiHostTxtCached(&row->addr), NiServTxtCached(row->serv), nullptr, nullptr);
        return rc;
    }
    if (rc != 0) {
        NiRecordPassed(MOD, __LINE__, rc, "");
        return rc;
    }
    NI_TRC(2, "NiLowLevCon: took local port %s\n", local_port_txt(row->socket));
    return 0;
}

// After NIECONN_PENDING the caller comes again with the same row, and addr and service are then
// ignored. When the connect fails, a row created here stays in *rowRef and the caller has to close
// it, as NiIMyAdrVerify does.
NI_RC NiIConnect(const NI_HOSTADR *addr, unsigned short service, int timeout, bool pendingAllowed,
                 NITAB_ENTRY **rowRef)
{
    if (*rowRef == nullptr) {
        if (addr == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiIConnect: hostadr == NULL");
            return NIEINVAL;
        }
        NI_RC rc = NiCreateHandle(-1, rowRef);
        if (rc != 0) {
            NiErrLine(MOD, __LINE__, "NiIConnect: NiCreateHandle (rc=%d)", rc);
            return rc;
        }
    }
    NITAB_ENTRY *row = *rowRef;
    if (!NiRowOk(row)) {
        NiErrLine(MOD, __LINE__, "NiIConnect: invalid handle (%d)", NiHdl(row));
        return NIEINVAL;
    }
    NI_RC rc;
    switch (row->state) {
    case NI_INITIAL:
        if (addr == nullptr) {
            NiErr(MOD, __LINE__, NIEINVAL, "", "NiIConnect: hostadr == NULL");
            return NIEINVAL;
        }
        rc = NiLowLevCon(row, addr, service, timeout);
        break;
    case NI_CONN_WAIT:
        rc = NiLowLevCon(row, nullptr, 0, timeout);
        break;
    case NI_CONNECTED:
        NI_TRC(2, "NiIConnect called in state NICONNECTED\n");
        return 0;
    case NI_LISTEN:
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiIConnect called on listening handle");
        return NIEINTERN;
    default:
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiIConnect: internal state error");
        return NIEINTERN;
    }
    if (rc == 0) {
        NiSetStat(row, NI_CONNECTED);
        return 0;
    }
    // Without pendingAllowed the state stays as it was: a row in NI_INITIAL starts over with a new
    // socket at the next call, while one in NI_CONN_WAIT goes on with its old socket.
    if (rc == NIETIMEOUT && pendingAllowed) {
        NiSetStat(row, NI_CONN_WAIT);
        return NIECONN_PENDING;
    }
    return rc;
}

// ---- accepting ----

NI_RC NiIAccept(NITAB_ENTRY *listener, int timeout)
{
    // The field holds a single row. Accepting over one that was not taken yet would lose that row
    // and its socket.
    if (listener->accepted != nullptr) {
        NiErrLine(MOD, __LINE__, "NiIAccept called with accepted socket");
        return 0;
    }
    int newSock = -1;
    struct sockaddr_in peer;
    bool viaLocal = false;
    // A failed accept sends us back to the wait with what is left of the
    // time-out: a listener that stays ready while every accept fails must
    // not hold the caller for ever.
    NI_WAIT wait;
    NiWaitStart(&wait, timeout);
    for (;;) {
        NI_RC rc = NiIPeek(NiHdl(listener), -1, NiWaitLeft(&wait), 1);
        if (rc != 0)
            return rc;
        memset(&peer, 0, sizeof peer);
        int from = listener->socket;
        viaLocal = false;
        // The wait above does not tell which of the two sockets is ready, so the local one is
        // asked again with a time-out of 0. If both are ready, the local one wins and the TCP
        // connection stays queued for a later call.
        if (listener->local_socket >= 0 && NiIPeek(NI_INVALID_HDL, listener->local_socket, 0, 1) == 0) {
            from = listener->local_socket;
            viaLocal = true;
        }
        if (listener->state == NI_LISTEN) {
            rc = NiPAccept(from, &peer, &newSock);
        } else {
            // A descriptor passed by another process; only a local connection
            // can carry one.
            if ((listener->flags & NI_FL_LOCAL) == 0) {
                NiErr(MOD, __LINE__, NIEINVAL, "NiIAccept: descriptor passing over a TCP connection",
                      "NiIAccept: handle %d is no local connection", NiHdl(listener));
                return NIEINVAL;
            }
            rc = NiPRecvSock(listener->socket, &peer, &newSock);
            if (rc == 0 && newSock >= 0) {
                NI_SOCKADDR own;
                socklen_t len = sizeof own;
                memset(&own, 0, sizeof own);
                // A passed socket can be of either kind, so its own address family decides, not
                // the way it came. One whose address cannot be read counts as local.
                viaLocal = getsockname(newSock, &own.sa, &len) != 0 || own.sa.sa_family != AF_INET;
                if (!viaLocal) {
                    len = sizeof peer;
                    memset(&peer, 0, sizeof peer);
                    getpeername(newSock, (struct sockaddr *)&peer, &len);
                }
            }
        }
        // With a time-out of 5000 of which 3000 is used up, the next round waits at most 2000.
        if (rc == NIETIMEOUT) {
            if (NiWaitSpent(&wait))
                return NIETIMEOUT;
            continue;
        }
        if (rc != 0) {
            NiRecordPassed(MOD, __LINE__, rc, "");
            return rc;
        }
        break;
    }
    if (!viaLocal) {
        NI_SOCKADDR sa;
        memset(&sa, 0, sizeof sa);
        sa.in = peer;
        NiTrcSin(&sa, "NiIAccept: connect from:");
    }
    // An fd_set has room for descriptors 0 to FD_SETSIZE - 1, so a higher one could not be used
    // with select. A negative value means that the step above succeeded without delivering a
    // socket, and there is nothing to close.
    if (newSock < 0 || newSock >= FD_SETSIZE) {
        NiErrLine(MOD, __LINE__, "NiIAccept: socket too large (%d)", newSock);
        if (newSock >= 0)
            nip_sys.close(newSock);
        NiRecord(MOD, __LINE__, NIEINVAL, "NiIAccept: socket too large");
        return NIEINVAL;
    }
    NITAB_ENTRY *row = nullptr;
    NI_RC rc = NiCreateHandle(newSock, &row);
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiIAccept: NiCreateHandle (rc=%d)", rc);
        return rc;
    }
    // The listener holds the new row from here on: closing the listener closes this row too, also
    // when a step below fails.
    listener->accepted = row;
    if (viaLocal) {
        row->addr = NI_ADDR_LOCAL;
        row->serv = 0;
        row->flags |= NI_FL_LOCAL;
    } else {
        memcpy(row->addr.addr, &peer.sin_addr, 4);
        row->serv = peer.sin_port;
        row->flags &= (unsigned char)~NI_FL_LOCAL;
    }
    NI_TRC(2, "NiIAccept: took local port %s\n", local_port_txt(newSock));
    NiSetStat(row, NI_CONNECTED);
    NiStreamDflt(newSock);
    rc = NiIBlockMode(row, false);
    if (rc != 0)
        return rc;
    if (listener->initfn != nullptr)
        return listener->initfn(row);
    return 0;
}

// ---- closing ----

NI_RC NiICloseHandle(NITAB_ENTRY **rowRef)
{
    if (!ni_init_done) {
        NiRecord(MOD, __LINE__, NIEINVAL, "NiICloseHandle: Library not initialised");
        return NIEINVAL;
    }
    NITAB_ENTRY *row = *rowRef;
    if (!NiRowOk(row)) {
        NiErrLine(MOD, __LINE__, "NiICloseHandle: handle or socket invalid (%d-%d)", NiHdl(row), -1);
        return NIEINVAL;
    }
    // An accepted row that was not taken goes with its listener. The field is cleared first, so
    // the listener never points to a row that is already free.
    if (row->accepted != nullptr) {
        NITAB_ENTRY *a = row->accepted;
        row->accepted = nullptr;
        NiICloseHandle(&a);
    }
    if (row->state == NI_CONN_WAIT)
        NI_TRC(2, "NiIClosehandle called while waiting for connection for hdl %d\n", NiHdl(row));
    // This must run while the row is intact, since the memset below wipes hops and bufhdl.
    if (row->hops != nullptr && row->hops->close != nullptr)
        row->hops->close(row->bufhdl);
    if (row->socket == -1) {
        NiErrLine(MOD, __LINE__, "NiICloseHandle: handle or socket invalid (%d-%d)", NiHdl(row), row->socket);
        // A row whose connect failed before it got a socket is still taken
        // back; otherwise every such failure would use up one row for good.
        if (row->state != NI_FREE) {
            int local = row->local_socket;
            memset(row, 0, sizeof *row);
            row->socket = -1;
            row->local_socket = -1;
            row->state = NI_FREE;
            if (local >= 0)
                nip_sys.close(local);
            NiClearMaskCopy();
        }
        return NIEINVAL;
    }
    NI_TRC(2, "NiICloseHandle: shutdown and close nihandle-socket %d-%d\n", NiHdl(row), row->socket);
    // Both descriptors are saved because the memset wipes them. Zero is a valid descriptor, so the
    // fields must then be set to -1, or the free row would seem to own descriptor 0.
    int sock = row->socket;
    int local = row->local_socket;
    memset(row, 0, sizeof *row);
    row->socket = -1;
    row->local_socket = -1;
    row->state = NI_FREE;
    NiClearMaskCopy();
    // The thread's data may still point to this row; a pointer left behind would reach whatever
    // handle gets the row next.
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g != nullptr) {
        if (g->dgRecv == row)
            g->dgRecv = nullptr;
        if (g->dgSend == row)
            g->dgSend = nullptr;
    }
    // Closing a bound Unix socket leaves its file behind, so the path is removed as well. It has
    // to be read from the socket before the close, and only a file that passes the ownership check
    // is unlinked. ENOENT means that it is already gone.
    if (local >= 0) {
        NI_SOCKADDR a;
        socklen_t len = sizeof a;
        memset(&a, 0, sizeof a);
        if (getsockname(local, &a.sa, &len) == 0 && a.sa.sa_family == AF_UNIX && a.un.sun_path[0] != 0 &&
            NiPLocalPathIsOwn(a.un.sun_path) && unlink(a.un.sun_path) != 0 && errno != ENOENT)
            NiSysErrLine(MOD, __LINE__, "NiICloseHandle: remove %s", a.un.sun_path);
        nip_sys.close(local);
    }
    NI_RC rc = NiPCloseSock(sock);
    // The row is already free at this point, even if closing the socket failed; only *rowRef keeps
    // its old value then.
    if (rc != 0) {
        NiErrLine(MOD, __LINE__, "NiICloseHandle: NiPCloseSock");
        return rc;
    }
    *rowRef = nullptr;
    return 0;
}

// Ends one or both directions but keeps row and descriptor, so NiICloseHandle is still needed. A
// direction of 0 stands for reading, 1 for writing and 2 for both; the trace shows 1 as "-w".
NI_RC NiIShutdownHandle(NITAB_ENTRY *row, int direction)
{
    if (row->state == NI_CONN_WAIT)
        NI_TRC(2, "NiIShutdownHandle called while waiting for connection for hdl %d\n", NiHdl(row));
    if (row->socket == -1) {
        NiErrLine(MOD, __LINE__, "NiIShutdownHandle: handle or socket invalid (%d-%d)", NiHdl(row), row->socket);
        return NIEINVAL;
    }
    NI_TRC(2, "NiIShutdownHandle: shutdown %c%c of nihandle-socket: %d-%d\n",
           direction == 0 || direction == 2 ? 'r' : '-', direction == 1 || direction == 2 ? 'w' : '-', NiHdl(row),
           row->socket);
    return NiPShutdownSock(row->socket, direction);
}

NI_RC NiCloseAll(void)
{
    if (!ni_init_done || !ni_tab_initialized)
        return 0;
    for (int i = 0; i < NI_MAX_HDLS; i++) {
        // This also skips accepted rows that a listener earlier in the table has just closed along
        // with itself. A row that fails to close does not stop the loop.
        if (nitab[i].socket != -1) {
            NITAB_ENTRY *r = &nitab[i];
            NiICloseHandle(&r);
        }
    }
    return 0;
}
