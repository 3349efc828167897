// Fuzz target: Send::process, the serving side of SX_OBJECT_RECEIVE, on
// structures and tables made from the input, with its spool in a private
// directory and without a fax server (jobs fail there). Checks: nothing is
// written beside the spool, every spool entry is a directory of 0700
// holding files of 0600, and an accepted call leaves a result code in every
// receiver row.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "send.h"

namespace {

int quiet(char const*, ...)
{
    return 0;
}

class QuietSend : public Send {
public:
    using Send::Send;
    void vprintError(char const*, va_list) override {}
    void vprintWarning(char const*, va_list) override {}
    void vtraceServer(char const*, va_list) override {}
};

// Reads the input front to back; what runs out reads as blanks.
struct Input {
    uint8_t const* data;
    size_t size, pos = 0;
    void take(void* out, size_t n)
    {
        size_t have = pos < size ? size - pos : 0;
        size_t k = have < n ? have : n;
        memcpy(out, data + pos, k);
        memset(static_cast<char*>(out) + k, ' ', n - k);
        pos += k;
    }
    unsigned byte()
    {
        return pos < size ? data[pos++] : 0;
    }
};

void removeTree(std::string const& path)
{
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                removeTree(path + "/" + n);
        }
        closedir(d);
        rmdir(path.c_str());
    } else
        unlink(path.c_str());
}

// Every entry below data/: directories 0700, plain files 0600, no links.
void checkSpool(std::string const& path, int depth)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        abort();
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = path + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            abort();
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0 || (st.st_mode & 07777) != 0700)
                abort();
            checkSpool(p, depth + 1);
        } else if (!S_ISREG(st.st_mode) || depth != 1 || (st.st_mode & 07777) != 0600)
            abort();
    }
    closedir(d);
}

std::string base;
SAP* sap;
QuietSend* send;

void setUp()
{
    char tmpl[] = "/tmp/fuzzsendXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    base = tmpl;
    static std::string spool = base + "/data";
    Send::spoolDir = spool.c_str();
    mkdir((base + "/conf").c_str(), 0700);
    FILE* f = fopen((base + "/conf/kest.conf").c_str(), "w");
    fprintf(f, "host: 127.0.0.1\nport: 1\ntyperules: %s/conf/typerules\ndialrules: %s/conf/dialrules\n", tmpl, tmpl);
    fclose(f);
    f = fopen((base + "/conf/typerules").c_str(), "w");
    fputs("0\tstring\tERR\terror\trefused\n0\tbyte\tx\tps\n", f);
    fclose(f);
    f = fopen((base + "/conf/dialrules").c_str(), "w");
    fclose(f);
    static std::string conf = base + "/conf";
    Tarvex::confDir = conf.c_str();
    SAP::logger = quiet;
    // The dumps and the save progress go to standard output.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    sap = new SAP();
    send = new QuietSend(sap);
    atexit([] { removeTree(base); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (send == nullptr)
        setUp();
    removeTree(base + "/data");
    mkdir((base + "/data").c_str(), 0700);

    Input in{ data, size };
    SXRECINFI1 recv;
    SXDOCCHGI1 doc;
    SXSYSDATI1 sys;
    SAPConnect::sx_imports imp;
    SAPConnect::sx_tables tab;
    // The fields that name files first, short, so that the input reaches
    // the tables; the rest of the records stays blank.
    memset(&recv, ' ', sizeof recv);
    memset(&doc, ' ', sizeof doc);
    memset(&sys, ' ', sizeof sys);
    in.take(recv.Comm_id, 8);
    in.take(recv.Sender, 8);
    in.take(recv.Snd_viname, 8);
    SAPConnect::sx_setup(imp, tab, &recv, &doc, &sys, true);
    static unsigned const maxRows[7] = { 4, 4, 16, 16, 2, 2, 2 };
    for (int t = 0; t < 7; t++) {
        unsigned n = in.byte() % (maxRows[t] + 1);
        for (unsigned i = 0; i < n; i++) {
            void* row = ItAppLine(tab.t[t].ithandle);
            if (row == nullptr)
                abort();
            if (t == SAPConnect::PACKING_LIST) {
                // Short numbers, so that documents stay within the table.
                SXPCKLSTI1* p = static_cast<SXPCKLSTI1*>(row);
                memset(p, ' ', sizeof *p);
                in.take(p->Transf_bin, 1);
                in.take(p->Body_start + 12, 3);
                in.take(p->Doc_type, 3);
                in.take(p->Doc_size + 8, 4);
            } else if (t == SAPConnect::RECEIVERS) {
                SXEXTRECI1* r = static_cast<SXEXTRECI1*>(row);
                memset(r, ' ', sizeof *r);
                in.take(r->Receiver, 12);
            } else
                in.take(row, tab.t[t].leng);
        }
    }
    bool ok = send->process(&imp, &tab);

    if (ok) {
        ItHandle r = tab.t[SAPConnect::RECEIVERS].ithandle;
        for (uint32_t i = 1; i <= ItFill(r); i++) {
            SXEXTRECI1 const* row = static_cast<SXEXTRECI1 const*>(ItGetLine(r, i));
            if (memcmp(row->Code, "711", 3) != 0 && memcmp(row->Code, "752", 3) != 0)
                abort();
        }
    }
    SAPConnect::deleteTables(tab);
    // Nothing but the spool and the configuration in the directory.
    DIR* d = opendir(base.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "data" && n != "conf")
            abort();
    }
    closedir(d);
    checkSpool(base + "/data", 0);
    return 0;
}
