// The public functions of the network interface: handle checks, dispatch to
// the buffered layer for buffered handles, and thin wrappers over the
// internal units.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "nixxi.h"

// Callers pass handle numbers and host-order ports, and these functions turn them into table rows
// and network-order ports before calling the internal units. Connects and accepts go through one
// shared routine each, with flags choosing the variant. On an open handle, NiCheckHdl must yield a
// row before anything else is done with it. Message reads, writes and peeks then prefer the row's
// hops callbacks, while the Raw functions go straight to the internal I/O calls. Output counts and
// handles are mostly preset, so an early error return leaves a defined value.
#define MOD NI_MOD_PUB

// ---- listening and connecting ----

static unsigned short listen_port(unsigned short hostOrder)
{
    // 0xFFFF passes through as a marker value; its two bytes are equal, so it reads the same in
    // either byte order. Any other port is swapped where needed: 3200 (0x0C80) becomes 0x800C on a
    // little-endian host.
    return hostOrder == 0xFFFF ? (unsigned short)0xFFFF : htons(hostOrder);
}

NI_RC NiListen(const char *service, NI_HDL *hdl)
{
    // The handle is invalidated before the service lookup, so a failed lookup cannot leave the
    // caller holding an old number.
    if (hdl == nullptr)
        return NIEINVAL;
    *hdl = NI_INVALID_HDL;
    unsigned short port = 0;
    NI_RC rc = NiIServToNo(service, &port);
    if (rc != 0)
        return rc;
    // The port from NiIServToNo is already in network order, so it must not go through htons or
    // listen_port again.
    return NiIListen(&port, nullptr, hdl, nullptr);
}

// The service argument works both ways and is in host order on both sides. It is rewritten from
// the port NiIListen leaves behind, and only on success; after a failure it still holds the
// requested value.
NI_RC Ni3Listen(unsigned short *service, const NI_HOSTADR *local, NI_HDL *hdl)
{
    if (service == nullptr || hdl == nullptr)
        return NIEINVAL;
    *hdl = NI_INVALID_HDL;
    unsigned short port = listen_port(*service);
    NI_RC rc = NiIListen(&port, local, hdl, nullptr);
    if (rc == 0)
        *service = ntohs(port);
    return rc;
}

NI_RC Ni2Listen(unsigned short *service, NI_HDL *hdl) { return Ni3Listen(service, nullptr, hdl); }

NI_RC NiConnect(const char *host, const char *service, int timeout, NI_HDL *hdl)
{
    // Of the two flags, the one before hdl selects the raw variant and the last one the buffered
    // variant. The six connect functions differ only in these flags and in naming the target by
    // strings or by address.
    return NiBufIConnect(host, service, nullptr, 0, timeout, false, hdl, false);
}

NI_RC Ni2Connect(const NI_HOSTADR *addr, unsigned short service, int timeout, NI_HDL *hdl)
{
    // With an address given, host and service stay null and the port travels separately, converted
    // to network order here.
    return NiBufIConnect(nullptr, nullptr, addr, htons(service), timeout, false, hdl, false);
}

NI_RC NiRawConnect(const char *host, const char *service, int timeout, NI_HDL *hdl)
{
    return NiBufIConnect(host, service, nullptr, 0, timeout, true, hdl, false);
}

NI_RC NiBufConnect(const char *host, const char *service, int timeout, NI_HDL *hdl)
{
    return NiBufIConnect(host, service, nullptr, 0, timeout, false, hdl, true);
}

NI_RC NiBuf2Connect(const NI_HOSTADR *addr, unsigned short service, int timeout, NI_HDL *hdl)
{
    return NiBufIConnect(nullptr, nullptr, addr, htons(service), timeout, false, hdl, true);
}

NI_RC NiBufRawConnect(const char *host, const char *service, int timeout, NI_HDL *hdl)
{
    return NiBufIConnect(host, service, nullptr, 0, timeout, true, hdl, true);
}

NI_RC NiAccept(NI_HDL listener, int timeout, NI_HDL *hdl, NI_HOSTADR *peer)
{
    return NiBufIAccept(listener, timeout, hdl, peer);
}

// ---- reading, writing, waiting ----

NI_RC NiPeek(NI_HDL hdl, int timeout)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiPeek");
    if (row == nullptr)
        return NIEINVAL;
    // A row can have hops without a check entry, so both pointers are tested. The callback gets
    // the row's bufhdl, not the public handle. The final 1 asks for readability; NiWriteOK passes
    // 2 for writability.
    if (row->hops != nullptr && row->hops->check != nullptr)
        return row->hops->check(row->bufhdl, timeout, nullptr, 1);
    return NiIPeek(hdl, -1, timeout, 1);
}

NI_RC NiWriteOK(NI_HDL hdl, int timeout)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiWriteOK");
    if (row == nullptr)
        return NIEINVAL;
    if (row->hops != nullptr && row->hops->check != nullptr)
        return row->hops->check(row->bufhdl, timeout, nullptr, 2);
    return NiIPeek(hdl, -1, timeout, 2);
}

