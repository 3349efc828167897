// SNC error codes and traces, and the frame codec checked against a Python
// struct encoder and decoder written from the frame tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "snctest.h"

namespace {

// ---- error codes ----

struct CodeRow {
    // Beside the negative codes the table has rows for 0 and for 1, so the lookups are also
    // checked outside the error range.
    int code;
    const char *name;
    // Empty for 0 and 1. The lookup must then return an empty string and not a null pointer, since
    // EXPECT_STREQ treats the two as different.
    const char *text;
};

// The code table as the interface documents it.
const CodeRow kCodes[] = {
    {-1, "SNCERR_INIT", "Resource problem or gssapi library invalid/missing"},
    {-2, "SNCERR_NO_SEC", "BUG: SNC not active -- the app mustn't call this routine"},
    {-3, "SNCERR_NO_RESOURCE", "Resource shortage -- memory allocation failed"},
    {-4, "SNCERR_GSSAPI", "An operation failed at the GSS-API level"},
    {-5, "SNCERR_QOP_UNAVAIL", "Installed product lacks requested protection level"},
    {-6, "SNCERR_AUTH_FAILED", "Authentication failure, no peer name available"},
    {-7, "SNCERR_FUNC_ARGS", "(bug) Invalid arguments supplied for SNC-API call"},
    {-8, "SNCERR_NI", "NI layer returned an error"},
    {-9, "SNCERR_INTERNAL", "(bug) SNC-layer is confused."},
    {-11, "SNCERR_DEAD", "The referenced session has already been shut down"},
    {-12, "SNCERR_INVALID_FRAME", "A received frame is invalid/truncated or is no SNC-frame"},
    {-13, "SNCERR_CONTEXT_EXPIRED", "The security context of the current session has expired"},
    {-14, "SNCERR_TRY_LATER", "(bug) information not yet available -- must be handled gracefully"},
    {-15, "SNCERR_NOT_AVAIL", "(bug) The requested service/info is not available"},
    {-16, "SNCERR_WRONG_FRAME", "(bug) Received frame(-type) unexpected for current state"},
    {-17, "SNCERR_NAME_TOO_LONG", "Name exceeds the size of the internal static buffer"},
    {-18, "SNCERR_INVALID_NAME", "The supplied name looks invalid (syntax error?)"},
    {-19, "SNCERR_INVALID_NAMETYPE", "Nametype prefix is not recognized or missing"},
    {-20, "SNCERR_SESSION_ACTIVE", "(bug) Invalid operation for an active session was requested"},
    {-21, "SNCERR_MISSING_FEATURE", "Established context lacks requested data protection services"},
    {-22, "SNCERR_BUFFER_TOO_SMALL", "(bug) The requested information exceeds the buffer size"},
    {-23, "SNCERR_INIT_FIRST", "(bug) SncInit() has to be called first!"},
    {-24, "SNCERR_WRONG_TRANSPORT", "(bug) A session handle is used with inappropriate API calls"},
    {-25, "SNCERR_BAD_SNC_HDL", "(bug) Bad/invalid session handle passed to SNC-call"},
    {-26, "SNCERR_SHLIBS_UNSUP", "Runtime loading of shared libs not avail on this platform"},
    {-27, "SNCERR_INSECURE", "A message with insufficient data protection was received"},
    {-28, "SNCERR_OVERSECURE", "A message with excessive data protection was received"},
    {-29, "SNCERR_SHUTDOWN_MSG", "Peer has terminated the session and sent a notification"},
    {-30, "SNCERR_SHUTDOWN", "Peer has terminated the session"},
    {-31, "SNCERR_REFRESH_WRONG_CRED", "The new security context authenticated a different user"},
    {-32, "SNCERR_UNKNOWN_PARAM", "(bug) The specified parameter type is unknown/undefined"},
    {-33, "SNCERR_PARAM_DENIED", "(bug) A parameter can't be set/changed in current state"},
    {-34, "SNCERR_BAD_QOP_VALUE", "(bug) An invalid QOP value was requested"},
    {-35, "SNCERR_BAD_NT_PREFIX", "The nametype prefix is garbled or missing in name"},
    {-36, "SNCERR_BAD_MECH_PREFIX", "The mechanism prefix is garbled or missing in name"},
    {-37, "SNCERR_PLAUSI", "Releasing a gssapi object failed.  (bug in SNC or GSSAPI)"},
    {-38, "SNCERR_UNKNOWN_MECH", "The mechanism within the name is not known/available"},
    {-39, "SNCERR_STRANGE_GSSAPI", "(bug) The GSS-API mechanism exercises unexpected behaviour"},
    {-40, "SNCERR_WRONG_TARGET", "The target's name differs from the name that you provided"},
    // -41 stands twice in the table; its first row answers.
    {-41, "SNCERR_AUTH_MISMATCH", "Authenticated user differs from expected peer (ACLentry)"},
    {-42, "SNCERR_EXPNAME_UNSUPP", "The loaded gssapi library doesn't support exported names"},
    {-43, "SNCERR_UNICODE_MISSING", "This function is not implementted for the SAP UNICODE environment"},
    {-44, "SNCERR_UNICODE_CONVERSION", "A printable string could not be converted from UNICODE to 8-bit chars"},
    {0, "SAP_O_K", ""},
    {1, "Unknown error", ""},
};

// The check runs from the rows to the library only: a code the library knows but this table lacks
// goes unnoticed here. The numbers without a row are sampled in the next test.
TEST(SncErrorName, EveryCodeHasItsNameAndText)
{
    for (const CodeRow &r : kCodes) {
        // EXPECT rather than ASSERT lets the loop go on, so one run reports each row that differs,
        // with its code appended to the message.
        EXPECT_STREQ(SncErrorName(r.code), r.name) << r.code;
        EXPECT_STREQ(SncErrorDescription(r.code), r.text) << r.code;
        EXPECT_STREQ(SncErrorNameU(r.code), r.name) << r.code;
    }
}

// -10 is the gap inside the table, -45 the first number after its end and 12345 a positive one.
// Code 1 behaves differently: its row gives "Unknown error" without a number.
TEST(SncErrorName, CodesWithoutRowAreNamedByNumber)
{
    EXPECT_STREQ(SncErrorName(-10), "Unknown errorcode -10");
    EXPECT_STREQ(SncErrorDescription(-10), "");
    EXPECT_STREQ(SncErrorName(-45), "Unknown errorcode -45");
    EXPECT_STREQ(SncErrorName(12345), "Unknown errorcode 12345");
}

TEST(SncErrSet, RecordsOnceUnderTheSncComponent)
{
    // The error record outlives a single test, so it is emptied first; the fields read below then
    // stem from the calls made here.
    ErrClear();
    SncErrSet(SNCERR_GSSAPI);
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "SNC (Secure Network Communication)");
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-4");
    EXPECT_EQ(ErrField(ERR_FLD_ERROR), "SNCERR_GSSAPI");
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "An operation failed at the GSS-API level");
    // Kept as a copy before the second call. An unchanged counter afterwards is the sign that no
    // new record took the place of this one.
    std::string counter = ErrField(ERR_FLD_COUNTER);
    SncErrSet(SNCERR_GSSAPI);  // the same code again: the record stays
    EXPECT_EQ(ErrField(ERR_FLD_COUNTER), counter);
    // A different code does replace the record, so the rule about repeats compares codes and does
    // not simply keep the first error.
    SncErrSet(SNCERR_DEAD);
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-11");
    ErrClear();
}

