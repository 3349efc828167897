// Logon groups against the fake message server: the application-server
// list and the favourites, the group look-up (found, not found, time-out,
// SNC answers), favourites that are skipped or refused, malformed answers,
// the error records of the layer and the lists' life.
#include <gtest/gtest.h>

#include "lg.h"
#include "src/krn/ms/mstest.h"

using mstest::FakeMsg;

namespace {

// A test starts a scripted message server, calls the logon-group layer on its port, and checks the
// return code, the lists, the error record and what the server logged. The layer keeps parameters
// and lists beyond a call, so the fixture resets it before and after a test. Lists and strings
// handed out by the layer are read in place and not freed by the tests.
class Lg : public mstest::MsTest {
protected:
    void SetUp() override
    {
        mstest::MsTest::SetUp();
        LgReset();
        // ServersAndFavourites relies on this value: it expects to find 2000 again in the message
        // layer's long time-out.
        LgSetParam(LGP_TIMEOUT, 2000);
    }
    void TearDown() override
    {
        // The layer is reset while the base fixture is still up, the reverse of SetUp. Setting
        // 10000 afterwards keeps a shorter time-out, such as the 300 of TimeOut, from reaching a
        // later test.
        LgReset();
        LgSetParam(LGP_TIMEOUT, 10000);
        mstest::MsTest::TearDown();
    }
    // Pointers are passed on as they are, nulls included, so a test can ask for one list or leave
    // out a count on purpose.
    int info(FakeMsg &fake, LG_ASENTRY **as, int *ascount, LG_CLENTRY **cl, int *clcount)
    {
        return LgApplSrvInfo("127.0.0.1", fake.service.c_str(), as, ascount, cl, clcount);
    }
};

}  // namespace

TEST_F(Lg, ServersAndFavourites)
{
    FakeMsg fake;
    LG_ASENTRY *as = nullptr;
    LG_CLENTRY *cl = nullptr;
    // A count is never -1, so a call that left these unwritten would be noticed.
    int ascount = -1, clcount = -1;
    ASSERT_EQ(info(fake, &as, &ascount, &cl, &clcount), 0);
    ASSERT_EQ(ascount, 2);  // the client without types is no application server
    EXPECT_STREQ(as[0].name, "appsrv1");
    EXPECT_STREQ(as[0].host, "host1");
    EXPECT_STREQ(as[0].addr, "127.0.0.2");
    EXPECT_STREQ(as[0].serv, "sapdp00");
    EXPECT_STREQ(as[0].port, "3200");
    // The blank behind DIA is part of the returned text, so a comparison has to include it.
    EXPECT_STREQ(as[0].types, "DIA ");
    ASSERT_EQ(clcount, 2);
    EXPECT_STREQ(cl[0].name, "PUBLIC");
    EXPECT_STREQ(cl[0].addr, "127.0.0.2");
    EXPECT_STREQ(cl[0].port, "3200");
    EXPECT_STREQ(cl[0].text, "P");
    EXPECT_STREQ(cl[1].name, "SPACE");
    EXPECT_STREQ(cl[1].text, "");
    // The number in front counts the connections of this fake: a second call logs its lines with a
    // 2, as OnlyWhatWasAskedFor shows.
    EXPECT_TRUE(fake.waitFor("1 login v=4 iflag=8 name=- types=0"));
    EXPECT_TRUE(fake.waitFor("1 request op=5"));
    EXPECT_TRUE(fake.waitFor("1 admin recs=1 len=140 v=4"));
    EXPECT_TRUE(fake.waitFor("1 logout"));  // attached for the call only
    EXPECT_EQ(MsIsAttached(), 0);
    // The message server's time-outs follow the layer's.
    unsigned t = 0;
    MsGetParam(MSP_TIMEOUT_LONG, &t);
    EXPECT_EQ(t, 2000u);
}

TEST_F(Lg, OnlyWhatWasAskedFor)
{
    FakeMsg fake;
    LG_CLENTRY *cl = nullptr;
    int clcount = 0;
    ASSERT_EQ(info(fake, nullptr, nullptr, &cl, &clcount), 0);
    EXPECT_EQ(clcount, 2);
    // A null server list has to keep request 5 from being sent at all, not just drop its result.
    EXPECT_FALSE(fake.has("request op=5"));
    // A list pointer without its count pointer.
    LG_ASENTRY *as = nullptr;
    EXPECT_EQ(info(fake, &as, nullptr, nullptr, nullptr), LGEINVAL);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "LgApplSrvInfo");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR),
                 "internal error (this retcode should be handled by caller of LG-layer) , &ascount = NULL");
    EXPECT_TRUE(fake.waitFor("2 logout"));  // detached all the same
}

