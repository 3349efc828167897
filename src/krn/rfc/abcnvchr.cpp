// Code-page conversion with built-in tables and table files.
#include "abcnvchr.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfctrc.h"
#include "absysinfo.h"
#include "dptrace.h"
#include "rscpf1.h"

// Converts text byte by byte between two code pages. ab_cnvstr tries the built-in table first,
// then the function in ab_f_cnvc, and when none is set it installs ab_cnvrfc there, which works
// with table files. Loaded files stay in a small cache that is refilled in a ring. ab_rfccnvc and
// ab_toebcdic convert in place through ab_cnvstr, which works because the length does not change.
AB_CNV_FN ab_f_cnvc;
int cnvtab_cs_init;

struct CnvTab {
    unsigned char *table;  // CNV_TABLE_SIZE bytes, allocated on first use and kept
    char from[4];
    char to[4];
};
// next is the slot the next loaded file goes into, so the oldest table is replaced first; wraps
// counts the full rounds.
static struct {
    CnvTab entry[CNV_CACHE_ENTRIES];
    int next;
    int wraps;
    bool cleared;
} cnvtab;

// Limits the long message about the missing path to one per process.
static bool path_warned;

void ab_cnv_init(void) { cnvtab_cs_init = 1; }
void ab_cnv_exit(void) { cnvtab_cs_init = 0; }

// Replaces each byte by its table entry (in and out may be the same buffer).
static void cnv_ff(const void *in, int length, void *out, const unsigned char *table)
{
    const unsigned char *i = (const unsigned char *)in;
    unsigned char *o = (unsigned char *)out;
    for (int k = 0; k < length; k++)
        o[k] = table[i[k]];
}

static void cnv_error(int line, const char *what, const char *from, const char *to)
{
    if (ct_level == 0)
        return;
    DpLock();
    DpSetLoc("abcnvchr", line);
    // The precision of 4 is needed because code pages are kept as four characters without a
    // terminating zero.
    DpTrcErr(tf, "%s: %.4s -> %.4s", what, from, to);
    DpUnlock();
}

// The code page to use for an argument: the own one when absent or empty,
// else exactly four ASCII or EBCDIC digits; false for anything else.
static bool take_codepage(const char *arg, char cp[4])
{
    const char *src = arg;
    if (src == nullptr || src[0] == 0)
        src = ab_sysinfo.codepage;
    // Only the first four characters are looked at, so the argument may be an unterminated array,
    // as when ab_cnvstr passes its own f and t on.
    if (strnlen(src, 4) < 4)
        return false;
    memcpy(cp, src, 4);
    ascii_or_ebcdic(cp);
    return rscpf_valid_codepage(cp);
}

// AB_CNV_OK with both lengths 0 means that nothing had to be converted and out was not written; a
// caller with separate buffers must then use the input itself. Otherwise out needs room for
// *inLength bytes.
int ab_cnvstr(const void *in, int *inLength, const char *from, void *out, int *outLength, const char *to)
{
    if (!cnvtab_cs_init)
        ab_cnv_init();
    // Filled in advance because the error message prints both, and a rejected first page leaves
    // the second unset.
    char f[4] = {'?', '?', '?', '?'}, t[4] = {'?', '?', '?', '?'};
    if (!take_codepage(from, f) || !take_codepage(to, t)) {
        cnv_error(__LINE__, "ab_cnvstr: code page is not four digits", f, t);
        return AB_CNV_BAD_CODEPAGE;
    }
    if (inLength == nullptr || outLength == nullptr || *inLength < 0)
        return AB_CNV_BAD_LENGTH;
    if (memcmp(f, t, 4) == 0) {
        *inLength = *outLength = 0;
        return AB_CNV_OK;
    }
    *outLength = *inLength;
    unsigned char *table = nullptr;
    int status = rscpfacc_ask_codeconv(f, t, &table, nullptr);
    // No translation needed or possible by the built-in tables is reported like equal code pages:
    // success with zero lengths.
    if (status == RSCPF_NO_TRANSLATION || status == RSCPF_NOT_COMPATIBLE) {
        *inLength = *outLength = 0;
        return AB_CNV_OK;
    }
    if (status == RSCPF_TABLE) {
        cnv_ff(in, *inLength, out, table);
        *outLength = *inLength;
        return AB_CNV_OK;
    }
    if (ab_f_cnvc != nullptr)
        return ab_f_cnvc(in, inLength, f, out, outLength, t);
    const char *path = getenv("PATH_TO_CODEPAGE");
    if (path == nullptr) {
        if (!path_warned) {
            path_warned = true;
            // Without the trace file ab_tf the message goes to the RFC trace instead.
            bool rfc = ab_tf == nullptr;
            const char *open = rfc ? "\n------------------  character conversion impossible -----------\n"
                                   : "\n------------------  character conversion impossible --------\n";
            const char *close = rfc ? "------------------  character conversion impossible -----------\n\n"
                                    : "------------------  character conversion impossible --------\n\n";
            // Two code pages of four characters, ".CDP" and the terminating zero make 13.
            char file[13];
            snprintf(file, sizeof file, "%.4s%.4s.CDP", f, t);
            if (rfc) {
                ab_rfctrc("%s", open);
                ab_rfctrc("CRITICAL WARNING--  PATH_TO_CODEPAGE not set !     \n");
                ab_rfctrc("CRITICAL WARNING--  File %.12s not found           \n", file);
                ab_rfctrc("%s", close);
            } else if (ct_level > 0) {
                DpLock();
                EntLev = 1;
                DpTrc(ab_tf, "%s", open);
                DpTrc(ab_tf, "CRITICAL WARNING--  PATH_TO_CODEPAGE not set !     \n");
                DpTrc(ab_tf, "CRITICAL WARNING--  File %.12s not found           \n", file);
                DpTrc(ab_tf, "%s", close);
                EntLev = 2;
                DpUnlock();
            }
        }
        *inLength = *outLength = 0;
        return AB_CNV_IMPOSSIBLE;
    }
    // A value that begins with NONE switches table files off, without a message.
    if (strncmp(path, "NONE", 4) == 0) {
        *inLength = *outLength = 0;
        return AB_CNV_IMPOSSIBLE;
    }
    // From now on ab_cnvstr goes straight to ab_cnvrfc and skips the checks of the path above.
    ab_f_cnvc = ab_cnvrfc;
    return ab_f_cnvc(in, inLength, f, out, outLength, t);
}