// ---- trace lines ----

TEST(SncTraceLines, ErrorLinesCarryModuleAndLineAtEveryLevel)
{
    SncTrace trc(0);
    // The line number is padded to four digits and joined to the module name, 42 giving
    // "sncxxall0042". The format ends in a newline of its own, yet the bracketed suffix is
    // expected before it, so the function has to put the line end last.
    SncPDevTraceErr("sncxxall", 42, "%s(): something %d\n", "SncPTest", 7);
    EXPECT_TRUE(trc.has("*** ERROR => SncPTest(): something 7 [sncxxall0042]\n")) << trc.text();
}

TEST(SncTraceLines, APlainLineIsWrittenOnlyFromItsLevel)
{
    // Level 2 sits on the boundary: a message of level 3 is dropped and one of level 2, equal to
    // the setting, is written.
    SncTrace trc(2);
    SncPDevTrace(3, "too detailed\n");
    SncPDevTrace(2, "shown\n");
    EXPECT_FALSE(trc.has("too detailed"));
    EXPECT_TRUE(trc.has("shown"));
}

TEST(SncTraceLines, ALongMessageIsCutNotOverrun)
{
    SncTrace trc(1);
    // Long enough that the "|end" marker after it lies far beyond the cut, so finding the marker
    // would mean that the whole message got through.
    std::string big(2000, 'x');
    SncPDevTrace(1, "%s|end\n", big.c_str());
    SncPDevTraceErr("sncxx", 1, "%s|end\n", big.c_str());
    std::string t = trc.text();
    EXPECT_EQ(t.find("|end"), std::string::npos);
    // This and the next check pin the cut exactly: a run of 511 characters is there and a run of
    // 512 is not. That is what a 512-byte buffer holds beside its terminating NUL. Both calls
    // write into the same text, so the upper bound applies to each of them.
    EXPECT_NE(t.find(std::string(511, 'x')), std::string::npos);
    EXPECT_EQ(t.find(std::string(512, 'x')), std::string::npos);
}

