// Structure installation and the C header generator. The header of each of
// the nine SAPconnect structures is made from the rows a partner reports
// (written in ddicrows.py from the structures' published field tables and
// sent over the memory pair), compiled with g++ and gcc, and checked
// against the rows: offsetof, sizeof and the length macros by a program
// compiled against the headers, and the element table, as the compiler
// built it, installs to the handle of the rows and of the gateway's own
// tables. Then the whole format on a structure with fillers and padding,
// the refusals (position, alignment, size, range, names and letters that
// could inject C source, too many rows), the dictionary-name identifiers,
// and RfcInstallStructure's checks and trace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpixtest.h"
#include "rfc.h"
#include "rfc0.h"
#include "rfcengine.h"
#include "rfcstruct.h"
#include "sxobject.h"

namespace {

// One row as ddicrows.py gives it.
struct DdicRow {
    std::string name;
    char letter;
    unsigned length, decimals, offset;
};
struct DdicStruct {
    std::vector<DdicRow> rows;
    unsigned size = 0;
};

DdicStruct Rows(const std::string &name)
{
    DdicStruct s;
    for (const std::string &l : rfcpy::lines(rfcpy::run("ddicrows.py", "rows " + name))) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 2 && w[0] == "size")
            s.size = (unsigned)std::stoul(w[1]);
        else if (w.size() == 5)
            s.rows.push_back({w[0], w[1][0], (unsigned)std::stoul(w[2]), (unsigned)std::stoul(w[3]),
                              (unsigned)std::stoul(w[4])});
    }
    return s;
}

// The partner's answers to the calls for `names`, in order.
std::vector<std::string> Answers(const std::string &options, const std::vector<std::string> &names)
{
    std::string args = "answer " + options;
    for (const std::string &n : names)
        args += " " + n;
    std::vector<std::string> out;
    for (const std::string &l : rfcpy::lines(rfcpy::run("ddicrows.py", args)))
        out.push_back(rfcpy::unhex(l));
    return out;
}

unsigned TypeOfLetter(char letter)
{
    switch (letter) {
    case 'C': return RFCTYPE_CHAR;
    case 'D': return RFCTYPE_DATE;
    case 'T': return RFCTYPE_TIME;
    case 'X': return RFCTYPE_BYTE;
    case 'N': return RFCTYPE_NUM;
    default: return 99;
    }
}

// What a FILE* receives, as a string.
struct Memfile {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    std::string text()
    {
        fflush(f);
        return std::string(buf, len);
    }
    ~Memfile()
    {
        fclose(f);
        free(buf);
    }
};

// The header without the two parts that change from run to run: the time
// line and the block with the structure's new id.
std::string Stable(const std::string &h)
{
    std::string s = h;
    size_t t = s.find(" * File generated from SAP Data Dictionary\n * ");
    if (t != std::string::npos) {
        size_t from = t + 46, to = s.find('\n', from);
        s.erase(from, to - from);
    }
    size_t id = s.find("#if defined(RFC_DEFINE_TYPE)");
    if (id != std::string::npos)
        s.erase(id);
    return s;
}

void Spill(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Runs a shell command; its exit status and everything it printed.
int Shell(const std::string &cmd, std::string *output)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    output->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    return pclose(p);
}

// The element tables name four of the five members of each element and
// leave the offset, which RfcInstallStructure computes, to be zero.
std::string Warnings()
{
    return " -std=c++20 -Wall -Wextra -Wno-missing-field-initializers -Werror";
}

std::string Includes()
{
    std::string src = TARVEX_SOURCE_DIR;
    return " -I" + src + "/src/krn/rfc -I" + src + "/src/krn/runt -I" + src + "/src/include";
}

// A field row of the generator's input.
RFC_FIELDS_ROW Row(const char *name, char letter, int length, int offset, int decimals = 0)
{
    RFC_FIELDS_ROW r;
    memset(&r, 0, sizeof r);
    memset(r.tabname, ' ', sizeof r.tabname);
    memset(r.fieldname, ' ', sizeof r.fieldname);
    memcpy(r.tabname, "ZTEST", 5);
    memcpy(r.fieldname, name, strnlen(name, sizeof r.fieldname));
    r.offset = offset;
    r.intlength = length;
    r.decimals = decimals;
    r.exid = letter;
    return r;
}

ItHandle RowTable(const std::vector<RFC_FIELDS_ROW> &rows)
{
    ItHandle t = ItCreate("Fields", sizeof(RFC_FIELDS_ROW), 0);
    for (const RFC_FIELDS_ROW &r : rows)
        memcpy(ItAppLine(t), &r, sizeof r);
    return t;
}

// The header the generator writes for these rows; its result in *rc.
std::string Header(const char *name, const std::vector<RFC_FIELDS_ROW> &rows, int *rc)
{
    ItHandle t = RowTable(rows);
    Memfile m;
    *rc = rfcWriteStructureHeader(m.f, name, t);
    ItDelete(t);
    return m.text();
}

// Installs a list and returns its handle (0 on failure); the offsets the
// library computed are written into the list.
RFC_TYPE_HANDLE InstallList(std::vector<RFC_TYPE_ELEMENT> &el)
{
    RFC_TYPE_HANDLE h = 0;
    if (RfcInstallStructure("X", el.data(), (unsigned)el.size(), &h) != RFC_OK)
        return 0;
    return h;
}

