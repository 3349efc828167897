// Fuzz target: connect strings. The tokenizer reads the input pair by pair:
// the cursor only moves forward and stays inside the text, keys and values
// stay within their buffers, a value holds a double quote only as the pair
// that encloses it, and an unquoted value holds no separator. Then the whole
// string goes through the connect-string rules and the option record is
// built from it (destinations from a small saprfc.ini, no partner): nothing
// may crash or read out of bounds, and every text in the record fits its
// field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abrfcerr.h"
#include "rfcconn.h"

static void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    char d[] = "/tmp/fuzz_rfcscankeyXXXXXX";
    if (mkdtemp(d) == nullptr)
        abort();
    std::string dir = d;
    setenv("RFC_TRACE_DIR", d, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
    setenv("RFC_LOGON_INI_PATH", d, 1);
    unsetenv("SNC_LIB");
    FILE *f = fopen((dir + "/saprfc.ini").c_str(), "w");
    if (f == nullptr)
        abort();
    fputs("DEST=A\nTYPE=A\nASHOST=h\nSYSNR=00\nGRT_DATA=/H/r/P/x\nDEST=B\nTYPE=B\nR3NAME=PRD\nMSHOST=m\n"
          "DEST=R\nTYPE=R\nPROGID=P\nGWHOST=g\nGWSERV=s\nDEST=X\nTYPE=A\nASHOST=h /P/pw\nSYSNR=00\n",
          f);
    fclose(f);
    f = fopen((dir + "/sapmsg.ini").c_str(), "w");
    if (f == nullptr)
        abort();
    fputs("PRD=msghost\n", f);
    fclose(f);
    abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
}

static bool separator(char c)
{
    return c == ' ' || c == ',' || c == ';';
}

static void scan(const char *text)
{
    const char *end = text + strlen(text);
    const char *cursor = text;
    char key[RFC_SCAN_KEY_MAX + 1];
    static char value[RFC_SCAN_VALUE_MAX + 1];
    for (;;) {
        const char *before = cursor;
        int rc = ab_rfcScanKey(&cursor, key, value);
        if (cursor < text || cursor > end || rc < 0 || rc > 4)
            abort();
        if (strnlen(key, sizeof key) > RFC_SCAN_KEY_MAX || strnlen(value, sizeof value) > RFC_SCAN_VALUE_MAX)
            abort();
        if (rc != RFC_SCAN_PAIR)
            return;
        if (cursor <= before || (key[0] == 0 && value[0] == 0))
            abort();
        for (const char *k = key; *k != 0; k++)
            if (*k == '=' || *k == ':' || *k == ' ' || (*k >= 'a' && *k <= 'z'))
                abort();
        size_t n = strlen(value);
        if (n == 0)
            abort();
        bool quoted = value[0] == '"';
        for (size_t i = 0; i < n; i++) {
            if (value[i] == '"' && !(quoted && (i == 0 || i == n - 1)))
                abort();
            if (!quoted && separator(value[i]))
                abort();
        }
        if (quoted && (n < 3 || value[n - 1] != '"'))
            abort();
    }
}

static void fits(const char *field, size_t width)
{
    for (size_t i = 0; i < width; i++)
        if (field[i] == 0)
            abort();  // blank-padded, never terminated inside
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size > RFC_CONNECT_STRING_MAX + 16)
        return 0;
    std::string text((const char *)data, size);
    scan(text.c_str());

    auto *plan = (RFC_CONNECT_PLAN *)malloc(sizeof(RFC_CONNECT_PLAN));
    if (plan == nullptr)
        return 0;
    RFC_LAST_ERROR_EX error;
    if (rfcConnectPlan(text.c_str(), nullptr, plan, &error) == 0) {
        RFC_OPEN_RECORD record;
        if (rfcBuildOpenRecord(&plan->options, &plan->cd, &record) == 0) {
            fits((const char *)&record.options, sizeof record.options);
            if (strnlen(record.name, sizeof record.name) >= sizeof record.name)
                abort();
        }
    } else if (strnlen(error.message, sizeof error.message) >= sizeof error.message ||
               strnlen(error.key, sizeof error.key) >= sizeof error.key) {
        abort();
    }
    free(plan);
    rfcClearGuiRoute();
    ab_rfcmsgclear();
    ab_rfcerrclear();
    return 0;
}
