// Messages and lists over the fake message server: the sending rules of an
// anonymous client, replies and requests that are too large, delivery by
// name and by type with the checks on receipt, sending to one client of a
// type, the client list (with the "clientinfo" form and malformed answers),
// the browser, the routes to a listed server, and the texts, error record
// and dumps of the layer.
#include <gtest/gtest.h>

#include "mstest.h"

using mstest::FakeMsg;
using mstest::MsTest;

// Sends messages and server requests through an attached client and checks what the fake server
// saw and what comes back. Most tests attach as "client1" and address themselves, so one
// connection shows both the sending rules and the checks on receipt, while list and browser tests
// attach anonymously as "-". Names in messages and list entries are fixed-width fields filled with
// blanks, so the tests compare them by an explicit length. Text, dump and route functions are
// called directly on entries built by hand, without a server.
class MsMsg : public MsTest {};

TEST_F(MsMsg, AnonymousClientsMayOnlyAskTheServer)
{
    FakeMsg fake;
    // A request begins with a 4-byte header whose first byte is the opcode. The fake reports this
    // one as op=33.
    unsigned char req[4] = {MS_NOOP, 0, 1, 1};
    EXPECT_EQ(MsSndName(req, 4, "MSG_SERVER", nullptr, MS_REQUEST), MSEINVAL);  // not attached yet
    ASSERT_EQ(attach(fake, "-", 0), 0);
    EXPECT_EQ(MsSndName(req, 4, "appsrv1", nullptr, MS_REQUEST), MSEINVAL);
    EXPECT_EQ(MsSndName(req, 4, "appsrv1", nullptr, MS_REPLY), MSEINVAL);
    // One-way messages expect no answer, so an anonymous client may send them to another client. A
    // request or a reply to the same name is refused.
    EXPECT_EQ(MsSndName(req, 4, "appsrv1", nullptr, MS_ONE_WAY), 0);
    EXPECT_EQ(MsSndName(req, 4, "MSG_SERVER", nullptr, MS_REQUEST), 0);
    EXPECT_EQ(MsSndName(req, 4, "-", nullptr, MS_ONE_WAY), MSEWRONGNAME);
    EXPECT_EQ(MsSndName(req, 4, nullptr, nullptr, MS_ONE_WAY), MSEWRONGNAME);
    EXPECT_TRUE(fake.waitFor("1 request op=33 len=4 v=4"));
    // The request above was sent after the messages to appsrv1, so once it is in the transcript
    // the earlier ones are there too and the count is final.
    EXPECT_EQ(fake.count("message to=appsrv1"), 1);  // only the one-way message went out
    EXPECT_TRUE(MsIsAttached());
}

TEST_F(MsMsg, ByNameToItselfWithKey)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "client1"), 0);
    // The key contains zero bytes, first among them, so a copy or comparison that treated it as a
    // string would stop too early.
    unsigned char key[8] = {0x00, 0x01, 0xab, 0x00, 0xff, 0x10, 0x02, 0x0c};
    EXPECT_STREQ(MsKeyToStr(key), "0001AB00FF10020C");
    EXPECT_STREQ(MsKeyToStr(ms_zero_key), "-");
    // The two parts are joined into one message: 3 and 4 bytes arrive as 7.
    ASSERT_EQ(MsSnd2Name("abc", 3, "defg", 4, "client1", key, MS_ONE_WAY), 0);
    void *data = nullptr;
    unsigned len = 0;
    unsigned char rkey[8];
    unsigned char flag = 0;
    char sender[40];
    EXPECT_EQ(MsReceive(&data, &len, rkey, &flag, sender, 2000), 0);
    EXPECT_EQ(std::string((char *)data, len), "abcdefg");
    EXPECT_EQ(memcmp(rkey, key, 8), 0);
    EXPECT_EQ(flag, MS_ONE_WAY);
    EXPECT_EQ(std::string(sender, 7), "client1");
}