// The status is dropped, so the caller cannot see a failed conversion.
void ab_toebcdic(void *buffer, int length)
{
    int inLength = length, outLength = 0;
    ab_cnvstr(buffer, &inLength, "1100", buffer, &outLength, "0100");
}

int ab_rfccnvc(void *buffer, unsigned short length, const char *from, const char *to)
{
    char f[4], t[4];
    if (!take_codepage(from, f) || !take_codepage(to, t)) {
        // The caller's arguments are printed, since f and t may be unset here; blanks stand in for
        // null.
        cnv_error(__LINE__, "CONVERSION_NOT_ONE_TO_ONE", from != nullptr ? from : "    ", to != nullptr ? to : "    ");
        return AB_CNV_BAD_CODEPAGE;
    }
    if (memcmp(f, t, 4) == 0)
        return AB_CNV_OK;
    int inLength = length, outLength = 0;
    int rc = ab_cnvstr(buffer, &inLength, f, buffer, &outLength, t);
    if (rc != AB_CNV_OK)
        cnv_error(__LINE__, "CONVERSION_NOT_ONE_TO_ONE", f, t);
    return rc;
}

// ---- table files ----

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads hexadecimal values into the table, in order of the byte they replace. Values not given
// keep their own byte, so a short file changes just the start of the table. After an error the
// table may be partly filled.
int ld_cnvtext(const char *text, size_t length, unsigned char *table, int *count)
{
    for (int i = 0; i < CNV_TABLE_SIZE; i++)
        table[i] = (unsigned char)i;
    *count = 0;
    bool prefixed = false;
    // An x within the first four characters selects the format with 0x prefixes for the whole
    // text; otherwise values are pairs of digits that need no space between them.
    for (size_t i = 0; i < 4 && i < length; i++)
        if (text[i] == 'x' || text[i] == 'X')
            prefixed = true;
    size_t p = 0;
    while (true) {
        while (p < length && isspace((unsigned char)text[p]))
            p++;
        if (p >= length)
            return AB_CNV_OK;
        unsigned long v = 0;
        int digits = 0;
        if (prefixed) {
            // The prefix is skipped only when a hex digit follows. In "0xg" the 0 is taken as a
            // value and the x then ends the load as a bad table.
            if (p + 1 < length && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X') &&
                p + 2 < length && hexval((unsigned char)text[p + 2]) >= 0)
                p += 2;
            while (p < length && hexval((unsigned char)text[p]) >= 0) {
                v = (v << 4 | (unsigned long)hexval((unsigned char)text[p])) & 0xFFFFFFFFul;
                p++;
                digits++;
            }
        } else {
            // At most two digits make a value: "4142" gives 0x41 and 0x42.
            while (p < length && digits < 2 && hexval((unsigned char)text[p]) >= 0) {
                v = v << 4 | (unsigned long)hexval((unsigned char)text[p]);
                p++;
                digits++;
            }
        }
        // A character that is neither space nor hex digit stops the load; without this test the
        // loop would stay on it for ever.
        if (digits == 0)
            return AB_CNV_BAD_TABLE;
        if (*count >= CNV_TABLE_SIZE - 1)
            return AB_CNV_TABLE_TOO_LONG;  // the 258th value
        table[(*count)++] = (unsigned char)v;
    }
}

