// Runtime-trace layer. The library has no runtime trace of its own, so the
// writers are empty and every switch reports "off"; what remains are thin
// I/O wrappers and the hex dump.
#include "rstr.h"

#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstring>

// Passes reads, writes and character output straight to the C library, prints hex dumps and cuts a
// module name out of an identification string. The R and U forms of a wrapper make the same call,
// so short counts and errors reach the caller as the library reports them. The trace writers
// ignore their arguments and the query functions return 0. The one piece of state is the static
// name buffer of ModulnameFromWhatstring.
ssize_t rstrwriteR(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
ssize_t rstrwriteU(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
ssize_t rstrreadR(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t rstrreadU(int fd, void* buf, size_t n) { return read(fd, buf, n); }
size_t rstrfreadR(void* buf, size_t size, size_t n, FILE* f) { return fread(buf, size, n, f); }
size_t rstrfreadU(void* buf, size_t size, size_t n, FILE* f) { return fread(buf, size, n, f); }
size_t rstrfwriteR(const void* buf, size_t size, size_t n, FILE* f) { return fwrite(buf, size, n, f); }
size_t rstrfwriteU(const void* buf, size_t size, size_t n, FILE* f) { return fwrite(buf, size, n, f); }

int rstrptc(FILE* f, int c) { return putc(c, f); }

int rstrpteol(FILE* f, int flush)
{
    // The result is that of putc alone, whether or not a flush follows.
    int r = putc('\n', f);
    if (flush)
        fflush(f);
    return r;
}

int rstrpts(FILE* f, const char* text) { return fputs(text, f); }

// Prints sixteen bytes per row, aligned to multiples of 16 of the offset. With offset 0x12 and n =
// 20, the first row skips two columns and holds 14 bytes; the second is labelled 00000020 and
// holds the other 6.
int rstrdump(FILE* f, const void* data, size_t n, const char* first, const char* next, unsigned long offset,
             int flags)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Sixteen characters and the terminator: tl starts at 0, grows in step with pos and is reset
    // with it, so it never passes 16.
    char text[17];
    size_t tl = 0;
    fputs(first, f);
    if (flags == RSTR_DUMP_OFFSET)
        fprintf(f, "%08lx", offset);
    size_t pos = offset % 16;
    for (size_t k = 0; k < pos; k++)
        fputs("   ", f);
    for (size_t i = 0; i < n; i++) {
        fprintf(f, " %02x", p[i]);
        text[tl++] = isprint(p[i]) ? char(p[i]) : '.';
        if (++pos == 16) {
            text[tl] = '\0';
            fprintf(f, " |%-16.16s|\n", text);
            pos = 0;
            tl = 0;
            // The next prefix is written only if bytes remain; otherwise a dump ending on a row
            // boundary would leave a started row behind.
            if (i + 1 < n) {
                fputs(next, f);
                if (flags == RSTR_DUMP_OFFSET)
                    fprintf(f, "%08lx", offset + i + 1);
            }
        }
    }
    // Fills up and closes a partial last row. A full one is closed already and left pos at 0,
    // while n == 0 still gets one row without bytes.
    if (pos != 0 || n == 0) {
        for (; pos < 16; pos++)
            fputs("   ", f);
        text[tl] = '\0';
        fprintf(f, " |%-16.16s|\n", text);
    }
    return 0;
}

char* rstr_setlocale(int category, const char* locale)
{
    char* set = setlocale(category, locale);
    // A null locale only queries and an empty one takes the name from the environment, so neither
    // can be compared with the result. Any other name must come back unchanged.
    if (locale && *locale && (!set || strcmp(set, locale) != 0)) {
        // The user trace writes nothing in this library; the report keeps
        // its place for a build that has one.
        rstrwusr("Locale was incorrectly set to: \"%.300s\".", set ? set : "");
        return nullptr;
    }
    return set;
}

unsigned rstr_sleep(unsigned seconds) { return sleep(seconds); }

// Reduces "$Id: abrudi.cpp $" to "abrudi" padded with blanks to eight characters. The result is
// either the static buffer, which the next call overwrites, or a pointer into the argument, so the
// caller must not free it.
const char* ModulnameFromWhatstring(const char* what)
{
    static char name[9];
    const char* p = what;
    if (strncmp(p, "@(#)", 4) == 0)
        p += 4;
    if (*p == ' ')
        p++;
    if (strncmp(p, "$Id:", 4) == 0)
        p += 4;
    if (*p == ' ')
        p++;
    if (const char* slash = strrchr(p, '/'))
        p = slash + 1;
    size_t len = strcspn(p, ". #\t");
    if (p[len] == '\0' || len > 7) {
        // No end mark, or a name too long for the field: the rest as it is.
        len = strlen(p);
        // For "abcdefgh.c" the name has 8 characters, so the caller gets "abcdefgh.c" itself,
        // unpadded and with its ending.
        if (len > 7)
            return p;
    }
    // The blanks go in first, so that a shorter name is already padded; with len at most 7, one
    // blank remains at the end.
    memset(name, ' ', 8);
    memcpy(name, p, len);
    name[8] = '\0';
    return name;
}

void rstrascsa(...) {}
void rstrmanage(...) {}
void rstrf_flush(...) {}
void rstrfn_flush_next(...) {}
void rstrclose(...) {}
void rstrwmem(...) {}
void rstrw2mem(...) {}
void rstrwusr(...) {}
void rstrw2usrR(...) {}
void rstrw2usrU(...) {}
void rstrwausrR(...) {}
void rstrwausrU(...) {}
void rstrw1db(...) {}
void rstrw2db(...) {}
void rstrw3db(...) {}
void rstrw4db(...) {}
void rstrw5db(...) {}
void rstrw6db(...) {}
void rstrw7db(...) {}
void rstrw8db(...) {}
void rstrwtbl(...) {}
void rstrw1th(...) {}
void rstrw2th(...) {}
void rstrw3th(...) {}
void rstrw4th(...) {}
void rstrw5th(...) {}
void rstrwefb__enter_function_block(...) {}
void rstrwlfb__leave_function_block(...) {}
void rstrwem_enter_module(...) {}
void rstrwlm_leave_module(...) {}
void rstrwef_enter_form(...) {}
void rstrwlf_leave_form(...) {}
void rstrwed_enter_dialog(...) {}
void rstrwld_leave_dialog(...) {}
void rstrwso_start_open(...) {}
void rstrwfo_finish_open(...) {}
void rstrwsc_start_close(...) {}
void rstrwfc_finish_close(...) {}
void rstrwsa_start_action(...) {}
void rstrwfa_finish_action(...) {}
void rstrwabend(...) {}
void rstrwaut(...) {}

int rstrcmem(...) { return 0; }
int rstrcusr(...) { return 0; }
int rstrcausr(...) { return 0; }
int rstrcdb(...) { return 0; }
int rstrctbl(...) { return 0; }
int rstrcth(...) { return 0; }
int rstrcmc(...) { return 0; }
int rstramc(...) { return 0; }
int rstrdmc(...) { return 0; }
int rstrcio(...) { return 0; }
int rstrcabend(...) { return 0; }
int rstrcaut(...) { return 0; }
