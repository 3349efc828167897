// API call trace: the exact lines of every writer, the closing line's
// truth table, passwords that never reach a trace at any level, and the
// value dump that only RFC_TRACE_DUMP switches on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rfctest.h"
#include "rfctrace.h"
#include "src/krn/dptrc/trcfile.h"

namespace {

// The trace without its "opened" line and its time stamps.
std::string Body(const std::string &t)
{
    // Removes the opening line together with the line break in front of it; [^\n]* keeps the match
    // within one line, so the writers' own text right behind it survives.
    std::string s = std::regex_replace(t, std::regex("\n\\*\\*\\*\\* Trace file opened at [^\n]*\n"), "");
    // Drops the stamp lines as a whole, so the expected texts below name no time and a comparison
    // can be exact to the last line break.
    return std::regex_replace(s, std::regex(">TS> [^\n]*\n"), "");
}

// Formats an address with the same %p as an expected line needs, since the spelling of pointers
// depends on the platform and the value on the run. Null addresses do not go through here: the
// writers show them as <NULL>, and the expected texts spell that out.
std::string Ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// One line of a hex dump as the trace writes it: indent, offset, four
// groups of four bytes (a short last line padded with zeros), the bytes as
// characters.
std::string HexLines(int indent, const std::string &bytes)
{
    // Builds the lines sixteen bytes at a time; empty input gives an empty string. With indent 4
    // and "abc", one pass runs (off 0, n 3) and yields four blanks, "000000 | 61626300 00000000
    // 00000000 00000000 |abc.............|" and a line break.
    std::string out;
    for (size_t off = 0; off < bytes.size(); off += 16) {
        // Zeroed anew in each pass, so a short last line shows 00 in its unused places and not
        // bytes left from the line before.
        unsigned char b[16] = {};
        size_t n = std::min<size_t>(16, bytes.size() - off);
        // Copies n bytes, not 16: the last piece may be shorter, and reading 16 would run past the
        // end of the input.
        memcpy(b, bytes.data() + off, n);
        char head[64];
        snprintf(head, sizeof head, "%*s%06zx | ", indent, "", off);
        out += head;
        for (int i = 0; i < 16; i++) {
            char h[3];
            // Two hex digits and the terminator fill h exactly. The bytes are unsigned, so a value
            // such as 0xAB prints as AB and is not widened to a negative number.
            snprintf(h, sizeof h, "%02X", b[i]);
            out += h;
            if (i % 4 == 3)
                out += ' ';
        }
        out += '|';
        // Walks over all sixteen bytes, the padding included, so the character column keeps its
        // width; whatever lies outside 0x20 to 0x7E, zeros among it, becomes a dot.
        for (unsigned char c : b)
            out += c >= 0x20 && c < 0x7F ? (char)c : '.';
        out += "|\n";
    }
    return out;
}

// The indent of eight blanks that most detail lines of the trace begin with. Lines with another
// indent, such as those of the cancel and conversion cases, spell their blanks out.
const std::string T8(8, ' ');

// Stands in as a server function for the install case, which passes its address and expects that
// address in the trace; its result plays no part in the comparison.
int Served(RFC_CONN_HANDLE)
{
    return RFC_OK;
}

} // namespace

// Adds to the base fixture a fixed clock and a value dump that is off at the start of each test.
// The tests run their writers through Written, which hands back exactly the lines of that one run,
// and call DumpOn when they want parameter values as well.
class RfcApiTrace : public RfcTest {
protected:
    // The base class comes first because it sets up the library and the connection layer that the
    // tests open their connections on.
    void SetUp() override
    {
        RfcTest::SetUp();
        setenv("TZ", "UTC", 1);
        // The C library takes a changed TZ into account for certain only after tzset, so the two
        // calls belong together.
        tzset();
        // One constant time takes the place of the real clock, so a run does not depend on the
        // moment it is started.
        TestNow() = 1797472800;
        DpTrcSetClock(TestClock);
        abrfc_putenv("RFC_TRACE_DUMP", nullptr);
        // Follows the change of the variable here, in TearDown and in DumpOn. Keep the pair in
        // this order: a reset made before the change could leave the dump working with the earlier
        // setting.
        TDumpRfcParametersReset();
    }
    void TearDown() override
    {
        // Undoes the dump setting and the clock before the base class takes the connection layer
        // down, so that a later test does not inherit them.
        abrfc_putenv("RFC_TRACE_DUMP", nullptr);
        TDumpRfcParametersReset();
        DpTrcSetClock(nullptr);
        RfcTest::TearDown();
    }
    // What a writer put into the trace.
    static std::string Written(const std::function<void()> &writer)
    {
        // Starts from a removed file, so the result holds the lines of this writer alone. A test
        // that needs text from several runs has to collect the returned strings itself, as the
        // password test does.
        clearTrace();
        writer();
        // Lets go of the trace file before it is read back, as clearTrace does before it unlinks
        // the file. The callers compare whole texts, so a line not yet in the file would make them
        // fail.
        ab_RfcTraceFile(nullptr);
        return Body(trace());
    }
    static void DumpOn()
    {
        // Sets the variable first and resets the dump afterwards. Call it before the writer runs;
        // the value dump test relies on this to compare the same dump with the variable unset and
        // then set.
        abrfc_putenv("RFC_TRACE_DUMP", "1");
        TDumpRfcParametersReset();
    }
};

