// Library versions, option lists and packed decimals.
//
// The option reader and the packed-decimal converters work on text and
// bytes that may come from anywhere: they check every length before they
// index, never write past the record or field they were given, and answer
// bad input with a return code instead of a runtime error.
#include "rfcvers.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfctrc.h"
#include "cpicsupp.h"
#include "errinfo.h"
#include "ni.h"
#include "rfcapi.h"
#include "rstg.h"

#define MODULE "rfcvers"

// ---- library versions ----

int RfcGetVersion(void)
{
    return RFC_VERSION_RFC;
}

int rfc_CheckVersions(int ni, int err, int cpic, int rfc)
{
    if (ni == RFC_VERSION_NI && err == RFC_VERSION_ERR && cpic == RFC_VERSION_CPIC && rfc == RFC_VERSION_RFC)
        return RFC_OK;
    ab_set_error_no_trace(RFCIO_ERROR_VERSION_MISMATCH, 1);
    ab_rfctrc("%s\n", "Error RFCIO_ERROR_VERSION_MISMATCH in rfcvers.c");
    rfcerrtrc();
    return RFC_VERSION_MISMATCH;
}

int RfcCheckVersionsOfUsedLibs(void)
{
    return rfc_CheckVersions(NiGetParam(NIP_VERSION), ErrVersion(), SAP_CMGETVERSION(), RfcGetVersion());
}

int RfcGetAllLibVersions(char *buffer, unsigned size)
{
    enum { WORK = 1024 };
    char *work = (char *)ab_resize(nullptr, 0, 0, MODULE, WORK, 0);
    if (work == nullptr)
        return 1;
    snprintf(work, WORK,
             "\nThis RFC library belongs to the SAP R/3 Release *** %s ***\n\n"
             "Versions of SAP internal libraries:\n"
             "  dptr:  %3d\n  ni  :  %3d\n  cpic:  %3d\n  rfc :  %3d\n\n",
             "46D", ErrVersion(), NiGetParam(NIP_VERSION), SAP_CMGETVERSION(), RfcGetVersion());
    if (buffer != nullptr && size > 0) {
        memset(buffer, 0, size);
        size_t n = strlen(work) + 1;
        memcpy(buffer, work, n < size ? n : size);
    }
    ab_storfree(work, RSTG_FREE_ONE);
    return 0;
}

// ---- option lists ----

static_assert(RFC_OPTION_PUT_LIMIT < RFC_OPTION_PAIRS, "a put never overruns the pair table");

// A list whose counters a caller has spoiled is refused, not indexed.
static bool list_ok(const RFC_OPTION_LIST *list)
{
    return list != nullptr && list->count <= RFC_OPTION_PAIRS && list->used <= RFC_OPTION_POOL;
}

static bool is_sep(char c)
{
    return c == ' ' || c == ',' || c == ';';
}

static void set_errtext(char *errtext, const char *fmt, const char *arg)
{
    if (errtext != nullptr)
        snprintf(errtext, RFC_OPTION_ERRTEXT, fmt, arg);
}

// Names are compared byte-wise, so only ASCII letters change.
static void lower_names(RFC_OPTION_LIST *list)
{
    for (uint32_t i = 0; i < list->count; i++)
        for (char *c = list->pairs[i].name; *c != 0; c++)
            if (*c >= 'A' && *c <= 'Z')
                *c = (char)(*c - 'A' + 'a');
}

// At most 128 pairs: insertion sort needs no storage and is quick enough.
static void sort_pairs(RFC_OPTION_LIST *list)
{
    for (uint32_t i = 1; i < list->count; i++) {
        RFC_OPTION_PAIR p = list->pairs[i];
        uint32_t j = i;
        while (j > 0 && strcmp(list->pairs[j - 1].name, p.name) > 0) {
            list->pairs[j] = list->pairs[j - 1];
            j--;
        }
        list->pairs[j] = p;
    }
}

