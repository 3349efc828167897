// Inside the secure network layer: the session descriptor, the adapter
// descriptor of the loaded GSS-API library with its function table, name
// records, frames, and the layer-internal functions shared by its units
// (sncxxpar settings and start-up, sncxxdl library loading, sncxxall error
// information, traces, frames, names, credentials and the handshake, sncxx
// the public session calls).
#ifndef SNCXXINT_H
#define SNCXXINT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dlux.h"
#include "snc.h"
#include "sncgss.h"

// Module names of trace lines and error records.
#define SNC_MOD_API "sncxx"
#define SNC_MOD_ALL "sncxxall"
#define SNC_MOD_PAR "sncxxpar"
#define SNC_MOD_DL "sncxxdl"

#define SNC_COMPONENT "SNC (Secure Network Communication)"
#define SNC_COMPONENT_VERSION 5

#define SNC_HDL_MAGIC 0xcaffee0u
#define SNC_TRANSPORT_BUFFER 1u
#define SNC_MAX_ADAPTERS 1
#define SNC_DEFAULT_BUFSIZE 3500u
#define SNC_ADAPTER_NAME_SIZE 160
#define SNC_PRNAME_SIZE 256
#define SNC_EXPNAME_MAX 1023
#define SNC_STRING_MAX 256  // texts carried in frames
#define SNC_FRAME_HDR_LEN 24
#define SNC_FRAME_VERSION 5
#define SNC_FRAME_EXT_FIELDS 8
#define SNC_REFRESH_WATERMARK_DEFAULT 600
#define SNC_REFRESH_WATERMARK_MAX 21600

enum SNC_STATE {
    SNC_STATE_NONE = 0,
    SNC_STATE_UNDECIDED = 1,
    SNC_STATE_DO_INITIATE = 2,
    SNC_STATE_DO_ACCEPT = 3,
    SNC_STATE_DO_INI_REFR = 4,
    SNC_STATE_DO_ACC_REFR = 5,
    SNC_STATE_INITIATING = 6,
    SNC_STATE_ACCEPTING = 7,
    SNC_STATE_INI_REFR = 8,
    SNC_STATE_ACC_REFR = 9,
    SNC_STATE_ESTABLISHED = 10,
    SNC_STATE_SHUTDOWN = 11,
    SNC_STATE_SHUTDOWN_MSG = 12,
    SNC_STATE_DEAD = 13,
    SNC_STATE_ERROR = 14,
};

enum SNC_ROLE { SNC_NO_ROLE = 0, SNC_INITIATE = 1, SNC_ACCEPT = 2, SNC_HIDDEN_INITIATE = 3 };

// Session flag bit 0: a refresh cycle is in progress (sent in frame flags).
#define SNC_FLAG_REFRESH 0x0001u

enum SNC_FRAME_T {
    FR_REVERSE_REQ = 0,
    FR_INIT_REQ = 1,
    FR_INIT = 2,
    FR_INIT_ACK = 3,
    FR_ACCEPT = 4,
    FR_ACCEPT_ACK = 5,
    FR_ACCEPT_FAILED = 6,
    FR_DATA_OPEN = 7,
    FR_DATA_MIC = 8,
    FR_DATA_WRAP = 9,
    FR_SHUTDOWN = 10,
    FR_SHUTDOWN_MSG = 11,
    FR_REJECTED = 12,
    FR_ERROR = 13,
};

// Output buffer of a session: a frame is always built at its start.
struct SNC_BUFFER {
    unsigned char *data;
    size_t alloc;   // allocated size
    size_t usable;  // alloc minus the reserve for header and wrap overhead
    size_t used;
};

// Name record: the printable form and the exported form (the ACL key).
enum { SNC_EXP_NONE = 0, SNC_EXP_GSS = 3, SNC_EXP_CNAME = 5 };
struct SNC_XP_NAME {
    unsigned char *exp;  // exported form, NUL after its length; null when absent
    uint32_t exp_kind;   // SNC_EXP_*
    uint32_t pr_type;    // name type 1..9 of the printable form; 0 none
    uint16_t name_offs;  // start of the name proper inside the exported form
    uint16_t exp_len;
    uint16_t pr_offs;    // start of the name proper inside the printable text
    uint16_t idx;        // adapter slot
    char pr_name[SNC_PRNAME_SIZE];
};

