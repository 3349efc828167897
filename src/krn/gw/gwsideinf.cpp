// Side-information file reader.
#include "gwsideinf.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "ni.h"

// Fills a caller's table of typed entries from one destination's block in a text file.
// ReadSideInfo makes up to two passes with the same reader: the first loads COMMON_PART into a
// static table and is not repeated once it has succeeded, the second loads the requested block
// into the caller's table. Entries still open are then completed from the static table. The
// assigned flag sets the precedence: the caller's own value, then the block's first line for a
// key, then the common default. The open file and the common table are static and used without a
// lock, so calls must not overlap.
static const char fn[] = "ReadSideInfo";
#define SI_MODULE "gwsideinf"

// ---- process-wide state ----

static FILE *si_file;           // kept open between calls when asked to
static char si_file_name[256];  // its name, for traces
static bool si_common_read;     // the COMMON_PART block has been read
static bool si_common_found;    // and there was one

// Each text area is one byte longer than its capacity in common_part, because assign puts the
// terminator behind the last stored character: cp_lu has 129 bytes for 128 characters.
static char cp_lu[129], cp_tp[65], cp_gwhost[130], cp_gwserv[21], cp_snc_partner[257], cp_snc_myname[257],
    cp_snc_lib[257], cp_snc_mode, cp_snc_qop, cp_snc_role, cp_protocol, cp_sec_user[11], cp_sec_password[11],
    cp_mode_name[9], cp_local_lu[9], cp_unique_session[17], cp_profile[4];
static int cp_cpic_trace, cp_sec_type, cp_keep_session, cp_conv_type, cp_buffering;