// The headers `names` (NAME.h in `tmp`), compiled into one program with
// g++ and checked as strict C: the program reports offsetof, sizeof and the
// macros of each field, which must be the rows'; the element table as the
// compiler laid it out installs to the same handle as the rows and as the
// gateway's own tables, with the rows' offsets. Field names are part of a
// type: `upper` gives the gateway's fields the upper-case names of a
// system's dictionary.
void CompiledHeadersMatchTheRows(const std::string &tmp, const std::vector<std::string> &names,
                                 std::map<std::string, DdicStruct> &rows, bool upper = false)
{
    // A program against all nine headers.
    std::string prog = "#include <cstddef>\n#include <cstdio>\n#include <cstring>\n#include \"rfcapi.h\"\n"
                       "template <class T> struct CAbapTable {};\n"
                       "template <class T> struct CAbapType {\n"
                       "    const char *name; RFC_TYPE_ELEMENT *el; size_t n; const unsigned char *id;\n"
                       "    CAbapType(const char *a, RFC_TYPE_ELEMENT *b, size_t c, const unsigned char *d)\n"
                       "        : name(a), el(b), n(c), id(d) {}\n};\n"
                       "#define RFC_DEFINE_TYPE\n#define RFC_DEFINE_STRUCTURE\n";
    std::string c = "";
    for (const std::string &n : names) {
        prog += "#include \"" + n + ".h\"\n";
        c += "#include \"" + n + ".h\"\n";
    }
    prog += "int main()\n{\n";
    for (const std::string &n : names) {
        prog += "    printf(\"struct " + n + " %zu %zu %zu %s %zu %d\\n\", sizeof(" + n + "), (size_t)" + n +
                "_LN, (size_t)ENTRIES_OF_" + n + ", " + n + "_Type.name, " + n + "_Type.n, " + n +
                "_Type.el == Description_" + n + " && " + n + "_Type.id == DDICID_" + n + ");\n";
        for (const DdicRow &r : rows[n].rows)
            prog += "    printf(\"field " + n + " " + r.name + " %zu %zu %d %d\\n\", offsetof(" + n + ", " + r.name +
                    "), sizeof(((" + n + " *)0)->" + r.name + "), (int)" + n + "_" + r.name + "_LN, (int)" + n +
                    "_" + r.name + "_TYP);\n";
        prog += "    for (size_t i = 0; i < ENTRIES_OF_" + n + "; i++)\n        printf(\"element " + n +
                " %s %u %u %u\\n\", Description_" + n + "[i].name, Description_" + n + "[i].type, Description_" + n +
                "[i].length, Description_" + n + "[i].decimals);\n";
    }
    prog += "    return 0;\n}\n";
    Spill(tmp + "/prog.cpp", prog);
    Spill(tmp + "/check.c", c + "int main(void) { return 0; }\n");
    std::string out;
    ASSERT_EQ(Shell("g++" + Warnings() + " -I" + tmp + Includes() + " -o " + tmp + "/prog " + tmp +
                      "/prog.cpp",
                  &out),
              0)
        << out;
    ASSERT_EQ(Shell("gcc -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only -I" + tmp + " " + tmp + "/check.c",
                  &out),
              0)
        << out;
    ASSERT_EQ(Shell(tmp + "/prog", &out), 0) << out;

    std::map<std::string, std::vector<RFC_TYPE_ELEMENT>> tables;
    std::vector<std::string> elnames;
    elnames.reserve(400);
    size_t fieldlines = 0, structlines = 0;
    for (const std::string &l : rfcpy::lines(out)) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 8 && w[0] == "struct") {
            structlines++;
            const DdicStruct &s = rows[w[1]];
            EXPECT_EQ(std::stoul(w[2]), s.size) << l;
            EXPECT_EQ(std::stoul(w[3]), s.size) << l;
            EXPECT_EQ(std::stoul(w[4]), s.rows.size()) << l;
            EXPECT_EQ(w[5], w[1]) << l;
            EXPECT_EQ(std::stoul(w[6]), s.rows.size()) << l;
            EXPECT_EQ(w[7], "1") << "the type instance has the element table and the id";
        } else if (w.size() == 7 && w[0] == "field") {
            fieldlines++;
            const DdicStruct &s = rows[w[1]];
            const DdicRow *r = nullptr;
            for (const DdicRow &x : s.rows)
                if (x.name == w[2])
                    r = &x;
            ASSERT_NE(r, nullptr) << l;
            EXPECT_EQ(std::stoul(w[3]), r->offset) << l;
            EXPECT_EQ(std::stoul(w[4]), r->length) << l;
            EXPECT_EQ(std::stoul(w[5]), r->length) << l;
            EXPECT_EQ(std::stoul(w[6]), TypeOfLetter(r->letter)) << l;
        } else if (w.size() == 6 && w[0] == "element") {
            elnames.push_back(w[2]);
            tables[w[1]].push_back({elnames.back().c_str(), (unsigned)std::stoul(w[3]), (unsigned)std::stoul(w[4]),
                                    (unsigned)std::stoul(w[5]), 0});
        }
    }
    size_t nrows = 0;
    for (const auto &r : rows)
        nrows += r.second.rows.size();
    EXPECT_EQ(fieldlines, nrows);
    EXPECT_EQ(structlines, names.size());

    // Installed: the compiled element table, the rows themselves and the
    // gateway's tables give one handle per structure.
    for (const auto &s : sxobject::Structures()) {
        SCOPED_TRACE(s.first);
        std::vector<RFC_TYPE_ELEMENT> &compiled = tables[s.first];
        std::vector<RFC_TYPE_ELEMENT> direct, gateway;
        for (const DdicRow &r : rows[s.first].rows)
            direct.push_back({r.name.c_str(), TypeOfLetter(r.letter), r.length, r.decimals, 0});
        std::vector<std::string> gwnames;
        gwnames.reserve(s.second.size());
        for (const sxobject::Field &f : s.second) {
            gwnames.push_back(f.name);
            for (char &ch : gwnames.back())
                ch = upper ? (char)toupper((unsigned char)ch) : ch;
            gateway.push_back({gwnames.back().c_str(), f.type, f.length, 0, 0});
        }
        RFC_TYPE_HANDLE h = InstallList(compiled);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(InstallList(direct), h);
        EXPECT_EQ(InstallList(gateway), h);
        ASSERT_EQ(compiled.size(), rows[s.first].rows.size());
        for (size_t i = 0; i < compiled.size(); i++)
            EXPECT_EQ(compiled[i].offset, rows[s.first].rows[i].offset) << compiled[i].name;
    }
}

} // namespace

class RfcStruct : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        rfctypesTerminate();
        char dir[] = "/tmp/rfcstructXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
    }
    void TearDown() override
    {
        std::string out;
        Shell("rm -rf '" + tmp + "'", &out);
        rfctypesTerminate();
        RfcEngine::TearDown();
    }

    static RFC_TYPE_HANDLE Install(std::vector<RFC_TYPE_ELEMENT> &el) { return InstallList(el); }

    // The partner's answer to the next message the connection sends.
    static void Reply(RFC_CONN_HANDLE h, const std::string &bytes) { memdrv::of(h)->reply(bytes); }

    std::string tmp;
};

