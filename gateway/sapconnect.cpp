// SAPconnect structures, their installation and dump, and the serving side
// of SX_OBJECT_RECEIVE.
#include "sapconnect.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes a received document from the RFC library to process() and sends the answer back. Each
// structure has a field table, and the CAbapType instance made from it holds the type handle that
// installation obtains. The constructor installs the structures and binds the object to its SAP
// connection, whose dispatch() then enters rfc_dispatch(). There sx_setup describes the buffers,
// the call's data is read, process() decides the outcome, and the tables are deleted on every
// path. Installation must come before sx_setup, which copies the type handles. The sizes asserted
// here equal the sums of the field lengths, so the records hold no padding.
static_assert(sizeof(SXRECINFI1) == 3205, "SXRECINFI1 is a 3205-byte record");
static_assert(sizeof(SXDOCCHGI1) == 180, "SXDOCCHGI1 is a 180-byte record");
static_assert(sizeof(SXSYSDATI1) == 10, "SXSYSDATI1 is a 10-byte record");
static_assert(sizeof(SXEXTRECI1) == 1541, "SXEXTRECI1 is a 1541-byte record");
static_assert(sizeof(SXPCKLSTI1) == 145, "SXPCKLSTI1 is a 145-byte record");
static_assert(sizeof(SXLISTI1) == 255, "SXLISTI1 is a 255-byte record");
static_assert(sizeof(SOLISTI1) == 255, "SOLISTI1 is a 255-byte record");
static_assert(sizeof(SOPARAI1) == 92, "SOPARAI1 is a 92-byte record");
static_assert(sizeof(SOPARBI1) == 285, "SOPARBI1 is a 285-byte record");

