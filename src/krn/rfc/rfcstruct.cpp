// Structure installation and the C header generator.
//
// The generator writes C source from what a partner reports, so nothing the
// partner sends reaches the file as it is unless it was checked first: a
// field appears under its C identifier (letters, digits and '_' only), the
// element table names it in a string literal only when every character is
// one that cannot end the literal, start an escape or a trigraph, or close
// a comment, and a type letter is shown only when it is a letter or a digit.
// Numbers are bounded before they count filler bytes or rows.
#include "rfcstruct.h"

#include <cstring>
#include <ctime>

#include "abrfcio.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "abxtyp.h"
#include "rfc0.h"
#include "rfccall.h"
#include "rfcrot.h"
#include "abrfcerr.h"
#include "rfctrace.h"
#include "rfctypes.h"
#include "rstg.h"

static const char MODULE[] = "rfcstruct";

// ---- installing structures ----

static RFC_RC install(const char *api, const char *name, RFC_TYPE_ELEMENT *elements, unsigned count,
                      RFC_TYPE_HANDLE *handle, int given_offsets)
{
    if (!rfcisinit())
        RfcInit();
    int trace = ab_RfcIsTrace(0);
    if (trace)
        TRfcInstallStructureEntry(name, elements, count, given_offsets);
    for (unsigned i = 0; elements != nullptr && i < count; i++) {
        unsigned want = rfcTypeFixedLength(elements[i].type);
        if (want == 0 || elements[i].length == want)
            continue;
        ab_rfctrc("\n >Invalid entry in structure detected. Parameter length mismatch.\n");
        if (elements[i].name != nullptr)
            ab_rfctrc("  entry.name =%s\n", elements[i].name);
        else
            ab_rfctrc("  entry.name =NULL\n");
        ab_rfctrc("   entry.length = %d expected %d\n\n", (int)elements[i].length, (int)want);
        ab_rfctrc("*> Invalid RFC_TYPE_ELEMENT parameter <\n");
        return RFC_INVALID_PARAMETER;
    }
    if ((elements == nullptr && count > 0) || handle == nullptr) {
        ab_rfctrc("*> Invalid RFC_TYPE_ELEMENT parameter <\n");
        return RFC_INVALID_PARAMETER;
    }
    RudiId id;
    int rc = ab_TypeInstallStructureForRFC(elements, count, &id, given_offsets);
    if (rc < 0) {
        ab_rfctrc("*> %s : no memory\n", api);
        return RFC_MEMORY_INSUFFICIENT;
    }
    if (rc != 0) {
        // An offset below the field before it, or a structure beyond the
        // 65535 bytes a type can describe.
        ab_rfctrc("*> %s : Wrong parameters\n", api);
        return RFC_INVALID_PARAMETER;
    }
    if (!given_offsets) {
        // The caller learns where each field went; a known structure's
        // record is freed by the lookup below, so copy first.
        const RFC_RTYPE *t = rfc_rtype(id);
        const RFC_RTYPE_ELEM *e = rtype_elems(const_cast<RFC_RTYPE *>(t));
        for (unsigned i = 0; i < count; i++)
            elements[i].offset = e[i].offset;
    }
    int isnew = 0;
    *handle = RudiToTypeHandle(id, &isnew);
    if (trace)
        TRfcInstallStructureExit(name, *handle, isnew);
    return RFC_OK;
}

RFC_RC RfcInstallStructure(const char *name, RFC_TYPE_ELEMENT *elements, unsigned count, RFC_TYPE_HANDLE *handle)
{
    return install("RfcInstallStructure", name, elements, count, handle, 0);
}

RFC_RC RfcInstallStructure2(const char *name, RFC_TYPE_ELEMENT *elements, unsigned count, RFC_TYPE_HANDLE *handle)
{
    return install("RfcInstallStructure2", name, elements, count, handle, 1);
}

