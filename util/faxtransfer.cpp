// Data connections and transfers of the fax-server client: plain and
// zlib-compressed uploads, downloads read through the event loop, and the
// abort of a running transfer.
//
// Rule kept on every path: once the server has given a preliminary (1xx)
// reply to a transfer command, it owes a final reply, and that reply is read
// before the operation returns, so the next command never gets the transfer's
// reply instead of its own.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "dispatcher.h"
#include "ioblocker.h"
#include "faxclient.h"
#include "transport.h"

// Pieces a file is read in when it cannot be mapped, and the compressor's
// output buffer.
static size_t const uploadPiece = 32768;
// Blocks of a download.
static size_t const downloadBlock = 16384;

bool FaxClient::initDataConn(fxStr& emsg)
{
    closeDataConn();
    if (transport == nullptr)
        return true;
    if (!transport->initDataConn(emsg)) {
        if (emsg.length() == 0)
            emsg = "Unable to initialize data connection to server";
        return false;
    }
    return true;
}

bool FaxClient::openDataConn(fxStr& emsg)
{
    if (transport == nullptr)
        return true;
    if (!transport->openDataConn(emsg)) {
        if (emsg.length() == 0)
            emsg = "Unable to open data connection to server";
        return false;
    }
    return true;
}

void FaxClient::closeDataConn()
{
    if (fdData < 0)
        return;
    if (fdData == recvFd) {
        // A download waits on this descriptor in the event loop: take it out
        // of the loop before the number can be handed out again.
        Dispatcher::instance().unlink(fdData);
        recvFd = -1;
    }
    if (transport != nullptr)
        transport->closeDataConn(fdData);
    else
        close(fdData);
    fdData = -1;
    dataGeneration++;
}

bool FaxClient::abortDataConn(fxStr& emsg)
{
    if (fdData < 0 || transport == nullptr)
        return true;
    if (!transport->abortCmd(emsg)) {
        if (emsg.length() == 0)
            emsg = "Unable to abort data connection to server";
        return false;
    }
    // An abort gets replies of its own.
    xferPending = false;
    xferCode = 0;
    int first = getReply(false);
    int second = first != 0 && fdIn >= 0 ? getReply(false) : 0;
    // The transfer is over either way; a download waiting for it must not
    // read the transfer's final reply a second time.
    closeDataConn();
    if (first != 4 || second != 2) {
        unexpectedResponse(emsg);
        return false;
    }
    return true;
}

// The final reply owed after a preliminary reply. Its wait is bounded like
// every read of the control connection: a server that owes it and stays
// silent has lost step with us, and the connection is dropped rather than
// letting its late reply answer the next command.
bool FaxClient::readFinalReply()
{
    if (fdIn < 0)
        return false;
    return transferReply() == 2;
}

// The final reply of a download, whether it is still to come or was caught
// while a command ran during the transfer.
int FaxClient::transferReply()
{
    xferPending = false;
    if (xferCode != 0) {
        code = xferCode;
        lastResponse = xferResponse;
        xferCode = 0;
        return code / 100;
    }
    return getReply(false);
}

bool FaxClient::failAfterPrelim(bool prelim)
{
    closeDataConn();
    if (prelim)
        readFinalReply();
    return false;
}

bool FaxClient::sendStore(fxStr const& cmd, bool wantName, fxStr& docName, fxStr& emsg)
{
    int r = command("%s", (char const*) cmd);
    if (r == 1 && code == 150) {
        if (!wantName)
            return true;
        u_int pos = 0;
        return extract(pos, "FILE:", docName, cmd, emsg);
    }
    if (r == 1)
        unexpectedResponse(emsg);
    else
        emsg = lastResponse;
    return false;
}

bool FaxClient::storeTemp(fxStr& docName, fxStr& emsg)
{
    return sendStore("STOT", true, docName, emsg);
}

bool FaxClient::storeUnique(fxStr& docName, fxStr& emsg)
{
    return sendStore("STOU", true, docName, emsg);
}

