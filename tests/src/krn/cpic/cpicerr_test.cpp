// Return-code names, description and detail texts, name operations and the
// error retrieval of the CPI-C layer, against the expected rows of cpicrows.tsv.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "cpicerr.h"
#include "cpicrows.h"
#include "cpictest.h"
#include "gwnames.h"
#include "nlsui3.h"
#include "src/krn/rscp/iconv_oracle.h"

using NameOp = std::function<const char *(int, char *)>;

// Every value operation of the tables, by the name the rows use.
static std::map<std::string, NameOp> ValueOps()
{
    // The keys are spelled as in the first column of the "name" rows, which is how a row finds its
    // operation. CpicStateName takes no buffer, so a lambda drops that argument to give it the
    // common signature; the row test has to treat it apart for the same reason.
    return {
        {"SAP_CMGETCPICERRSTR", SAP_CMGETCPICERRSTR},
        {"GwGetAppcRc", GwGetAppcRc},
        {"SAP_CMGETSAPERRSTR", SAP_CMGETSAPERRSTR},
        {"GwGetSapRc", GwGetSapRc},
        {"SAP_CMGETSTATUSSTR", SAP_CMGETSTATUSSTR},
        {"SAP_CMGETDATARCVSTR", SAP_CMGETDATARCVSTR},
        {"SAP_CMGETRTSSTR", SAP_CMGETRTSSTR},
        {"SAP_CMGETCANCELTYPESTR", SAP_CMGETCANCELTYPESTR},
        {"CpicFuncName", CpicFuncName},
        {"CpicStateName", [](int v, char *) { return CpicStateName(v); }},
        {"GwStateName", GwStateName},
        {"GwRegStateName", GwRegStateName},
        {"GwFuncName", GwFuncName},
        {"GwGetConnStr", GwGetConnStr},
        {"GwGetClientInfo", GwGetClientInfo},
        {"GwConnState", GwConnState},
        {"GwConnProt", GwConnProt},
        {"GwWpState", GwWpState},
        {"GwGwState", GwGwState},
        {"GwSysState", GwSysState},
        {"GwRequestStr", GwRequestStr},
    };
}

static std::map<std::string, const char *(*)(unsigned, char *)> FlagOps()
{
    // These take a bit mask instead of a single value, so they cannot share the map of ValueOps.
    return {{"GwGetAcceptInfo", GwGetAcceptInfo}, {"GwGetInfo", GwGetInfo},     {"GwGetInfo2", GwGetInfo2},
            {"GwGetInfo3", GwGetInfo3},           {"GwGetVector", GwGetVector}};
}

// Each row holds operation, value and name. The first loop checks the named values and notes them
// in known; the second relies on known to pick values that have no name.
TEST(CpicNames, EveryRowOfTheNameTables)
{
    auto ops = ValueOps();
    std::map<std::string, std::set<int>> known;
    auto rows = CpicRows("name");
    ASSERT_GT(rows.size(), 400u);
    for (const CpicRow &r : rows) {
        // This has to stop the test: ops[] would insert an empty function for an unlisted name,
        // and calling that throws.
        ASSERT_TRUE(ops.count(r[0])) << "no operation " << r[0];
        int v = std::stoi(r[1]);
        known[r[0]].insert(v);
        // The buffer starts with other text, so the later comparison proves that the call itself
        // copied the name into it.
        char buf[CPIC_NAME_LN] = "garbage";
        const char *name = ops[r[0]](v, buf);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), r[2]) << r[0] << " " << v;
        // This compares addresses, not text: a known value gives a pointer to the constant, with
        // the buffer filled as a second copy.
        EXPECT_NE(name, buf) << r[0] << ": a known value returns the constant name";
        if (r[0] != "CpicStateName") {
            EXPECT_EQ(std::string(buf), r[2]) << r[0] << " " << v;
        }
    }
    // Every name in known was found in ops above, so equal sizes mean that the two sets are the
    // same.
    EXPECT_EQ(known.size(), ops.size()) << "an operation without rows";
    // Values outside the tables: their decimal text in the buffer; the state
    // and protocol names have their own forms.
    for (auto &[op, fn] : ops) {
        // One negative and two positive candidates; a candidate that an operation does name is
        // skipped for that operation only.
        for (int v : {-7, 12345, 777}) {
            if (known[op].count(v))
                continue;
            char buf[CPIC_NAME_LN] = "";
            std::string got = fn(v, buf);
            if (op == "CpicStateName")
                EXPECT_EQ(got, "unknown state " + std::to_string(v));
            else if (op == "GwConnProt")
                EXPECT_EQ(got, "?");
            else {
                // For example 12345 gives "12345", written into the caller's buffer, so such a
                // result lives only as long as the buffer does.
                EXPECT_EQ(got, std::to_string(v)) << op;
                EXPECT_EQ(fn(v, buf), buf) << op << ": an unknown value returns the buffer";
            }
        }
    }
}

