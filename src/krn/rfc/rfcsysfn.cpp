// Built-in system function modules (see rfcsysfn.h).
#include "rfcsysfn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfc.h"
#include "abrfcerr.h"
#include "abrfcio.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfcobj.h"

int rfcsys_ping(RFC_CONN_HANDLE handle)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    return RfcSendData(handle, nullptr, nullptr);
}

// ---- connection tests and descriptions ----

RFC_RC RfcSendSystemInfo(RFC_CONN_HANDLE handle)
{
    // A copy: the process's record stays as it is for every other partner.
    RFCSI si = *ab_rfcsi();
    const RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr && c->codepage[0] != '*' && c->codepage[0] != 0)
        memcpy(si.codepage, c->codepage, sizeof si.codepage);
    RFC_PARAMETER exporting[] = {{"RFCSI_EXPORT", 12, RFCTYPE_CHAR, (unsigned)sizeof si, &si}, {}};
    return RfcSendData(handle, exporting, nullptr);
}

int rfcsys_system_info(RFC_CONN_HANDLE handle)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    return RfcSendSystemInfo(handle);
}

// The tables a module received are the library's (RfcGetData made them)
// or, where the partner sent none, its own (`own`): both go once the call
// is answered or refused. Tables of the partner's delta objects stay with
// their objects.
static void drop_tables(RFC_TABLE *tables, const bool *own)
{
    for (int i = 0; tables[i].name != nullptr; i++) {
        RFC_TABLE &t = tables[i];
        if (t.ithandle != nullptr &&
            (own[i] || t.newitab == RFC_NEWITAB_BYREF || t.newitab == RFC_NEWITAB_BYVALUE))
            ItDelete(t.ithandle);
        t.ithandle = nullptr;
    }
}

int rfcsys_create_instance(RFC_CONN_HANDLE handle)
{
    // Wide texts of at most 1023 and 127 characters: the last element of
    // each stays zero and ends it.
    wchar_t cls[1024] = {}, iface[128] = {};
    unsigned char rotid[16] = {};
    RFC_PARAMETER importing[] = {
        {"CLASS", 5, RFCTYPE_WSTRING, (unsigned)(sizeof cls - sizeof cls[0]), cls},
        {"INTERFACE", 9, RFCTYPE_WSTRING, (unsigned)(sizeof iface - sizeof iface[0]), iface},
        {"ROTID", 5, RFCTYPE_BYTE, (unsigned)sizeof rotid, rotid},
        {},
    };
    int rc = RfcGetData(handle, importing, nullptr);
    if (rc != RFC_OK)
        return rc;
    static const unsigned char initial[16] = {};
    char message[REMOBJ_MESSAGE_SIZE] = {};
    void *object = nullptr;
    unsigned type = RFCTYPE_IUNKNOWN;
    int created = RemObjCreateInstance(handle, cls, iface[0] != 0 ? iface : nullptr,
                                       memcmp(rotid, initial, sizeof rotid) != 0 ? rotid : nullptr, message,
                                       &object, &type);
    int32_t subrc = created == 0 ? 0 : 4;
    RFC_PARAMETER exporting[3] = {{"SUBRC", 5, RFCTYPE_INT, 4, &subrc}, {}, {}};
    message[sizeof message - 1] = 0;
    if (subrc != 0)
        exporting[1] = {"MESSAGE", 7, RFCTYPE_CHAR, (unsigned)strlen(message), message};
    else
        exporting[1] = {"OBJECT", 6, type, (unsigned)sizeof object, &object};
    return RfcSendData(handle, exporting, nullptr);
}

int rfcsys_invoke(RFC_CONN_HANDLE handle)
{
    return RemObjInvoke(handle);
}

enum { PING_LINE = 17 };