NI_RC NiWrite(NI_HDL hdl, const void *data, int length, int timeout, int *sent)
{
    int dummy = 0;
    // Pointing sent at a local lets the code below store the count without further null tests, and
    // zeroing it first means the error returns below report 0 bytes.
    if (sent == nullptr)
        sent = &dummy;
    *sent = 0;
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiWrite");
    if (row == nullptr)
        return NIEINVAL;
    // A null buffer is refused only for a positive length, so a zero-length write with null data
    // is still passed on.
    if (length > 0 && data == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiWrite: buffer == NULL (hdl %d)", hdl);
        return NIEINVAL;
    }
    if (row->hops != nullptr && row->hops->write != nullptr)
        return row->hops->write(row->bufhdl, data, length, timeout, sent);
    return NiIWrite(row, data, length, timeout, NI_MESG_IO, sent);
}

NI_RC NiRead(NI_HDL hdl, void *buffer, int size, int timeout, int *received)
{
    int dummy = 0;
    if (received == nullptr)
        received = &dummy;
    *received = 0;
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiRead");
    if (row == nullptr)
        return NIEINVAL;
    if (size > 0 && buffer == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiRead: buffer == NULL (hdl %d)", hdl);
        return NIEINVAL;
    }
    // The hops read returns directly, so NiProcMsg below runs only for messages read through
    // NiIRead.
    if (row->hops != nullptr && row->hops->read != nullptr)
        return row->hops->read(row->bufhdl, buffer, size, timeout, received);
    NI_RC rc = NiIRead(row, buffer, size, timeout, NI_MESG_IO, received);
    if (rc != 0)
        return rc;
    // NiProcMsg gets the received count by pointer and may adjust it, so the count is final only
    // after this call.
    rc = NiProcMsg(row, buffer, received);
    // A consumed control packet tells the caller to read again.
    return rc == NIEOPCODE ? NIEPING : rc;
}

NI_RC NiRawWrite(NI_HDL hdl, const void *data, int length, int timeout, int *sent)
{
    int dummy = 0;
    if (sent == nullptr)
        sent = &dummy;
    *sent = 0;
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiRawWrite");
    if (row == nullptr)
        return NIEINVAL;
    // NI_RAW_IO replaces the NI_MESG_IO used by NiWrite, and hops is not consulted even if the row
    // has it.
    return NiIWrite(row, data, length, timeout, NI_RAW_IO, sent);
}

NI_RC NiRawRead(NI_HDL hdl, void *buffer, int size, int timeout, int *received)
{
    int dummy = 0;
    if (received == nullptr)
        received = &dummy;
    *received = 0;
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiRawRead");
    if (row == nullptr)
        return NIEINVAL;
    return NiIRead(row, buffer, size, timeout, NI_RAW_IO, received);
}

NI_RC NiRawPeek(NI_HDL hdl, int timeout)
{
    if (NiCheckHdl(hdl, "NiRawPeek") == nullptr)
        return NIEINVAL;
    // Unlike NiPeek, this asks NiIPeek directly and ignores any hops check on the row.
    return NiIPeek(hdl, -1, timeout, 1);
}

NI_RC NiRawWriteOK(NI_HDL hdl, int timeout)
{
    if (NiCheckHdl(hdl, "NiRawWriteOK") == nullptr)
        return NIEINVAL;
    return NiIPeek(hdl, -1, timeout, 2);
}

// ---- checks ----

NI_RC NiCheck(NI_HDL hdl, int timeout)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiCheck");
    return row == nullptr ? NIEINVAL : NiICheck(row, timeout, false);
}

NI_RC NiCheck1(NI_HDL hdl, int timeout)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiCheck1");
    // Differs from NiCheck only in the last flag given to NiICheck.
    return row == nullptr ? NIEINVAL : NiICheck(row, timeout, true);
}

NI_RC NiCheck2(NI_HDL hdl, int timeout, int *pending)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiCheck2");
    return row == nullptr ? NIEINVAL : NiICheck2(row, timeout, pending);
}

NI_RC NiCheck2Cancel(NI_HDL hdl)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiCheck2Cancel");
    return row == nullptr ? NIEINVAL : NiICheck2Cancel(row);
}

NI_RC NiGetRawSocket(NI_HDL hdl, int *sock)
{
    // The output becomes -1 before the handle is checked, so a bad handle never leaves an old
    // descriptor behind.
    if (sock != nullptr)
        *sock = -1;
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiGetRawSocket");
    if (row == nullptr || sock == nullptr)
        return NIEINVAL;
    return NiIGetRawSocket(row, sock);
}

// ---- closing ----

NI_RC NiCloseHandle(NI_HDL hdl)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiCloseHandle");
    if (row == nullptr)
        return NIEINVAL;
    // NiICloseHandle receives the address of the local row pointer. The handle itself came in by
    // value, so the caller's variable keeps its old number after closing.
    return NiICloseHandle(&row);
}

