// Send: SX_OBJECT_RECEIVE calls made in the test (process) or sent by the
// scripted SAP system through the fake gateway, against the fake fax
// server: spool files, uploads, one job per receiver, the result rows, the
// refusals that keep bad names and cut documents from the spool and the fax
// server, reconnects of the fax connection, and the RFC poll.
#include <limits.h>
#include <algorithm>
#include <sys/stat.h>

#include "gwtest.h"
#include "send.h"

using namespace gwtest;

namespace {

// One SX_OBJECT_RECEIVE call built in the test: the three structures and
// the seven tables, as RfcGetData would leave them.
struct Call {
    SXRECINFI1 recv;
    SXDOCCHGI1 doc;
    SXSYSDATI1 sys;
    SAPConnect::sx_imports imp;
    SAPConnect::sx_tables tab;
    uint32_t binLines = 0, txtLines = 0;

    Call()
    {
        memset(&recv, ' ', sizeof recv);
        memset(&doc, ' ', sizeof doc);
        memset(&sys, ' ', sizeof sys);
        SAPConnect::sx_setup(imp, tab, &recv, &doc, &sys, true);
        setField(recv.Comm_id, "C0001");
        setField(recv.Sender, "Sender Name");
        setField(recv.Snd_viname, "SAPUSR");
    }
    ~Call() { SAPConnect::deleteTables(tab); }
    Call(Call const&) = delete;
    Call& operator=(Call const&) = delete;

    void receiver(std::string const& name)
    {
        SXEXTRECI1* r = static_cast<SXEXTRECI1*>(ItAppLine(tab.t[SAPConnect::RECEIVERS].ithandle));
        memset(r, ' ', sizeof *r);
        setField(r->Receiver, name.data());
        setField(r->Adr_typ, "FAX");
        setField(r->Msgv2, "kept 2");
        setField(r->Msgv3, "kept 3");
    }
    SXEXTRECI1 const& row(int i) const
    {
        return *static_cast<SXEXTRECI1 const*>(ItGetLine(tab.t[SAPConnect::RECEIVERS].ithandle, i + 1));
    }
    // A document in CONTENTS_BIN (bin) or CONTENTS_TXT, with its
    // PACKING_LIST row; size ownLength: the length of bytes.
    static constexpr long ownLength = LONG_MIN;
    void document(std::string const& bytes, char const* type, bool bin, long size = ownLength,
                  char const* first = nullptr)
    {
        ItHandle t = tab.t[bin ? SAPConnect::CONTENTS_BIN : SAPConnect::CONTENTS_TXT].ithandle;
        uint32_t& have = bin ? binLines : txtLines;
        uint32_t start = have + 1;
        for (size_t off = 0; off < bytes.size(); off += 255) {
            char* l = static_cast<char*>(ItAppLine(t));
            memset(l, bin ? 0 : ' ', 255);
            memcpy(l, bytes.data() + off, std::min<size_t>(255, bytes.size() - off));
            have++;
        }
        SXPCKLSTI1* p = static_cast<SXPCKLSTI1*>(ItAppLine(tab.t[SAPConnect::PACKING_LIST].ithandle));
        memset(p, ' ', sizeof *p);
        setField(p->Transf_bin, bin ? "X" : "");
        setField(p->Body_start, first != nullptr ? first : fxStr::format("%015u", start).operator char const*());
        setField(p->Body_num, fxStr::format("%015u", have - start + 1));
        setField(p->Doc_type, type);
        setField(p->Obj_name, "DOC");
        setField(p->Doc_size, fxStr::format("%ld", size != ownLength ? size : (long) bytes.size()));
    }
};

std::string Field(char const* f, size_t n)
{
    return std::string(f, n);
}

std::string Pad(std::string s, size_t n)
{
    s.resize(n, ' ');
    return s;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string Binary(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char) (i * 7 + 3);
    return s;
}

} // namespace

class SendTest : public GwTest {
protected:
    void Start(std::vector<std::string> const& faxSwitches = {}, std::string const& tarvexConf = "")
    {
        Fax(faxSwitches);
        Conf(tarvexConf);
        Gw();
        sap = Server();
        send = std::make_unique<Send>(sap.get());
        ASSERT_TRUE(send->open(false)) << (char const*) send->getEmsg();
    }
    void TearDown() override
    {
        send.reset();
        sap.reset();
        GwTest::TearDown();
    }
    bool Process(Call& c)
    {
        bool ok = send->process(&c.imp, &c.tab);
        return ok;
    }
    // One call to "+49 1" with one document: the code of its row, or "" when
    // the call was refused (ERR_INTERNAL).
    std::string CallOne()
    {
        Call c;
        c.receiver("+49 1");
        c.document("doc", "BIN", true);
        return Process(c) ? Field(c.row(0).Code, 3) : "";
    }
    std::vector<std::string> Stored() const
    {
        std::vector<std::string> names;
        for (auto const& l : FaxLines(" STORED ")) {
            std::istringstream w(l);
            std::string conn, word, name;
            w >> conn >> word >> name;
            names.push_back(fax->stored(name));
        }
        return names;
    }
    static std::vector<std::string> Ls(std::string const& d)
    {
        std::vector<std::string> v;
        std::string cmd = "ls -A '" + d + "'";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
            std::string s(buf);
            s.pop_back();
            v.push_back(s);
        }
        if (p != nullptr)
            pclose(p);
        return v;
    }

    std::unique_ptr<SAP> sap;
    std::unique_ptr<Send> send;
};