// Field tables in field order; offsets are filled in by the installation.
RFC_TYPE_ELEMENT Description_SXRECINFI1[9] = {
    { "Comm_id", RFCTYPE_CHAR, 964, 0, 0 },
    { "Sender", RFCTYPE_CHAR, 1215, 0, 0 },
    { "Adr_type", RFCTYPE_CHAR, 4, 0, 0 },
    { "Reply_to", RFCTYPE_CHAR, 964, 0, 0 },
    { "Send_date", RFCTYPE_DATE, 8, 0, 0 },
    { "Send_time", RFCTYPE_TIME, 6, 0, 0 },
    { "Creat_date", RFCTYPE_DATE, 8, 0, 0 },
    { "Creat_time", RFCTYPE_TIME, 6, 0, 0 },
    { "Snd_viname", RFCTYPE_CHAR, 30, 0, 0 },
};
// The lengths must add up to the asserted 180 bytes and the order must be that of the record,
// because log_structure finds each field by adding the lengths before it. A field added or resized
// here has to change in the struct as well.
RFC_TYPE_ELEMENT Description_SXDOCCHGI1[22] = {
    { "Obj_name", RFCTYPE_CHAR, 12, 0, 0 },
    { "Obj_descr", RFCTYPE_CHAR, 50, 0, 0 },
    { "Obj_langu", RFCTYPE_CHAR, 1, 0, 0 },
    { "Obj_sort", RFCTYPE_CHAR, 10, 0, 0 },
    { "Obj_expdat", RFCTYPE_DATE, 8, 0, 0 },
    { "Sensitivty", RFCTYPE_CHAR, 1, 0, 0 },
    { "Obj_prio", RFCTYPE_CHAR, 1, 0, 0 },
    { "No_change", RFCTYPE_CHAR, 1, 0, 0 },
    { "Priority", RFCTYPE_CHAR, 1, 0, 0 },
    { "Expiry_dat", RFCTYPE_DATE, 8, 0, 0 },
    { "Proc_type", RFCTYPE_CHAR, 1, 0, 0 },
    { "Proc_name", RFCTYPE_CHAR, 30, 0, 0 },
    { "Proc_syst", RFCTYPE_CHAR, 10, 0, 0 },
    { "Proc_clint", RFCTYPE_CHAR, 3, 0, 0 },
    { "Skip_scren", RFCTYPE_CHAR, 1, 0, 0 },
    { "To_do_out", RFCTYPE_CHAR, 1, 0, 0 },
    { "Free_del", RFCTYPE_CHAR, 1, 0, 0 },
    { "Doc_size", RFCTYPE_CHAR, 12, 0, 0 },
    { "Sta_time", RFCTYPE_TIME, 6, 0, 0 },
    { "Sta_date", RFCTYPE_DATE, 8, 0, 0 },
    { "End_time", RFCTYPE_TIME, 6, 0, 0 },
    { "End_date", RFCTYPE_DATE, 8, 0, 0 },
};
// Node fills bytes 0 to 5 and Version bytes 6 to 9, which gives the 10 bytes asserted above.
RFC_TYPE_ELEMENT Description_SXSYSDATI1[2] = {
    { "Node", RFCTYPE_CHAR, 6, 0, 0 },
    { "Version", RFCTYPE_CHAR, 4, 0, 0 },
};
RFC_TYPE_ELEMENT Description_SXEXTRECI1[33] = {
    { "Receiver", RFCTYPE_CHAR, 1215, 0, 0 },
    { "Adr_typ", RFCTYPE_CHAR, 4, 0, 0 },
    { "Copy_list", RFCTYPE_CHAR, 1, 0, 0 },
    { "Express", RFCTYPE_CHAR, 1, 0, 0 },
    { "Copy", RFCTYPE_CHAR, 1, 0, 0 },
    { "Blind_copy", RFCTYPE_CHAR, 1, 0, 0 },
    { "No_forward", RFCTYPE_CHAR, 1, 0, 0 },
    { "No_print", RFCTYPE_CHAR, 1, 0, 0 },
    { "To_answer", RFCTYPE_CHAR, 1, 0, 0 },
    { "To_do_expl", RFCTYPE_CHAR, 1, 0, 0 },
    { "To_do_grp", RFCTYPE_CHAR, 1, 0, 0 },
    { "Com_type", RFCTYPE_CHAR, 6, 0, 0 },
    { "Lfdnr", RFCTYPE_CHAR, 3, 0, 0 },
    { "Fax", RFCTYPE_CHAR, 30, 0, 0 },
    { "Country", RFCTYPE_CHAR, 3, 0, 0 },
    { "Spool_id", RFCTYPE_CHAR, 5, 0, 0 },
    { "Notif_del", RFCTYPE_CHAR, 1, 0, 0 },
    { "Notif_read", RFCTYPE_CHAR, 1, 0, 0 },
    { "Notif_ndel", RFCTYPE_CHAR, 1, 0, 0 },
    { "Sap_body", RFCTYPE_CHAR, 1, 0, 0 },
    { "Rec_date", RFCTYPE_DATE, 8, 0, 0 },
    { "Retrn_code", RFCTYPE_CHAR, 4, 0, 0 },
    { "Visname", RFCTYPE_CHAR, 30, 0, 0 },
    { "Proctime", RFCTYPE_TIME, 6, 0, 0 },
    { "Procdate", RFCTYPE_DATE, 8, 0, 0 },
    { "Tnef", RFCTYPE_CHAR, 1, 0, 0 },
    { "Mime", RFCTYPE_CHAR, 1, 0, 0 },
    { "Uuencode", RFCTYPE_CHAR, 1, 0, 0 },
    { "Code", RFCTYPE_CHAR, 3, 0, 0 },
    { "Msgv1", RFCTYPE_CHAR, 50, 0, 0 },
    { "Msgv2", RFCTYPE_CHAR, 50, 0, 0 },
    { "Msgv3", RFCTYPE_CHAR, 50, 0, 0 },
    { "Msgv4", RFCTYPE_CHAR, 50, 0, 0 },
};
// The row positions and counts are RFCTYPE_NUM, digits held as text: they have no terminator and
// must be converted before they are used as numbers.
RFC_TYPE_ELEMENT Description_SXPCKLSTI1[12] = {
    { "Transf_bin", RFCTYPE_CHAR, 1, 0, 0 },
    { "Head_start", RFCTYPE_NUM, 15, 0, 0 },
    { "Head_num", RFCTYPE_NUM, 15, 0, 0 },
    { "Body_start", RFCTYPE_NUM, 15, 0, 0 },
    { "Body_num", RFCTYPE_NUM, 15, 0, 0 },
    { "Doc_type", RFCTYPE_CHAR, 3, 0, 0 },
    { "Obj_name", RFCTYPE_CHAR, 12, 0, 0 },
    { "Obj_descr", RFCTYPE_CHAR, 50, 0, 0 },
    { "Obj_langu", RFCTYPE_CHAR, 1, 0, 0 },
    { "Doc_size", RFCTYPE_CHAR, 12, 0, 0 },
    { "Mess_type", RFCTYPE_CHAR, 4, 0, 0 },
    { "Iso_langu", RFCTYPE_CHAR, 2, 0, 0 },
};
// RFCTYPE_BYTE keeps the library from converting these rows between code pages, which would damage
// binary contents. The equally long SOLISTI1 row is RFCTYPE_CHAR and is converted as text.
RFC_TYPE_ELEMENT Description_SXLISTI1[1] = {
    { "Line", RFCTYPE_BYTE, 255, 0, 0 },
};
RFC_TYPE_ELEMENT Description_SOLISTI1[1] = {
    { "Line", RFCTYPE_CHAR, 255, 0, 0 },
};
RFC_TYPE_ELEMENT Description_SOPARAI1[4] = {
    { "Name", RFCTYPE_CHAR, 8, 0, 0 },
    { "Option", RFCTYPE_CHAR, 4, 0, 0 },
    { "Low", RFCTYPE_CHAR, 40, 0, 0 },
    { "High", RFCTYPE_CHAR, 40, 0, 0 },
};
RFC_TYPE_ELEMENT Description_SOPARBI1[2] = {
    { "Name", RFCTYPE_CHAR, 30, 0, 0 },
    { "Value", RFCTYPE_CHAR, 255, 0, 0 },
};

