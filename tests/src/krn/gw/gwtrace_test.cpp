// Gateway request trace: the lines of request blocks built independently
// (gwreqblk.py packs them with struct from the header and block layouts),
// hidden passwords, dump lengths, the table, bounds against lengths in the
// block, and the small formatters.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpicsupp.h"
#include "gwtrace.h"
#include "src/krn/cpic/cpictest.h"

namespace {

using Block = std::unique_ptr<GW_REQ_BLK>;

// Blocks built by gwreqblk.py from JSON recipes (one a string), in order.
std::vector<Block> BuildBlocks(const std::vector<std::string> &recipes)
{
    std::vector<Block> out;
    char dir[] = "/tmp/tarvex_gwblk_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return out;
    std::string d = dir;
    std::string input = d + "/recipes.jsonl";
    FILE *f = fopen(input.c_str(), "w");
    for (size_t i = 0; i < recipes.size(); i++)
        fprintf(f, "{\"out\": \"%s/%zu.blk\", %s\n", d.c_str(), i, recipes[i].c_str() + 1);
    fclose(f);
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";
    std::string cmd = python + TARVEX_SOURCE_DIR + "/tests/src/krn/gw/gwreqblk.py < " + input;
    int rc = system(cmd.c_str());
    for (size_t i = 0; rc == 0 && i < recipes.size(); i++) {
        std::string path = d + "/" + std::to_string(i) + ".blk";
        std::string bytes = CpicReadFile(path);
        if (bytes.size() != sizeof(GW_REQ_BLK))
            break;
        Block b(new GW_REQ_BLK);
        memcpy(b.get(), bytes.data(), sizeof(GW_REQ_BLK));
        out.push_back(std::move(b));
        unlink(path.c_str());
    }
    unlink(input.c_str());
    rmdir(dir);
    return out;
}

Block BuildBlock(const std::string &recipe)
{
    std::vector<Block> v = BuildBlocks({recipe});
    return v.empty() ? nullptr : std::move(v[0]);
}

// Lines of a text; the dump's address column (it depends on where the block
// lies) is shown as "########".
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        std::string l = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (l.compare(0, 3, "| x") == 0 && l.size() >= 11)
            l.replace(3, 8, "########");
        out.push_back(l);
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return out;
}

// The formatter's text for a block, the whole data dumped (no trace file).
std::string Format(const GW_REQ_BLK *blk, int no, const char *user = nullptr, const GW_REQ_AREA *header = nullptr)
{
    std::string area(GW_TRC_AREA_LN, '\x7f');
    int n = GwIReqTraceToBuffer(nullptr, area.data(), (int)area.size(), blk, no, header, user);
    EXPECT_EQ(area[(size_t)n], 0);
    return area.substr(0, (size_t)n);
}

const std::string RULE(80, '-');
const char *TITLE = "| Address   | Offset | CPIC-Data                                               |";

// The logon record of a partner speaking EBCDIC: "CONN", ..., the password
// at 27-34, ...; 75 bytes, then 25 bytes more.
const char *LOGON_DATA = "[\"cp273:CONN0001A   001FAXUSER     SECRET77E TERMINALTARVEX LOGON RECORD           \", "
                         "\"cp273:PAYLOAD-0123456789-ABCDEF\"]";

std::string SapInitRecipe(int version = 6)
{
    return std::string("{\"kind\": 1, \"sysidx\": 2, \"reqid\": 4711, \"wpno\": 3, "
                       "\"hdr\": {\"version\": ") +
           std::to_string(version) +
           ", \"type\": 202, \"protocol\": 4, \"info\": 5, \"info2\": 1, \"trace\": 2, "
           "\"vector\": 12, \"convid\": \"00000000\", \"commidx\": 3}, "
           "\"area\": [[48, \"8s\", \"DEST01  \"], [56, \"8s\", \"LUHOST01\"], [64, \"8s\", \"TPPROG01\"], "
           "[72, \"B\", 67], [73, \"B\", 1]], "
           "\"data\": " +
           LOGON_DATA +
           ", \"params\": {\"block\": \"init\", \"lu\": \"luhost01.example\", \"user\": \"tarvex\", "
           "\"password\": \"PARAMPW1\", \"pwlen\": 8, \"userid\": \"FAXUSER\", \"uidlen\": 7, \"sectype\": 1, "
           "\"sendlen\": 100, \"reqlen\": 2000, \"tp\": \"tpprog01\"}}";
}

const std::vector<std::string> LOGON_DUMP = {
    RULE,
    TITLE,
    RULE,
    "| x######## | 000000 | c3d6d5d5 f0f0f0f1 c1404040 f0f0f1c6 |  CONN0001A   001F |",
    "| x######## | 000016 | c1e7e4e2 c5d94040 404040e7 e7e7e7e7 |  AXUSER     XXXXX |",
    "| x######## | 000032 | e7e7e7c5 40e3c5d9 d4c9d5c1 d3e3c1d9 |  XXXE TERMINALTAR |",
    "| x######## | 000048 | e5c5e740 d3d6c7d6 d540d9c5 c3d6d9c4 |  VEX LOGON RECORD |",
    "| x######## | 000064 | 40404040 40404040 404040d7 c1e8d3d6 |             PAYLO |",
    "| x######## | 000080 | c1c460f0 f1f2f3f4 f5f6f7f8 f960c1c2 |  AD-0123456789-AB |",
    "| x######## | 000096 | c3c4c5c6                            |  CDEF             |",
    RULE,
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes a dump shows in its hex columns, in order.
std::string DumpBytes(const std::string &text)
{
    std::string out;
    for (const std::string &l : Lines(text)) {
        if (l.compare(0, 3, "| x") != 0 || l.size() < 60)
            continue;
        std::string hex = l.substr(23, 36);
        for (size_t i = 0; i + 1 < hex.size();) {
            if (hex[i] == ' ') {
                i++;
                continue;
            }
            out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
            i += 2;
        }
    }
    return out;
}

}  // namespace

