// The SAPconnect structures as installed in the RFC library, the info.dat
// dump, and save_file, which writes one document out of a content table.
#include <sys/stat.h>

#include "gwtest.h"
#include "sapconnect.h"

using namespace gwtest;

namespace {

// The interface's field tables: name, RFC type, length, offset.
struct Field {
    char const* name;
    unsigned type, length, offset;
};
// One expected layout beside the code's own: fields and count describe the descriptor table under
// test, size and want are the literals it is held against.
struct Structure {
    char const* name;
    unsigned size;
    RFC_TYPE_ELEMENT const* fields;
    unsigned count;
    std::vector<Field> want;
};

// The order matters: NineStructuresInstalledWithTheirLayouts pairs entry s with handles[s], so an
// entry added or moved here needs the same change there. Offsets are running sums without gaps,
// e.g. Send_date at 3147 with length 8 puts Send_time at 3155. SXLISTI1 and SOLISTI1 differ only
// in the type of their single field, which the type comparison keeps apart.
std::vector<Structure> Structures()
{
    return {
        { "SXRECINFI1", 3205, Description_SXRECINFI1, 9,
          { { "Comm_id", 0, 964, 0 }, { "Sender", 0, 1215, 964 }, { "Adr_type", 0, 4, 2179 },
            { "Reply_to", 0, 964, 2183 }, { "Send_date", 1, 8, 3147 }, { "Send_time", 3, 6, 3155 },
            { "Creat_date", 1, 8, 3161 }, { "Creat_time", 3, 6, 3169 }, { "Snd_viname", 0, 30, 3175 } } },
        { "SXDOCCHGI1", 180, Description_SXDOCCHGI1, 22,
          { { "Obj_name", 0, 12, 0 },    { "Obj_descr", 0, 50, 12 },  { "Obj_langu", 0, 1, 62 },
            { "Obj_sort", 0, 10, 63 },   { "Obj_expdat", 1, 8, 73 },  { "Sensitivty", 0, 1, 81 },
            { "Obj_prio", 0, 1, 82 },    { "No_change", 0, 1, 83 },   { "Priority", 0, 1, 84 },
            { "Expiry_dat", 1, 8, 85 },  { "Proc_type", 0, 1, 93 },   { "Proc_name", 0, 30, 94 },
            { "Proc_syst", 0, 10, 124 }, { "Proc_clint", 0, 3, 134 }, { "Skip_scren", 0, 1, 137 },
            { "To_do_out", 0, 1, 138 },  { "Free_del", 0, 1, 139 },   { "Doc_size", 0, 12, 140 },
            { "Sta_time", 3, 6, 152 },   { "Sta_date", 1, 8, 158 },   { "End_time", 3, 6, 166 },
            { "End_date", 1, 8, 172 } } },
        { "SXSYSDATI1", 10, Description_SXSYSDATI1, 2, { { "Node", 0, 6, 0 }, { "Version", 0, 4, 6 } } },
        { "SXEXTRECI1", 1541, Description_SXEXTRECI1, 33,
          { { "Receiver", 0, 1215, 0 },   { "Adr_typ", 0, 4, 1215 },    { "Copy_list", 0, 1, 1219 },
            { "Express", 0, 1, 1220 },    { "Copy", 0, 1, 1221 },       { "Blind_copy", 0, 1, 1222 },
            { "No_forward", 0, 1, 1223 }, { "No_print", 0, 1, 1224 },   { "To_answer", 0, 1, 1225 },
            { "To_do_expl", 0, 1, 1226 }, { "To_do_grp", 0, 1, 1227 },  { "Com_type", 0, 6, 1228 },
            { "Lfdnr", 0, 3, 1234 },      { "Fax", 0, 30, 1237 },       { "Country", 0, 3, 1267 },
            { "Spool_id", 0, 5, 1270 },   { "Notif_del", 0, 1, 1275 },  { "Notif_read", 0, 1, 1276 },
            { "Notif_ndel", 0, 1, 1277 }, { "Sap_body", 0, 1, 1278 },   { "Rec_date", 1, 8, 1279 },
            { "Retrn_code", 0, 4, 1287 }, { "Visname", 0, 30, 1291 },   { "Proctime", 3, 6, 1321 },
            { "Procdate", 1, 8, 1327 },   { "Tnef", 0, 1, 1335 },       { "Mime", 0, 1, 1336 },
            { "Uuencode", 0, 1, 1337 },   { "Code", 0, 3, 1338 },       { "Msgv1", 0, 50, 1341 },
            { "Msgv2", 0, 50, 1391 },     { "Msgv3", 0, 50, 1441 },     { "Msgv4", 0, 50, 1491 } } },
        { "SXPCKLSTI1", 145, Description_SXPCKLSTI1, 12,
          { { "Transf_bin", 0, 1, 0 }, { "Head_start", 6, 15, 1 }, { "Head_num", 6, 15, 16 },
            { "Body_start", 6, 15, 31 }, { "Body_num", 6, 15, 46 }, { "Doc_type", 0, 3, 61 },
            { "Obj_name", 0, 12, 64 }, { "Obj_descr", 0, 50, 76 }, { "Obj_langu", 0, 1, 126 },
            { "Doc_size", 0, 12, 127 }, { "Mess_type", 0, 4, 139 }, { "Iso_langu", 0, 2, 143 } } },
        { "SXLISTI1", 255, Description_SXLISTI1, 1, { { "Line", 4, 255, 0 } } },
        { "SOLISTI1", 255, Description_SOLISTI1, 1, { { "Line", 0, 255, 0 } } },
        { "SOPARAI1", 92, Description_SOPARAI1, 4,
          { { "Name", 0, 8, 0 }, { "Option", 0, 4, 8 }, { "Low", 0, 40, 12 }, { "High", 0, 40, 52 } } },
        { "SOPARBI1", 285, Description_SOPARBI1, 2, { { "Name", 0, 30, 0 }, { "Value", 0, 255, 30 } } },
    };
}

// Collects in memory what write prints to a FILE*, so the dump functions can be compared as
// strings without a file on disk.
std::string Dump(std::function<void(FILE*)> const& write)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    // buf and len are only final once the stream is closed, so this comes before the copy. The
    // buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

// Needs neither fake server; it takes from GwTest the private working directory, where the
// relative file names below end up, and the captured log.
class SapConnectTest : public GwTest {};

TEST_F(SapConnectTest, NineStructuresInstalledWithTheirLayouts)
{
    // The handles are static and outlive a test, so an earlier test in the same process may have
    // installed them already. That is why only non-zero handles are expected at first and the log
    // is left alone until it has been cleared.
    SAPConnect::installStructures();
    RFC_TYPE_HANDLE handles[] = {
        CAbapType<SXRECINFI1>::instance.handle, CAbapType<SXDOCCHGI1>::instance.handle,
        CAbapType<SXSYSDATI1>::instance.handle, CAbapType<SXEXTRECI1>::instance.handle,
        CAbapType<SXPCKLSTI1>::instance.handle, CAbapType<SXLISTI1>::instance.handle,
        CAbapType<SOLISTI1>::instance.handle,   CAbapType<SOPARAI1>::instance.handle,
        CAbapType<SOPARBI1>::instance.handle,
    };
    auto all = Structures();
    ASSERT_EQ(all.size(), 9u);
    for (size_t s = 0; s < all.size(); s++) {
        SCOPED_TRACE(all[s].name);
        EXPECT_NE(handles[s], 0u);
        ASSERT_EQ(all[s].count, all[s].want.size());
        // After the loop this holds the end of the last field, which must equal the structure's
        // size: for SXSYSDATI1, offset 6 plus length 4 gives 10.
        unsigned end = 0;
        for (unsigned i = 0; i < all[s].count; i++) {
            EXPECT_STREQ(all[s].fields[i].name, all[s].want[i].name);
            EXPECT_EQ(all[s].fields[i].type, all[s].want[i].type) << all[s].want[i].name;
            EXPECT_EQ(all[s].fields[i].length, all[s].want[i].length) << all[s].want[i].name;
            EXPECT_EQ(all[s].fields[i].offset, all[s].want[i].offset) << all[s].want[i].name;
            end = all[s].want[i].offset + all[s].want[i].length;
        }
        EXPECT_EQ(end, all[s].size);
    }
    // The C++ structs must match the described layout byte for byte, since table rows are cast to
    // them. Padding from the compiler would show here: Msgv4 starts at 1491 and is 50 long, which
    // makes 1541.
    EXPECT_EQ(sizeof(SXEXTRECI1), 1541u);
    EXPECT_EQ(offsetof(SXEXTRECI1, Code), 1338u);
    EXPECT_EQ(offsetof(SXRECINFI1, Snd_viname), 3175u);

    // Installed ones are skipped; one that is not installed yet (or whose
    // installation failed before) is installed, and gets the handle the
    // library already holds for the same fields.
    Logs().clear();
    SAPConnect::installStructures();
    EXPECT_TRUE(LoggedWith("Installing").empty());
    RFC_TYPE_HANDLE was = CAbapType<SXSYSDATI1>::instance.handle;
    // A zero handle is what marks a structure as not installed; the old value is kept to compare
    // with the one logged after the new installation.
    CAbapType<SXSYSDATI1>::instance.handle = 0;
    SAPConnect::installStructures();
    // Six lines are exactly one structure's report, so the other eight were skipped.
    ASSERT_EQ(Logs().size(), 6u);
    EXPECT_EQ(Logs()[0], "Installing SXSYSDATI1");
    EXPECT_EQ(Logs()[1], " - name \"SXSYSDATI1\"");
    EXPECT_EQ(Logs()[2], " - field " + std::string(fxStr::format("%p", (void*) Description_SXSYSDATI1)));
    EXPECT_EQ(Logs()[3], " - fields 2");
    EXPECT_EQ(Logs()[4], " - type " + std::to_string(was));
    EXPECT_EQ(Logs()[5], " returned 0");
}

TEST_F(SapConnectTest, SaveFileTakesSizeBytesFromTheFirstLine)
{
    ItHandle t = ItCreate("SXLISTI1", 255, 0);
    std::string lines;
    // Each line is filled with its own letter, A to F, so a wrong start line or a wrong cut shows
    // in the content.
    for (int i = 0; i < 6; i++) {
        char* l = static_cast<char*>(ItAppLine(t));
        for (int k = 0; k < 255; k++)
            l[k] = (char) ('A' + i);
        lines += std::string(l, 255);
    }
    struct Case {
        char const* what;
        int first, size;
        int result;
        std::string content;
    } cases[] = {
        { "600 bytes from line 3", 3, 600, 0, lines.substr(2 * 255, 600) },
        { "an empty document", 1, 0, 0, "" },
        { "a whole line", 6, 255, 0, lines.substr(5 * 255, 255) },
        { "lines past the end", 5, 600, 1, lines.substr(4 * 255, 2 * 255) },
        { "line 0", 0, 10, 1, "" },
        { "a line number beyond any table", 2147483647, 300, 1, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        int r = SAPConnect::save_file("doc", t, c.first, c.size);
        std::string out = testing::internal::GetCapturedStdout();
        // Only zero or non-zero counts; the exact failure code is left open.
        EXPECT_EQ(r != 0, c.result != 0);
        // All cases write the same file, so an expected empty content also proves that the bytes
        // of the case before were cut off.
        EXPECT_EQ(ReadFile("doc"), c.content);
        EXPECT_EQ(out.rfind(fxStr::format("SAPConnect::save_file('doc', '%p', %d, %d)\n", (void*) t, c.first, c.size),
                            0),
                  0u);
        if (c.size > 0 && c.first > 0) {
            // The line count is rounded up: 600 bytes give 854 / 255 = 3 lines, 255 bytes give 1.
            EXPECT_NE(out.find(fxStr::format("Saving %d bytes (from %d lines) into doc\n", c.size, (c.size + 254) / 255)),
                      std::string::npos);
        }
        struct stat st;
        // ReadFile returns an empty string for a missing file too, so this shows that the file
        // exists even after a refused start line.
        ASSERT_EQ(stat("doc", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ItDelete(t);
}

// The spool file is never written through a link, and a file written
// before keeps no wider mode.
TEST_F(SapConnectTest, SaveFileNeitherFollowsLinksNorKeepsAWideMode)
{
    ItHandle t = ItCreate("SOLISTI1", 255, 0);
    memset(ItAppLine(t), 'x', 255);
    WriteFile("target", "untouched");
    ASSERT_EQ(symlink("target", "link"), 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(SAPConnect::save_file("link", t, 1, 10), 0);
    // Longer than the 10 bytes saved over it, so a missing truncation would leave a visible tail.
    WriteFile("wide", "old content that is longer");
    // Set explicitly because the umask may have narrowed the mode at creation.
    chmod("wide", 0666);
    EXPECT_EQ(SAPConnect::save_file("wide", t, 1, 10), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile("target"), "untouched");
    EXPECT_EQ(ReadFile("wide"), std::string(10, 'x'));
    struct stat st;
    ASSERT_EQ(stat("wide", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ItDelete(t);
}

TEST_F(SapConnectTest, DumpFormatOfStructuresAndTables)
{
    SAPConnect::installStructures();
    SXSYSDATI1 sys;
    setField(sys.Node, "NODE1");
    setField(sys.Version, "46D");
    EXPECT_EQ(Dump([&](FILE* f) { RFCObject::log_structure(f, &sys, ""); }),
              fxStr::format("STRUCTURE SXSYSDATI1: %p\nNode: NODE1\nVersion: 46D\n", (void*) &sys).operator char const*());

    RFC_TABLE table = {};
    RFCObject::setup_table<SXPCKLSTI1>(table, "PACKING_LIST", true);
    for (int i = 0; i < 2; i++) {
        SXPCKLSTI1* row = static_cast<SXPCKLSTI1*>(ItAppLine(table.ithandle));
        // Blank is the empty value of a character field, so the fields not set below must be
        // dumped as blank.
        memset(row, ' ', sizeof *row);
        setField(row->Transf_bin, i == 0 ? "X" : "");
        setField(row->Doc_type, "PDF");
    }
    std::string got = Dump([&](FILE* f) { RFCObject::log_table<SXPCKLSTI1>(f, &table); });
    // The dump prints addresses, so the expected text is built from the same pointers.
    std::string want = std::string(fxStr::format("TABLE PACKING_LIST: %p\n", (void*) &table));
    char const* names[] = { "Transf_bin", "Head_start", "Head_num", "Body_start", "Body_num", "Doc_type",
                            "Obj_name",   "Obj_descr",  "Obj_langu", "Doc_size",  "Mess_type", "Iso_langu" };
    for (int i = 0; i < 2; i++) {
        want += fxStr::format(" ROW %d - STRUCTURE SXPCKLSTI1: %p\n", i, ItGetLine(table.ithandle, i + 1));
        for (char const* n : names) {
            // Trailing blanks are dropped but one character stays, so an all-blank field prints as
            // a single blank, as with real_len.
            std::string v = std::string(n) == "Transf_bin" ? (i == 0 ? "X" : " ") : std::string(n) == "Doc_type" ? "PDF" : " ";
            want += std::string("   `-> ") + n + ": " + v + "\n";
        }
    }
    EXPECT_EQ(got, want);
    ItDelete(table.ithandle);

    // Rows of another length are not read as the structure.
    RFC_TABLE narrow = { "RECEIVERS", 9, 0, 10, ItCreate("X", 10, 0), 0, 0 };
    ItAppLine(narrow.ithandle);
    ItAppLine(narrow.ithandle);
    EXPECT_EQ(Dump([&](FILE* f) { RFCObject::log_table<SXEXTRECI1>(f, &narrow); }),
              std::string(fxStr::format("TABLE RECEIVERS: %p\n SHORT TABLE - expected 2 rows, got 0\n", (void*) &narrow)));
    ItDelete(narrow.ithandle);
}
