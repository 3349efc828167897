// Secure network communication (SNC): the interface the transport uses to
// protect a byte stream with the security services of a GSS-API library that
// is loaded at run time. One session (SNC_HDL) per protected connection; the
// transport moves the bytes, SNC turns application data into SNC frames and
// back and says what to send. Every call returns an SNCERR code.
#ifndef SNC_H
#define SNC_H

#include <cstdio>

typedef struct SNC_HDL_DESC *SNC_HDL;

// SNCERR codes; success is 0. The name SAP_O_K that traces give it is an
// enumerator of the CPI-C return codes (of the same value): a macro of that
// name here would turn that declaration into "0 = 0" in any file that
// includes this header first, and no test inside this header can see an
// enumerator. So SNC's own name for success is SNC_O_K.
#define SNC_O_K 0
#define SNCERR_INIT -1
#define SNCERR_NO_SEC -2
#define SNCERR_NO_RESOURCE -3
#define SNCERR_GSSAPI -4
#define SNCERR_QOP_UNAVAIL -5
#define SNCERR_AUTH_FAILED -6
#define SNCERR_FUNC_ARGS -7
#define SNCERR_NI -8
#define SNCERR_INTERNAL -9
#define SNCERR_DEAD -11
#define SNCERR_INVALID_FRAME -12
#define SNCERR_CONTEXT_EXPIRED -13
#define SNCERR_TRY_LATER -14
#define SNCERR_NOT_AVAIL -15
#define SNCERR_WRONG_FRAME -16
#define SNCERR_NAME_TOO_LONG -17
#define SNCERR_INVALID_NAME -18
#define SNCERR_INVALID_NAMETYPE -19
#define SNCERR_SESSION_ACTIVE -20
#define SNCERR_MISSING_FEATURE -21
#define SNCERR_BUFFER_TOO_SMALL -22
#define SNCERR_INIT_FIRST -23
#define SNCERR_WRONG_TRANSPORT -24
#define SNCERR_BAD_SNC_HDL -25
#define SNCERR_SHLIBS_UNSUP -26
#define SNCERR_INSECURE -27
#define SNCERR_OVERSECURE -28
#define SNCERR_SHUTDOWN_MSG -29
#define SNCERR_SHUTDOWN -30
#define SNCERR_REFRESH_WRONG_CRED -31
#define SNCERR_UNKNOWN_PARAM -32
#define SNCERR_PARAM_DENIED -33
#define SNCERR_BAD_QOP_VALUE -34
#define SNCERR_BAD_NT_PREFIX -35
#define SNCERR_BAD_MECH_PREFIX -36
#define SNCERR_PLAUSI -37
#define SNCERR_UNKNOWN_MECH -38
#define SNCERR_STRANGE_GSSAPI -39
#define SNCERR_WRONG_TARGET -40
#define SNCERR_AUTH_MISMATCH -41
#define SNCERR_EXPNAME_UNSUPP -42
#define SNCERR_UNICODE_MISSING -43
#define SNCERR_UNICODE_CONVERSION -44

// Quality of protection; 7, 8 and 9 stand for the configured minimum, default
// and maximum in requests.
#define SNC_QOP_NONE 0u
#define SNC_QOP_OPEN 1u
#define SNC_QOP_INTEGRITY 2u
#define SNC_QOP_PRIVACY 3u
#define SNC_QOP_MIN_DEFAULT 7u
#define SNC_QOP_DEFAULT 8u
#define SNC_QOP_MAX_DEFAULT 9u

// Roles of SncGetIdentity.
#define SNC_ROLE_INITIATOR 1
#define SNC_ROLE_ACCEPTOR 2

// Parameters of SncSetParam and SncGetParam.
#define SNC_PARAM_GSSAPI_LIB 1

// What SncErrorInformation hands out: texts that point into the session's
// error record and stay valid until its next failing call.
typedef struct {
    const char *err_name;
    const char *snc_function;
    const char *gss_function;
    const char *err_description;
    const char *err_text;
    const char *gss_major_text;
    const char *gss_minor_text;
    const char *adapter_description;
    const char *param_text;
    unsigned line;
    int rc;
} SNC_ERROR_INFO;

// Process-wide start and end. sec_avail receives 1 when SNC is usable.
int SncInit(int prg, const char *ini_fname, unsigned char *sec_avail);
int SncDone(void);
int SncSetParam(int parameter, const char *value);
int SncGetParam(int parameter, const char **value, unsigned *length);
int SncSetTraceFile(FILE *stream);

// Codes and error information.
const char *SncErrorName(int code);
const char *SncErrorDescription(int code);
int SncErrorInformation(SNC_HDL snc_hdl, int rc, SNC_ERROR_INFO *error_info);
unsigned char SncGetErrorText(SNC_HDL snc_hdl, int number, char *buffer, unsigned buffer_len);
void SncErrSet(int code);