// Error record of a session: the first failure of a call.
struct SNC_ERR_REC {
    int code;
    OM_uint32 major, minor;
    const char *module;
    int line;
    char snc_function[64];
    char gss_function[64];
    char adapter_descr[SNC_ADAPTER_NAME_SIZE];
    char err_text[256];
    char major_text[320];
    char minor_text[320];
    char param_text[400];   // text parameter, formatted name="value"
    unsigned char *param_raw;  // raw parameter bytes (null when hidden or text)
    size_t param_len;
    bool display_failed;
    bool param_is_text;
};

struct SNC_HDL_DESC {
    uint32_t image_len;  // used only in an exported context
    uint32_t token_len;  // used only in an exported context
    uint32_t magic;
    uint32_t idx;
    uint32_t transport;
    uint32_t state;
    uint32_t role;
    uint32_t auth_type;
    uint32_t mech;
    uint32_t last_major, last_minor;
    uint16_t flags;
    unsigned char conf_avail, integ_avail;
    uint32_t qop_use, qop_min, qop_max;
    uint32_t qop_limit;
    uint32_t qop_last_in;
    uint32_t peer_qop_min, peer_qop_max, peer_qop_use;
    uint32_t frames_in, frames_out;
    SNC_ERR_REC *err;
    SNC_BUFFER obuf;
    gss_ctx_id_t ctx;
    // The context an initiator's refresh replaces: the acceptor protects
    // with it whatever it sends before it takes the refresh's first token.
    // Kept until the acceptor's first frame under the new context (its
    // ACCEPT, or without mutual authentication its ACCEPT_ACK) or its
    // refresh request shows that nothing protected with the old one follows.
    gss_ctx_id_t old_ctx;
    gss_name_t gss_name;
    gss_cred_id_t cred;
    gss_buffer_desc unwrap_buf;
    SNC_XP_NAME myname, peername;
    int32_t refresh_watermark;  // -1 none
    uint32_t peer_mech;
    char peer_adapter[SNC_ADAPTER_NAME_SIZE];
    unsigned char peer_version;
    unsigned char err_count;
    bool transferable;
    bool request_pending;
    bool was_established;  // a context was established once (peer name confirmed)
};

// Adapter header: filled by the adapter's initialisation function; its size
// is offered as sizeof, and an initialisation refuses one that does not reach
// the wrap-overhead field.
struct SNC_ADAPTER_HDR {
    uint32_t revision;
    uint32_t reserved0;
    const char *description;
    uint32_t mech;  // 2 Kerberos 5, 3 SECUDE 5, 4 NTLM; 0 ignore the adapter
    unsigned char integ_avail;
    unsigned char conf_avail;
    unsigned char reserved18;
    unsigned char ctx_transfer;
    uint32_t max_wrap_overhead;
    gss_OID nt_cname;     // name type 5 ("c")
    gss_OID nt_private1;  // name type 6 ("p")
    gss_OID nt_private2;  // 7 ("x")
    gss_OID nt_private3;  // 8 ("y")
    gss_OID nt_private4;  // 9 ("z")
    const char *mech_prefix;
    unsigned char mutual_auth;
    unsigned char replay_detect;
};
#define SNC_ADAPTER_HDR_MIN offsetof(SNC_ADAPTER_HDR, max_wrap_overhead)

// Function table: adapter entries 0..2, GSS-API entries 3..36.
enum SNC_FTAB_ENTRY {
    SNCF_init_adapter = 0,
    SNCF_export_cname_blob,
    SNCF_import_cname_blob,
    SNCF_acquire_cred,
    SNCF_release_cred,
    SNCF_init_sec_context,
    SNCF_accept_sec_context,
    SNCF_process_context_token,
    SNCF_delete_sec_context,
    SNCF_context_time,
    SNCF_get_mic,
    SNCF_verify_mic,
    SNCF_wrap,
    SNCF_unwrap,
    SNCF_display_status,
    SNCF_indicate_mechs,
    SNCF_compare_name,
    SNCF_display_name,
    SNCF_import_name,
    SNCF_release_name,
    SNCF_release_buffer,
    SNCF_release_oid_set,
    SNCF_inquire_cred,
    SNCF_add_cred,
    SNCF_inquire_cred_by_mech,
    SNCF_inquire_context,
    SNCF_wrap_size_limit,
    SNCF_export_sec_context,
    SNCF_import_sec_context,
    SNCF_create_empty_oid_set,
    SNCF_add_oid_set_member,
    SNCF_test_oid_set_member,
    SNCF_inquire_names_for_mech,
    SNCF_inquire_mechs_for_name,
    SNCF_canonicalize_name,
    SNCF_export_name,
    SNCF_duplicate_name,
    SNCF_COUNT
};
typedef void (*SNC_FUNC)(void);

