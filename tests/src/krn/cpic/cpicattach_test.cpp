// CPI-C process set-up, attach and detach. The process state is set up once
// per process, so each case runs in a process of its own and reports the
// first failed check on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpicconv.h"
#include "cpicglob.h"
#include "cpicsupp.h"
#include "cpictest.h"
#include "cpictrc.h"
#include "ni.h"



// The vector is static because the attach keeps the pointer itself and does not copy the
// arguments.
static char a0[] = "/opt/sap/bin/myprog.exe", a1[] = "gwhost", a2[] = "sapgw00";
static char *args[] = {a0, a1, a2, nullptr};

static int AttachOnceThenDetach()
{
    // Without these variables the set-up falls back to the defaults checked below.
    unsetenv("CPIC_TRACE");
    unsetenv("CPIC_MAX_CONV");
    CPIC_CHECK(SAP_CPIC_PROCESS_ATTACH(args) == 1);
    CPIC_CHECK(st_arg_ptr == args);
    // The TP name is the program's file name without directory and without .exe.
    CPIC_CHECK(strcmp(my_TP_name, "myprog") == 0 && my_TP_name_length == 6);
    CPIC_CHECK(cpic_max_conv == CPIC_MAX_CONV_DEFAULT && conv_proto != nullptr);
    CPIC_CHECK(my_hostname[0] != 0);
    char *host = nullptr;
    CM_RETURN_CODE rc;
    // The pointers are compared: the host handed back is the argument itself, not a copy.
    CPIC_CHECK(SAP_CMGWHOST(&host, &rc) == 0 && host == a1);
    char b0[] = "other";
    char *other[] = {b0, nullptr};
    CPIC_CHECK(SAP_CPIC_PROCESS_ATTACH(other) == 1);
    CPIC_CHECK(st_arg_ptr == args);  // a second attach leaves the vector alone
    CPIC_CHECK(SAP_CPIC_THREAD_ATTACH() == 1);

    CPIC_CHECK(SAP_CPIC_PROCESS_DETACH() == 1);
    // Detach undoes the whole set-up: the table is gone, its size is back at -1 and the key of the
    // thread block is invalid.
    CPIC_CHECK(conv_proto == nullptr && cpic_max_conv == -1);
    CPIC_CHECK(cpic_glob_key == THR_INVALID_KEY);
    CPIC_CHECK(ErrIsAInfo() == 0);
    // the next call makes a new block; the next set-up a new table
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    CPIC_CHECK(g != nullptr && g->connect_timeout == 60000);
    CPIC_CHECK(STInitGlobals(&rc, 0) == 0 && conv_proto != nullptr);
    return 0;
}

TEST(CpicAttachDeathTest, AttachOnceThenDetach) { IN_OWN_PROCESS(AttachOnceThenDetach()); }

static int EnvironmentSettings()
{
    // The variables are read during set-up, so they have to be in place before STInitGlobals.
    setenv("CPIC_MAX_CONV", "2", 1);
    setenv("CPIC_COMPATIBILITY", "1", 1);
    setenv("CPIC_BUFFERING", "0", 1);
    setenv("CPIC_CONNECT_TIMEOUT", "2500", 1);
    CM_RETURN_CODE rc = -1;
    CPIC_CHECK(STInitGlobals(&rc, 0) == 0 && rc == 0);
    CPIC_CHECK(cpic_max_conv == 2 && gw_compatibility == 1 && cpic_buffering == 0 && cpic_buffering_init == 1);
    CPIC_CHECK(R3IGetGlob()->connect_timeout == 2500);
    // The process settings are carried into the table's entries, here buffering and the timeout.
    CPIC_CHECK(conv_proto[1].buffering_state == 0);
    CPIC_CHECK(conv_proto[0].connect_timeout == 2500);
    int index;
    // With two entries the third request fails with 20, and the error information carries code
    // 466.
    CPIC_CHECK(STIGetNewConv("t", &index) == 0 && STIGetNewConv("t", &index) == 0);
    CPIC_CHECK(STIGetNewConv("t", &index) == 20);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_RC)) == "466");
    CPIC_CHECK(std::string(ErrGetMyLocation()) == "CPIC (TCP/IP) on local host");
    return 0;
}

TEST(CpicAttachDeathTest, EnvironmentSettings) { IN_OWN_PROCESS(EnvironmentSettings()); }