TEST(SncPHexDump, LinesOfSixteenBytesAndExtents)
{
    SncTrace trc(1);
    // Sixteen letters fill the first dump line; q, r and the control byte 0x01 make up the second.
    // The array also has a closing NUL, which the length of 19 leaves out.
    const char data[] = "ABCDEFGHIJKLMNOPqr\x01";
    SncPHexDump("label", data, 19, 256);
    std::string t = trc.text();
    EXPECT_NE(t.find("len=19) full hexdump"), std::string::npos) << t;
    // A line holds the offset in five hex digits, the bytes in groups of four and the characters
    // in two halves of eight.
    EXPECT_NE(t.find("  0x00000  41424344 45464748 494a4b4c 4d4e4f50  ABCDEFGH IJKLMNOP\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  0x00010  717201"), std::string::npos) << t;
    // The unprintable 0x01 appears as a dot, and blanks fill up the short line.
    EXPECT_NE(t.find(" qr.    "), std::string::npos) << t;
    // The last argument limits the bytes dumped: 256 covers all 19 and gives a full dump, 16 gives
    // the head only, and 0 leaves just the heading with label, address and length.
    SncPHexDump("part", data, 19, 16);
    EXPECT_TRUE(trc.has("len=19) head-only hexdump"));
    SncPHexDump("none", data, 19, 0);
    EXPECT_TRUE(trc.has("'none' (addr="));
    EXPECT_TRUE(trc.has("len=19) no hexdump"));
}

TEST(SncPErrFunc, FailureCodeWithCallingErrorShowsTheCallingError)
{
    // Without a library there is no status text: the code shown is the one
    // handed to gss_display_status.
    SncTrace trc(1);
    ErrClear();
    // GSS_S_FAILURE is a routine error in bits 16 to 23, and 1 << 24 a calling error in the bits
    // above. The expected 0x01000000 has only the calling error left. The data pointer is null
    // while the length is 10, so the dump must print its heading without reading any bytes.
    SncPErrFunc(nullptr, nullptr, SNCERR_GSSAPI, "SncPTest", "gss_wrap", GSS_S_FAILURE | (1u << 24), 0,
                "Privacy protection of data failed", "input data", nullptr, 10, "sncxxall", 99,
                SNC_EO_TRACE | SNC_EO_ERRINFO);
    EXPECT_TRUE(trc.has("*** ERROR => SncPTest()==SNCERR_GSSAPI  [sncxxall 99]")) << trc.text();
    EXPECT_TRUE(trc.has("GSS-API(maj): Unknown Code 0x01000000")) << trc.text();
    // "(nil)" is how glibc prints a null pointer with %p; another C library may write it
    // differently.
    EXPECT_TRUE(trc.has("'Privacy protection of data failed' (addr=(nil), len=10) no hexdump")) << trc.text();
    EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), "gss_wrap");
    EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "SncPTest");
    // The record joins the status line and the message text with a newline, while the GSS call and
    // the calling function go to fields of their own.
    EXPECT_EQ(ErrField(ERR_FLD_ERROR), "GSS-API(maj): Unknown Code 0x01000000\nPrivacy protection of data failed");
    ErrClear();
}

// ---- frames against the Python oracle ----