// The nine SAPconnect structures, asked one after the other on one
// connection. Every header compiles as C++ (with the element tables and the
// type classes) and as strict C; the compiled program reports offsetof,
// sizeof and the macros of each field, which match the rows; the element
// table as the compiler laid it out installs to the same handle as the rows
// and as the gateway's own tables, with the rows' offsets.
TEST_F(RfcStruct, NineSapConnectStructuresFromThePartnersRows)
{
    std::vector<std::string> names;
    for (const auto &s : sxobject::Structures())
        names.push_back(s.first);
    std::vector<std::string> answers = Answers("nodelta", names);
    ASSERT_EQ(answers.size(), names.size());

    memdrv::Pair p = memdrv::pair();
    std::map<std::string, DdicStruct> rows;
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        rows[names[i]] = Rows(names[i]);
        ASSERT_FALSE(rows[names[i]].rows.empty());
        Reply(p.client, answers[i]);
        std::string lower = names[i];
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        // The caller's spelling does not matter: the dictionary's is upper case.
        std::string path = tmp + "/" + names[i] + ".h";
        ASSERT_EQ(RfcStructureToFileByName(p.client, lower.c_str(), path.c_str()), RFC_OK) << ReadFile(path);
        std::string h = ReadFile(path);
        EXPECT_EQ(h.find("#error"), std::string::npos) << h;
        for (char c : h)
            ASSERT_TRUE(c == '\n' || c == '\t' || (c >= ' ' && c < 0x7F)) << "byte " << (int)(unsigned char)c;
    }

    // What went to the partner: nine calls, each for its structure, with the
    // 80-byte row table of a current partner.
    std::vector<rfcpy::Item> sent = rfcpy::items(Sent(p.client));
    std::vector<std::string> functions, tabnames;
    std::vector<unsigned> linelens;
    std::string parname, tabname;
    for (const rfcpy::Item &it : sent) {
        if (it.id == 0x0102)
            functions.push_back(it.data);
        else if (it.id == 0x0201)
            parname = it.data;
        else if (it.id == 0x0203 && parname == "TABNAME")
            tabnames.push_back(it.data);
        else if (it.id == 0x0301)
            tabname = it.data;
        else if (it.id == 0x0302 && tabname == "FIELDS" && it.data.size() == 8)
            linelens.push_back((unsigned char)it.data[0] << 24 | (unsigned char)it.data[1] << 16 |
                               (unsigned char)it.data[2] << 8 | (unsigned char)it.data[3]);
    }
    EXPECT_EQ(functions, std::vector<std::string>(9, "RFC_GET_STRUCTURE_DEFINITION"));
    EXPECT_EQ(tabnames, names);
    EXPECT_EQ(linelens, std::vector<unsigned>(9, 80u));

    CompiledHeadersMatchTheRows(tmp, names, rows);
}

// A big-endian partner that speaks EBCDIC sends the same rows in its own
// formats, and an older one (release 3) in 40-byte rows: the headers are
// those of a current little-endian partner.
TEST_F(RfcStruct, PartnersInOtherFormatsAndOlderReleases)
{
    std::vector<std::string> names = {"SXPCKLSTI1", "SXRECINFI1"};
    struct Case {
        const char *options;
        const char *release;
        unsigned linelen;
    } cases[] = {{"", "", 80}, {"be", "", 80}, {"old", "31I ", 40}, {"old be", "31I ", 40}};
    std::vector<std::string> first;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.options);
        memdrv::Pair p = memdrv::pair();
        if (k.release[0] != 0)
            memcpy(cntl(p.client)->prel, k.release, 4);
        std::vector<std::string> answers = Answers(k.options, names);
        ASSERT_EQ(answers.size(), 2u);
        std::vector<std::string> headers;
        for (size_t i = 0; i < names.size(); i++) {
            Reply(p.client, answers[i]);
            Memfile m;
            ASSERT_EQ(RfcStructureToFile(p.client, names[i].c_str(), m.f), RFC_OK);
            headers.push_back(Stable(m.text()));
            EXPECT_EQ(headers.back().find("#error"), std::string::npos) << headers.back();
        }
        unsigned linelen = 0;
        std::string tab;
        for (const rfcpy::Item &it : rfcpy::items(Sent(p.client))) {
            if (it.id == 0x0301)
                tab = it.data;
            else if (it.id == 0x0302 && tab == "FIELDS")
                linelen = (unsigned char)it.data[2] << 8 | (unsigned char)it.data[3];
        }
        EXPECT_EQ(linelen, k.linelen);
        if (first.empty())
            first = headers;
        else
            EXPECT_EQ(headers, first);
    }
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].find("\tchar\tHead_start [15];\n#define SXPCKLSTI1_Head_start_LN  15\n"
                            "#define SXPCKLSTI1_Head_start_TYP RFCTYPE_NUM\n\n"),
              std::string::npos)
        << first[0];
}

