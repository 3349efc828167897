// Per-thread error state: the message store, the two error records by code
// and mode, the connection an error belongs to, the environment cache and
// the layer without per-thread state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rfctest.h"
#include "rstg.h"

using memdrv::Endpoint;
using memdrv::Fault;

using RfcErrors = RfcTest;

TEST_F(RfcErrors, MessageStoreIsCutToItsSizeAndAppendsOnlyWhileThereIsRoom)
{
    std::string big(700, 'm');
    ab_rfcmsgset_notrc("%s", big.c_str());
    EXPECT_EQ(strlen(ab_rfcmsgget()), (size_t)RFC_MSG_SIZE - 1);
    ab_rfcmsgapp("%s", "more");
    EXPECT_EQ(strlen(ab_rfcmsgget()), (size_t)RFC_MSG_SIZE - 1);

    ab_rfcmsgset_notrc("%s", std::string(505, 'a').c_str());
    ab_rfcmsgapp("%s", "0123456789");
    EXPECT_EQ(std::string(ab_rfcmsgget()), std::string(505, 'a') + "012345");
    ab_rfcmsgset_notrc("%s", std::string(510, 'b').c_str());
    ab_rfcmsgapp("%s", "c");
    EXPECT_EQ(std::string(ab_rfcmsgget()), std::string(510, 'b') + "c");
    ab_rfcmsgapp("%s", "d");  // 511 characters held: no room left
    EXPECT_EQ(strlen(ab_rfcmsgget()), 511u);

    ab_rfcmsgclear();
    EXPECT_STREQ(ab_rfcmsgget(), "");
    ab_rfcmsgset("%s %d", "traced", 7);
    EXPECT_NE(trace().find("======> traced 7\n"), std::string::npos);
}

// Texts from a partner or driver reach the store and the records as text,
// whatever conversion characters they hold.
TEST_F(RfcErrors, PartnerTextIsNeverAFormat)
{
    abrfc_putenv("RFC_TRACE", "1");
    const std::string hostile = "FREE %n%s%x%p %%d";
    static std::string planned;
    planned = hostile;
    Endpoint *ep;
    RFC_CONN_HANDLE h = memdrv::openClient(&ep, nullptr, "MEMPAIR", [](Endpoint &e) {
        e.failNext(memdrv::READ, Fault{1, RFCIO_ERROR_DEALLOCATED, planned, false});
    });
    ep->errorText = hostile;
    char buf[4];
    EXPECT_EQ(ab_rfcread(h, buf, 4), RFCIO_ERROR_DEALLOCATED);
    RFC_LAST_ERROR old;
    EXPECT_EQ(ab_rfceinfo(&old, 0), 0);
    EXPECT_EQ(std::string(old.message), hostile);
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0);
    EXPECT_EQ(std::string(rec.message), hostile);
    std::string t = trace();
    EXPECT_NE(t.find(">>> FREE-Message."), std::string::npos);
    EXPECT_NE(t.find("*  " + hostile + "\n"), std::string::npos) << t;
}

TEST_F(RfcErrors, ExtendedRecordByCodeInBothModes)
{
    struct Case {
        int code;
        const char *message;  // stored message, "" for none
        int group;
        const char *key;
        const char *text;     // expected message, nullptr: not checked
    } cases[] = {
        {RFCIO_ERROR_NOMEM, "", 106, "RFC_ERROR_RESOURCE", nullptr},
        {RFCIO_ERROR_SYSERROR, "", 102, "RFC_ERROR_COMMUNICATION", "driver text"},
        {RFCIO_ERROR_SYSERROR, "  stored text \n", 102, "RFC_ERROR_COMMUNICATION", "stored text"},
        {RFCIO_ERROR_NO_DATA, "", 107, "RFC_ERROR_PROTOCOL", "No data received"},
        {RFCIO_ERROR_MESSAGE, "Selected group PUBLIC not found", 102, "RFC_ERROR_COMMUNICATION",
         "Selected group PUBLIC not found"},
        {RFCIO_ERROR_CANCELLED, "cancelled at the gateway", 109, "RFC_ERROR_CANCELLED", "cancelled at the gateway"},
        {RFCIO_ERROR_BUSY, "", 110, "RFC_ERROR_BUSY", nullptr},
        {RFCIO_ERROR_INTERNAL, "", 104, "RFC_ERROR_SYSTEM_FAILURE", nullptr},
    };
    for (const Case &c : cases) {
        for (int mode : {0, 1}) {
            for (const char *trc : {"0", "1"}) {
                abrfc_putenv("RFC_TRACE", trc);
                Endpoint *ep;
                RFC_CONN_HANDLE h = memdrv::openClient(&ep);
                ep->errorText = "driver text";
                ab_rfcmsgclear();
                if (c.message[0] != 0)
                    ab_rfcmsgset_notrc("%s", c.message);
                ab_rfcseterr(h, c.code, "test", 1);
                RFC_LAST_ERROR_EX rec;
                ASSERT_EQ(ab_rfceinfo2(&rec, mode), 0);
                std::string what = std::to_string(c.code) + " mode " + std::to_string(mode) + " trace " + trc;
                EXPECT_EQ(rec.group, c.group) << what;
                EXPECT_STREQ(rec.key, c.key) << what;
                if (c.text != nullptr) {
                    EXPECT_STREQ(rec.message, c.text) << what;
                }
                // Looking never releases the connection, traced or not;
                // consuming releases it and leaves nothing to report.
                EXPECT_EQ(check_handle(h), mode == 1 ? 1 : 0) << what;
                EXPECT_EQ(ab_rfceinfo2(&rec, mode), mode == 1 ? 1 : 0) << what;
                ab_rfcfree(h);
                ab_rfcerrclear();
            }
        }
    }
}

