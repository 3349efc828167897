// Code-page catalogue, conversion matrices and the enquiry.
#include "rscpf1.h"

#include <cstdio>
#include <cstring>

#include "rscptab.h"

// Row order is the order of searches and of iteration; the last row is the
// sentinel into which the code page searched for is written.
static RSCP_CPINFO cpinfos[] = {
    {{'0', '1', '0', '0'}, 0, 1, 1},  {{'0', '1', '2', '0'}, 0, 2, 1},  {{'0', '4', '1', '0'}, 1, 2, 1},
    {{'0', '5', '0', '0'}, 5, 2, 1},  {{'0', '6', '1', '0'}, 2, 2, 1},  {{'0', '7', '0', '0'}, 4, 2, 1},
    {{'0', '8', '0', '0'}, 3, 2, 1},  {{'1', '1', '0', '0'}, 0, 0, 1},  {{'1', '1', '0', '3'}, 0, 5, 1},
    {{'1', '1', '2', '7'}, 0, 4, 1},  {{'1', '1', '5', '0'}, 0, 0, 1},  {{'1', '1', '5', '1'}, 0, 5, 1},
    {{'1', '1', '6', '0'}, 0, 3, 1},  {{'1', '4', '0', '1'}, 1, 0, 1},  {{'1', '4', '0', '4'}, 1, 3, 1},
    {{'1', '5', '0', '0'}, 5, 0, 1},  {{'1', '5', '0', '4'}, 5, 3, 1},  {{'1', '6', '1', '0'}, 2, 0, 1},
    {{'1', '7', '0', '0'}, 4, 0, 1},  {{'1', '8', '0', '0'}, 3, 0, 1},  {{'1', '8', '0', '4'}, 3, 3, 1},
    {{'1', '9', '0', '0'}, 22, 0, 1}, {{'1', '9', '0', '4'}, 22, 3, 1}, {{'8', '0', '0', '0'}, 6, 0, 1},
    {{'8', '3', '0', '0'}, 7, 0, 1},  {{'8', '4', '0', '0'}, 8, 0, 1},  {{'8', '5', '0', '0'}, 9, 0, 1},
    {{'8', '6', '0', '0'}, 10, 0, 1}, {{'0', '8', '6', '0'}, 10, 2, 1}, {{'8', '7', '0', '0'}, 23, 0, 1},
    {{'8', '7', '0', '4'}, 23, 3, 1}, {{'6', '1', '0', '0'}, 12, 0, 1}, {{'6', '1', '1', '2'}, 0, 0, 1},
    {{'6', '1', '1', '3'}, 0, 5, 1},  {{'6', '1', '1', '4'}, 0, 3, 1},  {{'6', '1', '1', '5'}, 0, 4, 1},
    {{'6', '1', '2', '2'}, 1, 0, 1},  {{'6', '1', '2', '3'}, 1, 5, 1},  {{'6', '1', '2', '4'}, 1, 3, 1},
    {{'6', '1', '2', '5'}, 1, 4, 1},  {{'6', '1', '7', '2'}, 4, 0, 1},  {{'6', '1', '7', '3'}, 4, 5, 1},
    {{'6', '1', '7', '4'}, 4, 3, 1},  {{'6', '1', '7', '5'}, 4, 4, 1},  {{'6', '2', '0', '0'}, 17, 0, 1},
    {{'6', '2', '3', '0'}, 15, 0, 1}, {{'6', '2', '4', '0'}, 14, 0, 1}, {{'6', '2', '5', '0'}, 16, 0, 1},
    {{'6', '3', '0', '0'}, 13, 0, 1}, {{'6', '4', '0', '0'}, 20, 0, 1}, {{'6', '5', '0', '0'}, 18, 0, 1},
    {{'6', '6', '0', '0'}, 19, 0, 1}, {{'6', '7', '0', '0'}, 21, 0, 1},
    {{' ', ' ', ' ', ' '}, 0, 0, 0},  // sentinel
};
// Leaves the sentinel out, so this is both the number of real rows and the index of the sentinel.
static const int cpinfo_rows = (int)(sizeof cpinfos / sizeof cpinfos[0]) - 1;