// Index of a pair named `name`, or -1.
static int find_pair(const RFC_OPTION_LIST *list, const char *name)
{
    int lo = 0, hi = (int)list->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(list->pairs[mid].name, name);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Appends a text with its terminator to the pool; null when it is full.
// One byte of the pool is always kept back.
static char *pool_add(RFC_OPTION_LIST *list, const char *s)
{
    size_t len = strlen(s);
    if ((size_t)list->used + len >= RFC_OPTION_POOL - 1)
        return nullptr;
    char *at = list->pool + list->used;
    memcpy(at, s, len + 1);
    list->used += (uint32_t)len + 1;
    return at;
}

int RfcParseOptions(RFC_OPTION_LIST *list, const char *text, char *errtext)
{
    if (errtext != nullptr)
        errtext[0] = 0;
    if (list == nullptr)
        return 1;
    list->used = 0;
    list->count = 0;
    if (text == nullptr)
        text = "";
    size_t len = strnlen(text, RFC_OPTION_POOL);
    if (len >= RFC_OPTION_POOL) {
        if (errtext != nullptr)
            snprintf(errtext, RFC_OPTION_ERRTEXT, "option text longer than %d characters", RFC_OPTION_POOL - 1);
        return 1;
    }
    memcpy(list->pool, text, len + 1);
    list->used = (uint32_t)len + 1;

    char *p = list->pool;
    while (list->count < RFC_OPTION_PAIRS) {
        while (is_sep(*p))
            p++;
        if (*p == 0)
            break;
        char *eq = strchr(p, '=');
        if (eq == nullptr) {
            set_errtext(errtext, "no value for option %.8s", p);
            return 1;
        }
        char *name = p;
        char *end = eq;
        *end = 0;
        while (end > name && end[-1] == ' ')
            *--end = 0;
        p = eq + 1;
        while (*p == ' ')
            p++;
        char *value;
        if (*p == '"') {
            value = ++p;
            char *close = strchr(p, '"');
            if (close == nullptr) {
                set_errtext(errtext, "string not terminated at %.6s...", value);
                return 1;
            }
            *close = 0;
            p = close + 1;
        } else {
            value = p;
            p += strcspn(p, " ,;");
            if (*p != 0)
                *p++ = 0;
        }
        list->pairs[list->count].name = name;
        list->pairs[list->count].value = value;
        list->count++;
    }
    lower_names(list);
    sort_pairs(list);
    return 0;
}

int RfcGetOption(const RFC_OPTION_LIST *list, const char *name, const char **value)
{
    if (!list_ok(list) || name == nullptr)
        return 1;
    int i = find_pair(list, name);
    if (i < 0)
        return 1;
    if (value != nullptr)
        *value = list->pairs[i].value;
    return 0;
}

int RfcPutOption(RFC_OPTION_LIST *list, const char *name, const char *value)
{
    if (!list_ok(list) || name == nullptr)
        return 1;
    int i = find_pair(list, name);
    if (i >= 0) {
        if (value == nullptr) {
            list->pairs[i].value = nullptr;
            return 0;
        }
        char *v = pool_add(list, value);
        if (v == nullptr)
            return 1;
        list->pairs[i].value = v;
        return 0;
    }
    if (value == nullptr)
        return 0;
    if (list->count >= RFC_OPTION_PUT_LIMIT)
        return 1;
    char *n = pool_add(list, name);
    if (n == nullptr)
        return 1;
    char *v = pool_add(list, value);
    if (v == nullptr)
        return 1;
    list->pairs[list->count].name = n;
    list->pairs[list->count].value = v;
    list->count++;
    lower_names(list);
    sort_pairs(list);
    return 0;
}

int RfcEnumOption(const RFC_OPTION_LIST *list, unsigned index, const char **name, const char **value)
{
    if (!list_ok(list) || index >= list->count)
        return 1;
    if (name != nullptr)
        *name = list->pairs[index].name;
    if (value != nullptr)
        *value = list->pairs[index].value;
    return 0;
}

int RfcPrintOptions(const RFC_OPTION_LIST *list, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 1;
    out[0] = 0;
    if (!list_ok(list))
        return 1;
    size_t at = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        const RFC_OPTION_PAIR &p = list->pairs[i];
        if (p.value == nullptr)
            continue;
        const char *fmt = strpbrk(p.value, " ,;") != nullptr ? "%s=\"%s\" " : "%s=%s ";
        int n = snprintf(out + at, size - at, fmt, p.name, p.value);
        if (n < 0 || (size_t)n >= size - at) {
            out[0] = 0;
            return 1;
        }
        at += (size_t)n;
    }
    return 0;
}

// ---- packed decimals ----

// Digit nibble `p` of a field, counted from the right: 0 is the high nibble
// of the last byte, then the low and high nibbles of each byte before it.
static unsigned char *nibble_byte(unsigned char *field, int fieldlen, long long p)
{
    return field + fieldlen - 1 - (p + 1) / 2;
}

