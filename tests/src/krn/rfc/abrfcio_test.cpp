// Connection handles and control blocks: hand-out arithmetic, exhaustion,
// failed opens, close, free, abort, cancel, the look-ups and the driver
// services.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rfcpy.h"
#include "abrfcerr.h"
#include "rfctest.h"

using memdrv::Endpoint;
using memdrv::Fault;

using RfcHandles = RfcTest;

// Collects the handles of the slots marked RFC_ST_INUSE. A connection that is closed but not yet
// freed still counts, which the failed-open tests rely on.
static std::vector<RFC_CONN_HANDLE> InUse()
{
    std::vector<RFC_CONN_HANDLE> v;
    ab_rfcEnumHandles(
        nullptr, RFC_ST_INUSE, 0,
        [](RFC_CONN_HANDLE h, RFC_CNTL *, void *a, void *) {
            // The callback captures nothing, so the vector travels through the walk's user
            // pointer. It must return 0, because the first non-zero result would end the walk and
            // leave the list short.
            static_cast<std::vector<RFC_CONN_HANDLE> *>(a)->push_back(h);
            return 0;
        },
        &v, nullptr);
    return v;
}

// A handle is block * 32 + slot, and only slots 1 to 30 of a block are handed out. The first 30
// opens therefore give 1 to 30, and the 31st gives 1 * 32 + 1 = 33.
TEST_F(RfcHandles, HandsOutSlotsOneToThirtyThenTheNextBlock)
{
    std::vector<RFC_CONN_HANDLE> got;
    for (int i = 0; i < 31; i++)
        got.push_back(memdrv::openClient());
    EXPECT_EQ(got[0], 1u);
    EXPECT_EQ(got[29], 30u);
    EXPECT_EQ(got[30], 33u);  // slot 0 of block 1 is never used
    for (RFC_CONN_HANDLE h : got) {
        ASSERT_NE(cntl(h), nullptr) << h;
        EXPECT_EQ(cntl(h)->handle, h);
        // The look-up works both ways: the handle leads to the control block, and the driver area
        // inside it leads back to the same handle.
        EXPECT_EQ(ab_rfchandle(cntl(h)->area), h);
    }
    // check_handle answers 1 for a handle that is not allocated and 0 for one that is. 32 would be
    // slot 0 of block 1, and 31 would be slot 31 of block 0.
    EXPECT_EQ(check_handle(0), 1);
    EXPECT_EQ(check_handle(32), 1);
    EXPECT_EQ(check_handle(31), 1);

    // The hint stays on the slot after the last handle while it is free.
    ab_rfcfree(17);
    EXPECT_EQ(check_handle(17), 1);
    // A search from the start of the table would hand out 17 again; going on after 33 gives 34.
    EXPECT_EQ(memdrv::openClient(), 34u);
}

TEST_F(RfcHandles, FullTableFailsWithNomemAndRecoversWhenASlotIsFreed)
{
    // Two blocks of 30 usable slots make 60 handles, 1 to 30 and 33 to 62, so the 61st open has to
    // fail.
    ab_rfcSetBlockLimit(2);
    std::set<RFC_CONN_HANDLE> seen;
    for (int i = 0; i < 60; i++) {
        RFC_CONN_HANDLE h = memdrv::openClient();
        ASSERT_NE(h, 0u) << i;
        // The set drops duplicates, so its size of 60 proves that no handle was given out twice.
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_EQ(memdrv::openClient(), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_NOMEM);
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0);
    EXPECT_EQ(rec.group, RFC_ERROR_RESOURCE);
    EXPECT_EQ(InUse().size(), 60u);  // the failed open left nothing behind

    // The table at its limit still hands out a slot freed since.
    ab_rfcfree(40);
    // 40 is slot 8 of block 1. Taking it fills the table again, so the open after it fails once
    // more.
    EXPECT_EQ(memdrv::openClient(), 40u);
    EXPECT_EQ(memdrv::openClient(), 0u);
    ab_rfcfree(3);
    ab_rfcfree(61);
    // With one slot free in each block, the one in block 0 goes out first, then 61, which is slot
    // 29 of block 1.
    EXPECT_EQ(memdrv::openClient(), 3u);
    EXPECT_EQ(memdrv::openClient(), 61u);
}