TEST_F(MsMsg, OversizedRepliesGoOutEmptyAndRequestsAreRefused)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "client1"), 0);
    std::string big(MS_TEXT_LN + 1, 'x');
    EXPECT_EQ(MsSndName(big.data(), (int)big.size(), "client1", nullptr, MS_REQUEST), MSEINVAL);
    EXPECT_EQ(MsSnd2Name(big.data(), -1, nullptr, 0, "client1", nullptr, MS_ONE_WAY), MSEINVAL);
    // A reply that is too large still reports success. It goes out without data and with errno
    // -13, so that the partner waiting for it learns why there is none instead of running into a
    // time-out.
    ASSERT_EQ(MsSndName(big.data(), (int)big.size(), "client1", nullptr, MS_REPLY), 0);
    void *data = nullptr;
    // The preset 99 shows that the call itself sets the length to 0 in the error case.
    unsigned len = 99;
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 2000), MSEREPLYTOOLARGE);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(fake.waitFor("message to=client1 iflag=1 flag=3 len=0 errno=-13"));
    // The refused request and the negative length sent nothing, so the empty reply is the one
    // message to this name.
    EXPECT_EQ(fake.count("message to=client1"), 1);
}

TEST_F(MsMsg, ReceiptChecksNameAndType)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "client1", MS_DIA | MS_ENQ), 0);
    void *data = nullptr;
    unsigned len = 0;
    struct {
        const char *msg;
        int rc;
    } rows[] = {
        {"msg other 1 1 0 0 -", MSEWRONGNAME},  // by name, to someone else
        {"msg client1 1 1 0 0 -", 0},
        {"msg ~ 2 1 2 0 -", MSEWRONGTYPE},  // type VB for a DIA/ENQ client
        {"msg ~ 2 1 4 0 -", 0},
        {"msg ~ 2 1 6 0 -", 0},
        {"msg ~ 1 1 0 -11 -", MSEMSGDESTROYED},  // returned before any check
    };
    // A message by type passes if it shares at least one bit with the client's types, here 5: type
    // 2 shares none, 4 matches, and 6 passes through its bit 4. In the last row the error code in
    // the header decides before name or type is looked at.
    for (auto &r : rows) {
        fake.cmd(r.msg);
        EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 2000), r.rc) << r.msg;
    }
    // By type through the server: only clients of the type get it.
    EXPECT_EQ(MsSndType("t", 1, MS_ENQ), 0);
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 2000), 0);
    EXPECT_EQ(MsSndType("t", 1, MS_VB), 0);
    // The send succeeded although nobody took the message. The sender is not told, and the short
    // wait just runs out.
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 200), MSENOMSG);
    // No type at all is refused by both calls, but with different codes.
    EXPECT_EQ(MsSndType("t", 1, 0), MSEWRONGTYPE);
    EXPECT_EQ(MsSnd2Type("t", 1, nullptr, 0, 0), MSEINVAL);
    // After a change of types the same message arrives.
    EXPECT_EQ(MsModTypes(MS_VB), 0);
    // The new types replace the old ones: 2, not 5 with 2 added.
    EXPECT_TRUE(fake.waitFor("modtypes types=2"));
    EXPECT_EQ(MsSndType("t", 1, MS_VB), 0);
    EXPECT_EQ(MsReceive(&data, &len, nullptr, nullptr, nullptr, 2000), 0);
}