static const char *const charset_names[RSCPF_CHARSETS] = {
    "Western Europe & America", "Eastern Europe", "Turkish", "Hebrew", "Greece", "Cyrillic", "Japnese",
    "(mainland) Chinese", "Taiwanese", "Korean", "Thailand", "Unicode", "sapunif", "eurojapan", "asianunif_c",
    "asianunif_t", "asianunif_k", "asianunif", "diocletian", "nagamasa", "silkroad", "transsibir",
    "Northern Europe", "Arabic"};

static const char *const family_names[RSCPF_FAMILIES] = {
    "ISO 8859-x", "EBCDIC like R/2 on IBM", "AS/400", "Microsoft", "Apple", "IBM (PC)", "UCS-2 / Unicode 1.1",
    "UTF-8", "UCS-4", "UTF-16 / Unicode 2.0", "UTF-7"};

struct Unification {
    int count;
    int member[5];
};
// Indexed by character set, in the order of charset_names. Only the first count members are valid.
// A set that is no union lists just itself, so ask can compare two rows without a special case.
static const Unification unifications[RSCPF_CHARSETS] = {
    {1, {0}}, {1, {1}}, {1, {2}}, {1, {3}}, {1, {4}}, {1, {5}}, {1, {6}}, {1, {7}},
    {1, {8}}, {1, {9}}, {1, {10}}, {1, {11}},
    {4, {0, 1, 2, 4}},  // sapunif
    {2, {6, 0}},        // eurojapan
    {2, {6, 7}},        // asianunif_c
    {2, {6, 8}},        // asianunif_t
    {2, {6, 9}},        // asianunif_k
    {4, {6, 7, 8, 9}},  // asianunif
    {2, {0, 4}},        // diocletian
    {2, {6, 10}},       // nagamasa
    {2, {6, 4}},        // silkroad
    {2, {6, 5}},        // transsibir
    {1, {22}}, {1, {23}}};

// A matrix cell: a kind, or a built-in table with its header text.
enum { CELL_NO_OP = 0, CELL_SORRY = 8, CELL_MULTIBYTES = 16, CELL_TABLE = 1 };
struct Cell {
    int kind;
    unsigned char *table;
    const char *description;
};
// The first index is the source family and the second the destination family, so each direction of
// a pair has its own cell.
typedef Cell Matrix[RSCPF_FAMILIES][RSCPF_FAMILIES];

static Matrix tab_w_europ, tab_e_europ, tab_turk5, tab_hebrew, tab_greece, tab_cyril, tab_thail, tab_unicode,
    tab_n_europ, tab_arab;

// Indexed by character set. Null means that the set has no matrix of its own, as with 6 to 9 and
// the unions 12 to 21.
static Matrix *tab_cs[RSCPF_CHARSETS] = {
    &tab_w_europ, &tab_e_europ, &tab_turk5, &tab_hebrew, &tab_greece, &tab_cyril, nullptr, nullptr,
    nullptr,      nullptr,      &tab_thail, &tab_unicode, nullptr,    nullptr,    nullptr, nullptr,
    nullptr,      nullptr,      nullptr,    nullptr,      nullptr,    nullptr,    &tab_n_europ, &tab_arab};

static bool tables_ready;

// Gives the table and the header text of a CellDef. The arguments go straight to # and ##, so 0100
// keeps its leading zero as spelling and is not an octal number: TAB(1100, 0100) names
// t_1100_to_0100.
#define TAB(s, d) t_##s##_to_##d, "t_" #s "_to_" #d " BIN 20261217 000000"

struct CellDef {
    Matrix *m;
    int from, to;
    unsigned char *table;
    const char *description;
};

enum { ISO = 0, EBC = 1, AS4 = 2, MS = 3, APL = 4, PC = 5 };

