// Destination files: saprfc.ini entries into option, SNC and registration
// records, message servers from sapmsg.ini behind routes of saproute.ini,
// and the limits that keep outside files from reaching past their fields.
#include "rfcini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rfcapi.h"
#include "rfcpy.h"
#include "rfctest.h"

namespace {

// Fields of the option record are padded with blanks to their full width, so the tables compare
// trimmed text. A field that was left blank becomes the empty string, which is how a row demands
// that a field stayed unset. The argument is a copy, so the caller's string keeps its padding.
std::string rtrim(std::string s)
{
    // The empty test has to come first, as back() on an empty string is undefined; an all-blank
    // field reaches that state.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

template <size_t N> std::string text(const char (&f)[N]) { return std::string(f, N); }

// A field of the option record by the name the tables use, full width.
std::string field(const RFCIO_OPTIONS &r, const std::string &name)
{
    // The map is built once and outlives the first record passed in. That works because it holds
    // only offsets and sizes, which depend on the type and not on the object r. A new field
    // becomes testable by name once it is added here.
    static const std::map<std::string, std::pair<size_t, size_t>> fields = {
        {"host", {offsetof(RFCIO_OPTIONS, host), sizeof r.host}},
        {"sysnr", {offsetof(RFCIO_OPTIONS, sysnr), sizeof r.sysnr}},
        {"proghost", {offsetof(RFCIO_OPTIONS, proghost), sizeof r.proghost}},
        {"kind", {offsetof(RFCIO_OPTIONS, kind), sizeof r.kind}},
        {"type", {offsetof(RFCIO_OPTIONS, type), sizeof r.type}},
        {"trace", {offsetof(RFCIO_OPTIONS, trace), sizeof r.trace}},
        {"group", {offsetof(RFCIO_OPTIONS, group), sizeof r.group}},
        {"gwhost", {offsetof(RFCIO_OPTIONS, gwhost), sizeof r.gwhost}},
        {"gwserv", {offsetof(RFCIO_OPTIONS, gwserv), sizeof r.gwserv}},
        {"sysname", {offsetof(RFCIO_OPTIONS, sysname), sizeof r.sysname}},
    };
    auto it = fields.find(name);
    // A mistyped name in a table gives a text that matches no expected value, so the failure
    // output shows the wrong name instead of a crash.
    if (it == fields.end())
        return "<no field " + name + ">";
    // The length comes from the table because the fields carry no terminator to stop at. Padding
    // is kept: the random test compares the full width, and the others trim the result themselves.
    return std::string((const char *)&r + it->second.first, it->second.second);
}

// What one read left behind.
struct Read {
    // 0 for a destination that was read, 1 for a refusal, which then has its reason in msg.
    int rc;
    std::string msg;
    // Starts blank, so a field still holding only blanks was not set by the read.
    RFCIO_OPTIONS rec;
    RFC_SNC_DATA snc;
    // Only one of snc and reg is handed to the reader, chosen by the register flag; the other
    // keeps its zeros.
    RFC_REGISTER_DATA reg;
    // Stays -1 when the entry asks for no SAPGUI, which includes USE_SAPGUI=0; USE_SAPGUI=2
    // arrives as 2.
    int gui;
    std::string route;
};

} // namespace

// Gives each test an empty directory of its own as the working directory, so that plain names such
// as saprfc.ini mean the test's files. read() supplies fresh records for one call, and
// expectUntouched() compares against the same starting values after a refusal. The working
// directory and the environment belong to the whole process, so both are put back at the end.
class RfcIniTest : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        // Remembered before the change of directory, since TearDown has to return there before it
        // can remove the temporary one.
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char d[] = "/tmp/tarvex_rfcini_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        ASSERT_EQ(chdir(d), 0);
        // Settings inherited from the shell would send the reads to other files or supply an SNC
        // library, and the expected messages would no longer hold.
        abrfc_putenv("RFC_INI", nullptr);
        unsetenv("RFC_LOGON_INI_PATH");
        unsetenv("SNC_LIB");
    }
    void TearDown() override
    {
        // Leaving the directory comes before deleting it; otherwise the process would go on in a
        // directory that no longer exists, and relative names in later tests would fail.
        EXPECT_EQ(chdir(home), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // Some tests set these variables themselves. They are cleared again here so that nothing
        // leaks into tests of other fixtures running in the same process.
        abrfc_putenv("RFC_INI", nullptr);
        unsetenv("RFC_LOGON_INI_PATH");
        unsetenv("SNC_LIB");
        RfcTest::TearDown();
    }
    // Creates the file or replaces its whole content, so a test can write the same name again
    // between two reads. The bytes go out as given, which the CR LF cases and the files without a
    // last line end depend on.
    void write(const std::string &name, const std::string &content)
    {
        FILE *f = fopen(name.c_str(), "w");
        // A fatal assertion in a helper only returns from the helper. The test is marked as failed
        // but carries on with the file missing.
        ASSERT_NE(f, nullptr) << name;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // Reads a destination into fresh records: the option record blank, the
    // SNC and registration records zero, SAPGUI use -1, no route.
    static Read read(const std::string &dest, int reg)
    {
        Read r;
        // Blanks are the empty state of this record, while the two records below are C strings and
        // numbers and start from zero.
        memset(&r.rec, ' ', sizeof r.rec);
        memset(&r.snc, 0, sizeof r.snc);
        memset(&r.reg, 0, sizeof r.reg);
        r.gui = -1;
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        // The route for SAPGUI is not returned through an argument but left in the thread's
        // globals. Without this reset, a route from an earlier destination would show up in the
        // result of this one.
        memset(g->guiroute, 0, sizeof g->guiroute);
        // The message is kept between calls too; cleared here, a text found afterwards belongs to
        // this read.
        ab_rfcmsgclear();
        // The last argument is an untyped pointer whose real type depends on reg: the registration
        // record for a non-zero value, the SNC record for 0. Flag and pointer must change
        // together, because the compiler cannot notice a mismatch and the reader would fill one
        // record with the layout of the other.
        r.rc = get_parameter_from_file(dest.c_str(), &r.rec, &r.gui, reg,
                                       reg != 0 ? (void *)&r.reg : (void *)&r.snc);
        r.msg = ab_rfcmsgget();
        // Copied out at once, as the next read() clears the global again.
        r.route = g->guiroute;
        return r;
    }
    // A failed read hands nothing over.
    static void expectUntouched(const Read &r, const std::string &what)
    {
        // These starting values repeat those of read(). If one of the two is changed, the other
        // must follow, or each refused destination would be reported as modified.
        RFCIO_OPTIONS blank;
        memset(&blank, ' ', sizeof blank);
        RFC_SNC_DATA snc;
        memset(&snc, 0, sizeof snc);
        RFC_REGISTER_DATA reg;
        memset(&reg, 0, sizeof reg);
        EXPECT_EQ(memcmp(&r.rec, &blank, sizeof blank), 0) << what;
        EXPECT_EQ(memcmp(&r.snc, &snc, sizeof snc), 0) << what;
        EXPECT_EQ(memcmp(&r.reg, &reg, sizeof reg), 0) << what;
        EXPECT_EQ(r.gui, -1) << what;
        EXPECT_EQ(r.route, "") << what;
    }
    // Large enough for any path getcwd is expected to return; a longer one makes SetUp fail at its
    // assertion.
    char home[PATH_MAX];
    std::string dir;
};

// ---- saprfc.ini: every type, key and message ----

static const char kSapmsg[] = "* message servers\n"
                              "BIN2=wrong.bin2\n"
                              "BINX wrong\n"
                              "BIN=ms.bin.example\n"
                              "QAS=ms.qas.example\n"
                              "CRLF=ms.crlf.example\r\n";
// ROUTE1 stands before ROUTE on purpose for the lookup: a search that accepted a mere prefix would
// stop at ROUTE1 and return r1.example for ROUTE. Values end in /H/, so the message server's name
// can follow directly.
static const char kSaproute[] = "/ routes\n"
                                "ROUTE1=/H/r1.example/S/3299/H/\n"
                                "ROUTE=/H/wrong/H/\n";

// An entry runs from its DEST line to the next one, and the order of entries matters. REG occurs
// twice, and the rows expect the first, of type R, and not the later one of type A. R2 gives
// GWSERV twice and the later value, sapgw02, counts. FOLLOWED has no lines of its own before the
// next DEST, and LAST has nothing behind it at all, which leads to a different message.
static const char kIni[] = "* destinations of the tests\n"
                           "\n"
                           "DEST=REG\n"
                           "TYPE=R\n"
                           "PROGID=tarvex.prog   \n"
                           "GWHOST=gwhost.example\n"
                           "GWSERV=sapgw00\n"
                           "RFC_TRACE=1\n"
                           "ABAP_DEBUG=1\n"
                           " PROGID=indented.is.ignored\n"
                           "dest=NOPROG\n"
                           "type=R\n"
                           "gwhost=gw2\n"
                           "GwServ=3300\n"
                           "UNKNOWN=ignored\n"
                           "DEST=R2\n"
                           "TYPE=2\n"
                           "GWHOST=r2gw\n"
                           "GWSERV=sapgw01\n"
                           "GWSERV=sapgw02\n"
                           "DEST=R2NOHOST\n"
                           "TYPE=2\n"
                           "GWSERV=x\n"
                           "DEST=R2NOSERV\n"
                           "TYPE=2\n"
                           "GWHOST=x\n"
                           "DEST=R2DEBUG\n"
                           "TYPE=2\n"
                           "GWHOST=x\n"
                           "GWSERV=y\n"
                           "USE_SAPGUI=1\n"
                           "DEST=APP\n"
                           "TYPE=A\n"
                           "ASHOST=appsrv\n"
                           "SYSNR=00\n"
                           "GRT_DATA=/H/gui/S/3299\n"
                           "USE_SAPGUI=0\n"
                           "DEST=APPGW\n"
                           "TYPE=A\n"
                           "ASHOST=appsrv\n"
                           "SYSNR=17\n"
                           "GWHOST=othergw\n"
                           "GWSERV=sapgw99\n"
                           "RFC_TRACE=X\n"
                           "ABAP_DEBUG=1\n"
                           "USE_SAPGUI=2\n"
                           "DEST=APPSNC\n"
                           "TYPE=A\n"
                           "ASHOST=appsrv\n"
                           "SYSNR=05\n"
                           "SNC_MODE=1\n"
                           "SNC_QOP=9\n"
                           "SNC_LIB=/usr/lib/libgss.so\n"
                           "SNC_MYNAME=p:CN=me\n"
                           "SNC_PARTNERNAME=p:CN=partner, O=x\n"
                           "DEST=APPNOHOST\n"
                           "TYPE=A\n"
                           "SYSNR=00\n"
                           "DEST=APPNONR\n"
                           "TYPE=A\n"
                           "ASHOST=a\n"
                           "DEST=APPBADNR\n"
                           "TYPE=A\n"
                           "ASHOST=a\n"
                           "SYSNR=7\n"
                           "DEST=DEBUG\n"
                           "TYPE=A\n"
                           "ASHOST=a\n"
                           "SYSNR=00\n"
                           "ABAP_DEBUG=X\n"
                           "RFC_TRACE=0\n"
                           "DEST=GUIX\n"
                           "TYPE=A\n"
                           "ASHOST=a\n"
                           "SYSNR=00\n"
                           "USE_SAPGUI=X\n"
                           "DEST=LB\n"
                           "TYPE=B\n"
                           "R3NAME=BIN\n"
                           "GROUP=SPACE\n"
                           "GRT_DATA=/H/lbgui\n"
                           "DEST=LBMS\n"
                           "TYPE=B\n"
                           "MSHOST=mshost.example\n"
                           "DEST=LBROUTE\n"
                           "TYPE=B\n"
                           "R3NAME=/H/saprouter/BIN\n"
                           "DEST=LBNAMED\n"
                           "TYPE=B\n"
                           "R3NAME=/ROUTE1/BIN\n"
                           "GROUP=\"QUOTED\"\n"
                           "DEST=LBNOSYS\n"
                           "TYPE=B\n"
                           "DEST=LBUNKNOWN\n"
                           "TYPE=B\n"
                           "R3NAME=PRD\n"
                           "DEST=EXT\n"
                           "TYPE=E\n"
                           "GWHOST=gw\n"
                           "GWSERV=sapgw00\n"
                           "TPHOST=tphost\n"
                           "TPNAME=/usr/bin/prog\n"
                           "DEST=EXTNOHOST\n"
                           "TYPE=E\n"
                           "GWHOST=gw\n"
                           "GWSERV=sapgw00\n"
                           "TPNAME=x\n"
                           "DEST=EXTNONAME\n"
                           "TYPE=E\n"
                           "GWHOST=gw\n"
                           "GWSERV=sapgw00\n"
                           "TPHOST=x\n"
                           "DEST=NOTYPE\n"
                           "PROGID=x\n"
                           "DEST=BADTYPE\n"
                           "TYPE=r\n"
                           "DEST=FOLLOWED\n"
                           "DEST=SNCNOLIB\n"
                           "TYPE=R\n"
                           "GWHOST=g\n"
                           "GWSERV=s\n"
                           "SNC_MODE=1\n"
                           "SNC_PARTNERNAME=p\n"
                           "DEST=REGSNC\n"
                           "TYPE=R\n"
                           "PROGID=prog\n"
                           "GWHOST=g\n"
                           "GWSERV=s\n"
                           "SNC_MODE=X\n"
                           "SNC_LIB=/lib/gss.so\n"
                           "SNC_QOP=3\n"
                           "SNC_MYNAME=p:me\n"
                           "DEST=SNCOFF\n"
                           "TYPE=R\n"
                           "GWHOST=g\n"
                           "GWSERV=s\n"
                           "SNC_MODE=0\n"
                           "DEST=SNCQOP\n"
                           "TYPE=R\n"
                           "GWHOST=g\n"
                           "GWSERV=s\n"
                           "SNC_MODE=1\n"
                           "SNC_LIB=/lib/gss.so\n"
                           "SNC_QOP=Q\n"
                           "DEST=CRLF\r\n"
                           "TYPE=R\r\n"
                           "PROGID=crlf.prog\r\n"
                           "GWHOST=crlf.gw\r\n"
                           "GWSERV=sapgw00\r\n"
                           "\r\n"
                           "DEST=REG\n"
                           "TYPE=A\n"
                           "DEST=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"
                           "TYPE=R\n"
                           "GWHOST=g\n"
                           "GWSERV=s\n"
                           "DEST=LAST\n";

// One destination read in one mode, with either the message of its refusal or the values it must
// produce.
struct IniRow {
    const char *dest;
    // Non-zero reads in register mode. The same destination can appear under both modes with
    // different results, as REG, R2, REGSNC and CRLF do.
    int reg;
    const char *msg;  // null: success
    // Only the fields listed are compared. An empty expected value is a real check: the field must
    // still be blank.
    std::vector<std::pair<const char *, const char *>> fields;  // trimmed
    // Compared for successful rows only. For a refusal expectUntouched() demands -1 and an empty
    // route whatever the row says.
    int gui;
    const char *route;
};

// One set of files serves all rows, so each row also shows that the neighbouring entries do not
// spill into it.
TEST_F(RfcIniTest, EveryTypeKeyAndMessage)
{
    write("saprfc.ini", kIni);
    write("sapmsg.ini", kSapmsg);
    write("saproute.ini", kSaproute);
    // Some values are derived. APP has SYSNR=00 and no gateway, so it gets its own host and
    // sapgw00; APPSNC with SYSNR=05 and SNC gets sapgw05s; APPGW keeps the gateway it names. The
    // trace field is X for RFC_TRACE alone, D for debugging alone and E for both. LBMS has no
    // R3NAME, so its own name becomes the system name and the group is PUBLIC. LBNAMED replaces
    // ROUTE1 by its value and appends ms.bin.example.
    const IniRow rows[] = {
        // Type R read to register: the three values, the trace, nothing else.
        {"REG", 1, nullptr,
         {{"host", "tarvex.prog"}, {"gwhost", "gwhost.example"}, {"gwserv", "sapgw00"}, {"trace", "X"},
          {"type", ""}, {"kind", ""}},
         -1, ""},
        // Outside register mode: connection type R, and debugging after the trace.
        {"REG", 0, nullptr, {{"host", "tarvex.prog"}, {"type", "R"}, {"trace", "E"}}, -1, ""},
        // Keys written in lower case; no PROGID: the destination registers.
        {"NOPROG", 1, nullptr, {{"host", "NOPROG"}, {"gwhost", "gw2"}, {"gwserv", "3300"}, {"trace", ""}}, -1, ""},
        {"R2", 0, nullptr, {{"type", "C"}, {"gwhost", "r2gw"}, {"gwserv", "sapgw02"}, {"host", ""}}, -1, ""},
        {"R2", 1, "Register Mode: destination 'R2' must have type 'R'", {}, -1, ""},
        {"R2NOHOST", 0, "SAP gateway host name 'GWHOST=' not found", {}, -1, ""},
        {"R2NOSERV", 0, "SAP Gateway service 'GWSERV=' not found", {}, -1, ""},
        {"R2DEBUG", 0, "ABAP_DEBUG or USE_SAPGUI not available with R/2 or 16-bit-RFC-library", {}, -1, ""},
        {"APP", 0, nullptr,
         {{"type", "I"}, {"kind", "R"}, {"host", "appsrv"}, {"sysnr", "00"}, {"gwhost", "appsrv"},
          {"gwserv", "sapgw00"}, {"trace", ""}},
         -1, "/H/gui/S/3299"},
        {"APPGW", 0, nullptr, {{"gwhost", "othergw"}, {"gwserv", "sapgw99"}, {"sysnr", "17"}, {"trace", "E"}}, 2, ""},
        {"APPSNC", 0, nullptr, {{"gwserv", "sapgw05s"}, {"sysnr", "05"}}, -1, ""},
        {"APPNOHOST", 0, "Host name of an application server 'ASHOST=' not found", {}, -1, ""},
        {"APPNONR", 0, "R/3 system number 'SYSNR=' not found", {}, -1, ""},
        {"APPBADNR", 0, "R/3 system number 'SYSNR=' for destination 'APPBADNR' is not two digits", {}, -1, ""},
        {"DEBUG", 0, nullptr, {{"trace", "D"}}, -1, ""},
        {"GUIX", 0, "SAPGUI use 'USE_SAPGUI=' for destination 'GUIX' is not a digit", {}, -1, ""},
        {"LB", 0, nullptr,
         {{"type", "I"}, {"kind", "R"}, {"host", "ms.bin.example"}, {"sysname", "BIN"}, {"group", "SPACE"}},
         -1, "/H/lbgui"},
        {"LBMS", 0, nullptr, {{"host", "mshost.example"}, {"sysname", "LBMS"}, {"group", "PUBLIC"}}, -1, ""},
        {"LBROUTE", 0, nullptr, {{"host", "/H/saprouter/H/ms.bin.example"}, {"sysname", "BIN"}}, -1, ""},
        {"LBNAMED", 0, nullptr,
         {{"host", "/H/r1.example/S/3299/H/ms.bin.example"}, {"sysname", "BIN"}, {"group", "\"QUOTED\""}}, -1, ""},
        {"LBNOSYS", 0, "Missing R/3 system name", {}, -1, ""},
        {"LBUNKNOWN", 0, "No entry for 'PRD' found in 'sapmsg.ini'", {}, -1, ""},
        {"EXT", 0, nullptr, {{"type", "E"}, {"proghost", "tphost"}, {"host", "/usr/bin/prog"}, {"gwhost", "gw"}},
         -1, ""},
        {"EXTNOHOST", 0, "TP host name 'TPHOST=' not found", {}, -1, ""},
        {"EXTNONAME", 0, "TP name 'TPNAME=' not found", {}, -1, ""},
        {"NOTYPE", 0, "TYPE for destination 'NOTYPE' not valid", {}, -1, ""},
        {"BADTYPE", 0, "TYPE for destination 'BADTYPE' not valid", {}, -1, ""},
        {"FOLLOWED", 0, "TYPE for destination 'FOLLOWED' not valid", {}, -1, ""},
        {"SNCNOLIB", 0, "SNC library 'SNC_LIB=' not found", {}, -1, ""},
        {"REGSNC", 0, "SNC Partner Name 'SNC_PATNERNAME=' not found", {}, -1, ""},
        {"REGSNC", 1, nullptr, {{"host", "prog"}}, -1, ""},
        {"SNCOFF", 0, nullptr, {{"host", "SNCOFF"}}, -1, ""},
        {"SNCQOP", 0, "SNC quality of protection 'SNC_QOP=' for destination 'SNCQOP' is not a digit", {}, -1, ""},
        // An entry written with CR LF line ends: the CR is no part of a name or value.
        {"CRLF", 1, nullptr, {{"host", "crlf.prog"}, {"gwhost", "crlf.gw"}, {"gwserv", "sapgw00"}}, -1, ""},
        {"CRLF", 0, nullptr, {{"type", "R"}, {"host", "crlf.prog"}, {"gwserv", "sapgw00"}}, -1, ""},
        {"LAST", 0, "Read RFC_INI-file 'saprfc.ini' failed", {}, -1, ""},
        {"NOPE", 0, "Destination 'NOPE' not found in 'saprfc.ini'", {}, -1, ""},
        // Destination names have 32 characters at most.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 1, nullptr, {{"host", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}}, -1, ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", 1,
         "Destination 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345...' longer than 32 characters", {}, -1, ""},
        {"reg", 1, "Destination 'reg' not found in 'saprfc.ini'", {}, -1, ""},
        {"", 1, "Destination '' not found in 'saprfc.ini'", {}, -1, ""},
    };
    for (const IniRow &row : rows) {
        // The mode is part of the label because the name alone does not identify a row.
        std::string what = std::string(row.dest) + " reg " + std::to_string(row.reg);
        Read r = read(row.dest, row.reg);
        if (row.msg != nullptr) {
            EXPECT_EQ(r.rc, 1) << what;
            // The full text is compared, as it is what tells the user which key of which
            // destination to correct.
            EXPECT_EQ(r.msg, row.msg) << what;
            expectUntouched(r, what);
            // A refused destination has no fields to check; its records were just shown to hold
            // their starting values.
            continue;
        }
        EXPECT_EQ(r.rc, 0) << what << ": " << r.msg;
        // The table leaves out the padding, so the field is trimmed before it is compared.
        for (const auto &f : row.fields)
            EXPECT_EQ(rtrim(field(r.rec, f.first)), f.second) << what << " " << f.first;
        EXPECT_EQ(r.gui, row.gui) << what;
        EXPECT_EQ(r.route, row.route) << what;
    }

    // SNC settings: the SNC record outside register mode, the registration
    // record in it, and nothing of the other.
    Read a = read("APPSNC", 0);
    // The file holds the digits as text: SNC_MODE=1 and SNC_QOP=9 must arrive as the numbers 1 and
    // 9.
    EXPECT_EQ(a.snc.mode, 1);
    EXPECT_EQ(a.snc.qop, 9);
    EXPECT_STREQ(a.snc.library, "/usr/lib/libgss.so");
    EXPECT_STREQ(a.snc.myname, "p:CN=me");
    // The value runs to the end of the line, including the comma, the blank and the second equals
    // sign inside it.
    EXPECT_STREQ(a.snc.partnername, "p:CN=partner, O=x");
    // The same entry is refused outside register mode for want of a partner name. Registering
    // needs none, so here it succeeds, and SNC_MODE=X counts as switched on just like 1.
    Read g = read("REGSNC", 1);
    EXPECT_EQ(g.reg.snc_mode, 1);
    EXPECT_EQ(g.reg.snc_qop, 3);
    EXPECT_STREQ(g.reg.snc_lib, "/lib/gss.so");
    EXPECT_STREQ(g.reg.snc_myname, "p:me");
    EXPECT_STREQ(g.reg.program_id, "");  // the caller takes the program id from the option record
    Read o = read("SNCOFF", 0);
    // SNC_MODE=0 asks for no SNC, so no library is demanded either; SNCNOLIB, with mode 1, is
    // refused for the lack of one.
    EXPECT_EQ(o.snc.mode, 0);
    EXPECT_STREQ(o.snc.library, "");
}