TEST_F(Lg, OldServerAndEmptyAnswers)
{
    {
        // With requests switched off, the client list has to be asked for by a one-way message to
        // clientinfo. Finding no application server is still a success: return code 0, count 0 and
        // a null list.
        FakeMsg fake({"--no-requests", "--client", "only,h,s,0,1.2.3.4,1", "--text", "NOTAGROUP,plain value"});
        LG_ASENTRY *as = nullptr;
        LG_CLENTRY *cl = nullptr;
        int ascount = -1, clcount = -1;
        ASSERT_EQ(info(fake, &as, &ascount, &cl, &clcount), 0);
        EXPECT_EQ(ascount, 0);
        EXPECT_EQ(as, nullptr);
        EXPECT_TRUE(fake.waitFor("oneway to=clientinfo"));
    }
    // Favourites that are skipped: another eye-catcher, and plain texts.
    FakeMsg fake({"--fav-eyecatcher", "XX_EYECAT", "--text", "OTHER,value"});
    LG_CLENTRY *cl = nullptr;
    int clcount = -1;
    // Entries the layer does not recognise as favourites are passed over and the call succeeds,
    // unlike a favourite of another version, which fails it in the next test.
    ASSERT_EQ(info(fake, nullptr, nullptr, &cl, &clcount), 0);
    EXPECT_EQ(clcount, 0);
}

TEST_F(Lg, FavouritesOfAnotherVersionOrWithLongNames)
{
    {
        FakeMsg fake({"--fav-version", "6"});
        LG_CLENTRY *cl = nullptr;
        int clcount = -1;
        // One favourite of version 6 fails the whole call. The count still goes from -1 to 0, so a
        // caller that looks at it finds no entries.
        EXPECT_EQ(info(fake, nullptr, nullptr, &cl, &clcount), LGEINTERN);
        EXPECT_EQ(clcount, 0);
    }
    FakeMsg fake({"--long-names", "--favorite", "G,10.0.0.1,3200,ABCD,5"});
    LG_CLENTRY *cl = nullptr;
    int clcount = -1;
    ASSERT_EQ(info(fake, nullptr, nullptr, &cl, &clcount), 0);
    ASSERT_EQ(clcount, 1);
    EXPECT_STREQ(cl[0].name, std::string(20, 'G').c_str());
    EXPECT_STREQ(cl[0].text, "ABC");  // at most 3 characters
    LG_ASENTRY *as = nullptr;
    int ascount = 0;
    ASSERT_EQ(info(fake, &as, &ascount, nullptr, nullptr), 0);
    // 20 characters come back: appsrv1 twice makes 14, and the third repeat is cut after 6.
    EXPECT_STREQ(as[0].name, "appsrv1appsrv1appsrv");
}

TEST_F(Lg, MalformedAnswers)
{
    // The field last matters just for rows with LGEMSLAYER; the others carry 0, which is not
    // compared.
    struct {
        std::vector<std::string> switches;
        int rc;
        int last;  // the message-server code behind -101
    } rows[] = {
        {{"--ad-count", "2"}, LGEINTERN, 0},          // count says 2 for 3 records
        {{"--ad-count", "-1"}, LGEINTERN, 0},
        {{"--bad-eyecatcher"}, LGEMSLAYER, MSENISUBSYSTEM},
        {{"--list-version", "2"}, LGEMSLAYER, MSEINTERN},
    };
    for (auto &r : rows) {
        FakeMsg fake(r.switches);
        LG_ASENTRY *as = nullptr;
        LG_CLENTRY *cl = nullptr;
        int ascount = 0, clcount = 0;
        EXPECT_EQ(info(fake, &as, &ascount, &cl, &clcount), r.rc) << r.switches[0];
        if (r.rc == LGEMSLAYER) {
            // LGEMSLAYER says no more than that the layer below failed. Clearing the record and
            // setting it again makes LgErrSet report the cause behind it. For MSENISUBSYSTEM that
            // cause lies one layer further down, hence the NIEINTERN.
            ErrClear();
            LgErrSet(LGEMSLAYER);
            EXPECT_EQ(atoi(ErrGetFld(ERR_FLD_RC)), r.last == MSENISUBSYSTEM ? NIEINTERN : r.last)
                << r.switches[0];
        }
        // A refused answer must not leave the connection open for the next row.
        EXPECT_EQ(MsIsAttached(), 0);
    }
}