// Every writer, with the records it prints: the lines as they must read.
TEST_F(RfcApiTrace, GoldenLinesOfEveryWriter)
{
    // An ordinary connection whose handle goes into the expected text as a decimal number. Going
    // on with handle 0 would turn the cases into ones about no connection, hence the ASSERT.
    RFC_CONN_HANDLE h = memdrv::openClient();
    ASSERT_NE(h, 0u);
    // A second connection that differs in its RFC_CONV_NOCONV flag. It makes the receive writer
    // print "Data conversion Off" where h gives "On"; the unknown handle 999 gives neither line.
    RFC_CONN_HANDLE noconv = memdrv::openClient();
    cntl(noconv)->convflags |= RFC_CONV_NOCONV;
    const std::string hs = std::to_string(h);

    RFC_CONNOPT_R3ONLY r3 = {"apphost", 7, "gwhost/P/Rpw", "sapgw07"};
    RFC_CONNOPT_CPIC cpic = {"gwhost", "3300"};
    // The expected text has the mode, the partner name and the library from this record, but not
    // the 8 and not "p:CN=me". As the comparison is exact, a writer that began to print those two
    // would fail the case.
    RFC_EXT_DATA ext = {1, 8, "p:CN=me", "p:CN=sap", "/lib/snc.so", {'0', '0'}};
    RFC_CONNOPT_VERSION_3 v3 = {"apphost", 0, 1, "mshost", "SID", "PUBLIC", 0, &ext};
    // The counterpart of v3 with its texts and extension data null. Null texts must read <NULL>,
    // and a null ext_data must give one line in place of the three snc lines.
    RFC_CONNOPT_VERSION_3 v3bare = {nullptr, 1, 0, nullptr, nullptr, nullptr, 2, nullptr};
    RFC_CONNOPT_CPIC_EXT cext = {1, "gwhost", "sapgw00", "tphost", "TARVEX", nullptr};
    // The logon password of this record appears in the expected text as the fixed mask. The mask
    // has the same length for any password, so the trace does not give the length away either.
    RFC_OPTIONS o_r3 = {"DEST", RFC_MODE_R3ONLY, &r3, "000", "USER", "CANARY", "E", 0};
    // The logon texts are null here. Client, user and language then read <NULL>, yet the password
    // line still shows the mask, so a trace does not tell whether a password was given.
    RFC_OPTIONS o_v3 = {"DEST", RFC_MODE_VERSION_3, &v3, nullptr, nullptr, nullptr, nullptr, 1};
    RFC_OPTIONS o_v3bare = {"DEST", RFC_MODE_VERSION_3, &v3bare, "1", "U", "P", "D", 69};
    RFC_OPTIONS o_cext = {nullptr, RFC_MODE_CPIC_EXT, &cext, "1", "U", "P", "D", 0};
    RFC_OPTIONS o_cpic = {"D", RFC_MODE_CPIC, &cpic, "1", "U", "P", "D", 0};
    RFC_OPTIONS o_par = {"D", RFC_MODE_PARAMETER, nullptr, "1", "U", "P", "D", 0};
    // The mode has no branch of its own in the writer although connopt points to a valid record.
    // The case expects an ERROR line and no connopt lines, because without a known mode the type
    // behind connopt is unknown; the logon lines still follow.
    RFC_OPTIONS o_bad = {"D", 2, &r3, "1", "U", "P", "D", 0};

    char c10[10] = "abc";
    int32_t i4 = 7;
    // Covers a known type, a second known type and a number without a name, 4711, which is printed
    // as eight hex digits: 00001267. The null address must read <NULL>. The empty record at the
    // end closes the list and is not printed itself.
    RFC_PARAMETER params[] = {{"P_CHAR", 6, RFCTYPE_CHAR, 10, c10}, {"P_INT", 5, RFCTYPE_INT, 4, &i4},
                              {"P_NULL", 6, 4711, 0, nullptr}, {}};
    // A list holding just its end record. It must leave no line in the trace, whereas a null list
    // gives "parameter   = <NULL>"; the receive cases keep these two apart.
    RFC_PARAMETER empty[] = {{}};
    RFC_TABLE notables[] = {{}};
    // Two appended lines of width 20 make the expected ItFill 2 and ItLeng 20. Append another line
    // and the texts of several cases below have to change with it.
    ItHandle t = ItCreate("T", 20, 0);
    ItAppLine(t);
    ItAppLine(t);
    // T1 is a regular table. T2 brings the odd values together: type 31 prints as 0000001F, mode 7
    // as <unknown!!!>, and the null handle takes the place of the two lines with fill and width.
    RFC_TABLE tables[] = {{"T1", 2, RFCTYPE_CHAR, 20, t, RFC_ITMODE_BYVALUE, 1},
                          {"T2", 2, 31, 8, nullptr, 7, 0},
                          {}};
    // The fields are name, type, length, decimals and offset. The offsets 0 and 12 show up in the
    // trace only when the writer's last argument is 1; with 0 both the column and its heading are
    // left out.
    RFC_TYPE_ELEMENT elements[] = {{"NAME", RFCTYPE_CHAR, 10, 0, 0}, {"AMOUNT", RFCTYPE_BCD, 8, 2, 12}};
    char *argv[] = {(char *)"prog", (char *)"-d", (char *)"DEST", nullptr};
    char *noargs[] = {nullptr};
    RFC_ENV env = {};
    RFC_LAST_ERROR le = {"KEY", "STATUS", "MESSAGE", "INTERNAL"};
    // The receive cases pass the address of this null pointer, which must print an empty exception
    // text; passing no address at all must print <NULL> instead.
    char *exc = nullptr;

    // Per parameter the order is name, nlen, addr, leng, type and then an empty line. This text
    // serves the call, call-and-receive and send cases, so a change of the parameter writer is
    // made in one place here.
    const std::string paramLines = T8 + "parameter[0].name = P_CHAR\n" + T8 + "parameter[0].nlen = 6\n" + T8 +
                                   "parameter[0].addr = " + Ptr(c10) + "\n" + T8 + "parameter[0].leng = 10\n" + T8 +
                                   "parameter[0].type = RFCTYPE_CHAR\n\n" + T8 + "parameter[1].name = P_INT\n" + T8 +
                                   "parameter[1].nlen = 5\n" + T8 + "parameter[1].addr = " + Ptr(&i4) + "\n" + T8 +
                                   "parameter[1].leng = 4\n" + T8 + "parameter[1].type = RFCTYPE_INT\n\n" + T8 +
                                   "parameter[2].name = P_NULL\n" + T8 + "parameter[2].nlen = 6\n" + T8 +
                                   "parameter[2].addr = <NULL>\n" + T8 + "parameter[2].leng = 0\n" + T8 +
                                   "parameter[2].type = 00001267\n\n";
    // The tables as the call and receive writers print them, newitab in front of itmode. A table
    // with a handle ends in an empty line after ItLeng, one without handle ends directly at
    // <NULL>.
    const std::string tableLines = T8 + "tables[0].name    = T1\n" + T8 + "tables[0].nlen    = 2\n" + T8 +
                                   "tables[0].leng    = 20\n" + T8 + "tables[0].type    = RFCTYPE_CHAR\n" + T8 +
                                   "tables[0].newitab = 1\n" + T8 + "tables[0].itmode  = RFC_ITMODE_BYVALUE\n" + T8 +
                                   "ItFill(tables[0].ithandle)  = 2\n" + T8 + "ItLeng(tables[0].ithandle)  = 20\n\n" +
                                   T8 + "tables[1].name    = T2\n" + T8 + "tables[1].nlen    = 2\n" + T8 +
                                   "tables[1].leng    = 8\n" + T8 + "tables[1].type    = 0000001F\n" + T8 +
                                   "tables[1].newitab = 0\n" + T8 + "tables[1].itmode  = <unknown!!!>\n" + T8 +
                                   "tables[1].ithandle = <NULL>\n";
    const std::string getDataTables = T8 + "tables[0].name    = T1\n" + T8 + "tables[0].nlen    = 2\n" + T8 +
                                      "tables[0].leng    = 20\n" + T8 + "tables[0].type    = RFCTYPE_CHAR\n" + T8 +
                                      "tables[0].itmode  = RFC_ITMODE_BYVALUE\n" + T8 + "tables[0].newitab = 1\n" +
                                      T8 + "tables[1].name    = T2\n" + T8 + "tables[1].nlen    = 2\n" + T8 +
                                      "tables[1].leng    = 8\n" + T8 + "tables[1].type    = 0000001F\n" + T8 +
                                      "tables[1].itmode  = <unknown!!!>\n" + T8 + "tables[1].newitab = 0\n";
    const std::string handleLine = T8 + "handle = " + hs + "\n";
    // The last five option lines shared by the records with client 1, user U and language D.
    // Records with other logon data or another trace value spell these lines out in their own
    // case.
    const std::string tail = T8 + "options->client       = 1\n" + T8 + "options->user         = U\n" + T8 +
                             "options->password     = :-) secret (-:\n" + T8 + "options->language     = D\n" + T8 +
                             "options->trace        = 0\n";

    // Pairs a writer call with its exact text. The lambdas refer to the records above and run
    // later, in the loop, whereas want is built at once. The sample text "bye %s%n" in the abort
    // case must come back letter by letter, which holds only if the writer treats it as data and
    // not as a format.
    struct Case {
        const char *what;
        std::function<void()> write;
        std::string want;
    } cases[] = {
        {"open, R/3 only, a route password masked", [&] { TRfcOpen(&o_r3); },
         "*> RfcOpen\n" + T8 + "options->destination  = DEST\n" + T8 + "options->mode         = RFC_MODE_R3ONLY\n" +
             T8 + "options->connopt.hostname        = apphost\n" + T8 + "options->connopt.sysnr           = 7\n" +
             T8 + "options->connopt.gateway_host    = gwhost/P/*\n" + T8 +
             "options->connopt.gateway_service = sapgw07\n" + T8 + "options->client       = 000\n" + T8 +
             "options->user         = USER\n" + T8 + "options->password     = :-) secret (-:\n" + T8 +
             "options->language     = E\n" + T8 + "options->trace        = 0\n"},
        {"open, version 3 with SNC, null logon texts", [&] { TRfcOpen(&o_v3); },
         "*> RfcOpen\n" + T8 + "options->destination  = DEST\n" + T8 + "options->mode         = RFC_MODE_VERSION_3\n" +
             T8 + "options->connopt.hostname           = apphost\n" + T8 +
             "options->connopt.sysnr              = 0\n" + T8 + "options->connopt.use_load_balancing = 1\n" + T8 +
             "options->connopt.lb_host            = mshost\n" + T8 + "options->connopt.lb_system_name     = SID\n" +
             T8 + "options->connopt.lb_group           = PUBLIC\n" + T8 +
             "options->connopt.use_sapgui         = 0\n" + T8 + "options->connopt.ext_data.snc_mode        = 1\n" +
             T8 + "options->connopt.ext_data.snc_partnername = p:CN=sap\n" + T8 +
             "options->connopt.ext_data.snc_lib         = /lib/snc.so\n" + T8 + "options->client       = <NULL>\n" +
             T8 + "options->user         = <NULL>\n" + T8 + "options->password     = :-) secret (-:\n" + T8 +
             "options->language     = <NULL>\n" + T8 + "options->trace        = 1\n"},
        {"open, version 3 without extension data", [&] { TRfcOpen(&o_v3bare); },
         "*> RfcOpen\n" + T8 + "options->destination  = DEST\n" + T8 + "options->mode         = RFC_MODE_VERSION_3\n" +
             T8 + "options->connopt.hostname           = <NULL>\n" + T8 +
             "options->connopt.sysnr              = 1\n" + T8 + "options->connopt.use_load_balancing = 0\n" + T8 +
             "options->connopt.lb_host            = <NULL>\n" + T8 + "options->connopt.lb_system_name     = <NULL>\n" +
             T8 + "options->connopt.lb_group           = <NULL>\n" + T8 +
             "options->connopt.use_sapgui         = 2\n" + T8 + "options->connopt.ext_data           = <NULL>\n" + T8 +
             "options->client       = 1\n" + T8 + "options->user         = U\n" + T8 +
             "options->password     = :-) secret (-:\n" + T8 + "options->language     = D\n" + T8 +
             "options->trace        = 69\n"},
        {"open, external program", [&] { TRfcOpen(&o_cext); },
         "*> RfcOpen\n" + T8 + "options->destination  = <NULL>\n" + T8 + "options->mode         = RFC_MODE_CPIC_EXT\n" +
             T8 + "options->connopt.register_mode   = 1\n" + T8 + "options->connopt.gateway_host    = gwhost\n" + T8 +
             "options->connopt.gateway_service = sapgw00\n" + T8 + "options->connopt.tp_host         = tphost\n" +
             T8 + "options->connopt.tp_name         = TARVEX\n" + tail},
        {"open, CPI-C", [&] { TRfcOpen(&o_cpic); },
         "*> RfcOpen\n" + T8 + "options->destination  = D\n" + T8 + "options->mode         = RFC_MODE_CPIC\n" + T8 +
             "options->connopt.gateway_host    = gwhost\n" + T8 + "options->connopt.gateway_service = 3300\n" + tail},
        {"open, destination without options", [&] { TRfcOpen(&o_par); },
         "*> RfcOpen\n" + T8 + "options->destination  = D\n" + T8 + "options->mode         = RFC_MODE_PARAMETER\n" +
             T8 + "options->connopt      = <NULL>\n" + tail},
        {"open, unknown mode", [&] { TRfcOpen(&o_bad); },
         "*> RfcOpen\n" + T8 + "options->destination  = D\nERROR> options.mode      = UNKNOWN MODE\n" + tail},
        {"open, no options", [&] { TRfcOpen(nullptr); }, "*> RfcOpen\n" + T8 + "options      = <NULL>\n"},
        {"connect",
         [&] { TRfcConnect("SID", "mshost", "PUBLIC", "000", "USER", "CANARY", "E", 3, "app07", 7); },
         "*> RfcConnect\n" + T8 + "System Name        = SID\n" + T8 + "Message Server     = mshost\n" + T8 +
             "Group Selection    = PUBLIC\n" + T8 + "Client             = 000\n" + T8 + "User               = USER\n" +
             T8 + "Password           = :-) secret (-:\n" + T8 + "Language           = E\n" + T8 +
             "Trace              = 3\n" + T8 + "Application Server = app07\n" + T8 + "System Number      = 7\n"},
        {"close one", [&] { TRfcClose(h); }, "*> RfcClose\n" + handleLine},
        {"close all", [&] { TRfcClose(0); }, "*> RfcClose\n" + T8 + "Close all connections\n" + T8 + "handle = 0\n"},
        {"abort", [&] { TRfcAbort(h, "bye %s%n"); }, "*> RfcAbort\n" + handleLine + T8 + "text = bye %s%n\n"},
        {"register, plain", [&] { TRfcRegisterProgram("TARVEX", "gwhost", "sapgw00", ' ', 0, nullptr, ""); },
         "*> RfcRegisterProgram\n" + T8 + "Server Program ID     = TARVEX\n" + T8 + "Host name of Gateway  = gwhost\n" +
             T8 + "Service of Gateway    = sapgw00\n" + T8 + "RFC-Trace             = OFF\n"},
        {"register, traced, SNC",
         [&] { TRfcRegisterProgram("TARVEX", "gwhost", "sapgw00", 'X', 8, "p:CN=me", "/lib/snc.so"); },
         "*> RfcRegisterProgram\n" + T8 + "Server Program ID     = TARVEX\n" + T8 + "Host name of Gateway  = gwhost\n" +
             T8 + "Service of Gateway    = sapgw00\n" + T8 + "RFC-Trace             = ON\n" + T8 +
             "SNC Quality of service= 8\n" + T8 + "SNC Own Name          = p:CN=me\n" + T8 +
             "SNC Library Name      = /lib/snc.so\n"},
        {"accept", [&] { TRfcAccept(argv); },
         "*> RfcAccept\n" + T8 + "argv[0] = prog\n" + T8 + "argv[1] = -d\n" + T8 + "argv[2] = DEST\n"},
        {"accept, empty vector", [&] { TRfcAccept(noargs); }, "*> RfcAccept\n" + T8 + "argv  = <NULL>\n"},
        {"accept, no vector", [&] { TRfcAccept(nullptr); }, "*> RfcAccept\n" + T8 + "argv  = <NULL>\n"},
        {"call", [&] { TRfcCall(h, "Z_TEST", params, tables); },
         "*> RfcCall\n  FUNCTION Z_TEST\n" + handleLine + paramLines + tableLines},
        {"call without lists", [&] { TRfcCall(h, "Z", nullptr, nullptr); },
         "*> RfcCall\n  FUNCTION Z\n" + handleLine + T8 + "parameter   = <NULL>\n" + T8 + "tables      = <NULL>\n"},
        {"receive", [&] { TRfcReceive(h, empty, tables, &exc); },
         "*> RfcReceive\n" + handleLine + tableLines + T8 + "exception  = \n" + "         Data conversion On\n\n"},
        {"receive without exception room, no conversion",
         [&] { TRfcReceive(noconv, empty, nullptr, nullptr); },
         "*> RfcReceive\n" + T8 + "handle = " + std::to_string(noconv) + "\n" + T8 + "tables      = <NULL>\n" + T8 +
             "exception  = <NULL>\n" + "         Data conversion Off\n\n"},
        {"receive on no connection", [&] { TRfcReceive(999, nullptr, nullptr, &exc); },
         "*> RfcReceive\n" + T8 + "handle = 999\n" + T8 + "parameter   = <NULL>\n" + T8 + "tables      = <NULL>\n" +
             T8 + "exception  = \n"},
        {"call and receive", [&] { TRfcCallReceive(h, "Z", empty, params, nullptr, nullptr); },
         "*> RfcCallReceive\n  FUNCTION Z\n" + handleLine + paramLines + T8 + "tables      = <NULL>\n" + T8 +
             "exception  = <NULL>\n"},
        {"indirect call", [&] { TRfcIndirectCall(h, "Z", nullptr, notables, "0A0B0C0D0E0F101112131415"); },
         "*> RfcIndirectCall\n  FUNCTION Z\n" + handleLine + T8 + "parameter   = <NULL>\n" + T8 +
             "Transaction ID = 0A0B0C0D0E0F101112131415\n"},
        {"install function", [&] { TRfcInstallFunction("Z_F", Served, "docu"); },
         "*> RfcInstallFunction\n" + T8 + "functionname  = Z_F\n" + T8 + "function_pointer   = " +
             Ptr((const void *)Served) + "\n" + T8 + "description        = docu\n"},
        {"install no function", [&] { TRfcInstallFunction(nullptr, nullptr, nullptr); },
         "*> RfcInstallFunction\n" + T8 + "functionname  = <NULL>\n" + T8 + "function_pointer   = <NULL>\n" + T8 +
             "description        = <NULL>\n"},
        {"dispatch", [&] { TRfcDispatch(h); }, "*> RfcDispatch\n" + handleLine},
        {"listen", [&] { TRfcListen(h); }, "*> RfcDispatch\n" + handleLine},
        {"get name", [&] { TRfcGetName(h, "SX_OBJECT_RECEIVE"); },
         "*> RfcGetName\n" + handleLine + T8 + "functionname  = SX_OBJECT_RECEIVE\n"},
        {"get long name", [&] { TRfcGetLongName(h, nullptr); },
         "*> RfcGetLongName\n" + handleLine + T8 + "functionname  = <NULL>\n"},
        {"get data: no handles, mode before newitab", [&] { TRfcGetData(h, empty, tables); },
         "*> RfcGetData\n" + handleLine + getDataTables + "         Data conversion On\n\n"},
        {"send data", [&] { TRfcSendData(h, params, nullptr); },
         "*> RfcSendData\n" + handleLine + paramLines + T8 + "tables      = <NULL>\n"},
        {"raise", [&] { TRfcRaise(h, "NOT_FOUND"); }, "*> RfcRaise\n" + handleLine + T8 + "exception   = NOT_FOUND\n"},
        {"argument vector with options records", [&] { TRfcConnArgv(argv, &o_cpic, &cpic, &r3); },
         "*> RfcConnArgv\n" + T8 + "argv[0] = prog\n" + T8 + "argv[1] = -d\n" + T8 + "argv[2] = DEST\n" + T8 +
             "options->destination  = D\n" + T8 + "options->mode         = RFC_MODE_CPIC\n" + T8 +
             "options->connopt.gateway_host    = gwhost\n" + T8 + "options->connopt.gateway_service = 3300\n" + tail +
             T8 + "connopt_r3only->connopt.hostname        = apphost\n" + T8 +
             "connopt_r3only->connopt.sysnr           = 7\n" + T8 +
             "connopt_r3only->connopt.gateway_host    = gwhost/P/*\n" + T8 +
             "connopt_r3only->connopt.gateway_service = sapgw07\n" + T8 +
             "connopt_cpic->connopt.gateway_host    = gwhost\n" + T8 +
             "connopt_cpic->connopt.gateway_service = 3300\n"},
        {"argument vector without records", [&] { TRfcConnArgv(nullptr, nullptr, nullptr, nullptr); },
         "*> RfcConnArgv\n" + T8 + "argv  = <NULL>\n" + T8 + "options      = <NULL>\n" + T8 +
             "Options for R/3 connection = <NULL>\n" + T8 + "Options for SNA connection = <NULL>\n"},
        {"environment", [&] { TRfcEnvironment(&env); }, "*> RfcEnvironment\n"},
        {"no environment", [&] { TRfcEnvironment(nullptr); }, "*> RfcEnvironment\n" + T8 + "new_env   = <NULL>\n"},
        {"last error", [&] { TRfcLastError(&le); },
         "*> RfcLastError\n" + T8 + "errorinfo->key      = KEY\n" + T8 + "errorinfo->status   = STATUS\n" + T8 +
             "errorinfo->message  = MESSAGE\n" + T8 + "errorinfo->intstat  = INTERNAL\n"},
        {"no last error", [&] { TRfcLastError(nullptr); }, "*> RfcLastError\n" + T8 + "errorinfo = <NULL>\n"},
        {"install structure", [&] { TRfcInstallStructureEntry("ZS", elements, 2, 0); },
         "*> RfcInstallStructure\n" + T8 + "name               = ZS\n" + T8 + "elements           = " +
             Ptr(elements) + "\n" + T8 + "entries            = 2\n" + "\n" + T8 +
             "   Field                Type                  Len Decimals\n" + T8 + "   " + std::string(55, '-') +
             "\n" + "           NAME                 RFCTYPE_CHAR           10 0\n" +
             "           AMOUNT               RFCTYPE_BCD             8 2\n"},
        {"install structure with offsets", [&] { TRfcInstallStructureEntry("ZS", elements, 2, 1); },
         "*> RfcInstallStructure\n" + T8 + "name               = ZS\n" + T8 + "elements           = " +
             Ptr(elements) + "\n" + T8 + "entries            = 2\n" + "\n" + T8 +
             "   Field                Type                  Len Decimals Offset\n" + T8 + "   " +
             std::string(55, '-') + "\n" + "           NAME                 RFCTYPE_CHAR           10 0 0\n" +
             "           AMOUNT               RFCTYPE_BCD             8 2 12\n"},
        {"install structure without elements", [&] { TRfcInstallStructureEntry(nullptr, nullptr, 0, 0); },
         "*> RfcInstallStructure\n" + T8 + "name               = <NULL>\n" + T8 + "elements           = <NULL>\n" +
             T8 + "entries            = 0\n"},
        {"structure installed", [&] { TRfcInstallStructureExit("ZS", 0x2f, 1); },
         "*< RfcInstallStructure\n" + T8 + "name               = ZS\n" + T8 + "-> typehandle      = 0000002F\n\n"},
        {"structure known before", [&] { TRfcInstallStructureExit("ZS", 0xabc, 0); },
         "*< RfcInstallStructure\n" + T8 + "name               = ZS\n" + T8 + "*** type already registered\n" + T8 +
             "-> typehandle      = 00000ABC\n\n"},
        {"cancel hard", [&] { TRfcCancel(h, 0); },
         "*> RfcCancel\n  " + handleLine + "          cancel_type = RFC_CANCEL_HARD\n"},
        {"cancel soft", [&] { TRfcCancel(h, 1); },
         "*> RfcCancel\n  " + handleLine + "          cancel_type = RFC_CANCEL_SOFT\n"},
        {"cancel close", [&] { TRfcCancel(h, 2); },
         "*> RfcCancel\n  " + handleLine + "          cancel_type = RFC_CANCEL_CLOSE\n"},
        {"cancel of another kind", [&] { TRfcCancel(h, 9); },
         "*> RfcCancel\n  " + handleLine + "          cancel_type = <Unknown>\n"},
        {"table created", [&] { TItCreate("ITAB", 40, 10, 0); },
         "*> TItCreate\n" + T8 + "name = ITAB\n" + T8 + "leng = 40\n" + T8 + "occu = 10\n" + T8 + "memo = 0\n"},
        {"table deleted", [&] { TItDelete(t); }, "*> ItDelete\n" + T8 + "ItFill(itab)  = 2\n" + T8 + "ItLeng(itab)  = 20\n\n"},
        {"table length", [&] { TItLeng(nullptr); }, "*> ItLeng\n" + T8 + "itab = <NULL>\n"},
        {"line appended", [&] { TItAppLine(nullptr); }, "*> ItAppLine\n" + T8 + "itab = <NULL>\n"},
        {"table freed", [&] { TItFree(nullptr); }, "*> ItFree\n" + T8 + "itab = <NULL>\n"},
        {"table filled", [&] { TItFill(nullptr); }, "*> ItFill\n" + T8 + "itab = <NULL>\n"},
        {"line read", [&] { TItGetLine(t, 2); },
         "*> ItGetLine\n" + T8 + "ItFill(itab)  = 2\n" + T8 + "ItLeng(itab)  = 20\n\n" + T8 + "line = 2\n"},
        {"line for update", [&] { TItGupLine(nullptr, 1); }, "*> ItGupLine\n" + T8 + "itab = <NULL>\n" + T8 + "line = 1\n"},
        {"line inserted", [&] { TItInsLine(nullptr, 3); }, "*> ItInsLine\n" + T8 + "itab = <NULL>\n" + T8 + "line = 3\n"},
        {"line deleted", [&] { TItDelLine(nullptr, 4); }, "*> ItDelLine\n" + T8 + "itab = <NULL>\n" + T8 + "line = 4\n"},
    };
    // Each case gets a trace file of its own, and its label names it on failure. The writers only
    // describe a call and do not carry it out: "close all" runs long before later cases that still
    // find h with its conversion On, and "table deleted" is followed by "line read" on the same
    // table with 2 lines.
    for (const Case &c : cases)
        EXPECT_EQ(Written(c.write), c.want) << c.what;
    // The real deletion, which has to wait for the loop because several cases print the fill and
    // width of this table.
    ItDelete(t);
}