// A table sized by the environment stays within what the network interface
// can connect; a value outside that, or no number, gives the default.
static int TableSizeIsBounded(const char *value)
{
    setenv("CPIC_MAX_CONV", value, 1);
    // A negative timeout is ignored just like a bad table size, and 60000 stays.
    setenv("CPIC_CONNECT_TIMEOUT", "-7", 1);
    CM_RETURN_CODE rc;
    CPIC_CHECK(STInitGlobals(&rc, 0) == 0);
    CPIC_CHECK(cpic_max_conv == CPIC_MAX_CONV_DEFAULT);
    CPIC_CHECK(R3IGetGlob()->connect_timeout == 60000);
    return 0;
}

TEST(CpicAttachDeathTest, TableSizeIsBounded)
{
    // Zero, a negative number, no number, a value above the limit, and one too large even for 64
    // bits.
    for (const char *v : {"0", "-3", "abc", "2049", "99999999999999999999"}) {
        // In this style the child process starts the test program afresh, so each value meets a
        // process that has not been set up. The function's result becomes the exit code, and 0
        // means that its checks held.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(_exit(TableSizeIsBounded(v)), testing::ExitedWithCode(0), "") << v;
    }
}

static int ProcessDefaults()
{
    // A service name may have 19 characters; 20 are refused. The 19 returned is the error code,
    // not a length.
    std::string serv19(19, 's'), serv20(20, 's');
    CPIC_CHECK(SAP_STINIT(nullptr, nullptr, serv20.c_str(), ' ') == 19);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) ==
          "illegal parameter value ( function=SAP_STINIT / parameter=gw_serv / value=" + serv20 + " )");
    // The parameters are checked before the set-up, so a refused call leaves no table behind.
    CPIC_CHECK(cpic_max_conv == -1);
    CPIC_CHECK(SAP_STINIT(nullptr, std::string(129, 'h').c_str(), nullptr, ' ') == 19);
    CPIC_CHECK(SAP_STINIT(nullptr, nullptr, nullptr, 'X') == 19);
    CPIC_CHECK(std::string(ErrGetFld(ERR_FLD_ERROR)) == "wrong protocol value X");
    // The valid call stores all three defaults, marks them as initialized and does the set-up as
    // well, including the TP name from the vector.
    CPIC_CHECK(SAP_STINIT(args, "gw.example", serv19.c_str(), 'R') == 0);
    CPIC_CHECK(gw_service == serv19 && service_initialized);
    CPIC_CHECK(strcmp(gw_hostname, "gw.example") == 0 && hostname_initialized);
    CPIC_CHECK(protocol == 'R' && protocol_initialized);
    CPIC_CHECK(cpic_max_conv == CPIC_MAX_CONV_DEFAULT);
    CPIC_CHECK(strcmp(my_TP_name, "myprog") == 0);
    return 0;
}

TEST(CpicAttachDeathTest, ProcessDefaults) { IN_OWN_PROCESS(ProcessDefaults()); }

// The operating-system socket behind a conversation's network handle.
static int SocketOfAConversation()
{
    CM_RETURN_CODE rc;
    CPIC_CHECK(STInitGlobals(&rc, 0) == 0);
    int index;
    CPIC_CHECK(STIGetNewConv("t", &index) == 0);
    CPIC_CONVERSATION *c = &conv_proto[index];
    // The identifier is eight bytes without a terminating zero, and the lookup goes by it.
    memcpy(c->conv_id, "CONVSOCK", 8);
    unsigned short port = 0xFFFF;
    NI_HDL listener;
    CPIC_CHECK(Ni2Listen(&port, &listener) == 0);
    // A listening handle is enough here, because only the mapping from handle to socket is tested
    // and no data flows.
    c->read_hdl = c->write_hdl = listener;
    int want = -1, sock = -1;
    CPIC_CHECK(NiHdlToSock(listener, &want) == 0);
    CPIC_CHECK(SAP_CMHANDLE(c->conv_id, &sock, &rc) == 0 && rc == 0 && sock == want);
    NiCloseHandle(listener);
    CPIC_CHECK(SAP_CMHANDLE(c->conv_id, &sock, &rc) == 20);  // a handle that no longer exists
    // A conversation without a usable handle gives 20, whether the handle was closed or never set;
    // an unknown identifier gives 19.
    c->read_hdl = -1;
    CPIC_CHECK(SAP_CMHANDLE(c->conv_id, &sock, &rc) == 20);
    CPIC_CHECK(SAP_CMHANDLE((const unsigned char *)"NOTKNOWN", &sock, &rc) == 19);
    return 0;
}

TEST(CpicAttachDeathTest, SocketOfAConversation) { IN_OWN_PROCESS(SocketOfAConversation()); }
