// Side-information file: the line reader, destination ranges, blocks and
// COMMON_PART, the file name's precedence, and no password in any trace.
//
// COMMON_PART is read once per process, so every test that reads a file runs
// in a process of its own (a death test that re-runs this test alone) and
// reports the first failed check on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gwsideinf.h"
#include "src/krn/cpic/cpictest.h"

TEST(SideInfoLines, KeyAndValue)
{
    struct Case {
        const char *line;
        int result;
        const char *key, *value;
    } cases[] = {
        {"#DEST=X\n", 0, "", ""},
        {"*GWHOST=x\n", 0, "", ""},
        {"no assignment here\n", 0, "", ""},
        {"", 0, "", ""},
        {"DEST=A\n", 1, "DEST", "A"},
        {"DEST = X\n", 1, "DEST", "X"},
        {" \t GWHOST=hostA ;comment\n", 1, "GWHOST", "hostA"},
        {"GWHOST=\"hostA\"\n", 1, "GWHOST", "\"hostA"},
        {"KEY=a=b\n", 1, "KEY", "a=b"},
        {"MY KEY \t=v\n", 1, "MY KEY", "v"},
        {"K=;x\n", 1, "K", ";x"},
        {"K=#x*y\n", 1, "K", "#x"},
        {"K=  val  \n", 1, "K", "val"},
        {"K=\t v\n", 1, "K", "v"},
        {"K=v\tw\n", 1, "K", "v"},
        {"K=a,b\n", 1, "K", "a"},
        {"K=a b c #c\n", 1, "K", "a b c"},
        {"K=\n", 1, "K", ""},
        {"=v\n", 1, "", "v"},
        {" #K=v\n", 1, "#K", "v"},  // only the first column starts a comment
    };
    for (const Case &c : cases) {
        char line[SI_LINE_MAX + 1];
        snprintf(line, sizeof line, "%s", c.line);
        char *key = nullptr, *value = nullptr;
        ASSERT_EQ(GwIReadSideInfoLine(&key, &value, line), c.result) << c.line;
        if (c.result) {
            EXPECT_STREQ(key, c.key) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        }
    }
}

TEST(SideInfoLines, DestinationRanges)
{
    struct Case {
        const char *dest, *value;
        int match;
    } cases[] = {
        {"DEST_7", "DEST_[1-20]", 1},   {"DEST_21", "DEST_[1-20]", 0}, {"DEST_1", "DEST_[1-20]", 1},
        {"DEST_20", "DEST_[1-20]", 1},  {"DEST_0", "DEST_[1-20]", 0},  {"DEST_", "DEST_[0-3]", 1},
        {"DEST_7x", "DEST_[1-20]", 0},  {"DST_7", "DEST_[1-20]", 0},   {"DESTX_7", "DEST_[1-20]", 0},
        {"DEST_7", "DEST_[1-20]xyz", 1}, {"DEST_7", "DEST_[-20]", 0},  {"DEST_7", "DEST_[1-]", 0},
        {"DEST_7", "DEST_1-20", 0},     {"DEST_7", "DEST_[1-20", 0},   {"DEST_7", "DEST_7", 1},
        {"DEST", "DEST_[1-2]", 0},      {"A_99999999", "A_[0-99999999999999999999999]", 1},
        {"A_5", "A_[9-1]", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GwIDestFound(c.dest, c.value), c.match) << c.dest << " " << c.value;
}

// ---- whole files, each in a process of its own ----


static std::string WriteFile(const std::string &content)
{
    char name[] = "/tmp/tarvex_si_XXXXXX";
    int fd = mkstemp(name);
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size())
        return "";
    close(fd);
    return name;
}

// Runs a case with the trace in a file of its own at a level; the case
// finds the file's name in TRC_PATH.
static int WithTraceFile(int (*fn)(), int level)
{
    TrcFile trace;
    tf = trace.f;
    ct_level = level;
    setbuf(tf, nullptr);
    setenv("TRC_PATH", trace.path.c_str(), 1);
    return fn();
}

