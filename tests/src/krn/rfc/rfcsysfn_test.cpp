// The built-in system function modules, called by the scripted SAP system
// (tests/peers/fakesap.py) through the fake gateway on a registered server
// that the application serves with RfcListen and RfcGetNameEx: the RFCSI
// record read back with Python's struct, RFC_PING2's load test with lines
// made in Python, RFC_DOCU, the remote-object modules without drivers, the
// registration's properties once allowed, and RFC_START_PROGRAM with its
// refusals, its allow-list and the programs it starts. Then RfcExecProgram
// on its own: what it leaves of the process (other children, the child-exit
// signal, buffered output) and how it splits a command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "abrfc.h"
#include "absysinfo.h"
#include "cpixtest.h"
#include "fakesap.h"
#include "rfc.h"
#include "rfc0.h"
#include "rfclib.h"

using namespace fakesap;

namespace {

std::string Slurp(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits (bounded) for a file that a started program writes.
bool WaitFile(const std::string &path)
{
    for (int i = 0; i < 1000; i++) {
        if (Exists(path))
            return true;
        usleep(10000);
    }
    return false;
}

// A command word as the gateway's control line carries it.
std::string HexArg(const std::string &name, const std::string &value)
{
    return "hexarg=" + name + ":" + rfcpy::hex(value);
}

} // namespace

class RfcSysFn : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        RfcLibraryInit();
        ab_rfccpix_set_timeout(0);
        abrfc_putenv("RFC_RECEIVE_TIMEOUT", nullptr);
        char dir[] = "/tmp/rfcsysfnXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        abrfc_putenv("RFC_INI", (tmp + "/saprfc.ini").c_str());
        RfcAllowStartProgram(nullptr);
    }
    void TearDown() override
    {
        RfcAllowStartProgram(nullptr);
        RfcAllowRegServerProperty(0);
        abrfc_putenv("RFC_INI", nullptr);
        CpixTest::TearDown();
        std::string out = "rm -rf '" + tmp + "'";
        if (system(out.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << tmp;
    }

    // The program TARVEX registered at the gateway ("-t": the handle
    // traces, so that the RFC trace file is open); 0 when that fails.
    RFC_CONN_HANDLE Registered(const FakeGateway &gw, bool trace = false)
    {
        std::ofstream f(tmp + "/saprfc.ini");
        f << "DEST=TARVEXS\nTYPE=R\nPROGID=TARVEX\nGWHOST=127.0.0.1\nGWSERV=" << gw.service() << "\n";
        f.close();
        std::vector<std::string> words = {"-D", "TARVEXS"};
        if (trace)
            words.push_back("-t");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        RFC_CONN_HANDLE h = RfcAccept(argv.data());
        if (h == 0 || gw.waitFor("1 registered ").find(" program=TARVEX") == std::string::npos)
            return 0;
        return h;
    }
    static int Listen(RFC_CONN_HANDLE h) { return CpixTest::Listen(h, 500); }
    // The SAP system calls the program; the application takes the call.
    // The result of RfcGetNameEx (-1 when no call came).
    static int Serve(const FakeGateway &gw, RFC_CONN_HANDLE h, const std::string &options)
    {
        gw.command("call TARVEX sap," + options);
        if (Listen(h) != RFC_OK)
            return -1;
        char name[31] = "untouched";
        int rc = RfcGetNameEx(h, name);
        EXPECT_STREQ(name, "untouched");
        return rc;
    }
    // The n-th answer's exporting parameters (from 1), by name.
    static std::map<std::string, std::string> Exports(const FakeGateway &gw, size_t n)
    {
        std::map<std::string, std::string> out;
        size_t answers = 0;
        for (const std::string &l : SapSaid(gw, "sap ")) {
            if (l == "sap answer" || l.rfind("sap aborted ", 0) == 0)
                answers++;
            std::vector<std::string> w = rfcpy::words(l);
            if (answers == n && w.size() == 5 && w[1] == "export")
                out[w[2]] = w[4] == "-" ? "" : rfcpy::unhex(w[4]);
        }
        return out;
    }
    // The rows of a table in the n-th answer.
    static std::vector<std::string> Rows(const FakeGateway &gw, const std::string &table)
    {
        std::vector<std::string> out;
        for (const std::string &l : SapSaid(gw, "sap row " + table + " ")) {
            std::vector<std::string> w = rfcpy::words(l);
            if (w.size() == 5)
                out.push_back(rfcpy::unhex(w[4]));
        }
        return out;
    }
    static bool StillListed(const FakeGateway &gw)
    {
        return gw.linesWith("1 unregtp").empty() && gw.linesWith("1 closed").empty();
    }

    std::string tmp;
};

// RFC_SYSTEM_INFO answers with this host's RFCSI record, which the SAP
// system's answer carries as 200 characters. Python reads it with struct
// from the record's layout and says what the host is; the code page field
// holds the connection's own code page, while the process's record keeps
// its own.
TEST_F(RfcSysFn, SystemInfoReadWithStruct)
{
    RFCSI saved = *ab_rfcsi();
    AbSysInfo info = ab_sysinfo;
    ab_svers();
    copy_c(ab_rfcsi()->sysid, "(extern)", sizeof ab_rfcsi()->sysid);
    const std::string own(ab_rfcsi()->codepage, 4);

    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_EQ(Serve(gw, h, "function=RFC_SYSTEM_INFO,bare"), RFC_SYSTEM_CALLED);
    gw.command("call TARVEX sap,function=RFC_SYSTEM_INFO,bare");
    ASSERT_EQ(Listen(h), RFC_OK);
    ASSERT_EQ(RfcSetCodePage(h, "1401"), RFC_OK);
    char name[31] = "";
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap end", 2));
    EXPECT_EQ(std::string(ab_rfcsi()->codepage, 4), own) << "the process's record is not changed";

    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        std::map<std::string, std::string> exp = Exports(gw, n);
        ASSERT_EQ(exp.size(), 1u);
        ASSERT_EQ(exp["RFCSI_EXPORT"].size(), 200u);
        std::map<std::string, std::string> f, host;
        for (const std::string &l : rfcpy::lines(rfcpy::run("rfcsi.py", "", rfcpy::hex(exp["RFCSI_EXPORT"])))) {
            std::vector<std::string> w = rfcpy::words(l);
            if (w.size() == 3 && w[0] == "field")
                f[w[1]] = w[2];
            else if (w.size() == 2)
                host[w[0]] = w[1];
        }
        ASSERT_EQ(f.size(), 19u);
        EXPECT_EQ(f["proto"], "011");
        EXPECT_EQ(f["codepage"], n == 1 ? own : "1401");
        EXPECT_EQ(f["inttype"], host["byteorder"]);
        EXPECT_EQ(f["flotype"], "IE3");
        EXPECT_EQ(f["host8"], host["host"].substr(0, 8));
        EXPECT_EQ(f["host32"], host["host"].substr(0, 32));
        EXPECT_EQ(f["opsys"], host["opsys"].substr(0, 10));
        EXPECT_EQ(f["sysid"], "(extern)");
        EXPECT_EQ(f["release"], "46D");
        EXPECT_EQ(f["kernrel"], "46D");
    }
    EXPECT_TRUE(StillListed(gw));
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
    *ab_rfcsi() = saved;
    ab_sysinfo = info;
}