bool FaxClient::storeFile(fxStr& docName, fxStr& emsg)
{
    return sendStore("STOR " | docName, false, docName, emsg);
}

bool FaxClient::sendRawData(void* buf, int count, fxStr& emsg)
{
    char const* p = static_cast<char const*>(buf);
    while (count > 0) {
        ssize_t n = send(fdData, p, (size_t) count, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fdData, p, (size_t) count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                protocolBotch(emsg, " (server closed connection)");
            else
                protocolBotch(emsg, " (server write error: %s).", strerror(errno));
            return false;
        }
        p += n;
        count -= (int) n;
    }
    return true;
}

// Sends a mapped region in pieces an int can count.
static bool sendRegion(FaxClient& c, char* addr, size_t size, fxStr& emsg)
{
    size_t const most = 1u << 30;
    while (size > 0) {
        size_t n = size < most ? size : most;
        if (!c.sendRawData(addr, (int) n, emsg))
            return false;
        addr += n;
        size -= n;
    }
    return true;
}

// The byte count a transfer reply names ("226 Transfer complete (1234
// bytes)."), or -1 when it names none. The reply code itself is not read.
static long long replyByteCount(fxStr const& reply)
{
    char const* s = reply;
    size_t len = reply.length();
    for (size_t i = 4; i + 5 <= len; i++) {
        if (strncasecmp(s + i, "bytes", 5) != 0)
            continue;
        size_t end = i;
        while (end > 4 && s[end - 1] == ' ')
            end--;
        size_t start = end;
        while (start > 4 && isdigit((unsigned char) s[start - 1]))
            start--;
        if (end == i || start == end || end - start > 18)
            continue;
        long long n = 0;
        for (size_t k = start; k < end; k++)
            n = n * 10 + (s[k] - '0');
        return n;
    }
    return -1;
}

// An upload succeeded when the final reply is a positive completion and, when
// it names the number of bytes the server stored, that number is what was
// sent: the document's size, or for a compressed upload the size on the wire.
// A data connection taken by someone else in the server's place (it is only
// checked by address) leaves the server with nothing, and it says so here.
bool FaxClient::uploadConfirmed(unsigned long long docBytes, unsigned long long wireBytes, fxStr& emsg)
{
    if (getReply(false) != 2)
        return false;           // emsg stays empty: the caller words the failure around the reply
    long long stored = replyByteCount(lastResponse);
    if (stored < 0 || (unsigned long long) stored == docBytes || (unsigned long long) stored == wireBytes)
        return true;
    emsg = fxStr::format("Server stored %lld bytes of %llu sent: %s", stored, docBytes, (char const*) lastResponse);
    return false;
}

bool FaxClient::sendData(int fd, FaxStore store, fxStr& docName, fxStr& emsg)
{
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        protocolBotch(emsg, " (data read: %s).", strerror(errno));
        return false;
    }
    size_t size = (size_t) sb.st_size;
    if (getVerbose())
        traceServer("SEND data, %lu bytes", (unsigned long) size);
    if (!initDataConn(emsg) || !setMode(MODE_S) || !(this->*store)(docName, emsg) || !openDataConn(emsg))
        return failAfterPrelim(code / 100 == 1);
    unsigned long long sent = 0;
    void* addr = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (addr != MAP_FAILED) {
        bool ok = sendRegion(*this, (char*) addr, size, emsg);
        munmap(addr, size);
        if (!ok)
            return failAfterPrelim(true);
        sent = size;
    } else {
        char buf[uploadPiece];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                protocolBotch(emsg, " (data read: %s).", strerror(errno));
                return failAfterPrelim(true);
            }
            if (n == 0)
                break;
            if (!sendRawData(buf, (int) n, emsg))
                return failAfterPrelim(true);
            sent += (unsigned long long) n;
        }
    }
    closeDataConn();
    return uploadConfirmed(sent, sent, emsg);
}