// When the closing line is written: always for a failure that is not a
// normal outcome of the call, otherwise only on a traced connection; -1
// asks the connection at that moment. The code comes back unchanged.
TEST_F(RfcApiTrace, ClosingLineTruthTable)
{
    // Two connections that differ only in their own trace setting, so the rows with trace -1 show
    // that the answer comes from the connection named by the handle.
    RFC_CONN_HANDLE traced = memdrv::openClient();
    RFC_CONN_HANDLE plain = memdrv::openClient();
    ab_RfcSetTrace(traced, 1);
    // The codes that count as normal outcomes of a call, closed by 0. RFC_OK needs no entry: its
    // rows stay silent with this list as well as with none.
    static const int retry[] = {RFC_RETRY, 0};
    static const int dispatch[] = {RFC_RETRY, RFC_SYSTEM_CALLED, RFC_CLOSED, 0};
    // One row per combination. RFC_RETRY shows the rule best: with the retry list and trace 0
    // nothing is written, with trace 1 the line appears, and without a list it appears even at
    // trace 0. RFC_CALL is missing from the dispatch list and is therefore written. Trace -1 with
    // handle 0 counts as not traced.
    struct Case {
        int rc;
        const int *silent;
        int trace;
        RFC_CONN_HANDLE handle;
        bool written;
    } cases[] = {
        {RFC_OK, nullptr, 0, plain, false},
        {RFC_OK, nullptr, 1, plain, true},
        {RFC_OK, retry, 0, plain, false},
        {RFC_RETRY, retry, 0, plain, false},
        {RFC_RETRY, retry, 1, plain, true},
        {RFC_RETRY, nullptr, 0, plain, true},
        {RFC_FAILURE, retry, 0, plain, true},
        {RFC_FAILURE, nullptr, 0, plain, true},
        {RFC_SYSTEM_CALLED, dispatch, 0, plain, false},
        {RFC_CLOSED, dispatch, 0, plain, false},
        {RFC_CALL, dispatch, 0, plain, true},
        {RFC_RETRY, retry, -1, traced, true},
        {RFC_RETRY, retry, -1, plain, false},
        {RFC_OK, nullptr, -1, traced, true},
        {RFC_OK, nullptr, -1, plain, false},
        {RFC_OK, nullptr, -1, 0, false},
    };
    for (const Case &c : cases) {
        // Starts at a value that no row of the table expects, so a run in which the writer did not
        // return its code is noticed.
        int got = -1;
        // Catches the returned code and the trace text of the same call; a silent row must give an
        // empty text, not just one without the closing line.
        std::string text = Written([&] { got = TRfcApiReturnCode(c.handle, "RfcF", c.rc, c.silent, c.trace); });
        EXPECT_EQ(got, c.rc);
        std::string line = "<* RfcF: returns " + std::to_string(c.rc) + ":" + RfcRcName(c.rc) + "\n";
        EXPECT_EQ(text, c.written ? line : "") << "rc " << c.rc << " trace " << c.trace << " handle " << c.handle;
    }
    // The names: every code of the table, nothing beyond.
    EXPECT_EQ(Written([] { TRfcApiReturnCode(0, "F", RFC_RETRY, nullptr, 0); }), "<* F: returns 7:RFC_RETRY\n");
    EXPECT_EQ(Written([] { TRfcApiReturnCode(0, "F", RFC_CANCELED, nullptr, 0); }),
              "<* F: returns 20:RFC_CANCELED\n");
    // One past the last named code and one below the first: the number is still printed, but
    // nothing follows the colon. This holds the lookup to its bounds on both sides.
    EXPECT_EQ(Written([] { TRfcApiReturnCode(0, "F", 21, nullptr, 0); }), "<* F: returns 21:\n");
    EXPECT_EQ(Written([] { TRfcApiReturnCode(0, "F", -1, nullptr, 0); }), "<* F: returns -1:\n");
    EXPECT_STREQ(RfcRcName(RFC_OK), "RFC_OK");
    EXPECT_STREQ(RfcRcName(RFC_MEMORY_INSUFFICIENT), "RFC_MEMORY_INSUFFICIENT");
    EXPECT_STREQ(RfcRcName(RFC_INVALID_PARAMETER), "RFC_INVALID_PARAMETER");
    // Type names: the table, a structure's handle, a buffer too short for it.
    char b[64], small[8];
    // A number inside the range of the table that has no name gives an empty string, unlike 31,
    // the first one past the table, which comes out as hex digits.
    EXPECT_STREQ(RfcTypeName(11, b, sizeof b), "");
    EXPECT_STREQ(RfcTypeName(27, b, sizeof b), "RFCTYPE_UNICODE");
    EXPECT_STREQ(RfcTypeName(30, b, sizeof b), "RFCTYPE_XSTRING");
    EXPECT_STREQ(RfcTypeName(31, b, sizeof b), "0000001F");
    EXPECT_STREQ(RfcTypeName(0xDEADBEEF, b, sizeof b), "DEADBEEF");
    // Eight hex digits and the terminator need 9 bytes and small has 8, so the result is "***" and
    // not a shortened number that could be taken for another handle.
    EXPECT_STREQ(RfcTypeName(31, small, sizeof small), "***");
    // A name from the table, in contrast, is cut to what fits: seven characters and the
    // terminator.
    EXPECT_STREQ(RfcTypeName(0, small, sizeof small), "RFCTYPE");
}