// In register mode an entry of another type is refused before anything is
// written, also when it asks for SNC: the registration record is no SNC record.
TEST_F(RfcIniTest, RegisterModeWritesOnlyTheRegistrationRecord)
{
    // Both SNC names fill their lines to the limit of 255: 16 characters of key and sign plus 239,
    // and 11 plus 244. If these values were stored through the registration pointer with the
    // layout of the SNC record, the comparison below would have large amounts of changed data to
    // find.
    write("saprfc.ini", "DEST=A\nTYPE=A\nASHOST=a\nSYSNR=00\nSNC_MODE=1\nSNC_LIB=/lib/x.so\n"
                        "SNC_PARTNERNAME=" +
                            std::string(239, 'p') + "\nSNC_MYNAME=" + std::string(244, 'm') + "\n");
    Read r = read("A", 1);
    EXPECT_EQ(r.rc, 1);
    // The complaint is about the type, although the entry would be complete for an ordinary
    // connection.
    EXPECT_EQ(r.msg, "Register Mode: destination 'A' must have type 'R'");
    expectUntouched(r, "A");
}

// The variable SNC_LIB stands in when the entry switches SNC on without naming a library. It has
// its own length limit, since its value does not pass through the line reader.
TEST_F(RfcIniTest, SncLibraryFromTheEnvironment)
{
    // No SNC_LIB and no SNC_QOP: the first has to come from the environment, the second stays at
    // 0.
    write("saprfc.ini", "DEST=R\nTYPE=R\nGWHOST=g\nGWSERV=s\nSNC_MODE=1\n");
    setenv("SNC_LIB", "/opt/gss/libgss.so", 1);
    Read r = read("R", 1);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.reg.snc_mode, 1);
    EXPECT_STREQ(r.reg.snc_lib, "/opt/gss/libgss.so");
    EXPECT_EQ(r.reg.snc_qop, 0);

    // One slash and 255 letters make 256, the longest path accepted. A line of the file could not
    // carry it: after the eight characters of SNC_LIB= only 247 of its 255 remain.
    std::string lib256 = "/" + std::string(255, 'l');
    setenv("SNC_LIB", lib256.c_str(), 1);
    r = read("R", 1);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.reg.snc_lib, lib256);
    // With 257 characters the path is refused and not cut, as a shortened path would name another
    // library.
    setenv("SNC_LIB", (lib256 + "x").c_str(), 1);
    r = read("R", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "SNC library of the environment variable SNC_LIB longer than 256 characters");
    expectUntouched(r, "SNC_LIB 257");
}

