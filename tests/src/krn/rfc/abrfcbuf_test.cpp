// Buffered input and output through the in-memory driver pair: buffer-sized
// writes, flushes, the direction turns, empty deliveries, the end of a
// conversation, the sticky error state, listen, wait and the output queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rfctest.h"

using memdrv::Endpoint;
using memdrv::Fault;

using RfcBuffered = RfcTest;

static std::string Bytes(size_t n, char base)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(base + i % 23);
    return s;
}

TEST_F(RfcBuffered, LargeWriteGoesAsFullBuffersAndTheFlushSendsTheRestAsLast)
{
    memdrv::Pair p = memdrv::pair();
    std::string data = Bytes(150, 'a');
    ASSERT_EQ(ab_rfcwrite(p.client, data.data(), (unsigned)data.size()), 0);
    auto w = p.c->of(memdrv::WRITE);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].data, data.substr(0, 64));
    EXPECT_EQ(w[0].last, 0);
    EXPECT_EQ(w[1].data, data.substr(64, 64));
    EXPECT_EQ(w[1].last, 0);
    EXPECT_EQ(p.c->count(memdrv::WFLUSH), 0);

    ASSERT_EQ(ab_rfcflush(p.client), 0);
    w = p.c->of(memdrv::WRITE);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2].data, data.substr(128));
    EXPECT_EQ(w[2].length, 22u);
    EXPECT_EQ(w[2].last, 1);
    EXPECT_EQ(p.c->count(memdrv::WFLUSH), 1);

    // The partner reads the same bytes across its own buffer boundaries.
    std::string got(150, 0);
    ASSERT_EQ(ab_rfcread(p.server, got.data(), 150), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(p.s->count(memdrv::READ), 3);
    EXPECT_EQ(cntl(p.client)->stat.snd_cur, 150.0);
    EXPECT_EQ(cntl(p.server)->stat.rcv_cur, 150.0);

    // A write that exactly fills the buffer waits for the flush (the client
    // sent its flags, so the server does not introduce itself again).
    cntl(p.server)->pflags = 0x20B;
    ASSERT_EQ(ab_rfcwrite(p.server, data.data(), 64), 0);
    EXPECT_EQ(p.s->count(memdrv::WRITE), 0);
    ASSERT_EQ(ab_rfcflush(p.server), 0);
    ASSERT_EQ(p.s->of(memdrv::WRITE).size(), 1u);
    EXPECT_EQ(p.s->of(memdrv::WRITE)[0].last, 1);
    EXPECT_EQ(p.s->of(memdrv::WRITE)[0].length, 64u);
}

TEST_F(RfcBuffered, ZeroByteReadOnlyTurnsTheDirection)
{
    memdrv::Pair p = memdrv::pair();
    ab_rfcwrite(p.client, "0123456789", 10);
    EXPECT_NE(cntl(p.client)->stflags & RFC_ST_OUTPUT, 0);
    ASSERT_EQ(ab_rfcread(p.client, nullptr, 0), 0);
    ASSERT_EQ(p.c->of(memdrv::WRITE).size(), 1u);
    EXPECT_EQ(p.c->of(memdrv::WRITE)[0].last, 1);
    EXPECT_EQ(p.c->count(memdrv::WFLUSH), 1);
    EXPECT_EQ(p.c->count(memdrv::READ), 0);
    EXPECT_EQ(cntl(p.client)->stflags & (RFC_ST_OUTPUT | RFC_ST_INPUT), RFC_ST_INPUT);

    // Turning back to writing discards the partner's unread message.
    p.c->push("unread", 1);
    ab_rfcwrite(p.client, "x", 1);
    EXPECT_EQ(p.c->count(memdrv::RFLUSH), 1);
    EXPECT_EQ(p.c->of(memdrv::RFLUSH)[0].data, "unread");
    EXPECT_EQ(cntl(p.client)->stflags & RFC_ST_INPUT, 0);
}