static unsigned get_nibble(const unsigned char *field, int fieldlen, long long p)
{
    unsigned char b = field[fieldlen - 1 - (p + 1) / 2];
    return p % 2 == 0 ? b >> 4 : b & 0x0F;
}

static void set_nibble(unsigned char *field, int fieldlen, long long p, unsigned v)
{
    unsigned char *b = nibble_byte(field, fieldlen, p);
    if (p % 2 == 0)
        *b = (unsigned char)((*b & 0x0F) | v << 4);
    else
        *b = (unsigned char)((*b & 0xF0) | v);
}

void rfc_unpack(char *target, int targetlen, const unsigned char *field, int fieldlen)
{
    long long digits = fieldlen > 0 ? 2LL * fieldlen - 1 : 0;
    long long i = targetlen - 1;
    for (long long p = 0; p < digits && i >= 0; p++, i--)
        target[i] = (char)('0' + get_nibble(field, fieldlen, p));
    for (; i >= 0; i--)
        target[i] = '0';
}

int rfc_bcdnull(const unsigned char *field, int fieldlen)
{
    if (fieldlen < 1)
        return 1;
    for (int i = 0; i < fieldlen - 1; i++)
        if (field[i] != 0)
            return 0;
    return (field[fieldlen - 1] >> 4) == 0;
}

static int bcd_syntax(unsigned char *field, int fieldlen)
{
    memset(field, 0, (size_t)fieldlen);
    field[fieldlen - 1] = 0x0C;
    return 3;
}

static int bcd_overflow(unsigned char *field, int fieldlen)
{
    memset(field, 0, (size_t)fieldlen);
    return 2;
}

int rfc_ctobcd(unsigned char *field, const char *text, int fieldlen, int textlen, unsigned *decimals)
{
    if (fieldlen < 1)
        return 4;
    if (text == nullptr || textlen < 0)
        textlen = 0;

    // Right to left: trailing blanks and sign, the digits with their point,
    // then leading blanks and sign. `lo`..`hi` spans the digits.
    enum { TRAIL, DIGITS, LEAD } state = TRAIL;
    char sign = 0;
    int hi = -1, lo = -1, point = -1, ndigits = 0;
    for (int i = textlen - 1; i >= 0; i--) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || c == '.') {
            if (state == LEAD || (c == '.' && point >= 0))
                return bcd_syntax(field, fieldlen);
            if (state == TRAIL) {
                state = DIGITS;
                hi = i;
            }
            lo = i;
            if (c == '.')
                point = i;
            else
                ndigits++;
        } else if (c == ' ' || c == '+' || c == '-') {
            if (c != ' ') {
                if (sign != 0)
                    return bcd_syntax(field, fieldlen);
                sign = c;
            }
            if (state == DIGITS)
                state = LEAD;
        } else {
            return bcd_syntax(field, fieldlen);
        }
    }
    if (ndigits == 0) {
        if (sign != 0 || point >= 0)
            return bcd_syntax(field, fieldlen);
        memset(field, 0, (size_t)fieldlen);
        field[fieldlen - 1] = 0x0C;
        return 0;
    }

    unsigned textdec = point >= 0 ? (unsigned)(hi - point) : 0;
    unsigned want = decimals != nullptr ? *decimals : textdec;
    if (want == 0xFFFFFFFFu) {
        want = textdec;
        *decimals = want;
    }
    long long zeros = 0, drop = 0;
    if (want > textdec) {
        zeros = (long long)want - textdec;
        if (zeros / 2 > fieldlen)
            return bcd_overflow(field, fieldlen);
    } else {
        drop = (long long)textdec - want;
    }

    memset(field, 0, (size_t)fieldlen);
    const long long nibbles = 2LL * fieldlen - 1;
    long long p = zeros;  // the zero digits asked for beyond the text are already in place
    unsigned carry = 0;
    bool nonzero = false;
    for (int i = hi; i >= lo; i--) {
        if (text[i] == '.')
            continue;
        unsigned v = (unsigned)(text[i] - '0');
        if (drop > 0) {
            // The leftmost dropped digit decides the rounding.
            if (--drop == 0)
                carry = v >= 5;
            continue;
        }
        v += carry;
        carry = v / 10;
        v %= 10;
        if (p >= nibbles) {
            if (v != 0)
                return bcd_overflow(field, fieldlen);
        } else {
            set_nibble(field, fieldlen, p, v);
            nonzero |= v != 0;
        }
        p++;
    }
    if (carry != 0) {
        if (p >= nibbles)
            return bcd_overflow(field, fieldlen);
        set_nibble(field, fieldlen, p, 1);
        nonzero = true;
    }
    field[fieldlen - 1] = (unsigned char)((field[fieldlen - 1] & 0xF0) | (sign == '-' && nonzero ? 0x0D : 0x0C));
    return 0;
}