// One row for each direction with a built-in table; other cells stay as rfccp1_init has set them
// before. Cells may share a table: ISO to EBC and MS to EBC in tab_w_europ both use
// t_1100_to_0100.
static const CellDef cell_defs[] = {
    {&tab_w_europ, ISO, EBC, TAB(1100, 0100)}, {&tab_w_europ, ISO, AS4, TAB(1100, 0120)},
    {&tab_w_europ, ISO, APL, TAB(1100, 1127)}, {&tab_w_europ, ISO, PC, TAB(1100, 1151)},
    {&tab_w_europ, EBC, ISO, TAB(0100, 1100)}, {&tab_w_europ, EBC, MS, TAB(0100, 1100)},
    {&tab_w_europ, EBC, AS4, TAB(0100, 0120)}, {&tab_w_europ, EBC, PC, TAB(0100, 1103)},
    {&tab_w_europ, AS4, ISO, TAB(0120, 1100)}, {&tab_w_europ, AS4, MS, TAB(0120, 1100)},
    {&tab_w_europ, AS4, EBC, TAB(0120, 0100)}, {&tab_w_europ, AS4, APL, TAB(0120, 1127)},
    {&tab_w_europ, AS4, PC, TAB(0120, 1151)},  {&tab_w_europ, MS, EBC, TAB(1100, 0100)},
    {&tab_w_europ, MS, AS4, TAB(1100, 0120)},  {&tab_w_europ, MS, APL, TAB(1100, 1127)},
    {&tab_w_europ, MS, PC, TAB(1100, 1151)},   {&tab_w_europ, APL, ISO, TAB(1127, 1100)},
    {&tab_w_europ, APL, MS, TAB(1127, 1100)},  {&tab_w_europ, APL, AS4, TAB(1127, 0120)},
    {&tab_w_europ, PC, ISO, TAB(1151, 1100)},  {&tab_w_europ, PC, MS, TAB(1151, 1100)},
    {&tab_w_europ, PC, EBC, TAB(1103, 0100)},  {&tab_w_europ, PC, AS4, TAB(1151, 0120)},
    {&tab_e_europ, ISO, AS4, TAB(1401, 0410)}, {&tab_e_europ, ISO, MS, TAB(1401, 1404)},
    {&tab_e_europ, AS4, ISO, TAB(0410, 1401)}, {&tab_e_europ, AS4, MS, TAB(0410, 1404)},
    {&tab_e_europ, MS, ISO, TAB(1404, 1401)},  {&tab_e_europ, MS, AS4, TAB(1404, 0410)},
    {&tab_turk5, ISO, AS4, TAB(1610, 0610)},   {&tab_turk5, AS4, ISO, TAB(0610, 1610)},
    {&tab_hebrew, ISO, AS4, TAB(1800, 0800)},  {&tab_hebrew, ISO, MS, TAB(1800, 1804)},
    {&tab_hebrew, AS4, ISO, TAB(0800, 1800)},  {&tab_hebrew, MS, ISO, TAB(1804, 1800)},
    {&tab_greece, ISO, AS4, TAB(1700, 0700)},  {&tab_greece, ISO, MS, TAB(1700, 1704)},
    {&tab_greece, ISO, PC, TAB(1700, 1703)},   {&tab_greece, AS4, ISO, TAB(0700, 1700)},
    {&tab_greece, AS4, MS, TAB(0700, 1704)},   {&tab_greece, AS4, PC, TAB(0700, 1703)},
    {&tab_greece, MS, ISO, TAB(1704, 1700)},   {&tab_greece, MS, AS4, TAB(1704, 0700)},
    {&tab_greece, PC, ISO, TAB(1703, 1700)},   {&tab_greece, PC, AS4, TAB(1703, 0700)},
    {&tab_cyril, ISO, AS4, TAB(1500, 0500)},   {&tab_cyril, ISO, MS, TAB(1500, 1504)},
    {&tab_cyril, ISO, PC, TAB(1500, 1503)},    {&tab_cyril, AS4, ISO, TAB(0500, 1500)},
    {&tab_cyril, AS4, MS, TAB(0500, 1504)},    {&tab_cyril, AS4, PC, TAB(0500, 1503)},
    {&tab_cyril, MS, ISO, TAB(1504, 1500)},    {&tab_cyril, MS, AS4, TAB(1504, 0500)},
    {&tab_cyril, PC, ISO, TAB(1503, 1500)},    {&tab_cyril, PC, AS4, TAB(1503, 0500)},
    {&tab_thail, ISO, AS4, TAB(8600, 0860)},   {&tab_thail, AS4, ISO, TAB(0860, 8600)},
    {&tab_n_europ, ISO, MS, TAB(1900, 1904)},  {&tab_n_europ, MS, ISO, TAB(1904, 1900)},
    {&tab_arab, ISO, MS, TAB(8700, 8704)},     {&tab_arab, MS, ISO, TAB(8704, 8700)},
};

