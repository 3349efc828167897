// Test helpers of the gateway: a fixture with a private working directory
// (the spool lives in its data/), a configuration directory with kest.conf
// and tarvex.conf, saprfc.ini for the fake gateway, the fake fax server and
// the fake gateway (with the scripted SAP system as its partner) on
// loopback, and a logger that keeps every gateway log line.
#ifndef TARVEX_TESTS_GWTEST_H
#define TARVEX_TESTS_GWTEST_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "faxclient.h"
#include "pagesize.h"
#include "sap.h"
#include "tarvex.h"
#include "src/krn/gw/fakegwpeer.h"
#include "util/fakefaxpeer.h"

namespace gwtest {

inline std::vector<std::string>& Logs()
{
    static std::vector<std::string> lines;
    return lines;
}

// The gateway's logger in the tests: every line is kept.
inline int CaptureLog(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fxStr s = faxVFormat(fmt, ap);
    va_end(ap);
    Logs().push_back(std::string(s, s.length()));
    return 0;
}

inline bool Logged(std::string const& line)
{
    for (auto const& l : Logs())
        if (l == line)
            return true;
    return false;
}

inline std::vector<std::string> LoggedWith(std::string const& prefix)
{
    std::vector<std::string> out;
    for (auto const& l : Logs())
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

inline std::string ReadFile(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(std::string const& path, std::string const& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string Hex(std::string const& s)
{
    return FakeGateway::Hex(s.data(), s.size());
}

inline std::string Unhex(std::string const& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char) std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// The one saprfc.ini of the test process: the RFC library reads the
// variables that name it once, so each test rewrites the file instead. A
// short receive time-out keeps a silent partner from holding a test long.
inline std::string const& IniPath()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/gwiniXXXXXX";
        std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        std::string p = dir + "/saprfc.ini";
        setenv("RFC_INI", p.c_str(), 1);
        setenv("RFC_RECEIVE_TIMEOUT", "5", 1);
        setenv("RFC_TRACE_DIR", dir.c_str(), 1);
        RfcInit();
        return p;
    }();
    return path;
}

class GwTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IniPath();
        char tmpl[] = "/tmp/gwtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("data", 0700), 0);
        ASSERT_EQ(mkdir("conf", 0700), 0);
        conf = dir + "/conf";
        Tarvex::confDir = conf.c_str();
        Logs().clear();
        SAP::logger = CaptureLog;
        PageSizeInfo::useDatabaseFile((std::string(TARVEX_SOURCE_DIR) + "/etc/pagesizes").c_str());
        WriteFile(conf + "/typerules", "0\tbyte\tx\tps\n");
        WriteFile(conf + "/dialrules", "");
    }
    void TearDown() override
    {
        // Every connection a test left open, registrations included.
        RfcClose(0);
        if (chdir(oldCwd.c_str()) != 0)
            ADD_FAILURE() << "chdir back";
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << "rm " << dir;
    }

    void Fax(std::vector<std::string> const& switches = {}) { fax = std::make_unique<FakeFaxPeer>(switches); }
    void Gw(std::vector<std::string> const& switches = { "--partner", "sap" })
    {
        gw = std::make_unique<FakeGateway>(switches);
        Ini(gw->service());
    }
    // saprfc.ini: TARVEXS registers program TARVEX at the gateway, TARVEXC
    // logs on through it.
    void Ini(std::string const& service)
    {
        WriteFile(IniPath(), "DEST=TARVEXS\nTYPE=R\nPROGID=TARVEX\nGWHOST=127.0.0.1\nGWSERV=" + service +
                                 "\n\nDEST=TARVEXC\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\nGWHOST=127.0.0.1\nGWSERV=" +
                                 service + "\n");
    }
    // kest.conf for the fake fax server, tarvex.conf with the given lines.
    void Conf(std::string const& tarvexConf = "", std::string const& kestExtra = "")
    {
        int port = fax ? fax->port : 1;
        WriteFile(conf + "/kest.conf", "host: 127.0.0.1\nport: " + std::to_string(port) + "\ntyperules: " + conf +
                                           "/typerules\ndialrules: " + conf + "/dialrules\ndatatimeout: 10\n" +
                                           kestExtra);
        WriteFile(conf + "/tarvex.conf", tarvexConf);
    }
    // A server connection registered at the fake gateway.
    std::unique_ptr<SAP> Server()
    {
        auto s = std::make_unique<SAP>("TARVEXS");
        gw->waitFor("1 registered");
        return s;
    }
    std::unique_ptr<SAP> Client(char const* password = "secret")
    {
        return std::make_unique<SAP>("TARVEXC", "000", "TARVEX", password);
    }
    // Runs dispatch passes until pred holds or the seconds are over (the
    // limit only ends a test that fails).
    static bool RunUntil(std::function<bool()> const& pred, int seconds = 20)
    {
        for (int i = 0; i < seconds * 20; i++) {
            if (pred())
                return true;
            long sec = 0, usec = 50000;
            Dispatcher::instance().dispatch(sec, usec);
        }
        return pred();
    }
    // Transcript lines of the fake SAP system that contain what.
    std::vector<std::string> Sap(std::string const& what) const
    {
        std::vector<std::string> v;
        for (std::string const& l : gw->lines())
            if (l.find(" sap ") != std::string::npos && l.find(what) != std::string::npos)
                v.push_back(l.substr(l.find(" sap ") + 1));
        return v;
    }

    // The fax transcript's lines that contain with, all connections.
    std::vector<std::string> FaxLines(std::string const& with) const
    {
        std::vector<std::string> out;
        std::istringstream in(fax->transcript());
        std::string l;
        while (std::getline(in, l))
            if (l.find(with) != std::string::npos)
                out.push_back(l);
        return out;
    }

    std::string dir, oldCwd, conf;
    std::unique_ptr<FakeFaxPeer> fax;
    std::unique_ptr<FakeGateway> gw;
};

} // namespace gwtest

#endif