int rfcsys_ping2(RFC_CONN_HANDLE handle)
{
    char oneway = ' ', check = ' ';
    RFC_PARAMETER importing[] = {{"ONE_WAY", 7, RFCTYPE_CHAR, 1, &oneway}, {"CHECK", 5, RFCTYPE_CHAR, 1, &check}, {}};
    RFC_TABLE tables[] = {{"PINGIN", 6, RFCTYPE_CHAR, PING_LINE, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                          {"PINGOUT", 7, RFCTYPE_CHAR, PING_LINE, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                          {}};
    bool own[2] = {false, false};
    int rc = RfcGetData(handle, importing, tables);
    if (rc != RFC_OK) {
        drop_tables(tables, own);
        return rc;
    }
    ItHandle in = tables[0].ithandle;
    if (check != ' ') {
        // The caller's load test: every line as the test writes it.
        for (uint32_t n = 1; n <= ItFill(in); n++) {
            char want[PING_LINE + 1];
            snprintf(want, sizeof want, "%03u12345678901234", n == 1 ? 1u : (n - 1) % 1000);
            const void *got = ItGetLine(in, n);
            if (ItLeng(in) < PING_LINE || memcmp(got, want, PING_LINE) != 0) {
                RfcAbort(handle, want);
                drop_tables(tables, own);
                return RFC_OK;
            }
        }
    }
    if (oneway == ' ' && ItFill(in) > 0) {
        if (tables[1].ithandle == nullptr) {
            tables[1].ithandle = ItCreate("PINGOUT", PING_LINE, 0);
            own[1] = tables[1].ithandle != nullptr;
        }
        ItHandle out = tables[1].ithandle;
        unsigned n = ItLeng(in) < ItLeng(out) ? ItLeng(in) : ItLeng(out);
        for (uint32_t i = 1; out != nullptr && i <= ItFill(in); i++) {
            void *line = ItAppLine(out);
            if (line == nullptr)
                break;
            memcpy(line, ItGetLine(in, i), n);
        }
    }
    rc = RfcSendData(handle, nullptr, tables);
    drop_tables(tables, own);
    return rc;
}

enum { DOCU_LINE = 80 };

// One line of the documentation table: `text` (n characters) from column
// `at`, blank-filled. False when the table takes no more lines.
static bool docu_line(ItHandle docu, unsigned at, const char *text, size_t n)
{
    char line[DOCU_LINE];
    memset(line, ' ', sizeof line);
    if (n > sizeof line - at)
        n = sizeof line - at;
    memcpy(line + at, text, n);
    void *p = ItAppLine(docu);
    if (p == nullptr)
        return false;
    memcpy(p, line, ItLeng(docu) < sizeof line ? ItLeng(docu) : sizeof line);
    return true;
}

// A text from column 2 on: a line ends after 79 characters or at a line
// feed, which is not copied (one right after a full line ends nothing).
static bool docu_text(ItHandle docu, const char *text)
{
    const size_t width = DOCU_LINE - 1;
    const char *p = text;
    while (*p != 0) {
        size_t n = strcspn(p, "\n");
        if (n > width)
            n = width;
        if (!docu_line(docu, 1, p, n))
            return false;
        p += n;
        if (*p == '\n')
            p++;
    }
    return true;
}

// The entries that serve the asking connection: those installed for all,
// except where the connection has its own of that name, and its own. Other
// connections' entries are no business of this partner's.
static void fill_docu(ItHandle docu, RFC_CONN_HANDLE handle)
{
    // (The set-up drops the entries of closed connections first, so that
    // the lookups below leave the list as it is.)
    if (rfc_registry_setup() != RFC_OK)
        return;
    ItHandle list = rfc_function_list();
    for (uint32_t i = ItFill(list); i >= 1; i--) {
        const RFC_FUNCTION_ENTRY *e = (const RFC_FUNCTION_ENTRY *)ItGetLine(list, i);
        if (rfc_lookup(e->name, handle) != e)
            continue;
        const char *text = e->docu != nullptr && e->docu[0] != 0 ? e->docu : "  documentation not availabale";
        if (!docu_line(docu, 0, e->name, strlen(e->name)) || !docu_line(docu, 0, "", 0) || !docu_text(docu, text))
            return;
        if (strcmp(e->name, "%%USER_GLOBAL_SERVER") == 0) {
            static const char reserved[] = " SYSTEM MESSAGE:  This function is reserved for the RFC-library!";
            if (!docu_line(docu, 0, reserved, sizeof reserved - 1))
                return;
        }
        if (!docu_line(docu, 0, "", 0) || !docu_line(docu, 0, "", 0))
            return;
    }
}

int rfcsys_docu(RFC_CONN_HANDLE handle)
{
    RFC_TABLE tables[] = {{"DOCU", 4, RFCTYPE_CHAR, DOCU_LINE, nullptr, RFC_ITMODE_BYREFERENCE, 0}, {}};
    bool own[1] = {false};
    int rc = RfcGetData(handle, nullptr, tables);
    if (rc != RFC_OK) {
        drop_tables(tables, own);
        return rc;
    }
    if (tables[0].ithandle != nullptr) {
        ItFree(tables[0].ithandle);
        fill_docu(tables[0].ithandle, handle);
    }
    rc = RfcSendData(handle, nullptr, tables);
    drop_tables(tables, own);
    return rc;
}

// ---- the registration's properties ----

enum { P_DISCONNECT = 1 };

int rfcsys_set_reg_server_property(RFC_CONN_HANDLE handle)
{
    char exclusive = 'N';
    RFC_PARAMETER importing[] = {{"EXCLUSIV", 8, RFCTYPE_CHAR, 1, &exclusive}, {}};
    int rc = RfcGetData(handle, importing, nullptr);
    if (rc != RFC_OK)
        return rc;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr && exclusive == 'Y')
        c->exflags |= RFC_EX_KEEPCONV;
    else if (c != nullptr && (exclusive == 'N' || exclusive == 'E'))
        c->exflags &= (uint8_t)~RFC_EX_KEEPCONV;
    rc = RfcSendData(handle, nullptr, nullptr);
    // Disconnected once the answer is out: the next receive on the
    // connection finds it closed.
    c = ab_rfccntl(handle);
    if (c != nullptr && exclusive == 'E') {
        c->ioflags |= RFC_IO_BROKEN;
        ab_RfcSetErrorState(handle, RFCIO_ERROR_CANCELLED, P_DISCONNECT);
        ab_set_error_no_trace(RFCIO_ERROR_CANCELLED, P_DISCONNECT);
    }
    return rc;
}

// ---- starting programs ----

// The allow-list without its blanks; null: no program may be started.
static char *start_allowed;

int RfcAllowStartProgram(const char *list)
{
    free(start_allowed);
    start_allowed = nullptr;
    if (list == nullptr)
        return 0;
    char *copy = (char *)malloc(strlen(list) + 1);
    if (copy == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    size_t n = 0;
    for (const char *p = list; *p != 0; p++)
        if (*p != ' ')
            copy[n++] = *p;
    copy[n] = 0;
    start_allowed = copy;
    return 0;
}

// Whether the command begins with an entry of the allow-list as a whole
// word: the entry, then the command's end or a blank. An empty entry
// allows nothing.
static bool start_allows(const char *command)
{
    for (const char *e = start_allowed; e != nullptr && *e != 0;) {
        size_t n = strcspn(e, ";");
        if (n > 0 && strncmp(command, e, n) == 0 && (command[n] == 0 || command[n] == ' '))
            return true;
        e += n;
        if (*e == ';')
            e++;
    }
    return false;
}

enum { START_COMMAND_MAX = RFC_START_COMMAND_MAX, START_ERROR_MAX = RFC_START_ERROR_MAX };

// A leading environment reference ("$NAME" and '/' or '\' before the
// first blank) replaced: "$SHELL/" and "$shell/" are dropped; another name
// becomes the variable's value, with a '/' unless it ends in one, and an
// empty name nothing. Any other command stays. 0, or 1 with the text.
static int expand_reference(const char *command, char out[START_COMMAND_MAX + 1], char *error)
{
    size_t blank = strcspn(command, " ");
    size_t sep = strcspn(command, "/\\");
    const char *value = "", *rest = command;
    bool slash = false;
    if (command[0] == '$' && sep < blank) {
        size_t n = sep - 1;
        rest = command + sep + 1;
        if (n == 5 && (strncmp(command, "$SHELL", 6) == 0 || strncmp(command, "$shell", 6) == 0)) {
            // the rest stays as it is
        } else if (n > 0) {
            char name[START_COMMAND_MAX + 1];
            memcpy(name, command + 1, n);
            name[n] = 0;
            value = n <= RFC_ENV_NAME ? abrfc_getenv(name) : nullptr;
            if (value == nullptr) {
                snprintf(error, START_ERROR_MAX + 1, "Unknown '%.200s' as Environment Variable", name);
                return 1;
            }
            size_t v = strlen(value);
            slash = v == 0 || (value[v - 1] != '/' && value[v - 1] != '\\');
        }
    }
    // A command that does not fit is refused, not cut into another one.
    if (strlen(value) + (slash ? 1 : 0) + strlen(rest) > START_COMMAND_MAX) {
        snprintf(error, START_ERROR_MAX + 1, "Command longer than %d characters", (int)START_COMMAND_MAX);
        return 1;
    }
    snprintf(out, START_COMMAND_MAX + 1, "%s%s%s", value, slash ? "/" : "", rest);
    return 0;
}

// A host name or address: letters, digits, '.', '-' and ':' (IPv6),
// beginning with a letter, a digit or ':'.
static bool host_name(const char *host)
{
    if (host[0] == 0 || !(isalnum((unsigned char)host[0]) || host[0] == ':'))
        return false;
    for (const char *p = host; *p != 0; p++)
        if (!isalnum((unsigned char)*p) && *p != '.' && *p != '-' && *p != ':')
            return false;
    return true;
}

// The word after " -g" (behind any blanks) replaced by `host`, written
// right after "-g"; a command with nothing but blanks after " -g" stays.
// 0, or 1 with the text.
static int gateway_host(char command[START_COMMAND_MAX + 1], const char *host, char *error)
{
    char *g = strstr(command, " -g");
    if (g == nullptr)
        return 0;
    const char *w = g + 3;
    while (*w == ' ')
        w++;
    if (*w == 0)
        return 0;
    // The host goes into the program's arguments: it must be one word that
    // names a host and nothing else.
    if (!host_name(host)) {
        snprintf(error, START_ERROR_MAX + 1, "%s", "RFC partner host is no host name");
        return 1;
    }
    const char *end = w + strcspn(w, " ");
    size_t head = (size_t)(g + 3 - command);
    if (head + strlen(host) + strlen(end) > START_COMMAND_MAX) {
        snprintf(error, START_ERROR_MAX + 1, "Command longer than %d characters", (int)START_COMMAND_MAX);
        return 1;
    }
    char out[START_COMMAND_MAX + 1];
    snprintf(out, sizeof out, "%.*s%s%s", (int)head, command, host, end);
    memcpy(command, out, strlen(out) + 1);
    return 0;
}

int rfcStartCommand(const char *command, char reg_server, char use_gwhost, const char *partner_host,
                    char out[RFC_START_COMMAND_MAX + 1], char error[RFC_START_ERROR_MAX + 1])
{
    out[0] = 0;
    error[0] = 0;
    // The partner's blank-padded text without its blanks at either end.
    while (*command == ' ')
        command++;
    size_t n = strlen(command);
    while (n > 0 && command[n - 1] == ' ')
        n--;
    if (n == 0) {
        snprintf(error, START_ERROR_MAX + 1, "%s", "Command is empty");
        return 1;
    }
    // The allow-list is asked before anything else of the command is looked
    // at, so that a partner learns nothing (not even which environment
    // variables exist) where no program may start.
    if (start_allowed == nullptr) {
        snprintf(error, START_ERROR_MAX + 1, "%s", "RFC partner does not allow to start any program");
        return 1;
    }
    if (n > START_COMMAND_MAX) {
        snprintf(error, START_ERROR_MAX + 1, "Command longer than %d characters", (int)START_COMMAND_MAX);
        return 1;
    }
    char trimmed[START_COMMAND_MAX + 1];
    memcpy(trimmed, command, n);
    trimmed[n] = 0;
    if (!start_allows(trimmed)) {
        snprintf(error, START_ERROR_MAX + 1, "%s", "RFC partner does not allow to start the required program");
        return 1;
    }
    if (expand_reference(trimmed, out, error) != 0)
        return 1;
    if (reg_server == 'Y' && use_gwhost == 'N' && partner_host != nullptr && partner_host[0] != 0 &&
        gateway_host(out, partner_host, error) != 0)
        return 1;
    // An allowed program is no licence to walk out of its directories.
    if (strstr(out, "..") != nullptr) {
        snprintf(error, START_ERROR_MAX + 1, "%s", "RFC partner does not allow '..' in a command");
        return 1;
    }
    return 0;
}

int rfcsys_start_program(RFC_CONN_HANDLE handle)
{
    char command[512 + 1] = {};
    char reg = ' ', usegw = ' ';
    RFC_PARAMETER importing[] = {{"COMMAND", 7, RFCTYPE_CHAR, 512, command},
                                 {"REG_SERVER", 10, RFCTYPE_CHAR, 1, &reg},
                                 {"USE_GWHOST", 10, RFCTYPE_CHAR, 1, &usegw},
                                 {}};
    int rc = RfcGetData(handle, importing, nullptr);
    if (rc != RFC_OK)
        return rc;
    const RFC_CNTL *c = ab_rfccntl(handle);
    char final[START_COMMAND_MAX + 1];
    char error[START_ERROR_MAX + 1];
    if (rfcStartCommand(command, reg, usegw, c != nullptr ? c->phost : nullptr, final, error) == 0 &&
        RfcExecProgram(final, error, sizeof error) == 0)
        return RfcSendData(handle, nullptr, nullptr);
    ab_rfctrc("RFC_START_PROGRAM: %s\n", error);
    RFC_PARAMETER exporting[] = {{"ERROR", 5, RFCTYPE_CHAR, (unsigned)strlen(error), error}, {}};
    return RfcSendData(handle, exporting, nullptr);
}

// ---- RfcExecProgram ----

enum { EXEC_CONFIRM_MS = 30000 };

int rfcExecWords(char *command, char *argv[RFC_EXEC_WORDS_MAX + 1])
{
    // Blanks outside double quotes separate words; the quotes stay.
    int count = 0;
    for (char *p = command;;) {
        while (*p == ' ')
            p++;
        if (*p == 0)
            break;
        if (count == RFC_EXEC_WORDS_MAX)
            return -1;
        argv[count++] = p;
        bool quoted = false;
        while (*p != 0 && (quoted || *p != ' ')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        if (*p != 0)
            *p++ = 0;
    }
    argv[count] = nullptr;
    return count;
}

void rfcChildSignalsEnter(RfcChildSignals *s)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &s->mask);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &s->action);
}