// Sets the defaults: nothing to do on the diagonal, multibyte conversion if a family is 6 or
// higher or the matrix is the Unicode one, and otherwise a refusal that rfccp1_init may replace
// with a table.
static void fill_matrix(Matrix &m, bool unicode)
{
    for (int s = 0; s < RSCPF_FAMILIES; s++)
        for (int d = 0; d < RSCPF_FAMILIES; d++) {
            Cell &c = m[s][d];
            c.table = nullptr;
            if (s == d) {
                c.kind = CELL_NO_OP;
                c.description = "no_op";
            } else if (unicode || s >= 6 || d >= 6) {
                c.kind = CELL_MULTIBYTES;
                c.description = "Multibytes";
            } else {
                c.kind = CELL_SORRY;
                c.description = "sorry";
            }
        }
}

// Builds the matrices and completes the sparse tables: a 0 at positions 1..255
// means the byte keeps its value. Runs once.
void rfccp1_init(void)
{
    // A second pass would bring back cells that rscpfsp_stop_codepage_pair has removed.
    if (tables_ready)
        return;
    tables_ready = true;
    for (int cs = 0; cs < RSCPF_CHARSETS; cs++)
        if (tab_cs[cs] != nullptr)
            fill_matrix(*tab_cs[cs], cs == 11);
    // Has to follow fill_matrix, which has just set these two cells to CELL_SORRY.
    tab_w_europ[ISO][MS].kind = CELL_NO_OP;
    tab_w_europ[ISO][MS].description = "no_op";
    tab_w_europ[MS][ISO].kind = CELL_NO_OP;
    tab_w_europ[MS][ISO].description = "no_op";
    for (const CellDef &d : cell_defs) {
        Cell &c = (*d.m)[d.from][d.to];
        c.kind = CELL_TABLE;
        c.table = d.table;
        c.description = d.description;
        // Position 0 is left out because a 0 there already maps byte 0 to itself. A table shared
        // by two cells comes through twice, and the second pass finds no zeros.
        for (int i = 1; i < 256; i++)
            if (d.table[i] == 0)
                d.table[i] = (unsigned char)i;
    }
}

// Converts in place and judges all four bytes by the first. The sum is cut to a byte: EBCDIC 0xF1
// + 0x40 = 0x131 becomes 0x31, ASCII '1'. ASCII digits lie below 0xF0 and stay unchanged.
void ascii_or_ebcdic(char codePage[4])
{
    unsigned char first = (unsigned char)codePage[0];
    if (first >= 0xF0 && first <= 0xF9)
        for (int i = 0; i < 4; i++)
            codePage[i] = (char)(unsigned char)((unsigned char)codePage[i] + 0x40);
}

bool rscpf_valid_codepage(const char codePage[4])
{
    for (int i = 0; i < 4; i++)
        if (codePage[i] < '0' || codePage[i] > '9')
            return false;
    return true;
}

// Returns 0 for an allowed page, 1 for an unknown one and 2 for a refused one. codePage must
// already be ASCII. For an unknown page the row handed back is the sentinel, so a caller has to
// rule out 1 before using it.
static int lookup(const char codePage[4], RSCP_CPINFO **row)
{
    RSCP_CPINFO *sentinel = &cpinfos[cpinfo_rows];
    // With the wanted code in the last row, the loop below always finds a match and needs no
    // bounds check.
    memcpy(sentinel->codePage, codePage, 4);
    RSCP_CPINFO *r = cpinfos;
    while (memcmp(r->codePage, codePage, 4) != 0)
        r++;
    if (row != nullptr)
        *row = r;
    if (r == sentinel)
        return 1;
    return r->allowed ? 0 : 2;
}

// Works on a copy, since ascii_or_ebcdic changes its argument. The row handed back is the live
// catalogue entry, so a change to its allowed field affects later enquiries.
int rscpfac_ask_codepage(const char *codePage, RSCP_CPINFO **row)
{
    char cp[4];
    memcpy(cp, codePage, 4);
    ascii_or_ebcdic(cp);
    return lookup(cp, row);
}