TEST_F(RfcBuffered, EmptyDeliveryIsNoDataOrSyserrorWithAStoredMessage)
{
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    ep->failNext(memdrv::READ, Fault{0, 0, "", true});
    char buf[4];
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_NO_DATA);
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_NO_DATA);
    EXPECT_NE(trace().find("Error RFCIO_ERROR_NO_DATA in abrfcio : "), std::string::npos);
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_PROTOCOL);
    EXPECT_STREQ(rec.message, "No data received");
    EXPECT_EQ(check_handle(h), 1);  // consuming the error released the connection

    h = memdrv::openClient(&ep);
    ab_rfcmsgset_notrc("%s", "partner said goodbye");
    ep->failNext(memdrv::READ, Fault{0, 0, "", true});
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_SYSERROR);
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(rec.message, "partner said goodbye");
}

TEST_F(RfcBuffered, DeallocatedClosesAClientAndAbortsAServer)
{
    for (bool server : {false, true}) {
        Endpoint *ep;
        RFC_CONN_HANDLE h = server ? memdrv::acceptServer(&ep) : memdrv::openClient(&ep);
        ep->failNext(memdrv::READ, Fault{1, RFCIO_ERROR_DEALLOCATED, "", false});
        char buf[4];
        EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_DEALLOCATED);
        EXPECT_EQ(ep->count(memdrv::ABORT), server ? 1 : 0);
        EXPECT_EQ(ep->count(memdrv::CLOSE), server ? 0 : 1);
        if (server) {
            EXPECT_EQ(check_handle(h), 1);  // an abort frees
        } else {
            ASSERT_EQ(check_handle(h), 0);  // the client keeps its handle and its error
            EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_DEALLOCATED);
            EXPECT_EQ(ab_rfcwrite(h, "x", 1), RFCIO_ERROR_DEALLOCATED);
            EXPECT_EQ(ep->count(memdrv::WRITE), 0);
        }
    }
    // A cancel reported by the driver ends the conversation the same way;
    // other driver codes are only returned.
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    ep->failNext(memdrv::READ, Fault{1, RFCIO_ERROR_CANCELLED, "", false});
    char buf[4];
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_CANCELLED);
    EXPECT_EQ(ep->count(memdrv::CLOSE), 1);
    h = memdrv::openClient(&ep);
    ep->failNext(memdrv::READ, Fault{1, RFCIO_ERROR_BUSY, "", false});
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_BUSY);
    EXPECT_EQ(cntl(h)->errstate, 0u);
    EXPECT_EQ(ep->count(memdrv::CLOSE), 0);
    // A failure without a code becomes SYSERROR, recorded.
    ep->failNext(memdrv::READ, Fault{1, 0, "", false});
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_SYSERROR);
}

TEST_F(RfcBuffered, PartnerEndingTheConversationOnTheWriteSideFlushAbortsTheServerOnce)
{
    memdrv::Pair p = memdrv::pair();
    ab_rfcwrite(p.server, "answer", 6);
    p.s->failAlways(memdrv::WFLUSH, Fault{1, RFCIO_ERROR_DEALLOCATED, "", false});
    EXPECT_EQ(ab_rfcflush(p.server), RFCIO_ERROR_DEALLOCATED);
    EXPECT_EQ(p.s->count(memdrv::WFLUSH), 1);
    EXPECT_EQ(p.s->count(memdrv::ABORT), 1);
    EXPECT_EQ(check_handle(p.server), 1);
}