TEST_F(RfcHandles, NameOf128CharactersIsTooLongAndAllocatesNothing)
{
    std::string name(128, 'N');
    // The limit holds for the name and for the destination alike: 128 characters are refused
    // before a slot is taken, 127 pass.
    EXPECT_EQ(ab_rfcopen(name.c_str(), 128, 0, nullptr, 0, memdrv::channel(), nullptr, nullptr), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_TOOLONG);
    EXPECT_TRUE(InUse().empty());
    std::string dest(128, 'D');
    EXPECT_EQ(ab_rfcopen("X", 1, 0, dest.c_str(), 128, memdrv::channel(), nullptr, nullptr), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_TOOLONG);
    // Getting handle 1 here shows that the two refused opens used up no slot.
    EXPECT_EQ(ab_rfcopen(name.c_str(), 127, 0, nullptr, 0, memdrv::channel(), nullptr, nullptr), 1u);
}

// A failed open is released in two steps. The open closes the driver side and returns 0 but keeps
// the slot, and ab_rfceinfo2 then copies out the error and frees it. A caller that never fetches
// the error keeps the slot occupied.
TEST_F(RfcHandles, FailedOpenIsReleasedWhenItsErrorIsFetched)
{
    struct Case {
        const char *what;
        Fault fault;
        int group;
        const char *message;
    } cases[] = {
        {"driver with message", {1, RFCIO_ERROR_SYSERROR, "Connect to SAP gateway failed", false}, 102,
         "Connect to SAP gateway failed"},
        {"driver out of resources", {1, RFCIO_ERROR_BUSY, "gateway busy", false}, 110, "gateway busy"},
        {"driver says nothing", {1, 0, "", false}, 102, ""},
    };
    for (const Case &c : cases) {
        ab_rfcmsgclear();
        // Static because the lambda below captures nothing and can only reach objects of static
        // storage. The assignment is separate because a static initialiser would run for the first
        // case only.
        static Fault planned;
        planned = c.fault;
        Endpoint *ep = nullptr;
        RFC_CONN_HANDLE h =
            memdrv::openClient(&ep, nullptr, "FAILING", [](Endpoint &e) { e.failNext(memdrv::OPEN, planned); });
        EXPECT_EQ(h, 0u) << c.what;
        // Closed but still allocated, so the error can be read with its texts.
        ASSERT_EQ(InUse().size(), 1u) << c.what;
        // The caller got 0 instead of a handle, so the half-open connection can only be found by
        // walking the table.
        RFC_CONN_HANDLE half = InUse()[0];
        EXPECT_NE(cntl(half)->ioflags & RFC_IO_CLOSED, 0) << c.what;
        EXPECT_EQ(ep->count(memdrv::CLOSE), 1) << c.what;
        // The name search passes over the closed connection even though its slot is still in use.
        EXPECT_EQ(ab_rfcsearch("FAILING", 7, 0), 0u) << c.what;

        RFC_LAST_ERROR_EX rec;
        EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0) << c.what;
        // The group follows the driver's error code: RFCIO_ERROR_BUSY gives 110, while
        // RFCIO_ERROR_SYSERROR and a driver that sets no code both give 102.
        EXPECT_EQ(rec.group, c.group) << c.what;
        // When the driver gives no text, the message in the record is left unchecked.
        if (c.message[0] != 0) {
            EXPECT_STREQ(rec.message, c.message) << c.what;
        }
        EXPECT_TRUE(InUse().empty()) << c.what;
        EXPECT_EQ(ab_rfceinfo2(&rec, 1), 1) << c.what;  // nothing left to report
    }
}