// The whole format on a structure that needs every kind of filler: a
// 2-byte integer behind a 1-byte field (one filler byte where the compiler
// would put one), a gap that only a padding entry describes to the type
// builder, a float, a packed number with decimals, and the bytes that
// round the structure up to its alignment. Then the same header compiled:
// offsetof and sizeof are the rows', and its element table installs with
// the rows' offsets.
TEST_F(RfcStruct, HeaderFormatWithFillersAndPadding)
{
    int rc;
    std::string h = Header("ZPAD", {Row("A", 'C', 1, 0), Row("B", 's', 2, 2), Row("C", 'C', 2, 6),
                                     Row("D", 'F', 8, 8, 16), Row("E", 'P', 3, 16, 2)},
                           &rc);
    ASSERT_EQ(rc, 0) << h;
    const std::string want =
        "/*@(#)ZPAD  %I% SAP %E% */\n"
        "/*\n *   ZPAD\n *\n *\n"
        " * File generated from SAP Data Dictionary\n * \n *\n */ \n\n"
        "#ifndef ZPAD_H\n#define ZPAD_H\n\n"
        "typedef struct ZPAD\n{\n"
        "\tchar\tA [1];\n#define ZPAD_A_LN  1\n#define ZPAD_A_TYP RFCTYPE_CHAR\n\n"
        "/* Filler[s] for compiler independant alligment of fields: */\n"
        "\tchar __fill_0;\t/* filler */\n"
        "\tshort\tB;\n#define ZPAD_B_LN  2\n#define ZPAD_B_TYP RFCTYPE_INT2\n\n"
        "/* Filler[s] on substructure boundaries\n * for correct substructure allignment:\n */\n"
        "\tchar __fill_1;\t/* filler */\n"
        "\tchar __fill_2;\t/* filler */\n"
        "\tchar\tC [2];\n#define ZPAD_C_LN  2\n#define ZPAD_C_TYP RFCTYPE_CHAR\n\n"
        "\tdouble\tD;\n#define ZPAD_D_LN  8\n#define ZPAD_D_TYP RFCTYPE_FLOAT\n\n"
        "\tunsigned char\tE [3];\n#define ZPAD_E_LN  3\n#define ZPAD_E_TYP RFCTYPE_BCD\n\n"
        "/* Filler for compiler independant alligment of arrays from this stucture: */\n"
        "\tchar __fill_3[5];\t/* filler */\n"
        "}\nZPAD;\n"
        "\n/* Warning : Structure may need 8-byte alignment. */\n"
        "\n/* Warning : 8 filler bytes inserted. */\n"
        "\n/* Warning : 1 padding field[s] must be inserted for RfcInstallStucture\n"
        " *           as done in the RFC_TYPE_ELEMENT table below.\n */\n"
        "\n#define ZPAD_LN \tsizeof( ZPAD )\n"
        "\n#ifdef RFC_DEFINE_TYPE\n#ifdef __cplusplus\n"
        "extern const unsigned char DDICID_ZPAD[16];\n"
        "extern CAbapType< ZPAD > ZPAD_Type;\n"
        "typedef CAbapTable< ZPAD > ZPAD_Table;\n"
        "#endif  /* __cplusplus */\n#endif  /* RFC_DEFINE_TYPE */\n"
        "\n#endif  /* ZPAD_H */\n"
        "\n#ifdef RFC_DEFINE_STRUCTURE\n"
        "static RFC_TYPE_ELEMENT Description_ZPAD[] =\n{"
        " \n    { \"A\", ZPAD_A_TYP, ZPAD_A_LN, 0 }"
        ",\n    { \"B\", ZPAD_B_TYP, ZPAD_B_LN, 0 }"
        ",\n    { \"%_PADDING_0_%\", RFCTYPE_PADDING, 2, 0 }"
        ",\n    { \"C\", ZPAD_C_TYP, ZPAD_C_LN, 0 }"
        ",\n    { \"D\", ZPAD_D_TYP, ZPAD_D_LN, 16 }"
        ",\n    { \"E\", ZPAD_E_TYP, ZPAD_E_LN, 2 }"
        "\n};\n"
        "#define ENTRIES_OF_ZPAD (sizeof(Description_ZPAD)/sizeof((Description_ZPAD)[0]))\n\n"
        "/*\n * install structure in RFC program by\n *\n * #define RFC_DEFINE_STRUCTURE\n * #include \"ZPAD.h\"\n *\n"
        " * RFC_RC rc = RfcInstallStructure( \"ZPAD\",\n"
        " *                                  Description_ZPAD,\n"
        " *                                  ENTRIES_OF_ZPAD,\n"
        " *                                  &typeHandle );\n */\n"
        "\n#endif  /* RFC_DEFINE_STRUCTURE */\n\n";
    EXPECT_EQ(Stable(h), want);

    // The time as ctime writes it, and a structure id of 16 bytes named in
    // the id's text form.
    size_t t = h.find(" * File generated from SAP Data Dictionary\n * ") + 46;
    std::string when = h.substr(t, h.find('\n', t) - t);
    ASSERT_EQ(when.size(), 24u) << when;
    EXPECT_EQ(when[3], ' ');
    EXPECT_EQ(when.substr(13, 1) + when.substr(16, 1), "::");
    std::string tail = h.substr(h.find("#if defined(RFC_DEFINE_TYPE)"));
    const std::string head = "#if defined(RFC_DEFINE_TYPE) && defined(RFC_DEFINE_STRUCTURE) && defined(__cplusplus)\n/* {";
    EXPECT_EQ(tail.substr(0, head.size()), head);
    EXPECT_EQ(tail.substr(head.size() + 36, 4), "} */") << tail;
    EXPECT_NE(tail.find("} */\nconst unsigned char DDICID_ZPAD[16] =\n    { 0x"), std::string::npos) << tail;
    EXPECT_NE(tail.find(" };\nCAbapType< ZPAD > ZPAD_Type( \"ZPAD\", Description_ZPAD, ENTRIES_OF_ZPAD, "
                        "DDICID_ZPAD );\n#endif\n"),
              std::string::npos)
        << tail;

    // Compiled, with the element table installed by the library.
    Spill(tmp + "/ZPAD.h", h);
    Spill(tmp + "/zpad.cpp",
          "#include <cstddef>\n#include <cstdio>\n#include \"rfcapi.h\"\n#define RFC_DEFINE_STRUCTURE\n"
          "#include \"ZPAD.h\"\n"
          "int main()\n{\n"
          "    printf(\"%zu %zu %zu %zu %zu %zu\\n\", offsetof(ZPAD, A), offsetof(ZPAD, B), offsetof(ZPAD, C),\n"
          "           offsetof(ZPAD, D), offsetof(ZPAD, E), sizeof(ZPAD));\n"
          "    for (size_t i = 0; i < ENTRIES_OF_ZPAD; i++)\n"
          "        printf(\"%s %u %u %u\\n\", Description_ZPAD[i].name, Description_ZPAD[i].type,\n"
          "               Description_ZPAD[i].length, Description_ZPAD[i].decimals);\n"
          "    return 0;\n}\n");
    std::string out;
    ASSERT_EQ(Shell("g++" + Warnings() + " -I" + tmp + Includes() + " -o " + tmp + "/zpad " + tmp +
                      "/zpad.cpp",
                  &out),
              0)
        << out;
    ASSERT_EQ(Shell(tmp + "/zpad", &out), 0) << out;
    std::vector<std::string> lines = rfcpy::lines(out);
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0], "0 2 6 8 16 24");
    std::vector<std::string> names;
    std::vector<RFC_TYPE_ELEMENT> el;
    names.reserve(6);
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> w = rfcpy::words(lines[i]);
        ASSERT_EQ(w.size(), 4u);
        names.push_back(w[0]);
        el.push_back({names.back().c_str(), (unsigned)std::stoul(w[1]), (unsigned)std::stoul(w[2]),
                      (unsigned)std::stoul(w[3]), 0});
    }
    RFC_TYPE_HANDLE th = Install(el);
    ASSERT_NE(th, 0u);
    std::vector<unsigned> offsets;
    for (const RFC_TYPE_ELEMENT &e : el)
        offsets.push_back(e.offset);
    EXPECT_EQ(offsets, (std::vector<unsigned>{0, 2, 4, 6, 8, 16})) << "the padding entry fills 4 to 6";
    EXPECT_EQ(rfc_rtype(TypeHandleToRudi(th))->length, 24u);
}

