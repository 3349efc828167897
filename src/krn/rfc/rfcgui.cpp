// SAPGUI start and the front-end pipe.
#include "rfcgui.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfc.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc0.h"
#include "rfccall.h"
#include "rfcconn.h"
#include "rfccpix.h"
#include "rfcsysfn.h"

static int gui_timeout_ms = RFC_GUI_TIMEOUT_MS;

int rfcgui_set_timeout(int milliseconds)
{
    int old = gui_timeout_ms;
    gui_timeout_ms = milliseconds > 0 ? milliseconds : RFC_GUI_TIMEOUT_MS;
    return old;
}

// ---- the report line ----

int scanGuiPipe(char message[RFC_GUI_MESSAGE_SIZE], char result[RFC_GUI_RESULT_SIZE], char *line)
{
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n')
        line[--n] = 0;
    if (strncmp(line, "RFC_OK", 6) == 0) {
        message[0] = 0;
        if (line[6] == '.')
            snprintf(result, RFC_GUI_RESULT_SIZE, "%s", line + 7);
        return 0;
    }
    if (strncmp(line, "RFC_ERROR=", 10) == 0) {
        snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s", line + 10);
        return -1;
    }
    return 1;
}

// ---- time ----

static struct timespec deadline_in(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static int ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
    if (ms <= 0)
        return 0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

// 1 when `fd` has something to read (or its end), 0 at the deadline, -1 on
// an error.
static int wait_readable(int fd, const struct timespec *deadline)
{
    for (;;) {
        int left = ms_left(deadline);
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// ---- front-end processes ----

// A started front end. Where the kernel has process descriptors, waits go
// through one: it names this process only, even after its id was reaped
// elsewhere and given to another.
struct GuiChild {
    pid_t pid;
    int pidfd;
};

static GuiChild gui_running[RFC_GUI_MAX_RUNNING];
static int gui_nrunning;

// A process descriptor of the child, or -1 where the kernel has none.
static int pidfd_of(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

int rfcgui_running(void)
{
    return gui_nrunning;
}

static int child_waitid(const GuiChild *c, siginfo_t *si, int options)
{
    memset(si, 0, sizeof *si);
    int r;
    do {
        r = c->pidfd >= 0 ? waitid(P_PIDFD, (id_t)c->pidfd, si, WEXITED | options)
                          : waitid(P_PID, (id_t)c->pid, si, WEXITED | options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The exit code of a wait: the program's own, 128 + the signal that ended it.
static int exit_code(const siginfo_t *si)
{
    return si->si_code == CLD_EXITED ? si->si_status : 128 + si->si_status;
}

// 1 when the front end has ended and is reaped now (*code its exit code)
// or is no longer ours to reap (*code -1); 0 while it runs.
static int child_poll(const GuiChild *c, int *code)
{
    siginfo_t si;
    if (child_waitid(c, &si, WNOHANG) < 0) {
        *code = -1;
        return 1;
    }
    if (si.si_pid == 0)
        return 0;
    *code = exit_code(&si);
    return 1;
}

// Waits for the front end up to the deadline: 1 ended (and reaped), 0 not.
static int child_wait(const GuiChild *c, const struct timespec *deadline, int *code)
{
    for (;;) {
        if (child_poll(c, code))
            return 1;
        int left = ms_left(deadline);
        if (left == 0)
            return 0;
        if (c->pidfd >= 0) {
            struct pollfd p = {c->pidfd, POLLIN, 0};
            poll(&p, 1, left);
        } else {
            struct timespec nap = {0, 10 * 1000000L};
            nanosleep(&nap, nullptr);
        }
    }
}

// Kills the front end with its process group, which it leads, and reaps
// it. The id cannot name another group here: the front end is not reaped
// yet, so its id is still taken.
static void child_kill(const GuiChild *c)
{
    if (kill(-c->pid, SIGKILL) < 0)
        kill(c->pid, SIGKILL);
    siginfo_t si;
    child_waitid(c, &si, 0);
}

static void child_close(GuiChild *c)
{
    if (c->pidfd >= 0)
        close(c->pidfd);
    c->pidfd = -1;
    c->pid = 0;
}

// Collects the front ends left running that have ended since.
static void collect(void)
{
    int k = 0;
    for (int i = 0; i < gui_nrunning; i++) {
        int code;
        if (child_poll(&gui_running[i], &code))
            child_close(&gui_running[i]);
        else
            gui_running[k++] = gui_running[i];
    }
    gui_nrunning = k;
}

// ---- the command ----

struct GuiCommand {
    char args[RFC_GUI_CMDLINE_MAX + 1];    // program and arguments, each terminated
    char *argv[RFC_GUI_CMDLINE_MAX + 2];
    char shown[RFC_GUI_CMDLINE_MAX + 1];   // joined by blanks, passwords masked, cut
    size_t length;                         // of the real command line joined by blanks
    size_t pos;                            // used in args
    int count;
    int too_long;
};

// A piece of the command line; `path` for the program, a file path that
// is shown as it is (a route never stands there).
static void add_piece(GuiCommand *c, const char *s, size_t n, bool path = false)
{
    size_t need = c->length + (c->count > 0 ? 1 : 0) + n;
    if (need > RFC_GUI_CMDLINE_MAX)
        c->too_long = 1;
    if (!c->too_long) {
        memcpy(c->args + c->pos, s, n);
        c->args[c->pos + n] = 0;
        c->argv[c->count] = c->args + c->pos;
        c->argv[c->count + 1] = nullptr;
        c->pos += n + 1;
    }
    // The shown text masks each argument by itself, whole: a route password
    // ends at the argument's end or at the route reader's next marker, and
    // a tab, carriage return or line feed inside it is part of it, as for
    // the front end that gets the argument.
    char word[RFC_GUI_CMDLINE_MAX + 1];
    char masked[RFC_GUI_CMDLINE_MAX + 1];
    size_t k = n < sizeof word - 1 ? n : sizeof word - 1;
    memcpy(word, s, k);
    word[k] = 0;
    if (path)
        memcpy(masked, word, k + 1);
    else
        rfc_maskword(word, masked, sizeof masked);
    size_t used = strlen(c->shown);
    snprintf(c->shown + used, sizeof c->shown - used, "%s%s", c->count > 0 ? " " : "", masked);
    c->length = need;
    c->count++;
}

static void add_text(GuiCommand *c, const char *s)
{
    add_piece(c, s, strlen(s));
}

static void build_command(GuiCommand *c, const char *program, const char *parameters, const char *sysname,
                          int sysnr)
{
    memset(c, 0, sizeof *c);
    // A piece that does not fit here makes the command line too long anyway.
    char piece[RFC_GUI_CMDLINE_MAX + 16];
    if (program != nullptr) {
        add_piece(c, program, strlen(program), true);
    } else {
        snprintf(piece, sizeof piece, "/usr/sap/%s/SYS/exe/run/sapgui", sysname);
        add_piece(c, piece, strlen(piece), true);
    }
    const char *p = parameters != nullptr ? parameters : "";
    while (*p != 0) {
        while (*p == ' ')
            p++;
        const char *w = p;
        while (*p != 0 && *p != ' ')
            p++;
        if (p > w)
            add_piece(c, w, (size_t)(p - w));
    }
    snprintf(piece, sizeof piece, "name=%s", sysname);
    add_text(c, piece);
    snprintf(piece, sizeof piece, "nr=%d", sysnr);
    add_text(c, piece);
}

// The system name is one component of the default program's path.
static int valid_sysname(const char *s)
{
    return s[0] != 0 && strcmp(s, ".") != 0 && strcmp(s, "..") != 0 && strchr(s, '/') == nullptr;
}

static int fail_start(char *message, int error, const char *shown)
{
    snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s (%s)", error != 0 ? strerror(error) : "Cannot open pipe", shown);
    return 1;
}

// ---- reading the pipe ----

struct GuiReader {
    int fd;
    int eof;
    size_t pos, end;
    char buf[4096];
};

// One line of at most RFC_GUI_LINE_MAX characters with its line feed, or
// the piece of a longer one: 1; 0 at the end of the output; -1 at the
// deadline; -2 on a read error (errno kept).
static int read_line(GuiReader *r, char line[RFC_GUI_LINE_MAX + 1], const struct timespec *deadline)
{
    size_t n = 0;
    for (;;) {
        while (r->pos < r->end && n < RFC_GUI_LINE_MAX) {
            char ch = r->buf[r->pos++];
            line[n++] = ch;
            if (ch == '\n') {
                line[n] = 0;
                return 1;
            }
        }
        if (n == RFC_GUI_LINE_MAX || (r->eof && n > 0)) {
            line[n] = 0;
            return 1;
        }
        if (r->eof)
            return 0;
        int w = wait_readable(r->fd, deadline);
        if (w == 0)
            return -1;
        if (w < 0)
            return -2;
        ssize_t k = read(r->fd, r->buf, sizeof r->buf);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -2;
        }
        if (k == 0)
            r->eof = 1;
        r->pos = 0;
        r->end = (size_t)k;
    }
}

// Reads exactly `n` bytes unless the writer ends first: the count read, or
// -1 at the deadline or on an error.
static ssize_t read_all(int fd, void *data, size_t n, const struct timespec *deadline)
{
    size_t got = 0;
    while (got < n) {
        if (wait_readable(fd, deadline) <= 0)
            return -1;
        ssize_t k = read(fd, (char *)data + got, n - got);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (k == 0)
            break;
        got += (size_t)k;
    }
    return (ssize_t)got;
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so
// that moving the write end onto standard output never lands on another
// end.
static int pipe_high(int fd[2])
{
    if (pipe2(fd, O_CLOEXEC) < 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        if (fd[i] >= 3)
            continue;
        int moved = fcntl(fd[i], F_DUPFD_CLOEXEC, 3);
        int e = errno;
        close(fd[i]);
        if (moved < 0) {
            close(fd[1 - i]);
            errno = e;
            return -1;
        }
        fd[i] = moved;
    }
    return 0;
}

static int no_report(char *message, const GuiChild *c, const char *shown)
{
    child_kill(c);
    snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s (No report in time)", shown);
    return 1;
}

static int start_and_read(GuiCommand *cmd, const RfcChildSignals *sig, char *message, char *result)
{
    collect();
    if (gui_nrunning >= RFC_GUI_MAX_RUNNING) {
        snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s (Too many front ends running)", cmd->shown);
        return 1;
    }
    int out[2], err[2];
    if (pipe_high(out) < 0)
        return fail_start(message, errno, cmd->shown);
    if (pipe_high(err) < 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return fail_start(message, e, cmd->shown);
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return fail_start(message, e, cmd->shown);
    }
    if (pid == 0) {
        // The front end gets the application's signal mask and a session
        // of its own, whose group the starter kills when it stays silent.
        sigprocmask(SIG_SETMASK, &sig->mask, nullptr);
        setsid();
        if (dup2(out[1], STDOUT_FILENO) >= 0)
            execvp(cmd->argv[0], cmd->argv);
        int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    GuiChild child = {pid, pidfd_of(pid)};
    struct timespec deadline = deadline_in(gui_timeout_ms);

    // The error pipe ends at the exec, or carries the exec's error.
    int e = 0;
    ssize_t got = read_all(err[0], &e, sizeof e, &deadline);
    close(err[0]);
    if (got < 0) {
        close(out[0]);
        no_report(message, &child, cmd->shown);
        child_close(&child);
        return 1;
    }
    if (got == (ssize_t)sizeof e) {
        close(out[0]);
        int code;
        if (!child_wait(&child, &deadline, &code))
            child_kill(&child);
        child_close(&child);
        return fail_start(message, e, cmd->shown);
    }

    GuiReader reader;
    reader.fd = out[0];
    reader.eof = 0;
    reader.pos = reader.end = 0;
    char line[RFC_GUI_LINE_MAX + 1];
    int g;
    while ((g = read_line(&reader, line, &deadline)) == 1) {
        int s = scanGuiPipe(message, result, line);
        if (s == 1)
            continue;
        close(out[0]);
        if (s == 0) {
            // Success: the front end goes on running; the next start
            // collects it once it has ended.
            if (gui_nrunning < RFC_GUI_MAX_RUNNING)
                gui_running[gui_nrunning++] = child;
            else
                child_close(&child);
            return 0;
        }
        int code;
        if (!child_wait(&child, &deadline, &code))
            child_kill(&child);
        child_close(&child);
        return 1;
    }
    int readerr = errno;
    close(out[0]);
    int code;
    if (g == 0 && child_wait(&child, &deadline, &code)) {
        snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s (Exit code %d)", cmd->shown, code);
    } else if (g == -2) {
        child_kill(&child);
        fail_start(message, readerr, cmd->shown);
    } else {
        no_report(message, &child, cmd->shown);
    }
    child_close(&child);
    return 1;
}

int RfcStartGui(const char *program, const char *parameters, const char *sysname, int sysnr,
                char message[RFC_GUI_MESSAGE_SIZE], char result[RFC_GUI_RESULT_SIZE])
{
    if (sysname == nullptr)
        sysname = "";
    GuiCommand cmd;
    build_command(&cmd, program, parameters, sysname, sysnr);
    if (cmd.too_long) {
        snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s... (Command line longer than %d characters)", cmd.shown,
                 (int)RFC_GUI_CMDLINE_MAX);
        return 1;
    }
    if (!valid_sysname(sysname))
        return fail_start(message, EINVAL, cmd.shown);
    RfcChildSignals sig;
    rfcChildSignalsEnter(&sig);
    int rc = start_and_read(&cmd, &sig, message, result);
    rfcChildSignalsLeave(&sig);
    return rc;
}

// ---- the front end's side ----

static char *toHex(const void *data, unsigned length)
{
    static const char digits[] = "0123456789ABCDEF";
    char *s = (char *)malloc((size_t)length * 2 + 1);
    if (s == nullptr)
        return nullptr;
    const unsigned char *b = (const unsigned char *)data;
    for (unsigned i = 0; i < length; i++) {
        s[2 * i] = digits[b[i] >> 4];
        s[2 * i + 1] = digits[b[i] & 15];
    }
    s[(size_t)length * 2] = 0;
    return s;
}

void RfcGuiOK(const void *data, unsigned length)
{
    char *hex = data != nullptr && length > 0 ? toHex(data, length) : nullptr;
    if (hex != nullptr) {
        fprintf(stdout, "RFC_OK.%s\n", hex);
        free(hex);
    } else {
        fputs("RFC_OK\n", stdout);
    }
    fclose(stdout);
}

void RfcGuiError(const char *text)
{
    fprintf(stdout, "RFC_ERROR=%s\n", text != nullptr ? text : "internal sapgui error.");
    fclose(stdout);
}

void RfcGuiPrintf(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stream, format, ap);
    va_end(ap);
    fflush(stream);
    fclose(stream);
}

int RfcQueryGui(char *buffer)
{
    if (buffer != nullptr)
        memcpy(buffer, "sapgui", 7);
    return 1;
}

int RfcRegisterGui(void)
{
    return 0;
}

// ---- route passwords of a SAPGUI connect string ----

int rfcgui_move_ppart(char *connect_string)
{
    if (connect_string == nullptr)
        return 0;
    char *p = strstr(connect_string, "/P/");
    if (p == nullptr)
        return 0;
    char *end = p + 3;
    while (*end != 0 && *end != '/' && *end != ' ')
        end++;
    if (*end != '/')
        return 0;
    char *route_end = end;
    while (*route_end != 0 && *route_end != ' ')
        route_end++;
    size_t n = (size_t)(end - p);
    if (n >= RFC_GUI_PPART_SIZE)
        return -1;
    char part[RFC_GUI_PPART_SIZE];
    memcpy(part, p, n);
    memmove(p, end, (size_t)(route_end - end));
    memcpy(route_end - n, part, n);
    explicit_bzero(part, sizeof part);
    return 0;
}

// ==== SAPGUI support on RFC connections ====

static int start_gui_allowed;

// The system of the RFC_START_GUI that RfcGuiPrepare took last, for
// RfcGuiStart.
static char prepared_sysid[4];
static int prepared_sysnr;

RFC_RC RfcAllowStartGui(int allow)
{
    start_gui_allowed = allow != 0;
    return RFC_OK;
}

// ---- the property ----

void ab_guiset_property(RFC_CONN_HANDLE handle, int debug, int sapgui)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->guiprop = debug == 1 ? 1 : sapgui;
}

int ab_guiget_property(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr ? c->guiprop : 0;
}

int RfcGuiCheck(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr && (c->exflags & RFC_EX_GUI) != 0 ? 1 : 0;
}

// ---- calls that carry a connect string ----

// While a call carries a SAPGUI connect string, the connection's trace is
// off and no dump shows its data: the string may hold router passwords.
// The data calls of the engine are used directly, below the API trace and
// its value dumps.
struct GuiQuiet {
    RFC_CONN_HANDLE handle;
    uint8_t trace, owntrace, secret;
};

static void quiet_enter(GuiQuiet *q, RFC_CONN_HANDLE handle)
{
    memset(q, 0, sizeof *q);
    q->handle = handle;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    q->trace = c->optflags & RFC_OPT_TRACE;
    q->owntrace = c->owntrace;
    q->secret = c->exflags & RFC_EX_SECRET;
    if (q->trace != 0)
        ab_rfctrc("\n>>> %s: the data of this call are not traced (router passwords)\n", "SAPGUI connect string");
    c->optflags &= (uint8_t)~RFC_OPT_TRACE;
    c->exflags |= RFC_EX_SECRET;
}

static void quiet_leave(const GuiQuiet *q)
{
    RFC_CNTL *c = ab_rfccntl(q->handle);
    if (c == nullptr)
        return;
    c->optflags = (uint8_t)((c->optflags & ~RFC_OPT_TRACE) | q->trace);
    c->owntrace = q->owntrace;
    c->exflags = (uint8_t)((c->exflags & ~RFC_EX_SECRET) | q->secret);
}

// Reads the parameters of the call being served: RFC_OK, RFC_INVALID_PARAMETER
// or RFC_FAILURE.
static int quiet_get(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing)
{
    GuiQuiet q;
    quiet_enter(&q, handle);
    rfc_forget_name(handle);
    int r = ab_rfcxgdata(handle, importing, nullptr);
    quiet_leave(&q);
    return r == RFC_RCV_OK ? RFC_OK : r == RFC_RCV_INVALID ? RFC_INVALID_PARAMETER : RFC_FAILURE;
}

// Answers the call being served with MESSAGE and CONNECTSTRING; a failed
// write closes the connection: RFC_FAILURE.
static int quiet_answer(RFC_CONN_HANDLE handle, const char *message, const char *connect_string)
{
    RFC_PARAMETER exporting[3] = {
        {"MESSAGE", 7, RFCTYPE_CHAR, (unsigned)strlen(message), (void *)message},
        {"CONNECTSTRING", 13, RFCTYPE_CHAR, (unsigned)strlen(connect_string), (void *)connect_string},
        {},
    };
    GuiQuiet q;
    quiet_enter(&q, handle);
    rfc_forget_name(handle);
    int rc = RFC_OK;
    // What the CPI-C layer would hold back for the next operation goes out
    // now, while no dump may show it.
    if (ab_rfcbxt(handle, exporting, nullptr) != 0 || ab_rfccpix_flush(handle) != 0) {
        ab_rfcclose(handle);
        rc = RFC_FAILURE;
    }
    quiet_leave(&q);
    return rc;
}

// ---- the version-3 set-up ----

int rfcgui_remote_description(const char *text, RFC_GUI_REMOTE *r)
{
    memset(r->progid, ' ', sizeof r->progid);
    memset(r->gwhost, ' ', sizeof r->gwhost);
    memset(r->gwserv, ' ', sizeof r->gwserv);
    int has_progid = 0, has_gwhost = 0, has_gwserv = 0;
    const char *cursor = text != nullptr ? text : "";
    char key[RFC_SCAN_KEY_MAX + 1];
    char value[RFC_SCAN_VALUE_MAX + 1];
    for (;;) {
        int s = ab_rfcScanKey(&cursor, key, value);
        if (s == RFC_SCAN_END)
            break;
        if (s == RFC_SCAN_NOVALUE) {
            ab_rfcmsgset("Value for ID '%s' for start remote SAPGUI not found", key);
            return 1;
        }
        if (s == RFC_SCAN_TOOLONG) {
            ab_rfcmsgset("Max. length for ID/Value exceeded ('%s...') for start remote SAPGUI", key);
            return 1;
        }
        if (s == RFC_SCAN_QUOTE) {
            ab_rfcmsgset("Missing second \" in value for ID '%s='", key);
            return 1;
        }
        char *field;
        size_t width;
        int *has;
        if (strcmp(key, "PROGID") == 0) {
            field = r->progid, width = sizeof r->progid, has = &has_progid;
        } else if (strcmp(key, "GWHOST") == 0) {
            field = r->gwhost, width = sizeof r->gwhost, has = &has_gwhost;
        } else if (strcmp(key, "GWSERV") == 0) {
            field = r->gwserv, width = sizeof r->gwserv, has = &has_gwserv;
        } else {
            continue;
        }
        const char *v = value;
        size_t n = strlen(v);
        if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
            v++;
            n -= 2;
        }
        // Never cut: a shorter name would name another program or host.
        if (n > width) {
            ab_rfcmsgset("Value of %s longer than %u characters for start remote SAPGUI", key, (unsigned)width);
            return 1;
        }
        memset(field, ' ', width);
        memcpy(field, v, n);
        *has = 1;
    }
    if (!has_progid) {
        ab_rfcmsgset("%s", "Missing PROGID:... for start remote SAPGUI");
        return 1;
    }
    if (!has_gwhost) {
        ab_rfcmsgset("%s", "Missing GWHOST:... for start remote SAPGUI");
        return 1;
    }
    if (!has_gwserv) {
        ab_rfcmsgset("%s", "Missing GWSERV:... for start remote SAPGUI");
        return 1;
    }
    return 0;
}

int remoteAttachGui(RFC_CONN_HANDLE handle, int debug, int sapgui, const char *description)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr) {
        ab_rfcmsgset("%s", "Invalid RFC handle or connection already closed");
        return RFC_INVALID_HANDLE;
    }
    int32_t dbg = debug, gui = sapgui, snc = 1;
    RFC_GUI_REMOTE remote;
    RFC_PARAMETER exporting[7];
    int n = 0;
    exporting[n++] = {"DEBUG", 5, RFCTYPE_INT, 4, &dbg};
    exporting[n++] = {"GUI", 3, RFCTYPE_INT, 4, &gui};
    if (description != nullptr && description[0] != 0) {
        if (rfcgui_remote_description(description, &remote) != 0)
            return RFC_FAILURE;
        exporting[n++] = {"PROGID", 6, RFCTYPE_CHAR, sizeof remote.progid, remote.progid};
        exporting[n++] = {"GWHOST", 6, RFCTYPE_CHAR, sizeof remote.gwhost, remote.gwhost};
        exporting[n++] = {"GWSERV", 6, RFCTYPE_CHAR, sizeof remote.gwserv, remote.gwserv};
    }
    if ((c->optflags & RFC_OPT_SNC) != 0)
        exporting[n++] = {"SNC", 3, RFCTYPE_INT, 4, &snc};
    exporting[n] = {};
    char *exception = nullptr;
    int rc = RfcCallReceive(handle, "SYSTEM_RFC_VERSION_3_INIT", exporting, nullptr, nullptr, &exception);
    if (rc == RFC_OK && (c = ab_rfccntl(handle)) != nullptr)
        c->exflags |= RFC_EX_GUI;
    return rc;
}

int initRfcVersion3(RFC_CONN_HANDLE handle, int debug, int sapgui, const char *remote)
{
    int rc = RFC_OK;
    if (debug != 0 || sapgui != 0) {
        const char *description = remote != nullptr && remote[0] != 0 ? remote : abrfc_getenv("RFC_REMOTE_GUI");
        rc = remoteAttachGui(handle, debug, sapgui, description);
        if (rc != RFC_OK)
            return rc;
    }
    ab_guiset_property(handle, debug, sapgui);
    return rc;
}

RFC_RC invisible_sapgui(RFC_CONN_HANDLE handle)
{
    ab_guiset_property(handle, 0, 0);
    char *exception = nullptr;
    int rc = RfcCallReceive(handle, "SYSTEM_INVISIBLE_GUI", nullptr, nullptr, nullptr, &exception);
    ab_guiset_property(handle, 0, 2);
    return (RFC_RC)rc;
}

// RfcGuiPrepare takes the partner's RFC_START_GUI itself: an entry of the
// connection that nothing serves hides what serves the name from that
// connection alone (every other connection keeps it), and the connection's
// own entry, when it had one, comes back afterwards.
struct StartGuiHidden {
    RFC_CONN_HANDLE handle;
    bool hidden;
    bool own;  // the connection had an entry of its own
    RFC_SERVER_FUNCTION function;
    const char *docu;
};

static int hide_start_gui(StartGuiHidden *h, RFC_CONN_HANDLE handle)
{
    const RFC_FUNCTION_ENTRY *e = rfc_lookup("RFC_START_GUI", handle);
    *h = {};
    h->handle = handle;
    if (e != nullptr && e->handle == handle) {
        h->own = true;
        h->function = e->function;
        h->docu = e->docu;
    }
    int rc = rfc_install("RFC_START_GUI", handle, nullptr, nullptr);
    h->hidden = rc == RFC_OK;
    return rc;
}

static void show_start_gui(StartGuiHidden *h)
{
    if (h == nullptr || !h->hidden)
        return;
    h->hidden = false;
    // (A connection the partner ended has lost its entries already.)
    if (h->own && ab_rfccntl(h->handle) != nullptr)
        rfc_install("RFC_START_GUI", h->handle, h->function, h->docu);
    else
        rfc_uninstall("RFC_START_GUI", h->handle);
}

// ---- the SAPGUI connect string ----

// A text of at most RFC_GUI_CONNECT_MAX characters, built piece by piece.
struct GuiText {
    char s[RFC_GUI_CONNECT_MAX + 1];
    size_t n;
    int over;
};

static void text_put(GuiText *t, const char *p, size_t k)
{
    if (t->over || k > RFC_GUI_CONNECT_MAX - t->n) {
        t->over = 1;
        return;
    }
    memcpy(t->s + t->n, p, k);
    t->n += k;
    t->s[t->n] = 0;
}

static void text_puts(GuiText *t, const char *p)
{
    text_put(t, p, strlen(p));
}

// The last occurrence of `what` in the first n characters of s, or null.
static const char *last_in(const char *s, size_t n, const char *what)
{
    size_t k = strlen(what);
    for (size_t i = n >= k ? n - k + 1 : 0; i-- > 0;)
        if (memcmp(s + i, what, k) == 0)
            return s + i;
    return nullptr;
}

static int refuse_command(const char *why, const char *command, size_t n)
{
    char text[RFC_GUI_CONNECT_MAX + 1];
    char shown[RFC_GUI_CONNECT_MAX + 1];
    memcpy(text, command, n);
    text[n] = 0;
    // The address in front of the first blank is a host field; the words
    // behind it are masked as words.
    char *blank = strchr(text, ' ');
    if (blank != nullptr)
        *blank = 0;
    rfc_maskroute(text, shown, sizeof shown);
    size_t used = strlen(shown);
    if (blank != nullptr && used + 1 < sizeof shown) {
        shown[used] = ' ';
        rfc_masktext(blank + 1, shown + used + 1, sizeof shown - used - 1);
    }
    explicit_bzero(text, sizeof text);
    ab_rfcmsgset("SAPGUI command %s: '%.200s'", why, shown);
    explicit_bzero(shown, sizeof shown);
    return 1;
}

// Steps 2 and 3: the thread's SAPGUI route, or the move of the first "/P/"
// part. 0 or 1 (reason in the message store).
static int apply_route(GuiText *t, char *route_buffer)
{
    if (route_buffer == nullptr || route_buffer[0] == 0) {
        if (rfcgui_move_ppart(t->s) != 0) {
            ab_rfcmsgset("Router password part of the SAPGUI connect string longer than %d characters",
                         RFC_GUI_PPART_SIZE - 1);
            return 1;
        }
        return 0;
    }
    size_t rn = strnlen(route_buffer, RFC_GUIROUTE_SIZE);
    GuiText r;
    r.n = 0;
    r.over = 0;
    r.s[0] = 0;
    if (strncmp(route_buffer, "/H/", 3) == 0) {
        const char *blank = strchr(t->s, ' ');
        text_put(&r, route_buffer, rn);
        if (blank != nullptr)
            text_puts(&r, blank);
    } else {
        const char *p = strstr(t->s, "/P/");
        if (p == nullptr) {
            r = *t;
        } else {
            const char *end = p + 3;
            while (*end != 0 && *end != '/' && *end != ' ')
                end++;
            text_put(&r, t->s, (size_t)(p - t->s));
            text_put(&r, route_buffer, rn);
            text_puts(&r, end);
        }
    }
    explicit_bzero(route_buffer, RFC_GUIROUTE_SIZE + 1);
    int over = r.over;
    if (!over)
        *t = r;
    explicit_bzero(&r, sizeof r);
    if (over) {
        ab_rfcmsgset("SAPGUI connect string longer than %d characters", RFC_GUI_CONNECT_MAX);
        return 1;
    }
    return 0;
}

static int build(const char *command, const RFC_GUI_ORIGIN *origin, char *route_buffer, GuiText *t)
{
    size_t n = strlen(command);
    while (n > 0 && command[n - 1] == ' ')
        n--;
    if (n > RFC_GUI_CONNECT_MAX) {
        ab_rfcmsgset("SAPGUI command longer than %d characters", RFC_GUI_CONNECT_MAX);
        return 1;
    }
    const char *route = origin->route;
    bool routed = origin->server && route != nullptr && route[0] != 0;
    if (origin->server && !routed) {
        text_put(t, command, n);
        return 0;
    }
    const char *blank = (const char *)memchr(command, ' ', n);
    if (blank == nullptr)
        return refuse_command("has no blank behind its address", command, n);
    size_t an = (size_t)(blank - command);
    if (routed) {
        const char *h = last_in(command, an, "/H");
        if (h == nullptr)
            return refuse_command("has no host part (/H) in its address", command, n);
        size_t rn = strlen(route);
        if (rn >= 3 && strcmp(route + rn - 3, "/H/") == 0)
            rn -= 3;
        else if (rn >= 2 && strcmp(route + rn - 2, "/H") == 0)
            rn -= 2;
        else if (rn >= 1 && route[rn - 1] == '/')
            rn -= 1;
        text_put(t, route, rn);
        text_put(t, h, (size_t)(command + n - h));
    } else {
        const char *s = last_in(command, an, "/S");
        if (s == nullptr)
            return refuse_command("has no service part (/S) in its address", command, n);
        const char *host = origin->host != nullptr ? origin->host : "";
        if (host[0] != '/')
            text_puts(t, "/H/");
        text_puts(t, host);
        text_put(t, s, (size_t)(command + n - s));
    }
    if (t->over) {
        ab_rfcmsgset("SAPGUI connect string longer than %d characters", RFC_GUI_CONNECT_MAX);
        return 1;
    }
    return apply_route(t, route_buffer);
}

int rfcgui_connect_string(const char *command, const RFC_GUI_ORIGIN *origin, char *route_buffer,
                          char out[RFC_GUI_CONNECT_MAX + 1])
{
    GuiText t;
    t.n = 0;
    t.over = 0;
    t.s[0] = 0;
    int rc = build(command != nullptr ? command : "", origin, route_buffer, &t);
    if (rc == 0)
        memcpy(out, t.s, t.n + 1);
    else
        out[0] = 0;
    explicit_bzero(&t, sizeof t);
    return rc;
}

// The start address of a connection's SAPGUI: its partner host, or the IP
// address of a load-balanced connection's application server.
static void origin_of(RFC_CNTL *c, int module, RFC_GUI_ORIGIN *o, char *ip, size_t size)
{
    o->server = module && (c->stflags & RFC_ST_SERVER) != 0;
    o->route = abrfc_getenv("RFC_GUI_ROUTE");
    o->host = c->phost;
    RFC_IPADDR_FN addr = rfc_gui_ipaddr();
    if (module && !o->server && (c->convflags & RFC_CONV_LB) != 0 && c->channel == RFC_CHANNEL_EXT &&
        addr != nullptr) {
        addr(c, ip, size);
        o->host = ip;
    }
}

static char *thread_route(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    return g != nullptr ? g->guiroute : nullptr;
}

// ---- RFC_START_GUI ----

// The front end is told the connection's own code page, unless the
// environment names one already. setenv keeps its own copy.
static void set_codepage(const RFC_CNTL *c)
{
    char cp[5];
    bool digits = true;
    for (int i = 0; i < 4; i++)
        digits = digits && c->codepage[i] >= '0' && c->codepage[i] <= '9';
    // One that waits for the partner's ("*") is not known yet: the
    // process's own stands for it.
    if (digits)
        memcpy(cp, c->codepage, 4);
    else if (ab_sysinfo.codepage[0] != 0)
        memcpy(cp, ab_sysinfo.codepage, 4);
    else
        memcpy(cp, "1100", 4);
    cp[4] = 0;
    setenv("SAP_CODEPAGE", cp, 0);
}

// The front-end program the environment variable SAPGUI names; null (the
// system's own) when it names none.
static const char *front_end(void)
{
    const char *v = abrfc_getenv("SAPGUI");
    return v != nullptr && v[0] != 0 ? v : nullptr;
}

// What the module keeps while it serves one call; wiped afterwards.
struct StartGuiCall {
    char command[RFC_GUI_CONNECT_MAX + 1];
    char sysid[4];
    int32_t sysnr;
    char connect[RFC_GUI_CONNECT_MAX + 1];
    char message[RFC_GUI_MESSAGE_SIZE];
    char result[RFC_GUI_RESULT_SIZE];
    char ip[32];
};

static void read_command(StartGuiCall *d, RFC_PARAMETER importing[4])
{
    memset(d->command, ' ', RFC_GUI_CONNECT_MAX);
    d->command[RFC_GUI_CONNECT_MAX] = 0;
    memset(d->sysid, ' ', 3);
    d->sysid[3] = 0;
    d->sysnr = 0;
    importing[0] = {"STGUICMD", 8, RFCTYPE_CHAR, RFC_GUI_CONNECT_MAX, d->command};
    importing[1] = {"SYSID", 5, RFCTYPE_CHAR, 3, d->sysid};
    importing[2] = {"SYSNR", 5, RFCTYPE_INT, 4, &d->sysnr};
    importing[3] = {};
}

static void trim(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = 0;
}

// Not allowed: the call is read and answered, nothing starts.
static int refuse_start(RFC_CONN_HANDLE handle)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    ab_rfctrc("RFC_START_GUI refused: not enabled by the application\n");
    static const char refused[] = "SAPGUI start not allowed by this RFC server program";
    RFC_PARAMETER exporting[3] = {
        {"MESSAGE", 7, RFCTYPE_CHAR, sizeof refused - 1, (void *)refused},
        {"CONNECTSTRING", 13, RFCTYPE_CHAR, 0, (void *)""},
        {},
    };
    return RfcSendData(handle, exporting, nullptr);
}

int rfcsys_start_gui(RFC_CONN_HANDLE handle)
{
    if (!start_gui_allowed)
        return refuse_start(handle);
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFC_INVALID_HANDLE;
    auto *d = (StartGuiCall *)calloc(1, sizeof(StartGuiCall));
    if (d == nullptr) {
        ab_rfcmsgset("%s", "No memory for RFC_START_GUI");
        RfcAbort(handle, "No memory for RFC_START_GUI");
        return RFC_MEMORY_INSUFFICIENT;
    }
    RFC_PARAMETER importing[4];
    read_command(d, importing);
    int rc = quiet_get(handle, importing);
    if (rc != RFC_OK) {
        explicit_bzero(d, sizeof *d);
        free(d);
        return rc;
    }
    trim(d->sysid);
    c = ab_rfccntl(handle);
    RFC_GUI_ORIGIN origin;
    origin_of(c, 1, &origin, d->ip, sizeof d->ip);
    if (rfcgui_connect_string(d->command, &origin, thread_route(), d->connect) != 0) {
        snprintf(d->message, sizeof d->message, "%s", ab_rfcmsgget());
    } else {
        set_codepage(c);
        // The resulting connect string: the front end's data when it
        // reports some, else the one it was started with.
        if (strlen(d->connect) < sizeof d->result)
            memcpy(d->result, d->connect, strlen(d->connect) + 1);
        int started = RfcStartGui(front_end(), d->connect, d->sysid, (int)d->sysnr, d->message, d->result);
        if (started == 0)
            d->message[0] = 0;
        else if (d->message[0] == 0)
            snprintf(d->message, sizeof d->message, "%s", "CANNOT START SAPGUI");
    }
    rc = quiet_answer(handle, d->message, d->result);
    explicit_bzero(d, sizeof *d);
    free(d);
    return rc;
}

// ---- an application that starts the SAPGUI itself ----

static void program_error(RFC_LAST_ERROR_EX *error, const char *text)
{
    ab_rfcmsgset("%s", text);
    memset(error, 0, sizeof *error);
    error->group = RFC_ERROR_PROGRAM;
    snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_PROGRAM");
    snprintf(error->message, sizeof error->message, "%s", text);
}

// Receives the partner's answer to the version-3 set-up; a SAPGUI is
// attached once it came.
static int receive_attach(RFC_CONN_HANDLE handle)
{
    int rc;
    char *exception = nullptr;
    for (int steps = 0; (rc = RfcReceive(handle, nullptr, nullptr, &exception)) == RFC_INTERNAL_COM; steps++) {
        if (steps == RFC_INTERNAL_STEPS_MAX) {
            ab_rfcmsgset("RfcGuiReturn: %d internal steps of the partner and no answer", RFC_INTERNAL_STEPS_MAX);
            ab_rfcclose(handle);
            return RFC_FAILURE;
        }
    }
    RFC_CNTL *c = ab_rfccntl(handle);
    if (rc == RFC_OK && c != nullptr)
        c->exflags |= RFC_EX_GUI;
    return rc;
}

static RFC_RC prepare(RFC_CONN_HANDLE handle, int debug, int sapgui, const char *kept, StartGuiHidden *hidden,
                      char connect_string[RFC_GUI_CONNECT_MAX + 1], RFC_LAST_ERROR_EX *error)
{
    int rc = initRfcVersion3(handle, debug, sapgui, kept);
    if (rc == RFC_OK)
        return RFC_OK;
    if (rc != RFC_CALL) {
        RfcLastErrorEx(error);
        return (RFC_RC)rc;
    }
    ab_guiset_property(handle, debug, sapgui);
    char name[RFC_FUNCTION_NAME_MAX + 1] = "";
    rc = RfcGetName(handle, name);
    if (rc != RFC_OK) {
        RfcLastErrorEx(error);
        return (RFC_RC)rc;
    }
    if (strcmp(name, "RFC_START_GUI") != 0) {
        static const char only[] = "Only function 'RFC_START_GUI' available at this time";
        RfcAbort(handle, only);
        program_error(error, only);
        return RFC_FAILURE;
    }
    // Taken: whatever the partner calls next is served as before.
    show_start_gui(hidden);
    auto *d = (StartGuiCall *)calloc(1, sizeof(StartGuiCall));
    if (d == nullptr) {
        program_error(error, "No memory for RFC_START_GUI");
        RfcAbort(handle, "No memory for RFC_START_GUI");
        return RFC_MEMORY_INSUFFICIENT;
    }
    RFC_PARAMETER importing[4];
    read_command(d, importing);
    rc = quiet_get(handle, importing);
    if (rc != RFC_OK) {
        RfcLastErrorEx(error);
    } else {
        trim(d->sysid);
        memcpy(prepared_sysid, d->sysid, sizeof prepared_sysid);
        prepared_sysnr = (int)d->sysnr;
        RFC_CNTL *c = ab_rfccntl(handle);
        RFC_GUI_ORIGIN origin;
        origin_of(c, 0, &origin, d->ip, sizeof d->ip);
        if (rfcgui_connect_string(d->command, &origin, thread_route(), d->connect) == 0) {
            memcpy(connect_string, d->connect, strlen(d->connect) + 1);
        } else {
            // The partner learns why, and the connection goes on.
            char why[RFC_MSG_SIZE];
            snprintf(why, sizeof why, "%s", ab_rfcmsgget());
            rc = quiet_answer(handle, why, "");
            if (rc == RFC_OK)
                rc = receive_attach(handle);
            program_error(error, why);
            rc = RFC_FAILURE;
        }
    }
    explicit_bzero(d, sizeof *d);
    free(d);
    return (RFC_RC)rc;
}

RFC_RC RfcGuiPrepare(RFC_CONN_HANDLE handle, int reinstall, int debug, int sapgui, const char *remote_description,
                     char connect_string[RFC_GUI_CONNECT_MAX + 1], RFC_LAST_ERROR_EX *error)
{
    RFC_LAST_ERROR_EX local;
    if (error == nullptr)
        error = &local;
    if (ab_rfccntl(handle) == nullptr) {
        program_error(error, "Invalid RFC handle or connection already closed");
        return RFC_FAILURE;
    }
    if (reinstall == 1 && RfcGuiCheck(handle)) {
        program_error(error, "SAPGUI is already locally started");
        RfcClose(handle);
        return RFC_FAILURE;
    }
    memset(error, 0, sizeof *error);
    char none[RFC_GUI_CONNECT_MAX + 1];
    if (connect_string == nullptr)
        connect_string = none;
    connect_string[0] = 0;
    const char *kept = nullptr;
    StartGuiHidden hidden = {};
    if (reinstall != 0) {
        // Without a remote SAPGUI the partner's RFC_START_GUI comes to the
        // application.
        if (remote_description != nullptr && remote_description[0] != 0) {
            kept = remote_description;
        } else if (hide_start_gui(&hidden, handle) != RFC_OK) {
            RfcLastErrorEx(error);
            return RFC_FAILURE;
        }
    }
    RFC_RC rc = prepare(handle, debug, sapgui, kept, &hidden, connect_string, error);
    // Whatever the partner did, what served RFC_START_GUI on this
    // connection serves it again.
    show_start_gui(&hidden);
    return rc;
}

RFC_RC RfcGuiReturn(RFC_CONN_HANDLE handle, const char *message, const char *connect_string,
                    RFC_LAST_ERROR_EX *error)
{
    RFC_LAST_ERROR_EX local;
    if (error == nullptr)
        error = &local;
    memset(error, 0, sizeof *error);
    if (ab_rfccntl(handle) == nullptr) {
        program_error(error, "Invalid RFC handle or connection already closed");
        return RFC_INVALID_HANDLE;
    }
    int rc = quiet_answer(handle, message != nullptr ? message : "", connect_string != nullptr ? connect_string : "");
    if (rc == RFC_OK)
        rc = receive_attach(handle);
    if (rc != RFC_OK)
        RfcLastErrorEx(error);
    return (RFC_RC)rc;
}

void RfcGuiStart(const char *connect_string, char message[RFC_GUI_MESSAGE_SIZE], char *result)
{
    char own[RFC_GUI_MESSAGE_SIZE];
    char none[RFC_GUI_RESULT_SIZE] = "";
    if (message == nullptr)
        message = own;
    if (result == nullptr)
        result = none;
    int rc = RfcStartGui(front_end(), connect_string != nullptr ? connect_string : "", prepared_sysid,
                         prepared_sysnr, message, result);
    if (rc == 0)
        message[0] = 0;
    else if (message[0] == 0)
        snprintf(message, RFC_GUI_MESSAGE_SIZE, "%s", "CANNOT START SAPGUI");
}