// Closing and freeing are separate steps. The close calls the driver and gives up the buffer, but
// the control block stays readable until ab_rfcfree, which does not call the driver's close a
// second time.
TEST_F(RfcHandles, SecondCloseDoesNotCallTheDriverAgain)
{
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep);
    ab_rfcwrite(h, "abc", 3);
    ab_rfcclose(h);
    ab_rfcclose(h);
    EXPECT_EQ(ep->count(memdrv::CLOSE), 1);
    EXPECT_EQ(cntl(h)->buf, nullptr);
    EXPECT_EQ(check_handle(h), 0);  // closed, still allocated
    ab_rfcfree(h);
    EXPECT_EQ(ep->count(memdrv::CLOSE), 1);
    EXPECT_EQ(check_handle(h), 1);
    EXPECT_EQ(ep->count(memdrv::ABORT), 0);

    // Nor does an abort after the close: the conversation is gone.
    RFC_CONN_HANDLE k = memdrv::openClient(&ep);
    ab_rfcclose(k);
    // The abort still returns 12 and frees the handle, but it reaches neither the driver's abort
    // nor its close again.
    EXPECT_EQ(ab_rfcabort2(k), 12);
    EXPECT_EQ(ep->count(memdrv::ABORT), 0);
    EXPECT_EQ(ep->count(memdrv::CLOSE), 1);
    EXPECT_EQ(check_handle(k), 1);
}

TEST_F(RfcHandles, CloseAllSparesServerConnections)
{
    memdrv::Pair p = memdrv::pair();
    RFC_CONN_HANDLE other = memdrv::openClient();
    // Handle 0 is never handed out and stands for all connections here. Client connections are
    // closed but stay allocated, so their flags can still be read below.
    ab_rfcclose(0);
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_CLOSED, 0);
    EXPECT_NE(cntl(other)->ioflags & RFC_IO_CLOSED, 0);
    EXPECT_EQ(cntl(p.server)->ioflags & RFC_IO_CLOSED, 0);
    EXPECT_EQ(p.s->count(memdrv::CLOSE), 0);
    EXPECT_EQ(p.c->count(memdrv::CLOSE), 1);
}

// The driver's answer decides the result: -1 and 0 give RFCIO_ERROR_DEALLOCATED, 1 gives
// RFCIO_ERROR_INTERNAL. A server connection whose cancel failed is also aborted at the driver.
TEST_F(RfcHandles, CancelResults)
{
    struct Case {
        int driver;   // the cancel slot's answer
        bool server;
        int rc;
        int aborts;   // driver abort calls
    } cases[] = {
        {-1, false, RFCIO_ERROR_DEALLOCATED, 0},
        {0, false, RFCIO_ERROR_DEALLOCATED, 0},
        {1, false, RFCIO_ERROR_INTERNAL, 0},
        {1, true, RFCIO_ERROR_INTERNAL, 1},
    };
    for (const Case &c : cases) {
        Endpoint *ep;
        RFC_CONN_HANDLE h = c.server ? memdrv::acceptServer(&ep) : memdrv::openClient(&ep);
        ASSERT_NE(h, 0u);
        cntl(h)->pflags = 0x20B;  // no identification items before the pending bytes
        ep->cancelResult = c.driver;
        ab_rfcwrite(h, "pending", 7);
        EXPECT_EQ(ab_rfccancel(h, 2), c.rc) << c.driver;
        // Pending output went first, the mode 2 reached the driver as 0.
        ASSERT_EQ(ep->count(memdrv::CANCEL), 1);
        EXPECT_EQ(ep->of(memdrv::CANCEL)[0].last, 0);
        EXPECT_EQ(ep->of(memdrv::WRITE).size(), 1u);
        EXPECT_EQ(ep->count(memdrv::ABORT), c.aborts);
        // A connection ends at the driver by an abort or by a close, not by both, so one count is
        // 1 exactly when the other is 0.
        EXPECT_EQ(ep->count(memdrv::CLOSE), c.aborts == 0 ? 1 : 0);
        EXPECT_EQ(check_handle(h), 1) << "every cancel ends with the connection freed";
        if (c.rc == RFCIO_ERROR_INTERNAL) {
            EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_INTERNAL);
        }
    }
    // A row without a cancel slot answers 18.
    RFC_CONN_HANDLE h = memdrv::openClient();
    // This has to come after the loop: the emptied slot belongs to the channel's row and not to
    // one connection, so the cancels above would no longer reach the driver.
    rfcio_func[memdrv::channel()].cancel = nullptr;
    EXPECT_EQ(ab_rfccancel(h, 0), RFCIO_NO_SLOT);
    // Unlike the cancels above, this one frees nothing, and the caller still has to close and free
    // the handle.
    EXPECT_EQ(check_handle(h), 0);
}