// A password handed to the open, connect and argument-vector writers never
// reaches the RFC trace or the developer trace at any trace level, value
// dump on: the mask stands in its place, also for "-p" in both forms and
// for a router password in a host.
TEST_F(RfcApiTrace, PasswordsNeverReachATrace)
{
    // One distinctive word is used for every password in this test, so a single search over the
    // collected text finds a leak in whichever line it occurs.
    static const char canary[] = "CanaryPw77";
    DumpOn();
    TrcFile dev;
    // Sends the developer trace to a file of this test. The old pointer has to go back before dev
    // ends, so put no ASSERT between here and the restore: it would leave the test with ab_tf
    // still on that file.
    FILE *saved = ab_tf;
    ab_tf = dev.f;
    // Router passwords in the middle of a route and at its end, behind /P/ and behind /W/; the
    // CPI-C record adds the lower-case form.
    RFC_CONNOPT_R3ONLY r3 = {"/H/router/P/CanaryPw77/H/app", 0, "/H/gw/W/CanaryPw77", "sapgw00"};
    RFC_CONNOPT_CPIC cpic = {"/H/gw/p/CanaryPw77/H/x", "sapgw00"};
    RFC_OPTIONS o = {"DEST", RFC_MODE_R3ONLY, &r3, "000", "USER", canary, "E", 1};
    RFC_OPTIONS v = {"DEST", RFC_MODE_CPIC, &cpic, "000", "USER", canary, "E", 1};
    // Position 2 is the value behind a lone -p, position 3 has it attached. Positions 4 and 5 show
    // that masking stops after one word. Positions 7 and 8 are routes, one as a separate value and
    // one attached to -g. The checks below use these positions, so an inserted word shifts them.
    char *argv[] = {(char *)"prog", (char *)"-p", (char *)canary, (char *)"-pCanaryPw77", (char *)"-u",
                    (char *)"USER", (char *)"-h", (char *)"/H/gw/P/x/CanaryPw77/H/app",
                    (char *)"-g/H/gw/W/CanaryPw77/H/b", nullptr};
    std::string all;
    // Runs the same writers at levels 0 to 3 and collects the text, because a higher level may add
    // lines in which a password could turn up.
    for (int level = 0; level <= 3; level++) {
        ct_level = level;
        all += Written([&] {
            TRfcOpen(&o);
            TRfcOpen(&v);
            TRfcConnect("SID", "/H/r/P/CanaryPw77/H/ms", "G", "000", "USER", canary, "E", 1,
                        "/H/r/P/CanaryPw77/H/app", 0);
            // a router password holding '/' goes whole
            TRfcConnect("SID", "/H/r/P/x/CanaryPw77/H/ms", "G", "000", "USER", canary, "E", 1,
                        "/H/r/W/a//CanaryPw77/H/app", 0);
            // The vector goes through both writers that print one, here together with the option
            // records and then alone.
            TRfcConnArgv(argv, &o, &cpic, &r3);
            TRfcAccept(argv);
        });
    }
    ct_level = 0;
    ab_tf = saved;
    // Read after ab_tf has been put back, so nothing more is added to this file while it is
    // examined.
    std::string devText = dev.text();
    EXPECT_EQ(all.find(canary), std::string::npos) << all;
    EXPECT_EQ(devText.find(canary), std::string::npos) << devText;
    // Guards the search above: an empty developer trace would hold no password either and would
    // pass without proving anything.
    EXPECT_NE(devText.find("RFC *> RfcOpen"), std::string::npos) << "the lines reached the developer trace";
    // The mask in every place a password stood.
    EXPECT_NE(all.find("options->password     = :-) secret (-:\n"), std::string::npos);
    EXPECT_NE(all.find("Password           = :-) secret (-:\n"), std::string::npos);
    // Masking must not simply drop the word: its position stays visible with the mask in place of
    // the value.
    EXPECT_NE(all.find("argv[2] = :-) secret (-:\n"), std::string::npos);
    // In the attached form the option letters remain and just the rest of the word is replaced.
    EXPECT_NE(all.find("argv[3] = -p:-) secret (-:\n"), std::string::npos);
    EXPECT_NE(all.find("argv[5] = USER\n"), std::string::npos) << "the word after the value is shown again";
    // The line break right behind the star shows that a password at the end of a route is replaced
    // up to the end of the text.
    EXPECT_NE(all.find("gateway_host    = /H/gw/W/*\n"), std::string::npos);
    // Router routes in the argument vector, as a value and within an option.
    EXPECT_NE(all.find("argv[7] = /H/gw/P/*/H/app\n"), std::string::npos);
    // The password in this argument stands between /W/ and the next /H/; the option letters in
    // front and the hop behind it stay readable.
    EXPECT_NE(all.find("argv[8] = -g/H/gw/W/*/H/b\n"), std::string::npos);
}

