// Shared fixture of the conversation tests: a fresh CPI-C process state for
// every test (table, settings, trace), the fake gateway's transcript read as
// requests, and golden requests built by the peer from the byte layouts.
#ifndef TESTS_CPICCONVTEST_H
#define TESTS_CPICCONVTEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cpic.h"
#include "cpicsnc.h"
#include "snc.h"
#include "cpictest.h"
#include "ni.h"
#include "src/krn/gw/fakegwpeer.h"

// An SNC settings block of a conversation: SNC on, the role and quality
// given, the partner's and our own name (null: none) and the GSS-API
// library to load.
inline std::vector<unsigned char> SncBlock(unsigned char role, unsigned char qop, const char *partner,
                                           const char *myname, const char *lib)
{
    std::vector<unsigned char> b(CPIC_SNC_DATA_LN, 0);
    b[0] = 1;
    b[SNC_DATA_MODE] = 1;
    b[SNC_DATA_QOP] = qop;
    b[SNC_DATA_ROLE] = role;
    if (partner != nullptr)
        snprintf((char *)b.data() + SNC_DATA_PARTNER, SNC_DATA_NAME_LN, "%s", partner);
    if (myname != nullptr)
        snprintf((char *)b.data() + SNC_DATA_MYNAME, SNC_DATA_NAME_LN, "%s", myname);
    snprintf((char *)b.data() + SNC_DATA_LIB, SNC_DATA_NAME_LN, "%s", lib);
    return b;
}

class CpicConvTest : public CpicTest {
protected:
    void SetUp() override
    {
        CpicTest::SetUp();
        for (const char *v : {"CPIC_MAX_CONV", "CPIC_BUFFERING", "CPIC_COMPATIBILITY", "CPIC_WITH_LU_ADDR",
                              "CPIC_CONNECT_TIMEOUT", "CPIC_TRACE", "SNC_MODE", "SNC_LIB", "SNC_QOP", "SNC_ROLE",
                              "SNC_PARTNERNAME", "SNC_MYNAME", "SIDE_INFO"})
            unsetenv(v);
        setenv("USER", "tester", 1);
        CpicProExit();
        ResetSnc();
        cpic_buffering = 1;
        cpic_buffering_init = 0;
        gw_compatibility = 0;
        cpic_with_lu_addr = 0;
        hostname_initialized = service_initialized = protocol_initialized = 0;
        protocol = ' ';
        st_arg_ptr = nullptr;
        init_trace = 0;
        accptp_trcset = 0;
        accptp_trclevel = 0;
        snprintf(my_TP_name, sizeof my_TP_name, "%s", "SAPCPIC");
        my_TP_name_length = 7;
        CM_RETURN_CODE rc;
        ASSERT_EQ(STInitGlobals(&rc, 0), 0);
        // No test waits on a peer without limit.
        ASSERT_EQ(SAP_CMTIMEOUT(5000, &rc), 0);
    }
    void TearDown() override
    {
        std::set<int> handles;
        for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
            if (!conv_proto[i].in_use)
                continue;
            handles.insert(conv_proto[i].write_hdl);
            handles.insert(conv_proto[i].read_hdl);
        }
        for (int h : handles)
            if (h != NI_INVALID_HDL)
                NiCloseHandle(h);
        CpicProExit();
        ResetSnc();
        CpicTest::TearDown();
    }

    // SNC starts once per process; every test starts it afresh, and SNC's
    // trace leaves the test's trace file before that file is closed.
    static void ResetSnc()
    {
        SncSetTraceFile(nullptr);
        SncDone();
        snc_initialized = 0;
    }
    static std::string Id(const unsigned char *id) { return std::string((const char *)id, 8); }
    static CPIC_CONVERSATION *Conv(const unsigned char *id) { return STSearchConv(id, 0); }
    static CPIC_CONVERSATION *Reg(int socket)
    {
        char id[16];
        snprintf(id, sizeof id, "HDL%-5d", socket);
        return STSearchConv((const unsigned char *)id, 0);
    }
    static std::string Hex(const std::string &s) { return FakeGateway::Hex(s.data(), s.size()); }

    // The packets a connection of the peer received, as hex.
    static std::vector<std::string> Packets(const FakeGateway &gw, int conn)
    {
        std::vector<std::string> out;
        std::string prefix = std::to_string(conn) + " packet ";
        for (auto &l : gw.linesWith(prefix)) {
            size_t sp = l.find(' ', prefix.size());
            out.push_back(l.substr(sp + 1));
        }
        return out;
    }
    // The request names a connection of the peer received, in order.
    static std::vector<std::string> Requests(const FakeGateway &gw, int conn)
    {
        std::vector<std::string> out;
        std::string prefix = std::to_string(conn) + " rq ";
        for (auto &l : gw.linesWith(prefix))
            out.push_back(l.substr(prefix.size(), l.find(' ', prefix.size()) - prefix.size()));
        return out;
    }
    static std::string Golden(std::vector<std::string> fields)
    {
        fields.insert(fields.begin(), "appc");
        return FakeGateway::Golden(fields);
    }

    // A client conversation through the peer, started and allocated.
    CM_RETURN_CODE Start(const FakeGateway &gw, unsigned char id[8], const char *tp = "PARTNER",
                         bool allocate = true)
    {
        memset(id, ' ', 8);
        CM_RETURN_CODE rc = -1;
        SAP_STINIT3(id, nullptr, "app", tp, "127.0.0.1", gw.service().c_str(), 'I', 0, nullptr, &rc);
        if (rc != CM_OK || !allocate)
            return rc;
        return STALLC(id, &rc);
    }
    int Register(const FakeGateway &gw, const char *program)
    {
        int sock = -1;
        CM_RETURN_CODE rc = -1;
        EXPECT_EQ(SAP_CMREGTP(program, "127.0.0.1", gw.service().c_str(), &sock, &rc), 0);
        return sock;
    }
};

#endif