TEST(CpicNames, ReturnCodeListsAndTheGatewaysOwn)
{
    // These lists serve one operation each, so the code is in column 0 and the name in column 1,
    // unlike the "name" rows.
    for (const CpicRow &r : CpicRows("cm_rc")) {
        char buf[CPIC_NAME_LN];
        EXPECT_EQ(std::string(SAP_CMGETCPICERRSTR(std::stoi(r[0]), buf)), r[1]);
    }
    auto sap = CpicRows("sap_rc");
    EXPECT_EQ(sap.size(), 133u);
    std::set<int> sapValues, gwValues;
    for (const CpicRow &r : sap)
        sapValues.insert(std::stoi(r[0]));
    for (const CpicRow &r : CpicRows("gw_rc"))
        gwValues.insert(std::stoi(r[0]));
    // Every code from 0 to 1000 is named by exactly the lists it belongs to.
    for (int v = 0; v <= 1000; v++) {
        char a[CPIC_NAME_LN], b[CPIC_NAME_LN];
        std::string cpic = SAP_CMGETSAPERRSTR(v, a), gw = GwGetSapRc(v, b);
        // A result equal to the code's own digits counts as unnamed. Both sides must agree, so a
        // code missing from the list but named fails just as a listed code without a name does. A
        // code in only one of the two lists must come back as digits from the other operation.
        EXPECT_EQ(cpic == std::to_string(v), sapValues.count(v) == 0) << v;
        EXPECT_EQ(gw == std::to_string(v), gwValues.count(v) == 0) << v;
    }
    // The operations that give null rather than "" without a buffer.
    EXPECT_EQ(SAP_CMGETSAPERRSTR(0, nullptr), nullptr);
    EXPECT_EQ(CpicFuncName(1, nullptr), nullptr);
    EXPECT_EQ(SAP_CMGETSTATUSSTR(1, nullptr), nullptr);
    // EXPECT_STREQ tells a null pointer from an empty string, so these two cannot pass by
    // returning null.
    EXPECT_STREQ(SAP_CMGETCPICERRSTR(0, nullptr), "");
    EXPECT_STREQ(GwFuncName(209, nullptr), "");
}

TEST(CpicNames, FlagOperationsNameEveryBitFromTheLowest)
{
    auto ops = FlagOps();
    // Operation, then bit, then name. The inner key is unsigned and sorted, which gives the order
    // the joined text is built in below.
    std::map<std::string, std::map<unsigned, std::string>> bits;
    for (const CpicRow &r : CpicRows("flag"))
        bits[r[0]][(unsigned)std::stoi(r[1])] = r[2];
    ASSERT_EQ(bits.size(), ops.size());
    for (auto &[op, named] : bits) {
        char buf[GW_FLAGS_LN];
        std::string all;
        unsigned mask = 0;
        for (auto &[bit, name] : named) {
            EXPECT_EQ(std::string(ops[op](bit, buf)), name) << op << " " << bit;
            // Nothing is put between the names, so a separating blank has to be part of the row's
            // own text.
            all += name;  // the map is ordered from the lowest bit
            mask |= bit;
        }
        // The old text must not survive in front of the names; an operation that only appended
        // would fail here.
        strcpy(buf, "old contents");
        EXPECT_EQ(std::string(ops[op](mask, buf)), all) << op;
        // The buffer still holds the full list from the call before, so an empty result shows that
        // a mask of 0 clears it too.
        EXPECT_EQ(std::string(ops[op](0, buf)), "") << op << ": the buffer is cleared first";
    }
    char buf[GW_FLAGS_LN];
    // 0x84 is 0x04 and 0x80. The name of 0x04 comes first, and no blank is left at the end.
    EXPECT_EQ(std::string(GwGetInfo(0x84, buf)), "WITH_GW_SAP_PARAMS_HDR R3_CPIC_LOGIN_WITH_TERM");
}

TEST(CpicNames, DescriptionAndDetailTablesFirstPairWins)
{
    // The expected maps are filled as a search from the top of the table would find the texts:
    // when a number occurs twice, the later pair is ignored.
    std::map<int, std::string> descr, detail;
    for (const CpicRow &r : CpicRows("descr"))
        descr.emplace(std::stoi(r[1]), r[2]);  // emplace keeps the first
    for (const CpicRow &r : CpicRows("detail"))
        detail.emplace(std::stoi(r[1]), r[2]);
    ASSERT_GT(descr.size(), 110u);
    // The range starts below zero and covers the gaps between the codes. A number without a text
    // has to give "", not null, since a std::string is built from the result.
    for (int v = -1; v <= 1000; v++) {
        EXPECT_EQ(std::string(CpicErrDescr(v)), descr.count(v) ? descr[v] : "") << v;
        EXPECT_EQ(std::string(CpicErrTxt(v)), detail.count(v) ? detail[v] : "") << v;
    }
}

