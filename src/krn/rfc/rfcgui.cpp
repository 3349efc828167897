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

#include "abrfclog.h"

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

// ---- the child-exit signal ----

struct GuiSignals {
    struct sigaction action;
    sigset_t mask;
};

// Gives the child-exit signal the default disposition, so that an ignoring
// one cannot throw the front end's exit status away, and blocks it, so
// that no handler reaps the front end first and none misses a signal of
// another child meanwhile.
static void signals_enter(GuiSignals *s)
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

// The disposition first, then the mask: a signal held back meanwhile goes
// to the application's handler, or is dropped when it ignores the signal.
static void signals_leave(const GuiSignals *s)
{
    sigaction(SIGCHLD, &s->action, nullptr);
    sigprocmask(SIG_SETMASK, &s->mask, nullptr);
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

static void add_piece(GuiCommand *c, const char *s, size_t n)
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
    // The shown text masks each word by itself: a route password ends at
    // the word's end as well as at the next '/'.
    char word[RFC_GUI_CMDLINE_MAX + 1];
    char masked[RFC_GUI_CMDLINE_MAX + 1];
    size_t k = n < sizeof word - 1 ? n : sizeof word - 1;
    memcpy(word, s, k);
    word[k] = 0;
    rfc_maskroute(word, masked, sizeof masked);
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
        add_text(c, program);
    } else {
        snprintf(piece, sizeof piece, "/usr/sap/%s/SYS/exe/run/sapgui", sysname);
        add_text(c, piece);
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

static int start_and_read(GuiCommand *cmd, const GuiSignals *sig, char *message, char *result)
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
    GuiSignals sig;
    signals_enter(&sig);
    int rc = start_and_read(&cmd, &sig, message, result);
    signals_leave(&sig);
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
