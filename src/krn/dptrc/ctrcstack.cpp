// C-stack trace.
#include "ctrcstack.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

// Writes a framed stack trace to the stream behind a trace handle. CTrcStack2 sets EntLev to 0 for
// the duration, so the frame lines pass the level check of a component handle, and puts the old
// value back at the end. LinStack then takes the raw return addresses and names them through
// dladdr, or failing that through a search of the symbol tables in the running program's ELF file.
// The file readers beneath that search check positions against the file size and report success as
// 1 and failure as 0. The title goes through stdio and the frames go around it, so the order of
// output hangs on the flush in LinStack.
void CTrcStack2(TRC_HDL hdl)
{
    DpLock();
    int saved = EntLev;
    EntLev = 0;
    DpTrcNoTi(hdl, "%s", "------------------ C-STACK ----------------------\n");
    FILE *s = CTrcFp(hdl);
    if (s != nullptr)
        LinStack(s);
    DpTrcNoTi(hdl, "%s", "-------------------------------------------------\n");
    EntLev = saved;
    DpUnlock();
}

void CTrcStack(TRC_HDL hdl) { CTrcStack2(hdl); }

void LinStack(FILE *stream)
{
    if (stream == nullptr)
        return;
    // Static storage keeps the 1024 pointers off the stack that is being traced. All calls share
    // this one array, so a second call overwrites the frames of the first.
    static void *frames[CTRC_STACK_DEPTH];
    int n = backtrace(frames, CTRC_STACK_DEPTH);
    // Text still held in the stdio buffer must reach the descriptor first, or it would appear
    // behind the frames that writev puts there directly.
    fflush(stream);
    int fd = fileno(stream);
    // The outermost entry is left out: 10 captured addresses give 9 lines, and 0 or 1 give none.
    for (int i = 0; i < n - 1; i++) {
        unsigned long addr = (unsigned long)frames[i];
        Dl_info info;
        memset(&info, 0, sizeof info);
        const char *file = nullptr;
        const char *sym = nullptr;
        unsigned long symAddr = 0;
        char name[256];
        // A hit in a loaded object gives the file name, but dli_sname may still be null when no
        // symbol matches. The line then consists of the file and the address alone.
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != 0) {
            file = info.dli_fname;
            sym = info.dli_sname;
            symAddr = (unsigned long)info.dli_saddr;
        } else {
            unsigned long best = 0;
            // GetFunctionName empties name before it searches, so the test of name[0] is valid
            // even when nothing is found. The start value 0 in best means that no candidate exists
            // yet.
            GetFunctionName(addr, &best, name, sizeof name);
            if (name[0] != 0) {
                sym = name;
                symAddr = best;
            }
        }
        char part[320];
        char tail[64];
        struct iovec iov[3];
        int cnt = 0;
        if (file != nullptr) {
            iov[cnt].iov_base = (void *)file;
            iov[cnt++].iov_len = strlen(file);
        }
        if (sym != nullptr) {
            // The distance is unsigned, so the smaller value is subtracted from the larger and the
            // sign printed separately. Address 0x1010 with symbol start 0x1000 gives +0x10.
            bool ahead = addr >= symAddr;
            snprintf(part, sizeof part, "(%s%s0x%lx)", sym, ahead ? "+" : "-",
                     ahead ? addr - symAddr : symAddr - addr);
            // The length comes from strlen and not from snprintf, whose result would be too large
            // for a symbol cut to fit part.
            iov[cnt].iov_base = part;
            iov[cnt++].iov_len = strlen(part);
        }
        snprintf(tail, sizeof tail, "[0x%lx]\n", addr);
        iov[cnt].iov_base = tail;
        iov[cnt++].iov_len = strlen(tail);
        ssize_t w = writev(fd, iov, cnt);
        (void)w;
    }
}

static long file_size(FILE *stream)
{
    struct stat st;
    if (fstat(fileno(stream), &st) != 0)
        return -1;
    return (long)st.st_size;
}

