// The SAPconnect interface: the nine SAP structures of SX_OBJECT_RECEIVE and
// SX_OBJECT_STATUS_RECEIVE (fixed-width, blank-padded, unterminated), their
// installation in the RFC library, RFCObject (what serves one function
// module) and SAPConnect, which takes an SX_OBJECT_RECEIVE call apart, hands
// it to process() and answers it; reply() makes the status call. Also the
// text dump written to info.dat and save_file, which writes one document of
// a content table to a file.
#ifndef TARVEX_SAPCONNECT_H
#define TARVEX_SAPCONNECT_H

#include <stdio.h>

#include "itab.h"
#include "rfcapi.h"
#include "sap.h"

struct SXRECINFI1 {
    char Comm_id[964];
    char Sender[1215];
    char Adr_type[4];
    char Reply_to[964];
    char Send_date[8];
    char Send_time[6];
    char Creat_date[8];
    char Creat_time[6];
    char Snd_viname[30];
};
struct SXDOCCHGI1 {
    char Obj_name[12];
    char Obj_descr[50];
    char Obj_langu[1];
    char Obj_sort[10];
    char Obj_expdat[8];
    char Sensitivty[1];
    char Obj_prio[1];
    char No_change[1];
    char Priority[1];
    char Expiry_dat[8];
    char Proc_type[1];
    char Proc_name[30];
    char Proc_syst[10];
    char Proc_clint[3];
    char Skip_scren[1];
    char To_do_out[1];
    char Free_del[1];
    char Doc_size[12];
    char Sta_time[6];
    char Sta_date[8];
    char End_time[6];
    char End_date[8];
};
struct SXSYSDATI1 {
    char Node[6];
    char Version[4];
};
struct SXEXTRECI1 {
    char Receiver[1215];
    char Adr_typ[4];
    char Copy_list[1];
    char Express[1];
    char Copy[1];
    char Blind_copy[1];
    char No_forward[1];
    char No_print[1];
    char To_answer[1];
    char To_do_expl[1];
    char To_do_grp[1];
    char Com_type[6];
    char Lfdnr[3];
    char Fax[30];
    char Country[3];
    char Spool_id[5];
    char Notif_del[1];
    char Notif_read[1];
    char Notif_ndel[1];
    char Sap_body[1];
    char Rec_date[8];
    char Retrn_code[4];
    char Visname[30];
    char Proctime[6];
    char Procdate[8];
    char Tnef[1];
    char Mime[1];
    char Uuencode[1];
    char Code[3];
    char Msgv1[50];
    char Msgv2[50];
    char Msgv3[50];
    char Msgv4[50];
};
struct SXPCKLSTI1 {
    char Transf_bin[1];
    char Head_start[15];
    char Head_num[15];
    char Body_start[15];
    char Body_num[15];
    char Doc_type[3];
    char Obj_name[12];
    char Obj_descr[50];
    char Obj_langu[1];
    char Doc_size[12];
    char Mess_type[4];
    char Iso_langu[2];
};
struct SXLISTI1 {
    char Line[255];
};
struct SOLISTI1 {
    char Line[255];
};
struct SOPARAI1 {
    char Name[8];
    char Option[4];
    char Low[40];
    char High[40];
};
struct SOPARBI1 {
    char Name[30];
    char Value[255];
};

// The installed form of one structure: its name, field table and count, and
// the type handle (0 until installed).
template <class T>
struct CAbapType {
    char const* name;
    RFC_TYPE_ELEMENT* fields;
    unsigned count;
    RFC_TYPE_HANDLE handle;
    static CAbapType instance;
};

extern RFC_TYPE_ELEMENT Description_SXRECINFI1[9];
extern RFC_TYPE_ELEMENT Description_SXDOCCHGI1[22];
extern RFC_TYPE_ELEMENT Description_SXSYSDATI1[2];
extern RFC_TYPE_ELEMENT Description_SXEXTRECI1[33];
extern RFC_TYPE_ELEMENT Description_SXPCKLSTI1[12];
extern RFC_TYPE_ELEMENT Description_SXLISTI1[1];
extern RFC_TYPE_ELEMENT Description_SOLISTI1[1];
extern RFC_TYPE_ELEMENT Description_SOPARAI1[4];
extern RFC_TYPE_ELEMENT Description_SOPARBI1[2];

class RFCObject {
public:
    virtual int rfc_dispatch() = 0;
    virtual ~RFCObject() = default;

    template <class T>
    static void setup_param(RFC_PARAMETER& p, char const* name, T* buffer);
    template <class T>
    static void setup_table(RFC_TABLE& t, char const* name, bool create);
    template <class T>
    static void log_structure(FILE* out, T const* record, char const* prefix);
    template <class T>
    static void log_table(FILE* out, RFC_TABLE const* table);
};

class SAPConnect : public RFCObject {
public:
    struct sx_imports {
        RFC_PARAMETER p[4];     // RECEIVE_INFO, DOCUMENT_DATA, SYSTEM_DATA, end
    };
    struct sx_tables {
        RFC_TABLE t[8];         // RECEIVERS, PACKING_LIST, CONTENTS_BIN, CONTENTS_TXT,
                                // OBJECT_HEADER, OBJECT_PARA, OBJECT_PARB, end
    };
    enum { RECEIVERS, PACKING_LIST, CONTENTS_BIN, CONTENTS_TXT, OBJECT_HEADER, OBJECT_PARA, OBJECT_PARB };
    enum { RECEIVE_INFO, DOCUMENT_DATA, SYSTEM_DATA };

    explicit SAPConnect(SAP* sap);
    ~SAPConnect() override;

    int rfc_dispatch() override;
    virtual bool process(sx_imports* imports, sx_tables* tables);
    virtual bool reply(sx_imports* imports, sx_tables* tables);

    // Writes `size` bytes of a content table from line firstLine (lines
    // count from 1) into `path`, created 0600 and never through a symbolic
    // link. 0 when all of them were written; non-zero when the file cannot
    // be written or the table ends before the size does.
    static int save_file(char const* path, void* itab, int firstLine, int size);

    // Installs the structures not yet installed (a failure is logged and
    // tried again by the next caller).
    static void installStructures();
    // The three parameters on the given buffers and the seven tables;
    // create makes new empty tables.
    static void sx_setup(sx_imports& imports, sx_tables& tables, SXRECINFI1* recv, SXDOCCHGI1* doc,
                         SXSYSDATI1* sys, bool create);
    static void deleteTables(sx_tables& tables);

    SAP* getSAP() const { return sap; }
    // The RFC return code of the last reply().
    RFC_RC lastReply() const { return replyRc; }

protected:
    SAP* sap;
    sx_imports imports;
    sx_tables tables;
    RFC_RC replyRc = RFC_OK;
};

// Fills a fixed-width field: the text cut to the field, blanks behind it.
void setField(char* field, size_t size, char const* text, size_t len);
void setField(char* field, size_t size, char const* text);
template <size_t N>
inline void setField(char (&field)[N], char const* text)
{
    setField(field, N, text);
}

#endif