TEST_F(Lg, GroupLookUp)
{
    // A name of - tells the fake that it knows the server but has no SNC name for it.
    FakeMsg fake({"--snc", "127.0.0.2:3200=p:CN=appsrv1, O=test", "--snc", "127.0.0.3:3201=-"});
    char *host = nullptr, *service = nullptr, *snc = nullptr;
    // The group is turned into an address first, and request 9 then asks for the SNC name of that
    // address. The failures below come from one step or the other and have different codes.
    ASSERT_EQ(LgGroupToAdrSnc("127.0.0.1", fake.service.c_str(), nullptr, "PUBLIC", &host, &service, &snc), 0);
    EXPECT_STREQ(host, "127.0.0.2");
    EXPECT_STREQ(service, "3200");
    EXPECT_STREQ(snc, "p:CN=appsrv1, O=test");
    EXPECT_TRUE(fake.waitFor("request op=9 len=266"));

    // The record is cleared because LgErrSet keeps one of the same component and code, so an old
    // text could otherwise satisfy the checks.
    ErrClear();
    EXPECT_EQ(LgGroupToAdrSnc("127.0.0.1", fake.service.c_str(), nullptr, "NOPE", &host, &service, &snc),
              LGENOGROUP);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Group NOPE not found");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "LG");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-6");

    // The server of SPACE has no SNC name: 3 from the server.
    ErrClear();
    EXPECT_EQ(LgGroupToAdrSnc("127.0.0.1", fake.service.c_str(), nullptr, "SPACE", &host, &service, &snc), LGENOSNC);
    // The text gives address and port, which shows that the group was found before the SNC step
    // failed.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "SNC not active for server 127.0.0.3/3201");
    // An address the server does not know: 4.
    ErrClear();
    EXPECT_EQ(LgAdrToSncName("127.0.0.1", fake.service.c_str(), nullptr, "127.0.0.9", "3200", &snc), LGENOSERVER);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Server 127.0.0.9/3200 not found");
    EXPECT_EQ(MsIsAttached(), 0);
}

TEST_F(Lg, ShortSncAnswerIsRefused)
{
    FakeMsg fake({"--short-answer", "--snc", "appsrv1=p:CN=one"});
    char *snc = nullptr;
    EXPECT_EQ(LgApplSrvSncname("127.0.0.1", fake.service.c_str(), nullptr, "appsrv1", &snc), LGEINTERN);
    EXPECT_EQ(snc, nullptr);
}

TEST_F(Lg, SncNameByServerName)
{
    // The layout is a label for failures; 24 adds a switch to the fake, while 44 runs it without
    // one. The same name must be read in both cases.
    for (const char *layout : {"44", "24"}) {
        std::vector<std::string> sw = {"--snc", "appsrv1=p:CN=one"};
        if (std::string(layout) == "24")
            sw.push_back("--snc-offset24");
        FakeMsg fake(sw);
        char *snc = nullptr;
        ASSERT_EQ(LgApplSrvSncname("127.0.0.1", fake.service.c_str(), nullptr, "appsrv1", &snc), 0) << layout;
        EXPECT_STREQ(snc, "p:CN=one");
        EXPECT_TRUE(fake.waitFor("request op=8 len=300"));
        EXPECT_EQ(LgApplSrvSncname("127.0.0.1", fake.service.c_str(), nullptr, "appsrv2", &snc), LGENOSERVER);
    }
}