// Runs the frame oracle over a batch of requests, one answer line each.
std::vector<std::string> Oracle(const std::vector<std::string> &requests)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char path[] = "/tmp/tarvex_sncframe_XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    for (const std::string &r : requests)
        fprintf(f, "%s\n", r.c_str());
    // Closing flushes the requests to disk before the command reads them, and also closes fd,
    // which the stream took over in fdopen.
    fclose(f);
    std::string cmd = std::string("python3 ") + TARVEX_SOURCE_DIR + "/tests/src/krn/snc/sncframe.py < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    // One answer line with its newline must fit here, or fgets would hand it over in two pieces
    // and the count would be off. The 3000-byte token needs a little over 6000 hex digits.
    char buf[65536];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    if (p != nullptr)
        pclose(p);
    // The shell opens the file by its path, so the name stays until pclose has waited for the
    // command.
    unlink(path);
    // A wrong count is reported but does not stop the caller, which is why the comparing loops
    // also bound their index by the size of the answer.
    EXPECT_EQ(lines.size(), requests.size());
    return lines;
}

// Takes two digits at a time, "4142" giving "AB". A single digit left at the end is dropped, and
// stoi throws on a pair that does not begin with a number.
std::string FromHex(const std::string &h)
{
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return b;
}

// Splits an answer such as "type=2 token=0102" at blanks and then at the first equals sign. A word
// ending in the sign gives an empty value, and of a repeated key the last value stays.
std::map<std::string, std::string> Pairs(const std::string &line)
{
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        size_t eq = w.find('=');
        m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

// GoogleTest builds a new object for each test, so the descriptor and the buffer start zeroed.
// SetUp then gives the session its mechanism and protection levels, which the oracle requests
// repeat as "mech":2 and "qop":[2,3,3]; a change here has to be made there too.
class SncFrameTest : public ::testing::Test {
protected:
    SNC_HDL_DESC s{};
    SNC_BUFFER out{};
    void SetUp() override
    {
        s.magic = SNC_HDL_MAGIC;
        s.mech = 2;
        s.qop_min = 2;
        s.qop_max = 3;
        s.qop_use = 3;
        // A global that outlives the fixture, so TearDown sets it back to 0.
        snc_max_wrap_overhead = 100;
    }
    void TearDown() override
    {
        SncPFreeBuffer(&out);
        snc_max_wrap_overhead = 0;
    }
    // Returns a copy, which stays valid when the next frame is written into the same buffer.
    std::string Frame() { return Bytes(out.data, out.used); }
};

// Each case is written by SncPMakeFrame and described a second time as a request, so that the
// oracle builds the same frame independently. The session has protection levels throughout, but
// only the requests of types 1, 2 and 4 carry them.
TEST_F(SncFrameTest, WrittenFramesMatchTheLayout)
{
    // The explicit length keeps the leading NUL byte, at which a plain literal would end. Adding
    // the name separately also keeps its "a" from being read as another digit of the escape \x01.
    const std::string key = std::string("\x00\x02\x04\x01", 4) + "alice@TARVEX.TEST";
    // 156 + 3000 = 3156 bytes do not fit in 2048 - 40 = 2008, so the size becomes 2 * 2048 - 40 =
    // 4056. A smaller frame follows before the size is checked, so the buffer must not shrink
    // again.
    const std::string token(3000, '\x7e');
    struct Case {
        unsigned type;
        std::string token, data;
        bool ext;
        unsigned flags;
        // The refresh flag can come from the call, as for FR_INIT_REQ, or from the session, as for
        // FR_ACCEPT; in both cases the frame is expected to have flags 1.
        unsigned sessionFlags;
        std::string request;  // the oracle's view of the same frame
    } cases[] = {
        {FR_INIT, "\x60\x82tok", "adapter", true, 0, 0,
         R"("type":2,"mech":2,"qop":[2,3,3],"ext":{"0":")" + Hex(key) + R"("},"token":")" + Hex("\x60\x82tok") +
             R"(","data":")" + Hex("adapter") + R"(")"},
        {FR_INIT_REQ, "", "", false, SNC_FLAG_REFRESH, 0, R"("type":1,"mech":2,"flags":1,"qop":[2,3,3])"},
        {FR_ACCEPT, "acc", "", false, 0, SNC_FLAG_REFRESH,
         R"("type":4,"mech":2,"flags":1,"qop":[2,3,3],"token":")" + Hex("acc") + R"(")"},
        {FR_DATA_MIC, "mic", "payload", false, 0, 0,
         R"("type":8,"mech":2,"token":")" + Hex("mic") + R"(","data":")" + Hex("payload") + R"(")"},
        {FR_DATA_WRAP, token, "", false, 0, 0, R"("type":9,"mech":2,"token":")" + Hex(token) + R"(")"},
        {FR_REJECTED, "", "", false, SNC_FLAG_REFRESH, 0, R"("type":12,"mech":2,"flags":1)"},
    };
    std::vector<std::string> requests;
    std::vector<std::string> written;
    for (const Case &c : cases) {
        // Built anew for each case. Only field 0 is filled, and the zeroed rest stands for absent
        // fields.
        SNC_EXT_FIELD ext[SNC_FRAME_EXT_FIELDS] = {};
        ext[0] = {(unsigned)key.size(), key.data()};
        s.flags = (uint16_t)c.sessionFlags;
        // Empty strings are passed as null pointers, the form for an absent part. ASSERT ends the
        // test on a failure, since a frame that was not written has nothing to compare.
        ASSERT_EQ(SncPMakeFrame(&s, c.token.empty() ? nullptr : c.token.data(), c.token.size(),
                                c.data.empty() ? nullptr : c.data.data(), c.data.size(), c.type, c.flags,
                                c.ext ? ext : nullptr, &out),
                  0)
            << c.type;
        written.push_back(Frame());
        requests.push_back("{\"op\":\"encode\"," + c.request + "}");
    }
    std::vector<std::string> expected = Oracle(requests);
    for (size_t i = 0; i < written.size() && i < expected.size(); i++)
        EXPECT_EQ(Hex(written[i]), expected[i]) << "case " << i;
    // The big token made the buffer grow: 3000 bytes beyond a reserve of 156
    // need 4056 bytes, the next size of the form 2048 k - 40.
    EXPECT_EQ(out.alloc, 4056u);
}