// Fields that do not fit together end the header with one "#error" line
// (and a line on standard error); a type letter that is not known is
// reported in the header and taken as text. INT needs 4-byte alignment, so
// at offset 2 behind a 1-byte field it is refused where a 2-byte integer
// takes one filler byte.
TEST_F(RfcStruct, FieldsThatDoNotFitEndTheHeader)
{
    struct Case {
        const char *what;
        std::vector<RFC_FIELDS_ROW> rows;
        int rc;
        std::string last;     // the header's end
        std::string stderr_;  // what standard error gets
    } cases[] = {
        {"overlap", {Row("A", 'C', 4, 0), Row("B", 'C', 2, 3)}, 1, "#error Field B\n", "Position error at field B.\n"},
        {"int at 2", {Row("A", 'C', 1, 0), Row("I", 'I', 4, 2)}, 1, "#error Field I\n",
         "Alignment error at field I.\n"},
        {"int2 at 2", {Row("A", 'C', 1, 0), Row("I", 's', 2, 2)}, 0, "", ""},
        {"int at 4", {Row("A", 'C', 1, 0), Row("I", 'I', 4, 4)}, 0, "", ""},
        {"int of 8", {Row("I", 'I', 8, 0)}, 1, "#error Field I\n", "Size error at field I.\n"},
        {"date of 6", {Row("D", 'D', 6, 0)}, 1, "#error Field D\n", "Size error at field D.\n"},
        {"empty text", {Row("T", 'C', 0, 0)}, 1, "#error Field T\n", "Size error at field T.\n"},
        {"negative offset", {Row("T", 'C', 1, -1)}, 1, "#error Field T\n", "Range error at field T.\n"},
        {"far offset", {Row("T", 'C', 1, 0x7FFFFFF0)}, 1, "#error Field T\n", "Range error at field T.\n"},
        {"beyond 65535", {Row("T", 'C', 60000, 6000)}, 1, "#error Field T\n", "Range error at field T.\n"},
        {"negative decimals", {Row("P", 'P', 4, 0, -1)}, 1, "#error Field P\n", "Range error at field P.\n"},
        // A string is held by a pointer: the compiler's alignment, not 4.
        {"string at 4", {Row("A", 'C', 4, 0), Row("S", 'g', sizeof(void *), 4)}, 1, "#error Field S\n",
         "Alignment error at field S.\n"},
        {"string of 4", {Row("S", 'g', 4, 0)}, 1, "#error Field S\n", "Size error at field S.\n"},
        {"string at 8", {Row("A", 'C', 4, 0), Row("S", 'g', sizeof(void *), 8)}, 0, "", ""},
        {"unknown letter", {Row("Q", 'Q', 3, 0)}, 0, "", ""},
        {"control letter", {Row("Q", '\n', 3, 0)}, 0, "", ""},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc;
        testing::internal::CaptureStderr();
        std::string h = Header("ZERR", k.rows, &rc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, k.rc) << h;
        EXPECT_EQ(err, k.stderr_);
        if (k.rc != 0) {
            ASSERT_GE(h.size(), k.last.size());
            EXPECT_EQ(h.substr(h.size() - k.last.size()), k.last) << h;
            EXPECT_EQ(h.find("#endif"), std::string::npos) << "nothing after the error";
        }
    }
    int rc;
    std::string h = Header("ZERR", {Row("A", 'C', 1, 0), Row("I", 's', 2, 2)}, &rc);
    EXPECT_NE(h.find("\tchar\tA [1];\n#define ZERR_A_LN  1\n#define ZERR_A_TYP RFCTYPE_CHAR\n\n"
                     "/* Filler[s] for compiler independant alligment of fields: */\n"
                     "\tchar __fill_0;\t/* filler */\n\tshort\tI;\n"),
              std::string::npos)
        << h;
    h = Header("ZERR", {Row("Q", 'Q', 3, 0)}, &rc);
    EXPECT_NE(h.find("typedef struct ZERR\n{\n\n#error type Q unknown.\n\tchar\tQ [3];\n"), std::string::npos) << h;
    h = Header("ZERR", {Row("Q", '\n', 3, 0)}, &rc);
    EXPECT_NE(h.find("\n#error type ? unknown.\n\tchar\tQ [3];\n"), std::string::npos) << h;
}

// Names from the partner reach the header only as C identifiers, and in the
// element table only when no character could end the string, escape, make
// a trigraph or close a comment; otherwise the header ends with an
// "#error" line that does not repeat the name. Type letters and all other
// bytes: the file has no control character but line ends and tabs.
TEST_F(RfcStruct, PartnerNamesCannotInjectSource)
{
    const char *bad[] = {"A\"B",  "A'B", "A\\B",     "A\?\?/", "A*/B",  "X*",  "\x01SOH", "A\nB",
                         "A\rB",  "\xe4HNLICH", "A\x7f", "\tTAB", "",    "      "};
    for (const char *name : bad) {
        SCOPED_TRACE(rfcpy::hex(name));
        int rc;
        std::string h = Header("ZINJ", {Row("OK", 'C', 1, 0), Row(name, 'C', 1, 1)}, &rc);
        EXPECT_EQ(rc, 1);
        std::string last = "#error Field 2 has no name that C source can carry.\n";
        ASSERT_GE(h.size(), last.size());
        EXPECT_EQ(h.substr(h.size() - last.size()), last) << h;
        for (char c : h)
            ASSERT_TRUE(c == '\n' || c == '\t' || (c >= ' ' && c < 0x7F)) << (int)(unsigned char)c;
    }
    // Characters that are harmless in a string literal and a comment stay in
    // the element table; the member is the identifier.
    int rc;
    std::string h = Header("ZINJ", {Row("/ABC/F#1", 'C', 1, 0), Row("  LEAD TRAIL", 'C', 1, 1)}, &rc);
    ASSERT_EQ(rc, 0) << h;
    EXPECT_NE(h.find("\tchar\tS_ABC_S_F_N_1 [1];\n#define ZINJ_S_ABC_S_F_N_1_LN  1\n"), std::string::npos) << h;
    EXPECT_NE(h.find("{ \"/ABC/F#1\", ZINJ_S_ABC_S_F_N_1_TYP, ZINJ_S_ABC_S_F_N_1_LN, 0 }"), std::string::npos) << h;
    EXPECT_NE(h.find("{ \"LEAD\", ZINJ_LEAD_TYP, ZINJ_LEAD_LN, 0 }"), std::string::npos) << h;

    // The caller's name goes into comments and literals too.
    const char *badnames[] = {"A*/B", "A'B", "A\?\?/", "A\"B", "A B", "ABCDEFGHIJABCDEFGHIJABCDEFGHIJX", "", "A\nB"};
    memdrv::Pair p = memdrv::pair();
    for (const char *name : badnames) {
        SCOPED_TRACE(rfcpy::hex(name));
        Memfile m;
        EXPECT_EQ(RfcStructureToFile(p.client, name, m.f), RFC_FAILURE);
        EXPECT_EQ(m.text(), "#error Table name is no dictionary name of 1 to 30 characters.\n");
    }
    EXPECT_EQ(Sent(p.client), "") << "nothing asked of the partner";
    Memfile m;
    EXPECT_EQ(RfcStructureToFile(p.client, nullptr, m.f), RFC_FAILURE);
}