TEST_F(Lg, SncListsOverTheOpenConnection)
{
    FakeMsg fake({"--snc", "appsrv1=p:CN=one", "--snc", "127.0.0.2:3200=p:CN=fav"});
    LG_ASENTRY_SNC *as = nullptr;
    LG_CLENTRY_SNC *cl = nullptr;
    int ascount = 0, clcount = 0;
    ASSERT_EQ(LgApplSrvInfoWithSnc("127.0.0.1", fake.service.c_str(), &as, &ascount, &cl, &clcount), 0);
    ASSERT_EQ(ascount, 2);
    EXPECT_STREQ(as[0].e.name, "appsrv1");
    EXPECT_STREQ(as[0].snc, "p:CN=one");
    // A missing name does not fail the list call and leaves an empty string, whereas
    // LgApplSrvSncname returns LGENOSERVER for the same server.
    EXPECT_STREQ(as[1].snc, "");  // no name for appsrv2
    ASSERT_EQ(clcount, 2);
    EXPECT_STREQ(cl[0].e.name, "PUBLIC");
    EXPECT_STREQ(cl[0].snc, "p:CN=fav");
    EXPECT_STREQ(cl[1].snc, "");
    EXPECT_EQ(fake.count("1 login"), 1);  // one connection for all the look-ups
}

TEST_F(Lg, TimeOut)
{
    // The favourites and request 9 stay unanswered while the login still works, so it is the wait
    // for an answer that runs out.
    FakeMsg fake({"--silent-on", "adm", "--silent-on", "9"});
    // The 300 comes back in the error text below, which must therefore be built from the current
    // parameter.
    LgSetParam(LGP_TIMEOUT, 300);
    LG_CLENTRY *cl = nullptr;
    int clcount = 0;
    ErrClear();
    EXPECT_EQ(info(fake, nullptr, nullptr, &cl, &clcount), LGETIMEOUT);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (300 msecs) while waiting for info from message server");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "LgIClList");
    char *snc = nullptr;
    EXPECT_EQ(LgAdrToSncName("127.0.0.1", fake.service.c_str(), nullptr, "127.0.0.2", "3200", &snc), LGETIMEOUT);
}

TEST_F(Lg, ArgumentsAndParameters)
{
    char *host = nullptr, *service = nullptr, *snc = nullptr;
    // Both the group name and the service pointer are null here; the error text names the group
    // name, so that is the one reported.
    EXPECT_EQ(LgGroupToAdrSnc("h", "s", nullptr, nullptr, &host, nullptr, &snc), LGEINVAL);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR),
                 "internal error (this retcode should be handled by caller of LG-layer) , groupname = NULL");
    // An empty address is refused just as a null name is in the next call.
    EXPECT_EQ(LgAdrToSncName("h", "s", nullptr, "", "3200", &snc), LGEINVAL);
    EXPECT_EQ(LgApplSrvSncname("h", "s", nullptr, nullptr, &snc), LGEINVAL);
    // Unknown ids are refused on writing, here 2, and on reading, 0 below.
    EXPECT_EQ(LgSetParam(2, 5), LGEINVAL);
    EXPECT_NE(std::string(ErrGetFld(ERR_FLD_ERROR)).find("unknown param 2"), std::string::npos);
    int v = 0;
    EXPECT_EQ(LgSetParam(LGP_TIMEOUT, 1234), 0);
    EXPECT_EQ(LgGetParam(LGP_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(LgGetParam(0, &v), LGEINVAL);
    (void)host;
    (void)service;
}

TEST_F(Lg, WithoutAConnection)
{
    LG_ASENTRY *as = nullptr;
    int ascount = 0;
    // There is neither an address to attach to nor an open connection, so the message layer fails
    // and its error is passed up.
    EXPECT_EQ(LgApplSrvInfo(nullptr, nullptr, &as, &ascount, nullptr, nullptr), LGEMSLAYER);
    ErrClear();
    EXPECT_EQ(LgErrSet(LGEMSLAYER), 0);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "MS (message handling interface)");
    // The record holds the message layer's own -3 and not the -101 of LGEMSLAYER.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-3");
    // A message server that cannot be reached.
    unsigned short port = 0;
    // Opening and closing a listener yields a port number on which nothing listens any more, so
    // the connection attempt fails.
    NI_HDL l = listenLocal(&port);
    NiCloseHandle(l);
    EXPECT_EQ(LgApplSrvInfo("127.0.0.1", std::to_string(port).c_str(), &as, &ascount, nullptr, nullptr), LGEMSLAYER);
    ErrClear();
    LgErrSet(LGEMSLAYER);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
}

