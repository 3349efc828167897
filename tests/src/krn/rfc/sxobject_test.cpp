// The interface of SX_OBJECT_RECEIVE through two engine instances: the nine
// SAPconnect structures installed from their field tables, a call with
// three structure parameters and seven tables, received into tables the
// library creates, and the answer that carries only RECEIVERS back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sxobject.h"

using rfctest::Lines;

TEST_F(RfcSxObject, SxObjectReceiveRoundTrip)
{
    std::mt19937 rng(7);
    ASSERT_EQ(lengths, (std::vector<unsigned>{3205, 180, 10, 1541, 145, 255, 255, 92, 285}));
    Call call;
    MakeCall(call, rng);
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "SX_OBJECT_RECEIVE", 17, call.imp, call.tab, 0), 0);

    // The server's side, as the gateway application sets it up.
    char name[30];
    ASSERT_EQ(ab_rfcxfname(p.server, name, sizeof name), 0);
    EXPECT_EQ(std::string(name, 17), "SX_OBJECT_RECEIVE");
    Serve serve;
    MakeServe(serve);
    RFC_TABLE *stab = serve.stab;
    ASSERT_EQ(ab_rfcxgdata(p.server, serve.sp, stab), 0) << ab_rfcthrglob()->msg;
    ExpectReceived(serve, call);

    // The answer: one result row per receiver, only RECEIVERS goes back.
    for (uint32_t i = 1; i <= ItFill(stab[0].ithandle); i++)
        memcpy((char *)ItGupLine(stab[0].ithandle, i) + 1287, "711 ", 4);
    ItHandle receivers = stab[0].ithandle;
    std::vector<std::string> answered = Lines(receivers);
    stab[1].name = nullptr;
    ASSERT_EQ(ab_rfcbxt(p.server, nullptr, stab), 0);
    EXPECT_EQ(stab[0].ithandle, nullptr) << "the library's table went with the answer";

    RFC_TABLE ctab[] = {call.tab[0], {}};
    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, ctab, &exc), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(Lines(call.sent[0]), answered);
}