typedef int (*sapsnc_init_adapter_fn)(SNC_ADAPTER_HDR *, size_t, int);
typedef OM_uint32 (*sapsnc_export_cname_blob_fn)(OM_uint32 *, gss_name_t, gss_buffer_t, int);
typedef OM_uint32 (*sapsnc_import_cname_blob_fn)(OM_uint32 *, gss_buffer_t, gss_name_t *, int);

struct SNC_ADAPTER {
    SNC_ADAPTER_HDR hdr;
    SNC_HDL_DESC *default_hdl;
    gss_OID_set mechs;  // from gss_indicate_mechs, released with the library's function
    gss_OID mech_oid;   // an element of mechs
    SNC_FUNC ftab[SNCF_COUNT];
    unsigned qop_limit;      // highest QOP of the mechanism
    gss_OID nt[10];          // name-type OID of each name type 1..9
    bool have_export_name;
    bool adapter_lib;        // an external adapter library
    bool v1_lib;             // the v1 message functions stand in
    char name[SNC_ADAPTER_NAME_SIZE];
};

// Typed call of a function-table entry.
#define SNC_GSS(ad, fn) ((gss_##fn##_fn)(ad)->ftab[SNCF_##fn])
OM_uint32 SncIDummy_no_func(void);
#define SNC_RESOLVED(ad, fn) ((ad)->ftab[SNCF_##fn] != (SNC_FUNC)SncIDummy_no_func)

// ---- process-wide state (sncxxpar, sncxxdl) ----
// SncInit has run. The CPI-C layer keeps a start-up flag of its own for its
// SNC settings; the unit prefix keeps the two apart in one program.
extern bool sncxx_initialized;
extern bool snc_sec_avail;
extern bool snc_fail_closed;
extern int snc_prg;
extern unsigned sncqop_min, sncqop_max, sncqop_use;
extern unsigned snc_refresh_watermark;
extern int snc_req_lifetime;
extern unsigned snc_max_wrap_overhead;
extern char *snc_libname;
extern int snc_libsrc;
extern SNC_ADAPTER *snc_ads[SNC_MAX_ADAPTERS];
extern DL_HANDLE snc_dl_hdl;
extern char snc_nametype_prefix[10];
extern FILE *ntf;
extern unsigned char *snc_export_buf;
extern size_t snc_export_buf_len;

extern const char *const snc_qop_level_names[5];

// ---- settings and start-up (sncxxpar) ----
int SncIInit(int level, SNC_HDL *out, int slot);
int SncIProfileParam(const char *section, const char *name, const char *p_default, bool *is_default,
                     const char **value, int *number);
const char *SncPGetLibname(const char *caller);
int SncPSetLibname(const char *name);
const char *SncPCredLifetime(OM_uint32 seconds);
char *SncPNewString(const char *text, size_t length);
const char *SncPsapgparam(const char *name);
const char *SncPsapgdefparam(const char *name);

// ---- library loading and adapters (sncxxdl) ----
// One row of a name table of SncIResolveFunctions; kinds: 'R' required,
// 'O' optional, 'X' context transfer, 'A' adapter, 'E' exported names,
// 'V' GSS-API v2 only.
struct SncFuncName {
    const char *name;
    int entry;
    char kind;
};
int SncPDLInit(int slot, const char *library, bool strict);
void SncPDLRelease(int slot);
int SncIResolveFunctions(DL_HANDLE hdl, SNC_FUNC *ftab, const struct SncFuncName *names, size_t count,
                         const char *prefix, bool strict, unsigned *missing);
const char *SncIDLErrName(int code);
bool SncPCompareOID(const gss_OID a, const gss_OID b);
bool SncPOIDinOIDset(const gss_OID oid, const gss_OID_set set);
int SncPDlLoadLib(const char *library, DL_HANDLE *hdl);
int SncPDlLoadFunc(DL_HANDLE hdl, const char *name, void **fn);
SNC_ADAPTER *SncPAdapter(unsigned slot);
// Fills the descriptor of slot 0 around an in-process function table instead
// of a loaded library (its indicate_mechs entry names the mechanism); unset
// entries get the dummy. The fuzz targets drive the layer through it.
int SncPInstallAdapter(const SNC_FUNC *ftab);
// SncInit for program type 0 over such a table.
int SncPInitInProcess(const SNC_FUNC *ftab);