TEST_F(SendTest, SpoolsUploadsAndSubmitsOneJobPerReceiver)
{
    Start({ "--refuse-dial", "+49 6221 2" });
    std::string bin = Binary(600), txt = "Text line one\nText line two\n";
    Call c;
    c.receiver("+49 6221 1");
    c.receiver("+49 6221 2");
    c.document(bin, "BIN", true);
    c.document(txt, "TXT", false);
    ASSERT_TRUE(Process(c));

    EXPECT_EQ(Field(c.row(0).Code, 3), "711");
    EXPECT_EQ(Field(c.row(0).Msgv1, 50), Pad("Kestrum", 50));
    EXPECT_EQ(Field(c.row(0).Msgv4, 50), Pad("Kestrum JOBID: " + std::string(send->getJobid()), 50));
    EXPECT_EQ(Field(c.row(1).Code, 3), "752");
    EXPECT_EQ(Field(c.row(1).Msgv1, 50), Pad("Kestrum", 50));
    EXPECT_EQ(Field(c.row(1).Msgv4, 50), Pad("550 Bad dialstring \"+49 6221 2\".", 50));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Field(c.row(i).Msgv2, 50), Pad("kept 2", 50));
        EXPECT_EQ(Field(c.row(i).Msgv3, 50), Pad("kept 3", 50));
        EXPECT_EQ(Field(c.row(i).Receiver, 10), "+49 6221 " + std::to_string(i + 1));
    }

    // The spool: one directory per Comm_id, the documents as sent, the dump.
    EXPECT_EQ(ReadFile("data/C0001/doc00000.BIN"), bin);
    EXPECT_EQ(ReadFile("data/C0001/doc00001.TXT"), txt);
    std::string info = ReadFile("data/C0001/info.dat");
    EXPECT_EQ(info.rfind("STRUCTURE SXRECINFI1: ", 0), 0u);
    EXPECT_NE(info.find("\nComm_id: C0001\n"), std::string::npos);
    EXPECT_NE(info.find("\nTABLE RECEIVERS: "), std::string::npos);
    EXPECT_NE(info.find("\nTABLE PACKING_LIST: "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat("data/C0001", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (char const* f : { "data/C0001/info.dat", "data/C0001/doc00000.BIN", "data/C0001/doc00001.TXT" }) {
        ASSERT_EQ(stat(f, &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    // Uploaded once each, whatever the number of receivers.
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], bin);
    EXPECT_EQ(stored[1], txt);
    EXPECT_EQ(FaxLines("JNEW").size(), 2u);
    EXPECT_EQ(FaxLines("JSUBM").size(), 1u);
    // The refused dial string ends the second job's settings.
    EXPECT_EQ(FaxLines("JPARM DIALSTRING").size(), 2u);
    EXPECT_EQ(FaxLines("JPARM JOBINFO \"SAP:C0001\"").size(), 1u);
    EXPECT_EQ(FaxLines("JPARM TOLOCATION \"Sender Name\"").size(), 1u);
    EXPECT_EQ(FaxLines("JPARM TOUSER \"+49 6221 1\"").size(), 1u);
}

TEST_F(SendTest, ACallWithTheSameCommIdOverwritesItsFiles)
{
    Start();
    {
        Call c;
        c.receiver("1");
        c.document(Binary(600), "BIN", true);
        ASSERT_TRUE(Process(c));
    }
    Call c;
    c.receiver("1");
    c.document("second", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(ReadFile("data/C0001/doc00000.BIN"), "second");
}

// A second call under a Comm_id used before replaces the first call's
// files: its directory holds that call's documents and dump only. Other
// things there are left alone, and a link goes as a link.
TEST_F(SendTest, ACallWithTheSameCommIdLeavesOnlyItsOwnFiles)
{
    Start();
    {
        Call c;
        c.receiver("1");
        c.document("one", "BIN", true);
        c.document("two", "TXT", false);
        c.document("three", "PDF", true);
        ASSERT_TRUE(Process(c));
    }
    EXPECT_EQ(Sorted(Ls("data/C0001")),
              (std::vector<std::string>{ "doc00000.BIN", "doc00001.TXT", "doc00002.PDF", "info.dat" }));
    std::string outside = dir + "/outside";
    WriteFile(outside, "keep me");
    ASSERT_EQ(symlink(outside.c_str(), "data/C0001/doc00003.LNK"), 0);
    ASSERT_EQ(mkdir("data/C0001/doc00004.DIR", 0700), 0);
    WriteFile("data/C0001/notes.txt", "not Tarvex's");
    WriteFile("data/C0001/doc1.BIN", "not Tarvex's either");
    WriteFile("data/C0001/doc00005.LONG", "a Doc_type has three characters");
    Call c;
    c.receiver("1");
    c.document("second", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(Field(c.row(0).Code, 3), "711");
    EXPECT_EQ(Sorted(Ls("data/C0001")), (std::vector<std::string>{ "doc00000.BIN", "doc00004.DIR", "doc00005.LONG",
                                                                     "doc1.BIN", "info.dat", "notes.txt" }));
    EXPECT_EQ(ReadFile("data/C0001/doc00000.BIN"), "second");
    EXPECT_EQ(ReadFile(outside), "keep me") << "the link went, not what it named";
    EXPECT_NE(ReadFile("data/C0001/info.dat").find("\nTABLE PACKING_LIST: "), std::string::npos);
    // Only the second call's document went to the server with its job.
    auto docs = FaxLines("JPARM DOCUMENT ");
    EXPECT_EQ(docs.size(), 4u) << "three for the first job, one for the second";
}

// A call whose documents are not all saved is refused, and what it saved
// of them goes again: a spool that filled up stays full otherwise, and every
// later call fails with it.
TEST_F(SendTest, ADocumentNotSavedWholeLeavesNoDocumentOfItsCall)
{
    Start();
    Call c;
    c.receiver("1");
    c.document(Binary(600), "BIN", true);
    c.document(Binary(600), "CUT", true, 900);
    EXPECT_FALSE(Process(c));
    EXPECT_EQ(Ls("data/C0001"), (std::vector<std::string>{ "info.dat" }));
    EXPECT_TRUE(FaxLines("STOT").empty());
    EXPECT_TRUE(FaxLines("JNEW").empty());
}

// A call with no document to send is refused before any job, as one whose
// document is empty is: a job without a document would be faxed (and
// reported as sent) with nothing in it.
TEST_F(SendTest, ACallWithoutADocumentIsRefusedBeforeAnyJob)
{
    Start();
    struct Case {
        char const* what;
        bool shortRows;
    } cases[] = {
        { "an empty PACKING_LIST", false },
        { "PACKING_LIST rows too short to be read", true },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        Call c;
        c.receiver("+49 1");
        c.receiver("+49 2");
        if (k.shortRows) {
            c.document("doc", "BIN", true);
            ItHandle& packing = c.tab.t[SAPConnect::PACKING_LIST].ithandle;
            ItDelete(packing);
            packing = ItCreate("SHORT", 10, 0);
            memset(ItAppLine(packing), ' ', 10);
        }
        EXPECT_FALSE(Process(c));
    }
    EXPECT_TRUE(FaxLines("STOT").empty());
    EXPECT_TRUE(FaxLines("JNEW").empty());
    EXPECT_TRUE(FaxLines("JSUBM").empty());
}

// A job whose settings fail after the server made it (JNEW) is deleted
// there again, whether the server refused a setting or the client would not
// send it; the row tells the reason of the failed setting, and the other
// receivers' jobs are made as usual.
TEST_F(SendTest, AJobWhoseSetUpFailsIsDeletedOnTheServer)
{
    Start({ "--refuse-dial", "+49 2" });
    std::string lineBreak = "JPARM DIALSTRING not sent: its value holds a line break";
    Call c;
    c.receiver("+49 1");
    c.receiver("+49 2");
    c.receiver("+49\n3");
    c.receiver("+49 4");
    c.document("doc", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(Field(c.row(0).Code, 3), "711");
    EXPECT_EQ(Field(c.row(1).Code, 3), "752");
    EXPECT_EQ(Field(c.row(1).Msgv4, 50), Pad("550 Bad dialstring \"+49 2\".", 50));
    EXPECT_EQ(Field(c.row(2).Code, 3), "752");
    EXPECT_EQ(Field(c.row(2).Msgv4, 50), lineBreak.substr(0, 50));
    EXPECT_EQ(Field(c.row(3).Code, 3), "711");
    // Each failed job is deleted right after its failed setting, before the
    // next one is made.
    std::vector<std::string> jobCmds;
    for (auto const& x : fax->lines(1))
        if (x == "JNEW" || x.rfind("JDELE", 0) == 0 || x.rfind("JSUBM", 0) == 0 || x.rfind("JPARM DIALSTRING", 0) == 0)
            jobCmds.push_back(x);
    EXPECT_EQ(jobCmds, (std::vector<std::string>{ "JNEW", "JPARM DIALSTRING \"+49 1\"", "JSUBM", "JNEW",
                                                  "JPARM DIALSTRING \"+49 2\"", "JDELE", "JNEW", "JDELE", "JNEW",
                                                  "JPARM DIALSTRING \"+49 4\"", "JSUBM" }));
    EXPECT_TRUE(Logged("Deleting job 13: its set-up failed"));
    EXPECT_TRUE(Logged("Deleting job 14: its set-up failed"));
    // Each 752 row is in the log with its receiver and the whole reason;
    // a line break in the receiver does not break the log line.
    EXPECT_EQ(LoggedWith("ERROR: 752 "), (std::vector<std::string>{
                                              "ERROR: 752 for receiver \"+49 2\": 550 Bad dialstring \"+49 2\".",
                                              "ERROR: 752 for receiver \"+49\\x0a3\": " + lineBreak,
                                          }));
}

// A job whose submission the server refuses is deleted there; its row tells
// the server's answer to the submission, and the other receivers' jobs are
// submitted as usual.
TEST_F(SendTest, AJobWhoseSubmissionIsRefusedIsDeletedOnTheServer)
{
    Start({ "--refuse-submit", "+49 2" });
    Call c;
    c.receiver("+49 1");
    c.receiver("+49 2");
    c.receiver("+49 3");
    c.document("doc", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(Field(c.row(0).Code, 3), "711");
    EXPECT_EQ(Field(c.row(1).Code, 3), "752");
    EXPECT_EQ(Field(c.row(1).Msgv4, 50), std::string("550 Job 13 not submitted: no modem for this number.").substr(0, 50));
    EXPECT_EQ(Field(c.row(2).Code, 3), "711");
    std::vector<std::string> jobCmds;
    for (auto const& x : fax->lines(1))
        if (x == "JNEW" || x.rfind("JDELE", 0) == 0 || x.rfind("JSUBM", 0) == 0)
            jobCmds.push_back(x);
    EXPECT_EQ(jobCmds, (std::vector<std::string>{ "JNEW", "JSUBM", "JNEW", "JSUBM", "JDELE", "JNEW", "JSUBM" }));
    EXPECT_TRUE(Logged("Deleting job 13: the server refused its submission"));
    // Asked at the server: the refused job is gone, the others are there.
    EXPECT_EQ(send->command("JOB 13"), 5);
    EXPECT_EQ(send->command("JOB 12"), 2);
    EXPECT_EQ(send->command("JOB 14"), 2);
}

// Comm_id and Doc_type name one file or directory below data/: nothing is
// written and nothing goes to the fax server for a value that could name
// another place, and the call is refused.
TEST_F(SendTest, NamesThatCouldLeaveTheSpoolAreRefusedBeforeAnythingIsWritten)
{
    Start();
    struct Case {
        std::string commId, docType;
    } cases[] = {
        { "", "BIN" },       { "   ", "BIN" },       { ".", "BIN" },      { "..", "BIN" },
        { "a/b", "BIN" },    { "/", "BIN" },         { std::string("a\0b", 3), "BIN" },
        { "a\nb", "BIN" },   { "a\"b", "BIN" },      { "C0001", "" },     { "C0001", "." },
        { "C0001", ".." },   { "C0001", "a/" },      { "C0001", "\t" },   { "C0001", "\"" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(Hex(k.commId) + " " + Hex(k.docType));
        Call c;
        setField(c.recv.Comm_id, sizeof c.recv.Comm_id, k.commId.data(), k.commId.size());
        c.receiver("1");
        c.document("fine", "OK", true);
        c.document("bad", "", true);
        SXPCKLSTI1* p = static_cast<SXPCKLSTI1*>(ItGetLine(c.tab.t[SAPConnect::PACKING_LIST].ithandle, 2));
        setField(p->Doc_type, sizeof p->Doc_type, k.docType.data(), k.docType.size());
        EXPECT_FALSE(Process(c));
        EXPECT_TRUE(Ls("data").empty());
    }
    EXPECT_TRUE(FaxLines("STOT").empty());
    EXPECT_TRUE(FaxLines("JNEW").empty());
}

// A document that is shorter than its Doc_size says, or whose numbers
// cannot be true, is never faxed as if it were whole.
TEST_F(SendTest, ADocumentCutShortFailsTheCallBeforeAnyJob)
{
    Start();
    struct Case {
        char const* what;
        long size;
        char const* first;
    } cases[] = {
        { "size beyond the lines", 900, nullptr },
        { "size beyond int", 2147483648L, nullptr },
        { "a negative size", -5, nullptr },
        { "line 0", 10, "000000000000000" },
        { "a first line beyond int", 10, "999999999999999" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        Call c;
        c.receiver("1");
        c.document(Binary(600), "BIN", true, k.size, k.first);
        EXPECT_FALSE(Process(c));
    }
    EXPECT_TRUE(FaxLines("STOT").empty());
    EXPECT_TRUE(FaxLines("JNEW").empty());
}

TEST_F(SendTest, TheSpoolDirectoryMustBeItsOwn)
{
    Start();
    char other[] = "/tmp/gwotherXXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    ASSERT_EQ(symlink(other, "data/C0001"), 0);
    {
        Call c;
        c.receiver("1");
        c.document("doc", "BIN", true);
        EXPECT_FALSE(Process(c));
    }
    EXPECT_TRUE(Ls(other).empty()) << "nothing written through the link";
    rmdir(other);
    unlink("data/C0001");
    WriteFile("data/C0001", "a file");
    {
        Call c;
        c.receiver("1");
        c.document("doc", "BIN", true);
        EXPECT_FALSE(Process(c));
    }
    unlink("data/C0001");
    ASSERT_EQ(mkdir("data/C0001", 0755), 0);
    // A link put where info.dat goes is never written through: it goes as
    // a link, and the dump is a file of its own.
    std::string outside = dir + "/outside";
    WriteFile(outside, "keep me");
    ASSERT_EQ(symlink(outside.c_str(), "data/C0001/info.dat"), 0);
    Call c;
    c.receiver("1");
    c.document("doc", "BIN", true);
    EXPECT_TRUE(Process(c));
    struct stat st;
    ASSERT_EQ(stat("data/C0001", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(outside), "keep me");
    ASSERT_EQ(lstat("data/C0001/info.dat", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile("data/C0001/info.dat").rfind("STRUCTURE SXRECINFI1: ", 0), 0u);
}

// Values from SAP reach the fax server between double quotes: one holding
// a quote is refused (a receiver only for its own row).
TEST_F(SendTest, AQuoteInAValueSentToTheFaxServerIsRefused)
{
    Start();
    {
        Call c;
        c.receiver("+49 1");
        c.receiver("+49 \"2\" NOTIFYADDR x");
        c.document("doc", "BIN", true);
        ASSERT_TRUE(Process(c));
        EXPECT_EQ(Field(c.row(0).Code, 3), "711");
        EXPECT_EQ(Field(c.row(1).Code, 3), "752");
        EXPECT_EQ(Field(c.row(1).Msgv4, 50), Pad("Receiver holds a '\"'", 50));
    }
    for (char const* field : { "Sender", "Snd_viname" }) {
        Call c;
        if (std::string(field) == "Sender")
            setField(c.recv.Sender, "a \"b\"");
        else
            setField(c.recv.Snd_viname, "a\"");
        c.receiver("+49 1");
        c.document("doc", "BIN", true);
        EXPECT_FALSE(Process(c)) << field;
    }
    EXPECT_EQ(FaxLines("JNEW").size(), 1u);
}

TEST_F(SendTest, NoReceiversStillUploadsAndAnswers)
{
    Start();
    Call c;
    c.document("doc", "BIN", true);
    EXPECT_TRUE(Process(c));
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_TRUE(FaxLines("JNEW").empty());
}

TEST_F(SendTest, TheMailDomainNamesTheNotifiedMailbox)
{
    Start({}, "maildomain: example.org\n");
    EXPECT_STREQ(send->getMaildomain(), "example.org");
    Call c;
    c.receiver("1");
    c.document("doc", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(FaxLines("JPARM NOTIFYADDR \"SAPUSR@example.org\"").size(), 1u);
    EXPECT_EQ(FaxLines("JPARM NOTIFY \"done\"").size(), 1u);
}

// kest.conf first, tarvex.conf over it; the protocol trace is on whatever
// they say; the login is "sap" with empty answers to the prompts.
TEST_F(SendTest, ConfigurationAndLogin)
{
    Fax({ "--login", "332" });
    Conf("verbose: no\nfrom: second@example.org\n", "verbose: no\nfrom: first@example.org\n");
    Gw();
    sap = Server();
    send = std::make_unique<Send>(sap.get());
    EXPECT_TRUE(send->getVerbose());
    EXPECT_TRUE(send->FaxClient::getVerbose());
    EXPECT_STREQ(send->getFromIdentity(), "second@example.org");
    EXPECT_TRUE(send->isActive()) << "Send starts active";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(send->open(false));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("-> USER sap"), std::string::npos) << "traced on standard output";
    auto l = fax->lines(1);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "USER sap");
    EXPECT_EQ(l[1], "PASS ");
    EXPECT_EQ(l[2], "ACCT ");
}

// The fax server drops the idle connection: the next call connects again
// and is served as usual.
TEST_F(SendTest, AnIdleConnectionTheServerDroppedIsMadeAgain)
{
    Start();
    fax->control("close");
    Call c;
    c.receiver("1");
    c.document("doc", "BIN", true);
    ASSERT_TRUE(Process(c));
    EXPECT_EQ(Field(c.row(0).Code, 3), "711");
    EXPECT_TRUE(fax->has("USER sap", 2));
}

// The keep-alive finds the connection gone (the server hung up, so "NOOP"
// ends without a reply): it connects again, through the event loop.
TEST_F(SendTest, TheKeepAliveConnectsAgainWhenTheConnectionIsGone)
{
    Start();
    PingTimer t(send.get(), 120);
    send->keepAlive(&t);
    EXPECT_TRUE(fax->has("NOOP", 1));
    fax->control("close");
    send->keepAlive(&t);
    EXPECT_TRUE(send->attemptRunning()) << "the keep-alive does not wait for the attempt";
    ASSERT_TRUE(RunUntil([&] { return send->isConnected(); }));
    EXPECT_TRUE(fax->has("USER sap", 2));
    fxStr line = fxStr::format("Fax connection renewed: Tarvex(%p), fax server 127.0.0.1 port %d",
                               (void*) static_cast<Tarvex*>(send.get()), fax->port);
    EXPECT_EQ(LoggedWith("Fax connection renewed: "), std::vector<std::string> { std::string(line) });
    Dispatcher::instance().stopTimer(&t);
}

// A server that stays away is tried again from a timer, 2, 4 ... 1024
// seconds apart, and never slept for: each attempt returns at once, and the
// object stays wanted.
TEST_F(SendTest, ReconnectsBackOffWithoutSleeping)
{
    Start();
    fax.reset();
    for (int i = 0; i < 12; i++)
        EXPECT_FALSE(send->open(true));
    auto retries = LoggedWith("Retrying in ");
    ASSERT_EQ(retries.size(), 12u);
    unsigned want = 2;
    for (auto const& r : retries) {
        EXPECT_EQ(r, "Retrying in " + std::to_string(want) + " seconds");
        want = want < 1024 ? want * 2 : 1024;
    }
    EXPECT_TRUE(send->isActive());
    EXPECT_TRUE(send->reconnectPending());
    EXPECT_EQ(LoggedWith("Couldn't connect: ").size(), 12u);
    // Without retrying, the object gives up.
    EXPECT_FALSE(send->open(false));
    EXPECT_FALSE(send->isActive());
}

// A call that finds the fax server back while a reconnect waits for its
// time (the server refused the reconnect's attempts at once) tries once at
// once and is served; the waiting reconnect is ended.
TEST_F(SendTest, ACallDuringTheBackOffConnectsAtOnceWhenTheServerIsBack)
{
    Start();
    fax.reset();
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(send->open(true));
    EXPECT_TRUE(send->reconnectPending());
    Fax();
    send->setPort(fax->port);
    EXPECT_EQ(CallOne(), "711");
    EXPECT_TRUE(fax->has("USER sap", 1));
    EXPECT_FALSE(send->reconnectPending());
    EXPECT_TRUE(send->isActive());
}

// While a reconnect waits, calls make one attempt of their own at most: a
// call while the server is still away is refused and leaves the back-off as
// it was; later calls make no attempt, even with the server back, until the
// reconnect's next attempt, after which calls are served.
TEST_F(SendTest, AfterACallsOwnAttemptFailsCallsWaitForTheReconnectsNextAttempt)
{
    Start();
    fax.reset();
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(send->open(true));
    EXPECT_EQ(CallOne(), "");
    EXPECT_TRUE(send->reconnectPending());
    auto retries = LoggedWith("Retrying in ");
    ASSERT_EQ(retries.size(), 4u) << "the call made no further step of the back-off";
    EXPECT_EQ(retries.back(), "Retrying in 16 seconds");
    EXPECT_EQ(LoggedWith("Couldn't connect: ").size(), 5u);

    Fax();
    send->setPort(fax->port);
    EXPECT_EQ(CallOne(), "");
    EXPECT_EQ(CallOne(), "");
    EXPECT_EQ(fax->transcript(), "") << "no connection made";
    EXPECT_EQ(LoggedWith("Couldn't connect: ").size(), 5u);
    EXPECT_TRUE(send->reconnectPending());

    EXPECT_TRUE(send->open(true));      // the reconnect's next attempt, as its timer makes it
    EXPECT_EQ(CallOne(), "711");
    EXPECT_FALSE(send->reconnectPending());
}

// A fax server that stops while its port still accepts (the system completes
// the connection, no greeting ever comes): the reconnect's attempt ends
// within its bound, and from then on calls make no attempt of their own
// (each would cost the bound): they are refused at once, also once the
// server goes on, until the reconnect's next attempt serves them again.
TEST_F(SendTest, AServerThatAcceptsAndNeverAnswersCostsCallsNoAttemptOfTheirOwn)
{
    Start({}, "datatimeout: 1\n");
    fax->control("hang");
    send->close();
    EXPECT_FALSE(send->open(true));
    EXPECT_TRUE(Logged("Couldn't connect: No reply from server within 1 seconds of connecting; connection closed"));
    EXPECT_TRUE(send->reconnectPending());
    EXPECT_EQ(FaxLines(" HUNG").size(), 1u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(CallOne(), "");
    EXPECT_EQ(FaxLines(" HUNG").size(), 1u) << "no attempt of the calls' own";
    fax->control("wake");
    EXPECT_EQ(CallOne(), "");
    EXPECT_EQ(FaxLines("USER sap").size(), 1u) << "no attempt of the call's own";
    EXPECT_TRUE(send->open(true));      // the reconnect's next attempt
    EXPECT_EQ(CallOne(), "711");
}

// Two connections to one server that takes connections and never greets:
// the second reconnect waits for the verdict of the first one's attempt and
// takes it as its own, so the server sees one connection and both back off;
// a call meanwhile is answered at once. Once the server answers, a success
// sends the waiting one on to its own attempt, and both stand again.
TEST_F(SendTest, TwoConnectionsToOneServerShareTheVerdictOfOneAttempt)
{
    Start({}, "datatimeout: 1\n");
    auto other = std::make_unique<Send>(sap.get());
    ASSERT_TRUE(other->open(false));
    fax->control("hang");
    send->close();
    other->close();
    EXPECT_FALSE(send->reopen());
    EXPECT_TRUE(send->attemptRunning());
    EXPECT_FALSE(other->reopen());
    EXPECT_TRUE(other->awaitingVerdict());
    EXPECT_FALSE(other->attemptRunning());
    EXPECT_EQ(CallOne(), "");
    ASSERT_TRUE(RunUntil([&] { return !send->attemptRunning(); }));
    EXPECT_FALSE(other->awaitingVerdict());
    EXPECT_EQ(FaxLines(" HUNG").size(), 1u) << "one attempt for both";
    EXPECT_EQ(LoggedWith("Couldn't connect: No reply from server within 1 seconds of connecting").size(), 2u);
    EXPECT_EQ(LoggedWith("Retrying in 2 seconds").size(), 2u);
    EXPECT_TRUE(send->reconnectPending());
    EXPECT_TRUE(other->reconnectPending());

    fax->control("wake");
    EXPECT_FALSE(send->reopen());
    EXPECT_FALSE(other->reopen());
    EXPECT_TRUE(other->awaitingVerdict());
    ASSERT_TRUE(RunUntil([&] { return send->isConnected() && other->isConnected(); }));
    EXPECT_FALSE(send->reconnectPending());
    EXPECT_FALSE(other->reconnectPending());
    EXPECT_EQ(CallOne(), "711");
    other.reset();
}

// The whole road: the scripted SAP system calls through the fake gateway,
// the poll takes the call, the rows come back with their codes.
TEST_F(SendTest, CallsThroughTheGatewayAreAnswered)
{
    Start({ "--refuse-dial", "Receiver 2 of call 1" });
    gw->command("call TARVEX sap,rows=2");
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    auto rows = Sap("sap row RECEIVERS ");
    ASSERT_EQ(rows.size(), 2u);
    std::string r0 = Unhex(rows[0].substr(rows[0].rfind(' ') + 1));
    std::string r1 = Unhex(rows[1].substr(rows[1].rfind(' ') + 1));
    ASSERT_EQ(r0.size(), 1541u);
    EXPECT_EQ(r0.substr(1338, 3), "711");
    EXPECT_EQ(r0.substr(1491, 15), "Kestrum JOBID: ");
    EXPECT_EQ(r1.substr(1338, 3), "752");
    EXPECT_EQ(gw->firstBad(), "");
    EXPECT_TRUE(Sap("sap exception").empty());
}

// Documents handed to the scripted SAP system as files, for receivers it
// names: the spool and the fax server hold the files' bytes as they are (the
// last line's padding and the Doc_size cut included), and SAP's summary shows
// each answered row.
TEST_F(SendTest, DocumentsGivenAsFilesArriveAsTheyAre)
{
    Start({ "--refuse-dial", "+49 89 2" });
    std::string txt = "Gr\xfc\xdf" "e aus M\xfc" "nchen\n" + std::string(300, 'x') + "\n  ";
    std::string bin = Binary(600) + std::string(3, '\0');
    WriteFile(dir + "/letter.txt", txt);
    WriteFile(dir + "/page.tif", bin);
    gw->command("call TARVEX sap,summary,txtfile=" + dir + "/letter.txt,binfile=" + dir +
                "/page.tif,to=+49_89_1,to=+49_89_2");
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    EXPECT_EQ(Sap("sap document txt letter.txt ").at(0), "sap document txt letter.txt bytes=321 lines=2 type=TXT");
    EXPECT_EQ(ReadFile("data/DOC000000010001/doc00000.TXT"), txt);
    EXPECT_EQ(ReadFile("data/DOC000000010001/doc00001.TIF"), bin);
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], txt);
    EXPECT_EQ(stored[1], bin);
    EXPECT_EQ(FaxLines("JPARM DIALSTRING \"+49 89 1\"").size(), 1u);
    auto summary = Sap("sap summary receiver ");
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], "sap summary receiver 0 Receiver=\"+49 89 1\" Code=\"711\" Msgv1=\"Kestrum\" "
                          "Msgv4=\"Kestrum JOBID: " + std::string(send->getJobid()) + "\"");
    EXPECT_EQ(summary[1], "sap summary receiver 1 Receiver=\"+49 89 2\" Code=\"752\" Msgv1=\"Kestrum\" "
                          "Msgv4=\"550 Bad dialstring \\x22+49 89 2\\x22.\"");
    EXPECT_EQ(gw->firstBad(), "");
}

// Callers queued at the gateway are served one after the other without a
// second's pause between them: the poll looks again at once after a call.
// Once the first call is served, an idle poll would take an hour.
TEST_F(SendTest, QueuedCallersAreServedWithoutWaitingForTheIdlePoll)
{
    long idle = Send::idlePoll;
    Start();
    for (int i = 0; i < 10; i++)
        gw->command("call TARVEX sap,rows=1,seed=" + std::to_string(i + 1));
    gw->command("call TARVEX sap,bare,function=RFC_PING");
    ASSERT_TRUE(RunUntil([&] { return Sap("sap end").size() >= 1; }));
    Send::idlePoll = 3600 * 1000;
    bool all = RunUntil([&] { return Sap("sap end").size() >= 11; }, 60);
    Send::idlePoll = idle;
    EXPECT_TRUE(all) << Sap("sap end").size() << " of 11 callers answered";
    EXPECT_EQ(Sap("sap row RECEIVERS 0").size(), 10u);
}

// A caller that gives up after its call: the answer cannot be sent, which
// ends the registration. It is logged, registered anew, and the next call
// is served.
TEST_F(SendTest, ACallerDroppingMidCallIsLoggedAndTheNextServed)
{
    Start();
    gw->command("call TARVEX sap,rows=1,hangup");
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return Logged("Registration renewed"); }));
    EXPECT_FALSE(LoggedWith("ERROR: ").empty());
    gw->command("call TARVEX sap,rows=1,seed=2");
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    EXPECT_EQ(Sap("sap row RECEIVERS 0").size(), 1u);
}

// A call that breaks off in the middle of its data (its caller drops it
// while the data are being read) is never processed.
TEST_F(SendTest, ACallWhoseDataDidNotArriveIsNotProcessed)
{
    Start();
    gw->command("call TARVEX sap,dropafter=2500");
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return Logged("Registration renewed"); }));
    gw->command("call TARVEX sap,rows=1,seed=2");
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    EXPECT_EQ(LoggedWith("Send::process(").size(), 1u) << "only the whole call";
    EXPECT_EQ(LoggedWith("<==  RfcGetData              rfc_rc = 0").size(), 1u);
    EXPECT_EQ(LoggedWith("<==  RfcGetData              rfc_rc = ").size(), 2u) << "the broken call was read";
    EXPECT_EQ(Ls("data").size(), 1u);
}

// A caller that stays silent after the gateway handed its call over holds
// the registration no longer than the receive time-out.
TEST_F(SendTest, ASilentCallerEndsWithinTheReceiveTimeOut)
{
    Start();
    gw->command("call TARVEX sap,silent");
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return Logged("Registration renewed"); }, 30));
    gw->command("call TARVEX sap,rows=1,seed=2");
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    EXPECT_EQ(Sap("sap row RECEIVERS 0").size(), 1u);
}

// A Comm_id longer than a file name may be (the field holds 964
// characters) is refused as a whole; the caller gets ERR_INTERNAL.
TEST_F(SendTest, ACommIdTooLongForAFileNameIsRefused)
{
    Start();
    gw->command("call TARVEX sap,arg=RECEIVE_INFO:" + std::string(964, 'x'));
    Dispatcher::instance().startTimer(0, 0, send.get());
    ASSERT_TRUE(RunUntil([&] { return !Sap("sap end").empty(); }));
    Dispatcher::instance().stopTimer(send.get());
    EXPECT_EQ(Sap("sap exception").at(0), "sap exception ERR_INTERNAL");
    EXPECT_TRUE(Ls("data").empty());
}