TEST_F(SncFrameTest, TheErrorFrameCarriesNameTextAndCode)
{
    // The first byte is a NUL, so the length has to be given by hand as 4; strlen would return 0.
    s.myname.exp = (unsigned char *)"\x00\x02XY";
    s.myname.exp_len = 4;
    s.myname.exp_kind = SNC_EXP_GSS;
    strcpy(s.myname.pr_name, "p:gw/tarvex@TARVEX.TEST");
    // The expected frame has the exported name in field 0, the printable name in field 2 and the
    // code in field 3 as a positive two-byte number: SNCERR_WRONG_TARGET is -40, and 40 is 0x0028.
    // The data is a single zero byte.
    ASSERT_EQ(SncPMakeErrorFrame(&s, SNCERR_WRONG_TARGET, 0, &out), 0);
    std::string req = R"({"op":"encode","type":13,"mech":2,"ext":{"0":")" + Hex(std::string("\x00\x02XY", 4)) +
                      R"(","2":")" + Hex("p:gw/tarvex@TARVEX.TEST") + R"(","3":"0028"},"data":"00"})";
    EXPECT_EQ(Hex(Frame()), Oracle({req})[0]);
    // Not every code may go to the peer: for SNCERR_GSSAPI the writer refuses to build a frame.
    EXPECT_EQ(SncPMakeErrorFrame(&s, SNCERR_GSSAPI, 0, &out), SNCERR_INTERNAL);
    // Takes the pointer to the string literal out of the descriptor, which does not own it.
    s.myname = SNC_XP_NAME{};
}