// Missing-function flags of SncIResolveFunctions.
#define SNC_MISS_REQUIRED 1u
#define SNC_MISS_OPTIONAL 2u
#define SNC_MISS_ADAPTER 4u
#define SNC_MISS_EXPNAME 8u
#define SNC_MISS_V2 16u

// ---- error information and traces (sncxxall) ----
#define SNC_EO_TRACE 1u
#define SNC_EO_TEXT 2u
#define SNC_EO_ERRINFO 8u
#define SNC_EO_LOG 16u

void SncPErrFunc(SNC_HDL s, SNC_ADAPTER *ad, int code, const char *failing, const char *gssfn, OM_uint32 major,
                 OM_uint32 minor, const char *errtext, const char *pname, const void *pvalue, size_t plen,
                 const char *module, int line, unsigned options);
// Parameter kinds of the API trace (5 bits per parameter, lowest first).
#define SNC_PK_TEXT 1u
#define SNC_PK_IN 2u
#define SNC_PK_OUT 4u
#define SNC_PK_PTR 8u
#define SNC_PK_FMT 16u
#define SNC_PK(n, kind) ((unsigned)(kind) << (5 * (n)))
void SncPApiTrace(SNC_HDL s, const char *call, int code, unsigned kinds, const char *n1 = nullptr,
                  const void *v1 = nullptr, size_t l1 = 0, const char *n2 = nullptr, const void *v2 = nullptr,
                  size_t l2 = 0, const char *n3 = nullptr, const void *v3 = nullptr, size_t l3 = 0);