TEST_F(MsMsg, SendToOneClientOfAType)
{
    char name[40];
    {
        // The block ends the first fake before the silent one starts. The client has to detach
        // inside it, since it holds one connection at a time.
        FakeMsg fake({"--type-once-reply", "appsrv9"});
        ASSERT_EQ(attach(fake, "client1"), 0);
        // The field is filled with a letter first, so the comparison of all 40 bytes also proves
        // that the blanks behind the name were written.
        memset(name, 'q', sizeof name);
        // With `MS_REQUEST` the call waits for the answer and stores the name of the client that
        // gave it.
        EXPECT_EQ(MsSndTypeOnce("r", 1, MS_DIA, MS_REQUEST, name), 0);
        EXPECT_EQ(std::string(name, 40), "appsrv9" + std::string(33, ' '));
        EXPECT_TRUE(fake.waitFor("typeonce types=1 len=1"));
        EXPECT_EQ(MsSndTypeOnce("r", 1, 0, MS_REQUEST, name), MSEWRONGTYPE);
        EXPECT_EQ(MsSndTypeOnce("r", 1, MS_DIA, MS_REPLY, name), MSEINVAL);
        EXPECT_EQ(MsSndTypeOnce("r", MS_TEXT_LN + 1, MS_DIA, MS_ONE_WAY, name), MSEINVAL);
        MsDetach();
    }
    // No one answers: the wait ends after the long time-out.
    FakeMsg silent;
    ASSERT_EQ(attach(silent, "client1"), 0);
    // The wait inside the call takes its limit from this parameter, not from an argument, so it is
    // shortened here.
    MsSetParam(MSP_TIMEOUT_LONG, 200);
    EXPECT_EQ(MsSndTypeOnce("r", 1, MS_DIA, MS_REQUEST, name), MSENOMSG);
    // Without an answer the field holds "-" and blanks, so a caller cannot mistake an old name for
    // the receiver.
    EXPECT_EQ(std::string(name, 4), "-   ");
}

TEST_F(MsMsg, ClientList)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "-", 0), 0);
    MSXXLIST *list = nullptr;
    int count = 0;
    // The last argument selects the clients: 0 asks for the full list, 1 leaves out those without
    // message types.
    ASSERT_EQ(MsClientList(&list, &count, 2000, 0), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(list[0].client, 20), "appsrv1" + std::string(13, ' '));
    EXPECT_EQ(std::string(list[1].host, 20), "host2" + std::string(15, ' '));
    EXPECT_EQ(std::string(list[1].serv, 20), "sapdp01" + std::string(13, ' '));
    EXPECT_EQ(list[1].msgtypes, 1);
    EXPECT_EQ(mstest::hex(list[1].hostaddr, 4), "7f000003");
    EXPECT_EQ(mstest::hex(list[1].servno, 2), "0c81");  // 3201 in network order
    EXPECT_EQ(list[2].msgtypes, 0);
    ASSERT_EQ(MsClientList(&list, &count, 2000, 1), 0);
    EXPECT_EQ(count, 2);  // the client without types is left out
    EXPECT_TRUE(fake.waitFor("request op=5 len=4 v=4"));

    void *req = nullptr;
    unsigned len = 0;
    // This call just builds the request data for a caller who sends it himself. The first byte,
    // 05, is the opcode seen in the transcript.
    EXPECT_EQ(MsClientListBuf(&req, &len), 0);
    EXPECT_EQ(mstest::hex(req, len), "05006501");
    EXPECT_EQ(MsClientListAsync(), 0);
    // The third request is the asynchronous one, after the two lists above. Building the buffer
    // sent nothing.
    EXPECT_TRUE(fake.waitFor("request op=5", 3));
}

TEST_F(MsMsg, ClientListOfAnOldServer)
{
    FakeMsg fake({"--no-requests"});
    ASSERT_EQ(attach(fake, "-", 0), 0);
    MSXXLIST *list = nullptr;
    int count = 0;
    // The server does not serve opcode requests, so the client falls back to an empty one-way
    // message to "clientinfo". The caller gets the list in the same form and need not know which
    // way was used.
    ASSERT_EQ(MsClientList(&list, &count, 2000, 0), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(list[2].client, 3), "gui");
    EXPECT_TRUE(fake.waitFor("oneway to=clientinfo len=0"));
}