// The client start's keys, as it hands them over.
struct ClientTable {
    char gwhost[130] = "", gwserv[21] = "", lu[129] = "", tp[65] = "";
    char protocol = 0;
    int cpicTrace = 0;
    unsigned char sncMode = 9;
    short buffering = 0;
    SIDE_INFO_ENTRY e[9] = {
        {"GWHOST", 6, gwhost, 129, GW_SI_TEXT, 0, 0, 0},     {"GWSERV", 6, gwserv, 20, GW_SI_TEXT, 0, 0, 0},
        {"LU", 2, lu, 128, GW_SI_TEXT, 0, 0, 0},             {"TP", 2, tp, 64, GW_SI_TEXT, 0, 0, 0},
        {"PROTOCOL", 8, &protocol, 3, GW_SI_CHAR, 0, 0, 0},  {"CPIC_TRACE", 10, &cpicTrace, 3, GW_SI_INT32, 0, 0, 0},
        {"SNC_MODE", 8, &sncMode, 3, GW_SI_DIGIT, 0, 0, 0},  {"BUFFERING", 9, &buffering, 3, GW_SI_INT16, 0, 0, 0},
        {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    SIDE_INFO_ENTRY *find(const char *key)
    {
        for (SIDE_INFO_ENTRY *p = e; p->key != nullptr; p++)
            if (strcmp(p->key, key) == 0)
                return p;
        return nullptr;
    }
};

static int CommonPartAndRanges()
{
    std::string name = WriteFile("DEST=COMMON_PART\nGWSERV=sapgw00\nLU=commonlu\nPROTOCOL=I\n"
                                 "DEST=DEST_[1-20]\nGWHOST=hostA\nLU=ownlu\n");
    ClientTable t;
    SAP_RETURN_CODE rc = -1;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "DEST_7", t.e, 0, &rc) == 0);
    CPIC_CHECK(rc == 0);
    CPIC_CHECK(strcmp(t.gwhost, "hostA") == 0 && t.find("GWHOST")->assigned == 1 && t.find("GWHOST")->fromCommon == 0);
    CPIC_CHECK(t.find("GWHOST")->length == 5 && t.find("GWHOST")->rawLength == 5);
    CPIC_CHECK(strcmp(t.gwserv, "sapgw00") == 0 && t.find("GWSERV")->assigned == 1 && t.find("GWSERV")->fromCommon == 1);
    CPIC_CHECK(strcmp(t.lu, "ownlu") == 0 && t.find("LU")->fromCommon == 0);
    CPIC_CHECK(t.protocol == 'I' && t.find("PROTOCOL")->fromCommon == 1);
    CPIC_CHECK(t.find("TP")->assigned == 0);
    ClientTable u;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "DEST_21", u.e, 0, &rc) == 20);
    CPIC_CHECK(rc == 472);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) == "no sideinfo entry DEST_21  found");
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_COMPONENT)) == "SAP-GW-LIB (ReadSideInfo)");
    CPIC_CHECK(u.find("GWSERV")->assigned == 0);  // nothing from COMMON_PART without a block
    // the COMMON_PART block was read once: later changes to it are not seen
    FILE *f = fopen(name.c_str(), "w");
    fputs("DEST=COMMON_PART\nGWSERV=other\nDEST=DEST_3\nGWHOST=h3\n", f);
    fclose(f);
    ClientTable v;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "DEST_3", v.e, 0, &rc) == 0);
    CPIC_CHECK(strcmp(v.gwserv, "sapgw00") == 0 && strcmp(v.gwhost, "h3") == 0);
    unlink(name.c_str());
    return 0;
}

TEST(SideInfoDeathTest, CommonPartAndRanges)
{
    IN_OWN_PROCESS(CommonPartAndRanges());
}

