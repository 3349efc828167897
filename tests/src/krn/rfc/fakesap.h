// Runs the scripted SAP system (tests/peers/fakesap.py) in its offline forms
// beside the tests, and reads its transcript lines.
#ifndef TESTS_RFC_FAKESAP_H
#define TESTS_RFC_FAKESAP_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "abrfcrcv.h"
#include "rfcengine.h"
#include "rfcpy.h"

namespace fakesap {

// The seven tables in the order of the interface, with their row structure
// (index into sxobject::Structures()).
inline const struct {
    const char *name;
    int structure;
} kTables[7] = {{"RECEIVERS", 3},     {"PACKING_LIST", 4}, {"CONTENTS_BIN", 5}, {"CONTENTS_TXT", 6},
                {"OBJECT_HEADER", 6}, {"OBJECT_PARA", 7},  {"OBJECT_PARB", 8}};
inline const char *const kParams[3] = {"RECEIVE_INFO", "DOCUMENT_DATA", "SYSTEM_DATA"};

// Output lines of "fakesap.py MODE OPTIONS" with hex input.
inline std::vector<std::string> FakeSap(const std::string &mode, const std::string &options, const std::string &input = "")
{
    std::string opts = options;
    std::replace(opts.begin(), opts.end(), ',', ' ');
    return rfcpy::lines(rfcpy::run("../../../peers/fakesap.py", mode + " " + opts, rfcpy::hex(input)));
}

// What the fake SAP system said it sends in a call.
struct SapCall {
    std::map<std::string, std::string> params;
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> records;
};

inline SapCall SapCallOf(const std::string &options)
{
    SapCall c;
    for (const std::string &l : FakeSap("call", options)) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 3 && w[0] == "param")
            c.params[w[1]] = rfcpy::unhex(w[2]);
        else if (w.size() == 3 && w[0] == "row")
            c.rows[w[1]].push_back(rfcpy::unhex(w[2]));
        else if (w.size() == 2 && w[0] == "record")
            c.records.push_back(rfcpy::unhex(w[1]));
    }
    return c;
}

// Receives the SX_OBJECT_RECEIVE call waiting on `h` as the gateway
// application does (the three structures into buffers, the seven tables
// created by the library into `st`) and checks that it is what the fake SAP
// system says it sent. Handles and lengths in the order of
// sxobject::Structures(). The caller deletes the tables.
inline void ReceiveSxCall(RFC_CONN_HANDLE h, const std::vector<RFC_TYPE_HANDLE> &handles,
                          const std::vector<unsigned> &lengths, SapCall &want, RFC_TABLE st[8])
{
    char name[40] = {};
    ASSERT_EQ(ab_rfcxfname(h, name, sizeof name), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(std::string(name, 17), "SX_OBJECT_RECEIVE");
    std::string rec[3];
    RFC_PARAMETER sp[4] = {};
    for (int i = 0; i < 3; i++) {
        rec[i].assign(lengths[i], '\0');
        sp[i] = {kParams[i], (unsigned)strlen(kParams[i]), handles[i], lengths[i], rec[i].data()};
    }
    for (int i = 0; i < 7; i++)
        st[i] = {kTables[i].name, (unsigned)strlen(kTables[i].name), handles[kTables[i].structure],
                 lengths[kTables[i].structure], nullptr, RFC_ITMODE_BYREFERENCE, 0};
    st[7] = {};
    ASSERT_EQ(ab_rfcxgdata(h, sp, st), 0) << ab_rfcthrglob()->msg;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rfcpy::hex(rec[i]), rfcpy::hex(want.params[kParams[i]])) << kParams[i];
    for (int i = 0; i < 7; i++) {
        ASSERT_NE(st[i].ithandle, nullptr) << kTables[i].name;
        EXPECT_EQ(rfctest::Lines(st[i].ithandle), want.rows[kTables[i].name]) << kTables[i].name;
    }
}

inline bool Has(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline int Count(const std::vector<std::string> &lines, const std::string &prefix)
{
    return (int)std::count_if(lines.begin(), lines.end(),
                              [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

inline std::string Joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l.substr(0, 160) + "\n";
    return s;
}

} // namespace fakesap

#endif