// Rows are bounded: more than 1000 are refused before anything is written;
// 1000 fields are a header.
TEST_F(RfcStruct, AtMostAThousandFields)
{
    std::vector<RFC_FIELDS_ROW> rows;
    char name[16];
    for (int i = 0; i < 1001; i++) {
        snprintf(name, sizeof name, "F%04d", i);
        rows.push_back(Row(name, 'C', 1, i));
    }
    int rc;
    std::string h = Header("ZBIG", rows, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(h, "#error Table ZBIG has 1001 fields, more than 1000.\n");
    rows.pop_back();
    h = Header("ZBIG", rows, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(h.find("\tchar\tF0999 [1];\n"), std::string::npos);
}

// What the partner refuses or cannot give, and what the caller gets wrong.
TEST_F(RfcStruct, DefinitionsThatCannotBeLoaded)
{
    struct Case {
        const char *what;
        const char *options;
    } cases[] = {{"exception", "exception=NOT_FOUND"}, {"no rows", "rows=0"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        memdrv::Pair p = memdrv::pair();
        Reply(p.client, Answers(k.options, {"SXSYSDATI1"})[0]);
        Memfile m;
        EXPECT_EQ(RfcStructureToFile(p.client, "SXSYSDATI1", m.f), RFC_FAILURE);
        EXPECT_EQ(m.text(), "#error Cannot load table SXSYSDATI1 from backend.\n");
    }
    // A connection that ends before the answer, and a handle of none.
    memdrv::Pair p = memdrv::pair();
    memdrv::of(p.client)->failAlways(memdrv::READ, {1, RFCIO_ERROR_DEALLOCATED, "gone", false});
    Memfile m;
    EXPECT_EQ(RfcStructureToFile(p.client, "SXSYSDATI1", m.f), RFC_FAILURE);
    EXPECT_EQ(m.text(), "#error Cannot load table SXSYSDATI1 from backend.\n");
    Memfile none;
    EXPECT_EQ(RfcStructureToFile(4711, "SXSYSDATI1", none.f), RFC_FAILURE);
    EXPECT_EQ(none.text(), "#error Cannot load table SXSYSDATI1 from backend.\n");
    EXPECT_EQ(RfcStructureToFile(4711, "SXSYSDATI1", nullptr), RFC_FAILURE);
}

// "-" writes to standard output; a path that cannot be created fails
// without a file; a traced connection notes the call.
TEST_F(RfcStruct, ByNameStandardOutputAndTheTrace)
{
    memdrv::Pair p = memdrv::pair();
    ab_RfcSetTrace(p.client, 1);
    std::vector<std::string> a = Answers("", {"SOPARAI1", "SOPARAI1"});
    Reply(p.client, a[0]);
    testing::internal::CaptureStdout();
    RFC_RC rc = RfcStructureToFileByName(p.client, "SOPARAI1", "-");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, RFC_OK);
    EXPECT_EQ(out.substr(0, 32), "/*@(#)SOPARAI1  %I% SAP %E% */\n/");
    EXPECT_NE(out.find("\tchar\tHigh [40];\n"), std::string::npos);
    EXPECT_NE(trace().find("\n>>> RfcStructureToFile ...\n"), std::string::npos);

    std::string path = tmp + "/no/such/dir/SOPARAI1.h";
    EXPECT_EQ(RfcStructureToFileByName(p.client, "SOPARAI1", path.c_str()), RFC_FAILURE);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(RfcStructureToFileByName(p.client, "SOPARAI1", nullptr), RFC_FAILURE);

    // A file that was there is truncated.
    path = tmp + "/SOPARAI1.h";
    Spill(path, std::string(100000, 'x'));
    Reply(p.client, a[1]);
    EXPECT_EQ(RfcStructureToFileByName(p.client, "SOPARAI1", path.c_str()), RFC_OK);
    EXPECT_EQ(Stable(ReadFile(path)), Stable(out));
}

namespace {

void GenerateBeforeInit()
{
    int a = RfcStructureToFile(0, "SOLISTI1", stdout);
    int b = RfcStructureToFileByName(0, "SOLISTI1", "/nonexistent/x.h");
    fprintf(stderr, "before init %d %d\n", a, b);
    exit(0);
}

void InstallBeforeInit()
{
    RfcTraceDir();
    RFC_TYPE_ELEMENT el[] = {{"A", RFCTYPE_CHAR, 2, 0, 0}};
    RFC_TYPE_HANDLE h = 0;
    int rc = RfcInstallStructure("Z", el, 1, &h);
    fprintf(stderr, "install %d %d %u\n", rc, rfcisinit(), h);
    exit(0);
}

} // namespace

// In a process of its own: the generator refuses before the library is
// initialised, an installation initialises it.
TEST(RfcStructDeathTest, BeforeInitialisation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GenerateBeforeInit(), ::testing::ExitedWithCode(0), "before init 16 16");
    EXPECT_EXIT(InstallBeforeInit(), ::testing::ExitedWithCode(0), "install 0 1 31");
}

// Dictionary names to identifiers.
TEST(RfcNormalizeTabOrFldName, DictionaryNamesBecomeIdentifiers)
{
    struct {
        const char *name;
        int size;
        const char *want;
    } cases[] = {
        {"/ABC/FIELD", 64, "S_ABC_S_FIELD"},
        {"1ABC", 64, "DG_ABC"},
        {"9", 64, "DG_"},
        {"  NAME  ", 64, "NAME"},
        {"NAME REST", 64, "NAME"},
        {"A#B$C%D/E&F", 64, "A_N_B_D_C_P_D_S_E_X_F"},
        {"#", 64, "N_"},
        {"\xe4X", 64, "X_X"},
        {"lower_Case9", 64, "lower_Case9"},
        {"", 64, ""},
        {"     ", 64, ""},
        // A piece that does not fit is left out whole.
        {"ABC/D", 6, "ABC"},
        {"ABCDE", 4, "ABC"},
        {"1A", 3, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, '#', sizeof out);
        int n = RfcNormalizeTabOrFldName(c.name, (unsigned)strlen(c.name), out, c.size);
        EXPECT_STREQ(out, c.want) << c.name;
        EXPECT_EQ(n, (int)strlen(c.want)) << c.name;
        for (int i = n; i < c.size; i++)
            ASSERT_EQ(out[i], 0) << "cleared: " << c.name;
        EXPECT_EQ(out[c.size < 64 ? c.size : 63], c.size < 64 ? '#' : 0) << "nothing written behind it";
    }
    // The length given bounds the name.
    char out[16];
    EXPECT_EQ(RfcNormalizeTabOrFldName("ABCDEF", 3, out, sizeof out), 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(RfcNormalizeTabOrFldName(nullptr, 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(RfcNormalizeTabOrFldName("A", 1, out, 0), 0);
}

// ---- RfcInstallStructure ----

// The six fixed-length types are checked as every parameter list is, INT1
// included: a wrong length is refused by both with 19.
TEST_F(RfcStruct, InstallChecksTheSixFixedLengthsAsParameterListsAre)
{
    struct {
        unsigned type;
        unsigned right, wrong;
    } cases[] = {{RFCTYPE_DATE, 8, 10},   {RFCTYPE_FLOAT, 8, 4}, {RFCTYPE_TIME, 6, 8},
                 {RFCTYPE_INT, 4, 8},     {RFCTYPE_INT2, 2, 4},  {RFCTYPE_INT1, 1, 2}};
    char value[16] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        RFC_TYPE_ELEMENT el[] = {{"A", RFCTYPE_CHAR, 3, 0, 0}, {"V", c.type, c.wrong, 0, 0}};
        RFC_TYPE_HANDLE h = 0;
        EXPECT_EQ(RfcInstallStructure("Z", el, 2, &h), RFC_INVALID_PARAMETER);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(RfcInstallStructure2("Z", el, 2, &h), RFC_INVALID_PARAMETER);
        RFC_PARAMETER par[] = {{"V", 1, c.type, c.wrong, value}, {}};
        EXPECT_EQ(rfc_CheckParameter(par, 0, nullptr), RFC_INVALID_PARAMETER);
        el[1].length = c.right;
        EXPECT_EQ(RfcInstallStructure("Z", el, 2, &h), RFC_OK);
        EXPECT_NE(h, 0u);
        par[0].leng = c.right;
        EXPECT_EQ(rfc_CheckParameter(par, 0, nullptr), 0);
    }
    // The refusal, as the trace shows it.
    clearTrace();
    RFC_TYPE_ELEMENT el[] = {{"I", RFCTYPE_INT, 8, 0, 0}};
    RFC_TYPE_HANDLE h = 0;
    EXPECT_EQ(RfcInstallStructure("Z", el, 1, &h), RFC_INVALID_PARAMETER);
    el[0].name = nullptr;
    EXPECT_EQ(RfcInstallStructure("Z", el, 1, &h), RFC_INVALID_PARAMETER);
    std::string t = trace();
    EXPECT_EQ(t.substr(t.find("\n\n >Invalid") + 1),
              "\n >Invalid entry in structure detected. Parameter length mismatch.\n  entry.name =I\n"
              "   entry.length = 8 expected 4\n\n*> Invalid RFC_TYPE_ELEMENT parameter <\n"
              "\n >Invalid entry in structure detected. Parameter length mismatch.\n  entry.name =NULL\n"
              "   entry.length = 8 expected 4\n\n*> Invalid RFC_TYPE_ELEMENT parameter <\n");
}

// Offsets come back in the elements; the same structure again gets the
// same handle, which the trace marks as known; the strict variant takes
// the given offsets and refuses one that is too small.
TEST_F(RfcStruct, InstallHandlesOffsetsAndTrace)
{
    ab_RfcSetTrace(0, 1);
    clearTrace();
    RFC_TYPE_ELEMENT el[] = {{"NAME", RFCTYPE_CHAR, 3, 0, 77}, {"COUNT", RFCTYPE_INT, 4, 0, 99}};
    RFC_TYPE_HANDLE a = 0, b = 0;
    ASSERT_EQ(RfcInstallStructure("ZS", el, 2, &a), RFC_OK);
    EXPECT_EQ(a, 31u);
    EXPECT_EQ(el[0].offset, 0u);
    EXPECT_EQ(el[1].offset, 4u);
    ASSERT_EQ(RfcInstallStructure("ZS", el, 2, &b), RFC_OK);
    EXPECT_EQ(b, a);
    std::string t = trace();
    ab_RfcSetTrace(0, 0);
    const std::string entry = "*> RfcInstallStructure\n        name               = ZS\n";
    char rows[256];
    snprintf(rows, sizeof rows, "           %-20s %-20s %4u %u\n           %-20s %-20s %4u %u\n", "NAME",
             "RFCTYPE_CHAR", 3u, 0u, "COUNT", "RFCTYPE_INT", 4u, 0u);
    EXPECT_NE(t.find(rows), std::string::npos) << t;
    EXPECT_NE(t.find(entry), std::string::npos) << t;
    EXPECT_NE(t.find("*< RfcInstallStructure\n        name               = ZS\n"
                     "        -> typehandle      = 0000001F\n\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("*< RfcInstallStructure\n        name               = ZS\n"
                     "        *** type already registered\n        -> typehandle      = 0000001F\n\n"),
              std::string::npos)
        << t;

    // Given offsets: a gap is kept, and another structure is made.
    clearTrace();
    RFC_TYPE_ELEMENT gap[] = {{"NAME", RFCTYPE_CHAR, 3, 0, 0}, {"COUNT", RFCTYPE_INT, 4, 0, 8}};
    RFC_TYPE_HANDLE c = 0;
    ASSERT_EQ(RfcInstallStructure2("ZS", gap, 2, &c), RFC_OK);
    EXPECT_EQ(c, 32u);
    EXPECT_EQ(rfc_rtype(TypeHandleToRudi(c))->length, 12u);
    gap[1].offset = 2;
    EXPECT_EQ(RfcInstallStructure2("ZS", gap, 2, &c), RFC_INVALID_PARAMETER);
    EXPECT_NE(trace().find("*> RfcInstallStructure2 : Wrong parameters\n"), std::string::npos) << trace();

    // No list, no handle, no room.
    RFC_TYPE_HANDLE h = 0;
    EXPECT_EQ(RfcInstallStructure("ZE", nullptr, 0, &h), RFC_OK);
    EXPECT_EQ(RfcInstallStructure("ZE", nullptr, 2, &h), RFC_INVALID_PARAMETER);
    EXPECT_EQ(RfcInstallStructure("ZE", el, 2, nullptr), RFC_INVALID_PARAMETER);
    RFC_TYPE_ELEMENT big[] = {{"A", RFCTYPE_CHAR, 40000, 0, 0}, {"B", RFCTYPE_CHAR, 40000, 0, 0}};
    clearTrace();
    EXPECT_EQ(RfcInstallStructure("ZB", big, 2, &h), RFC_INVALID_PARAMETER) << "too long, not short of memory";
    EXPECT_NE(trace().find("*> RfcInstallStructure : Wrong parameters\n"), std::string::npos) << trace();
}

// The rows' own structures: 80 and 40 bytes with the integers aligned, and
// the same handles on every call.
TEST_F(RfcStruct, FieldRowStructures)
{
    RFC_TYPE_HANDLE wide, narrow, wide2, narrow2;
    ASSERT_EQ(rfcInstallFieldRows(&wide, &narrow), 0);
    ASSERT_EQ(rfcInstallFieldRows(&wide2, &narrow2), 0);
    EXPECT_EQ(wide, wide2);
    EXPECT_EQ(narrow, narrow2);
    RFC_RTYPE *w = rfc_rtype(TypeHandleToRudi(wide));
    RFC_RTYPE *n = rfc_rtype(TypeHandleToRudi(narrow));
    EXPECT_EQ(w->length, 80u);
    EXPECT_EQ(n->length, 40u);
    std::vector<unsigned> wo, no;
    for (unsigned i = 0; i < 7; i++) {
        wo.push_back(rtype_elems(w)[i].offset);
        no.push_back(rtype_elems(n)[i].offset);
    }
    EXPECT_EQ(wo, (std::vector<unsigned>{0, 30, 60, 64, 68, 72, 76}));
    EXPECT_EQ(no, (std::vector<unsigned>{0, 10, 20, 24, 28, 32, 36}));
}

// The header generator over the gateway, as an application runs it: a
// client connection opened with RfcOpenEx and a saprfc.ini destination to
// the scripted SAP system, which answers RFC_GET_STRUCTURE_DEFINITION with
// the rows of the nine SAPconnect structures. A current system, an old one
// (release 31I: 40-byte rows), and one that calls RFC_PING back before each
// answer give the same headers, which compile and match the rows as above;
// a structure the system does not know (its exception NOT_FOUND) gives an
// "#error" line and leaves the connection working.
class RfcStructRoad : public CpixTest {
protected:
    void SetUp() override
    {
        RfcLibraryInit();
        CpixTest::SetUp();
        rfctypesTerminate();
        char dir[] = "/tmp/rfcstructroadXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        abrfc_putenv("RFC_INI", (tmp + "/saprfc.ini").c_str());
    }
    void TearDown() override
    {
        abrfc_putenv("RFC_INI", nullptr);
        rfctypesTerminate();
        CpixTest::TearDown();
        std::string out;
        Shell("rm -rf '" + tmp + "'", &out);
    }
    std::string tmp;
};

TEST_F(RfcStructRoad, NineStructuresFromTheSapSystem)
{
    std::vector<std::string> names;
    std::map<std::string, DdicStruct> rows;
    for (const auto &st : sxobject::Structures()) {
        names.push_back(st.first);
        rows[st.first] = Rows(st.first);
        // The system names its fields in upper case, as its dictionary does.
        for (DdicRow &r : rows[st.first].rows)
            for (char &ch : r.name)
                ch = (char)toupper((unsigned char)ch);
    }
    const struct {
        const char *script;
        const char *release;  // the partner's, as the connection has it
        unsigned linelen;     // of the FIELDS table the call sends
        size_t callbacks;     // served before the answers
    } partners[] = {
        {"sap", "46D ", 80, 0},
        {"sap,release=31I", "31I ", 40, 0},
        {"sap,callbacks=1", "46D ", 80, 1},
    };
    std::vector<std::string> first;
    for (const auto &p : partners) {
        SCOPED_TRACE(p.script);
        FakeGateway gw({"--partner", p.script});
        Spill(tmp + "/saprfc.ini", "DEST=SAPC\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\nGWHOST=127.0.0.1\nGWSERV=" +
                                       gw.service() + "\n");
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC CLIENT=000 USER=TARVEX PASSWD=secret LANG=E", &e);
        ASSERT_NE(h, 0u) << e.key << ": " << e.message;
        EXPECT_EQ(std::string(ab_rfccntl(h)->prel, 4), p.release);

        std::vector<std::string> headers;
        for (const std::string &n : names) {
            std::string path = tmp + "/" + n + ".h";
            ASSERT_EQ(RfcStructureToFileByName(h, n.c_str(), path.c_str()), RFC_OK) << ReadFile(path);
            headers.push_back(Stable(ReadFile(path)));
            EXPECT_EQ(headers.back().find("#error"), std::string::npos) << headers.back();
        }
        Memfile nosuch;
        EXPECT_EQ(RfcStructureToFile(h, "NOSUCHTAB", nosuch.f), RFC_FAILURE);
        EXPECT_EQ(nosuch.text(), "#error Cannot load table NOSUCHTAB from backend.\n");
        RFC_LAST_ERROR_EX x;
        RfcLastErrorEx(&x);
        EXPECT_EQ(x.group, RFC_ERROR_APPLICATION_EXCEPTION);
        EXPECT_STREQ(x.key, "NOT_FOUND");
        Memfile again;
        EXPECT_EQ(RfcStructureToFile(h, "SOLISTI1", again.f), RFC_OK) << "the exception left the connection open";
        EXPECT_EQ(Stable(again.text()), headers[6]);

        size_t structures = 0, fieldtables = 0, answered = 0;
        for (const std::string &l : gw.lines()) {
            structures += l.find(" sap structure ") != std::string::npos;
            fieldtables += l.find(" sap table FIELDS count=0 linelen=" + std::to_string(p.linelen) + " ") !=
                           std::string::npos;
            answered += l.find(" sap callback ") != std::string::npos && l.find(" answered") != std::string::npos;
        }
        EXPECT_EQ(structures, names.size() + 2);
        EXPECT_EQ(fieldtables, names.size() + 2);
        // the logon check and every call of the generator
        EXPECT_EQ(answered, p.callbacks * (names.size() + 3));
        EXPECT_EQ(gw.firstBad(), "");
        RfcClose(h);

        if (first.empty()) {
            CompiledHeadersMatchTheRows(tmp, names, rows, true);
            first = headers;
        } else {
            EXPECT_EQ(headers, first);
        }
    }
}
