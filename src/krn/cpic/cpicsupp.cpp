// CPI-C support services: code tables, argument vector, logon record, version.
#include "cpicsupp.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpicconv.h"
#include "cpicglob.h"
#include "cpictrc.h"
#include "gwtools.h"
#include "ni.h"
#include "nlsui3.h"
#include "rscptab.h"

// Holds one process-wide pair of byte translation tables, the kept argument vector and a builder
// for a fixed-layout EBCDIC logon record, together with the attach and detach entry points.
// Conversions, loads and patches all reach the tables through CpicConvTabs, which fills them on
// first use. The argument vector has to be stored by SAP_CMACCP before StSearchPar can find
// anything, and the trace level is read from it. Attaching stores that vector first and then
// prepares the calling thread; detaching releases the thread's data before the process-wide parts.
#define MODULE "cpicsupp"

// ---- code tables ----

static unsigned char conv_tabs[CPIC_CONV_TAB_LN];
// Set once the built-in tables are copied. Code that writes conv_tabs must obtain it through
// CpicConvTabs, or the first-use copy would overwrite its changes.
static bool conv_tabs_set;
// Nonzero while the first conversion still has to try the CONVERT file. A successful load or a
// non-empty patch clears it, so that attempt cannot overwrite tables the caller has already set.
int cpic_load_convtab = 1;
char cpic_rep_char = '#';

// The built-in contents are the runtime's ISO 8859-1 / IBM 273 display
// tables; they are copied at first use and then changed only by loading or
// patching.
unsigned char *CpicConvTabs(void)
{
    if (!conv_tabs_set) {
        memcpy(conv_tabs, ct_ascii_to_ebcdic, 256);
        memcpy(conv_tabs + 256, ct_ebcdic_to_ascii, 256);
        conv_tabs_set = true;
    }
    return conv_tabs;
}