int rfcInstallFieldRows(RFC_TYPE_HANDLE *fields, RFC_TYPE_HANDLE *fld3x)
{
    static const RFC_TYPE_ELEMENT wide[] = {
        {"TABNAME", RFCTYPE_CHAR, 30, 0, 0}, {"FIELDNAME", RFCTYPE_CHAR, 30, 0, 0}, {"POSITION", RFCTYPE_INT, 4, 0, 0},
        {"OFFSET", RFCTYPE_INT, 4, 0, 0},    {"INTLENGTH", RFCTYPE_INT, 4, 0, 0},   {"DECIMALS", RFCTYPE_INT, 4, 0, 0},
        {"EXID", RFCTYPE_CHAR, 1, 0, 0},
    };
    static const RFC_TYPE_ELEMENT narrow[] = {
        {"TABNAME", RFCTYPE_CHAR, 10, 0, 0}, {"FIELDNAME", RFCTYPE_CHAR, 10, 0, 0}, {"POSITION", RFCTYPE_INT, 4, 0, 0},
        {"OFFSET", RFCTYPE_INT, 4, 0, 0},    {"INTLENGTH", RFCTYPE_INT, 4, 0, 0},   {"DECIMALS", RFCTYPE_INT, 4, 0, 0},
        {"EXID", RFCTYPE_CHAR, 1, 0, 0},
    };
    const RFC_TYPE_ELEMENT *lists[2] = {wide, narrow};
    RFC_TYPE_HANDLE *out[2] = {fields, fld3x};
    for (int k = 0; k < 2; k++) {
        RudiId id;
        if (ab_TypeInstallStructureForRFC(lists[k], 7, &id, 0) != 0)
            return RFC_MEMORY_INSUFFICIENT;
        *out[k] = RudiToTypeHandle(id, nullptr);
    }
    return RFC_OK;
}

// ---- names ----

static bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// A character a dictionary name may have where it is written into C source
// as it is: in a comment, a string literal or an "#error" line it can
// neither end them ("*/", '"'), nor open a literal that is not closed ('"',
// '\''), nor escape (backslash), nor make a trigraph ("??/" is a backslash
// to a C compiler that reads trigraphs).
static bool name_char(unsigned char c)
{
    return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '\\' && c != '?' && c != '*';
}

int RfcNormalizeTabOrFldName(const char *name, unsigned length, char *out, int size)
{
    if (out == nullptr || size <= 0)
        return 0;
    memset(out, 0, (size_t)size);
    if (name == nullptr)
        return 0;
    size_t n = strnlen(name, length);
    size_t i = 0;
    while (i < n && name[i] == ' ')
        i++;
    if (i == n)
        return 0;
    size_t pos = 0, room = (size_t)size - 1;
    auto put = [&](const char *piece, size_t len) {
        if (pos + len > room)
            return false;
        memcpy(out + pos, piece, len);
        pos += len;
        return true;
    };
    if (is_digit((unsigned char)name[i])) {
        if (!put("DG_", 3))
            return (int)pos;
        i++;
    }
    for (; i < n && name[i] != ' '; i++) {
        unsigned char c = (unsigned char)name[i];
        if (is_letter(c) || is_digit(c) || c == '_') {
            if (!put(&name[i], 1))
                break;
            continue;
        }
        char code = c == '#' ? 'N' : c == '$' ? 'D' : c == '%' ? 'P' : c == '/' ? 'S' : 'X';
        char piece[3];
        size_t len = 0;
        if (pos != 0)
            piece[len++] = '_';
        piece[len++] = code;
        piece[len++] = '_';
        if (!put(piece, len))
            break;
    }
    return (int)pos;
}

int rfcStructName(const char *name, char upper[31])
{
    memset(upper, 0, 31);
    if (name == nullptr)
        return 0;
    size_t n = strnlen(name, 31);
    if (n == 0 || n > 30)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        if (!name_char(c))
            return 0;
        upper[i] = (char)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return 1;
}

// The dictionary name of a row's field: blanks before it skipped, cut at
// the next blank or zero byte. False when it is empty or has a character
// that may not stand in C source as it is.
static bool field_name(const char (&field)[30], char out[31])
{
    memset(out, 0, 31);
    size_t i = 0;
    while (i < sizeof field && field[i] == ' ')
        i++;
    size_t n = 0;
    for (; i < sizeof field && field[i] != ' ' && field[i] != 0; i++) {
        if (!name_char((unsigned char)field[i]))
            return false;
        out[n++] = field[i];
    }
    return n > 0;
}

// ---- the generator ----