// A connection whose error state is recorded answers with it at once; the
// profile parameter rfc/check_io_error_state=0 sends it to the driver again.
TEST_F(RfcBuffered, StickyErrorStateAndItsProfileSwitch)
{
    for (const char *profile : {(const char *)nullptr, "1", "0", "-1"}) {
        ab_rfcio_free();
        ab_rfcio_init();
        if (profile != nullptr)
            setenv("rfc_check_io_error_state", profile, 1);
        else
            unsetenv("rfc_check_io_error_state");
        memdrv::install(64);
        Endpoint *ep;
        RFC_CONN_HANDLE h = memdrv::openClient(&ep);
        ep->failNext(memdrv::READ, Fault{0, 0, "", true});
        char buf[4];
        ASSERT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_NO_DATA);
        bool sticky = profile == nullptr || strcmp(profile, "1") == 0;
        ep->push("data");
        int rc = ab_rfcread(h, buf, 4);
        if (sticky) {
            EXPECT_EQ(rc, RFCIO_ERROR_NO_DATA) << (profile ? profile : "unset");
            EXPECT_EQ(ep->count(memdrv::READ), 1);
            EXPECT_EQ(ab_rfcflush(h), RFCIO_ERROR_NO_DATA);
            EXPECT_EQ(ab_rfclisten(h), RFCIO_ERROR_NO_DATA);
            EXPECT_EQ(ab_rfcwait(h), RFCIO_ERROR_NO_DATA);
            EXPECT_EQ(ab_rfccancel(h, 0), RFCIO_ERROR_NO_DATA);
        } else {
            EXPECT_EQ(rc, 0) << profile;
            EXPECT_EQ(std::string(buf, 4), "data");
            EXPECT_EQ(ep->count(memdrv::READ), 2);
        }
    }
    unsetenv("rfc_check_io_error_state");
}

TEST_F(RfcBuffered, QueueModeKeepsTheOrderOfTheBytes)
{
    memdrv::Pair p = memdrv::pair();
    std::string a = Bytes(10, 'A'), b = Bytes(150, 'b'), c = Bytes(5, 'C');
    ab_rfcwrite(p.client, a.data(), (unsigned)a.size());  // buffered before the spooling starts
    ab_rfcqueue(p.client, 1);
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_QUEUE, 0);
    ab_rfcwrite(p.client, b.data(), (unsigned)b.size());
    ab_rfcwrite(p.client, c.data(), (unsigned)c.size());
    EXPECT_EQ(p.c->count(memdrv::WRITE), 0);  // nothing reached the driver yet
    ASSERT_NE(cntl(p.client)->queue, nullptr);

    ab_rfcqueue(p.client, 0);
    EXPECT_EQ(cntl(p.client)->ioflags & RFC_IO_QUEUE, 0);
    EXPECT_EQ(cntl(p.client)->queue, nullptr);
    ASSERT_EQ(ab_rfcflush(p.client), 0);
    EXPECT_EQ(p.c->sent, a + b + c);
    auto w = p.c->of(memdrv::WRITE);
    ASSERT_FALSE(w.empty());
    for (size_t i = 0; i + 1 < w.size(); i++)
        EXPECT_EQ(w[i].last, 0);
    EXPECT_EQ(w.back().last, 1);

    // A flush while spooling sends the queue first.
    ab_rfcqueue(p.client, 1);
    ab_rfcwrite(p.client, "tail", 4);
    ASSERT_EQ(ab_rfcflush(p.client), 0);
    EXPECT_EQ(p.c->sent, a + b + c + "tail");

    // A queue that cannot be sent reports the driver's code, not a count.
    ab_rfcqueue(p.client, 1);
    ab_rfcwrite(p.client, b.data(), (unsigned)b.size());
    p.c->failNext(memdrv::WRITE, Fault{1, RFCIO_ERROR_BUSY, "", false});
    EXPECT_EQ(ab_rfcflush(p.client), RFCIO_ERROR_BUSY);
    EXPECT_EQ(cntl(p.client)->queue, nullptr);
}