TEST_F(RfcErrors, ErrorOfAConnectionThatIsGone)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcseterr(h, RFCIO_ERROR_SYSERROR, "test", 1);
    ab_rfcfree(h);
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 0);
    EXPECT_EQ(rec.group, RFC_ERROR_PROGRAM);
    EXPECT_STREQ(rec.message, "Invalid RFC handle or connection already closed");

    // An unknown handle reports itself, not the connection used before.
    RFC_CONN_HANDLE good = memdrv::openClient();
    ab_rfcwrite(good, "x", 1);
    EXPECT_EQ(ab_rfcwrite(777, "x", 1), RFCIO_ERROR_NOHANDLE);
    RFC_LAST_ERROR old;
    ab_rfceinfo(&old, 1);
    EXPECT_STREQ(old.key, "RFC_IO4");
    EXPECT_STREQ(old.message, ">>> invalid RFC handle <<<");
    EXPECT_STREQ(old.status, "RFC DRV=??? ???");
    EXPECT_EQ(check_handle(good), 0);
}

// The error record remembers the connection it belongs to: consuming it
// releases that one even when another connection was used since, and a
// handle it names is not handed out to a new connection meanwhile.
TEST_F(RfcErrors, ErrorBelongsToItsConnection)
{
    Endpoint *ep;
    RFC_CONN_HANDLE bad = memdrv::openClient(&ep);
    RFC_CONN_HANDLE good = memdrv::openClient();
    ep->failNext(memdrv::READ, Fault{0, 0, "", true});
    char buf[1];
    ASSERT_EQ(ab_rfcread(bad, buf, 1), RFCIO_ERROR_NO_DATA);
    ASSERT_EQ(ab_rfcwrite(good, "ok", 2), 0);  // the current handle moves on
    RFC_LAST_ERROR old;
    ASSERT_EQ(ab_rfceinfo(&old, 0), 0);
    EXPECT_STREQ(old.key, "RFC_IO8");
    EXPECT_EQ(std::string(old.status), "MEM DRV ENDPOINT=" + std::to_string(ep->id));  // the driver's text
    EXPECT_EQ(std::string(old.intstat).rfind("IO HANDLE=" + std::to_string(bad) + " DRV=TST LINE=", 0), 0u)
        << old.intstat;
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(check_handle(bad), 1);
    EXPECT_EQ(check_handle(good), 0);

    // A record naming a freed handle holds that handle back: with a full
    // table and two slots freed, the one named is passed over.
    ab_rfcSetBlockLimit(1);
    while (memdrv::openClient() != 0) {
    }
    ab_rfcfree(5);
    ab_rfcfree(9);
    ab_rfcseterr(5, RFCIO_ERROR_SYSERROR, "test", 2);
    EXPECT_EQ(rfc_open_new(), 9u);
    ab_rfcerrclear();
    EXPECT_EQ(rfc_open_new(), 5u);
}

TEST_F(RfcErrors, ReaderErrorsAndMessagesWithoutCode)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcsetcurrent(h);
    g->err.getcode = 3;
    g->err.getid = 0x0102;
    g->err.getplace = 767;
    ab_rfcerr_mark(g);
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 0);
    EXPECT_EQ(rec.group, RFC_ERROR_PROTOCOL);
    EXPECT_STREQ(rec.message, "RFC_GET3, GET ID=0102 LINE=767");
    RFC_LAST_ERROR old;
    ab_rfceinfo(&old, 0);
    EXPECT_STREQ(old.key, "RFC_GET3");
    EXPECT_STREQ(old.intstat, "GET ID=0102 LINE=767");
    ab_rfcmsgset_notrc("%s", "partner failure text");
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_SYSTEM_FAILURE);
    EXPECT_STREQ(rec.message, "partner failure text");
    EXPECT_STREQ(ab_rfcmsgget(), "");
    EXPECT_EQ(check_handle(h), 1);

    // Only a message: reported, and a connection that is alive stays.
    RFC_CONN_HANDLE alive = memdrv::openClient();
    ab_rfcmsgset_notrc("%s", "just a message");
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0);
    EXPECT_STREQ(rec.message, "just a message");
    EXPECT_EQ(check_handle(alive), 0);
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 1);
    EXPECT_EQ(ab_rfceinfo(&old, 1), 1);
}

static bool fail_alloc;
static void *FailingAllocator(void *old, size_t size)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    return fail_alloc ? nullptr : realloc(old, size);
}