TEST_F(MsMsg, MalformedClientLists)
{
    // An entry is 67 bytes: three 20-byte names, one byte of types, 4 of address and 2 of port.
    // Rests of 30 or even 66 bytes are therefore dropped without an error, while a wrong list
    // version or a missing opcode header fails the call.
    struct {
        std::vector<std::string> switches;
        int rc;
        int count;
    } rows[] = {
        {{"--list-extra", "30"}, 0, 3},         // an incomplete entry is no entry
        {{"--list-version", "2"}, MSEINTERN, 0},  // a list this client cannot read
        {{"--short-answer"}, MSEINTERN, 0},      // no opcode header
        {{"--client", "x,h,s,1,1.2.3.4,1", "--list-extra", "66"}, 0, 1},
    };
    for (auto &r : rows) {
        FakeMsg fake(r.switches);
        ASSERT_EQ(attach(fake, "-", 0), 0);
        MSXXLIST *list = nullptr;
        // The -1 shows that a failed call sets the count to 0 and does not leave the old value for
        // a caller who loops over it.
        int count = -1;
        EXPECT_EQ(MsClientList(&list, &count, 2000, 0), r.rc) << r.switches[0];
        EXPECT_EQ(count, r.count) << r.switches[0];
        MsDetach();
    }
}