// Aborting one connection clears the whole table: the named one goes through the driver's abort,
// while its server side and the unrelated third connection are closed and freed.
TEST_F(RfcHandles, AbortLeavesNothingInUse)
{
    memdrv::Pair p = memdrv::pair();
    Endpoint *third;
    memdrv::openClient(&third);
    ab_rfcwrite(p.client, "last words", 10);
    EXPECT_EQ(ab_rfcabort(p.client), 12);
    EXPECT_TRUE(InUse().empty());
    // The aborted connection sent its pending output and was aborted once;
    // the others were closed.
    EXPECT_EQ(p.c->count(memdrv::ABORT), 1);
    EXPECT_EQ(p.c->count(memdrv::CLOSE), 0);
    ASSERT_EQ(p.c->of(memdrv::WRITE).size(), 1u);
    EXPECT_EQ(p.c->of(memdrv::WRITE)[0].data, "last words");
    EXPECT_EQ(p.s->count(memdrv::CLOSE), 1);
    EXPECT_EQ(third->count(memdrv::CLOSE), 1);
    // An unknown handle answers 4 and still leaves nothing open.
    memdrv::openClient();
    EXPECT_EQ(ab_rfcabort(999), RFCIO_ERROR_NOHANDLE);
    EXPECT_TRUE(InUse().empty());
}