TEST_F(RfcErrors, WithoutPerThreadState)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcthr_exit(nullptr);
    rstg_set_alloc_f(FailingAllocator);
    fail_alloc = true;
    EXPECT_EQ(ab_rfcthrglob(), nullptr);
    EXPECT_EQ(ab_rfcwrite(h, "x", 1), RFCIO_ERROR_NOMEM);
    EXPECT_EQ(cntl(h)->errstate, (uint32_t)RFCIO_ERROR_NOMEM);
    EXPECT_EQ(ab_rfcopen("X", 1, 0, nullptr, 0, memdrv::channel(), nullptr, nullptr), 0u);
    EXPECT_EQ(ab_set_error_no_trace(RFCIO_ERROR_SYSERROR, 1), RFCIO_ERROR_NOMEM);
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0);
    EXPECT_EQ(rec.group, RFC_ERROR_RESOURCE);
    EXPECT_STREQ(rec.message, "Unable to allocate needed memory");
    RFC_LAST_ERROR old;
    ab_rfceinfo(&old, 1);
    EXPECT_STREQ(old.key, "RFC_MEMORY_INSUFFICIENT");
    // The messages still have a store.
    ab_rfcmsgset_notrc("%s", "kept");
    EXPECT_STREQ(ab_rfcmsgget(), "kept");
    fail_alloc = false;
    rstg_set_alloc_f(nullptr);
    EXPECT_NE(ab_rfcthrglob(), nullptr);
}

TEST_F(RfcErrors, BeforeTheLayerIsInitialised)
{
    ab_rfcio_free();
    RFC_LAST_ERROR_EX rec;
    EXPECT_EQ(ab_rfceinfo2(&rec, 1), 0);
    EXPECT_EQ(rec.group, RFC_ERROR_PROGRAM);
    EXPECT_STREQ(rec.message, "RFC subsystem not yet initialized");
    RFC_LAST_ERROR old;
    ab_rfceinfo(&old, 1);
    EXPECT_STREQ(old.key, "RFC_NOT_INIT");
    EXPECT_EQ(ab_rfcabort(1), RFCIO_ERROR_NOHANDLE);
    EXPECT_EQ(ab_rfcabort2(1), RFCIO_ERROR_NOHANDLE);
}

TEST_F(RfcErrors, EnvironmentCache)
{
    setenv("TARVEX_RFC_ENV_A", "from process", 1);
    EXPECT_STREQ(abrfc_getenv("TARVEX_RFC_ENV_A"), "from process");
    setenv("TARVEX_RFC_ENV_A", "changed later", 1);
    EXPECT_STREQ(abrfc_getenv("TARVEX_RFC_ENV_A"), "from process");  // read once
    abrfc_putenv("TARVEX_RFC_ENV_A", nullptr);
    EXPECT_EQ(abrfc_getenv("TARVEX_RFC_ENV_A"), nullptr);
    EXPECT_STREQ(getenv("TARVEX_RFC_ENV_A"), "changed later");  // the process keeps its own
    abrfc_putenv("TARVEX_RFC_ENV_A", "set here");
    EXPECT_STREQ(abrfc_getenv("TARVEX_RFC_ENV_A"), "set here");
    unsetenv("TARVEX_RFC_ENV_A");

    EXPECT_EQ(abrfc_getenv("TARVEX_RFC_ENV_UNSET"), nullptr);
    setenv("TARVEX_RFC_ENV_UNSET", "too late", 1);
    EXPECT_EQ(abrfc_getenv("TARVEX_RFC_ENV_UNSET"), nullptr);
    unsetenv("TARVEX_RFC_ENV_UNSET");

    std::string longValue(400, 'v');
    abrfc_putenv("TARVEX_RFC_ENV_LONG", longValue.c_str());
    EXPECT_EQ(strlen(abrfc_getenv("TARVEX_RFC_ENV_LONG")), (size_t)RFC_ENV_VALUE);
    // Names are told apart by their first 50 characters.
    std::string name50(50, 'N');
    abrfc_putenv((name50 + "_ONE").c_str(), "one");
    EXPECT_STREQ(abrfc_getenv((name50 + "_TWO").c_str()), "one");
    EXPECT_EQ(abrfc_getenv(name50.substr(0, 49).c_str()), nullptr);

}

// The table holds 50 names; beyond them every name reads as not set. The
// table lives as long as the process, so this runs in a process of its own.
TEST(RfcEnvironmentDeathTest, FullCacheReadsNewNamesAsNotSet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            abrfc_putenv("RFC_TRACE", "1");
            for (int i = 0; i < RFC_ENV_ENTRIES; i++)
                abrfc_putenv(("TARVEX_RFC_FILL_" + std::to_string(i)).c_str(), "x");
            setenv("TARVEX_RFC_ENV_LATE", "present", 1);
            bool late = abrfc_getenv("TARVEX_RFC_ENV_LATE") == nullptr;
            bool early = abrfc_getenv("RFC_TRACE") != nullptr && strcmp(abrfc_getenv("RFC_TRACE"), "1") == 0;
            _exit(late && early ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
}