// The enquiry; also hands back the cell it decided on (for the stop of a pair).
static int ask(const char *from, const char *to, unsigned char **table, const char **description, int unify,
               Cell **cellOut)
{
    // Must come before a matrix is read: static cells start as zero, which is CELL_NO_OP, and
    // would pass as needing no conversion.
    rfccp1_init();
    if (cellOut != nullptr)
        *cellOut = nullptr;
    char f[4], t[4];
    memcpy(f, from, 4);
    memcpy(t, to, 4);
    ascii_or_ebcdic(f);
    ascii_or_ebcdic(t);
    RSCP_CPINFO *rf = nullptr, *rt = nullptr;
    int sf = lookup(f, &rf);
    int st = lookup(t, &rt);
    // Packs both results into one number: an unknown source with a refused destination gives 1 + 4
    // * 2 = 9. Anything but 0 ends the enquiry.
    int status = sf + 4 * st;
    if (status != 0)
        return status;
    int fs = (int)rf->charset, ts = (int)rt->charset;
    int ff = (int)rf->family, tfam = (int)rt->family;
    Matrix *m = nullptr;
    if (fs == 11 || ts == 11) {
        m = tab_cs[11];
    } else if (fs == ts) {
        if (ff == tfam)
            return 0;
        m = tab_cs[fs];
    } else {
        if (!unify)
            return RSCPF_NOT_COMPATIBLE;
        status = RSCPF_SIMILAR;
        Matrix *cand = nullptr;
        bool common = false;
        const Unification &uf = unifications[fs], &ut = unifications[ts];
        // Two plain sets cannot share a member, so at least one side must be a union. The search
        // runs back from the last source member, and the first hit picks the matrix. From 6100 to
        // 0410, set 12 {0, 1, 2, 4} meets set 1, and tab_e_europ[ISO][AS4] leads to 64 + 17 = 81.
        if (uf.count >= 2 || ut.count >= 2) {
            for (int i = uf.count - 1; i >= 0 && !common; i--)
                for (int j = ut.count - 1; j >= 0; j--)
                    if (uf.member[i] == ut.member[j]) {
                        if (ff == tfam)
                            return RSCPF_UNIFIED;
                        status = RSCPF_UNIFIED;
                        cand = tab_cs[uf.member[i]];
                        common = true;
                        break;
                    }
        }
        if (!common) {
            if (ff == tfam)
                return RSCPF_SIMILAR;
            // The side with the lower family number is tried first. From 1100 to 0410, families 0
            // and 2, that is tab_w_europ, whose t_1100_to_0120 leads to 32 + 17 = 49.
            cand = ff > tfam ? tab_cs[ts] : tab_cs[fs];
        }
        // The second choice is the matrix of the side with the higher family number. From 1610 to
        // 1404, tab_turk5 has no ISO to MS table, so t_1401_to_1404 of tab_e_europ is used.
        if (cand == nullptr || (*cand)[ff][tfam].kind == CELL_SORRY)
            cand = ff <= tfam ? tab_cs[ts] : tab_cs[fs];
        m = cand;
    }
    if (m == nullptr)
        return RSCPF_NOT_SURE;
    Cell &c = (*m)[ff][tfam];
    if (cellOut != nullptr)
        *cellOut = &c;
    switch (c.kind) {
    case CELL_NO_OP:
        // Keeps the 32 or 64 of an inexact pair: 1100 to 1404 finds the no-op cell of tab_w_europ
        // and returns 32.
        return status;
    case CELL_SORRY:
        return RSCPF_NOT_SURE;
    case CELL_MULTIBYTES:
        return RSCPF_MULTIBYTE;
    default:
        // Only this branch fills table and description; after any other status the caller's
        // variables are unchanged.
        if (table != nullptr)
            *table = c.table;
        if (description != nullptr)
            *description = c.description;
        return status + RSCPF_TABLE;
    }
}

// With unify 0, two allowed pages of different character sets give RSCPF_NOT_COMPATIBLE unless one
// set is 11. The RSCPF_SIMILAR and RSCPF_UNIFIED bits stay in the result, so an approximate
// conversion can be told from an exact one.
int rscpfacc2_ask_codeconv(const char *from, const char *to, unsigned char **table, const char **description,
                           int unify)
{
    return ask(from, to, table, description, unify, nullptr);
}