NI_RC NiShutdownHandle(NI_HDL hdl, int direction)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiShutdownHandle");
    if (row == nullptr)
        return NIEINVAL;
    // Only 0, 1 and 2 reach NiIShutdownHandle; the range is checked after the handle, so a bad
    // handle is reported first.
    if (direction < 0 || direction > 2) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiShutdownHandle: Illegal direction: %d", direction);
        return NIEINVAL;
    }
    return NiIShutdownHandle(row, direction);
}

int NiReadPending(NI_HDL hdl)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiReadPending");
    // The result is a plain int, not a return code: 0 also covers an invalid handle. The 1 selects
    // the read side, as 2 does the write side in NiWritePending.
    return row == nullptr ? 0 : NiIPending(row, 1, false);
}

int NiWritePending(NI_HDL hdl)
{
    NITAB_ENTRY *row = NiCheckHdl(hdl, "NiWritePending");
    return row == nullptr ? 0 : NiIPending(row, 2, false);
}

// ---- names ----

NI_RC NiHostToAddr(const char *host, NI_HOSTADR *addr) { return NiIHostToAddr(host, addr); }

const char *NiAddrToHost(const NI_HOSTADR *addr) { return NiIAddrToHost(addr, nullptr, 0); }

const char *NiAddrToHostCanon(const NI_HOSTADR *addr) { return NiIAddrToHost(addr, nullptr, 2); }

NI_RC NiServToNo(const char *service, unsigned short *port)
{
    if (port == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiServToNo: servno == nullptr");
        return NIEINVAL;
    }
    unsigned short p = 0;
    NI_RC rc = NiIServToNo(service, &p);
    // The caller's port is written in host order and only on success, so a failed lookup leaves it
    // untouched.
    if (rc == 0)
        *port = ntohs(p);
    return rc;
}

const char *NiNoToServ(unsigned short port) { return NiINoToServ(htons(port), false); }

NI_RC NiMyHostName(char *buffer, int size) { return NiIMyHostName(buffer, size); }

NI_RC NiMyAddrVerify(const char *host, NI_HOSTADR *addr) { return NiIMyAdrVerify(host, addr, true); }

NI_RC NiMyAddrCheck(const char *host, NI_HOSTADR *addr) { return NiIMyAdrVerify(host, addr, false); }

NI_RC NiGetHostAddrList(NI_HOSTADR *addrs, int capacity, int *count)
{
    if (count == nullptr)
        return NIEINVAL;
    return NiPGetHostAddrList(addrs, capacity, count);
}

void NiGetSapDllRelease(char *buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return;
    // snprintf truncates and always terminates: a size of 3 yields "46", and a size of 1 yields an
    // empty string.
    snprintf(buffer, (size_t)size, "%s", "46D");
}

void NiWait(int milliseconds)
{
    NI_TRC(2, "NiWait: sleep (%d msecs) ...\n", milliseconds);
    NI_RC rc = NiISelect(nullptr, nullptr, nullptr, milliseconds);
    // With no sets to watch, running into the timeout is the expected end of the sleep, so any
    // other code is logged. The caller is not told, since nothing is returned.
    if (rc != NIETIMEOUT)
        NiErrLine(MOD, __LINE__, "NiWait: NiISelect (rc=%d)", rc);
}

// ---- datagrams ----

NI_RC NiDgBind(const char *service, unsigned short *bound)
{
    // Without a service name, 0xFFFF goes to NiIDgBind as the port request. The same variable is
    // read back afterwards for bound, in host order.
    unsigned short port = 0xFFFF;
    if (service != nullptr) {
        NI_RC rc = NiIServToNo(service, &port);
        if (rc != 0)
            return rc;
    }
    NI_RC rc = NiIDgBind(&port);
    if (rc == 0 && bound != nullptr)
        *bound = ntohs(port);
    return rc;
}

NI_RC NiDgReceive(void **data, int *length, int timeout)
{
    if (data == nullptr || length == nullptr)
        return NIEINVAL;
    return NiIDgReceive(data, length, timeout);
}

NI_RC NiDg2Send(const void *data, int length, const NI_HOSTADR *addr, const char *service, unsigned short servno)
{
    if (addr == nullptr)
        return NIEINVAL;
    // The number is only the fallback: a non-null service name overwrites it, and a failed lookup
    // ends the call instead of falling back to servno.
    unsigned short port = htons(servno);
    if (service != nullptr) {
        NI_RC rc = NiIServToNo(service, &port);
        if (rc != 0)
            return rc;
    }
    return NiIDgSend(data, length, addr, port);
}

NI_RC NiDgSend(const void *data, int length, const char *host, const char *service, unsigned short servno)
{
    NI_HOSTADR addr;
    // The host is resolved before the service, so when both are bad the caller sees the host
    // error.
    NI_RC rc = NiIHostToAddr(host, &addr);
    if (rc != 0)
        return rc;
    return NiDg2Send(data, length, &addr, service, servno);
}