// Reports a table error and returns the failure code, so callers can return its result directly.
// detailFmt may use one or both integers, since C ignores surplus arguments; subject must not be
// null.
static int conv_error(int code, const char *subject, const char *detailFmt, int a, int b, CM_RETURN_CODE *rc)
{
    char detail[64];
    snprintf(detail, sizeof detail, detailFmt, a, b);
    CPIC_ERR_D(CPIC_COMP, CPIC_COMP_VERSION, MODULE, code, "%s", subject, detail, detail);
    if (rc != nullptr)
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
    return CM_PRODUCT_SPECIFIC_ERROR;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// start counts table bytes while count counts hex digits, two per byte. With start 65 and digits
// "C1C2", entry 65 becomes 0xC1 and entry 66 becomes 0xC2.
int TranslConvTab(int start, int count, const char *digits, const char *fileName, CM_RETURN_CODE *rc)
{
    const char *subject = fileName != nullptr ? fileName : "";
    if (start < 0 || count < 0 || count % 2 != 0 || start + count / 2 > CPIC_CONV_TAB_LN)
        return conv_error(C_ILL_MOD_VALUES, subject, "wrong length %d", count, 0, rc);
    // All digits are checked before the first byte is written, so a rejected text leaves the
    // tables unchanged.
    for (int i = 0; i < count; i++)
        if (hex_value(digits[i]) < 0)
            return conv_error(C_ILL_CONV_TABLE, subject, "illegal char with code %2X at offset %d",
                              (unsigned char)digits[i], i, rc);
    unsigned char *tabs = CpicConvTabs();
    for (int i = 0; i < count; i += 2)
        tabs[start + i / 2] = (unsigned char)(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

// A null fileName selects the file named by the CONVERT environment variable. The file supplies
// both tables in one run of digits, the outbound half first.
int SAP_CMLOADCONVTAB(const char *fileName, CM_RETURN_CODE *rc)
{
    static const char fn[] = "SAP_CMLOADCONVTAB";
    const char *name = fileName != nullptr ? fileName : getenv("CONVERT");
    if (name == nullptr) {
        CPIC_TRC(2, "%s: no standard conv table found\n", fn);
        if (rc != nullptr)
            *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    FILE *f = fopen(name, "re");
    if (f == nullptr) {
        CPIC_ERR(CPIC_COMP, CPIC_COMP_VERSION, MODULE, C_NO_CONV_TABLE, name);
        if (rc != nullptr)
            *rc = CM_PRODUCT_SPECIFIC_ERROR;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Room for 1023 digits and one more whole line.
    char digits[1023 + CPIC_CONV_LINE_MAX + 1];
    char line[CPIC_CONV_LINE_MAX + 1];
    int n = 0;
    // Each line counts only up to its first asterisk, blank or newline, so "41*note" adds two
    // digits. Reading stops once 1024 digits or more are collected: 1020 digits followed by a line
    // of 8 give 1028, which the size check refuses, while lines after exactly 1024 digits are not
    // read.
    while (n <= 1023 && fgets(line, sizeof line, f) != nullptr) {
        size_t keep = strcspn(line, "* \n");
        memcpy(digits + n, line, keep);
        n += (int)keep;
    }
    fclose(f);
    if (n != 1024)
        return conv_error(C_ILL_CONV_TABLE, name, "wrong size: %d", n, 0, rc);
    if (TranslConvTab(0, n, digits, name, rc) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    CPIC_TRC(2, "%s: conv table %s loaded\n", fn, name);
    cpic_load_convtab = 0;
    return CM_OK;
}

// Direction 1 patches the outbound half, any other value the inbound half at offset 256. A null or
// empty hex text succeeds and changes nothing.
int SAP_CMMODCONVTAB(unsigned char direction, int index, const char *hex, CM_RETURN_CODE *rc)
{
    const char *subject = hex != nullptr ? hex : "";
    if (index < 0 || index > 255)
        return conv_error(C_ILL_MOD_VALUES, subject, "wrong index: %2X", index, 0, rc);
    size_t len = hex != nullptr ? strlen(hex) : 0;
    if (len == 0) {
        if (rc != nullptr)
            *rc = CM_OK;
        return CM_OK;
    }
    // Keeps the patch inside its own 256-byte half. At index 255 two digits fit, as 2 + 510 is
    // 512, but four give 514 and would run past the half.
    if (len % 2 != 0 || len + 2 * (size_t)index > 512)
        return conv_error(C_ILL_MOD_VALUES, subject, "wrong length %d", (int)len, 0, rc);
    if (TranslConvTab(index + (direction == 1 ? 0 : 256), (int)len, hex, subject, rc) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    CPIC_TRC(2, "%s: modified conv table\n", "SAP_CMMODCONVTAB");
    cpic_load_convtab = 0;
    return CM_OK;
}

// The first conversion of the process tries the CONVERT file once.
static unsigned char *tabs_for_conversion(void)
{
    if (cpic_load_convtab) {
        // Cleared before the attempt, so a missing or bad file is not tried again and the
        // conversions go on with the tables as they are.
        cpic_load_convtab = 0;
        CM_RETURN_CODE ignored;
        SAP_CMLOADCONVTAB(nullptr, &ignored);
    }
    return CpicConvTabs();
}

// Converts in place through the outbound half. A null buffer or a length of zero or less converts
// nothing and still returns CM_OK.
int STCNVO(unsigned char *buffer, int length, CM_RETURN_CODE *rc)
{
    const unsigned char *tab = tabs_for_conversion();
    for (int i = 0; buffer != nullptr && i < length; i++)
        buffer[i] = tab[buffer[i]];
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

int STCNVI(unsigned char *buffer, int length, CM_RETURN_CODE *rc)
{
    const unsigned char *tab = tabs_for_conversion() + 256;
    for (int i = 0; buffer != nullptr && i < length; i++)
        buffer[i] = tab[buffer[i]];
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

// These single-character lookups go straight to CpicConvTabs and do not trigger the CONVERT load,
// unlike STCNVO and STCNVI.
unsigned char ToEbcdic(unsigned char c) { return CpicConvTabs()[c]; }
unsigned char ToASCII(unsigned char c) { return CpicConvTabs()[256 + c]; }
unsigned char Echo(unsigned char c) { return c; }

// Converts through the runtime's own routine instead of conv_tabs, so a loaded or patched table
// has no effect here; the same holds for SAP_CMCNVI_UC.
int SAP_CMCNVO_UC(const char *src, int length, unsigned char *dest, int *converted, CM_RETURN_CODE *rc)
{
    if (src != nullptr && dest != nullptr && length > 0)
        UcnToE8nSubst(dest, src, (size_t)length, '#');
    if (converted != nullptr)
        *converted = length;
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

int SAP_CMCNVI_UC(const unsigned char *src, int length, char *dest, int *converted, CM_RETURN_CODE *rc)
{
    if (src != nullptr && dest != nullptr && length > 0)
        E8nToUcn(dest, src, (size_t)length);
    if (converted != nullptr)
        *converted = length;
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

int SAP_CMREPCHAR_UC(char c, CM_RETURN_CODE *rc)
{
    cpic_rep_char = c;
    CPIC_TRC(2, "%s: set default replace character to %c\n", "SAP_CMREPCHAR_UC", c);
    if (rc != nullptr)
        *rc = CM_OK;
    return CM_OK;
}

// ---- argument vector ----

void CpicGetTraceLevel(void)
{
    static bool done;
    if (done)
        return;
    const char *v = StSearchPar("CPIC_TRACE=", 0);
    if (v == nullptr)
        return;
    // Marked done only when the parameter was found, so a call made before the argument vector is
    // known does not stop a later one from reading it.
    done = true;
    long n = strtol(v, nullptr, 10);
    // Clamps the level to 0 to 3: "7" gives 3, "-1" gives 0, and text without a leading number
    // gives 0.
    ct_level = n < 0 ? 0 : n > 3 ? 3 : (int)n;
}

int SAP_CMACCP(char **argv)
{
    // Only the pointer is kept, so the vector must outlive every later search. It is set first
    // because the trace level is looked up in it.
    st_arg_ptr = argv;
    CpicGetTraceLevel();
    CpicTrcInit(1, 0, 0, 1);
    CPIC_TRC(2, "SAP_CMACCP(..)\n");
    return CM_OK;
}

// The first argument after the program name that starts with prefix wins, and the result points
// behind the prefix inside that argument. Otherwise position picks a whole argument: with "prog",
// "A=1", "x", prefix "B=" and position 2 give "x", position 3 gives null, and position 0 turns the
// fallback off.
const char *StSearchPar(const char *prefix, int position)
{
    if (st_arg_ptr == nullptr || prefix == nullptr || st_arg_ptr[0] == nullptr)
        return nullptr;
    size_t n = strlen(prefix);
    int count = 1;
    for (char **a = st_arg_ptr + 1; *a != nullptr; a++, count++)
        if (strncmp(*a, prefix, n) == 0)
            return *a + n;
    if (position >= 1 && position < count)
        return st_arg_ptr[position];
    return nullptr;
}

// Cuts argv[0] in place and returns a pointer into it, so the string must be writable and loses
// its extension for later readers. "/usr/bin/tool.exe" yields "tool".
char *CMGetDest(char **argv)
{
    if (argv == nullptr || argv[0] == nullptr)
        return nullptr;
    char *path = argv[0];
    char *name = path + strlen(path);
    while (name > path && strchr("/:>]\\", name[-1]) == nullptr)
        name--;
    for (char *p = name; *p != 0; p++)
        if (*p == '.' || *p == ';')
            *p = 0;
    return name;
}

// Stops at the first blank, the end of src or limit characters, so dest needs limit + 1 bytes. A
// null src gives an empty text.
void StrCopy(char *dest, const char *src, unsigned short limit)
{
    unsigned n = 0;
    while (src != nullptr && n < limit && src[n] != 0 && src[n] != ' ') {
        dest[n] = src[n];
        n++;
    }
    dest[n] = 0;
}

int StCpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank)
{
    return GwICpyUcToNet(dest, copied, size, src, srcLength, terminate, stopAtBlank, 0);
}

int StCpyNetToUc(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank)
{
    return GwCpyNetToUc(dest, copied, size, src, srcLength, terminate, stopAtBlank);
}

const char *StConvNetToUc(const char *src, int length, int terminate, int stopAtBlank)
{
    // Static, so the ring keeps its state between calls and is shared by all threads using this
    // function.
    static GW_CONV_RING ring;
    return GwIConvRing(&ring, src, length, terminate, stopAtBlank, 1);
}

// ---- logon record ----

// A text of at most max characters, upper case, in EBCDIC.
static void put_text(unsigned char *record, int offset, const char *text, int max)
{
    for (int i = 0; text != nullptr && i < max && text[i] != 0; i++)
        record[offset + i] = ToEbcdic((unsigned char)toupper((unsigned char)text[i]));
}

static unsigned char *logon_failure(int bytes, CM_RETURN_CODE *rc)
{
    CPIC_ERR(CPIC_COMP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, bytes);
    if (rc != nullptr)
        *rc = CM_PRODUCT_SPECIFIC_ERROR;
    return nullptr;
}

// With a null buffer the record belongs to the calling thread: it is allocated once, reused, and
// overwritten by that thread's next such call, so the caller must not free it. With a buffer of
// its own the caller must pass its size in length.
unsigned char *SAP_CMLOGON(unsigned char *buffer, int *length, const char *text1, const char *text2, char char1,
                           const char *text3, const char *text4, const char *text5, char char2, const char *text6,
                           const char *text7, CM_RETURN_CODE *rc)
{
    unsigned char *record = buffer;
    if (record == nullptr) {
        if (cpic_logon_key == THR_INVALID_KEY)
            ThrKeyGet(&cpic_logon_key, CpicTrcFree);
        if (cpic_logon_key == THR_INVALID_KEY)
            return logon_failure(CPIC_LOGON_LN, rc);
        record = (unsigned char *)ThrKeyVarGet(&cpic_logon_key);
        if (record == nullptr) {
            record = (unsigned char *)malloc(CPIC_LOGON_LN);
            // A record that could not be stored under the key is freed at once, since no later
            // call could find it again.
            if (record == nullptr || ThrKeyVarSet(&cpic_logon_key, record) != 0) {
                free(record);
                return logon_failure(CPIC_LOGON_LN, rc);
            }
        }
    } else if (length == nullptr || *length < CPIC_LOGON_LN) {
        return logon_failure(CPIC_LOGON_LN, rc);
    }
    // 0x40 is the EBCDIC blank. Filling first pads short or null texts and leaves the unassigned
    // bytes 9 to 11 and 36 blank.
    memset(record, 0x40, CPIC_LOGON_LN);
    put_text(record, 0, text1, 4);
    put_text(record, 4, text2, 4);
    if (char1 != 0)
        record[8] = ToEbcdic((unsigned char)toupper((unsigned char)char1));
    put_text(record, 12, text3, 3);
    put_text(record, 15, text4, 12);
    put_text(record, 27, text5, 8);
    if (char2 != 0)
        record[35] = ToEbcdic((unsigned char)toupper((unsigned char)char2));
    put_text(record, 37, text6, 8);
    put_text(record, 45, text7, 30);
    if (length != nullptr)
        *length = CPIC_LOGON_LN;
    return record;
}

// ---- version ----

int SAP_CMGETVERSION(void) { return 3; }

// The text is cut to fit and always terminated: size 3 yields "46", size 1 an empty text.
int SAP_CMGETRELEASE(char *buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return CM_PROGRAM_PARAMETER_CHECK;
    snprintf(buffer, (size_t)size, "%s", "46D");
    return CM_OK;
}

int SAP_CMINIT(void) { return CM_OK; }

// ---- attach and detach ----

int SAP_CPIC_PROCESS_ATTACH(char **argv)
{
    static bool attached;
    if (attached)
        return 1;
    attached = true;
    if (argv != nullptr)
        SAP_CMACCP(argv);
    SAP_STINIT(argv, nullptr, nullptr, ' ');
    return SAP_CPIC_THREAD_ATTACH();
}

// Turns the network layer's zero for success into 1.
int SAP_CPIC_THREAD_ATTACH(void) { return NiThrInit() == 0 ? 1 : 0; }

int SAP_CPIC_THREAD_DETACH(void)
{
    CpicFreeGlob(nullptr);
    CpicTrcFree(nullptr);
    NiThrExit(nullptr);
    ErrClear();
    ErrFree(nullptr);
    return 1;
}

// Detaches only the calling thread; other threads have to call SAP_CPIC_THREAD_DETACH themselves.
int SAP_CPIC_PROCESS_DETACH(void)
{
    SAP_CPIC_THREAD_DETACH();
    NiExit();
    ErrProExit();
    CpicProExit();
    CpicTrcProcExit();
    return 1;
}
