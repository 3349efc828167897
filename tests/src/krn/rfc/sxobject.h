// The interface of SX_OBJECT_RECEIVE for the engine tests: the nine
// SAPconnect structures as field tables, records of them filled from a
// seed, the seven tables of the call, and a fixture that installs the
// structures (handles and lengths in the order of Structures()).
#ifndef TESTS_RFC_SXOBJECT_H
#define TESTS_RFC_SXOBJECT_H

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <cstring>

#include "rfcengine.h"

namespace sxobject {

struct Field {
    const char *name;
    unsigned type, length;
};

inline const std::vector<std::pair<const char *, std::vector<Field>>> &Structures()
{
    static const std::vector<std::pair<const char *, std::vector<Field>>> all = {
        {"SXRECINFI1",
         {{"Comm_id", 0, 964}, {"Sender", 0, 1215}, {"Adr_type", 0, 4}, {"Reply_to", 0, 964}, {"Send_date", 1, 8},
          {"Send_time", 3, 6}, {"Creat_date", 1, 8}, {"Creat_time", 3, 6}, {"Snd_viname", 0, 30}}},
        {"SXDOCCHGI1",
         {{"Obj_name", 0, 12},  {"Obj_descr", 0, 50}, {"Obj_langu", 0, 1},  {"Obj_sort", 0, 10},  {"Obj_expdat", 1, 8},
          {"Sensitivty", 0, 1}, {"Obj_prio", 0, 1},   {"No_change", 0, 1},  {"Priority", 0, 1},   {"Expiry_dat", 1, 8},
          {"Proc_type", 0, 1},  {"Proc_name", 0, 30}, {"Proc_syst", 0, 10}, {"Proc_clint", 0, 3}, {"Skip_scren", 0, 1},
          {"To_do_out", 0, 1},  {"Free_del", 0, 1},   {"Doc_size", 0, 12},  {"Sta_time", 3, 6},   {"Sta_date", 1, 8},
          {"End_time", 3, 6},   {"End_date", 1, 8}}},
        {"SXSYSDATI1", {{"Node", 0, 6}, {"Version", 0, 4}}},
        {"SXEXTRECI1",
         {{"Receiver", 0, 1215}, {"Adr_typ", 0, 4},    {"Copy_list", 0, 1},  {"Express", 0, 1},   {"Copy", 0, 1},
          {"Blind_copy", 0, 1},  {"No_forward", 0, 1}, {"No_print", 0, 1},   {"To_answer", 0, 1}, {"To_do_expl", 0, 1},
          {"To_do_grp", 0, 1},   {"Com_type", 0, 6},   {"Lfdnr", 0, 3},      {"Fax", 0, 30},      {"Country", 0, 3},
          {"Spool_id", 0, 5},    {"Notif_del", 0, 1},  {"Notif_read", 0, 1}, {"Notif_ndel", 0, 1}, {"Sap_body", 0, 1},
          {"Rec_date", 1, 8},    {"Retrn_code", 0, 4}, {"Visname", 0, 30},   {"Proctime", 3, 6},  {"Procdate", 1, 8},
          {"Tnef", 0, 1},        {"Mime", 0, 1},       {"Uuencode", 0, 1},   {"Code", 0, 3},      {"Msgv1", 0, 50},
          {"Msgv2", 0, 50},      {"Msgv3", 0, 50},     {"Msgv4", 0, 50}}},
        {"SXPCKLSTI1",
         {{"Transf_bin", 0, 1}, {"Head_start", 6, 15}, {"Head_num", 6, 15}, {"Body_start", 6, 15},
          {"Body_num", 6, 15},  {"Doc_type", 0, 3},    {"Obj_name", 0, 12}, {"Obj_descr", 0, 50},
          {"Obj_langu", 0, 1},  {"Doc_size", 0, 12},   {"Mess_type", 0, 4}, {"Iso_langu", 0, 2}}},
        {"SXLISTI1", {{"Line", 4, 255}}},
        {"SOLISTI1", {{"Line", 0, 255}}},
        {"SOPARAI1", {{"Name", 0, 8}, {"Option", 0, 4}, {"Low", 0, 40}, {"High", 0, 40}}},
        {"SOPARBI1", {{"Name", 0, 30}, {"Value", 0, 255}}},
    };
    return all;
}

// A record of printable text that depends on the seed (digits for the
// date, time and number fields, any byte for BYTE fields).
inline std::string Record(const std::vector<Field> &fields, std::mt19937 &rng)
{
    std::string r;
    for (const Field &f : fields)
        for (unsigned i = 0; i < f.length; i++) {
            if (f.type == RFCTYPE_BYTE)
                r += (char)(rng() & 0xFF);
            else if (f.type == RFCTYPE_CHAR)
                r += (char)(' ' + rng() % 95);
            else
                r += (char)('0' + rng() % 10);
        }
    return r;
}


// The seven tables of the call and their row structures (indexes into
// Structures()).
struct Tab {
    const char *name;
    int structure;
    unsigned rows;
};
inline const std::vector<Tab> &Tabs()
{
    static const std::vector<Tab> all = {{"RECEIVERS", 3, 3},     {"PACKING_LIST", 4, 2}, {"CONTENTS_BIN", 5, 40},
                                         {"CONTENTS_TXT", 6, 12}, {"OBJECT_HEADER", 6, 1}, {"OBJECT_PARA", 7, 4},
                                         {"OBJECT_PARB", 8, 0}};
    return all;
}

// Installs the nine structures; their type handles and lengths in the
// order of Structures(). False when an installation failed.
inline bool Install(std::vector<RFC_TYPE_HANDLE> &handles, std::vector<unsigned> &lengths)
{
    for (const auto &s : Structures()) {
        std::vector<RFC_TYPE_ELEMENT> el;
        for (const Field &f : s.second)
            el.push_back({f.name, f.type, f.length, 0, 0});
        RudiId id;
        if (ab_TypeInstallStructureForRFC(el.data(), (unsigned)el.size(), &id, 0) != 0)
            return false;
        handles.push_back(RudiToTypeHandle(id, nullptr));
        lengths.push_back(rfc_rtype(id)->length);
    }
    return true;
}

} // namespace sxobject