// ---- values longer than their fields ----

struct LimitRow {
    // Written as the last line of the entry, so entry must not contain the key already.
    const char *key;
    std::string entry;  // the rest of an entry that uses the key
    // Chosen so that the key is used in that mode; PROGID is checked when registering, SYSNR when
    // connecting.
    int reg;
    std::string good;   // the longest value taken
    const char *field;  // where it shows (null: in no field of the option record)
    std::string bad;    // refused
    // Null asks for the general message about the length, built from the key and the size of the
    // good value.
    const char *msg;
};

// Each row reads two files that differ in one value. The good one shows that the limit is really
// reachable, the bad one that the value is refused whole, with nothing stored, rather than cut to
// fit.
TEST_F(RfcIniTest, ValueLongerThanItsFieldIsRefusedNamingTheKey)
{
    // The nine-character system has an entry as well. Its refusal can therefore only come from the
    // limit of eight, not from a failed lookup.
    write("sapmsg.ini", "BIN=ms\nABCDEFGH=ms8\nABCDEFGHI=ms9\n");
    // Complete entries for each type. Rows that test one of these keys spell out an entry without
    // it, so that the value under test is the only one.
    const std::string r = "TYPE=R\nGWHOST=g\nGWSERV=s\n";
    const std::string e = "TYPE=E\nGWHOST=g\nGWSERV=s\nTPHOST=t\nTPNAME=n\n";
    const std::string a = "TYPE=A\nASHOST=a\nSYSNR=00\n";
    const std::string b = "TYPE=B\nR3NAME=BIN\n";
    const std::string snc = "SNC_MODE=1\nSNC_LIB=/l\nSNC_PARTNERNAME=p\n";
    static const char kLine[] = "Line longer than 255 characters in 'saprfc.ini'";
    // Builds the usual text; for PROGID and 63 it ends in longer than 63 characters.
    auto msg = [](const char *key, int n) {
        return "Value of '" + std::string(key) + "=' for destination 'D' longer than " + std::to_string(n) +
               " characters";
    };
    // The R3NAME row with the long route counts the whole value: one slash, 95 letters and /BIN
    // are 100, and one more letter is refused. With MSHOST given, the route is not looked up, so
    // the row works without a saproute.ini. Quotes around GROUP are kept in the field but do not
    // count towards its 20 characters.
    const LimitRow rows[] = {
        // The gateway's registration block holds 63 characters of program id.
        {"PROGID", r, 1, std::string(63, 'p'), "host", std::string(64, 'p'), nullptr},
        {"GWHOST", "TYPE=R\nGWSERV=s\n", 1, std::string(100, 'h'), "gwhost", std::string(101, 'h'), nullptr},
        {"GWSERV", "TYPE=R\nGWHOST=g\n", 1, std::string(32, 's'), "gwserv", std::string(33, 's'), nullptr},
        {"ASHOST", "TYPE=A\nSYSNR=00\n", 0, std::string(100, 'a'), "host", std::string(101, 'a'), nullptr},
        {"SYSNR", "TYPE=A\nASHOST=a\n", 0, "42", "sysnr", "420", nullptr},
        {"MSHOST", "TYPE=B\n", 0, std::string(100, 'm'), "host", std::string(101, 'm'), nullptr},
        {"R3NAME", "TYPE=B\nMSHOST=m\n", 0, "/" + std::string(95, 'r') + "/BIN", "sysname",
         "/" + std::string(96, 'r') + "/BIN", nullptr},
        // A logon group the message server can know: at most 20 characters,
        // also where a connect string or the option record would take more.
        {"GROUP", b, 0, std::string(20, 'g'), "group", std::string(21, 'g'), nullptr},
        {"GROUP", b, 0, "\"" + std::string(20, 'g') + "\"", "group", "\"" + std::string(21, 'g') + "\"",
         nullptr},
        // The program host of the option record: 32, also where a connect
        // string would take 100.
        {"TPHOST", "TYPE=E\nGWHOST=g\nGWSERV=s\nTPNAME=n\n", 0, std::string(32, 't'), "proghost",
         std::string(33, 't'), nullptr},
        {"TPNAME", "TYPE=E\nGWHOST=g\nGWSERV=s\nTPHOST=t\n", 0, std::string(100, 'n'), "host",
         std::string(101, 'n'), nullptr},
        // The SNC names have room for 256 characters, more than a line of
        // 255 can carry: the line is what refuses them.
        {"SNC_MYNAME", r + snc, 0, std::string(255 - 11, 'm'), nullptr, std::string(256 - 11, 'm'), kLine},
        {"SNC_PARTNERNAME", r + "SNC_MODE=1\nSNC_LIB=/l\n", 0, std::string(255 - 16, 'p'), nullptr,
         std::string(256 - 16, 'p'), kLine},
        {"SNC_LIB", r + "SNC_MODE=1\nSNC_PARTNERNAME=p\n", 0, "/" + std::string(255 - 9, 'l'), nullptr,
         "/" + std::string(256 - 9, 'l'), kLine},
        {"GRT_DATA", a, 0, std::string(100, 'x'), nullptr, std::string(101, 'x'), nullptr},
        // The system name of R3NAME names the message server's service.
        {"R3NAME", "TYPE=B\n", 0, "ABCDEFGH", "sysname", "ABCDEFGHI",
         "R/3 system name 'R3NAME=' for destination 'D' longer than 8 characters"},
        {"R3NAME", "TYPE=B\nMSHOST=m\n", 0, "/H/router/ABCDEFGH", "sysname", "/H/router/ABCDEFGHI",
         "R/3 system name 'R3NAME=' for destination 'D' longer than 8 characters"},
        {"PROGID", r, 1, "no_blank", "host", "with blank",
         "Program ID 'PROGID=' for destination 'D' contains a blank"},
        {"SYSNR", "TYPE=A\nASHOST=a\n", 0, "99", "sysnr", "7a",
         "R/3 system number 'SYSNR=' for destination 'D' is not two digits"},
    };
    for (const LimitRow &row : rows) {
        std::string what = std::string(row.key) + " " + std::to_string(row.bad.size());
        // The whole file is replaced for each half of a row, so no earlier value remains in it.
        write("saprfc.ini", "DEST=D\n" + row.entry + row.key + "=" + row.good + "\n");
        Read ok = read("D", row.reg);
        // Fatal, because a refusal of the bad value proves nothing if the entry around it is not
        // accepted.
        ASSERT_EQ(ok.rc, 0) << what << ": " << ok.msg;
        if (row.field != nullptr) {
            // The field is blank padded, so it is trimmed before the comparison with the good
            // value.
            std::string shown = rtrim(field(ok.rec, row.field));
            // The system name is what follows the last slash: a route ending in /BIN shows as BIN.
            // For ABCDEFGH rfind gives npos, and npos + 1 wraps to 0, so the whole name is
            // compared.
            if (strcmp(row.key, "R3NAME") == 0)
                EXPECT_EQ(shown, row.good.substr(row.good.rfind('/') + 1)) << what;
            else
                EXPECT_EQ(shown, row.good) << what;
        }
        write("saprfc.ini", "DEST=D\n" + row.entry + row.key + "=" + row.bad + "\n");
        Read no = read("D", row.reg);
        EXPECT_EQ(no.rc, 1) << what;
        // The limit is taken from the length of the good value, so the table does not state it
        // twice. PROGID gives 63. The quoted group has 22 characters, less the two quotes is 20.
        // Rows with a message of their own do not use the number.
        int n = (int)row.good.size() - (strcmp(row.key, "GROUP") == 0 && row.good[0] == '"' ? 2 : 0);
        EXPECT_EQ(no.msg, row.msg != nullptr ? std::string(row.msg) : msg(row.key, n)) << what;
        expectUntouched(no, what);
    }
    // The SNC values arrive whole.
    write("saprfc.ini", "DEST=D\n" + r + "SNC_MODE=1\nSNC_LIB=/" + std::string(246, 'l') +
                            "\nSNC_MYNAME=" + std::string(244, 'm') + "\nSNC_PARTNERNAME=" + std::string(239, 'p') +
                            "\n");
    // Three lines of exactly 255 characters in one entry. Reading them together shows that no
    // value is shortened and that none runs into its neighbour in the record.
    Read s = read("D", 0);
    ASSERT_EQ(s.rc, 0) << s.msg;
    EXPECT_EQ(std::string(s.snc.library), "/" + std::string(246, 'l'));
    EXPECT_EQ(std::string(s.snc.myname), std::string(244, 'm'));
    EXPECT_EQ(std::string(s.snc.partnername), std::string(239, 'p'));
}