// Clears the bits 32 and 64, so 49 and 81 both come back as 17, and 64 as 0. Statuses below 32
// pass unchanged.
int rscpfacc_ask_codeconv(const char *from, const char *to, unsigned char **table, const char **description)
{
    return ask(from, to, table, description, 1, nullptr) & ~(RSCPF_SIMILAR | RSCPF_UNIFIED);
}

const char *rscpf1et(int status)
{
    switch (status) {
    case 0: return "no codepage translation needed";
    case 1: return "source codepage unknown";
    case 2: return "source codepage disallowed";
    case 4: return "destination codepage unknown";
    case 5: return "both codepages unknown";
    case 6: return "source codepage disallowed and destination unknown";
    case 8: return "destination codepage disallowed";
    case 9: return "source codepage unknown and destination disallowed";
    case 10: return "both codepages disallowed";
    case 11: return "rscpf1 is not sure";
    case 16: return "codepages are not compatible";
    case 17: return "codepages need table translation";
    case 19: return "codepages need multibyte translation";
    case 32: return "somewhat simmilar; do nothing";
    case 49: return "table translation will be half-hearted";
    case 64: return "simmilar by unification; do nothing";
    case 81: return "table translation and than simmilar by unification";
    default: {
        // Shared by all calls with an unlisted status, so the text lasts only until the next such
        // call.
        static char buf[48];
        snprintf(buf, sizeof buf, "rscpf1: error code %d", status);
        return buf;
    }
    }
}

const char *rscpf1cst(int charset)
{
    if (charset >= 0 && charset < RSCPF_CHARSETS)
        return charset_names[charset];
    static char buf[48];
    snprintf(buf, sizeof buf, "rscpf1: character set %d", charset);
    return buf;
}

const char *rscpf1mft(int family)
{
    if (family >= 0 && family < RSCPF_FAMILIES)
        return family_names[family];
    static char buf[48];
    snprintf(buf, sizeof buf, "rscpf1: manufacturer %d", family);
    return buf;
}

// Once allowed is cleared, lookup returns 2 for the page and the iteration skips it. The test
// against 1 keeps the sentinel from being taken for a real row.
void rscpfsc_stop_codepage(const char *codePage)
{
    RSCP_CPINFO *row = nullptr;
    if (rscpfac_ask_codepage(codePage, &row) != 1 && row != nullptr)
        row->allowed = 0;
}

int rscpfsp_stop_codepage_pair(const char *from, const char *to)
{
    char f[4], t[4];
    memcpy(f, from, 4);
    memcpy(t, to, 4);
    ascii_or_ebcdic(f);
    ascii_or_ebcdic(t);
    int status = lookup(f, nullptr) + 4 * lookup(t, nullptr);
    if (status != 0)
        return status;
    Cell *c = nullptr;
    // unify is 1, so the cell of an approximate pair is found too. A cell belongs to a matrix and
    // two families, so the stop reaches other code pages that ask resolves to the same cell, in
    // this direction only.
    ask(from, to, nullptr, nullptr, 1, &c);
    // Null when ask decided without a cell, as for two pages of the same set and family; then
    // nothing changes and the result is still 0.
    if (c != nullptr) {
        c->kind = CELL_SORRY;
        c->table = nullptr;
        c->description = "Removed by rscpfsp_stop_codepage_pair()";
    }
    return 0;
}

// One cursor for the whole process: a call of rscpfg1_get_codepage restarts any walk in progress.
static int iter_next;

RSCP_CPINFO *rscpfg1_get_codepage(void)
{
    iter_next = 0;
    return rscpfg2_get_codepage();
}

// Goes on from the cursor and passes over refused rows. After the last row it keeps returning null
// until rscpfg1_get_codepage resets the cursor.
RSCP_CPINFO *rscpfg2_get_codepage(void)
{
    while (iter_next < cpinfo_rows) {
        RSCP_CPINFO *r = &cpinfos[iter_next++];
        if (r->allowed)
            return r;
    }
    return nullptr;
}