TEST_F(MsMsg, Browser)
{
    FakeMsg fake;
    ASSERT_EQ(attach(fake, "-", 0), 0);
    MS_SERVER_SHORT *servers = nullptr;
    int count = 0, size = 0;
    ASSERT_EQ(MsDoServerList(&servers, &count, &size), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(size, 44);
    EXPECT_EQ(std::string(servers[0].sysid, 3), "SYS");
    MS_SERVER_LONG *server = nullptr;
    // The long entry is fetched by a second request, with the short entry from the list as its
    // key.
    ASSERT_EQ(MsDoServerEntry(&servers[0], &server), 0);
    EXPECT_EQ(std::string(server->host, 6), "mshost");
    unsigned short port;
    // `servno` is a byte field, so the port is copied out and not read through a pointer. Unlike
    // the port of a client list entry, it needs no byte swap.
    memcpy(&port, server->servno, 2);
    EXPECT_EQ(port, 3600);  // host order in the local form
    char dump[1024];
    unsigned dlen = 0;
    MsDoIDumpServerLongEntry(server, dump, sizeof dump, &dlen, MS_DUMP_LENGTH, "> ");
    EXPECT_NE(std::string(dump).find("> Host address      : 10.0.0.5\n"), std::string::npos) << dump;
    EXPECT_NE(std::string(dump).find("> Port number       : 3600\n"), std::string::npos);
    // The length does not count the terminating zero.
    EXPECT_EQ(dlen, strlen(dump));

    MS_DOMAIN_SHORT *domains = nullptr;
    ASSERT_EQ(MsDoDomainList(&domains, &count, &size), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(size, 68);
    MS_DOMAIN_LONG *domain = nullptr;
    ASSERT_EQ(MsDoDomainEntry(&domains[0], &domain), 0);
    EXPECT_EQ(std::string(domain->routeIn, 13), "/H/gw2/S/3299");

    // An entry the server does not know: its result, and no entry.
    MS_SERVER_SHORT unknown = servers[0];
    memcpy(unknown.sysid, "NONE", 4);
    // The server's own result comes back as the return code, so callers must expect `MSOP_` values
    // as well as the codes of this layer.
    EXPECT_EQ(MsDoServerEntry(&unknown, &server), MSOP_UNKNOWN_SERVER);
    // The pointer still held the entry read above. It is cleared so that a failed request cannot
    // pass for the earlier server.
    EXPECT_EQ(server, nullptr);
}

TEST_F(MsMsg, ShortBrowserEntriesAreRefused)
{
    FakeMsg fake({"--short-answer"});
    ASSERT_EQ(attach(fake, "-", 0), 0);
    MS_SERVER_SHORT s;
    // The entry is zeroed because it is normally taken from a list. Here just the name is filled
    // in.
    memset(&s, 0, sizeof s);
    memcpy(s.sysid, "SYS", 3);
    MS_SERVER_LONG *server = nullptr;
    EXPECT_EQ(MsDoServerEntry(&s, &server), MSEINTERN);
    EXPECT_EQ(server, nullptr);
    MS_DOMAIN_SHORT d;
    memset(&d, 0, sizeof d);
    memcpy(d.domain, "DOM1", 4);
    MS_DOMAIN_LONG *domain = nullptr;
    EXPECT_EQ(MsDoDomainEntry(&d, &domain), MSEINTERN);
    EXPECT_EQ(domain, nullptr);
    MS_SERVER_SHORT *list = nullptr;
    // As in the client list, the preset count proves that the failure writes 0.
    int count = -1, size = 0;
    EXPECT_EQ(MsDoServerList(&list, &count, &size), MSEINTERN);
    EXPECT_EQ(count, 0);
}

TEST_F(MsMsg, SilentBrowserWaitIsBounded)
{
    FakeMsg fake({"--silent"});
    ASSERT_EQ(attach(fake, "-", 0), 0);
    // Browser calls have no time-out argument. They wait for the long time-out, set here to 200
    // milliseconds.
    MsSetParam(MSP_TIMEOUT_LONG, 200);
    MS_DOMAIN_SHORT *domains = nullptr;
    int count = 0, size = 0;
    EXPECT_EQ(MsDoDomainList(&domains, &count, &size), MSENOMSG);
    EXPECT_EQ(MsIsAttached(), 0);  // a failed browser request detaches
}

TEST_F(MsMsg, RoutesToAListedServer)
{
    MS_SERVER_LONG s;
    memset(&s, 0, sizeof s);
    s.hostaddr[0] = 10, s.hostaddr[1] = 0, s.hostaddr[2] = 0, s.hostaddr[3] = 5;
    // The port is stored in host order, as in an entry returned by the browser, and printed as it
    // stands.
    unsigned short port = 3600;
    memcpy(s.servno, &port, 2);
    char out[128];
    // The given host is replaced by address and port of the entry, in the form of a route.
    EXPECT_EQ(MsDoServerConn("msghost", &s, out, sizeof out), 0);
    EXPECT_STREQ(out, "/H/10.0.0.5/S/3600");
    // Of a longer route just the last hop is replaced; the routers before it are kept, since they
    // are still needed to reach the server.
    EXPECT_EQ(MsDoServerConn("/H/router/S/3299/H/msghost/S/3600", &s, out, sizeof out), 0);
    EXPECT_STREQ(out, "/H/router/S/3299/H/10.0.0.5/S/3600");
    // The result would need 34 characters and a terminating zero. It is refused rather than cut,
    // as a shortened route could name another target.
    EXPECT_EQ(MsDoServerConn("/H/router/S/3299/H/msghost", &s, out, 20), MSEINVAL);  // does not fit
    EXPECT_EQ(MsDoServerConn("host/H/x", &s, out, sizeof out), MSENISUBSYSTEM);  // no route at all

    MS_DOMAIN_LONG d;
    memset(&d, 0, sizeof d);
    memcpy(d.routeOut, "/H/gw1/S/3299", 13);
    memcpy(d.routeIn, "/H/gw2/S/3299", 13);
    memcpy(d.host, "dhost", 5);
    memcpy(d.serv, "sapmsDOM", 8);
    // Without routers of its own the caller goes out through the domain's `routeOut`, then through
    // `routeIn`, and ends at the domain's host and service.
    EXPECT_EQ(MsDoDomainConn("msghost", &d, out, sizeof out), 0);
    EXPECT_STREQ(out, "/H/gw1/S/3299/H/gw2/S/3299/H/dhost/S/sapmsDOM");
    // With routers given, the last two hops, r2 and msghost, are replaced by `routeIn` and the
    // domain's host. `routeOut` is not used, because the caller's own route already leads out.
    EXPECT_EQ(MsDoDomainConn("/H/r1/H/r2/H/msghost", &d, out, sizeof out), 0);
    EXPECT_STREQ(out, "/H/r1/H/gw2/S/3299/H/dhost/S/sapmsDOM");
}

// The routes of a domain entry as a server may send them, with passwords
// in their hops: neither the dump text nor the trace shows a password.
TEST_F(MsMsg, RoutePasswordsOfADomainStayOutOfItsDump)
{
    MS_DOMAIN_LONG d;
    memset(&d, 0, sizeof d);
    memcpy(d.s.domain, "DOM1", 4);
    const char out[] = "/H/gw1/S/3299/P/Canary9out/H/gw3";
    const char in[] = "/H/gw2/W/Canary9in";
    // The terminating zero is not copied. The zeroed entry provides the end of the string.
    memcpy(d.routeOut, out, sizeof out - 1);
    memcpy(d.routeIn, in, sizeof in - 1);
    memcpy(d.host, "dhost", 5);
    char text[2048];
    unsigned len = 0;
    MsDoIDumpDomainLongEntry(&d, text, sizeof text, &len, MS_DUMP_LENGTH, nullptr);
    std::string dump(text);
    // Both passwords begin with the same text, so one search covers the two routes.
    EXPECT_EQ(dump.find("Canary9"), std::string::npos) << dump;
    // Just the password is replaced. The hops behind it stay readable, and /W/ is treated like
    // /P/.
    EXPECT_NE(dump.find("Route out         : /H/gw1/S/3299/P/***/H/gw3\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Route in          : /H/gw2/W/***\n"), std::string::npos) << dump;
    EXPECT_EQ(len, dump.size());

    // The trace function is checked separately, so that the masking is proven for both outputs.
    nitest::TraceFile trc(2);
    MsDoITraceDomainLongEntry(&d);
    EXPECT_TRUE(trc.has("Route out         : /H/gw1/S/3299/P/***")) << trc.text();
    EXPECT_FALSE(trc.has("Canary9")) << trc.text();
}

TEST(MsTexts, NamesOfCodes)
{
    // Zero and positive codes are results of the server, negative ones errors of this layer. For
    // message types the text lists a name per bit, so 63, with its six lowest bits set, gives six
    // names.
    struct {
        const char *got;
        const char *want;
    } rows[] = {
        {MsErrorText(0), "MSOP_OK"},
        {MsErrorText(24), "MSOP_EINVAL"},
        {MsErrorText(-12), "MSEWRONGVERSION"},
        {MsErrorText(-21), "MSETYPESNOTALLOWED"},
        {MsOpcodeText(5), "MS_SERVER_LST"},
        {MsOpcodeText(44), "MS_GET_LOGON"},
        {MsParamText(3), "MSP_BUFFER_LN"},
        {MsDumpText(13), "MS_DUMP_STATISTIC"},
        {MsIFlagText(4), "MS_ADMIN"},
        {MsIGetMsiflag(8), "MS_LOGIN_2"},
        {MsIGetMsiflag(9), "-        "},
        {MsIPrintCharSet(2), "MS_EBCDIC_HOST"},
        {MsIPrintCharSet(9), "unknown"},
        {MsIGetMsgtypes(0), "-"},
        {MsIGetMsgtypes(63), "DIA VB ENQ BTC SPO VB2 "},
        {MsIAdOpcodeText(21), "AD_RZL_STRG"},
        {MsIAdOpcodeText(48), "AD_RESET_USR02"},
        {MsIAdOpcodeText(49), "AD_OPCODE_49"},
        {MsTxt(-12), "invalid client version"},
        {MsTxt(-5), "internal error (this retcode should be handled by caller of MS-layer)"},
        {MsTxt(-101), "internal error"},
    };
    for (auto &r : rows)
        EXPECT_STREQ(r.got, r.want);
    // Codes without a name come back as numbers, each in its function's buffer.
    EXPECT_STREQ(MsErrorText(8), "8");
    // Numbers are compared right after the call, because the next call of the same function may
    // write over its buffer. In the table above the calls run before the first comparison.
    EXPECT_STREQ(MsErrorText(25), "25");
    EXPECT_STREQ(MsErrorText(-22), "-22");
    EXPECT_STREQ(MsOpcodeText(10), "10");
    EXPECT_STREQ(MsDumpText(0), "0");
}

TEST(MsTexts, TrimAndReverseSearch)
{
    // A run of blanks and tabs shrinks to its first character: two tabs leave a tab, while blank,
    // tab, blank leaves a blank. Runs at either end disappear.
    struct {
        const char *in;
        const char *out;
    } rows[] = {{"  a  b\t\tc  ", "a b\tc"}, {"", ""}, {" \t ", ""}, {"abc", "abc"}, {"a \t b", "a b"}};
    for (auto &r : rows) {
        // The function works in place, so the constant text is copied into a buffer it may change.
        char buf[32];
        snprintf(buf, sizeof buf, "%s", r.in);
        MsITrimString(buf);
        EXPECT_STREQ(buf, r.out) << "[" << r.in << "]";
    }
    const char *t = "/H/a/H/b";
    // "/H/" occurs at offsets 0 and 4, and the later one is returned. An empty search text yields
    // the start, a null text yields null.
    EXPECT_EQ(MsIstrrstr(t, "/H/"), t + 4);
    EXPECT_EQ(MsIstrrstr(t, ""), t);
    EXPECT_EQ(MsIstrrstr(t, "/X/"), nullptr);
    EXPECT_EQ(MsIstrrstr(nullptr, "a"), nullptr);
}

TEST_F(MsMsg, ErrorRecord)
{
    EXPECT_GE(MsErrSet(MSEWRONGVERSION), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "MS (message handling interface)");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "invalid client version");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-12");
    ErrClear();
    MsErrSet(MSEREADINCOMPLETE);
    // The question marks stand where the time and the byte count would be, as no read has supplied
    // them here.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (? msecs) while waiting for complete message (? bytes read)");
    // A record of the same component and code is kept; another is replaced.
    MsErrSet(MSEREADINCOMPLETE);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-18");
    ErrClear();

    // -100 records the network interface's own error.
    unsigned short port = 0;
    NI_HDL l = listenLocal(&port);
    NiCloseHandle(l);
    std::string service = std::to_string(port);
    ASSERT_EQ(MsAttach("c", "-", 0, "127.0.0.1", service.c_str()), MSENISUBSYSTEM);
    // The failed attach may have left a record of its own. Clearing it makes sure the one checked
    // below comes from `MsErrSet`.
    ErrClear();
    MsErrSet(MSENISUBSYSTEM);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
    // The record carries the return code of the network layer, not -100, so it must be set before
    // another network call changes that code.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-10");
}

TEST(MsDumps, EntriesAndBoundedBuffers)
{
    MSXXLIST e;
    // Entries are filled with blanks, not zeros, as in a list from the server. The dump prints the
    // names with these blanks.
    memset(&e, ' ', sizeof e);
    memcpy(e.client, "appsrv1", 7);
    memcpy(e.host, "host1", 5);
    memcpy(e.serv, "sapdp00", 7);
    e.msgtypes = 5;
    // The port is in network order: 0x0c80 is 3200.
    unsigned char a[4] = {10, 1, 2, 3}, p[2] = {0x0c, 0x80};
    memcpy(e.hostaddr, a, 4);
    memcpy(e.servno, p, 2);
    char text[512];
    unsigned len = 0;
    MsDoIDumpClientEntry(&e, text, sizeof text, &len, MS_DUMP_LENGTH, "* ");
    EXPECT_STREQ(text,
                 "* client name       : appsrv1             \n"
                 "* client host       : host1               \n"
                 "* client address    : 10.1.2.3\n"
                 "* client services   : sapdp00             \n"
                 "* client port       : 3200\n"
                 "* message types     : 5\n");
    EXPECT_EQ(len, strlen(text));
    char small[30];
    // Filling the buffer first makes a missing terminating zero visible, since `strlen` would then
    // run past the end of the text.
    memset(small, 'z', sizeof small);
    MsDoIDumpClientEntry(&e, small, sizeof small, &len, MS_DUMP_LENGTH, nullptr);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    // The text is cut at 29 characters plus the zero, and the length tells what was stored, not
    // what the full dump would have needed.
    EXPECT_EQ(len, sizeof small - 1);

    nitest::TraceFile trc(2);
    MsDoITraceClientInfo(&e);
    EXPECT_TRUE(trc.has("client port       : 3200"));
}