// RFC_PING2's load test, its lines made by the SAP system in Python: PINGIN
// comes back in PINGOUT unless the call is one-way; with CHECK set, the
// first line that breaks the pattern ("%03d12345678901234": 1 in line 1,
// n-1 modulo 1000 in line n) refuses the call with the line that was
// expected and ends the registration (RfcListen says so, the gateway no
// longer lists the program).
TEST_F(RfcSysFn, Ping2LinesMadeInPython)
{
    const struct {
        const char *options;
        int pingout;           // lines of PINGOUT in the answer; -1: aborted
        const char *expected;  // the abort's text
    } cases[] = {
        {"pingin=3", 3, nullptr},
        {"pingin=3,arg=ONE_WAY:X", 0, nullptr},
        {"pingin=1200,arg=CHECK:X", 1200, nullptr},
        {"pingin=4,pingbad=2", 4, nullptr},  // no check: the line goes back as it came
        {"pingin=5,pingbad=4,arg=CHECK:X", -1, "00312345678901234"},
        {"pingin=1002,pingbad=1002,arg=CHECK:X,arg=ONE_WAY:X", -1, "00112345678901234"},
        {"pingin=2,pingbad=1,arg=CHECK:X", -1, "00112345678901234"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(Serve(gw, h, std::string("function=RFC_PING2,") + c.options), RFC_SYSTEM_CALLED);
        if (c.pingout >= 0) {
            ASSERT_TRUE(WaitSap(gw, "sap end"));
            EXPECT_EQ(SapSaid(gw, "sap ping2 pingout=" + std::to_string(c.pingout) +
                                  (c.pingout > 0 ? " same=yes" : " same=no"))
                          .size(),
                      1u)
                << Joined(SapSaid(gw, "sap ping2"));
            EXPECT_EQ(RfcListen(h), RFC_RETRY);
            EXPECT_TRUE(StillListed(gw));
        } else {
            EXPECT_TRUE(WaitSap(gw, std::string("sap aborted key=RFC_EXTERNAL_ABORT text=") + c.expected));
            for (int i = 0; i < 3; i++) {
                int rc = RfcListen(h);
                EXPECT_TRUE(rc == RFC_CLOSED || rc == RFC_FAILURE) << rc;
            }
            EXPECT_TRUE(Unlisted(gw));
        }
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }
}

namespace {
int catchAll(RFC_CONN_HANDLE) { return RFC_OK; }
} // namespace

// RFC_DOCU lists the registry from its last entry to its first: the name,
// a blank line, the documentation from column 2 on in lines of 80 (a line
// ends after 79 characters or at a line feed, and one right after a full
// line makes no empty line), the catch-all's reserved line, two blank
// lines. The built-in modules come in their order, with their texts. The
// entries are those that serve the asking connection: its own in place of
// the one of that name installed for all, none of another connection's.
TEST_F(RfcSysFn, DocuListsTheRegistry)
{
    const std::string a79(79, 'a'), b100(100, 'b');
    const std::string docu79 = a79 + "\nsecond", docu100 = b100;
    ASSERT_EQ(RfcInstallFunction("Z_NODOCU", catchAll, nullptr), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("Z_EMPTYDOCU", catchAll, ""), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("Z_DOCU79", catchAll, docu79.c_str()), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("Z_DOCU100", catchAll, docu100.c_str()), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("%%USER_GLOBAL_SERVER", catchAll, "serves the rest\n"), RFC_OK);

    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    RFC_CONN_HANDLE other = Register(gw, "OTHER");
    ASSERT_NE(other, 0u);
    ASSERT_EQ(RfcInstallFunctionExt(h, "RFC_PING", catchAll, "this connection's own ping\n"), RFC_OK);
    ASSERT_EQ(RfcInstallFunctionExt(other, "Z_OTHERS", catchAll, "the other connection's\n"), RFC_OK);
    ASSERT_EQ(RfcInstallFunctionExt(other, "RFC_PING2", catchAll, "the other connection's\n"), RFC_OK);
    EXPECT_EQ(Serve(gw, h, "function=RFC_DOCU,table=DOCU:80"), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap end"));
    std::vector<std::string> rows = Rows(gw, "DOCU");
    for (const std::string &r : rows)
        ASSERT_EQ(r.size(), 80u);

    // Blocks by their name lines: a name begins in column 1, text never.
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string>> blocks;
    for (std::string r : rows) {
        r.erase(r.find_last_not_of(' ') + 1);
        if (!r.empty() && r[0] != ' ')
            names.push_back(r);
        else if (!names.empty())
            blocks[names.back()].push_back(r);
    }
    std::vector<std::string> registry;
    ItHandle list = rfc_function_list();
    for (uint32_t i = ItFill(list); i >= 1; i--) {
        auto *e = (const RFC_FUNCTION_ENTRY *)ItGetLine(list, i);
        if (e->handle == h || (e->handle == 0 && strcmp(e->name, "RFC_PING") != 0))
            registry.push_back(e->name);
    }
    EXPECT_EQ(names, registry);
    EXPECT_EQ(std::count(names.begin(), names.end(), "RFC_PING"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "RFC_PING2"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Z_OTHERS"), 0);
    const std::vector<std::string> builtins = {
        "RFC_SYSTEM_INFO", "SYSTEM_CREATE_INSTANCE", "SYSTEM_INVOKE", "RFC_PING",       "RFC_PING2",
        "RFC_DOCU",        "ARFC_DEST_SHIP",         "ARFC_DEST_CONFIRM", "API_CLEAR_TID", "RFC_START_GUI",
        "API_CREATE_TID",  "RFC_SET_REG_SERVER_PROPERTY", "RFC_START_PROGRAM"};
    std::vector<std::string> standing;  // the built-ins that serve h, in their order
    for (const std::string &b : builtins)
        if (b != "RFC_PING")
            standing.push_back(b);
    ASSERT_GE(names.size(), standing.size() + 6);
    EXPECT_EQ(std::vector<std::string>(names.end() - (long)standing.size(), names.end()),
              std::vector<std::string>(standing.rbegin(), standing.rend()));
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"RFC_PING", "%%USER_GLOBAL_SERVER", "Z_DOCU100", "Z_DOCU79", "Z_EMPTYDOCU",
                                        "Z_NODOCU"}));

    const std::map<std::string, std::vector<std::string>> want = {
        {"%%USER_GLOBAL_SERVER",
         {"", " serves the rest", " SYSTEM MESSAGE:  This function is reserved for the RFC-library!", "", ""}},
        {"Z_DOCU100", {"", " " + b100.substr(0, 79), " " + b100.substr(79), "", ""}},
        {"Z_DOCU79", {"", " " + a79, " second", "", ""}},
        {"Z_EMPTYDOCU", {"", "   documentation not availabale", "", ""}},
        {"Z_NODOCU", {"", "   documentation not availabale", "", ""}},
        {"RFC_SYSTEM_INFO",
         {"", " gives some informations about the execution environment.", "", " EXPORTING",
          "   RFCSI_EXPORT   LIKE RFCSI", "", ""}},
        {"SYSTEM_INVOKE", {"", " test.", "", "", ""}},
        {"RFC_PING", {"", " this connection's own ping", "", ""}},
        {"RFC_PING2", {"", " connection test.", " \t+ load test", "", ""}},
        {"RFC_DOCU", {"", " returns this text.", "", " TABLES", "   DOCU           C(80)",
                      "     contains documentation text.", "", ""}},
        {"RFC_SET_REG_SERVER_PROPERTY",
         {"", " Set different properties for an registered server", "", " IMPORTING",
          "   EXCLUSIV(1): 'Y': Start exclusiv use of this reg. server",
          "                'N': Stop  exclusiv use of this reg. server", "                'E': Disconnect", "", "",
          ""}},
        {"RFC_START_PROGRAM",
         {"", " allows to start programs without waiting for the program to end",
          " Only available via explizit call of RfcAllowStartProgram", "", " IMPORTING", "   COMMAND        C(512)",
          "     program name.", "", " EXPORTING", "   ERROR          C(255)", "     Error text.", "", "", ""}},
    };
    for (const auto &w : want)
        EXPECT_EQ(blocks[w.first], w.second) << w.first;
    EXPECT_EQ(gw.firstBad(), "");
    EXPECT_TRUE(StillListed(gw));
    RfcClose(other);
    RfcClose(h);
    for (const char *n : {"Z_NODOCU", "Z_EMPTYDOCU", "Z_DOCU79", "Z_DOCU100", "%%USER_GLOBAL_SERVER"})
        RfcUninstallFunction(n);
}

// Without object drivers, SYSTEM_CREATE_INSTANCE answers SUBRC 4 and an
// empty MESSAGE, and the registration takes the next call; SYSTEM_INVOKE
// refuses its call with "Invoke failed: 'this' not found", which ends the
// registration: RfcListen says so, the gateway no longer lists the program,
// and the process goes on.
TEST_F(RfcSysFn, RemoteObjectsWithoutDrivers)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    const std::string cls = std::string("s\0a\0p\0:\0/\0/\0X\0/\0Y\0", 18);
    EXPECT_EQ(Serve(gw, h, "function=SYSTEM_CREATE_INSTANCE," + HexArg("CLASS", cls)), RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitSap(gw, "sap end"));
    std::map<std::string, std::string> exp = Exports(gw, 1);
    EXPECT_EQ(exp.size(), 2u);
    EXPECT_EQ(rfcpy::hex(exp["SUBRC"]), "04000000");
    EXPECT_EQ(exp.count("MESSAGE"), 1u);
    EXPECT_EQ(exp["MESSAGE"], "");
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    EXPECT_TRUE(StillListed(gw));

    EXPECT_EQ(Serve(gw, h, "function=SYSTEM_INVOKE,bare"), RFC_FAILURE);
    EXPECT_TRUE(WaitSap(gw, "sap aborted key=RFC_EXTERNAL_ABORT text=Invoke_failed:_'this'_not_found"));
    for (int i = 0; i < 3; i++) {
        int rc = RfcListen(h);
        EXPECT_TRUE(rc == RFC_CLOSED || rc == RFC_FAILURE) << rc;
    }
    EXPECT_TRUE(Unlisted(gw));
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// RFC_SET_REG_SERVER_PROPERTY once the application allowed it. 'N' lets
// the connection end its conversation after each call again, a value other
// than 'Y', 'N' and 'E' changes nothing, 'E' is answered and closes the
// connection for the next receive; 'Y' keeps the conversation, so that
// this partner's next call comes on it.
TEST_F(RfcSysFn, RegServerPropertyWhenAllowed)
{
    RfcAllowRegServerProperty(1);
    {
        FakeGateway gw;
        RFC_CONN_HANDLE h = Registered(gw);
        ASSERT_NE(h, 0u);
        const struct {
            char value;
            bool keepBefore;
        } steps[] = {{'Q', false}, {'N', true}};
        size_t n = 0;
        for (const auto &s : steps) {
            SCOPED_TRACE(s.value);
            if (s.keepBefore)
                ab_rfccntl(h)->exflags |= RFC_EX_KEEPCONV;
            EXPECT_EQ(Serve(gw, h, std::string("function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:") + s.value),
                      RFC_SYSTEM_CALLED);
            ASSERT_TRUE(WaitSap(gw, "sap dealloc rc=18 after answer", ++n)) << Joined(gw.lines());
            EXPECT_EQ(ab_rfccntl(h)->exflags & RFC_EX_KEEPCONV, 0);
            EXPECT_EQ(RfcListen(h), RFC_RETRY);
        }
        EXPECT_EQ(SapSaid(gw, "sap exception").size(), 0u);

        gw.command("call TARVEX sap,function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:E");
        ASSERT_EQ(Listen(h), RFC_OK);
        char name[31] = "";
        EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
        ASSERT_TRUE(WaitSap(gw, "sap end", 3));
        EXPECT_EQ(SapSaid(gw, "sap answer").size(), 3u);
        EXPECT_EQ(RfcGetNameEx(h, name), RFC_CLOSED);
        EXPECT_NE(RfcListen(h), RFC_RETRY);
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);
    }

    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Serve(gw, h, "function=RFC_SET_REG_SERVER_PROPERTY,arg=EXCLUSIV:Y,no200,calls=2"), RFC_SYSTEM_CALLED);
    EXPECT_NE(ab_rfccntl(h)->exflags & RFC_EX_KEEPCONV, 0);
    // The answer goes with the turn; the partner's next call comes on the
    // same conversation.
    ASSERT_EQ(Listen(h), RFC_OK);
    char name[31] = "";
    EXPECT_EQ(RfcGetNameEx(h, name), RFC_SYSTEM_CALLED);
    EXPECT_EQ(SapSaid(gw, "sap answer").size(), 1u);
    EXPECT_EQ(gw.linesWith("1 regtp ").size(), 1u) << Joined(gw.lines());
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
}

