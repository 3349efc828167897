// The interface of SX_OBJECT_RECEIVE through two engine instances: the nine
// SAPconnect structures installed from their field tables, a call with
// three structure parameters and seven tables, received into tables the
// library creates, and the answer that carries only RECEIVERS back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rfcengine.h"

using rfctest::Lines;

namespace {

struct Field {
    const char *name;
    unsigned type, length;
};

const std::vector<std::pair<const char *, std::vector<Field>>> &Structures()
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
std::string Record(const std::vector<Field> &fields, std::mt19937 &rng)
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

} // namespace

class RfcSxObject : public RfcEngine {
protected:
    unsigned blen() override { return 16000; }
    void SetUp() override
    {
        RfcEngine::SetUp();
        rfctypesTerminate();
        for (const auto &s : Structures()) {
            std::vector<RFC_TYPE_ELEMENT> el;
            for (const Field &f : s.second)
                el.push_back({f.name, f.type, f.length, 0, 0});
            RudiId id;
            ASSERT_EQ(ab_TypeInstallStructureForRFC(el.data(), (unsigned)el.size(), &id, 0), 0) << s.first;
            handles.push_back(RudiToTypeHandle(id, nullptr));
            lengths.push_back(rfc_rtype(id)->length);
        }
    }
    void TearDown() override
    {
        rfctypesTerminate();
        RfcEngine::TearDown();
    }
    std::vector<RFC_TYPE_HANDLE> handles;
    std::vector<unsigned> lengths;
};

TEST_F(RfcSxObject, SxObjectReceiveRoundTrip)
{
    std::mt19937 rng(7);
    ASSERT_EQ(lengths, (std::vector<unsigned>{3205, 180, 10, 1541, 145, 255, 255, 92, 285}));
    const auto &st = Structures();
    std::string info = Record(st[0].second, rng), doc = Record(st[1].second, rng), sys = Record(st[2].second, rng);
    // The seven tables and their row structures.
    struct Tab {
        const char *name;
        int structure;
        unsigned rows;
    } tabs[] = {{"RECEIVERS", 3, 3},     {"PACKING_LIST", 4, 2}, {"CONTENTS_BIN", 5, 40}, {"CONTENTS_TXT", 6, 12},
                {"OBJECT_HEADER", 6, 1}, {"OBJECT_PARA", 7, 4},  {"OBJECT_PARB", 8, 0}};
    std::vector<ItHandle> sent;
    for (const Tab &t : tabs) {
        ItHandle h = ItCreate(t.name, (uint16_t)lengths[t.structure], 0);
        for (unsigned i = 0; i < t.rows; i++) {
            std::string r = Record(st[t.structure].second, rng);
            memcpy(ItAppLine(h), r.data(), r.size());
        }
        sent.push_back(h);
    }
    memdrv::Pair p = memdrv::pair();
    RFC_PARAMETER imp[] = {{"RECEIVE_INFO", 12, handles[0], lengths[0], info.data()},
                           {"DOCUMENT_DATA", 13, handles[1], lengths[1], doc.data()},
                           {"SYSTEM_DATA", 11, handles[2], lengths[2], sys.data()},
                           {}};
    RFC_TABLE tab[8] = {};
    for (size_t i = 0; i < 7; i++)
        tab[i] = {tabs[i].name, (unsigned)strlen(tabs[i].name), handles[tabs[i].structure], lengths[tabs[i].structure],
                  sent[i], 0, 0};
    ASSERT_EQ(ab_rfccxt2(p.client, "SX_OBJECT_RECEIVE", 17, imp, tab, 0), 0);

    // The server's side, as the gateway application sets it up.
    char name[30];
    ASSERT_EQ(ab_rfcxfname(p.server, name, sizeof name), 0);
    EXPECT_EQ(std::string(name, 17), "SX_OBJECT_RECEIVE");
    std::string rinfo(lengths[0], 0), rdoc(lengths[1], 0), rsys(lengths[2], 0);
    RFC_PARAMETER sp[] = {{"RECEIVE_INFO", 12, handles[0], lengths[0], rinfo.data()},
                          {"DOCUMENT_DATA", 13, handles[1], lengths[1], rdoc.data()},
                          {"SYSTEM_DATA", 11, handles[2], lengths[2], rsys.data()},
                          {}};
    RFC_TABLE stab[8] = {};
    for (size_t i = 0; i < 7; i++)
        stab[i] = {tabs[i].name, (unsigned)strlen(tabs[i].name), handles[tabs[i].structure],
                   lengths[tabs[i].structure], nullptr, RFC_ITMODE_BYREFERENCE, 0};
    ASSERT_EQ(ab_rfcxgdata(p.server, sp, stab), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(rinfo, info);
    EXPECT_EQ(rdoc, doc);
    EXPECT_EQ(rsys, sys);
    for (size_t i = 0; i < 7; i++) {
        ASSERT_NE(stab[i].ithandle, nullptr) << tabs[i].name;
        EXPECT_EQ(stab[i].newitab, (unsigned)RFC_NEWITAB_BYREF);
        EXPECT_EQ(Lines(stab[i].ithandle), Lines(sent[i])) << tabs[i].name;
    }

    // The answer: one result row per receiver, only RECEIVERS goes back.
    for (uint32_t i = 1; i <= ItFill(stab[0].ithandle); i++)
        memcpy((char *)ItGupLine(stab[0].ithandle, i) + 1287, "711 ", 4);
    ItHandle receivers = stab[0].ithandle;
    std::vector<std::string> answered = Lines(receivers);
    stab[1].name = nullptr;
    ASSERT_EQ(ab_rfcbxt(p.server, nullptr, stab), 0);
    EXPECT_EQ(stab[0].ithandle, nullptr) << "the library's table went with the answer";
    for (size_t i = 1; i < 7; i++)
        ItDelete(stab[i].ithandle);

    RFC_TABLE ctab[] = {tab[0], {}};
    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, ctab, &exc), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(Lines(sent[0]), answered);
    for (ItHandle h : sent)
        ItDelete(h);
}