// The oracle encodes the frames and, in a second run, decodes its own output. SncPUnFrame reads
// the same bytes, and the two readings are compared field by field.
TEST_F(SncFrameTest, ReadFramesMatchTheOraclesDecoding)
{
    std::vector<std::string> enc = {
        R"({"op":"encode","type":2,"mech":2,"qop":[2,3,3],"ext":{"0":"00020401","5":""},"token":"0102","data":"41"})",
        R"({"op":"encode","type":4,"version":4,"mech":3,"flags":1,"qop":[1,3,2],"token":"aabbcc"})",
        R"({"op":"encode","type":13,"mech":2,"ext":{"2":"414243","3":"0028","4":"6f6f707300"},"data":"00"})",
        R"({"op":"encode","type":9,"mech":2,"token":"00112233445566778899"})",
        R"({"op":"encode","type":7,"mech":2,"flags":60,"data":"68656c6c6f"})",
    };
    std::vector<std::string> frames = Oracle(enc);
    std::vector<std::string> dec;
    for (const std::string &f : frames)
        dec.push_back(R"({"op":"decode","frame":")" + f + "\"}");
    std::vector<std::string> fields = Oracle(dec);
    for (size_t i = 0; i < frames.size() && i < fields.size(); i++) {
        std::string bytes = FromHex(frames[i]);
        SNC_FRAME f;
        ASSERT_EQ(SncPUnFrame(&s, bytes.data(), bytes.size(), &f), 0) << i;
        // Not const, because operator[] is used on it. A number missing from the answer reads as
        // an empty string and so fails the comparison.
        std::map<std::string, std::string> want = Pairs(fields[i]);
        EXPECT_EQ(std::to_string(f.type), want["type"]) << i;
        EXPECT_EQ(std::to_string(f.version), want["version"]) << i;
        EXPECT_EQ(std::to_string(f.hdr_len), want["hdr_len"]) << i;
        EXPECT_EQ(std::to_string(f.mech), want["mech"]) << i;
        EXPECT_EQ(std::to_string(f.flags), want["flags"]) << i;
        EXPECT_EQ(std::to_string(f.frame_len), want["frame_len"]) << i;
        EXPECT_EQ(std::to_string(f.qop_min) + "," + std::to_string(f.qop_max) + "," + std::to_string(f.qop_use),
                  want["qop"])
            << i;
        EXPECT_EQ(Hex(Bytes(f.token, f.token_len)), want["token"]) << i;
        EXPECT_EQ(Hex(Bytes(f.data, f.data_len)), want["data"]) << i;
        for (int e = 0; e < SNC_FRAME_EXT_FIELDS; e++) {
            std::string key = "ext" + std::to_string(e);
            // Looked up with count, as operator[] would create the key. A field the oracle lists
            // must match in content; one it does not list must have a null pointer.
            if (want.count(key))
                EXPECT_EQ(Hex(Bytes(f.ext[e].ptr, f.ext[e].len)), want[key]) << i << " " << key;
            else
                EXPECT_EQ(f.ext[e].ptr, nullptr) << i << " " << key;
        }
    }
}

// Puts together a 24-byte header from the numbers given, without checking them, so that tests can
// claim lengths the input does not have. Numbers are stored high byte first: a header length of 31
// becomes 00 1f in bytes 10 and 11.
std::string Header(unsigned type, unsigned version, unsigned h, uint32_t t, uint32_t d, unsigned flags = 0)
{
    unsigned char b[24] = {'S', 'N', 'C', 'F', 'R', 'A', 'M', 'E'};
    b[8] = (unsigned char)type;
    b[9] = (unsigned char)version;
    b[10] = (unsigned char)(h >> 8);
    b[11] = (unsigned char)h;
    for (int i = 0; i < 4; i++) {
        b[12 + i] = (unsigned char)(t >> (24 - 8 * i));
        b[16 + i] = (unsigned char)(d >> (24 - 8 * i));
    }
    b[21] = 2;
    b[22] = (unsigned char)(flags >> 8);
    b[23] = (unsigned char)flags;
    return Bytes(b, 24);
}