// RFC_START_PROGRAM as a partner asks for it, row by row on one
// registration: refused while the application allows no program (whatever
// the command, an environment reference included), refused for what the
// allow-list does not name as a whole word, for "..", for more than 64
// words, for a gateway host that is no host name; started otherwise, with
// "$NAME/" and "$SHELL/" expanded and the gateway host put in. A started
// program is detached and sees none of the library's descriptors; a program
// that is not there is reported with the system's text. No refused command
// leaves its marker file, and the registration takes every call.
TEST_F(RfcSysFn, StartProgram)
{
    const std::string script = tmp + "/start.sh";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\n"
             "out=$1\n"
             "{ for a in \"$@\"; do echo \"[$a]\"; done; ls -l /proc/$$/fd; echo \"ppid $PPID\"; } "
             "> \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    }
    chmod(script.c_str(), 0700);
    abrfc_putenv("SYSFNDIR", tmp.c_str());
    abrfc_putenv("SYSFNDIRSLASH", (tmp + "/").c_str());
    const std::string m = tmp + "/marker";
    std::string ok64 = script + " " + m + "Q", many = script + " " + m + "P";
    for (int i = 0; i < 62; i++) {
        ok64 += " w";  // 64 words in all
        many += " w";
    }
    many += " w";  // 65
    const std::string enoent = std::string(strerror(ENOENT)) + " (/no/such/program)";
    const char *refusedAny = "RFC partner does not allow to start any program";
    const char *refusedThis = "RFC partner does not allow to start the required program";
    const struct {
        const char *allow;      // null: no list (a literal; "@" stands for the script)
        std::string command;
        std::string args;       // more options of the call
        const char *error;      // the ERROR exported; null: started
        std::string marker;     // the file the program writes, when it is started
        std::string lines;      // its first lines (its arguments)
    } cases[] = {
        {nullptr, script + " " + m + "A", "", refusedAny, m + "A", ""},
        {nullptr, "$NOSUCHVARIABLE/x " + m + "B", "", refusedAny, "", ""},
        {nullptr, "   ", "", "Command is empty", "", ""},
        {"", script + " " + m + "C", "", refusedThis, m + "C", ""},
        {"/bin/true;;", "/bin/truex", "", refusedThis, "", ""},
        {"/bin/true;;", "/bin/tru", "", refusedThis, "", ""},
        {"/bin/true;;", "/usr/bin/env", "", refusedThis, "", ""},
        {"/bin/true;;", "  /bin/true  ", "", nullptr, "", ""},
        {"/bin/true ; ; ", "/bin/true -x", "", nullptr, "", ""},
        {"/bin/true;@", script + " " + m + "D x", "", nullptr, m + "D", "[" + m + "D]\n[x]\n"},
        {"/bin/true;@", script + ".bak " + m + "E", "", refusedThis, m + "E", ""},
        {"@", script + " " + m + "F ../../etc/passwd", "", "RFC partner does not allow '..' in a command",
         m + "F", ""},
        {"@", many, "", "Command with more than 64 words", m + "P", ""},
        {"@", ok64, "", nullptr, m + "Q", "[" + m + "Q]\n[w]\n"},
        {"@", script + " " + m + "G \"a b\" c", "", nullptr, m + "G",
         "[" + m + "G]\n[\"a b\"]\n[c]\n"},
        {"@", script + " " + m + "H -g gwhost x", "arg=REG_SERVER:Y,arg=USE_GWHOST:N,", nullptr, m + "H",
         "[" + m + "H]\n[-gsapsrv]\n[x]\n"},
        {"@", script + " " + m + "I -g gwhost x", "arg=REG_SERVER:Y,arg=USE_GWHOST:Y,", nullptr, m + "I",
         "[" + m + "I]\n[-g]\n[gwhost]\n[x]\n"},
        {"@", script + " " + m + "J -g   ", "arg=REG_SERVER:Y,arg=USE_GWHOST:N,", nullptr, m + "J",
         "[" + m + "J]\n[-g]\n"},
        {"@", script + " " + m + "K -gold x", "arg=REG_SERVER:Y,arg=USE_GWHOST:N,host=a;b_FAK_00,",
         "RFC partner host is no host name", m + "K", ""},
        {"$SYSFNDIR/start.sh", "$SYSFNDIR/start.sh " + m + "L", "", nullptr, m + "L", "[" + m + "L]\n"},
        {"$SYSFNDIRSLASH/start.sh", "$SYSFNDIRSLASH/start.sh " + m + "M", "", nullptr, m + "M", "[" + m + "M]\n"},
        {"$SHELL/@", "$SHELL/" + script + " " + m + "N", "", nullptr, m + "N", "[" + m + "N]\n"},
        {"$NOSUCHVARIABLE/x", "$NOSUCHVARIABLE/x", "", "Unknown 'NOSUCHVARIABLE' as Environment Variable", "", ""},
        {"/no/such/program", "/no/such/program " + m + "O", "", enoent.c_str(), m + "O", ""},
    };
    FakeGateway gw;
    RFC_CONN_HANDLE h = Registered(gw, true);
    ASSERT_NE(h, 0u);
    size_t n = 0;
    std::vector<std::string> absent;
    for (const auto &c : cases) {
        std::string allow = c.allow != nullptr ? c.allow : "";
        for (size_t at; (at = allow.find('@')) != std::string::npos;)
            allow.replace(at, 1, script);
        SCOPED_TRACE((c.allow != nullptr ? allow : "-") + " | " + c.command.substr(0, 120));
        ASSERT_EQ(RfcAllowStartProgram(c.allow != nullptr ? allow.c_str() : nullptr), 0);
        EXPECT_EQ(Serve(gw, h, "function=RFC_START_PROGRAM," + c.args + HexArg("COMMAND", c.command)),
                  RFC_SYSTEM_CALLED);
        ASSERT_TRUE(WaitSap(gw, "sap end", ++n));
        std::map<std::string, std::string> exp = Exports(gw, n);
        if (c.error != nullptr) {
            ASSERT_EQ(exp.size(), 1u);
            EXPECT_EQ(exp["ERROR"], c.error);
            if (!c.marker.empty())
                absent.push_back(c.marker);
        } else {
            EXPECT_TRUE(exp.empty());
            if (!c.marker.empty()) {
                ASSERT_TRUE(WaitFile(c.marker));
                std::string text = Slurp(c.marker);
                EXPECT_EQ(text.substr(0, c.lines.size()), c.lines);
                // No descriptor of the library reaches the program: neither
                // the registration's socket nor the RFC trace file.
                EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
                EXPECT_EQ(text.find("dev_rfc"), std::string::npos) << text;
                // Detached: its parent is not this process, and it leads no
                // group of this session.
                EXPECT_EQ(text.find("ppid " + std::to_string(getpid()) + " "), std::string::npos) << text;
                unlink(c.marker.c_str());
            }
        }
        EXPECT_EQ(RfcListen(h), RFC_RETRY);
    }
    // A last program has run to its end: none of the refused ones did.
    ASSERT_EQ(RfcAllowStartProgram(script.c_str()), 0);
    EXPECT_EQ(Serve(gw, h, "function=RFC_START_PROGRAM," + HexArg("COMMAND", script + " " + m + "Z")),
              RFC_SYSTEM_CALLED);
    ASSERT_TRUE(WaitFile(m + "Z"));
    for (const std::string &a : absent)
        EXPECT_FALSE(Exists(a)) << a;
    EXPECT_TRUE(StillListed(gw)) << "a failed start left the registration alone";
    EXPECT_EQ(gw.firstBad(), "");
    RfcClose(h);
    abrfc_putenv("SYSFNDIR", nullptr);
    abrfc_putenv("SYSFNDIRSLASH", nullptr);
}