int ReadBytesAtPos(FILE *stream, void *area, unsigned long offset, size_t size)
{
    if (stream == nullptr || area == nullptr)
        return 0;
    long fs = file_size(stream);
    // Subtracting offset from the file size, after offset is known not to exceed it, avoids the
    // overflow that offset + size could have. With a file of 100 bytes, offset 90 and size 20, 20
    // is more than the 10 left and the read is refused.
    if (fs < 0 || offset > (unsigned long)fs || size > (unsigned long)fs - offset)
        return 0;
    if (fseek(stream, (long)offset, SEEK_SET) != 0)
        return 0;
    return fread(area, 1, size, stream) == size ? 1 : 0;
}

int ReadStringAtPos(FILE *stream, char *area, unsigned long offset, size_t size)
{
    if (stream == nullptr || area == nullptr || size == 0)
        return 0;
    long fs = file_size(stream);
    if (fs < 0 || offset >= (unsigned long)fs || fseek(stream, (long)offset, SEEK_SET) != 0)
        return 0;
    size_t n = 0;
    int c;
    // Stops at a zero byte, at the end of the file or after size - 1 characters, which leaves room
    // for the terminator. A name cut short by the limit still counts as success.
    while (n < size - 1 && (c = fgetc(stream)) != EOF && c != 0)
        area[n++] = (char)c;
    area[n] = 0;
    return ferror(stream) ? 0 : 1;
}

// Every offset and count taken from the file is checked against the file's
// size before it is used.
void GetFunctionNameFromFile(const char *path, unsigned long address, unsigned long *bestStart, char *area,
                             size_t size)
{
    if (area == nullptr || size == 0)
        return;
    // From here on an empty area tells the caller that no name was found, whichever way the
    // function ends.
    area[0] = 0;
    if (bestStart == nullptr || path == nullptr)
        return;
    FILE *f = fopen(path, "rbe");
    if (f == nullptr)
        return;
    Elf64_Ehdr eh;
    if (!ReadBytesAtPos(f, &eh, 0, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize < sizeof(Elf64_Shdr)) {
        fclose(f);
        return;
    }
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (eh.e_shoff > ~0UL - (unsigned long)i * eh.e_shentsize ||
            !ReadBytesAtPos(f, &sh, eh.e_shoff + (unsigned long)i * eh.e_shentsize, sizeof sh))
            break;
        // The entry size is a divisor further down, so a table that gives 0 is passed over here.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0)
            continue;
        Elf64_Shdr str;
        // sh_link is the index of the section that holds this table's names. Without a valid
        // string table no symbol could be named, so the search ends.
        if (sh.sh_link >= eh.e_shnum ||
            !ReadBytesAtPos(f, &str, eh.e_shoff + (unsigned long)sh.sh_link * eh.e_shentsize, sizeof str) ||
            str.sh_type != SHT_STRTAB)
            break;
        if (sh.sh_entsize < sizeof(Elf64_Sym))
            continue;
        unsigned long count = sh.sh_size / sh.sh_entsize;
        for (unsigned long k = 0; k < count; k++) {
            Elf64_Sym sym;
            if (!ReadBytesAtPos(f, &sym, sh.sh_offset + k * sh.sh_entsize, sizeof sym))
                break;
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC)
                continue;
            // Accepts addresses from the symbol's start up to and including start + size.
            if (sym.st_value > address || sym.st_value + sym.st_size < address)
                continue;
            // The highest start at or below the address wins. For 0x1050, a function at 0x1040
            // replaces one at 0x1000 if both ranges cover it. A nonzero value passed in by the
            // caller acts as a lower limit.
            if (*bestStart != 0 && sym.st_value <= *bestStart)
                continue;
            if (sym.st_name >= str.sh_size)
                continue;
            size_t room = size;
            // ReadStringAtPos reads one character less than the size it gets, hence the + 1. With
            // a table of 100 bytes, a name at 90 and an area of 256, room is 11 and at most 10
            // characters are read.
            if (str.sh_size - sym.st_name < room)
                room = (size_t)(str.sh_size - sym.st_name) + 1;
            if (ReadStringAtPos(f, area, str.sh_offset + sym.st_name, room))
                *bestStart = sym.st_value;
        }
    }
    fclose(f);
}

void GetFunctionName(unsigned long address, unsigned long *bestStart, char *area, size_t size)
{
    char path[64];
    // On Linux this link leads to the running executable, whatever the working directory or
    // argv[0] say.
    snprintf(path, sizeof path, "/proc/%d/exe", (int)getpid());
    GetFunctionNameFromFile(path, address, bestStart, area, size);
}