TEST_F(RfcBuffered, WriteAndFlushFailuresAreRecorded)
{
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    ep->failNext(memdrv::WRITE, Fault{1, RFCIO_ERROR_BUSY, "", false});
    ab_rfcwrite(h, "abc", 3);
    EXPECT_EQ(ab_rfcflush(h), RFCIO_ERROR_BUSY);
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_BUSY);

    h = memdrv::openClient(&ep);
    ep->failNext(memdrv::WRITE, Fault{1, 0, "", false});
    std::string big = Bytes(100, 'q');
    EXPECT_EQ(ab_rfcwrite(h, big.data(), 100), RFCIO_ERROR_SYSERROR);  // the full buffer failed
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_SYSERROR);

    // An earlier error of the thread is not taken for the driver's.
    h = memdrv::openClient(&ep);
    ab_set_error_no_trace(RFCIO_ERROR_BUSY, 1);
    ep->failNext(memdrv::WRITE, Fault{1, 0, "", false});
    ab_rfcwrite(h, "abc", 3);
    EXPECT_EQ(ab_rfcflush(h), RFCIO_ERROR_SYSERROR);

    // Unknown handles.
    EXPECT_EQ(ab_rfcwrite(999, "a", 1), RFCIO_ERROR_NOHANDLE);
    EXPECT_EQ(ab_rfcread(999, nullptr, 0), RFCIO_ERROR_NOHANDLE);
    EXPECT_EQ(ab_rfcflush(0), RFCIO_ERROR_NOHANDLE);
    EXPECT_EQ(ab_rfcreset(999), RFCIO_ERROR_NOHANDLE);
}

TEST_F(RfcBuffered, IdentificationSentFlag)
{
    memdrv::introduced = false;
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);
    ab_rfcwrite(p.client, "call", 4);
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);
    ab_rfcflush(p.client);
    char buf[4];
    ab_rfcread(p.server, buf, 4);
    ab_rfcwrite(p.server, "back", 4);
    ab_rfcflush(p.server);
    ab_rfcread(p.client, buf, 4);

    // A partner of flags 0 gets the identification again with every message.
    ab_rfcwrite(p.client, "next", 4);
    EXPECT_EQ(p.c->count(memdrv::RFLUSH), 1);
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);  // cleared by the flush, set again by the write
    ab_rfcflush(p.client);
    ab_rfcread(p.client, nullptr, 0);
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);
    ab_rfcflush(p.client);  // a read-side flush
    EXPECT_EQ(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);

    // A partner that sent flags keeps it.
    cntl(p.server)->pflags = 0x20B;
    ab_rfcread(p.server, buf, 4);
    ab_rfcflush(p.server);
    EXPECT_NE(cntl(p.server)->ioflags & RFC_IO_IDSENT, 0);
}

TEST_F(RfcBuffered, ResetRereadsOnlyTheLastBufferReceived)
{
    memdrv::Pair p = memdrv::pair();
    ab_rfcwrite(p.client, "FUNCTION_NAME", 13);
    ab_rfcflush(p.client);
    char buf[13];
    ASSERT_EQ(ab_rfcread(p.server, buf, 8), 0);
    EXPECT_EQ(ab_rfcreset(p.server), 0);
    ASSERT_EQ(ab_rfcread(p.server, buf, 13), 0);
    EXPECT_EQ(std::string(buf, 13), "FUNCTION_NAME");

    // After a write nothing moves.
    ab_rfcwrite(p.client, "abc", 3);
    unsigned char *before = cntl(p.client)->pos;
    EXPECT_EQ(ab_rfcreset(p.client), 0);
    EXPECT_EQ(cntl(p.client)->pos, before);
    EXPECT_EQ(cntl(p.client)->free, 61u);
}

TEST_F(RfcBuffered, ReadPointer)
{
    memdrv::Pair p = memdrv::pair();
    ab_rfcwrite(p.client, "0123456789", 10);
    ab_rfcflush(p.client);
    unsigned char *ptr;
    unsigned len;
    ASSERT_EQ(ab_rfcreadptr(p.server, &ptr, 4, &len), 0);
    EXPECT_EQ(std::string((char *)ptr, len), "0123");
    ASSERT_EQ(ab_rfcreadptr(p.server, &ptr, 20, &len), 0);
    EXPECT_EQ(std::string((char *)ptr, len), "456789");
    EXPECT_EQ(p.s->count(memdrv::READ), 1);
}