TEST_F(Lg, ErrorRecordsAndTexts)
{
    ErrClear();
    LgErrSet(LGENOGROUP);
    // LgErrSet is called without a failed look-up before it, so there is no group name to print
    // and a ? takes its place. The time-out text below treats its number the same way.
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Group ? not found");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "LG");
    // A record of this component and code stays; the next code replaces it.
    LgErrSet(LGENOGROUP);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "Group ? not found");
    LgErrSet(LGETIMEOUT);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "timeout (? msecs) while waiting for info from message server");
    EXPECT_STREQ(LgTxt(-2), "out of memory");
    // A code without a text of its own still gets a printable string.
    EXPECT_STREQ(LgTxt(-8), "unknown error");
    EXPECT_STREQ(LgTxt(-101), "error in MS-layer");
}

TEST_F(Lg, ResetAndFetchAgain)
{
    FakeMsg fake;
    LG_ASENTRY *as = nullptr;
    int ascount = 0;
    ASSERT_EQ(info(fake, &as, &ascount, nullptr, nullptr), 0);
    EXPECT_EQ(LgReset(), 0);
    // A second reset finds nothing left to release and must succeed as well. The pointer from
    // before is not read again until the next call has set it.
    EXPECT_EQ(LgReset(), 0);
    ASSERT_EQ(info(fake, &as, &ascount, nullptr, nullptr), 0);
    EXPECT_EQ(ascount, 2);
    // The request appears on the second connection, so the list is fetched anew after a reset.
    EXPECT_TRUE(fake.waitFor("2 request op=5"));
}

TEST_F(Lg, GroupOfAReceivedBlock)
{
    // The block is built from the inside out: favourites, then named strings around them, then
    // records, then the block. build returns hex that the next stage takes in, while build1
    // returns the bytes the parser reads.
    auto v = mstest::build({"fav 10.1.2.3 3200 ABCD 1", "fav 10.1.2.4 3201 X 6"});
    auto rec = mstest::build(
        {"strg 12 20 0 40 OTHER " + v[0], "strg 12 20 0 40 PUBLIC " + v[0], "strg 12 20 0 40 LATER " + v[1]});
    auto recs = mstest::build({"adrec 21 0 1 0 " + rec[0], "adrec 21 1 1 0 " + rec[1], "adrec 21 2 1 0 " + rec[2],
                               "adrec 21 3 1 4 -"});
    std::string blk = mstest::build1("adblk 2 4 " + recs[0] + " " + recs[1] + " " + recs[2] + " " + recs[3]);
    unsigned addr = 0;
    unsigned short port = 0;
    char text[4] = {'-', '-', '-', '-'};
    // OTHER is passed over and the search stops at PUBLIC, before it reaches the record of version
    // 6.
    ASSERT_EQ(LgGetGroup("PUBLIC", blk.data(), (unsigned)blk.size(), &addr, &port, text), 0);
    EXPECT_EQ(mstest::hex(&addr, 4), "0a010203");
    EXPECT_EQ(port, 3200);
    // The text fills all 4 characters and has no terminator, so it has to be read by length.
    EXPECT_EQ(std::string(text, 4), "ABCD");
    // The favourite of version 6 behind it ends a search that reaches it.
    EXPECT_EQ(LgGetGroup("NONE", blk.data(), (unsigned)blk.size(), &addr, &port, text), LGEINTERN);
    std::string empty = mstest::build1("adblk 2 1 " + recs[3]);
    EXPECT_EQ(LgGetGroup("PUBLIC", empty.data(), (unsigned)empty.size(), &addr, &port, text), LGENOGROUP);
    // The same favourites through the layer's own reader.
    LG_CLENTRY *cl = nullptr;
    int count = 0;
    // The list reader goes through the whole block, so version 6 in the third record fails it
    // although two good favourites come first.
    EXPECT_EQ(LgIClListParse(blk.data(), (unsigned)blk.size(), &cl, &count), LGEINTERN);
    std::string two = mstest::build1("adblk 2 3 " + recs[0] + " " + recs[1] + " " + recs[3]);
    // The block counts 3 records but gives 2 favourites, because the closing record carries none.
    ASSERT_EQ(LgIClListParse(two.data(), (unsigned)two.size(), &cl, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(cl[1].name, "PUBLIC");
    EXPECT_STREQ(cl[1].addr, "10.1.2.3");
}