// A search needs the full name and the key to match, so neither BETA with key 0 nor the shortened
// ALPH finds anything. A look-up counts connections by destination instead of returning a handle.
TEST_F(RfcHandles, SearchLookupAndFind)
{
    RFC_CONN_HANDLE a = ab_rfcopen("ALPHA", 5, 0, "DEST1", 5, memdrv::channel(), nullptr, nullptr);
    RFC_CONN_HANDLE b = ab_rfcopen("BETA", 4, 7, "DEST1", 5, memdrv::channel(), nullptr, nullptr);
    RFC_CONN_HANDLE c = ab_rfcopen("GAMMA", 5, 0, "DEST2", 5, memdrv::channel(), nullptr, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(ab_rfcsearch("ALPHA", 5, 0), a);
    EXPECT_EQ(ab_rfcsearch("BETA", 4, 0), 0u);  // another key
    EXPECT_EQ(ab_rfcsearch("BETA", 4, 7), b);
    EXPECT_EQ(ab_rfcsearch("ALPH", 4, 0), 0u);
    uint32_t zero = 0;
    // A null key pointer matches any key, so ALPHA and BETA both count. With key 0 only ALPHA is
    // left, and a null destination with key 0 counts ALPHA and GAMMA.
    EXPECT_EQ(ab_rfclookup("DEST1", 5, nullptr), 2);
    EXPECT_EQ(ab_rfclookup("DEST1", 5, &zero), 1);
    EXPECT_EQ(ab_rfclookup(nullptr, 0, &zero), 2);
    EXPECT_EQ(ab_rfcfind(memdrv::channel(), memdrv::of(c)->convid), c);
    EXPECT_EQ(ab_rfcfind(memdrv::channel(), "99999999"), 0u);

    // A broken connection found by a look-up is freed and not counted.
    ab_drvstate(cntl(a)->area, 6);
    // Only BETA is left for DEST1. The look-up itself frees ALPHA, so a handle kept from before
    // may be invalid after someone else's look-up.
    EXPECT_EQ(ab_rfclookup("DEST1", 5, nullptr), 1);
    EXPECT_EQ(check_handle(a), 1);
    ab_drvstate(cntl(c)->area, 6);
    EXPECT_EQ(ab_rfcsearch("GAMMA", 5, 0), 0u);
    EXPECT_EQ(check_handle(c), 1);
    // A closed connection is not found.
    ab_rfcclose(b);
    EXPECT_EQ(ab_rfcsearch("BETA", 4, 7), 0u);
}

TEST_F(RfcHandles, EnumerationMasks)
{
    memdrv::Pair p = memdrv::pair();
    // Queueing sets the 0x200 state on the client alone, which gives the include mask something to
    // tell the two connections apart by.
    ab_rfcqueue(p.client, 1);
    auto collect = [](unsigned include, unsigned exclude) {
        std::vector<RFC_CONN_HANDLE> v;
        ab_rfcEnumHandles(
            nullptr, include, exclude,
            [](RFC_CONN_HANDLE h, RFC_CNTL *, void *a, void *) {
                static_cast<std::vector<RFC_CONN_HANDLE> *>(a)->push_back(h);
                return 0;
            },
            &v, nullptr);
        return v;
    };
    EXPECT_EQ(collect(0x100, 0), (std::vector<RFC_CONN_HANDLE>{p.client, p.server}));
    EXPECT_EQ(collect(0x200, 0), (std::vector<RFC_CONN_HANDLE>{p.client}));
    EXPECT_EQ(collect(RFC_ST_SERVER, 0), (std::vector<RFC_CONN_HANDLE>{p.server}));
    EXPECT_EQ(collect(0x100, RFC_ST_SERVER), (std::vector<RFC_CONN_HANDLE>{p.client}));
    // The first non-zero callback result ends the walk.
    int r = ab_rfcEnumHandles(
        nullptr, 0x100, 0, [](RFC_CONN_HANDLE h, RFC_CNTL *, void *, void *) { return (int)h * 10; }, nullptr,
        nullptr);
    // The client comes first in the walk and its result is not zero, so the server is not visited
    // and the client's value is returned unchanged.
    EXPECT_EQ(r, (int)p.client * 10);
}

// The option fields are filled by memcpy without a terminating zero, while the control block holds
// terminated strings.
TEST_F(RfcHandles, OptionRecordFillsTheControlBlock)
{
    RFCIO_OPTIONS o = memdrv::options("smith", "secret");
    memcpy(o.host, "apphost rest", 12);
    memcpy(o.proghost, "proghost", 8);
    memcpy(o.client, "800", 3);
    memcpy(o.sysnr, "07", 2);
    o.lang[0] = 'E';
    o.optc[0] = 'X';
    o.optchar[0] = 'Q';
    RFC_CONN_HANDLE h = memdrv::openClient(nullptr, &o);
    RFC_CNTL *c = cntl(h);
    ASSERT_NE(c, nullptr);
    // The host ends at the first blank, so "apphost rest" becomes "apphost".
    EXPECT_STREQ(c->phost, "apphost");
    // User and password were given in lower case and are stored in upper case.
    EXPECT_STREQ(c->user, "SMITH");
    EXPECT_STREQ(c->passwd, "SECRET");
    EXPECT_STREQ(c->client, "800");
    EXPECT_STREQ(c->server, "proghost");
    EXPECT_EQ(c->serverlen, 8u);
    // The two digits "07" are stored as the number 7.
    EXPECT_EQ(c->sysnr, 7);
    EXPECT_EQ(c->lang, 'E');
    EXPECT_EQ(c->optchar, 'Q');
    EXPECT_EQ(c->optflags, RFC_OPT_C | RFC_OPT_SCRAMBLE);
    EXPECT_EQ(std::string(c->codepage, 4), "1100");
    EXPECT_EQ(c->ptype, '3');
    EXPECT_NE(c->stflags & RFC_ST_OPENED, 0);
    EXPECT_STREQ(c->name, "MEMPAIR");
}

// Until the partner's own flags arrive: 3 for a connection to a registered
// program or a "%%RFCSERVER%%" program, 0 for every other client and for
// every accepted connection (a server reads the partner's flags before it
// writes anything).
TEST_F(RfcHandles, PartnerProtocolFlagsBeforeThePartnerSendsItsOwn)
{
    struct Case {
        char type;
        const char *host;
        unsigned mask;
        unsigned flags;
    } cases[] = {
        {'I', "host", ~0u, 0}, {'E', "prog", ~0u, 0}, {'R', "prog", ~0u, 3},
        {'I', "%%RFCSERVER%%", ~0u, 3}, {'R', "prog", ~2u, 1},  // the driver's filter applies
    };
    for (const Case &c : cases) {
        RFCIO_OPTIONS o = memdrv::options();
        o.type[0] = c.type;
        memcpy(o.host, c.host, strlen(c.host));
        // Static for the lambda below, which captures nothing, and set anew for each case.
        static unsigned mask;
        mask = c.mask;
        RFC_CONN_HANDLE h = memdrv::openClient(nullptr, &o, "P", [](Endpoint &e) { e.protoMask = mask; });
        ASSERT_NE(h, 0u);
        // The stored flags are the default with the driver's mask applied: 3 & ~2 = 1 in the last
        // case, while a default of 0 stays 0 under any mask.
        EXPECT_EQ(cntl(h)->pflags, c.flags) << c.type << " " << c.host;
        EXPECT_EQ(cntl(h)->ownflags, 0u);  // operation 3 stores nothing
    }
    RFC_CONN_HANDLE s = memdrv::acceptServer();
    EXPECT_EQ(cntl(s)->pflags, 0u);
    // Operation 0 stores and returns the connection's own flags; operation 1 below records the
    // partner's in rawflags, a separate field.
    EXPECT_EQ(ab_rfcproto(s, 0, 0x20B), 0x20Bu);
    EXPECT_EQ(cntl(s)->ownflags, 0x20Bu);
    ab_rfcproto(s, 1, 0x0207);
    EXPECT_EQ(cntl(s)->rawflags, 0x207u);
}

TEST_F(RfcHandles, AcceptedConnection)
{
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::acceptServer(&ep);
    RFC_CNTL *c = cntl(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->name, c->namelen), "< accepted >");
    EXPECT_EQ(c->stflags & (RFC_ST_SERVER | RFC_ST_INPUT), RFC_ST_SERVER | RFC_ST_INPUT);
    EXPECT_EQ(std::string(c->convid, 8), std::string(ep->convid, 8));
    EXPECT_EQ(c->bufsize, 64u);

    // A failed accept keeps the handle until its error is fetched.
    RFC_CONN_HANDLE bad = memdrv::acceptServer(
        nullptr, [](Endpoint &e) { e.failNext(memdrv::ACCEPT, Fault{1, RFCIO_ERROR_SYSERROR, "no registration"}); });
    EXPECT_EQ(bad, 0u);
    RFC_LAST_ERROR_EX rec;
    size_t before = 0;
    ab_rfcEnumHandles(
        nullptr, RFC_ST_INUSE, 0, [](RFC_CONN_HANDLE, RFC_CNTL *, void *a, void *) { ++*(size_t *)a; return 0; },
        &before, nullptr);
    // The good connection and the failed one are both in use until the error is fetched. Fetching
    // it frees only the failed one, so the count drops to 1 and h stays valid.
    EXPECT_EQ(before, 2u);
    ab_rfceinfo2(&rec, 1);
    EXPECT_STREQ(rec.message, "no registration");
    EXPECT_EQ(check_handle(h), 0);
    size_t after = 0;
    ab_rfcEnumHandles(
        nullptr, RFC_ST_INUSE, 0, [](RFC_CONN_HANDLE, RFC_CNTL *, void *a, void *) { ++*(size_t *)a; return 0; },
        &after, nullptr);
    EXPECT_EQ(after, 1u);

    // A row without driver.
    EXPECT_EQ(ab_rfcaccept(5, nullptr, 0), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_ILL_TYPE);
    EXPECT_EQ(ab_rfcopen("X", 1, 0, nullptr, 0, 99, nullptr, nullptr), 0u);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_ILL_TYPE);
}