TEST_F(SncFrameTest, ReaderValidityRules)
{
    // The rows with header length 31 count 24 fixed bytes, these 4 mask bytes, a 2-byte length
    // word and 1 byte of content. A length word of 2 then reaches one byte past the header.
    const std::string ext4 = std::string("\x00\x00\x00\x01", 4);  // mask: field 0
    struct Case {
        const char *what;
        std::string input;
        int rc;
        // Compared only when the return code is 0. It covers the frame and not the input: with 3
        // bytes left over, 24 + 5 gives 29 out of 32.
        size_t frameLen;
    } cases[] = {
        {"23 bytes", Header(10, 5, 24, 0, 0).substr(0, 23), SNCERR_INVALID_FRAME, 0},
        {"bare SHUTDOWN", Header(10, 5, 24, 0, 0), 0, 24},
        {"wrong eye-catcher", "SNCFRAMX" + Header(10, 5, 24, 0, 0).substr(8), SNCERR_INVALID_FRAME, 0},
        {"one byte short", Header(7, 5, 24, 0, 5) + "abcd", SNCERR_INVALID_FRAME, 0},
        {"rest left over", Header(7, 5, 24, 0, 5) + "abcdeXYZ", 0, 29},
        {"INIT without token", Header(2, 5, 24, 0, 0), SNCERR_INVALID_FRAME, 0},
        {"DATA_WRAP with data", Header(9, 5, 24, 2, 1) + "ttd", SNCERR_INVALID_FRAME, 0},
        {"unknown type passes", Header(200, 5, 24, 1, 1) + "td", 0, 26},
        {"short extension", Header(10, 5, 27, 0, 0) + "abc", SNCERR_INVALID_FRAME, 0},
        {"short extension, version 2", Header(10, 2, 27, 0, 0) + "abc", SNCERR_INVALID_FRAME, 0},
        {"extension in version 2", Header(10, 2, 31, 0, 0) + ext4 + std::string("\x00\x01z", 3), 0, 31},
        {"field past the header", Header(10, 5, 31, 0, 0) + ext4 + std::string("\x00\x02z", 3),
         SNCERR_INVALID_FRAME, 0},
        {"length word past the header", Header(10, 5, 29, 0, 0) + ext4 + std::string("\x00", 1),
         SNCERR_INVALID_FRAME, 0},
        {"lengths that overflow 32 bits", Header(7, 5, 24, 0xffffffffu, 0xffffffffu) + "x", SNCERR_INVALID_FRAME, 0},
    };
    for (const Case &c : cases) {
        SNC_FRAME f;
        // In the overflow row, 24 + 0xffffffff + 0xffffffff would wrap to 22 in 32 bits, which is
        // less than the 25 bytes supplied and would look like a complete frame. The sum has to be
        // checked in a way that cannot wrap.
        int rc = SncPUnFrame(&s, c.input.data(), c.input.size(), &f);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_EQ(f.frame_len, c.frameLen) << c.what;
        }
    }
    SNC_FRAME f;
    // The table row with this input shows only that the frame is accepted with length 31. The
    // extension thus counts towards the length even though its fields are not handed out.
    std::string v2 = Header(10, 2, 31, 0, 0) + ext4 + std::string("\x00\x01z", 3);
    ASSERT_EQ(SncPUnFrame(&s, v2.data(), v2.size(), &f), 0);
    EXPECT_EQ(f.ext[0].ptr, nullptr);  // ignored in protocol version 2
}

// Bit 0 is the refresh flag, followed by two bits each for minimum, maximum and use. 0x007c
// shifted right by one is 111110 in binary: minimum 2, maximum 3, use 3. 0x003c gives 2, 3 and 1,
// and as the use lies below the minimum all three are reported as 0.
TEST_F(SncFrameTest, QopValuesInTheFlags)
{
    struct Case {
        unsigned flags, min, max, use;
    } cases[] = {
        {0x007c, 2, 3, 3},
        {0x003c, 0, 0, 0},  // use 1 below minimum 2
        {0x0001, 0, 0, 0},  // the refresh flag alone
        {0x007d, 2, 3, 3},
        {0x0022, 0, 0, 0},  // no maximum: none taken
    };
    for (const Case &c : cases) {
        // Type 1 is accepted with neither token nor data, so the bare header is a complete frame
        // and only the flags vary.
        std::string in = Header(1, 5, 24, 0, 0, c.flags);
        SNC_FRAME f;
        ASSERT_EQ(SncPUnFrame(&s, in.data(), in.size(), &f), 0);
        EXPECT_EQ(f.qop_min, c.min) << std::hex << c.flags;
        EXPECT_EQ(f.qop_max, c.max) << std::hex << c.flags;
        EXPECT_EQ(f.qop_use, c.use) << std::hex << c.flags;
    }
}