// An argument of a started server's vector is one word, whatever blank
// stands in it: the route reader takes a router password up to its next
// "/H/", "/S/", "/P/" or "/W/" or the argument's end, spaces, tabs, carriage
// returns and line feeds included, and the trace shows that password as
// "*", whole. The canary parts appear nowhere in the trace.
TEST_F(RfcApiTrace, RouterPasswordsInArgumentsAreMaskedWhole)
{
    // Each word holds at most the two canary parts, with the blank usually between them: a mask
    // that ended at the blank would leave the second part in view. Compare two rows for the letter
    // case: /p/ behind /H/ is masked, whereas /tmp/p/w/my file is no route and stays as it is.
    const struct {
        const char *what;
        const char *word;
        const char *shown;
    } cases[] = {
        {"a tab inside", "-g/H/gw/P/Zq1x\tZq2x/H/app", "-g/H/gw/P/*/H/app"},
        {"a carriage return inside", "/H/gw/P/Zq1x\rZq2x/H/app", "/H/gw/P/*/H/app"},
        {"a line feed inside", "/H/gw/P/Zq1x\nZq2x/H/app", "/H/gw/P/*/H/app"},
        {"a space inside", "-h/H/gw/W/Zq1x Zq2x/H/b", "-h/H/gw/W/*/H/b"},
        {"a /W/ part, a tab inside", "/H/gw/W/Zq1x\tZq2x", "/H/gw/W/*"},
        {"blanks right behind the marker", "/H/gw/P/ \tZq2x/S/3299", "/H/gw/P/*/S/3299"},
        {"blanks at its end", "/H/gw/P/Zq1xZq2x \r\n", "/H/gw/P/*"},
        {"lower case in a route", "-g/H/gw/p/Zq1x\rZq2x", "-g/H/gw/p/*"},
        {"a word that begins with the password part", "/P/Zq1x Zq2x", "/P/*"},
        {"blanks in front of the route", " \t-g/H/gw/P/Zq1x\nZq2x/H/x", " \t-g/H/gw/P/*/H/x"},
        {"two hops, two passwords", "/H/r1/W/Zq1x Zq2x/H/r2/P/\tZq2x/H/app", "/H/r1/W/*/H/r2/P/*/H/app"},
        {"no route: a path with a blank stays", "/tmp/p/w/my file", "/tmp/p/w/my file"},
    };
    // The program name takes position 0, so row i of the table is argument i + 1 in the trace.
    std::vector<char *> argv = {(char *)"prog"};
    for (const auto &c : cases)
        argv.push_back((char *)c.word);
    // The writer gets no count and finds the end of the vector by this null pointer.
    argv.push_back(nullptr);
    std::string all = Written([&] { TRfcAccept(argv.data()); });
    // The line break is part of the search text, so anything left behind the expected end, such as
    // the tail of a password, makes the row fail.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_NE(all.find("        argv[" + std::to_string(i + 1) + "] = " + cases[i].shown + "\n"), std::string::npos)
            << cases[i].what << "\n" << all;
    for (const char *canary : {"Zq1x", "Zq2x"})
        EXPECT_EQ(all.find(canary), std::string::npos) << canary << " in " << all;
}