int rfc_bcdtoc(char *out, int outlen, const unsigned char *field, int fieldlen, int decimals)
{
    if (fieldlen < 1 || fieldlen > RFC_BCD_MAX || outlen < 1)
        return 4;
    const long long N = 2LL * fieldlen - 1;
    // A digit nibble above 9 is no number: printed, it would come out as
    // the characters after '9' and pass for a value.
    for (long long p = 0; p < N; p++)
        if (get_nibble(field, fieldlen, p) > 9)
            return 3;
    memset(out, ' ', (size_t)outlen);
    const bool shortened = decimals < 0;
    long long d = decimals < 0 ? -(long long)decimals : decimals;
    // Beyond the output's width plus the field's digits, more decimals only
    // add zeros that never reach the output, so the work area stays in
    // proportion to what is printed.
    if (d > (long long)outlen + N + 1)
        d = (long long)outlen + N + 1;

    // The digits, padded with zeros on the left to at least d + 1, behind
    // one extra "0" that takes a carry out of the first digit.
    const long long P = N > d + 1 ? N : d + 1;
    char local[128];
    char *wa = local;
    if (P >= INT_MAX)
        return 11;
    if (P + 1 > (long long)sizeof local) {
        wa = (char *)ab_resize(nullptr, 0, 0, MODULE, (size_t)P + 1, RSTG_NOFILL);
        if (wa == nullptr)
            return 11;
    }
    wa[0] = '0';
    rfc_unpack(wa + 1, (int)P, field, fieldlen);

    unsigned signnib = field[fieldlen - 1] & 0x0F;
    char sign = (signnib == 0x0B || signnib == 0x0D) && !rfc_bcdnull(field, fieldlen) ? '-' : ' ';
    out[outlen - 1] = sign;

    // Leading zeros go, but a fraction keeps one integer digit.
    long long s = 1, n = P;
    while (n > d + 1 && wa[s] == '0') {
        s++;
        n--;
    }
    long long idig = n - d;  // integer digits, at least one
    long long w = outlen - 1;
    bool took = false;  // the number uses the blank sign position
    if (sign == ' ' && n + (d > 0 ? 1 : 0) > w) {
        w = outlen;
        took = true;
    }

    long long k = d;  // decimals shown
    if (shortened) {
        long long space = w - idig - 1;
        k = d < space ? d : (space > 0 ? space : 0);
        if (k < d && wa[s + idig + k] >= '5') {
            long long i = s + idig + k - 1;
            while (wa[i] == '9')
                wa[i--] = '0';
            wa[i]++;
            if (i < s) {
                // 9.96 became 10.0: one more integer digit, one decimal
                // (a zero now) less.
                s = i;
                idig++;
                if (k > 0)
                    k--;
            }
        }
        while (k > 0 && wa[s + idig + k - 1] == '0')
            k--;
        if (took && idig + (k > 0 ? k + 1 : 0) <= outlen - 1)
            w = outlen - 1;
    }

    const char *digits = wa + s;
    long long room;  // positions left for the integer digits
    if (k > 0) {
        if (k >= w) {
            memcpy(out, digits + idig + k - w, (size_t)w);
            out[0] = '*';
            if (wa != local)
                ab_storfree(wa, RSTG_FREE_ONE);
            return 0;
        }
        memcpy(out + w - k, digits + idig, (size_t)k);
        out[w - k - 1] = '.';
        room = w - k - 1;
    } else {
        room = w;
    }
    if (idig <= room) {
        memcpy(out + room - idig, digits, (size_t)idig);
    } else if (!(idig == 1 && digits[0] == '0')) {
        memcpy(out, digits + idig - room, (size_t)room);
        out[0] = '*';
    }
    if (wa != local)
        ab_storfree(wa, RSTG_FREE_ONE);
    return 0;
}