// The refusals cover a missing token, data where none may stand, and a frame left empty. Type 14
// is refused here, whereas the reader lets the unknown type 200 pass.
TEST_F(SncFrameTest, WriterRefusesFramesThatBreakThePresenceRules)
{
    EXPECT_EQ(SncPMakeFrame(&s, nullptr, 0, nullptr, 0, FR_INIT, 0, nullptr, &out), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&s, "t", 1, "d", 1, FR_DATA_WRAP, 0, nullptr, &out), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&s, nullptr, 0, nullptr, 0, FR_DATA_OPEN, 0, nullptr, &out), SNCERR_INTERNAL);
    EXPECT_EQ(SncPMakeFrame(&s, nullptr, 0, nullptr, 0, 14, 0, nullptr, &out), SNCERR_INTERNAL);
    EXPECT_FALSE(SncPCheckFrame(14, 0, 0));
}

TEST_F(SncFrameTest, ReceivedErrorFrames)
{
    std::vector<std::string> all =
        Oracle({R"({"op":"encode","type":13,"mech":2,"ext":{"2":"414243","3":"0028"},"data":"00"})",
                R"({"op":"encode","type":13,"mech":2,"ext":{"2":"414243"},"data":"00"})",
                R"({"op":"encode","type":13,"mech":2,"ext":{"3":"0000"},"data":"00"})"});
    // 0x0028 is 40 and comes back negated as -40. A missing code and a code of 0 both give -10,
    // the number that has no name in the error table.
    int want[] = {SNCERR_WRONG_TARGET, -10, -10};
    for (size_t i = 0; i < all.size(); i++) {
        std::string b = FromHex(all[i]);
        SNC_FRAME f;
        ASSERT_EQ(SncPUnFrame(&s, b.data(), b.size(), &f), 0);
        // Set again on each pass; otherwise the error state left by the previous frame would
        // satisfy the check below.
        s.state = SNC_STATE_INITIATING;
        EXPECT_EQ(SncPReceiveErrorFrame(&s, &f), want[i]) << i;
        EXPECT_EQ(s.state, (uint32_t)SNC_STATE_ERROR);
        EXPECT_EQ(s.peername.pr_type, 0u);  // never the peer's name
    }
    // The error record belongs to the session, and TearDown releases only the output buffer.
    SncPFreeErrRec(&s.err);
}

TEST(SncTextConversion, NetworkAndLocalTexts)
{
    char out[16];
    const unsigned char ctl[] = {0x41, 0x42, 0x01, 0x43, 0x44};
    // In network text a control byte ends the result, so only "AB" is left of the five bytes; a
    // byte beyond ASCII is replaced by a question mark and still counted.
    EXPECT_EQ(SncPNetToString(ctl, sizeof ctl, out, sizeof out), 2u);
    EXPECT_STREQ(out, "AB");
    const unsigned char high[] = {0x41, 0xe9};
    EXPECT_EQ(SncPNetToString(high, sizeof high, out, sizeof out), 2u);
    EXPECT_STREQ(out, "A?");
    // Local text is treated differently: the tab becomes a question mark and the text goes on. The
    // length of 0 makes the function find the end itself. The literal is split because "\xffc"
    // would be read as one escape.
    EXPECT_EQ(SncPStringToNet("a\tb\xff" "c", 0, out, sizeof out), 5u);
    EXPECT_STREQ(out, "a?b?c");
    // Bounded by the output and padded with NULs.
    memset(out, 'z', sizeof out);
    // Seven characters and the NUL fill the 8 bytes. The buffer was filled with z beforehand, so a
    // missing NUL would show up in the comparison.
    EXPECT_EQ(SncPStringToNet("abcdefghijklmnopqrstuvwxyz", 0, out, 8), 7u);
    EXPECT_STREQ(out, "abcdefg");
    // The allocating forms stop at 256 characters.
    std::string longText(300, 'x');
    char *net = SncPExternalizeString(longText.c_str());
    // Building a string from the pointer reads up to the NUL, so this checks both the cut from 300
    // to 256 and the termination. The caller owns the result and releases it with free.
    EXPECT_EQ(std::string(net), std::string(256, 'x'));
    free(net);
    std::string netText = std::string(300, 'y');
    // Network text comes with its length, as it need not end in a NUL; the same limit of 256
    // applies.
    char *local = SncPLocalizeString((const unsigned char *)netText.data(), netText.size());
    EXPECT_EQ(std::string(local), std::string(256, 'y'));
    free(local);
}

}  // namespace