bool FaxClient::sendZData(int fd, FaxStore store, fxStr& docName, fxStr& emsg)
{
    z_stream zstream;
    memset(&zstream, 0, sizeof(zstream));
    if (deflateInit(&zstream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        emsg = fxStr::format("Can not initialize compression library: %s", zstream.msg ? zstream.msg : "?");
        return false;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        protocolBotch(emsg, " (data read: %s)", strerror(errno));
        deflateEnd(&zstream);
        return false;
    }
    size_t size = (size_t) sb.st_size;
    if (getVerbose())
        traceServer("SEND compressed data, %lu bytes", (unsigned long) size);
    unsigned long sent = 0;             // compressed bytes on the wire
    unsigned long long fed = 0;         // document bytes read
    char obuf[uploadPiece];
    char ibuf[uploadPiece];
    void* addr = MAP_FAILED;
    bool ok = false;
    if (!initDataConn(emsg) || !setMode(MODE_Z) || !(this->*store)(docName, emsg) || !openDataConn(emsg)) {
        deflateEnd(&zstream);
        return failAfterPrelim(code / 100 == 1);
    }
    zstream.next_out = (Bytef*) obuf;
    zstream.avail_out = sizeof(obuf);
    // Compress the input and send every full output buffer.
    auto feed = [&](char const* data, size_t len, int flush) -> bool {
        zstream.next_in = (Bytef*) data;
        zstream.avail_in = (uInt) len;
        for (;;) {
            int r = deflate(&zstream, flush);
            if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && zstream.avail_in == 0)) {
                emsg = fxStr::format("zlib compressor error: %s", zstream.msg ? zstream.msg : zError(r));
                return false;
            }
            if (zstream.avail_out == 0 || (flush == Z_FINISH && zstream.avail_out < sizeof(obuf))) {
                size_t n = sizeof(obuf) - zstream.avail_out;
                if (!sendRawData(obuf, (int) n, emsg))
                    return false;
                sent += n;
                zstream.next_out = (Bytef*) obuf;
                zstream.avail_out = sizeof(obuf);
            }
            if (flush == Z_FINISH ? r == Z_STREAM_END : zstream.avail_in == 0 && zstream.avail_out > 0)
                return true;
        }
    };
    if (size > 0)
        addr = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr != MAP_FAILED) {
        ok = true;
        char const* p = (char const*) addr;
        size_t left = size;
        // zlib counts its input in uInt: feed a large mapping in pieces.
        while (ok && left > 0) {
            size_t n = left < (1u << 30) ? left : (1u << 30);
            ok = feed(p, n, Z_NO_FLUSH);
            p += n;
            left -= n;
        }
        fed = size;
    } else {
        ok = true;
        while (ok) {
            ssize_t n = read(fd, ibuf, sizeof(ibuf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                protocolBotch(emsg, " (data read: %s)", strerror(errno));
                ok = false;
                break;
            }
            if (n == 0)
                break;
            ok = feed(ibuf, (size_t) n, Z_NO_FLUSH);
            fed += (unsigned long long) n;
        }
    }
    if (ok)
        ok = feed(nullptr, 0, Z_FINISH);
    if (addr != MAP_FAILED)
        munmap(addr, size);
    deflateEnd(&zstream);
    if (!ok)
        return failAfterPrelim(true);
    if (getVerbose())
        traceServer("SEND %lu bytes transmitted (%.1fx compression)", sent,
            sent != 0 ? (double) size / (double) sent : (double) size);
    closeDataConn();
    return uploadConfirmed(fed, sent, emsg);
}

bool FaxClient::recvData(FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart, char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = recvCommon(false, f, arg, emsg, restart, fmt, ap);
    va_end(ap);
    return ok;
}

bool FaxClient::recvZData(FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart, char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = recvCommon(true, f, arg, emsg, restart, fmt, ap);
    va_end(ap);
    return ok;
}