// sizeof counts the terminator of the literal, so one is taken off: "LU" gives 2. The key must be
// a literal, since a pointer would yield the size of the pointer.
#define CP_ENTRY(k, area, cap, type) {k, (int)sizeof(k) - 1, area, cap, type, 0, 0, 0}
// The null key at the end stops find_key and the reset loop in ReadSideInfo, so new entries go
// before it.
static SIDE_INFO_ENTRY common_part[] = {
    CP_ENTRY("LU", cp_lu, 128, GW_SI_TEXT),
    CP_ENTRY("TP", cp_tp, 64, GW_SI_TEXT),
    CP_ENTRY("GWHOST", cp_gwhost, 129, GW_SI_TEXT),
    CP_ENTRY("GWSERV", cp_gwserv, 20, GW_SI_TEXT),
    CP_ENTRY("SNC_PARTNERNAME", cp_snc_partner, 256, GW_SI_TEXT),
    CP_ENTRY("SNC_MYNAME", cp_snc_myname, 256, GW_SI_TEXT),
    CP_ENTRY("SNC_LIB", cp_snc_lib, 256, GW_SI_TEXT),
    CP_ENTRY("SNC_MODE", &cp_snc_mode, 3, GW_SI_DIGIT),
    CP_ENTRY("SNC_QOP", &cp_snc_qop, 3, GW_SI_DIGIT),
    CP_ENTRY("SNC_ROLE", &cp_snc_role, 3, GW_SI_DIGIT),
    CP_ENTRY("PROTOCOL", &cp_protocol, 3, GW_SI_CHAR),
    CP_ENTRY("CPIC_TRACE", &cp_cpic_trace, 3, GW_SI_INT32),
    CP_ENTRY("SEC_USER_ID", cp_sec_user, 10, GW_SI_TEXT),
    CP_ENTRY("SEC_PASSWORD", cp_sec_password, 10, GW_SI_TEXT),
    CP_ENTRY("SEC_TYPE", &cp_sec_type, 3, GW_SI_INT32),
    CP_ENTRY("MODE_NAME", cp_mode_name, 8, GW_SI_TEXT),
    CP_ENTRY("LOCAL_LU", cp_local_lu, 8, GW_SI_TEXT),
    CP_ENTRY("UNIQUE_SESSION_NAME", cp_unique_session, 16, GW_SI_TEXT),
    CP_ENTRY("KEEP_SESSION", &cp_keep_session, 3, GW_SI_INT32),
    CP_ENTRY("CONV_TYPE", &cp_conv_type, 3, GW_SI_INT32),
    CP_ENTRY("PROFILE", cp_profile, 3, GW_SI_TEXT),
    CP_ENTRY("BUFFERING", &cp_buffering, 3, GW_SI_INT32),
    {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
};

// ---- traces ----

#define TRC CPIC_TRC

// Tries PASSW at every position and in either case, so SEC_PASSWORD matches at offset 4. find_key
// compares exactly, but a key it rejects for its spelling, such as sec_password, is still
// recognised here and its value stays out of the traces.
int GwISecretKey(const char *key)
{
    if (key == nullptr)
        return 0;
    for (const char *p = key; *p != 0; p++)
        if (strncasecmp(p, "PASSW", 5) == 0)
            return 1;
    return 0;
}

// ---- line reader ----

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_trailing(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Both results point into line and are valid only until that buffer is refilled; on 0 they are not
// set. The line " LU = host1 ; main" gives LU and host1: the semicolon ends the value, then the
// blank before it is trimmed.
int GwIReadSideInfoLine(char **key, char **value, char *line)
{
    if (line == nullptr || line[0] == '#' || line[0] == '*')
        return 0;
    char *eq = strchr(line, '=');
    if (eq == nullptr)
        return 0;
    char *k = line;
    while (k < eq && is_blank(*k))
        k++;
    char *kend = eq;
    while (kend > k && is_trailing(kend[-1]))
        kend--;
    *kend = 0;
    char *v = eq + 1;
    while (is_blank(*v))
        v++;
    // A comment or a closing quote ends the value, but not as its first character.
    if (*v != 0) {
        // The search begins one character in. For an empty value v points at the newline, which is
        // skipped here and removed by the trimming below, leaving an empty text.
        char *e = v + 1 + strcspn(v + 1, ";#,*\"\t\n");
        *e = 0;
    }
    char *vend = v + strlen(v);
    while (vend > v && is_trailing(vend[-1]))
        vend--;
    *vend = 0;
    *key = k;
    *value = v;
    return 1;
}

// ---- destination match ----

// A run of at least one decimal digit, saturating instead of overflowing.
static const char *read_number(const char *p, unsigned long *n)
{
    if (*p < '0' || *p > '9')
        return nullptr;
    unsigned long v = 0;
    // (ULONG_MAX - 9) / 10 is the largest v for which v * 10 + 9 cannot wrap. A saturated value
    // lies above it and so stays at ULONG_MAX for all further digits.
    for (; *p >= '0' && *p <= '9'; p++)
        v = v > (ULONG_MAX - 9) / 10 ? ULONG_MAX : v * 10 + (unsigned long)(*p - '0');
    *n = v;
    return p;
}

// SRV_7 matches SRV_[5-12]: the first underscores are both at offset 3, the prefixes agree and 7
// lies within the inclusive bounds. Numbers are compared by value, so SRV_07 matches too.
int GwIDestFound(const char *dest, const char *destValue)
{
    if (dest == nullptr || destValue == nullptr)
        return 0;
    if (strcmp(dest, destValue) == 0)
        return 1;
    const char *du = strchr(dest, '_');
    const char *vu = strchr(destValue, '_');
    if (du == nullptr || vu == nullptr || du - dest != vu - destValue ||
        strncmp(dest, destValue, (size_t)(du - dest)) != 0)
        return 0;
    unsigned long k = 0;
    for (const char *p = du + 1; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        k = k > (ULONG_MAX - 9) / 10 ? ULONG_MAX : k * 10 + (unsigned long)(*p - '0');
    }
    unsigned long n, m;
    const char *p = vu + 1;
    // The order of these tests matters: each one moves p forward, and a null from read_number ends
    // the chain before p is read again. n and m are both set once the chain has passed.
    if (*p++ != '[' || (p = read_number(p, &n)) == nullptr || *p++ != '-' || (p = read_number(p, &m)) == nullptr ||
        *p != ']')
        return 0;
    if (n > k || k > m)
        return 0;
    TRC(2, "GwIDestFound: dest %s matches %s\n", dest, destValue);
    return 1;
}

// ---- storing values ----

static long leading_number(const char *v, long lo, long hi)
{
    // strtol stops at the first character that is no digit, so "12ab" gives 12 and a text without
    // a number gives 0. Clamping comes before the caller's cast: 40000 for a short becomes 32767
    // and does not wrap.
    long n = strtol(v, nullptr, 10);
    return n < lo ? lo : n > hi ? hi : n;
}

// A value for a trace line: a host, LU or TP may be a route whose hops
// carry passwords ("/P/", "/W/"), which are masked.
static const char *trc_value(const char *value, char *out, size_t size)
{
    const char *t = NiSecStr(value);
    snprintf(out, size, "%s", t != nullptr ? t : "");
    return out;
}

// Stores a value text into an entry by its type and traces it. The traces of
// a secret name the key only: no level shows its value or any part of it.
static void assign(SIDE_INFO_ENTRY *e, const char *value, const char *suffix)
{
    size_t len = strlen(value);
    bool cut = false;
    char shown[24];
    const char *stored = shown;
    switch (e->type) {
    case GW_SI_TEXT: {
        size_t cap = e->length < 0 ? 0 : (size_t)e->length;
        size_t n = len < cap ? len : cap;
        memcpy(e->value, value, n);
        ((char *)e->value)[n] = 0;
        // From here on length is the stored length and the capacity is gone. An entry must not be
        // assigned twice without resetting it, or the second text would be cut to the size of the
        // first.
        e->length = (int)n;
        cut = len > n;
        stored = (const char *)e->value;
        break;
    }
    case GW_SI_CHAR:
        *(char *)e->value = value[0];
        e->length = 1;
        cut = len > 1;
        snprintf(shown, sizeof shown, "%c", value[0]);
        break;
    case GW_SI_DIGIT:
        *(unsigned char *)e->value = (unsigned char)(value[0] - '0');
        e->length = 1;
        cut = len > 1;
        snprintf(shown, sizeof shown, "%d", value[0] - '0');
        break;
    case GW_SI_INT16:
        *(short *)e->value = (short)leading_number(value, SHRT_MIN, SHRT_MAX);
        e->length = 4;
        snprintf(shown, sizeof shown, "%d", *(short *)e->value);
        break;
    case GW_SI_INT32:
        *(int *)e->value = (int)leading_number(value, INT_MIN, INT_MAX);
        e->length = 4;
        snprintf(shown, sizeof shown, "%d", *(int *)e->value);
        break;
    default:
        TRC(1, "%s: unknown GW_SI_TYPE %d\n", fn, e->type);
        return;
    }
    // The length before any cut is kept, so for a text rawLength above length reveals truncation:
    // 12 characters stored into a capacity of 8 leave 12 and 8.
    e->rawLength = e->type == GW_SI_INT16 ? 4 : (int)len;
    e->assigned = 1;
    if (GwISecretKey(e->key)) {
        if (cut)
            TRC(2, "%s: truncated value %s%s\n", fn, e->key, suffix);
        TRC(2, "%s: assign %s%s\n", fn, e->key, suffix);
        return;
    }
    // Masking and copying the texts is only worth doing when the lines below will be printed.
    if (ct_level < 2)
        return;
    // Each text gets its own buffer because the truncation line shows the original and the stored
    // value together.
    char from[SI_LINE_MAX + 1], to[SI_LINE_MAX + 1];
    trc_value(stored, to, sizeof to);
    if (cut)
        TRC(2, "%s: truncated value %s from %s to %s%s\n", fn, e->key, trc_value(value, from, sizeof from), to,
            suffix);
    TRC(2, "%s: assign %s=%s%s\n", fn, e->key, to, suffix);
}

static SIDE_INFO_ENTRY *find_key(SIDE_INFO_ENTRY *table, const char *key)
{
    for (SIDE_INFO_ENTRY *e = table; e->key != nullptr; e++)
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

// ---- reading one block ----

// Searches the open file for the destination's block and assigns its keys.
static bool search_block(const char *dest, SIDE_INFO_ENTRY *table)
{
    TRC(2, "%s: search for destination %s\n", fn, dest);
    char line[SI_LINE_MAX + 1];
    bool inBlock = false;
    bool found = false;
    while (fgets(line, sizeof line, si_file) != nullptr) {
        char *key, *value;
        if (!GwIReadSideInfoLine(&key, &value, line))
            continue;
        char shown[SI_LINE_MAX + 1];
        // This runs for lines of other destinations' blocks as well, so their secrets have to be
        // held back here too.
        if (GwISecretKey(key))
            TRC(3, "%s: %s=\n", fn, key);
        else if (ct_level >= 3)
            TRC(3, "%s: %s=%s\n", fn, key, trc_value(value, shown, sizeof shown));
        if (strcmp(key, "DEST") == 0) {
            // Any DEST line ends the current block, even one that names the same destination
            // again.
            if (inBlock)
                break;
            if (GwIDestFound(dest, value)) {
                TRC(2, "%s: destination %s found\n", fn, dest);
                inBlock = found = true;
            }
            continue;
        }
        if (!inBlock)
            continue;
        SIDE_INFO_ENTRY *e = find_key(table, key);
        if (e == nullptr) {
            if (GwISecretKey(key))
                TRC(3, "%s: unknown parameter %s ignored\n", fn, key);
            else if (ct_level >= 3)
                TRC(3, "%s: unknown parameter %s=%s ignored\n", fn, key, trc_value(value, shown, sizeof shown));
            continue;
        }
        // Skips values the caller brought along and repeated keys, so the first line for a key
        // wins.
        if (!e->assigned)
            assign(e, value, "");
    }
    return found;
}

// Opens the file (unless one is kept open), searches, then rewinds or closes.
// 0 (found or not in *found), or 20 when the file cannot be opened.
static int read_block(const char *fileName, const char *dest, SIDE_INFO_ENTRY *table, bool keepOpen, bool *found,
                      SAP_RETURN_CODE *rc)
{
    // While a file is kept open, fileName is not consulted and the search goes on in that file.
    if (si_file == nullptr) {
        const char *name = fileName != nullptr ? fileName : getenv("SIDE_INFO");
        if (name == nullptr)
            name = "sideinfo";
        snprintf(si_file_name, sizeof si_file_name, "%s", name);
        si_file = fopen(name, "re");
        if (si_file == nullptr) {
            // errno is saved at once, since the formatting and logging calls that follow may
            // change it.
            int err = errno;
            char errText[8];
            snprintf(errText, sizeof errText, "% 2.2d", err);
            CPIC_SLOG("S0J", fn, "fopen failed", "%s", errText);
            CPIC_SLOG("S0K", fn, "fopen failed", "%32.32s", name);
            CpicTraceErr(ErrSetSys(SI_COMP, SI_COMP_VERSION, SI_MODULE, __LINE__, 0, "failed to open file %s",
                                   C_NO_SIDE_INFO, "", "fopen", err, name));
            *rc = C_NO_SIDE_INFO;
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
        TRC(2, "%s: file %s opened\n", fn, si_file_name);
    }
    *found = search_block(dest, table);
    if (keepOpen) {
        TRC(2, "%s: rewind sideinfo file %s\n", fn, si_file_name);
        // Every search reads from the current position, so the file must be back at its start
        // before the next one; otherwise blocks already passed would be missed.
        rewind(si_file);
    } else {
        int r = fclose(si_file);
        si_file = nullptr;
        TRC(2, "%s: close sideinfo file %s (%d)\n", fn, si_file_name, r);
    }
    return 0;
}

// Completes the caller's unassigned keys from the COMMON_PART block.
static void fill_from_common(SIDE_INFO_ENTRY *table)
{
    for (SIDE_INFO_ENTRY *e = table; e->key != nullptr; e++) {
        if (e->assigned)
            continue;
        SIDE_INFO_ENTRY *c = find_key(common_part, e->key);
        if (c == nullptr || !c->assigned)
            continue;
        // Equal types are required because the value is turned back into text and parsed again by
        // assign under the caller's type.
        if (c->type != e->type) {
            TRC(2, "%s: incompatible types (%d%d) for %s\n", fn, e->type, c->type, e->key);
            continue;
        }
        char text[2] = {0, 0};
        char number[16];
        const char *value = text;
        switch (c->type) {
        case GW_SI_TEXT:
            value = (const char *)c->value;
            break;
        case GW_SI_CHAR:
            text[0] = *(const char *)c->value;
            break;
        case GW_SI_DIGIT:
            // Undoes the subtraction in assign: a stored 2 becomes the character '2' again.
            text[0] = (char)(*(const unsigned char *)c->value + '0');
            break;
        case GW_SI_INT16:
            snprintf(number, sizeof number, "%d", *(const short *)c->value);
            value = number;
            break;
        default:
            snprintf(number, sizeof number, "%d", *(const int *)c->value);
            value = number;
            break;
        }
        assign(e, value, " (from COMMON_PART)");
        // Must follow assign, which has just set rawLength from the regenerated text. An integer
        // written as 007 is rendered as 7, with length 1, while the file's text had length 3.
        e->rawLength = c->rawLength;
        e->fromCommon = 1;
        c->fromCommon = 1;
    }
}

int ReadSideInfo(const char *fileName, const char *dest, SIDE_INFO_ENTRY *table, unsigned char keepOpen,
                 SAP_RETURN_CODE *rc)
{
    SAP_RETURN_CODE dummy;
    // With a stand-by variable the code below can store its result without testing rc each time.
    if (rc == nullptr)
        rc = &dummy;
    if (dest == nullptr || dest[0] == 0) {
        CPIC_SLOG("S0L", fn, "no symdest", "%8.8s", "<null>");
        CpicTraceErr(ErrSet(SI_COMP, SI_COMP_VERSION, SI_MODULE, __LINE__, "no sideinfo entry specified",
                            CPIC_RC_NO_SYMDEST, ""));
        *rc = CPIC_RC_NO_SYMDEST;
        return CM_PROGRAM_PARAMETER_CHECK;
    }
    *rc = 0;
    // Without a table only the destination is checked; no file is opened.
    if (table == nullptr)
        return 0;
    if (!si_common_read) {
        for (SIDE_INFO_ENTRY *c = common_part; c->key != nullptr; c++)
            c->assigned = c->fromCommon = 0;
        bool found = false;
        int r = read_block(fileName, SI_COMMON_PART, common_part, keepOpen, &found, rc);
        if (r != 0)
            return r;
        // Set only after the file could be opened, so a failed call is retried next time, whereas
        // a missing COMMON_PART is remembered.
        si_common_read = true;
        si_common_found = found;
        if (!found)
            TRC(2, "%s: no COMMON_PART found\n", fn);
    }
    char name[sizeof SI_COMMON_PART + 1];
    size_t n = strcspn(dest, " ");
    // Eight characters would cut COMMON_PART to COMMON_P. The limit of 12 is one more than its
    // length, so a longer name such as COMMON_PARTX stays different from it.
    size_t limit = strncmp(dest, SI_COMMON_PART, sizeof SI_COMMON_PART - 1) == 0 ? 12 : SI_DEST_LN;
    if (n > limit)
        n = limit;
    memcpy(name, dest, n);
    name[n] = 0;
    bool found = false;
    int r = read_block(fileName, name, table, keepOpen, &found, rc);
    if (r != 0)
        return r;
    // An unknown destination is an error even when COMMON_PART exists, and the table gets no
    // defaults.
    if (!found) {
        CPIC_SLOG("S0L", fn, "no entry", "%8.8s", name);
        CpicTraceErr(ErrSet(SI_COMP, SI_COMP_VERSION, SI_MODULE, __LINE__, "no sideinfo entry %-8.8s found",
                            C_NO_SIDE_INFO_ENTRY, "", name));
        *rc = C_NO_SIDE_INFO_ENTRY;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Runs after the destination's block, so that its values take precedence over the defaults.
    if (si_common_found)
        fill_from_common(table);
    return 0;
}