// Sessions.
int SncSessionInit(SNC_HDL *snc_hdl);
int SncSessionDone(SNC_HDL *snc_hdl);
int SncSessionInitiator(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const char *target);
int SncSessionInitiatorAK(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const void *target,
                          unsigned target_len);
int SncSessionAcceptor(SNC_HDL snc_hdl, unsigned buf_size_hint);
int SncSessionAcceptFrom(SNC_HDL snc_hdl, unsigned buf_size_hint, const char *from_name);
int SncSessionAcceptFromAK(SNC_HDL snc_hdl, unsigned buf_size_hint, const void *from_aclkey,
                           unsigned from_aclkey_len);

// Names and access-control keys. Output texts and keys point into SNC's own
// records and stay valid until the next call that fills the same record.
int SncSetMyName(SNC_HDL snc_hdl, const char *myname);
int SncSetMyAclKey(SNC_HDL snc_hdl, const void *aclkey, unsigned aclkey_len);
int SncGetIdentity(SNC_HDL snc_hdl, char *name_buf, unsigned name_len_max, int role, int check,
                   unsigned *lifetime);
int SncGetMyName(SNC_HDL snc_hdl, char **myname);
int SncGetMyAclKey(SNC_HDL snc_hdl, void **aclkey, unsigned *aclkey_len);
int SncGetPeerName(SNC_HDL snc_hdl, char **peer_name);
int SncGetPeerAclKey(SNC_HDL snc_hdl, void **peer_aclkey, unsigned *peer_aclkey_len);
int SncNameToAclKey(const char *name, void **aclkey, unsigned *aclkey_len);
int SncAclKeyToName(const void *aclkey, unsigned aclkey_len, char **p_name);

// Quality of protection and adapter information.
int SncSetQOP(SNC_HDL snc_hdl, unsigned min, unsigned max, unsigned qop);
int SncGetQOP(SNC_HDL snc_hdl, unsigned *min, unsigned *max, unsigned *qop, unsigned *last_in);
unsigned char SncQueryProtection(SNC_HDL snc_hdl, unsigned qop);
int SncGetAdapterName(SNC_HDL snc_hdl, unsigned slot, char *name, unsigned max_len);
int SncGetPeerAdapterName(SNC_HDL snc_hdl, char *name, unsigned max_len);

// Data. The outputs point into the session (or, in pass-through, into the
// input) and stay valid until the next call on the session.
int SncProcessOutput(SNC_HDL snc_hdl, const void *ibuf, unsigned ilen, unsigned char *idone, void **obuf,
                     unsigned *oused);
int SncProcessInput(SNC_HDL snc_hdl, const void *ibuf, unsigned ilen, void **obuf, unsigned *olen,
                    void **backbuf, unsigned *backlen);
unsigned char SncDetectFrame(const void *ptr, unsigned len);

// Moving a session to another process of this program on the same host.
int SncQueryFixProcess(SNC_HDL snc_hdl, unsigned char *fix_process);
int SncExportContext(SNC_HDL *snc_hdl, void **ctx, unsigned *ctx_len, unsigned char *fix_proc);
int SncImportContext(const void *ctx, unsigned ctx_len, SNC_HDL *snc_hdl);

// Character-unit forms: the program works with one-byte characters, so each
// forwards to the call without the final U.
int SncInitU(int prg, const char *ini_fname, unsigned char *sec_avail, unsigned char *second);
int SncSetTraceFileU(FILE *stream);
const char *SncErrorNameU(int code);
const char *SncErrorDescriptionU(int code);
int SncErrorInformationU(SNC_HDL snc_hdl, int rc, SNC_ERROR_INFO *error_info);
unsigned char SncGetErrorTextU(SNC_HDL snc_hdl, int number, char *buffer, unsigned buffer_len);
int SncSetMyNameU(SNC_HDL snc_hdl, const char *myname);
int SncGetIdentityU(SNC_HDL snc_hdl, char *name_buf, unsigned name_len_max, int role, int check,
                    unsigned *lifetime);
int SncGetMyNameU(SNC_HDL snc_hdl, char **myname);
int SncSessionAcceptFromU(SNC_HDL snc_hdl, unsigned buf_size_hint, const char *from_name);
int SncSessionInitiatorU(SNC_HDL snc_hdl, int auth_type, unsigned buf_size_hint, const char *target);
int SncGetAdapterNameU(SNC_HDL snc_hdl, unsigned slot, char *name, unsigned max_len);
int SncGetPeerAdapterNameU(SNC_HDL snc_hdl, char *name, unsigned max_len);
int SncGetPeerNameU(SNC_HDL snc_hdl, char **peer_name);
int SncAclKeyToNameU(const void *aclkey, unsigned aclkey_len, char **p_name);
int SncNameToAclKeyU(const char *name, void **aclkey, unsigned *aclkey_len);
int SncSetParamU(int parameter, const char *value);
int SncGetParamU(int parameter, const char **value, unsigned *length);

#endif