bool FaxClient::recvCommon(bool compressed, FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart,
    char const* fmt, va_list ap)
{
    z_stream zstream;
    memset(&zstream, 0, sizeof(zstream));
    if (compressed && inflateInit(&zstream) != Z_OK) {
        emsg = fxStr::format("Can not initialize decoder: %s", zstream.msg ? zstream.msg : "?");
        return false;
    }
    auto fail = [&](bool prelim) {
        if (compressed)
            inflateEnd(&zstream);
        return failAfterPrelim(prelim);
    };
    if (!setMode(compressed ? MODE_Z : MODE_S) || !initDataConn(emsg))
        return fail(false);
    if (restart != 0 && command("REST %lu", restart) != 3) {
        if (emsg.length() == 0)
            emsg = lastResponse;
        return fail(code / 100 == 1);
    }
    xferCode = 0;
    if (vcommand(fmt, ap) != 1) {
        if (emsg.length() == 0)
            emsg = lastResponse;
        return fail(false);
    }
    xferPending = true;
    if (!openDataConn(emsg))
        return fail(true);

    char buf[downloadBlock];
    char obuf[downloadBlock];
    if (compressed) {
        zstream.next_out = (Bytef*) obuf;
        zstream.avail_out = sizeof(obuf);
    }
    int fd = fdData;
    unsigned long gen = dataGeneration;
    // The callback hung the client up, aborted the transfer or even called
    // the server again: the descriptor is no longer ours to read, and
    // whoever did it dealt with the transfer's replies.
    auto tornDown = [&](bool more) {
        if (more)
            emsg = "Data connection closed while the transfer was running";
        xferPending = false;
        xferCode = 0;
        return false;
    };
    bool ended = false;         // the compressed stream has reached its end
    for (;;) {
        ssize_t n;
        if (compressed) {
            do
                n = read(fd, buf, sizeof(buf));
            while (n < 0 && errno == EINTR);
        } else {
            // Wait inside the event loop: timers and other handlers run, and
            // may even hang this client up; the generation tells.
            recvFd = fd;
            n = IOBlocker::read(fd, buf, (u_int) sizeof(buf));
            int saved = errno;
            if (recvFd == fd)
                recvFd = -1;
            errno = saved;
            if (gen != dataGeneration) {
                emsg = "Data connection closed while the transfer was waiting";
                xferPending = false;
                xferCode = 0;
                return false;
            }
        }
        if (n == 0) {
            if (compressed) {
                size_t have = sizeof(obuf) - zstream.avail_out;
                bool ok = have == 0 || (*f)(arg, obuf, (int) have, emsg);
                inflateEnd(&zstream);
                if (gen != dataGeneration)
                    return tornDown(ok);
                if (!ok)
                    return failAfterPrelim(true);
            }
            closeDataConn();
            return transferReply() == 2;
        }
        if (n < 0) {
            emsg = fxStr::format("Data Connection: %s", strerror(errno));
            return fail(true);
        }
        if (!compressed) {
            bool more = (*f)(arg, buf, (int) n, emsg);
            if (gen != dataGeneration)
                return tornDown(more);
            if (!more)
                return fail(true);
            continue;
        }
        if (ended)
            continue;
        zstream.next_in = (Bytef*) buf;
        zstream.avail_in = (uInt) n;
        while (zstream.avail_in > 0 && !ended) {
            int r = inflate(&zstream, Z_PARTIAL_FLUSH);
            if (r == Z_STREAM_END)
                ended = true;
            else if (r != Z_OK && r != Z_BUF_ERROR) {
                emsg = fxStr::format("Decoding error: %s", zstream.msg ? zstream.msg : zError(r));
                return fail(true);
            }
            if (zstream.avail_out == 0) {
                bool more = (*f)(arg, obuf, (int) sizeof(obuf), emsg);
                if (gen != dataGeneration) {
                    inflateEnd(&zstream);
                    return tornDown(more);
                }
                if (!more)
                    return fail(true);
                zstream.next_out = (Bytef*) obuf;
                zstream.avail_out = sizeof(obuf);
            } else if (r == Z_BUF_ERROR)
                break;
        }
    }
}