namespace {

// How a field of an ABAP type is held in C. Sizes and alignments are the
// compiler's, so that the generated structure is laid out as the checks
// here assume.
struct CType {
    const char *name;
    bool array;       // a character array of `length / unit` elements
    unsigned unit;    // bytes of one element
    unsigned fixed;   // bytes every field of the type has; 0 any
    unsigned align;
};

CType ctype_of(unsigned abap)
{
    static const struct {
        const char *name;
        unsigned size, align;
    } ctypes[] = {
        {"char", sizeof(char), alignof(char)},
        {"unsigned char", sizeof(unsigned char), alignof(unsigned char)},
        {"short", sizeof(short), alignof(short)},
        {"unsigned short", sizeof(unsigned short), alignof(unsigned short)},
        {"int", sizeof(int), alignof(int)},
        {"double", sizeof(double), alignof(double)},
        {"void *", sizeof(void *), alignof(void *)},
    };
    const AB_DDICTB &t = abddictb[abap];
    const AB_DDIC_TTAB *d = t.ttab_off >= 0 && t.ttab_off < ddic_tentr ? &ddic_ttab[t.ttab_off] : nullptr;
    // "void" (a nested structure) has no size: every field of it is refused.
    CType c = {"void", false, 0, 0, 1};
    if (d == nullptr || d->ctype == nullptr)
        return c;
    for (const auto &ct : ctypes)
        if (strcmp(ct.name, d->ctype) == 0) {
            c.name = ct.name;
            c.array = d->chararray != 0;
            c.unit = ct.size;
            c.fixed = c.array ? (unsigned)(d->size > 0 ? d->size : 0) : ct.size;
            c.align = ct.align;
        }
    return c;
}

// One field of the structure being written.
struct StructField {
    char ddic[31];       // the dictionary name
    char ident[128];     // its C identifier
    unsigned rfctype;
    unsigned length;
    unsigned decimals;
    unsigned gap;        // filler bytes in front of it
    int padding;         // number of the padding entry in front of it, -1 none
};

struct StructWork {
    unsigned count;
    unsigned position;   // end of the last field
    unsigned maxalign;
    unsigned fillers;
    unsigned paddings;
    StructField field[RFC_STRUCT_MAX_FIELDS];
};

StructWork *work_new()
{
    auto *w = (StructWork *)ab_resize(nullptr, 0, 0, MODULE, sizeof(StructWork), 0);
    if (w != nullptr)
        memset(w, 0, sizeof *w);
    return w;
}

void work_free(StructWork *w)
{
    if (w != nullptr)
        ab_storfree(w, RSTG_FREE_ONE);
}

int field_error(FILE *f, const char *what, const char *ident)
{
    fprintf(stderr, "%s error at field %s.\n", what, ident);
    fprintf(f, "#error Field %s\n", ident);
    return 1;
}

int write_header(FILE *f, const char *name, ItHandle rows, StructWork *w)
{
    char sid[128];
    RfcNormalizeTabOrFldName(name, (unsigned)strlen(name), sid, sizeof sid);
    uint32_t n = ItFill(rows);
    if (n > RFC_STRUCT_MAX_FIELDS) {
        fprintf(f, "#error Table %s has %lu fields, more than %d.\n", name, (unsigned long)n,
                (int)RFC_STRUCT_MAX_FIELDS);
        return 1;
    }
    if (n == 0 || ItLeng(rows) != sizeof(RFC_FIELDS_ROW)) {
        fprintf(f, "#error Cannot load table %s from backend.\n", name);
        return 1;
    }

    fprintf(f, "/*%c%c%c%c%s  %c%c%c SAP %c%c%c */\n", '@', '(', '#', ')', sid, '%', 'I', '%', '%', 'E', '%');
    fprintf(f, "/*\n *   %s\n *\n *\n", name);
    // The local time as ctime gives it: 24 characters and a line end.
    char when[64] = {};
    time_t now = time(nullptr);
    if (ctime_r(&now, when) == nullptr || strlen(when) != 25 || when[24] != '\n')
        snprintf(when, sizeof when, "%24s\n", "");
    fprintf(f, " * File generated from SAP Data Dictionary\n * %s *\n */ \n\n", when);
    fprintf(f, "#ifndef %s_H\n#define %s_H\n\n", sid, sid);
    fprintf(f, "typedef struct %s\n{\n", sid);

    w->count = 0;
    w->position = 0;
    w->maxalign = 1;
    w->fillers = 0;
    w->paddings = 0;
    for (uint32_t i = 0; i < n; i++) {
        RFC_FIELDS_ROW r;
        const void *line = ItGetLine(rows, i + 1);
        if (line == nullptr) {
            fprintf(f, "#error Cannot load table %s from backend.\n", name);
            return 1;
        }
        memcpy(&r, line, sizeof r);
        StructField &fd = w->field[i];
        memset(&fd, 0, sizeof fd);
        fd.padding = -1;
        if (!field_name(r.fieldname, fd.ddic)) {
            fprintf(f, "#error Field %lu has no name that C source can carry.\n", (unsigned long)i + 1);
            return 1;
        }
        RfcNormalizeTabOrFldName(fd.ddic, (unsigned)strlen(fd.ddic), fd.ident, sizeof fd.ident);

        int abap = -1;
        for (int k = 0; k < abap_tentr && abap < 0; k++)
            if (abddictb[k].letter == r.exid)
                abap = k;
        if (abap < 0) {
            unsigned char shown = (unsigned char)r.exid;
            fprintf(f, "\n#error type %c unknown.\n", is_letter(shown) || is_digit(shown) ? shown : '?');
            abap = 0;
        }
        // 65535 bytes are the most a type describes; larger numbers would
        // only make the file grow by a filler line per byte.
        if (r.offset < 0 || r.intlength < 0 || r.decimals < 0 || r.offset > 0xFFFF || r.intlength > 0xFFFF ||
            r.decimals > 0xFFFF || r.offset + r.intlength > 0xFFFF)
            return field_error(f, "Range", fd.ident);
        unsigned offset = (unsigned)r.offset, length = (unsigned)r.intlength;
        CType ct = ctype_of((unsigned)abap);
        fd.rfctype = AbapToRfcType((unsigned)abap);
        // The element table installs with offsets that the type builder
        // computes from its own alignments; a field must sit where both it
        // and the compiler put it.
        unsigned balign = rfcTypeAlign(fd.rfctype);
        if (offset < w->position)
            return field_error(f, "Position", fd.ident);
        if (offset % ct.align != 0 || offset % balign != 0)
            return field_error(f, "Alignment", fd.ident);
        if (offset > w->position) {
            fd.gap = offset - w->position;
            if (allignOffset(w->position, balign) == offset) {
                fputs("/* Filler[s] for compiler independant alligment of fields: */\n", f);
            } else {
                fputs("/* Filler[s] on substructure boundaries\n * for correct substructure allignment:\n */\n", f);
                fd.padding = (int)w->paddings++;
            }
            for (unsigned k = 0; k < fd.gap; k++)
                fprintf(f, "\tchar __fill_%d;\t/* filler */\n", (int)w->fillers++);
        }
        if (length == 0 || ct.unit == 0 || (ct.fixed != 0 && length != ct.fixed) || length % ct.unit != 0)
            return field_error(f, "Size", fd.ident);
        if (ct.array)
            fprintf(f, "\t%s\t%s [%u];\n", ct.name, fd.ident, length / ct.unit);
        else
            fprintf(f, "\t%s\t%s;\n", ct.name, fd.ident);
        const char *tname;
        rfcType2Str(fd.rfctype, &tname);
        fprintf(f, "#define %s_%s_LN  %u\n", sid, fd.ident, length);
        fprintf(f, "#define %s_%s_TYP %s\n\n", sid, fd.ident, tname);
        fd.length = length;
        fd.decimals = (unsigned)r.decimals;
        w->position = offset + length;
        if (ct.align > w->maxalign)
            w->maxalign = ct.align;
        w->count++;
    }

    if (w->position % w->maxalign != 0) {
        unsigned missing = allignOffset(w->position, w->maxalign) - w->position;
        fputs("/* Filler for compiler independant alligment of arrays from this stucture: */\n", f);
        fprintf(f, "\tchar __fill_%d[%d];\t/* filler */\n", (int)w->fillers, (int)missing);
        w->fillers += missing;
    }
    fprintf(f, "}\n%s;\n", sid);
    if (w->maxalign > 1)
        fprintf(f, "\n/* Warning : Structure may need %d-byte alignment. */\n", (int)w->maxalign);
    if (w->fillers > 0)
        fprintf(f, "\n/* Warning : %d filler bytes inserted. */\n", (int)w->fillers);
    if (w->paddings > 0)
        fprintf(f,
                "\n/* Warning : %d padding field[s] must be inserted for RfcInstallStucture\n"
                " *           as done in the RFC_TYPE_ELEMENT table below.\n */\n",
                (int)w->paddings);

    char desc[160];
    snprintf(desc, sizeof desc, "Description_%s", sid);
    fprintf(f, "\n#define %s_LN \tsizeof( %s )\n", sid, sid);
    // Declarations for C++ programs with a type class per structure: the
    // structure's id, its type instance and the table of its lines.
    fprintf(f, "\n#ifdef RFC_DEFINE_TYPE\n#ifdef __cplusplus\n");
    fprintf(f, "extern const unsigned char DDICID_%s[16];\n", sid);
    fprintf(f, "extern CAbapType< %s > %s_Type;\n", sid, sid);
    fprintf(f, "typedef CAbapTable< %s > %s_Table;\n", sid, sid);
    fprintf(f, "#endif  /* __cplusplus */\n#endif  /* RFC_DEFINE_TYPE */\n");
    fprintf(f, "\n#endif  /* %s_H */\n", sid);

    fprintf(f, "\n#ifdef RFC_DEFINE_STRUCTURE\n");
    fprintf(f, "static RFC_TYPE_ELEMENT %s[] =\n{", desc);
    char sep = ' ';
    for (unsigned i = 0; i < w->count; i++) {
        const StructField &fd = w->field[i];
        if (fd.padding >= 0) {
            fprintf(f, "%c\n    { \"%%_PADDING_%d_%%\", RFCTYPE_PADDING, %d, 0 }", sep, fd.padding, (int)fd.gap);
            sep = ',';
        }
        fprintf(f, "%c\n    { \"%s\", %s_%s_TYP, %s_%s_LN, %d }", sep, fd.ddic, sid, fd.ident, sid, fd.ident,
                (int)fd.decimals);
        sep = ',';
    }
    fprintf(f, "\n};\n");
    fprintf(f, "#define ENTRIES_OF_%s (sizeof(%s)/sizeof((%s)[0]))\n\n", sid, desc, desc);
    fprintf(f, "/*\n * install structure in RFC program by\n *\n * #define RFC_DEFINE_STRUCTURE\n * #include \"%s.h\"\n *\n",
            sid);
    fprintf(f,
            " * RFC_RC rc = RfcInstallStructure( \"%s\",\n *                                  %s,\n"
            " *                                  ENTRIES_OF_%s,\n *                                  &typeHandle );\n"
            " */\n",
            name, desc, sid);
    fprintf(f, "\n#endif  /* RFC_DEFINE_STRUCTURE */\n\n");

    // The definitions behind the C++ declarations, for the one source file
    // that defines both the types and the element tables.
    unsigned char id[16];
    SapUUIDCreate(id);
    char text[ROT_ID_TEXT];
    SapUUIDPrint(id, text);
    fprintf(f, "#if defined(RFC_DEFINE_TYPE) && defined(RFC_DEFINE_STRUCTURE) && defined(__cplusplus)\n");
    fprintf(f, "/* %s */\nconst unsigned char DDICID_%s[16] =\n    {", text, sid);
    for (int k = 0; k < 16; k++)
        fprintf(f, "%s0x%02X", k == 0 ? " " : ", ", id[k]);
    fprintf(f, " };\n");
    fprintf(f, "CAbapType< %s > %s_Type( \"%s\", %s, ENTRIES_OF_%s, DDICID_%s );\n", sid, sid, name, desc, sid, sid);
    fprintf(f, "#endif\n");
    return 0;
}

// The partner's rows of the structure into `fields` (80-byte rows): rows
// of older partners, which name fields in 10 characters, are widened.
int load_definition(RFC_CONN_HANDLE handle, const char *name, ItHandle fields)
{
    RFC_TYPE_HANDLE wide, narrow;
    if (rfcInstallFieldRows(&wide, &narrow) != 0)
        return 1;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return 1;
    // A partner that has not said its release yet is taken as a current one.
    bool old = is_digit((unsigned char)c->prel[0]) && c->prel[0] < '4';
    int32_t tablength = 0;
    RFC_PARAMETER exporting[] = {{"TABNAME", 7, RFCTYPE_CHAR, (unsigned)strlen(name), const_cast<char *>(name)}, {}};
    RFC_PARAMETER importing[] = {{"TABLENGTH", 9, RFCTYPE_INT, 4, &tablength}, {}};
    ItHandle rows = old ? ItCreate("Fields", sizeof(RFC_FLD3X_ROW), 0) : fields;
    if (rows == nullptr)
        return 1;
    RFC_TABLE tables[] = {{"FIELDS", 6, old ? narrow : wide,
                           old ? (unsigned)sizeof(RFC_FLD3X_ROW) : (unsigned)sizeof(RFC_FIELDS_ROW), rows,
                           RFC_ITMODE_BYREFERENCE, 0},
                          {}};
    // The partner may call back (RFC_PING and the like) before it answers:
    // the data calls serve that in between.
    char *exception = nullptr;
    int rc = RfcCallReceive(handle, "RFC_GET_STRUCTURE_DEFINITION", exporting, importing, tables, &exception) ==
                     RFC_OK
                 ? 0
                 : 1;
    if (rc == 0 && old) {
        for (uint32_t i = 1; i <= ItFill(rows) && rc == 0; i++) {
            const void *line = ItGetLine(rows, i);
            void *wideline = line != nullptr ? ItAppLine(fields) : nullptr;
            if (wideline == nullptr) {
                rc = 1;
                break;
            }
            RFC_FLD3X_ROW o;
            memcpy(&o, line, sizeof o);
            RFC_FIELDS_ROW r;
            memset(&r, 0, sizeof r);
            memset(r.tabname, ' ', sizeof r.tabname);
            memset(r.fieldname, ' ', sizeof r.fieldname);
            memcpy(r.tabname, o.tabname, sizeof o.tabname);
            memcpy(r.fieldname, o.fieldname, sizeof o.fieldname);
            r.position = o.position;
            r.offset = o.offset;
            r.intlength = o.intlength;
            r.decimals = o.decimals;
            r.exid = o.exid;
            memcpy(wideline, &r, sizeof r);
        }
    }
    if (rows != fields)
        ItDelete(rows);
    return rc;
}

int entry(RFC_CONN_HANDLE handle)
{
    if (ab_RfcIsTrace(handle))
        ab_rfctrc("\n>>> RfcStructureToFile ...\n");
    return rfcisinit() ? RFC_OK : RFC_NOT_INITIALIZED;
}

RFC_RC generate(RFC_CONN_HANDLE handle, const char *name, FILE *f)
{
    char upper[31];
    if (!rfcStructName(name, upper)) {
        fprintf(f, "#error Table name is no dictionary name of 1 to 30 characters.\n");
        return RFC_FAILURE;
    }
    StructWork *w = work_new();
    if (w == nullptr) {
        fprintf(f, "#error not enough memory for global table.\n");
        return RFC_FAILURE;
    }
    ItHandle fields = ItCreate("Fields", sizeof(RFC_FIELDS_ROW), 0);
    if (fields == nullptr) {
        fprintf(f, "#error not enough memory for table.\n");
        work_free(w);
        return RFC_FAILURE;
    }
    int rc;
    if (load_definition(handle, upper, fields) != 0 || ItFill(fields) == 0) {
        fprintf(f, "#error Cannot load table %s from backend.\n", upper);
        rc = RFC_FAILURE;
    } else {
        rc = write_header(f, upper, fields, w) == 0 ? RFC_OK : RFC_FAILURE;
    }
    ItDelete(fields);
    work_free(w);
    return (RFC_RC)rc;
}

} // namespace

int rfcWriteStructureHeader(FILE *file, const char *name, ItHandle rows)
{
    StructWork *w = work_new();
    if (w == nullptr) {
        fprintf(file, "#error not enough memory for global table.\n");
        return 1;
    }
    int rc = write_header(file, name, rows, w);
    work_free(w);
    return rc;
}

RFC_RC RfcStructureToFile(RFC_CONN_HANDLE handle, const char *name, FILE *file)
{
    int rc = entry(handle);
    if (rc != RFC_OK)
        return (RFC_RC)rc;
    if (file == nullptr)
        return RFC_FAILURE;
    return generate(handle, name, file);
}

RFC_RC RfcStructureToFileByName(RFC_CONN_HANDLE handle, const char *name, const char *path)
{
    int rc = entry(handle);
    if (rc != RFC_OK)
        return (RFC_RC)rc;
    if (path == nullptr)
        return RFC_FAILURE;
    if (strcmp(path, "-") == 0) {
        rc = generate(handle, name, stdout);
        fflush(stdout);
        return (RFC_RC)rc;
    }
    FILE *f = fopen(path, "we");
    if (f == nullptr)
        return RFC_FAILURE;
    rc = generate(handle, name, f);
    fclose(f);
    return (RFC_RC)rc;
}