void SncPDevTrace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void SncPDevTraceErr(const char *module, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void SncPHexDump(const char *label, const void *address, size_t length, size_t limit);
int SncPErrSet(const char *module, int line, const char *text, int rc, const char *detail);
int SncPErrSetSys(const char *module, int line, const char *text, int rc, const char *detail, const char *syscall,
                  int err);
int SncPErrIsAInfo(void);
int SncPErrGetFld(int field, char *buffer, size_t size);
const char *SncIFrameName(unsigned type);
const char *SncIStateName(unsigned state);
const char *SncIRoleName(unsigned role);
const char *SncIQOPName(unsigned qop);
const char *SncINTName(unsigned type);
void SncPFreeErrRec(SNC_ERR_REC **rec);
// A failed release of a GSS-API object: recorded and traced, never returned.
void SncPReleaseFailed(SNC_ADAPTER *ad, const char *caller, int line, const char *gssfn, OM_uint32 major,
                       OM_uint32 minor, const char *text, const char *pname, const void *handle);
extern const char snc_error_tag[];

#define SNC_ERR_LINE(module, ...) SncPDevTraceErr(module, __LINE__, __VA_ARGS__)

// Memory.
void *SncPXAlloc(size_t size, bool zeroed);
void SncPXFree(void **p);
// Frees memory that held secrets after overwriting it.
void SncPWipeFree(void *p, size_t len);

// ---- frames (sncxxall) ----
struct SNC_EXT_FIELD {
    unsigned len;
    const void *ptr;  // present when not null
};
struct SNC_FRAME {
    unsigned type, version, mech, flags, hdr_len;
    size_t frame_len;
    unsigned qop_min, qop_max, qop_use;  // 0 when the frame carries none
    uint32_t ext_mask;
    SNC_EXT_FIELD ext[SNC_FRAME_EXT_FIELDS];
    size_t token_len;
    const unsigned char *token;
    size_t data_len;
    const unsigned char *data;
};
#define SNC_FRAME_RESERVE_BASE 56u
void SncPInitCharTable(void);
bool SncPCheckFrame(unsigned type, size_t token_len, size_t data_len);
int SncPMakeFrame(SNC_HDL s, const void *token, size_t token_len, const void *data, size_t data_len,
                  unsigned type, unsigned flags, const SNC_EXT_FIELD *ext, SNC_BUFFER *out);
int SncPUnFrame(SNC_HDL s, const void *input, size_t length, SNC_FRAME *frame);
int SncPMakeErrorFrame(SNC_HDL s, int code, unsigned flags, SNC_BUFFER *out);
int SncPReceiveErrorFrame(SNC_HDL s, const SNC_FRAME *frame);
int SncPAllocBuffer(SNC_BUFFER *buf, size_t n, bool keep);
void SncPFreeBuffer(SNC_BUFFER *buf);
size_t SncPStringToNet(const char *local, size_t local_len, char *net, size_t size);
size_t SncPNetToString(const unsigned char *net, size_t net_len, char *local, size_t size);
char *SncPExternalizeString(const char *local);
char *SncPLocalizeString(const unsigned char *net, size_t net_len);

// ---- names and credentials (sncxxall) ----
int SncPSetNewName(SNC_HDL s, SNC_XP_NAME *rec, const void *name, size_t length, bool is_key);
int SncPImportPrName(SNC_HDL s, const char *caller, const char *name, size_t length, SNC_XP_NAME *rec);
int SncPImportAclKey(SNC_XP_NAME *rec, SNC_HDL s, const unsigned char *key, size_t length);
int SncPSetName(unsigned type, unsigned slot, const void *name, size_t length, SNC_XP_NAME *rec);
int SncPGetName(const SNC_XP_NAME *rec, const unsigned char **name, size_t *length, gss_OID *oid,
                unsigned *type, unsigned *slot);
int SncPGSSImportName(SNC_HDL s, SNC_XP_NAME *rec, gss_name_t *out, unsigned *slot);
int SncPExportGSSName(SNC_HDL s, unsigned slot, gss_name_t *name, SNC_XP_NAME *rec, bool canonicalize,
                      bool display);
int SncPDisplayGSSName(SNC_HDL s, unsigned slot, gss_name_t name, SNC_XP_NAME *rec);
int SncPCompareXPName(const SNC_XP_NAME *a, const SNC_XP_NAME *b, bool *equal);
int SncPCopyID(SNC_XP_NAME *target, const SNC_XP_NAME *source);
void SncPFreeXPName(SNC_XP_NAME *rec);
size_t SncPStripQuotesTrBlanks(const char *text, size_t length, size_t *start);
int SncPAcquireCred(SNC_HDL s, SNC_XP_NAME *rec, int usage, bool quiet, gss_cred_id_t *cred,
                    OM_uint32 *lifetime);
int SncPCheckCred(SNC_HDL s, int usage, OM_uint32 *lifetime);
int SncPNameFromCred(SNC_HDL s, SNC_XP_NAME *rec, int usage, OM_uint32 *lifetime);
void SncPReleaseCred(SNC_ADAPTER *ad, const char *caller, int line, gss_cred_id_t *cred);
void SncPReleaseName(SNC_ADAPTER *ad, const char *caller, int line, gss_name_t *name);

// ---- handshake and data protection (sncxxall) ----
#define SNC_ST_FRAME 1u
#define SNC_ST_HANDSHAKE 2u
#define SNC_ST_DATA 4u
int SncPFrameOut(SNC_HDL s, const void *input, size_t length, SNC_BUFFER *out, size_t *consumed,
                 unsigned *status);
int SncPFrameIn(SNC_HDL s, const void *input, size_t length, SNC_BUFFER *out, const unsigned char **data,
                size_t *data_len, size_t *consumed, unsigned *status);
int SncPEstablishContext(SNC_HDL s, const gss_buffer_t input, gss_buffer_t output);
int SncPContextTime(SNC_HDL s, SNC_ADAPTER *ad, OM_uint32 *seconds);
int SncPReplaceContext(SNC_HDL s, unsigned new_state);
void SncPDeleteContext(SNC_ADAPTER *ad, const char *caller, int line, gss_ctx_id_t *ctx);
void SncPReleaseBuffer(SNC_ADAPTER *ad, const char *caller, int line, gss_buffer_t buf);

// ---- sessions (sncxx) ----
int SncPSessionInit(SNC_HDL *out, unsigned transport);
int SncPSessionStart(SNC_HDL s, unsigned buf_size_hint, unsigned role, int usage);
void SncPSessionCleanup(SNC_HDL s, bool release_gss, bool release_buffers);
bool SncPValidHdl(SNC_HDL s);
// Own adapter name sent in INIT and ACCEPT frames.
const char *SncPOwnAdapterName(SNC_HDL s);

#endif