class RfcSxObject : public RfcEngine {
protected:
    unsigned blen() override { return 16000; }
    void SetUp() override
    {
        RfcEngine::SetUp();
        rfctypesTerminate();
        ASSERT_TRUE(sxobject::Install(handles, lengths));
    }
    void TearDown() override
    {
        rfctypesTerminate();
        RfcEngine::TearDown();
    }
    std::vector<RFC_TYPE_HANDLE> handles;
    std::vector<unsigned> lengths;

    // The caller's side of a call: three structure parameters and seven
    // tables filled from the seed. The tables are the test's own.
    struct Call {
        std::string info, doc, sys;
        std::vector<ItHandle> sent;
        RFC_PARAMETER imp[4] = {};
        RFC_TABLE tab[8] = {};
        Call() = default;
        Call(const Call &) = delete;
        ~Call()
        {
            for (ItHandle h : sent)
                ItDelete(h);
        }
    };
    void MakeCall(Call &call, std::mt19937 &rng)
    {
        const auto &st = sxobject::Structures();
        const auto &tabs = sxobject::Tabs();
        call.info = sxobject::Record(st[0].second, rng);
        call.doc = sxobject::Record(st[1].second, rng);
        call.sys = sxobject::Record(st[2].second, rng);
        for (const sxobject::Tab &t : tabs) {
            ItHandle h = ItCreate(t.name, (uint16_t)lengths[t.structure], 0);
            for (unsigned i = 0; i < t.rows; i++) {
                std::string r = sxobject::Record(st[t.structure].second, rng);
                memcpy(ItAppLine(h), r.data(), r.size());
            }
            call.sent.push_back(h);
        }
        call.imp[0] = {"RECEIVE_INFO", 12, handles[0], lengths[0], call.info.data()};
        call.imp[1] = {"DOCUMENT_DATA", 13, handles[1], lengths[1], call.doc.data()};
        call.imp[2] = {"SYSTEM_DATA", 11, handles[2], lengths[2], call.sys.data()};
        for (size_t i = 0; i < tabs.size(); i++)
            call.tab[i] = {tabs[i].name, (unsigned)strlen(tabs[i].name), handles[tabs[i].structure],
                           lengths[tabs[i].structure], call.sent[i], 0, 0};
    }

    // The server's side, as the gateway application sets it up: buffers
    // for the three parameters, tables that the library creates.
    struct Serve {
        std::string info, doc, sys;
        RFC_PARAMETER sp[4] = {};
        RFC_TABLE stab[8] = {};
        Serve() = default;
        Serve(const Serve &) = delete;
        ~Serve()
        {
            for (RFC_TABLE &t : stab)
                ItDelete(t.ithandle);
        }
    };
    void MakeServe(Serve &s)
    {
        const auto &tabs = sxobject::Tabs();
        s.info.assign(lengths[0], 0);
        s.doc.assign(lengths[1], 0);
        s.sys.assign(lengths[2], 0);
        s.sp[0] = {"RECEIVE_INFO", 12, handles[0], lengths[0], s.info.data()};
        s.sp[1] = {"DOCUMENT_DATA", 13, handles[1], lengths[1], s.doc.data()};
        s.sp[2] = {"SYSTEM_DATA", 11, handles[2], lengths[2], s.sys.data()};
        for (size_t i = 0; i < tabs.size(); i++)
            s.stab[i] = {tabs[i].name, (unsigned)strlen(tabs[i].name), handles[tabs[i].structure],
                         lengths[tabs[i].structure], nullptr, RFC_ITMODE_BYREFERENCE, 0};
    }
    // What the server received equals what the caller sent.
    void ExpectReceived(const Serve &s, const Call &call)
    {
        EXPECT_EQ(s.info, call.info);
        EXPECT_EQ(s.doc, call.doc);
        EXPECT_EQ(s.sys, call.sys);
        for (size_t i = 0; i < sxobject::Tabs().size(); i++) {
            ASSERT_NE(s.stab[i].ithandle, nullptr) << s.stab[i].name;
            EXPECT_EQ(s.stab[i].newitab, (unsigned)RFC_NEWITAB_BYREF);
            EXPECT_EQ(rfctest::Lines(s.stab[i].ithandle), rfctest::Lines(call.sent[i])) << s.stab[i].name;
        }
    }
};

#endif