TEST_F(RfcHandles, DriverServices)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    RFC_CNTL *c = cntl(h);
    void *area = ab_drvhandle(h);
    ASSERT_EQ(area, c->area);
    EXPECT_EQ(ab_rfchandle(area), h);
    EXPECT_EQ(ab_rfchandle(c->name), 0u);  // not a driver area

    EXPECT_EQ(ab_drvfill(area, "RFC000", 6), 0);
    // The buffer has 64 bytes, and 6 are taken, so 58 are left. That is why the 59 bytes on the
    // next line are refused.
    EXPECT_EQ(c->free, 58u);
    EXPECT_EQ(ab_drvfill(area, std::string(59, 'x').data(), 59), 1);
    // The new buffer starts empty: all 128 bytes are free, and the 6 filled before no longer
    // count.
    EXPECT_EQ(ab_drvalbuf(area, 128), 0);
    EXPECT_EQ(c->bufsize, 128u);
    EXPECT_EQ(c->free, 128u);
    EXPECT_EQ(c->pos, c->buf);

    struct Op {
        int op;
        uint8_t RFC_CNTL::*field;
        uint8_t bit;
    } ops[] = {{0, &RFC_CNTL::optflags, RFC_OPT_TRACE},
               {1, &RFC_CNTL::optflags, RFC_OPT_R3},
               {6, &RFC_CNTL::ioflags, RFC_IO_BROKEN},
               {7, &RFC_CNTL::exflags, RFC_EX_COLINFO}};
    for (const Op &o : ops) {
        // The bit has to be clear first, otherwise finding it set afterwards would not show that
        // the operation did it.
        EXPECT_EQ(c->*o.field & o.bit, 0) << o.op;
        EXPECT_EQ(ab_drvstate(area, o.op), 0);
        EXPECT_EQ(c->*o.field & o.bit, o.bit) << o.op;
    }
    // Operation 3 clears a flag instead of setting one, so the flag is set by hand first.
    c->ioflags |= RFC_IO_IDSENT;
    ab_drvstate(area, 3);
    EXPECT_EQ(c->ioflags & RFC_IO_IDSENT, 0);
    ab_drvstate(area, 5);
    EXPECT_EQ(c->stat.sw & RFC_STAT_OFF, RFC_STAT_OFF);
    int on = 0;
    EXPECT_EQ(RfcIsColumnInfoOn(h, &on), 0);
    // This depends on operation 7 in the loop above, which set RFC_EX_COLINFO.
    EXPECT_EQ(on, 1);
    EXPECT_NE(RfcIsColumnInfoOn(999, &on), 0);
    EXPECT_EQ(ab_drvtrace(area), 1);
    char unknown[RFC_DRIVER_AREA] = {};
    EXPECT_EQ(ab_drvstate(unknown, 0), 1);
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_NOHANDLE);

    // Skipping over received bytes.
    memcpy(c->buf, "0123456789", 10);
    c->pos = c->buf;
    // Stands in for a receive: ten unread bytes from the start of the buffer. Skipping 4 returns
    // the old position and leaves 6, so skipping 7 more is refused.
    c->unread = 10;
    unsigned char *p = nullptr;
    EXPECT_EQ(ab_drvskip(area, &p, 4), 0);
    EXPECT_EQ(p, c->buf);
    EXPECT_EQ(c->unread, 6u);
    EXPECT_EQ(ab_drvskip(area, &p, 7), 1);

    char text[80];
    char out[12];
    // Filled with x so that the twelve zeros checked below can only come from ab_rfcinfo.
    memset(out, 'x', sizeof out);
    ab_rfcinfo(h, text, sizeof text, out);
    EXPECT_EQ(std::string(text), "TST/" + std::string(memdrv::of(h)->convid, 8));
    EXPECT_EQ(std::string(out, 12), std::string(12, '\0'));

    void *d1 = ab_RfcGetDataBuffer(h, 10);
    ASSERT_NE(d1, nullptr);
    // Asking for 10 bytes allocates 1024, so the later request for 1000 gets the same buffer. 5000
    // does not fit and the buffer grows to exactly that size; d1 is not used after this.
    EXPECT_EQ(c->databufsize, 1024u);
    EXPECT_EQ(ab_RfcGetDataBuffer(h, 1000), d1);
    EXPECT_NE(ab_RfcGetDataBuffer(h, 5000), nullptr);
    EXPECT_EQ(c->databufsize, 5000u);
    EXPECT_EQ(ab_RfcGetDataBuffer(h, 0), nullptr);
    EXPECT_EQ(ab_RfcGetDataBuffer(999, 10), nullptr);

    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(ab_rfc_ioctl(h, 1, 0, 0, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    EXPECT_EQ(ab_rfc_ioctl(999, 1, 0, 0, 0, nullptr), RFCIO_ERROR_NOHANDLE);
}

TEST_F(RfcHandles, CleanUpByPartnerType)
{
    RFC_CONN_HANDLE e = memdrv::openClient();
    cntl(e)->ptype = 'E';
    EXPECT_EQ(RfcCleanUp(e), 0);
    EXPECT_EQ(check_handle(e), 1);  // closed and freed

    // An R/3 partner of release 4 or later is asked to reset its context
    // (SYSTEM_RESET_RFC_SERVER, read back by the item codec). Its answer
    // means the next message introduces the connection again; without an
    // answer the clean-up fails and nothing changes.
    memdrv::Pair p = memdrv::pair();
    memcpy(cntl(p.client)->prel, "46D ", 4);
    cntl(p.client)->ioflags |= RFC_IO_IDSENT;
    const std::string header("\x01\x01\x00\x08\x01\x01\x01\x01\x01\x01\x00\x00\x01\x01", 14);
    // The answer has to be queued before the call, because RfcCleanUp sends its request and reads
    // the reply before it returns.
    p.c->push(header + std::string("\x05\x00\x00\x00\x05\x00\xff\xff\x00\x00\xff\xff", 12));
    EXPECT_EQ(RfcCleanUp(p.client), RFC_OK);
    EXPECT_EQ(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);
    bool asked = false;
    // Decodes what the client sent and looks for the item that carries the function name; the
    // position among the other items does not matter.
    for (const rfcpy::Item &i : rfcpy::items(p.c->sent))
        asked = asked || (i.id == 0x0102 && i.data == "SYSTEM_RESET_RFC_SERVER");
    EXPECT_TRUE(asked);
    // No answer is queued for this connection, so the reset fails and the flag set below must
    // survive.
    RFC_CONN_HANDLE r = memdrv::openClient();
    memcpy(cntl(r)->prel, "46D ", 4);
    cntl(r)->ioflags |= RFC_IO_IDSENT;
    EXPECT_EQ(RfcCleanUp(r), RFC_SYS_EXCEPTION);
    EXPECT_NE(cntl(r)->ioflags & RFC_IO_IDSENT, 0);

    // Release 3 or below closes through the public clean-up.
    memcpy(cntl(r)->prel, "31I ", 4);
    EXPECT_EQ(RfcCleanupContext(r), RFC_CLOSED);
    EXPECT_EQ(check_handle(r), 1);
    // The first call freed the handle, so a second clean-up reports it as invalid rather than
    // closed.
    EXPECT_EQ(RfcCleanupContext(r), RFC_INVALID_HANDLE);
    RFC_CONN_HANDLE b = memdrv::openClient();
    // Operation 6 marks the connection as broken. The public clean-up then reports RFC_CLOSED and
    // frees the handle.
    ab_drvstate(cntl(b)->area, 6);
    EXPECT_EQ(RfcCleanupContext(b), RFC_CLOSED);
    EXPECT_EQ(check_handle(b), 1);
}

TEST_F(RfcHandles, DebugLine)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    // ab_drfc counts from 0 while handles start at 1, hence the minus one. Index 5 below is handle
    // 6, which is unused and prints only its number.
    std::string line = ab_drfc((int)h - 1);
    // rfind with position 0 tests for a prefix, so whatever follows the last slash is left open.
    EXPECT_EQ(line.rfind(" 1 MEMPAIR          TST  1    64 00/BIG/IE3/", 0), 0u) << line;
    EXPECT_STREQ(ab_drfc(5), " 6");
    ab_rfcclose(h);
    // The connection is closed but not freed, so its slot still has a state to print.
    EXPECT_NE(std::string(ab_drfc((int)h - 1)).find("closed"), std::string::npos);
}