TEST(CpicNames, GatewayConnectionTypes)
{
    auto rows = CpicRows("conn_type");
    ASSERT_EQ(rows.size(), 17u);
    for (const CpicRow &r : rows) {
        char buf[CPIC_NAME_LN];
        EXPECT_EQ(std::string(GwGetConnStr(std::stoi(r[0]), buf)), r[1]);
    }
    char buf[CPIC_NAME_LN];
    // 15 has no name here and comes back as its digits.
    EXPECT_STREQ(GwGetConnStr(15, buf), "15");
}

using CpicErrors = CpicTest;

TEST_F(CpicErrors, LastErrorAsTextFieldsAndNumber)
{
    // These checks must run before the first CPIC_ERR, as they expect that no error is recorded.
    // The number is then set to 0, replacing the -1, while the return code reports the failure.
    int rc = -1;
    EXPECT_EQ(SAP_CMERRNO(&rc), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(traced().find("SAP_ICMGERR: no SAP ErrInfo available\n"), std::string::npos);
    EXPECT_STREQ(SAP_CMPERR(), "no SAP ErrInfo available");

    CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, "cpictest", GW_CONNECT_FAILED, "gwhost", "sapgw00");
    EXPECT_EQ(SAP_CMERRNO(&rc), CM_OK);
    EXPECT_EQ(rc, 236);
    const char *component = nullptr, *errText = nullptr, *detail = nullptr;
    // A caller passes null for the fields it does not want; only component, error text, number and
    // detail are asked for.
    EXPECT_EQ(SAP_CMGERR(&component, nullptr, nullptr, nullptr, &errText, &rc, &detail, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr),
              CM_OK);
    EXPECT_STREQ(component, "CPIC (TCP/IP)");
    EXPECT_STREQ(errText, "connect to SAP gateway failed (host gwhost, service sapgw00)");
    EXPECT_STREQ(detail, "");
    EXPECT_NE(std::string(SAP_CMPERR()).find("connect to SAP gateway failed (host gwhost"), std::string::npos);
    // the record went into the trace as well
    EXPECT_NE(traced().find("connect to SAP gateway failed"), std::string::npos);

    // description and detail share the arguments, the description's first
    CPIC_ERR(CPIC_COMP, CPIC_COMP_VERSION, "cpictest", C_STATE_CHECK, "ABCDEFGHIJ", "CMSEND", "RECEIVE");
    // The description takes the first argument and cuts the ten characters given to the eight of a
    // conversation id. The detail goes on with the two arguments left, CMSEND and RECEIVE.
    EXPECT_EQ(errField(ERR_FLD_ERROR), "program state check for conversation ABCDEFGH");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "called function CMSEND in state RECEIVE");
}

// The text of a "FREE" message, from EBCDIC, in a bounded area.
TEST_F(CpicErrors, FreeMessageText)
{
    // The three leading blanks are there to be dropped: 18 characters of text go in and 15 come
    // out.
    std::string text = "   partner says no";
    std::string ebcdic;
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM500", "FREE" + std::string(8, ' ') + text, &ebcdic));
    // The length works both ways: it goes in as the size of the whole message, here 30 bytes with
    // the 12 of the prefix, and comes back as the length of the text alone.
    int len = (int)ebcdic.size();
    const char *got = SAP_CMCERR((const unsigned char *)ebcdic.data(), &len);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "partner says no");
    EXPECT_EQ(len, 15);

    // far more than the area holds: 256 characters, terminated
    std::string longText(600, 'x');
    ASSERT_TRUE(IconvConvert("ISO-8859-1", "IBM500", "FREE" + std::string(8, ' ') + longText, &ebcdic));
    // 612 bytes go in, and the length must come back as what was kept, not as the 600 characters
    // that were sent.
    len = (int)ebcdic.size();
    got = SAP_CMCERR((const unsigned char *)ebcdic.data(), &len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(CPIC_CERR_AREA, 'x'));
    EXPECT_EQ(len, CPIC_CERR_AREA);

    // The prefix is "FREE" and eight more bytes, 12 in all. The data still holds the long text, so
    // it is the length passed that ends the message.
    len = 12;  // nothing after the prefix
    EXPECT_EQ(SAP_CMCERR((const unsigned char *)ebcdic.data(), &len), nullptr);
    // The length would leave a text here, but "FREE" has other byte values in ASCII than in
    // EBCDIC, so the prefix does not match and the result is null.
    std::string plain = "FREE        ascii text";
    len = (int)plain.size();
    EXPECT_EQ(SAP_CMCERR((const unsigned char *)plain.data(), &len), nullptr);
}