TEST_F(RfcBuffered, ListenCountsUntilARequestArrives)
{
    abrfc_putenv("RFC_TRACE", "1");
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(ab_rfclisten(p.server), RFCIO_LISTEN_NONE);
    EXPECT_EQ(ab_rfcwaitreq(p.server, 5), RFCIO_LISTEN_NONE);
    EXPECT_EQ(cntl(p.server)->waittime, 5);
    EXPECT_EQ(cntl(p.server)->listencount, 2u);
    ab_rfcwrite(p.client, "request", 7);
    ab_rfcflush(p.client);
    EXPECT_EQ(ab_rfclisten(p.server), 0);
    EXPECT_EQ(cntl(p.server)->listencount, 0u);
    EXPECT_EQ(cntl(p.server)->waittime, 0);
    EXPECT_NE(trace().find("\n>>>> Listen/WaitForRequest (counter = 3)\n"), std::string::npos);
    char buf[7];
    ASSERT_EQ(ab_rfcread(p.server, buf, 7), 0);  // the request's bytes came with the listen
    EXPECT_EQ(std::string(buf, 7), "request");
    EXPECT_EQ(p.s->count(memdrv::READ), 0);

    // The partner gone: the server is aborted.
    p.c->closed = true;
    EXPECT_EQ(ab_rfclisten(p.server), RFCIO_ERROR_DEALLOCATED);
    EXPECT_EQ(p.s->count(memdrv::ABORT), 1);

    // A row without a listen slot.
    RFC_CONN_HANDLE h = memdrv::openClient();
    rfcio_func[memdrv::channel()].listen = nullptr;
    EXPECT_EQ(ab_rfclisten(h), RFCIO_NO_SLOT);
}

TEST_F(RfcBuffered, Waiting)
{
    abrfc_putenv("RFC_TRACE", "1");
    memdrv::Pair p = memdrv::pair();
    ab_rfcwrite(p.client, "sent first", 10);
    EXPECT_EQ(ab_rfcwait(p.client), RFCIO_WAITED);
    EXPECT_EQ(p.c->sent, "sent first");  // the wait turned the direction
    EXPECT_EQ(p.c->count(memdrv::WAIT), 1);
    EXPECT_NE(trace().find(">>> WAIT IGNORED."), std::string::npos);
    p.c->push("x");
    char ch;
    ASSERT_EQ(ab_rfcread(p.client, &ch, 1), 0);  // data read since clears the waiting flag
    EXPECT_EQ(ab_rfcawait(p.client), RFCIO_WAITED);
    EXPECT_EQ(p.c->count(memdrv::AWAIT), 1);
    // A second wait without data in between is refused, and the refusal sticks.
    EXPECT_EQ(ab_rfcwait(p.client), RFCIO_ERROR_ALREADY_WAITING);
    EXPECT_EQ(p.c->count(memdrv::WAIT), 1);
    EXPECT_EQ(ab_rfcread(p.client, &ch, 1), RFCIO_ERROR_ALREADY_WAITING);

    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::acceptServer(&ep);
    ep->failNext(memdrv::WAIT, Fault{1, RFCIO_ERROR_DEALLOCATED, "", false});
    EXPECT_EQ(ab_rfcwait(h), RFCIO_ERROR_DEALLOCATED);
    EXPECT_EQ(ep->count(memdrv::ABORT), 1);
    h = memdrv::openClient();
    ab_drvstate(cntl(h)->area, 6);
    EXPECT_EQ(ab_rfcwait(h), RFCIO_ERROR_SYSERROR);
}