// Index of the cached table for the pair, -1 when it is not cached.
static int get_cnvindx(const char *from, const char *to)
{
    for (int i = 0; i < CNV_CACHE_ENTRIES; i++)
        if (cnvtab.entry[i].table != nullptr && memcmp(cnvtab.entry[i].from, from, 4) == 0 &&
            memcmp(cnvtab.entry[i].to, to, 4) == 0)
            return i;
    return -1;
}

// Opens the pair's table file; null when it cannot be opened.
static FILE *cnvfile_exist(const char *from, const char *to, char *path, size_t size, int *rc)
{
    const char *dir = getenv("PATH_TO_CODEPAGE");
    // Nothing is put between directory and file name, so the variable must end with the path
    // separator.
    int n = snprintf(path, size, "%s%.4s%.4s.CDP", dir != nullptr ? dir : "", from, to);
    if (n < 0 || (size_t)n >= size) {
        cnv_error(__LINE__, "PATH_TO_CODEPAGE too long", from, to);
        *rc = AB_CNV_PATH_TOO_LONG;
        return nullptr;
    }
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        fprintf(stderr, "\nIt was not possible to open %s \n", path);
        cnv_error(__LINE__, "CODEPAGE_NOT_FOUND_ON_HARDDISK", from, to);
        *rc = AB_CNV_NO_FILE;
    }
    return fp;
}

static int ld_cnvfile(FILE *fp, const char *from, const char *to, int *index)
{
    char *text = (char *)malloc(CNV_FILE_MAX + 1);
    if (text == nullptr)
        return AB_CNV_NO_MEMORY;
    // Asks for one byte more than allowed, so that a file that is too long shows by its length.
    size_t len = fread(text, 1, CNV_FILE_MAX + 1, fp);
    if (len > CNV_FILE_MAX) {
        free(text);
        cnv_error(__LINE__, "CONVERSION_TABLE_TOO_LONG", from, to);
        return AB_CNV_TABLE_TOO_LONG;
    }
    if (!cnvtab.cleared) {
        cnvtab.cleared = true;
        for (CnvTab &e : cnvtab.entry) {
            memset(e.from, 0, 4);
            memset(e.to, 0, 4);
        }
    }
    CnvTab &e = cnvtab.entry[cnvtab.next];
    if (e.table == nullptr) {
        e.table = (unsigned char *)malloc(CNV_TABLE_SIZE);
        if (e.table == nullptr) {
            free(text);
            cnv_error(__LINE__, "CONVERSION_NO_MEMORY", from, to);
            return AB_CNV_NO_MEMORY;
        }
    }
    // Loaded into a local table first, so a bad file leaves the slot's earlier table and its code
    // pages usable.
    unsigned char loaded[CNV_TABLE_SIZE];
    int count = 0;
    int rc = ld_cnvtext(text, len, loaded, &count);
    free(text);
    if (rc != AB_CNV_OK) {
        cnv_error(__LINE__, rc == AB_CNV_TABLE_TOO_LONG ? "CONVERSION_TABLE_TOO_LONG" : "bad code-page table file",
                  from, to);
        return rc;
    }
    memcpy(e.table, loaded, CNV_TABLE_SIZE);
    memcpy(e.from, from, 4);
    memcpy(e.to, to, 4);
    *index = cnvtab.next;
    // The slot moves on only after a successful load; a failed one is offered again to the next
    // file.
    if (++cnvtab.next == CNV_CACHE_ENTRIES) {
        cnvtab.next = 0;
        cnvtab.wraps++;
    }
    return AB_CNV_OK;
}

// Looks for the pair in the cache and loads its file on a miss. A failed load sets both lengths to
// 0 and is not remembered, so the next call tries the file again.
int ab_cnvrfc(const void *in, int *inLength, const char *from, void *out, int *outLength, const char *to)
{
    char f[4], t[4];
    if (!take_codepage(from, f) || !take_codepage(to, t))
        return AB_CNV_BAD_CODEPAGE;
    if (inLength == nullptr || outLength == nullptr || *inLength < 0)
        return AB_CNV_BAD_LENGTH;
    int idx = get_cnvindx(f, t);
    if (idx < 0) {
        char path[CNV_PATH_MAX];
        int rc = AB_CNV_OK;
        FILE *fp = cnvfile_exist(f, t, path, sizeof path, &rc);
        if (fp == nullptr) {
            *inLength = *outLength = 0;
            return rc;
        }
        rc = ld_cnvfile(fp, f, t, &idx);
        fclose(fp);
        if (rc != AB_CNV_OK) {
            *inLength = *outLength = 0;
            return rc;
        }
    }
    cnv_ff(in, *inLength, out, cnvtab.entry[idx].table);
    *outLength = *inLength;
    return AB_CNV_OK;
}