namespace {
volatile sig_atomic_t chldSeen;
void onChld(int) { chldSeen = 1; }

// While set, the process's exit handler notes every process that runs it:
// a child that leaves by exit() instead of _exit() would run it too.
char atexitMarker[256];
void markAtExit()
{
    if (atexitMarker[0] == 0)
        return;
    FILE *f = fopen(atexitMarker, "a");
    if (f != nullptr) {
        fprintf(f, "%d\n", (int)getpid());
        fclose(f);
    }
}
} // namespace

// RfcExecProgram leaves the process as it was: a child of the application
// that has ended is still there for the application to reap, the
// application's handler of the child-exit signal and its signal mask are in
// place, output buffered before the start is written once, and no exit
// handler of the process runs in a child, whether the program starts or not.
TEST_F(RfcSysFn, ExecProgramLeavesTheProcessAlone)
{
    static const bool handler = atexit(markAtExit) == 0;
    ASSERT_TRUE(handler);
    const std::string ran = tmp + "/atexit";
    snprintf(atexitMarker, sizeof atexitMarker, "%s", ran.c_str());

    struct sigaction mine, before, after;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = onChld;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &mine, &before), 0);
    sigset_t maskBefore, maskAfter;
    sigprocmask(SIG_SETMASK, nullptr, &maskBefore);

    pid_t own = fork();
    if (own == 0)
        _exit(7);
    ASSERT_GT(own, 0);
    usleep(100000);  // let it end: a zombie for its parent

    const std::string out = tmp + "/buffered";
    FILE *f = fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IOFBF, 4096);
    fputs("once", f);

    char text[128] = "untouched";
    EXPECT_EQ(RfcExecProgram("/bin/true", text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(RfcExecProgram("/no/such/program arg", text, sizeof text), 1);
    EXPECT_EQ(std::string(text), std::string(strerror(ENOENT)) + " (/no/such/program)");
    fclose(f);
    atexitMarker[0] = 0;
    EXPECT_EQ(Slurp(out), "once") << "the child wrote nothing of the parent's buffers";
    EXPECT_FALSE(Exists(ran)) << Slurp(ran);

    int status = 0;
    EXPECT_EQ(waitpid(own, &status, WNOHANG), own) << "the application's own child is left to it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ((void *)after.sa_handler, (void *)onChld);
    sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
    EXPECT_EQ(sigismember(&maskAfter, SIGCHLD), sigismember(&maskBefore, SIGCHLD));
    sigaction(SIGCHLD, &before, nullptr);

    // The words: at most 64; an empty command starts nothing.
    std::string cmd = "/bin/true";
    for (int i = 0; i < 63; i++)
        cmd += " w";
    EXPECT_EQ(RfcExecProgram(cmd.c_str(), text, sizeof text), 0) << text;
    EXPECT_EQ(RfcExecProgram((cmd + " w").c_str(), text, sizeof text), 1);
    EXPECT_STREQ(text, "Command with more than 64 words");
    EXPECT_EQ(RfcExecProgram("   ", text, sizeof text), 1);
    EXPECT_STREQ(text, "Command is empty");
    // The text is cut to its buffer.
    char small[8];
    EXPECT_EQ(RfcExecProgram("/no/such/program", small, sizeof small), 1);
    EXPECT_EQ(std::string(small), std::string(strerror(ENOENT)).substr(0, 7));
}