// The structure's name serves twice, as the string given to the RFC library and as the suffix of
// its field table, so the table must be called Description_ plus the type. The count is taken from
// the array, and the final 0 is the handle of a type not yet installed.
#define ABAP_TYPE(T) \
    template <> \
    CAbapType<T> CAbapType<T>::instance = { #T, Description_##T, \
        (unsigned) (sizeof(Description_##T) / sizeof(Description_##T[0])), 0 };
ABAP_TYPE(SXRECINFI1)
ABAP_TYPE(SXDOCCHGI1)
ABAP_TYPE(SXSYSDATI1)
ABAP_TYPE(SXEXTRECI1)
ABAP_TYPE(SXPCKLSTI1)
ABAP_TYPE(SXLISTI1)
ABAP_TYPE(SOLISTI1)
ABAP_TYPE(SOPARAI1)
ABAP_TYPE(SOPARBI1)
#undef ABAP_TYPE

template <class T>
static void install()
{
    // The instance is shared by the whole process, so a second SAPConnect object finds the handle
    // set and installs nothing again.
    CAbapType<T>& t = CAbapType<T>::instance;
    if (t.handle != 0)
        return;
    SAP::logger("Installing %s", t.name);
    RFC_RC rc = RfcInstallStructure(t.name, t.fields, t.count, &t.handle);
    SAP::logger(" - name \"%s\"", t.name);
    SAP::logger(" - field %p", (void*) t.fields);
    SAP::logger(" - fields %d", (int) t.count);
    SAP::logger(" - type %u", t.handle);
    SAP::logger(" returned %d", (int) rc);
    // Zero marks the type as not installed, so the next SAPConnect constructed tries it again.
    if (rc != RFC_OK)
        t.handle = 0;
}

void SAPConnect::installStructures()
{
    install<SXRECINFI1>();
    install<SXDOCCHGI1>();
    install<SXSYSDATI1>();
    install<SXEXTRECI1>();
    install<SXPCKLSTI1>();
    install<SXLISTI1>();
    install<SOLISTI1>();
    install<SOPARAI1>();
    install<SOPARBI1>();
}

// Only the pointers to name and buffer are stored, so both must outlive every RFC call that uses
// the parameter. The type is the installed handle, still 0 if installation has not run or has
// failed.
template <class T>
void RFCObject::setup_param(RFC_PARAMETER& p, char const* name, T* buffer)
{
    p.name = name;
    p.nlen = (unsigned) strlen(name);
    p.type = CAbapType<T>::instance.handle;
    p.leng = (unsigned) sizeof(T);
    p.addr = buffer;
}

// With `create` the caller gets an empty table of its own to fill. Without it ithandle is left as
// it was, which after the memset in sx_setup is null, the state in which a table is received.
// Either way deleteTables ends its life.
template <class T>
void RFCObject::setup_table(RFC_TABLE& t, char const* name, bool create)
{
    t.name = name;
    t.nlen = (unsigned) strlen(name);
    t.type = CAbapType<T>::instance.handle;
    t.leng = (unsigned) sizeof(T);
    t.itmode = RFC_ITMODE_BYREFERENCE;
    if (create)
        t.ithandle = ItCreate(CAbapType<T>::instance.name, (uint16_t) sizeof(T), 0);
}

// Offsets are summed from the field lengths instead of being read from the table, so a dump works
// even when installation failed. The fields have no terminator, hence the explicit length in the
// format; real_len gives at least 1, so a blank field prints as one blank.
template <class T>
void RFCObject::log_structure(FILE* out, T const* record, char const* prefix)
{
    CAbapType<T> const& t = CAbapType<T>::instance;
    fprintf(out, "STRUCTURE %s: %p\n", t.name, (void const*) record);
    char const* base = reinterpret_cast<char const*>(record);
    size_t off = 0;
    for (unsigned i = 0; i < t.count; i++) {
        int len = (int) t.fields[i].length;
        fprintf(out, "%s%s: %.*s\n", prefix, t.fields[i].name, real_len(base + off, len), base + off);
        off += (size_t) len;
    }
}

template <class T>
void RFCObject::log_table(FILE* out, RFC_TABLE const* table)
{
    fprintf(out, "TABLE %s: %p\n", table->name != nullptr ? table->name : "", (void const*) table);
    int n = (int) ItFill(table->ithandle);
    // Rows of another length than the structure cannot be shown field by
    // field without reading past them.
    bool fits = ItLeng(table->ithandle) >= sizeof(T);
    // ItGetLine counts rows from 1, while the dump numbers them from 0. If the rows are too short
    // for T, the loop stops at the first one and reports 0 rows got.
    for (int i = 1; i <= n; i++) {
        void const* line = ItGetLine(table->ithandle, (uint32_t) i);
        if (line == nullptr || !fits) {
            fprintf(out, " SHORT TABLE - expected %d rows, got %d\n", n, i - 1);
            break;
        }
        fprintf(out, " ROW %d - ", i - 1);
        log_structure(out, static_cast<T const*>(line), "   `-> ");
    }
}

// The template bodies are in this file, so other source files can link only to the types
// instantiated here. Using a further structure elsewhere needs its own line.
template void RFCObject::setup_param<SXRECINFI1>(RFC_PARAMETER&, char const*, SXRECINFI1*);
template void RFCObject::setup_param<SXDOCCHGI1>(RFC_PARAMETER&, char const*, SXDOCCHGI1*);
template void RFCObject::setup_param<SXSYSDATI1>(RFC_PARAMETER&, char const*, SXSYSDATI1*);
template void RFCObject::setup_table<SXEXTRECI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::setup_table<SXPCKLSTI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::setup_table<SXLISTI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::setup_table<SOLISTI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::setup_table<SOPARAI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::setup_table<SOPARBI1>(RFC_TABLE&, char const*, bool);
template void RFCObject::log_structure<SXRECINFI1>(FILE*, SXRECINFI1 const*, char const*);
template void RFCObject::log_structure<SXDOCCHGI1>(FILE*, SXDOCCHGI1 const*, char const*);
template void RFCObject::log_structure<SXSYSDATI1>(FILE*, SXSYSDATI1 const*, char const*);
template void RFCObject::log_structure<SXEXTRECI1>(FILE*, SXEXTRECI1 const*, char const*);
template void RFCObject::log_structure<SXPCKLSTI1>(FILE*, SXPCKLSTI1 const*, char const*);
template void RFCObject::log_table<SXEXTRECI1>(FILE*, RFC_TABLE const*);
template void RFCObject::log_table<SXPCKLSTI1>(FILE*, RFC_TABLE const*);

// Both lists are cleared first, so an entry not set below keeps a null name, the mark that ends an
// RFC parameter or table list. It also wipes table handles without freeing them: tables from an
// earlier use must go through deleteTables before this runs again.
void SAPConnect::sx_setup(sx_imports& imp, sx_tables& tab, SXRECINFI1* recv, SXDOCCHGI1* doc, SXSYSDATI1* sys,
                          bool create)
{
    memset(&imp, 0, sizeof imp);
    memset(&tab, 0, sizeof tab);
    setup_param(imp.p[RECEIVE_INFO], "RECEIVE_INFO", recv);
    setup_param(imp.p[DOCUMENT_DATA], "DOCUMENT_DATA", doc);
    setup_param(imp.p[SYSTEM_DATA], "SYSTEM_DATA", sys);
    setup_table<SXEXTRECI1>(tab.t[RECEIVERS], "RECEIVERS", create);
    setup_table<SXPCKLSTI1>(tab.t[PACKING_LIST], "PACKING_LIST", create);
    setup_table<SXLISTI1>(tab.t[CONTENTS_BIN], "CONTENTS_BIN", create);
    setup_table<SOLISTI1>(tab.t[CONTENTS_TXT], "CONTENTS_TXT", create);
    setup_table<SOLISTI1>(tab.t[OBJECT_HEADER], "OBJECT_HEADER", create);
    setup_table<SOPARAI1>(tab.t[OBJECT_PARA], "OBJECT_PARA", create);
    setup_table<SOPARBI1>(tab.t[OBJECT_PARB], "OBJECT_PARB", create);
}

// Goes by the handle and not by the name, so tables behind a shortened list are freed too. Handles
// are set to null, which makes a second call harmless.
void SAPConnect::deleteTables(sx_tables& tab)
{
    for (RFC_TABLE& t : tab.t) {
        if (t.ithandle != nullptr)
            ItDelete(t.ithandle);
        t.ithandle = nullptr;
    }
}

// The connection is not owned and must outlive this object, because the destructor still uses it.
SAPConnect::SAPConnect(SAP* s)
    : sap(s)
{
    memset(&imports, 0, sizeof imports);
    memset(&tables, 0, sizeof tables);
    installStructures();
    sap->bind("SX_OBJECT_RECEIVE", this);
}

// SAP::remove takes the entry out only while it still points to this object, so another object
// bound under the same name stays in place.
SAPConnect::~SAPConnect()
{
    sap->remove("SX_OBJECT_RECEIVE", this);
}

// The base class accepts nothing: unless a derived class overrides this, every call is answered
// with ERR_INTERNAL.
bool SAPConnect::process(sx_imports*, sx_tables*)
{
    return false;
}

// Returns 0 when the answer was sent, 1 when process succeeded but the answer could not be sent,
// and 2 when the call could not be read or process refused it. SAP::dispatch counts only 0 as
// success. The three records live on this stack frame and the tables are deleted before the
// return, so process must copy whatever it wants to keep.
int SAPConnect::rfc_dispatch()
{
    printf("Starting function SX_OBJECT_RECEIVE");
    sap->log_attributes(stdout);
    SXRECINFI1 recv;
    SXDOCCHGI1 doc;
    SXSYSDATI1 sys;
    // A parameter the call does not carry stays blank.
    memset(&recv, ' ', sizeof recv);
    memset(&doc, ' ', sizeof doc);
    memset(&sys, ' ', sizeof sys);
    sx_setup(imports, tables, &recv, &doc, &sys, false);
    RFC_RC rc = sap->receive(imports.p, tables.t);
    if (rc != RFC_OK) {
        // What did arrive is incomplete: nothing of it is written or faxed.
        deleteTables(tables);
        // If the handle is still valid, the caller is told by an exception and the connection is
        // kept. It is dropped, to be registered anew, only when the handle is invalid or the
        // exception cannot be delivered.
        RFC_RC valid = RfcIsValidHandle(sap->getHandle(), nullptr);
        if (valid == RFC_OK && sap->exception("ERR_INTERNAL") == RFC_OK)
            return 2;
        sap->drop("RfcGetData", rc);
        return 2;
    }
    bool ok = process(&imports, &tables);
    if (!ok) {
        rc = sap->exception("ERR_INTERNAL");
        deleteTables(tables);
        if (rc != RFC_OK)
            sap->drop("RfcRaise", rc);
        return 2;
    }
    // The answer carries only the RECEIVERS table, as process left it.
    imports.p[0].name = nullptr;
    // A null name in the second entry ends the list after the first table. The others keep their
    // handles and are freed by deleteTables below.
    tables.t[1].name = nullptr;
    rc = sap->send(imports.p, tables.t);
    deleteTables(tables);
    if (rc != RFC_OK) {
        // The caller is gone after its faxes were submitted; it learns
        // nothing of them, and a call it repeats is faxed again.
        SAP::logger("ERROR: the answer of SX_OBJECT_RECEIVE was not taken; its jobs stand submitted");
        sap->drop("RfcSendData", rc);
        return 1;
    }
    return 0;
}

// SAP::call clears the name of the first parameter once the request is out, so `imp` must be set
// up again before it serves another call. replyRc keeps the exact code for a caller that needs
// more than success or failure.
bool SAPConnect::reply(sx_imports* imp, sx_tables* tab)
{
    replyRc = sap->call("SX_OBJECT_STATUS_RECEIVE", imp->p, tab->t);
    return replyRc == RFC_OK;
}

// Writes `size` bytes from the table's rows, starting at row `firstLine` counted from 1, and
// returns 0 on success or 1 on failure. A size of 0 or less gives an empty file. After a failure
// the file is not removed and may hold part of the data.
int SAPConnect::save_file(char const* path, void* itab, int firstLine, int size)
{
    ItHandle table = static_cast<ItHandle>(itab);
    printf("SAPConnect::save_file('%s', '%p', %d, %d)\n", path, itab, firstLine, size);
    // Never through a link someone put in the spool directory.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    // The mode given to open applies only to a file it creates; this also narrows one that already
    // existed.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return 1;
    }
    long long len = (long long) ItLeng(table);
    // Rounds up to whole rows: 600 bytes in rows of 255 need (600 + 254) / 255 = 3. A row length
    // of 0 would divide by zero, so it counts as one row, which the loop then reports as missing.
    long long lines = size <= 0 ? 0 : len <= 0 ? 1 : ((long long) size + len - 1) / len;
    printf("Saving %d bytes (from %d lines) into %s\n", size, (int) lines, path);
    long long left = size;
    static size_t const chunk = 1 << 16;
    char* buf = static_cast<char*>(malloc(chunk));
    size_t fill = 0;
    int result = buf == nullptr ? 1 : 0;
    // write may take less than it is given or be interrupted by a signal, so it is repeated until
    // the buffer is out. The buffer counts as empty only after complete success.
    auto flush = [&]() {
        size_t done = 0;
        while (done < fill) {
            ssize_t n = write(fd, buf + done, fill - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        fill = 0;
        return true;
    };
    for (long long i = 0; result == 0 && i < lines; i++) {
        // Added as long long so that a large first row cannot overflow int, and checked before the
        // cast so that a zero or negative number does not wrap round to some other row.
        long long number = (long long) firstLine + i;
        char const* line = number >= 1 && number <= (long long) UINT32_MAX && len > 0
            ? static_cast<char const*>(ItGetLine(table, (uint32_t) number))
            : nullptr;
        if (line == nullptr) {
            printf("ItGetLine(itab, %d) returned NULL\n", (int) i);
            // What was there is written all the same; the result tells.
            flush();
            result = 1;
            break;
        }
        if (left < 1) {
            fprintf(stderr, " Something wrong with saving: %d left (%d, %d)\n", (int) left, (int) len, (int) lines);
            break;
        }
        // The last row is cut to what remains: of 600 bytes, two rows give 255 each and the third
        // gives 90.
        size_t n = (size_t) (left < len ? left : len);
        // Rows are gathered to save system calls. With 255-byte rows, 257 of them fill 65535
        // bytes, and the 258th forces a flush first.
        if (fill + n > chunk && !flush()) {
            result = 1;
            break;
        }
        memcpy(buf + fill, line, n);
        fill += n;
        left -= len;
    }
    if (result == 0 && !flush())
        result = 1;
    free(buf);
    // Some file systems report a write error only at close, so a failure here counts as a failed
    // save.
    if (close(fd) != 0)
        result = 1;
    return result;
}

// Fills the whole field without a terminator, as SAP structures expect: "US" in a field of 3
// becomes "US" and one blank, and a longer text is cut at the field's size.
void setField(char* field, size_t size, char const* text, size_t len)
{
    if (len > size)
        len = size;
    memcpy(field, text, len);
    memset(field + len, ' ', size - len);
}

void setField(char* field, size_t size, char const* text)
{
    setField(field, size, text, text != nullptr ? strlen(text) : 0);
}