static int BlocksValuesAndTypes()
{
    std::string name = WriteFile("# comment\nDEST=FIRST\nGWHOST=one\nGWHOST=two\nPROTOCOL=IX\nSNC_MODE=1\n"
                                 "CPIC_TRACE=3x\nBUFFERING=99999\nUNKNOWN=1\n"
                                 "DEST=FIRST\nGWSERV=fromsecondblock\n"
                                 "DEST=LONGNAME\nTP=" + std::string(80, 't') + "\n");
    ClientTable t;
    strcpy(t.lu, "given");
    t.find("LU")->assigned = 1;  // the caller's own value stays
    SAP_RETURN_CODE rc;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "FIRST", t.e, 0, &rc) == 0);
    CPIC_CHECK(strcmp(t.gwhost, "one") == 0);
    CPIC_CHECK(t.find("GWSERV")->assigned == 0);  // only the first block of a destination
    CPIC_CHECK(strcmp(t.lu, "given") == 0);
    CPIC_CHECK(t.protocol == 'I' && t.find("PROTOCOL")->length == 1 && t.find("PROTOCOL")->rawLength == 2);
    CPIC_CHECK(t.sncMode == 1);
    CPIC_CHECK(t.cpicTrace == 3 && t.find("CPIC_TRACE")->length == 4);
    CPIC_CHECK(t.buffering == 32767 && t.find("BUFFERING")->rawLength == 4);
    std::string trc = CpicReadFile(getenv("TRC_PATH"));
    CPIC_CHECK(trc.find("ReadSideInfo: truncated value PROTOCOL from IX to I\n") != std::string::npos);
    CPIC_CHECK(trc.find("ReadSideInfo: assign SNC_MODE=1\n") != std::string::npos);
    CPIC_CHECK(trc.find("ReadSideInfo: destination FIRST found\n") != std::string::npos);
    CPIC_CHECK(trc.find("ReadSideInfo: no COMMON_PART found\n") != std::string::npos);
    // a destination name is taken up to a blank and compared by 8 characters
    ClientTable u;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "LONGNAMEXYZ", u.e, 0, &rc) == 0);
    CPIC_CHECK(strlen(u.tp) == 64 && u.find("TP")->length == 64 && u.find("TP")->rawLength == 80);
    ClientTable w;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "FIRST more", w.e, 0, &rc) == 0);
    // no destination
    CPIC_CHECK(ReadSideInfo(name.c_str(), nullptr, w.e, 0, &rc) == 24);
    CPIC_CHECK(rc == 775);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) == "no sideinfo entry specified");
    CPIC_CHECK(ReadSideInfo(name.c_str(), "", w.e, 0, &rc) == 24);
    unlink(name.c_str());
    return 0;
}

TEST(SideInfoDeathTest, BlocksValuesAndTypes)
{
    IN_OWN_PROCESS(WithTraceFile(BlocksValuesAndTypes, 2));
}

// The file named by the caller, else by SIDE_INFO, else "sideinfo" here;
// a kept file serves later calls whatever name they give.
static int FileNamePrecedence()
{
    std::string fromEnv = WriteFile("DEST=D\nGWHOST=fromenv\n");
    std::string given = WriteFile("DEST=D\nGWHOST=given\n");
    SAP_RETURN_CODE rc;
    setenv("SIDE_INFO", fromEnv.c_str(), 1);
    ClientTable a, b, c, d;
    CPIC_CHECK(ReadSideInfo(given.c_str(), "D", a.e, 0, &rc) == 0 && strcmp(a.gwhost, "given") == 0);
    CPIC_CHECK(ReadSideInfo(nullptr, "D", b.e, 0, &rc) == 0 && strcmp(b.gwhost, "fromenv") == 0);
    CPIC_CHECK(ReadSideInfo(nullptr, "D", c.e, 1, &rc) == 0 && strcmp(c.gwhost, "fromenv") == 0);
    CPIC_CHECK(ReadSideInfo(given.c_str(), "D", d.e, 1, &rc) == 0 && strcmp(d.gwhost, "fromenv") == 0);
    unsetenv("SIDE_INFO");
    char dir[] = "/tmp/tarvex_sidir_XXXXXX";
    CPIC_CHECK(mkdtemp(dir) != nullptr && chdir(dir) == 0);
    ClientTable e;
    // the kept file is closed by a call that does not keep it; then "sideinfo" is missing
    CPIC_CHECK(ReadSideInfo(nullptr, "D", e.e, 0, &rc) == 0);
    CPIC_CHECK(ReadSideInfo(nullptr, "D", e.e, 0, &rc) == 20);
    CPIC_CHECK(rc == 451);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) == "failed to open file sideinfo");
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_SYSCALL)) == "fopen");
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERRNO)) == "2");
    FILE *f = fopen("sideinfo", "w");
    fputs("DEST=D\nGWHOST=local\n", f);
    fclose(f);
    ClientTable g;
    CPIC_CHECK(ReadSideInfo(nullptr, "D", g.e, 0, &rc) == 0 && strcmp(g.gwhost, "local") == 0);
    unlink("sideinfo");
    CPIC_CHECK(chdir("/") == 0 && rmdir(dir) == 0);
    unlink(fromEnv.c_str());
    unlink(given.c_str());
    return 0;
}