// A crafted value reaches the application's error record naming the key,
// and the process goes on.
TEST_F(RfcIniTest, RefusalReachesTheErrorRecord)
{
    // The name is far over the limit of 63, and the keys after it are valid, so the refusal has
    // one cause only.
    write("saprfc.ini", "DEST=TARVEXS\nTYPE=R\nPROGID=" + std::string(200, 'A') + "\nGWHOST=g\nGWSERV=s\n");
    Read r = read("TARVEXS", 1);
    ASSERT_EQ(r.rc, 1);
    // Read back through the call for the last error, which shows that the refusal was recorded and
    // not just returned.
    RFC_LAST_ERROR_EX rec;
    ab_rfceinfo2(&rec, 1);
    EXPECT_EQ(rec.group, RFC_ERROR_SYSTEM_FAILURE);
    // The text gives the key, the destination and the limit but not the 200 characters of the
    // value, so its length does not depend on the input.
    EXPECT_STREQ(rec.message, "Value of 'PROGID=' for destination 'TARVEXS' longer than 63 characters");
}

// ---- lines ----

TEST_F(RfcIniTest, LineOverTheLengthIsRefusedNeverContinued)
{
    // Six characters of key and sign plus 249 make 255. The key is unknown and would be ignored,
    // so only the length of the line can decide the outcome.
    const std::string key255 = "XFILL=" + std::string(255 - 6, 'f');
    const std::string key256 = key255 + "f";
    // A line of 255 characters is a line.
    write("saprfc.ini", "DEST=D\nTYPE=R\n" + key255 + "\nGWHOST=g\nGWSERV=s\n");
    // GWHOST and GWSERV stand behind the long line, so success also shows that reading goes on
    // correctly after it.
    EXPECT_EQ(read("D", 1).rc, 0);
    // One more is refused, wherever the reader meets it.
    write("saprfc.ini", "DEST=D\nTYPE=R\n" + key256 + "\nGWHOST=g\nGWSERV=s\n");
    Read r = read("D", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Line longer than 255 characters in 'saprfc.ini'");
    expectUntouched(r, "256");
    // Its tail never starts an entry of its own: not as a key line ...
    write("saprfc.ini", "XFILL=" + std::string(249, 'f') + "DEST=EVIL\nTYPE=R\nPROGID=evil\nGWHOST=g\nGWSERV=s\n");
    // The filler ends exactly at character 255. A reader that took the rest of the line as a new
    // one would find DEST=EVIL there and accept the entry.
    r = read("EVIL", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Line longer than 255 characters in 'saprfc.ini'");
    // ... nor as a comment, which is skipped whole.
    write("saprfc.ini", "*" + std::string(254, 'c') + "DEST=EVIL\nTYPE=R\nPROGID=evil\nGWHOST=g\nGWSERV=s\n"
                        "DEST=GOOD\nTYPE=R\nGWHOST=g\nGWSERV=s\n");
    // The asterisk and 254 letters again put DEST=EVIL right behind the limit. A comment is exempt
    // from the length rule, so the answer is that the destination is missing, not that a line is
    // too long.
    r = read("EVIL", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Destination 'EVIL' not found in 'saprfc.ini'");
    // The entry after the long comment is still found, so the skip ended at the line end and took
    // nothing more.
    EXPECT_EQ(read("GOOD", 1).rc, 0);

    // The same in sapmsg.ini.
    write("sapmsg.ini", "*" + std::string(300, 'c') + "BIN=evil\nXFILL=" + std::string(300, 'f') + "BIN=evil\n"
                        "BIN=ms\n");
    char host[RFC_MSHOST_SIZE];
    ab_rfcmsgclear();
    // The long comment is passed over, but the long XFILL line stops the search. The valid BIN
    // entry behind it is not reached, and the result is a refusal instead of ms.
    EXPECT_EQ(get_mshost("BIN", host), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Line longer than 255 characters in 'sapmsg.ini'");
}

// Drives the reader directly, without the rules for entries on top, to fix which lines it
// delivers, what it reports for the others, and where the next call continues.
TEST_F(RfcIniTest, LineReader)
{
    // The empty line and those starting with a blank, an asterisk or a slash are not delivered, so
    // fourth is the first result. The last line has no line end.
    write("lines", "\n first\n*second\n/third\nfourth\n" + std::string(255, 'a') + "\n" + std::string(256, 'b') +
                       "\n " + std::string(300, 'c') + "\nlast");
    FILE *f = fopen("lines", "r");
    ASSERT_NE(f, nullptr);
    // One byte more than the longest line, for the terminator. The size passed in sets the limit,
    // so both must be kept in step.
    char line[RFC_INI_LINE + 1];
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    EXPECT_STREQ(line, "fourth");
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    EXPECT_EQ(std::string(line), std::string(255, 'a'));
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_TOOLONG);
    // The refused line is read to its end; the ignored long one is skipped.
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    // The end of the file closes a line as well; a missing line end must not lose the last key.
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_END);
    // Asking again at the end gives the same answer, so a caller may repeat the call.
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_END);
    // A small buffer is a shorter line limit.
    rewind(f);
    // Five bytes hold four characters and the terminator, so fourth with its six no longer fits.
    char small[5];
    EXPECT_EQ(get_parameter_line(f, small, sizeof small), RFC_INI_LINE_TOOLONG);
    // Even a refused line leaves a terminated string: the part that fitted.
    EXPECT_STREQ(small, "four");
    fclose(f);

    // CR LF line ends: the CR goes with the LF, also at the end of the file
    // and on a line of the full length; a CR inside a line stays; a line of
    // CR LF alone is empty.
    write("lines", "\r\nfirst\r\n" + std::string(255, 'a') + "\r\nin\rside\r\r\nlast\r");
    f = fopen("lines", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    EXPECT_STREQ(line, "first");
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    // The CR brings the line to 256 bytes before its LF, yet it is accepted: the CR belongs to the
    // line end and is not counted.
    EXPECT_EQ(std::string(line), std::string(255, 'a'));
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    // Two CR stand before the LF and only the last one goes with it; the other is content, like
    // the one in the middle.
    EXPECT_STREQ(line, "in\rside\r");
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_OK);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(get_parameter_line(f, line, sizeof line), RFC_INI_LINE_END);
    fclose(f);
}

// The limit counts characters without the terminator, so out needs max + 1 bytes. Trailing blanks
// are dropped before the length is judged: abc with three blanks fits a limit of 3. Leading and
// inner blanks stay and count, so two blanks and ab need 4. A value that does not fit, or a
// negative limit, gives 1 and an empty copy instead of a cut one.
TEST_F(RfcIniTest, CopyWithoutTrailingBlanks)
{
    struct {
        const char *value;
        int max;
        int rc;
        const char *copied;
    } rows[] = {
        {"abc   ", 3, 0, "abc"}, {"abc", 3, 0, "abc"},   {"abcd", 3, 1, ""},  {"  ab  ", 4, 0, "  ab"},
        {"      ", 0, 0, ""},    {"a b ", 3, 0, "a b"},  {"", 0, 0, ""},      {"ab", -1, 1, ""},
    };
    for (const auto &row : rows) {
        char out[8];
        // A filled buffer makes sure that an empty result was written by the call and was not
        // there before.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(copy_parameter_no_blanks(out, row.value, row.max), row.rc) << row.value;
        EXPECT_STREQ(out, row.copied) << row.value;
    }
}

// ---- where the files are ----

TEST_F(RfcIniTest, FileFromRfcIniOrTheWorkingDirectory)
{
    // The two files differ in the gateway host only, which tells afterwards which of them was
    // read.
    write("saprfc.ini", "DEST=D\nTYPE=R\nGWHOST=cwd\nGWSERV=s\n");
    ASSERT_EQ(mkdir("other", 0700), 0);
    write("other/my.ini", "DEST=D\nTYPE=R\nGWHOST=other\nGWSERV=s\n");
    Read r = read("D", 1);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(rtrim(field(r.rec, "gwhost")), "cwd");
    // An absolute path here, relative ones below; both forms are accepted.
    std::string path = dir + "/other/my.ini";
    abrfc_putenv("RFC_INI", path.c_str());
    r = read("D", 1);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(rtrim(field(r.rec, "gwhost")), "other");

    // The working directory still has a valid saprfc.ini with this destination. The failure shows
    // that a file named by RFC_INI is not silently replaced by the default one.
    abrfc_putenv("RFC_INI", "other/missing.ini");
    r = read("D", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Open 'other/missing.ini' failed: 'No such file or directory'");
    // On Linux fopen can open a directory for reading and only the first read fails, so the
    // message is about reading and not about opening.
    abrfc_putenv("RFC_INI", "other");
    r = read("D", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Read RFC_INI-file 'other' failed");

    // The path may have 131 characters, not one more.
    std::string p131 = "./";
    // Repeated slashes do not change which file a path names, so they can bring it to any length.
    // The loop fills up to 119 characters, and the 12 of other/my.ini complete 131.
    while (p131.size() < 131 - strlen("other/my.ini"))
        p131 += "/";
    p131 += "other/my.ini";
    ASSERT_EQ(p131.size(), 131u);
    abrfc_putenv("RFC_INI", p131.c_str());
    r = read("D", 1);
    EXPECT_EQ(r.rc, 0) << r.msg;
    // One more character gives 132. The message about the length, not one about opening, shows
    // that the path was judged before it was used.
    abrfc_putenv("RFC_INI", ("/" + p131).c_str());
    r = read("D", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.msg, "Path of RFC_INI longer than 131 characters");
    expectUntouched(r, "path 132");
}

// The files are only read: read-only files serve, and stay as they were.
TEST_F(RfcIniTest, FilesAreOnlyRead)
{
    // A type B entry with a named route needs all three files, so one read covers them.
    const std::string ini = "DEST=LB\nTYPE=B\nR3NAME=/NAMED/BIN\n";
    write("saprfc.ini", ini);
    write("sapmsg.ini", kSapmsg);
    write("saproute.ini", "NAMED=/H/rt/H/\n");
    // Opening a file for writing would now fail for an ordinary user. For root the mode does not
    // hold, and there the comparisons below do the work.
    for (const char *f : {"saprfc.ini", "sapmsg.ini", "saproute.ini"})
        ASSERT_EQ(chmod(f, 0400), 0);
    struct stat before, after;
    // Taken after chmod and before the read, so that only the read lies between the two times.
    ASSERT_EQ(stat("saprfc.ini", &before), 0);
    Read r = read("LB", 0);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(rtrim(field(r.rec, "host")), "/H/rt/H/ms.bin.example");
    ASSERT_EQ(stat("saprfc.ini", &after), 0);
    // Both parts of the time are compared, since a write within the same second would go unnoticed
    // in the seconds alone.
    EXPECT_TRUE(before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile("saprfc.ini"), ini);
    EXPECT_EQ(ReadFile("sapmsg.ini"), kSapmsg);
}

// ---- sapmsg.ini and saproute.ini ----

TEST_F(RfcIniTest, MessageServerBehindRoutes)
{
    // A host of 90 characters is within the limit of 100 by itself. Behind ROUTE1, whose value has
    // 23, it comes to 113 and is refused.
    write("sapmsg.ini", kSapmsg + std::string("LONG=") + std::string(90, 'l') + "\n");
    write("saproute.ini", kSaproute);
    // A name starting with a slash is split at its last slash: the system follows it, the route
    // comes before. A route starting with /H/ is used as it stands, any other is a name for
    // saproute.ini. The host is joined with /H/ unless the route ends in it already:
    // /H/saprouter/BIN and /H/saprouter/H/BIN give the same result. A missing route name, as in
    // /BIN, or a missing system after the slash is invalid.
    struct {
        const char *system;
        const char *host;  // null: refused with msg
        const char *msg;
    } rows[] = {
        {"BIN", "ms.bin.example", nullptr},
        {"QAS", "ms.qas.example", nullptr},
        {"CRLF", "ms.crlf.example", nullptr},  // a line ending in CR LF
        {"\"BIN\"", "ms.bin.example", nullptr},
        {"/H/saprouter/BIN", "/H/saprouter/H/ms.bin.example", nullptr},
        {"/H/saprouter/H/BIN", "/H/saprouter/H/ms.bin.example", nullptr},
        {"/H/r1/S/3299/H/r2/BIN", "/H/r1/S/3299/H/r2/H/ms.bin.example", nullptr},
        {"/H/BIN", "/H/ms.bin.example", nullptr},
        {"/ROUTE1/BIN", "/H/r1.example/S/3299/H/ms.bin.example", nullptr},
        {"/ROUTE/BIN", "/H/wrong/H/ms.bin.example", nullptr},
        {"\"/H/saprouter/BIN\"", "/H/saprouter/H/ms.bin.example", nullptr},
        {"/NOROUTE/BIN", nullptr, "No entry for 'NOROUTE' found in 'saproute.ini'"},
        {"/ROUTE1/NOSYS", nullptr, "No entry for 'NOSYS' found in 'sapmsg.ini'"},
        {"BI", nullptr, "No entry for 'BI' found in 'sapmsg.ini'"},
        {"NOSYS", nullptr, "No entry for 'NOSYS' found in 'sapmsg.ini'"},
        {"/BIN", nullptr, "'/BIN': Invalid R/3 system name"},
        {"//BIN", nullptr, "'//BIN': Invalid R/3 system name"},
        {"/H/saprouter/", nullptr, "'/H/saprouter/': Invalid R/3 system name"},
        {"", nullptr, "Missing R/3 system name"},
        {"\"\"", nullptr, "Missing R/3 system name"},
        {"/H/" "0123456789", nullptr, "No entry for '0123456789' found in 'sapmsg.ini'"},
        {"/ROUTE1/LONG", nullptr, "Message server of '/ROUTE1/LONG' longer than 100 characters"},
    };
    for (const auto &row : rows) {
        char host[RFC_MSHOST_SIZE];
        // Zeroed so that a refusal can be seen to leave the host empty; leftovers on the stack
        // would blur that check.
        memset(host, 0, sizeof host);
        ab_rfcmsgclear();
        int rc = get_mshost(row.system, host);
        if (row.host != nullptr) {
            EXPECT_EQ(rc, 0) << row.system << ": " << ab_rfcmsgget();
            EXPECT_STREQ(host, row.host) << row.system;
        } else {
            EXPECT_EQ(rc, 1) << row.system;
            EXPECT_STREQ(ab_rfcmsgget(), row.msg) << row.system;
            // A host built up before the refusal, such as the one that becomes too long, must not
            // be handed over.
            EXPECT_STREQ(host, "") << row.system;
        }
    }
    // Router passwords of a route stay out of the messages, and so out of
    // the RFC trace they also go to.
    const struct {
        const char *system;
        const char *msg;
    } secret[] = {
        {"/H/r/P/canary1/", "'/H/r/P/*/': Invalid R/3 system name"},
        {"/r/P/canary2/BIN", "No entry for 'r/P/*' found in 'saproute.ini'"},
        // a password holding '/' goes whole, up to where the route ends
        {"/H/r/P/x/canary5/", "'/H/r/P/*/': Invalid R/3 system name"},
        {"/H/r/W/x/canary6/H/", "'/H/r/W/*/H/': Invalid R/3 system name"},
        {"/r/P/x/canary7/BIN", "No entry for 'r/P/*' found in 'saproute.ini'"},
        {"\"/H/r/P/x/canary9/\"", "'\"/H/r/P/*/\"': Invalid R/3 system name"},
    };
    for (const auto &row : secret) {
        char host[RFC_MSHOST_SIZE];
        // The message is not cleared between these calls, so the comparison also shows that a
        // refusal replaces the text of the one before.
        EXPECT_EQ(get_mshost(row.system, host), 1) << row.system;
        EXPECT_STREQ(ab_rfcmsgget(), row.msg);
    }
    write("saproute.ini", "ROUTE1=/H/r1/W/canary3/H/\n");
    // With 95 characters any of the routes below exceeds 100, which leads to the message that
    // quotes the route.
    write("sapmsg.ini", "BIN=" + std::string(95, 'b') + "\n");
    char longhost[RFC_MSHOST_SIZE];
    EXPECT_EQ(get_mshost("/H/r/P/canary4/BIN", longhost), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Message server of '/H/r/P/*/BIN' longer than 100 characters");
    // The password contains an empty part between two slashes. It is still masked as one piece up
    // to the system name.
    EXPECT_EQ(get_mshost("/H/r/P/x//canary8/BIN", longhost), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Message server of '/H/r/P/*/BIN' longer than 100 characters");
    // The password here comes from saproute.ini, not from the caller. Only the return code is
    // checked at this point; the search of the trace covers the text.
    EXPECT_EQ(get_mshost("/ROUTE1/BIN", longhost), 1);
    // The passwords used above all contain this word, so one search finds any of them that got
    // through.
    EXPECT_EQ(trace().find("canary"), std::string::npos);
    write("sapmsg.ini", kSapmsg);
    write("saproute.ini", kSaproute);

    // A null name is answered like an empty one, and the refusal comes before the host buffer
    // would be needed.
    EXPECT_EQ(get_mshost(nullptr, nullptr), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Missing R/3 system name");

    // The directory of RFC_LOGON_INI_PATH, with or without its '/'.
    ASSERT_EQ(mkdir("logon", 0700), 0);
    write("logon/sapmsg.ini", "BIN=ms.logon\n");
    char host[RFC_MSHOST_SIZE];
    // Both spellings must lead to the same path; the message below has exactly one slash between
    // directory and file.
    for (const char *d : {"logon", "logon/"}) {
        setenv("RFC_LOGON_INI_PATH", d, 1);
        EXPECT_EQ(get_mshost("BIN", host), 0) << d;
        EXPECT_STREQ(host, "ms.logon") << d;
        // The working directory does have a saproute.ini with ROUTE1. The failure shows that both
        // files are looked for in the given directory, with no way back to the default.
        EXPECT_EQ(get_mshost("/ROUTE1/BIN", host), 1) << d;
        EXPECT_STREQ(ab_rfcmsgget(), "Open file 'logon/saproute.ini' failed") << d;
    }
    // The directory name alone has 601 characters. It is reported as too long for the file name to
    // be added, instead of being shortened into some other path.
    setenv("RFC_LOGON_INI_PATH", ("/" + std::string(600, 'd')).c_str(), 1);
    EXPECT_EQ(get_mshost("BIN", host), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Path of RFC_LOGON_INI_PATH too long for 'sapmsg.ini'");
}

TEST_F(RfcIniTest, LogonKeysMatchWhole)
{
    // The near misses stand before the right line, so a search that was too generous would return
    // one of them: a longer key, a line without an equals sign, and a key with a blank before the
    // sign.
    write("sapmsg.ini", "BIN2=wrong.bin2\nBINX wrong\nBIN =wrong.blank\nBIN=right=and=more\n");
    char value[RFC_INI_LINE + 1];
    ab_rfcmsgclear();
    ASSERT_EQ(search_entry_in_file("sapmsg.ini", "BIN", value), 0) << ab_rfcmsgget();
    // Only the first equals sign separates key and value; later ones belong to the value.
    EXPECT_STREQ(value, "right=and=more");
    EXPECT_EQ(search_entry_in_file("sapmsg.ini", "BI", value), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "No entry for 'BI' found in 'sapmsg.ini'");
    // Upper and lower case differ here, unlike the keys of saprfc.ini, where dest= is as good as
    // DEST=.
    EXPECT_EQ(search_entry_in_file("sapmsg.ini", "bin", value), 1);
    EXPECT_EQ(search_entry_in_file("sapmsg.ini", "", value), 1);
    // A file that cannot be opened gives the same return code as a missing entry; only the message
    // tells them apart.
    EXPECT_EQ(search_entry_in_file("nothere.ini", "BIN", value), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Open file 'nothere.ini' failed");
}

// ---- random entries against a model of the rules ----

TEST_F(RfcIniTest, RandomEntriesAgainstTheModel)
{
    // The seed is passed to the script and appears in the failure label, so a failing case can be
    // traced to its run.
    for (int seed = 1; seed <= 8; seed++) {
        // The test writes no files of its own. The script is given the directory that the reads
        // below use, and its output holds the expected results, one read per line.
        std::string out = rfcpy::run("rfcini.py", std::to_string(seed) + " " + dir);
        // With no output the loops below would have nothing to compare and the test would pass
        // without checking anything.
        ASSERT_FALSE(out.empty()) << "seed " << seed;
        for (const std::string &l : rfcpy::lines(out)) {
            std::map<std::string, std::string> want;
            for (const std::string &w : rfcpy::words(l)) {
                // Split at the first equals sign, giving the name of the expected item and its
                // value.
                size_t eq = w.find('=');
                want[w.substr(0, eq)] = w.substr(eq + 1);
            }
            // Texts travel in hex because a blank or a line end in a message would break the split
            // into words. A single dash stands for the empty text, which would otherwise leave
            // nothing after the sign.
            auto str = [&](const std::string &k) { return want[k] == "-" ? std::string() : rfcpy::unhex(want[k]); };
            std::string dest = str("dest");
            // Numbers are sent as plain digits. An item missing from the line reads as an empty
            // string here, and stoi then throws, so a gap in the output cannot pass as 0.
            int reg = std::stoi(want["reg"]);
            std::string what = "seed " + std::to_string(seed) + " " + dest + " reg " + want["reg"];
            Read r = read(dest, reg);
            // Fatal: once the return codes differ, comparing the records would only add noise.
            ASSERT_EQ(r.rc, std::stoi(want["rc"])) << what << ": " << r.msg;
            EXPECT_EQ(r.msg, str("msg")) << what;
            EXPECT_EQ(r.gui, std::stoi(want["gui"])) << what;
            EXPECT_EQ(r.route, str("route")) << what;
            // Compared without trimming, so the model also has to supply the padding, and a field
            // filled with anything but blanks is noticed. For a refused read these are the
            // untouched blanks.
            for (const char *f : {"host", "sysnr", "proghost", "kind", "type", "trace", "group", "gwhost", "gwserv",
                                  "sysname"})
                EXPECT_EQ(field(r.rec, f), str(f)) << what << " " << f;
            // Only the record that was passed for this mode has expected values; the other one was
            // not given to the reader.
            if (reg != 0) {
                EXPECT_EQ(r.reg.snc_mode, std::stoi(want["reg.snc_mode"])) << what;
                EXPECT_EQ(r.reg.snc_qop, std::stoi(want["reg.snc_qop"])) << what;
                EXPECT_EQ(std::string(r.reg.snc_myname), str("reg.snc_myname")) << what;
                EXPECT_EQ(std::string(r.reg.snc_lib), str("reg.snc_lib")) << what;
            } else {
                EXPECT_EQ(r.snc.mode, std::stoi(want["snc.mode"])) << what;
                EXPECT_EQ(r.snc.qop, std::stoi(want["snc.qop"])) << what;
                EXPECT_EQ(std::string(r.snc.myname), str("snc.myname")) << what;
                EXPECT_EQ(std::string(r.snc.partnername), str("snc.partnername")) << what;
                EXPECT_EQ(std::string(r.snc.library), str("snc.library")) << what;
            }
        }
    }
}