// The value dump: only with RFC_TRACE_DUMP, only into a trace in use; each
// type by its own rule, lengths checked against the records' sizes.
TEST_F(RfcApiTrace, ValueDump)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    // Lengths that do not fit the type: 10 bytes for a date of 8, 4 for a one-byte integer, 2 for
    // a time of 6. The dump reports the mismatch and shows the smaller number of bytes, thus
    // 20261217 without the X, the single byte 05, and the two bytes of the time without reading
    // beyond them.
    char date[10] = "20261217X";
    int8_t i1[4] = {5, 6, 7, 8};
    char time2[2] = {'1', '2'};
    char chars[5] = {'a', 'b', 'c', 'd', 'e'};
    int32_t itab = 0;
    // The parameter covers three of the four characters and none of them is a terminator, so the
    // dump has to stop by the length and must not show the D.
    wchar_t wide[4] = {L'A', L'B', L'C', L'D'};  // no terminator within the length
    // The terminator in second place ends the dump early: one character is shown although the
    // length covers four.
    wchar_t wideShort[4] = {L'x', 0, L'y', 0};
    unsigned char blobBytes[3] = {1, 2, 3};
    // The third field gives the number of content bytes. The dump shows the record itself at
    // indent 4 and then the three bytes it points to at indent 8.
    RFC_BLOB blob = {9, 0, 3, blobBytes};
    char text[] = "hi";
    // The parameter holds the address of this pointer and not of the text, so the dump shows the
    // pointer's own bytes first and then the two characters it leads to, without their terminator.
    char *str = text;
    unsigned char xbytes[2] = {0xAB, 0xCD};
    RFC_XSTRING xs = {2, xbytes};
    // The order matters: P_AFTER with its null address ends the parameter part, so P_LOST must not
    // appear, although it has data and stands before the end record.
    RFC_PARAMETER params[] = {
        {"P_CHAR", 6, RFCTYPE_CHAR, 5, chars},
        {"P_DATE", 6, RFCTYPE_DATE, 10, date},
        {"P_INT1", 6, RFCTYPE_INT1, 4, i1},
        {"P_TIME", 6, RFCTYPE_TIME, 2, time2},
        {"P_ITAB", 6, RFCTYPE_ITAB, 4, &itab},
        {"P_WIDE", 6, RFCTYPE_WSTRING, 3 * sizeof(wchar_t), wide},
        {"P_WSHORT", 8, RFCTYPE_WSTRING, sizeof wideShort, wideShort},
        {"P_BLOB", 6, RFCTYPE_BLOB, 16, &blob},
        {"P_STRING", 8, RFCTYPE_STRING, sizeof str, &str},
        {"P_XSTR", 6, RFCTYPE_XSTRING, sizeof xs, &xs},
        {"P_STRUCT", 8, 31, 3, chars},
        {"P_AFTER", 7, RFCTYPE_CHAR, 1, nullptr},  // the dump ends at a null address
        {"P_LOST", 6, RFCTYPE_CHAR, 1, chars},
        {},
    };
    // Lines of width 4, while the table record below says 3. The dump notes the difference and
    // goes by the width of the table, so each line shows four bytes.
    ItHandle t = ItCreate("T", 4, 0);
    memcpy(ItAppLine(t), "abcd", 4);
    memcpy(ItAppLine(t), "efgh", 4);
    // A filled table that is placed behind one without a handle; its text must stay out of the
    // dump.
    ItHandle later = ItCreate("L", 4, 0);
    memcpy(ItAppLine(later), "zzzz", 4);
    RFC_TABLE tables[] = {{"T1", 2, RFCTYPE_CHAR, 3, t, 0, 0}, {"T2", 2, RFCTYPE_CHAR, 4, nullptr, 0, 0},
                          {"T3", 2, RFCTYPE_CHAR, 4, later, 0, 0}, {}};
    auto dump = [&] { TDumpRfcParameters(h, "RfcCall", "Sends...", params, tables); };

    // Off: nothing, also with a trace in use.
    EXPECT_EQ(Written([&] {
                  // Puts the trace into use first. Otherwise the silence could come from the
                  // missing trace file and would say nothing about the variable.
                  ab_rfctrc("x\n");
                  dump();
              }),
              "x\n");
    DumpOn();
    // On, but no trace file in use yet: nothing.
    clearTrace();
    // Together with clearTrace this leaves no trace in use. The dump must not open one on its own,
    // so the file read afterwards has to be empty.
    ab_RfcTraceResetPath();
    dump();
    ab_RfcTraceFile(nullptr);
    EXPECT_EQ(Body(trace()), "");

    // The records contain pointers that change from run to run, so their expected bytes are taken
    // from the variables themselves.
    std::string blobRecord((const char *)&blob, sizeof blob);
    std::string strPointer((const char *)&str, sizeof str);
    std::string xsRecord((const char *)&xs, sizeof xs);
    // The full dump in order, parameters and then T1. The extra line for the blob depends on the
    // platform: its parameter says 16, and the line is expected where sizeof(RFC_BLOB) is
    // something else. After the closing line of T1 comes just an empty line, as T2 has no handle.
    std::string want = "\nFunction RfcCall Sends...\n"
                       ">PD>parameter = P_CHAR, (RFCTYPE_CHAR,5):\n" +
                       HexLines(4, "abcde") +
                       ">PD>parameter = P_DATE, (RFCTYPE_DATE,10):\n"
                       ">PD>expected len (8) differ from rfc_parameter[i].leng (10)\n" +
                       HexLines(4, "20261217") +
                       ">PD>parameter = P_INT1, (RFCTYPE_INT1,4):\n"
                       ">PD>expected len (1) differ from rfc_parameter[i].leng (4)\n" +
                       HexLines(4, "\x05") +
                       ">PD>parameter = P_TIME, (RFCTYPE_TIME,2):\n"
                       ">PD>expected len (6) differ from rfc_parameter[i].leng (2)\n" +
                       HexLines(4, "12") +
                       ">PD>parameter = P_ITAB, (RFCTYPE_ITAB,4):\n"
                       ">PD>no dump method defined for this type 5\n"
                       ">PD>parameter = P_WIDE, (RFCTYPE_WSTRING," + std::to_string(3 * sizeof(wchar_t)) + "):\n" +
                       HexLines(4, std::string((const char *)wide, 3 * sizeof(wchar_t))) +
                       ">PD>parameter = P_WSHORT, (RFCTYPE_WSTRING," + std::to_string(sizeof wideShort) + "):\n" +
                       HexLines(4, std::string((const char *)wideShort, sizeof(wchar_t))) +
                       ">PD>parameter = P_BLOB, (RFCTYPE_BLOB,16):\n" +
                       (sizeof(RFC_BLOB) != 16 ? ">PD>RFCTYPE_BLOB: rfc_parameter->leng != sizeof(RFC_BLOB)!!!\n" : "") +
                       HexLines(4, blobRecord) + ">PD>RFCTYPE_BLOB: contents\n" + HexLines(8, "\x01\x02\x03") +
                       ">PD>parameter = P_STRING, (RFCTYPE_STRING," + std::to_string(sizeof str) + "):\n" +
                       HexLines(4, strPointer) + ">PD>content:\n" + HexLines(8, "hi") +
                       ">PD>parameter = P_XSTR, (RFCTYPE_XSTRING," + std::to_string(sizeof xs) + "):\n" +
                       HexLines(4, xsRecord) + ">PD>RFC_XSTRING: contents\n" + HexLines(8, "\xAB\xCD") +
                       ">PD>parameter = P_STRUCT, (0000001F,3):\n" + HexLines(4, "abc") +
                       ">TD>table = T1, (RFCTYPE_CHAR,3), fill: 2 width: 4\n"
                       "!!rfc_tables.leng 3 !=  ItFill(rfc_tables.ithandle) 4\n"
                       "line 1 from 2\n" +
                       HexLines(4, "abcd") + "line 2 from 2\n" + HexLines(4, "efgh") + "<TD<table = T1\n\n";
    std::string got = Written([&] {
        ab_rfctrc("x\n");
        dump();
    });
    // The leading "x" line is the one that put the trace into use; the dump follows it directly.
    EXPECT_EQ(got, "x\n" + want);
    EXPECT_EQ(got.find("zzzz"), std::string::npos) << "a table after one without handle is not dumped";
    // Nothing to dump.
    RFC_PARAMETER none[] = {{}};
    // An empty parameter list and no tables still give the heading, followed by "...Nothing", so a
    // reader can tell an empty dump from one that was switched off.
    EXPECT_EQ(Written([&] {
                  ab_rfctrc("x\n");
                  TDumpRfcParameters(h, "RfcGetData", "Received...", none, nullptr);
              }),
              "x\n\nFunction RfcGetData Received...\n...Nothing\n");
    // The call and answer writers end with the dump.
    RFC_PARAMETER one[] = {{"P_CHAR", 6, RFCTYPE_CHAR, 5, chars}, {}};
    const std::string oneDump = ">PD>parameter = P_CHAR, (RFCTYPE_CHAR,5):\n" + HexLines(4, "abcde") + "\n";
    std::string call = Written([&] { TRfcCall(h, "Z", one, nullptr); });
    // Compares from the heading of the dump to the end of the trace, which shows that the dump is
    // the last thing the writer adds. Without a heading, find gives npos and substr throws, so the
    // test fails there too.
    EXPECT_EQ(call.substr(call.find("\nFunction")), "\nFunction RfcCall Sends...\n" + oneDump) << call;
    std::string send = Written([&] { TRfcSendData(h, one, nullptr); });
    EXPECT_EQ(send.substr(send.find("\nFunction")), "\nFunction RfcSendData Sends...\n" + oneDump) << send;
    // Both tables are needed until here, since the dumps above read their lines through the
    // handles.
    ItDelete(t);
    ItDelete(later);
}