TEST(SideInfoDeathTest, FileNamePrecedence)
{
    IN_OWN_PROCESS(FileNamePrecedence());
}

// A password from the file reaches no trace line at any level, whether the
// caller asks for the key, truncates it, ignores it, or takes it from
// COMMON_PART; nor does the password of a route's hop in a host or LU.
static int NoPasswordInTheTrace()
{
    const std::string canary = "Kanarienvogel42";
    std::string name = WriteFile("DEST=COMMON_PART\nSEC_PASSWORD=" + canary + "c\nDEST=A\nSEC_PASSWORD=" + canary +
                                 "a\nsec_passwd=" + canary + "x\nDEST=B\nGWHOST=h\nDEST=C\nGWHOST=h\nDEST=D\n"
                                 "GWHOST=/H/router/P/" + canary + "g/H/gw\nLU=/H/router/W/" + canary +
                                 "l/H/app\nTP=/H/r/P/" + canary + "t/H/app\n");
    char pw[64], pwShort[5];
    SIDE_INFO_ENTRY withKey[] = {{"SEC_PASSWORD", 12, pw, 63, GW_SI_TEXT, 0, 0, 0}, {nullptr, 0, nullptr, 0, 0, 0, 0, 0}};
    SIDE_INFO_ENTRY shortKey[] = {{"SEC_PASSWORD", 12, pwShort, 4, GW_SI_TEXT, 0, 0, 0},
                                  {nullptr, 0, nullptr, 0, 0, 0, 0, 0}};
    char host[10];
    SIDE_INFO_ENTRY without[] = {{"GWHOST", 6, host, 9, GW_SI_TEXT, 0, 0, 0}, {nullptr, 0, nullptr, 0, 0, 0, 0, 0}};
    SAP_RETURN_CODE rc;
    CPIC_CHECK(ReadSideInfo(name.c_str(), "A", withKey, 0, &rc) == 0);
    CPIC_CHECK(std::string(pw) == canary + "a");
    CPIC_CHECK(ReadSideInfo(name.c_str(), "B", shortKey, 0, &rc) == 0);  // from COMMON_PART, truncated
    CPIC_CHECK(std::string(pwShort) == canary.substr(0, 4) && shortKey[0].fromCommon == 1);
    CPIC_CHECK(ReadSideInfo(name.c_str(), "A", without, 0, &rc) == 0);
    CPIC_CHECK(ReadSideInfo(name.c_str(), "C", without, 1, &rc) == 0);
    // routes: taken whole, and truncated ("TP" is not asked for)
    char route[129], lu[10];
    SIDE_INFO_ENTRY routes[] = {{"GWHOST", 6, route, 128, GW_SI_TEXT, 0, 0, 0},
                                {"LU", 2, lu, 9, GW_SI_TEXT, 0, 0, 0},
                                {nullptr, 0, nullptr, 0, 0, 0, 0, 0}};
    CPIC_CHECK(ReadSideInfo(name.c_str(), "D", routes, 0, &rc) == 0);
    CPIC_CHECK(std::string(route) == "/H/router/P/" + canary + "g/H/gw");
    std::string trc = CpicReadFile(getenv("TRC_PATH"));
    CPIC_CHECK(trc.find("assign GWHOST=/H/router/P/***/H/gw") != std::string::npos);
    CPIC_CHECK(trc.find("SEC_PASSWORD") != std::string::npos);
    CPIC_CHECK(trc.find("truncated value SEC_PASSWORD (from COMMON_PART)") != std::string::npos);
    CPIC_CHECK(trc.find(canary) == std::string::npos);
    CPIC_CHECK(trc.find(canary.substr(0, 4)) == std::string::npos);
    unlink(name.c_str());
    return 0;
}

TEST(SideInfoDeathTest, NoPasswordInTheTrace)
{
    IN_OWN_PROCESS(WithTraceFile(NoPasswordInTheTrace, 3));
}
