// Fixture of the CPI-C channel-driver tests: a fresh CPI-C process state
// (the fake gateway's fixture), a fresh connection layer with rows 0 and 12
// filled by the drivers, and the RFC trace in the test process's directory.
#ifndef TESTS_RFC_CPIXTEST_H
#define TESTS_RFC_CPIXTEST_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "abrfccon.h"
#include "abrfcio.h"
#include "rfcapi.h"
#include "abrfctrc.h"
#include "memdrv.h"
#include "rfccpix.h"
#include "rfcreg.h"
#include "src/krn/cpic/cpicconvtest.h"
#include "rfcpy.h"
#include "src/krn/dptrc/rfctrcdir.h"

class CpixTest : public CpicConvTest {
protected:
    void SetUp() override
    {
        CpicConvTest::SetUp();
        RfcTraceDir();
        ab_rfcio_free();
        ab_rfcio_init();
        abrfc_putenv("RFC_TRACE", nullptr);
        abrfc_putenv("CPIC_TRACE", nullptr);
        abrfc_putenv("RFC_NO_COMPRESS", nullptr);
        abrfc_putenv("RFC_R2SECU", nullptr);
        ab_rfccpix_channels();
        // The engine's conversations keep CPI-C's own time-outs (the
        // fixture's): the library's receive time-out is its tests' to set.
        ab_rfccpix_set_timeout(0);
        ab_rfcerrclear();
        ab_rfcmsgclear();
        ab_RfcTraceFile(nullptr);
        unlink(RfcTracePath().c_str());
    }
    void TearDown() override
    {
        ab_rfcclose(0);
        ab_rfcio_free();
        ab_RfcTraceFile(nullptr);
        CpicConvTest::TearDown();
    }
    static std::string RfcTracePath() { return RfcTraceDir() + "/dev_rfc"; }
    static std::string RfcTrace()
    {
        ab_RfcTraceFile(nullptr);
        return ReadFile(RfcTracePath());
    }
    static RFC_CPIX_AREA *Area(RFC_CONN_HANDLE h) { return cpix_area(ab_rfccntl(h)->area); }

    // A client connection to the SAP system behind the gateway (system 00
    // on 127.0.0.1, client 000, English), logged on with `password`: 0 when
    // the open or the logon failed.
    static RFC_CONN_HANDLE OpenSap(const FakeGateway &gw, const char *password = "")
    {
        RFCIO_OPTIONS o = memdrv::options("TARVEX", password);
        memcpy(o.host, "127.0.0.1", 9);
        memcpy(o.sysnr, "00", 2);
        memcpy(o.client, "000", 3);
        o.lang[0] = 'E';
        memcpy(o.gwhost, "127.0.0.1", 9);
        std::string serv = gw.service();
        memcpy(o.gwserv, serv.data(), serv.size());
        RFC_CONN_HANDLE h = ab_rfcopen("TARVEX", 6, 0, "SAPDEST", 7, RFC_CHANNEL_EXT, &o, nullptr);
        if (h != 0 && ab_rfccon(h, 0) != 0)
            return 0;
        return h;
    }
    // A registered server of the program at the peer (channel 12).
    static RFC_CONN_HANDLE Register(const FakeGateway &gw, const char *program, RFC_REGISTER_DATA *r = nullptr)
    {
        RFC_REGISTER_DATA own;
        if (r == nullptr) {
            r = &own;
            memset(r, 0, sizeof *r);
        }
        snprintf(r->program_id, sizeof r->program_id, "%s", program);
        snprintf(r->gateway_host, sizeof r->gateway_host, "%s", "127.0.0.1");
        snprintf(r->gateway_service, sizeof r->gateway_service, "%s", gw.service().c_str());
        return ab_rfcaccept(RFC_CHANNEL_REG, r, (int)sizeof *r);
    }
    // Listens through the API (bounded: `tries` times 20 ms) until something
    // other than RFC_RETRY comes.
    static int Listen(RFC_CONN_HANDLE h, int tries = 250)
    {
        int rc = RFC_RETRY;
        for (int i = 0; i < tries && rc == RFC_RETRY; i++) {
            rc = RfcListen(h);
            if (rc == RFC_RETRY)
                usleep(20000);
        }
        return rc;
    }
    // The fake SAP system's transcript lines that contain `what`.
    static std::vector<std::string> SapLines(const FakeGateway &gw, const std::string &what)
    {
        std::vector<std::string> v;
        for (const std::string &l : gw.lines())
            if (l.find(" sap ") != std::string::npos && l.find(what) != std::string::npos)
                v.push_back(l);
        return v;
    }
    // The same lines from "sap " on.
    static std::vector<std::string> SapSaid(const FakeGateway &gw, const std::string &what)
    {
        std::vector<std::string> v;
        for (const std::string &l : SapLines(gw, what))
            v.push_back(l.substr(l.find(" sap ") + 1));
        return v;
    }
    // Waits (bounded: `tries` times 10 ms) until `n` lines of the SAP system
    // contain `what`.
    static bool WaitSap(const FakeGateway &gw, const std::string &what, size_t n = 1, int tries = 500)
    {
        for (int i = 0; i < tries; i++) {
            if (SapLines(gw, what).size() >= n)
                return true;
            usleep(10000);
        }
        return false;
    }
    // Whether the gateway gave the registration of its connection 1 up: the
    // program unregistered or its connection closed.
    static bool Unlisted(const FakeGateway &gw)
    {
        for (int i = 0; i < 500; i++) {
            for (const std::string &l : gw.lines())
                if (l.rfind("1 unregtp program=", 0) == 0 || l == "1 closed")
                    return true;
            usleep(10000);
        }
        return false;
    }
    // Listens until a call came (bounded): the listen's last result.
    static int ListenForCall(RFC_CONN_HANDLE h, int tries = 250)
    {
        int rc = RFCIO_LISTEN_NONE;
        for (int i = 0; i < tries && rc == RFCIO_LISTEN_NONE; i++) {
            rc = ab_rfclisten(h);
            if (rc == RFCIO_LISTEN_NONE)
                usleep(20000);
        }
        return rc;
    }
    // Bytes as the connection's next read delivers them (all that is unread).
    static std::string Unread(RFC_CONN_HANDLE h)
    {
        RFC_CNTL *c = ab_rfccntl(h);
        std::string s((const char *)c->pos, c->unread);
        ab_rfcread(h, nullptr, c->unread);
        return s;
    }
    // Writes an answer without the identification items in front, and sends it.
    static int Answer(RFC_CONN_HANDLE h, const std::string &bytes)
    {
        ab_rfccntl(h)->ioflags |= RFC_IO_IDSENT;
        int rc = ab_rfcwrite(h, bytes.data(), (unsigned)bytes.size());
        return rc != 0 ? rc : ab_rfcflush(h);
    }
    // Waits (bounded) until the partner of a conversation got data that end
    // with `bytes` (the engine puts its identification items in front).
    static bool PartnerGot(const FakeGateway &gw, const std::string &conv, const std::string &bytes)
    {
        std::string tail = Hex(bytes);
        for (int i = 0; i < 500; i++) {
            for (auto &l : gw.linesWith(conv + " partner got "))
                if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            usleep(10000);
        }
        return false;
    }
    // Latin-1 text in code page 037, by Python's codec.
    static std::string Ebcdic(const std::string &text)
    {
        std::string out = rfcpy::run("cp037.py", "enc", rfcpy::hex(text) + "\n");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return rfcpy::unhex(out);
    }
    static std::string Id8(const unsigned char *id) { return std::string((const char *)id, 8); }
};

#endif
