// Runtime-trace layer: golden hex dumps, module names from version texts,
// the I/O wrappers and the fixed answers of the empty routines.
#include "rstr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>

#include "pfstat.h"
#include "rslg.h"

namespace {

// Runs rstrdump into a memory stream and returns the text, so whole dumps can be compared as
// strings. The goldens below show "A:" opening the first line and "B:" opening a following one.
std::string dump(const void* data, size_t n, unsigned long offset, int flags)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(rstrdump(f, data, n, "A:", "B:", offset, flags), 0);
    // The stream must be closed before buf and len are read, because open_memstream only settles
    // them on a flush or close. The buffer then belongs to the caller, hence the copy and the
    // free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace

TEST(Rstr, DumpGolden)
{
    unsigned char d[20];
    for (int i = 0; i < 20; i++)
        d[i] = static_cast<unsigned char>(0x41 + i);
    // Replaces 'D' (0x44) with a zero byte and, below, 'R' (0x52) with 0x7F. Both must appear as a
    // dot in the text column while the hex column keeps their values.
    d[3] = 0x00;
    d[17] = 0x7F;
    // The second line holds 20 - 16 = 4 bytes, so 12 positions of three characters each stay
    // blank: 36 spaces.
    const std::string pad12 = std::string(36, ' ');
    EXPECT_EQ(dump(d, 20, 0, RSTR_DUMP_OFFSET),
              "A:00000000 41 42 43 00 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |ABC.EFGHIJKLMNOP|\n"
              "B:00000010 51 7f 53 54" +
                  pad12 + " |Q.ST            |\n");
    EXPECT_EQ(dump(d, 16, 0, 0), "A: 41 42 43 00 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |ABC.EFGHIJKLMNOP|\n");
    // An offset inside a line skips its first positions.
    EXPECT_EQ(dump(d, 3, 0x1E, RSTR_DUMP_OFFSET),
              "A:0000001e" + std::string(14 * 3, ' ') + " 41 42 |AB              |\nB:00000020 43" +
                  std::string(15 * 3, ' ') + " |C               |\n");
}

TEST(Rstr, ModuleNames)
{
    // Each result drops the leading marker, the path and everything from the dot or tab on, then
    // is padded with blanks to eight characters.
    struct {
        const char* what;
        const char* name;
    } cases[] = {
        {"@(#) $Id: //bas/46D/src/krn/runt/abrudi0.c#3 $", "abrudi0 "},
        {"$Id: abxtyp.cpp $", "abxtyp  "},
        {"nixxi.c", "nixxi   "},
        {"short", "short   "},
        {"a/b/c\tx", "c       "},
        {"@(#)x.c", "x       "},
    };
    for (auto& c : cases)
        EXPECT_STREQ(ModulnameFromWhatstring(c.what), c.name) << c.what;
    // "/src/" is five characters long, so the expected result points into the argument itself.
    // EXPECT_EQ compares addresses here, which rules out a copied or padded name.
    const char* longname = "/src/verylongmodule.c";
    EXPECT_EQ(ModulnameFromWhatstring(longname), longname + 5) << "a long rest is returned as it stands";
}

TEST(Rstr, WrappersAndLocale)
{
    // Four bytes fit in the pipe's buffer, so one thread can write first and read afterwards. The
    // read asks for eight bytes and gets the four available; the zeroed buf supplies the
    // terminator.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(rstrwriteR(p[1], "abc", 3), 3);
    EXPECT_EQ(rstrwriteU(p[1], "d", 1), 1);
    char buf[8] = {};
    EXPECT_EQ(rstrreadU(p[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abcd");
    close(p[0]);
    close(p[1]);

    char* mem = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&mem, &len);
    rstrptc(f, 'x');
    rstrpts(f, "yz");
    rstrpteol(f, 1);
    EXPECT_EQ(rstrfwriteR("12", 1, 2, f), 2u);
    fclose(f);
    EXPECT_EQ(std::string(mem, len), "xyz\n12");
    free(mem);

    EXPECT_NE(rstr_setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(rstr_setlocale(LC_CTYPE, "xx_NO.SUCH"), nullptr);
    EXPECT_NE(rstr_setlocale(LC_CTYPE, nullptr), nullptr);
    EXPECT_EQ(rstr_sleep(0), 0u);
}

namespace {
// The callback gets no context argument, so its four pointers are recorded in a namespace-level
// array that the test reads afterwards.
void* moni_seen[4];
void moni(void* a, void* b, void* c, void* d)
{
    moni_seen[0] = a, moni_seen[1] = b, moni_seen[2] = c, moni_seen[3] = d;
}
} // namespace

TEST(Rstr, EmptyRoutinesAnswerAsFixed)
{
    // The calls run while the table is being initialised; the loop below only compares the stored
    // answers.
    struct {
        const char* name;
        int got, expect;
    } cases[] = {
        {"rstrcmem", rstrcmem(), 0},          {"rstrcio", rstrcio(1, 2), 0},
        {"rstrcaut", rstrcaut(), 0},          {"rslgnf_number_of_files", rslgnf_number_of_files(), 0},
        {"rslgnp_no_problem", rslgnp_no_problem(), 0}, {"rslgshmptr", rslgshmptr(), 0},
        {"PfStatInit", PfStatInit(), 0},      {"PfRecLen", PfRecLen(7), 0},
        {"PfRegisterHook", PfRegisterHook(nullptr), 0}, {"PfGetActDiaRec", PfGetActDiaRec(), -1},
        {"PfGetLastDiaRec", PfGetLastDiaRec(), -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.expect) << c.name;
    EXPECT_STREQ(PfHookEventText(1), "");
    rstrw1db("x");
    rslgwsnap();
    PfStatBegin();

    int a, b, c, d;
    EXPECT_EQ(RslgMoniReport(&a, &b, &c, &d), 0); // no callback yet
    EXPECT_EQ(AlRslgSupplyFunct(moni), 0);
    EXPECT_EQ(RslgMoniReport(&a, &b, &c, &d), 0);
    EXPECT_EQ(moni_seen[0], &a);
    EXPECT_EQ(moni_seen[3], &d);
    // Removes the callback again, since the registration outlives this test and would otherwise
    // reach later ones.
    AlRslgSupplyFunct(nullptr);
}