void rfcChildSignalsLeave(const RfcChildSignals *s)
{
    sigaction(SIGCHLD, &s->action, nullptr);
    sigprocmask(SIG_SETMASK, &s->mask, nullptr);
}

static int exec_failed(char *text, unsigned size, int error, const char *what)
{
    if (text != nullptr && size > 0)
        snprintf(text, size, "%s (%s)", strerror(error), what);
    return 1;
}

static int exec_refused(char *text, unsigned size, const char *why)
{
    if (text != nullptr && size > 0)
        snprintf(text, size, "%s", why);
    return 1;
}

// Reads the child's error number, or the end of the pipe that the exec
// closes: 0 started, 1 the error in *error, -1 no word in time.
static int exec_report(int fd, int *error)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long spent = (long long)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= EXEC_CONFIRM_MS)
            return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)(EXEC_CONFIRM_MS - spent));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        int e = 0;
        ssize_t n = read(fd, &e, sizeof e);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0;
        if (n != (ssize_t)sizeof e)
            return -1;
        *error = e;
        return 1;
    }
}

int RfcExecProgram(const char *command, char *error_text, unsigned size)
{
    if (error_text != nullptr && size > 0)
        error_text[0] = 0;
    char *words = strdup(command != nullptr ? command : "");
    if (words == nullptr)
        return exec_failed(error_text, size, ENOMEM, "malloc");
    char *argv[RFC_EXEC_WORDS_MAX + 1];
    int count = rfcExecWords(words, argv);
    if (count < 0) {
        free(words);
        return exec_refused(error_text, size, "Command with more than 64 words");
    }
    if (count == 0) {
        free(words);
        return exec_refused(error_text, size, "Command is empty");
    }
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) < 0) {
        int e = errno;
        free(words);
        return exec_failed(error_text, size, e, "pipe");
    }
    RfcChildSignals sig;
    rfcChildSignalsEnter(&sig);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        rfcChildSignalsLeave(&sig);
        close(fd[0]);
        close(fd[1]);
        free(words);
        return exec_failed(error_text, size, e, "fork");
    }
    if (pid == 0) {
        // The program runs as a grandchild in a session of its own: the
        // child in between ends at once, so the program is no child of
        // this process, which never has to reap it and never sees it end.
        close(fd[0]);
        setsid();
        pid_t program = fork();
        if (program == 0) {
            rfcChildSignalsLeave(&sig);
            execvp(argv[0], argv);
        }
        if (program <= 0) {
            // The exec's error, or the second fork's.
            int e = errno;
            ssize_t w = write(fd[1], &e, sizeof e);
            (void)w;
        }
        _exit(program == 0 ? 127 : 0);
    }
    close(fd[1]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    rfcChildSignalsLeave(&sig);
    int e = 0;
    int r = exec_report(fd[0], &e);
    close(fd[0]);
    if (r < 0 && error_text != nullptr && size > 0)
        snprintf(error_text, size, "Start not confirmed within %d seconds (%s)", EXEC_CONFIRM_MS / 1000, argv[0]);
    else if (r > 0)
        exec_failed(error_text, size, e, argv[0]);
    free(words);
    return r == 0 ? 0 : 1;
}