using GwRequestTrace = CpicTest;

// Requests (kind 1) and answers (kind 2) as whole texts: every line of the
// header part, the request area and the parameter block, and the dump.
TEST_F(GwRequestTrace, GoldenBlocksOfRequestsAndAnswers)
{
    struct Case {
        const char *name;
        std::string recipe;
        int blockNo;
        const char *user;
        std::vector<std::string> want;
    } cases[] = {
        {"SAP_INIT with its data and the parameter block behind it", SapInitRecipe(), 7, "FAXADMIN",
         Join({"ReqType     : CPIC SysIdx  : 2 ReqLen  : 180 ReqId   : 4711",
               "CommIdx     : 3 ConnIdx : -1 ReqVer  : 6 Trace   : 2",
               "conn        : -1 wp_no   : 3 ReqBlk  : 7",
               "RqType      : SAP_INIT Prot    : CPIC UID     : -1 Mode    : 0",
               "User        : FAXADMIN SapRc   : 0 AppcRc  : 0 ConvId  : 00000000",
               "Vector      : F_V_SEND_DATA F_V_RECEIVE ",
               "Info        : SYNC_CPIC_FUNCTION WITH_GW_SAP_PARAMS_HDR ",
               "Info2       : WITH_LONG_LU_NAME ",
               "Sec Usr     : FAXUSER SecUsrLn: 7 Sec Type: 1",
               "Send Length : 100",
               "Req Length  : 2000",
               "long TP     : tpprog01",
               "long LU     : luhost01.example"},
              LOGON_DUMP)},
        {"INITIALIZE_CONVERSATION with a host address",
         "{\"kind\": 1, \"reqid\": 1, \"hdr\": {\"type\": 1, \"protocol\": 4, \"info\": 7, \"info2\": 1, "
         "\"commidx\": 5}, \"area\": [[48, \"8s\", \"        \"], [56, \"8s\", \"LUHOST01\"], "
         "[64, \"8s\", \"TPPROG01\"], [72, \"B\", 67], [73, \"B\", 1]], \"params\": {\"block\": \"init\", "
         "\"lu\": \"luhost01.example\", \"user\": \"tarvex\", \"hostaddr\": [10, 1, 2, 3], \"tp\": \"tpprog01\"}}",
         1,
         nullptr,
         {"ReqType     : CPIC SysIdx  : 0 ReqLen  : 80 ReqId   : 1",
          "CommIdx     : 5 ConnIdx : -1 ReqVer  : 6 Trace   : 0",
          "conn        : -1 wp_no   : 0 ReqBlk  : 1",
          "RqType      : INITIALIZE_CONVERSATION Prot    : CPIC UID     : -1 Mode    : 0",
          "User        :  SapRc   : 0 AppcRc  : 0 ConvId  : ",
          "Info        : SYNC_CPIC_FUNCTION WITH_HOSTADDR WITH_GW_SAP_PARAMS_HDR ",
          "Info2       : WITH_LONG_LU_NAME ",
          "HostAddr    : 10.1.2.3",
          "LU          : LUHOST01 TP      : TPPROG01 CType   : C Cli Info: EXTERNAL_CLIENT",
          "long TP     : tpprog01",
          "long LU     : luhost01.example"}},
        {"answer to RECEIVE with the partner code page",
         "{\"kind\": 2, \"sysidx\": 1, \"reqid\": 99, \"wpno\": 2, \"hdr\": {\"type\": 9, \"protocol\": 2, "
         "\"info3\": 1, \"convid\": \"12345678\", \"connidx\": 7}, \"area\": [[52, \">i\", 2], [56, \">i\", 40], "
         "[60, \">i\", 1], [64, \">i\", 0], [69, \"4s\", \"1100\"]], "
         "\"data\": \"answer data for the request trace 012345\"}",
         3,
         "tarvex",
         {"ReqType     : CPIC SysIdx  : 1 ReqLen  : 120 ReqId   : 99",
          "CommIdx     : -1 ConnIdx : 7 ReqVer  : 6 Trace   : 0",
          "conn        : 7 wp_no   : 2 ReqBlk  : 3",
          "RqType      : RECEIVE Prot    : INT UID     : -1 Mode    : 0",
          "User        : tarvex SapRc   : 0 AppcRc  : 0 ConvId  : 12345678",
          "Info3       : GW_WITH_CODE_PAGE ",
          "Data rec    : 2 Rec Ln  : 40 Stat rec: 1 ReqToSnd: 0",
          RULE,
          TITLE,
          RULE,
          "| x######## | 000000 | 616e7377 65722064 61746120 666f7220 |  answer data for  |",
          "| x######## | 000016 | 74686520 72657175 65737420 74726163 |  the request trac |",
          "| x######## | 000032 | 65203031 32333435                   |  e 012345         |",
          RULE}},
        {"answer to SAP_SEND with a receive: the 8-column label cuts \"Rec Length\"",
         "{\"kind\": 2, \"reqid\": 100, \"hdr\": {\"type\": 203, \"protocol\": 4, \"vector\": 12, \"cmrc\": 18, "
         "\"convid\": \"12345678\", \"connidx\": 7}, \"area\": [[52, \">i\", 2], [56, \">i\", 5], "
         "[60, \">i\", 0], [64, \">i\", 1]], \"data\": \"hello\"}",
         4,
         nullptr,
         {"ReqType     : CPIC SysIdx  : 0 ReqLen  : 85 ReqId   : 100",
          "CommIdx     : -1 ConnIdx : 7 ReqVer  : 6 Trace   : 0",
          "conn        : 7 wp_no   : 0 ReqBlk  : 4",
          "RqType      : SAP_SEND Prot    : CPIC UID     : -1 Mode    : 0",
          "User        :  SapRc   : 0 AppcRc  : 18 ConvId  : 12345678",
          "Vector      : F_V_SEND_DATA F_V_RECEIVE ",
          "Data rec    : 2 Rec Leng: 5 Stat rec: 0 ReqToSnd: 1"}},
        {"a version-1 header has neither index",
         "{\"kind\": 1, \"hdr\": {\"version\": 1, \"type\": 7, \"protocol\": 3}, \"area\": [[48, \">i\", 9]], "
         "\"data\": \"123456789\"}",
         5,
         nullptr,
         {"ReqType     : CPIC SysIdx  : 0 ReqLen  : 85 ReqId   : 0",
          "CommIdx     : -1 ConnIdx : -1 ReqVer  : 1 Trace   : 0",
          "conn        : -1 wp_no   : 0 ReqBlk  : 5",
          "RqType      : SEND_DATA Prot    : EXT UID     : -1 Mode    : 0",
          "User        :  SapRc   : 0 AppcRc  : 0 ConvId  : ",
          "Send Length : 9"}},
        {"kind 3", "{\"kind\": 3, \"hdr\": {\"type\": 7}, \"data\": \"fill:40:z\"}", 9, "x",
         {"Request block 9 is empty"}},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    std::vector<Block> blocks = BuildBlocks(recipes);
    ASSERT_EQ(blocks.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(Lines(Format(blocks[i].get(), cases[i].blockNo, cases[i].user)), cases[i].want) << cases[i].name;
    EXPECT_EQ(Lines(Format(nullptr, 12)), std::vector<std::string>{"Request block 12 is empty"});

    // The address column is the low 32 bits of each line's first byte.
    std::string text = Format(blocks[0].get(), 7);
    const unsigned char *data = blocks[0]->appc.bytes + 80;
    char want[32];
    snprintf(want, sizeof want, "| x%08x | 000016 |", (unsigned)(uintptr_t)(data + 16));
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

// The lines that follow the five header lines, by kind and request type.
TEST_F(GwRequestTrace, RequestAreaAndParameterLinesByType)
{
    struct Case {
        const char *recipe;
        std::vector<std::string> want;
    } cases[] = {
        {"{\"kind\": 1, \"hdr\": {\"type\": 8}, \"area\": [[48, \">i\", 321]]}", {"Send Length : 321"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 9}, \"area\": [[48, \">i\", 4096]]}", {"Req Length  : 4096"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 13}, \"area\": [[48, \"8s\", \"TPNAME01\"], [56, \">i\", 6]]}",
         {"TP          : TPNAME"}},
        // a length beyond the 8-byte field shows the field
        {"{\"kind\": 1, \"hdr\": {\"type\": 13}, \"area\": [[48, \"8s\", \"TPNAME01\"], [56, \">i\", 1000]]}",
         {"TP          : TPNAME01"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 13, \"info\": 4}, \"area\": [[48, \"8s\", \"TPNAME01\"], [56, \">i\", 20]], "
         "\"params\": {\"block\": \"tp\", \"tp\": \"tpname01.long.prog\"}}",
         {"Info        : WITH_GW_SAP_PARAMS_HDR ", "TP          : TPNAME01", "long TP     : tpname01.long.prog"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 15, \"info\": 6}, \"area\": [[48, \"8s\", \"LUNAME01\"], "
         "[56, \">i\", 8], [60, \"4B\", [192, 168, 0, 9]]], \"params\": {\"block\": \"lu\", "
         "\"lu\": \"luname01.example.org\"}}",
         {"Info        : WITH_HOSTADDR WITH_GW_SAP_PARAMS_HDR ", "HostAddr    : 192.168.0.9", "LU          : LUNAME01",
          "long LU     : luname01.example.org"}},
        // the password request shows nothing of its area
        {"{\"kind\": 1, \"hdr\": {\"type\": 17}, \"area\": [[48, \"8s\", \"PWCANARY\"], [56, \">i\", 8]]}", {}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 19}, \"area\": [[48, \"12s\", \"FAXUSER     \"], [60, \">i\", 7]]}",
         {"Sec Usr     : FAXUSER SecUsrLn: 7"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 19}, \"area\": [[48, \"12s\", \"FAXUSER     \"], [60, \">i\", -3]]}",
         {"Sec Usr     :  SecUsrLn: -3"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 21}, \"area\": [[48, \">i\", 1]]}", {"Sec Type    : 1"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 23}, \"area\": [[48, \">i\", 2]]}", {"Conv Type   : 2"}},
        {"{\"kind\": 1, \"hdr\": {\"type\": 212}, \"area\": [[48, \">h\", 77], [50, \"B\", 3]]}",
         {"new UID     : 77 new Mode: 3"}},
        {"{\"kind\": 2, \"hdr\": {\"type\": 3}, \"area\": [[52, \">i\", 1], [56, \">i\", 10], [68, \"B\", 2]]}",
         {"Cli Info    : R3_CLIENT", "Data rec    : 1 Rec Ln  : 10 Stat rec: 0 ReqToSnd: 0"}},
        {"{\"kind\": 2, \"hdr\": {\"type\": 7}, \"area\": [[52, \">i\", 1]]}", {"Req to Send : 1"}},
        {"{\"kind\": 2, \"hdr\": {\"type\": 203, \"vector\": 4}, \"area\": [[52, \">i\", 1]]}",
         {"Vector      : F_V_SEND_DATA "}},
        // a request's own lines are not an answer's
        {"{\"kind\": 2, \"hdr\": {\"type\": 13}, \"area\": [[48, \"8s\", \"TPNAME01\"], [56, \">i\", 6]]}", {}},
        // a combined send: the 8-byte block at the end of the request,
        // behind the data; the dump shows the data alone
        {"{\"kind\": 1, \"hdr\": {\"type\": 203, \"protocol\": 2, \"info\": 5, \"vector\": 12}, "
         "\"data\": \"fill:100:q\", \"params\": {\"block\": \"send\", \"n\": 100, \"req\": 32000}}",
         {"Vector      : F_V_SEND_DATA F_V_RECEIVE ", "Info        : SYNC_CPIC_FUNCTION WITH_GW_SAP_PARAMS_HDR ",
          "Send Length : 100", "Req Length  : 32000", RULE, TITLE, RULE,
          "| x######## | 000000 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000016 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000032 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000048 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000064 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000080 | 71717171 71717171 71717171 71717171 |  qqqqqqqqqqqqqqqq |",
          "| x######## | 000096 | 71717171                            |  qqqq             |", RULE}},
        // a version-4 header (140 bytes) has the block right behind it,
        // where its data address points
        {"{\"kind\": 1, \"hdr\": {\"version\": 4, \"type\": 204, \"protocol\": 2, \"info\": 4, \"vector\": 12}, "
         "\"data\": \"fill:8:r\", \"datalen\": 16, \"params\": {\"block\": \"send\", \"n\": 16, \"req\": 500}}",
         {"Vector      : F_V_SEND_DATA F_V_RECEIVE ", "Info        : WITH_GW_SAP_PARAMS_HDR ", "Send Length : 16",
          "Req Length  : 500", RULE, TITLE, RULE,
          "| x######## | 000000 | 00000010 000001f4 72727272 72727272 |  ........rrrrrrrr |", RULE}},
        // the answer to a combined start carries no parameter block: its
        // data is dumped whole
        {"{\"kind\": 2, \"hdr\": {\"type\": 202, \"protocol\": 2, \"vector\": 12}, \"data\": \"fill:20:a\"}",
         {"Vector      : F_V_SEND_DATA F_V_RECEIVE ", RULE, TITLE, RULE,
          "| x######## | 000000 | 61616161 61616161 61616161 61616161 |  aaaaaaaaaaaaaaaa |",
          "| x######## | 000016 | 61616161                            |  aaaa             |", RULE}},
        // a parameter block that the total length puts outside the request
        {"{\"kind\": 1, \"hdr\": {\"type\": 202, \"info\": 4}, \"total\": 100}",
         {"Vector      : ", "Info        : WITH_GW_SAP_PARAMS_HDR ", "SapParams   : not inside the block"}},
        // an unknown header version has no data address
        {"{\"kind\": 1, \"hdr\": {\"version\": 9, \"type\": 7}, \"area\": [[48, \">i\", 20]], "
         "\"data\": \"fill:20:d\"}",
         {"Send Length : 20", " "}},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    std::vector<Block> blocks = BuildBlocks(recipes);
    ASSERT_EQ(blocks.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<std::string> lines = Lines(Format(blocks[i].get(), 1));
        ASSERT_GE(lines.size(), 5u) << cases[i].recipe;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), cases[i].want) << cases[i].recipe;
    }
}

namespace {

// A block in memory that can only be read: a formatter that wrote into it,
// even to put the bytes back afterwards, would fault.
struct ReadOnlyBlock {
    void *map = MAP_FAILED;
    size_t size = 0;
    explicit ReadOnlyBlock(const GW_REQ_BLK &b)
    {
        size = (sizeof b + 4095) / 4096 * 4096;
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        memcpy(map, &b, sizeof b);
        mprotect(map, size, PROT_READ);
    }
    ~ReadOnlyBlock()
    {
        if (map != MAP_FAILED)
            munmap(map, size);
    }
    const GW_REQ_BLK *get() const { return (const GW_REQ_BLK *)map; }
};

// The characters a dump shows beside its hex columns, in order.
std::string DumpChars(const std::string &text)
{
    std::string out;
    for (const std::string &l : Lines(text))
        if (l.compare(0, 3, "| x") == 0 && l.size() >= 78)
            out += l.substr(62, 16);
    return out;
}

// The table's lines as one text.
std::string TableText(const std::vector<char> &table, int lines)
{
    std::string out;
    for (int i = 0; i < lines; i++)
        out += std::string(table.data() + (size_t)i * GW_TRC_TAB_LINE_LN) + "\n";
    return out;
}

std::string Ebcdic(const char *text)
{
    std::string out;
    for (const char *p = text; *p != 0; p++)
        out += (char)ToEbcdic((unsigned char)*p);
    return out;
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    size_t p = s.find(from);
    if (p != std::string::npos)
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace

// No password reaches a line at level 3 or in the table: the logon record's
// (data bytes 27-34), an initialize block's (156-163, wherever the dump meets
// it) and the password request's. The masks go into copies: the block can
// only be read, and it is unchanged afterwards.
// Behind a later header the initialize block ends the request, and only the
// block's lengths tell where: the dump stops where the block begins, and
// lengths that disagree (the total not the header and the data, with or
// without the block) or put the block outside the request show neither the
// data nor the block's lines, which would be read from wherever the lengths
// point.
TEST_F(GwRequestTrace, PasswordsNeverShownAndTheBlockStaysUnchanged)
{
    const unsigned char E = ToEbcdic('X');
    const size_t NONE = std::string::npos;
    auto lengths = [](const char *given) {
        return Replace(SapInitRecipe(), "\"params\"", std::string(given) + ", \"params\"");
    };
    struct Case {
        const char *name;
        std::string recipe;
        size_t logonAt;      // where the dumped bytes hold the logon record
        size_t passwordAt;   // and the initialize block's password
        unsigned char mask;  // in the dump's code
        size_t dumped;       // bytes the dump shows
    } cases[] = {
        {"EBCDIC partner: the logon record", SapInitRecipe(), 0, NONE, E, 100},
        {"ASCII partner: the mask in ASCII", Replace(SapInitRecipe(), "\"protocol\": 4", "\"protocol\": 2"), 0, NONE,
         'X', 100},
        {"version 4: the initialize block right behind the header, the logon record behind it",
         Replace(SapInitRecipe(4), "\"params\"", "\"datalen\": 368, \"params\""), 268, 156, E, 368},
        {"version 6: a data length that takes in the block at the end: the dump stops where it begins",
         lengths("\"datalen\": 368"), 0, NONE, E, 100},
        {"the password request",
         "{\"kind\": 1, \"hdr\": {\"type\": 17, \"protocol\": 4}, \"area\": [[48, \"8s\", \"PWCANARY\"], "
         "[56, \">i\", 8]], \"data\": \"fill:20:d\"}",
         NONE, NONE, 0, 20},
        // lengths that lie about where the block lies
        {"total 0", lengths("\"total\": 0, \"datalen\": 368"), NONE, NONE, E, 0},
        {"a total of the header alone", lengths("\"total\": 80, \"datalen\": 368"), NONE, NONE, E, 0},
        {"a total of the header and the block: no data", lengths("\"total\": 348, \"datalen\": 368"), NONE, NONE,
         E, 0},
        {"the total at the int32 limit", lengths("\"total\": 2147483647, \"datalen\": 368"), NONE, NONE, E, 0},
        {"lengths at the int32 limit that add up: the block beyond the request",
         lengths("\"total\": 2147483647, \"hdrlen\": 0, \"datalen\": 2147483379"), NONE, NONE, E, 0},
        {"the total 100 bytes behind the block", lengths("\"total\": 548, \"datalen\": 368"), NONE, NONE, E, 0},
        {"the total 48 bytes short: its long TP would be the password", lengths("\"total\": 400"), NONE, NONE, E, 0},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    std::vector<Block> blocks = BuildBlocks(recipes);
    ASSERT_EQ(blocks.size(), std::size(cases));
    ct_level = 3;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        ReadOnlyBlock ro(*blocks[i]);
        ASSERT_NE(ro.map, MAP_FAILED);
        GwReqTrace(ro.get(), (int)i, nullptr);
        std::vector<char> table(500 * GW_TRC_TAB_LINE_LN);
        int count = 0;
        ASSERT_EQ(GwReqTraceToTab(ro.get(), (int)i, nullptr, table.data(), &count, 500, nullptr), 0);
        ASSERT_GT(count, 5);
        std::string text = Format(ro.get(), (int)i);
        EXPECT_EQ(memcmp(ro.get(), blocks[i].get(), sizeof(GW_REQ_BLK)), 0);

        for (const std::string &out : {traced(), TableText(table, count - 1), text}) {
            std::string shown = DumpBytes(out), chars = DumpChars(out);
            for (const char *canary : {"SECRET77", "PARAMPW1", "PWCANARY"}) {
                EXPECT_EQ(out.find(canary), std::string::npos) << canary;
                EXPECT_EQ(chars.find(canary), std::string::npos) << canary;
                EXPECT_EQ(shown.find(canary), std::string::npos) << canary;
                EXPECT_EQ(shown.find(Ebcdic(canary)), std::string::npos) << canary;
            }
        }
        std::string shown = DumpBytes(text), masked(8, (char)cases[i].mask);
        EXPECT_EQ(shown.size(), cases[i].dumped);
        if (cases[i].dumped == 0) {
            EXPECT_NE(text.find("\nData        : not shown, the lengths disagree\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\nSapParams   : not inside the block\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("long TP"), std::string::npos) << text;
        }
        if (cases[i].logonAt != NONE) {
            ASSERT_GE(shown.size(), cases[i].logonAt + 35);
            EXPECT_EQ(shown.substr(cases[i].logonAt, 27), Ebcdic("CONN0001A   001FAXUSER     "));
            EXPECT_EQ(shown.substr(cases[i].logonAt + 27, 8), masked);
            EXPECT_EQ(shown.substr(cases[i].logonAt + 35, 9), Ebcdic("E TERMINA"));
        }
        if (cases[i].passwordAt != NONE) {
            ASSERT_GE(shown.size(), cases[i].passwordAt + 12);
            EXPECT_EQ(shown.substr(cases[i].passwordAt, 8), masked);
            EXPECT_EQ(shown.substr(cases[i].passwordAt + 8, 4), std::string("\0\0\0\x08", 4));  // its length
        }
    }
    // the logon record in full at level 3, its password as "X"
    EXPECT_NE(traced().find("|  AXUSER     XXXXX |\n"), std::string::npos);
}

// To the trace a 100-byte data area shows 64 bytes below level 3 (4 lines),
// all 7 lines at level 3, the last with its 4 bytes and blanks.
TEST_F(GwRequestTrace, DumpLengthFollowsTheTraceLevel)
{
    Block b = BuildBlock("{\"kind\": 1, \"hdr\": {\"type\": 7, \"protocol\": 2}, \"area\": [[48, \">i\", 100]], "
                         "\"data\": \"fill:100:d\"}");
    ASSERT_NE(b, nullptr);
    struct Case {
        int level;
        size_t lines;
        const char *last;
    } cases[] = {
        {1, 0, nullptr},
        {2, 4, "| x######## | 000048 | 64646464 64646464 64646464 64646464 |  dddddddddddddddd |"},
        {3, 7, "| x######## | 000096 | 64646464                            |  dddd             |"},
    };
    for (const Case &c : cases) {
        TrcFile file;
        tf = file.f;
        ct_level = c.level;
        GwReqTrace(b.get(), 1, nullptr);
        std::vector<std::string> dump;
        for (const std::string &l : Lines(file.text()))
            if (l.compare(0, 3, "| x") == 0)
                dump.push_back(l);
        EXPECT_EQ(dump.size(), c.lines) << c.level;
        if (c.last != nullptr && !dump.empty()) {
            EXPECT_EQ(dump.back(), c.last);
        }
        if (c.level < 2) {
            EXPECT_EQ(file.text(), "");
        } else {
            EXPECT_NE(file.text().find("Send Length : 100\n"), std::string::npos);
        }
        tf = trace.f;
    }
}

// The table keeps to its maximum and reports one line more than it stored.
TEST_F(GwRequestTrace, TableStoresThreeAndReportsFour)
{
    Block b = BuildBlock("{\"kind\": 2, \"reqid\": 99, \"hdr\": {\"type\": 9, \"protocol\": 2}, "
                         "\"area\": [[56, \">i\", 40]], \"data\": \"answer data for the request trace 012345\"}");
    ASSERT_NE(b, nullptr);
    std::vector<std::string> lines = Lines(Format(b.get(), 3, "tarvex"));
    ASSERT_EQ(lines.size(), 13u);

    std::vector<char> table(4 * GW_TRC_TAB_LINE_LN, '#');
    int count = -1;
    EXPECT_EQ(GwReqTraceToTab(b.get(), 3, nullptr, table.data(), &count, 3, "tarvex"), 0);
    EXPECT_EQ(count, 4);
    for (int i = 0; i < 3; i++) {
        std::string slot(table.data() + i * GW_TRC_TAB_LINE_LN, GW_TRC_TAB_LINE_LN);
        EXPECT_EQ(slot, (lines[(size_t)i] + std::string(79, ' ')).substr(0, 79) + '\0') << i;
    }
    EXPECT_EQ(std::string(table.data() + 3 * GW_TRC_TAB_LINE_LN, GW_TRC_TAB_LINE_LN),
              std::string(GW_TRC_TAB_LINE_LN, '#'));

    // all lines: each cut to 79 characters (a dump line loses its last "|")
    std::vector<char> all(100 * GW_TRC_TAB_LINE_LN, '#');
    EXPECT_EQ(GwReqTraceToTab(b.get(), 3, nullptr, all.data(), &count, 100, "tarvex"), 0);
    EXPECT_EQ(count, 14);
    std::string dumpSlot(all.data() + 10 * GW_TRC_TAB_LINE_LN);
    EXPECT_EQ(dumpSlot.size(), 79u);
    EXPECT_EQ(dumpSlot.substr(22), lines[10].substr(22, 57));
    EXPECT_EQ(all[13 * GW_TRC_TAB_LINE_LN], '#');

    // no room at all: nothing stored, still one more reported
    EXPECT_EQ(GwReqTraceToTab(b.get(), 3, nullptr, table.data(), &count, 0, nullptr), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(GwReqTraceToTab(b.get(), 3, nullptr, nullptr, &count, 5, nullptr), 0);
    EXPECT_EQ(count, 1);
}

// Lengths and offsets in a block are the gateway's word only: the lines stay
// inside the block and the text inside its area, whatever they say.
TEST_F(GwRequestTrace, LengthsInTheBlockNeverReachBeyondIt)
{
    const int room80 = GW_REQ_AREA_LN - 80, room140 = GW_REQ_AREA_LN - 140;
    struct Case {
        const char *recipe;
        int dumpLines;
        const char *line;  // a line the text holds
    } cases[] = {
        {"{\"kind\": 1, \"hdr\": {\"type\": 7, \"protocol\": 2}, \"datalen\": 2147483647}", (room80 + 15) / 16,
         "ReqLen  : 2147483727 "},
        {"{\"kind\": 1, \"hdr\": {\"version\": 4, \"type\": 7}, \"datalen\": 2147483647, \"hdrlen\": 2147483647}",
         (room140 + 15) / 16, "ReqLen  : 4294967294 "},
        {"{\"kind\": 1, \"hdr\": {\"type\": 7}, \"datalen\": -5, \"data\": \"fill:40:d\"}", 0, "ReqLen  : 75 "},
        {"{\"kind\": 1, \"hdr\": {\"type\": 202, \"info\": 6, \"vector\": 12}, \"total\": 2147483647}", 0,
         "SapParams   : not inside the block"},
        {"{\"kind\": 1, \"hdr\": {\"type\": 202, \"info\": 6}, \"total\": -2147483648}", 0,
         "SapParams   : not inside the block"},
        {"{\"kind\": 1, \"hdr\": {\"type\": 13, \"info\": 4}, \"total\": 143}", 0, "SapParams   : not inside the block"},
        // the block may end exactly at the end of the area
        {"{\"kind\": 1, \"hdr\": {\"type\": 13, \"info\": 4}, \"total\": 34456, "
         "\"patch\": [[34392, \"tpname-at-the-very-end\"]]}",
         0, "long TP     : tpname-at-the-very-end"},
        {"{\"kind\": 1, \"hdr\": {\"type\": 19}, \"area\": [[48, \"12s\", \"USERUSERUSER\"], [60, \">i\", 2147483647]]}",
         0, "Sec Usr     : USERUSERUSER SecUsrLn: 2147483647"},
        {"{\"kind\": 1, \"hdr\": {\"type\": 1, \"info\": 2}, \"area\": [[56, \"8s\", \"hex:0a0d0009ff\"]]}", 0,
         "LU          : .. TP      :  CType   : . Cli Info: 0"},
    };
    std::vector<std::string> recipes;
    for (const Case &c : cases)
        recipes.push_back(c.recipe);
    std::vector<Block> blocks = BuildBlocks(recipes);
    ASSERT_EQ(blocks.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string text = Format(blocks[i].get(), 1);
        EXPECT_LT(text.size(), (size_t)GW_TRC_AREA_LN);
        int dump = 0;
        for (const std::string &l : Lines(text))
            dump += l.compare(0, 3, "| x") == 0;
        EXPECT_EQ(dump, cases[i].dumpLines) << cases[i].recipe;
        EXPECT_NE(text.find(cases[i].line), std::string::npos) << cases[i].recipe << "\n" << text.substr(0, 800);
    }

    // a small area: the text ends inside it and the dump stops 1000 bytes
    // before its end; no byte behind it is touched
    std::vector<char> area(5000 + 64, '\x7f');
    int n = GwIReqTraceToBuffer(nullptr, area.data(), 5000, blocks[0].get(), 1, nullptr, nullptr);
    EXPECT_GT(n, 4000);
    EXPECT_LE(n, 4000 + 2 * 81);
    EXPECT_EQ(area[(size_t)n], 0);
    EXPECT_EQ(std::string(area.data() + 5000, 64), std::string(64, '\x7f'));
    EXPECT_EQ(GwIReqTraceToBuffer(nullptr, area.data(), 1, blocks[0].get(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(area[0], 0);
    area[0] = 'k';
    EXPECT_EQ(GwIReqTraceToBuffer(nullptr, area.data(), 0, blocks[0].get(), 1, nullptr, nullptr), 0);
    EXPECT_EQ(area[0], 'k');
    // 30 bytes: the first line cut, still terminated
    n = GwIReqTraceToBuffer(nullptr, area.data(), 30, blocks[0].get(), 1, nullptr, nullptr);
    EXPECT_EQ(n, 29);
    EXPECT_EQ(std::string(area.data()), "ReqType     : CPIC SysIdx  : ");

    // the dump block alone in the 220000-byte area: lines stop once 219000
    // bytes are used, the closing rule still fits
    std::vector<char> big(GW_TRC_AREA_LN + 64, '\x7f');
    std::vector<unsigned char> data(1000, 'z');
    for (int start : {218000, 218990}) {
        memset(big.data(), 'a', (size_t)start);
        big[(size_t)start] = 0;
        int length = -1;
        EXPECT_EQ(PrintBinary(big.data(), &length, data.data(), 1000, GW_CONV_ECHO), length);
        int lines = start == 218000 ? 10 : 0;  // 218243 + 9 * 81 <= 219000 < 218243 + 10 * 81
        EXPECT_EQ(length, start + (4 + lines) * 81) << start;
        EXPECT_EQ(big[(size_t)length], 0);
        EXPECT_EQ(std::string(big.data() + GW_TRC_AREA_LN, 64), std::string(64, '\x7f'));
    }
}

// Dump lines: the address's low 32 bits, the offset, 16 bytes in groups of
// four, the characters through the conversion, dots outside 32-126.
TEST_F(GwRequestTrace, DumpLinesAndConversions)
{
    char line[GW_TRC_DUMP_LINE_LN];
    const unsigned char abc[] = "ABCDEFGHIJKLMNOP";
    EXPECT_EQ(GwTraceLine(line, (const void *)0x12345678, 32, abc, 16, GW_CONV_ECHO), 81);
    EXPECT_STREQ(line, "| x12345678 | 000032 | 41424344 45464748 494a4b4c 4d4e4f50 |  ABCDEFGHIJKLMNOP |\n");
    struct Case {
        std::vector<unsigned char> bytes;
        int conversion;
        const char *want;
    } cases[] = {
        {{0x00, 0x7F, 0x80, 0x41, 0x25}, GW_CONV_ECHO,
         "| x00000010 | 000000 | 007f8041 25                         |  ...A%            |\n"},
        {{0xC1, 0xC2, 0xF1}, GW_CONV_TO_ASCII,
         "| x00000010 | 000000 | c1c2f1                              |  AB1              |\n"},
        {{' ', '.', '&'}, GW_CONV_TO_EBCDIC,
         "| x00000010 | 000000 | 202e26                              |  @KP              |\n"},
        {{}, GW_CONV_ECHO, "| x00000010 | 000000 |                                     |                   |\n"},
    };
    for (const Case &c : cases) {
        GwTraceLine(line, (const void *)0x10, 0, c.bytes.data(), (int)c.bytes.size(), c.conversion);
        EXPECT_STREQ(line, c.want);
    }
    // more than 16 bytes asked for: one line of 16
    unsigned char many[40] = {};
    EXPECT_EQ(GwTraceLine(line, many, 0, many, 40, GW_CONV_ECHO), 81);

    // the block: rule, title, rule, a line per 16 bytes, rule
    std::vector<char> area(GW_TRC_AREA_LN);
    strcpy(area.data(), "before\n");
    int length = -1;
    const unsigned char twenty[20] = "ABCDEFGHIJKLMNOPQ";
    EXPECT_EQ(PrintBinary(area.data(), &length, twenty, 20, GW_CONV_ECHO), 7 + 6 * 81);
    EXPECT_EQ(length, 7 + 6 * 81);
    std::vector<std::string> lines = Lines(area.data());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], RULE);
    EXPECT_EQ(lines[2], TITLE);
    EXPECT_EQ(lines[5], "| x######## | 000016 | 51000000                            |  Q...             |");
    EXPECT_EQ(lines[6], RULE);
    // an unknown conversion adds nothing
    EXPECT_EQ(PrintBinary(area.data(), &length, twenty, 20, 3), 7 + 6 * 81);

    // the data address by header version
    unsigned char hdr[4] = {};
    for (auto [version, offset] : {std::pair{1, 76}, {2, 100}, {3, 100}, {4, 140}, {5, 80}, {6, 80}}) {
        hdr[0] = (unsigned char)version;
        EXPECT_EQ(GwDataAdr(hdr), hdr + offset) << version;
    }
    for (int version : {0, 7, 255}) {
        hdr[0] = (unsigned char)version;
        EXPECT_EQ(GwDataAdr(hdr), nullptr) << version;
    }
    EXPECT_EQ(GwDataAdr(nullptr), nullptr);
}

// The datagram of the old connect, events, handles and work-process
// requests, at level 2.
TEST_F(GwRequestTrace, DatagramEventHandleAndWorkProcessLines)
{
    // the datagram as the old connect builds it
    unsigned char dg[100] = {};
    dg[0] = 4;
    dg[1] = 1;
    memcpy(dg + 52, "alpha   ", 8);
    memcpy(dg + 61, "PROG1   ", 8);
    dg[70] = 6;
    memcpy(dg + 71, "12345678", 8);
    const unsigned char addr[4] = {10, 0, 0, 5};
    memcpy(dg + 79, addr, 4);
    GwDgTrace(dg);
    std::string t = traced();
    EXPECT_NE(t.find(" \nDgType: CONNECT\t\tLU: alpha   \tTP: PROG1   \tReqId: 0\n"
                     "AppcHdrVers: 6\t\tReqVer: 4\tConversation-ID: 12345678\nH-Addr: 10.0.0.5\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("ConnMsg"), std::string::npos);
    size_t end = t.rfind(" \n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end + 2, t.size());

    dg[0] = 3;  // before version 4: no host address
    GwDgTrace(dg);
    EXPECT_EQ(traced().find("H-Addr", t.size()), std::string::npos);
    dg[1] = 2;
    GwDgTrace(dg);
    EXPECT_NE(traced().find(" \nDgType: START_TP\t\tLU: alpha   \tTP: PROG1   \n \n"), std::string::npos);

    GW_EVT redispatch = {GW_EVT_WP_REDISPATCH, 4, 0, 0, 0}, clear = {GW_EVT_CLEAR_CONN, 5, 17, 236, 2},
           other = {3, 6, 0, 0, 0};
    GwEvtTrace(&redispatch);
    GwEvtTrace(&clear);
    GwEvtTrace(&other);
    GwEvtTrace(nullptr);
    t = traced();
    EXPECT_NE(t.find("EvtType: WP_REDISPATCH\tconn=4\nEvtType: CLEAR_CONN\tconn=5 appc_rc=17 sap_rc=236 wp=2\n"),
              std::string::npos);
    EXPECT_EQ(t.find("conn=6"), std::string::npos);

    GW_SAP_WP_RQ rq = {};
    rq.cmd = 3;
    rq.appc_ca_blk = 12;
    rq.len = 400;
    rq.tid = 77;
    rq.uid = -1;
    rq.mode = 2;
    rq.rq_id = 65535;
    rq.wait_f_answ = 1;
    EXPECT_EQ(GwTraceSapWpRq("GWRD", &rq), 0);
    EXPECT_NE(traced().find("GWRD tid         77            uid  -1           mode  2\n"
                            "GWRD appc_ca_blk 12            len  400          rq_id 65535\n"
                            "GWRD wait_f_answ 1             cmd  3         \n\n"),
              std::string::npos);

    // handles: with the force flag at any level, the level given back after
    GW_NI_HDL_INFO h = {1, 2, 3, nullptr, nullptr, 40, 50, 1, 7};
    EXPECT_EQ(GwTraceHdlInfo(nullptr, 1), -1);
    ct_level = 0;
    size_t before = traced().size();
    EXPECT_EQ(GwTraceHdlInfo(&h, 0), 0);
    EXPECT_EQ(traced().size(), before);
    EXPECT_EQ(GwTraceHdlInfo(&h, 1), 0);
    EXPECT_EQ(ct_level, 0);
    char want[400];
    snprintf(want, sizeof want,
             "GwTraceHdlInfo:\n  type       = 1\n  net_stat   = 2\n  index      = 3\n  data       = %p\n"
             "  ext_info   = %p\n  offset     = 40\n  rest_len   = 50\n  snc_forced = 1\n  opcode     = 7\n",
             (void *)nullptr, (void *)nullptr);
    EXPECT_NE(traced().find(want, before), std::string::npos) << traced().substr(before);
    // below level 2 nothing else is written
    size_t after = traced().size();
    ct_level = 1;
    GwDgTrace(dg);
    GwEvtTrace(&clear);
    GwTraceSapWpRq("x", &rq);
    GwTraceHdlInfo(&h, 0);
    EXPECT_EQ(traced().size(), after);
}
