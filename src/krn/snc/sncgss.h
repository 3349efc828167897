/* GSS-API C binding types, status codes and flags as the secure network
 * layer uses them when it calls a GSS-API library loaded at run time. The
 * names and values are those of the standard C bindings (RFC 2743, 2744); the
 * library itself is never linked. Plain C, so that a test library written
 * in C can share it. */
#ifndef SNCGSS_H
#define SNCGSS_H

#include <stddef.h>
#include <stdint.h>

/* Gives a caller the data layouts, constants and function pointer types it needs to call through
   addresses resolved at run time. A call returns its major status as one 32-bit word made of three
   fields, which the masks and GSS_ERROR take apart, and writes the minor status through its first
   argument. Buffers and OIDs are pairs of length and pointer; names, credentials and contexts are
   opaque handles. Sizes, values and argument order must match the library's binary, because no
   linker or compiler compares them once an address is cast to one of these types. */
typedef uint32_t OM_uint32;

/* The length counts the bytes at elements, which need not end in a zero byte. Two OIDs are equal
   when length and bytes agree; comparing the pointers is not enough. */
typedef struct gss_OID_desc_struct {
    OM_uint32 length;
    void *elements;
} gss_OID_desc, *gss_OID;

/* The elements member points to an array of count descriptors laid out one after the other, not to
   an array of pointers. */
typedef struct gss_OID_set_desc_struct {
    size_t count;
    gss_OID elements;
} gss_OID_set_desc, *gss_OID_set;

/* Holds binary data as well as text, so the length decides where it ends and string functions must
   not be used on value. */
typedef struct gss_buffer_desc_struct {
    size_t length;
    void *value;
} gss_buffer_desc, *gss_buffer_t;

/* The struct behind each of these four handle types is left undefined. The types still differ, so
   the compiler refuses a name where a credential is expected. */
typedef struct gss_name_struct *gss_name_t;
typedef struct gss_cred_id_struct *gss_cred_id_t;
typedef struct gss_ctx_id_struct *gss_ctx_id_t;
typedef struct gss_channel_bindings_struct *gss_channel_bindings_t;
typedef OM_uint32 gss_qop_t;
typedef int gss_cred_usage_t;

#define GSS_C_NO_NAME ((gss_name_t)0)
#define GSS_C_NO_BUFFER ((gss_buffer_t)0)
#define GSS_C_NO_OID ((gss_OID)0)
#define GSS_C_NO_OID_SET ((gss_OID_set)0)
#define GSS_C_NO_CONTEXT ((gss_ctx_id_t)0)
#define GSS_C_NO_CREDENTIAL ((gss_cred_id_t)0)
#define GSS_C_NO_CHANNEL_BINDINGS ((gss_channel_bindings_t)0)

/* Stands for a lifetime without end. Test for it before doing arithmetic, since adding even 1
   wraps to 0. */
#define GSS_C_INDEFINITE 0xffffffffu

/* Credential usage. */
#define GSS_C_BOTH 0
#define GSS_C_INITIATE 1
#define GSS_C_ACCEPT 2

/* Status types of gss_display_status. */
#define GSS_C_GSS_CODE 1
#define GSS_C_MECH_CODE 2

/* Context flags. */
#define GSS_C_DELEG_FLAG 1u
/* Flags are single bits and are joined with OR: mutual authentication plus integrity is 2 + 32 =
   34. */
#define GSS_C_MUTUAL_FLAG 2u
#define GSS_C_REPLAY_FLAG 4u
#define GSS_C_SEQUENCE_FLAG 8u
#define GSS_C_CONF_FLAG 16u
#define GSS_C_INTEG_FLAG 32u

/* Major status: calling errors (bits 24-31), routine errors (16-23) and
 * supplementary information (0-15). */
#define GSS_C_CALLING_ERROR_OFFSET 24
#define GSS_C_ROUTINE_ERROR_OFFSET 16
/* Octal for 255, a mask of eight bits that is applied before the shift. */
#define GSS_C_CALLING_ERROR_MASK 0377u
#define GSS_C_ROUTINE_ERROR_MASK 0377u
/* The result stays in its bit position, so it can be compared directly with the shifted GSS_S_
   constants. */
#define GSS_CALLING_ERROR(x) ((x) & (GSS_C_CALLING_ERROR_MASK << GSS_C_CALLING_ERROR_OFFSET))
#define GSS_ROUTINE_ERROR(x) ((x) & (GSS_C_ROUTINE_ERROR_MASK << GSS_C_ROUTINE_ERROR_OFFSET))
#define GSS_SUPPLEMENTARY_INFO(x) ((x) & 0xffffu)
/* Nonzero when one of the two error fields is set. GSS_S_CONTINUE_NEEDED, value 1, yields 0 and
   thus counts as progress, not failure. */
#define GSS_ERROR(x) ((x) & ((GSS_C_CALLING_ERROR_MASK << GSS_C_CALLING_ERROR_OFFSET) | \
                             (GSS_C_ROUTINE_ERROR_MASK << GSS_C_ROUTINE_ERROR_OFFSET)))

#define GSS_S_COMPLETE 0u
#define GSS_S_CALL_INACCESSIBLE_READ (1u << GSS_C_CALLING_ERROR_OFFSET)
#define GSS_S_CALL_INACCESSIBLE_WRITE (2u << GSS_C_CALLING_ERROR_OFFSET)
#define GSS_S_CALL_BAD_STRUCTURE (3u << GSS_C_CALLING_ERROR_OFFSET)

/* Routine errors are numbers in a field, not bits: 3 << 16 equals the first two codes joined with
   OR. Mask with GSS_ROUTINE_ERROR and compare for equality. */
#define GSS_S_BAD_MECH (1u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_NAME (2u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_NAMETYPE (3u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_BINDINGS (4u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_STATUS (5u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_SIG (6u << GSS_C_ROUTINE_ERROR_OFFSET)
/* Same value as GSS_S_BAD_SIG, so a switch cannot have a case for both. */
#define GSS_S_BAD_MIC GSS_S_BAD_SIG
#define GSS_S_NO_CRED (7u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_NO_CONTEXT (8u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_DEFECTIVE_TOKEN (9u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_DEFECTIVE_CREDENTIAL (10u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_CREDENTIALS_EXPIRED (11u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_CONTEXT_EXPIRED (12u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_FAILURE (13u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_BAD_QOP (14u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_UNAUTHORIZED (15u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_UNAVAILABLE (16u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_DUPLICATE_ELEMENT (17u << GSS_C_ROUTINE_ERROR_OFFSET)
#define GSS_S_NAME_NOT_MN (18u << GSS_C_ROUTINE_ERROR_OFFSET)

/* These are separate bits that can occur together, so test them with AND. */
#define GSS_S_CONTINUE_NEEDED (1u << 0)
#define GSS_S_DUPLICATE_TOKEN (1u << 1)
#define GSS_S_OLD_TOKEN (1u << 2)
#define GSS_S_UNSEQ_TOKEN (1u << 3)
#define GSS_S_GAP_TOKEN (1u << 4)

/* Function types of the calls the layer makes (RFC 2744 argument order). */
typedef OM_uint32 (*gss_acquire_cred_fn)(OM_uint32 *, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                                         gss_cred_id_t *, gss_OID_set *, OM_uint32 *);
typedef OM_uint32 (*gss_release_cred_fn)(OM_uint32 *, gss_cred_id_t *);
typedef OM_uint32 (*gss_init_sec_context_fn)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t, gss_OID,
                                             OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t,
                                             gss_OID *, gss_buffer_t, OM_uint32 *, OM_uint32 *);
typedef OM_uint32 (*gss_accept_sec_context_fn)(OM_uint32 *, gss_ctx_id_t *, gss_cred_id_t, gss_buffer_t,
                                               gss_channel_bindings_t, gss_name_t *, gss_OID *, gss_buffer_t,
                                               OM_uint32 *, OM_uint32 *, gss_cred_id_t *);
/* The handle is passed by address so that the library can reset it. */
typedef OM_uint32 (*gss_delete_sec_context_fn)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_t);
typedef OM_uint32 (*gss_context_time_fn)(OM_uint32 *, gss_ctx_id_t, OM_uint32 *);
typedef OM_uint32 (*gss_get_mic_fn)(OM_uint32 *, gss_ctx_id_t, gss_qop_t, gss_buffer_t, gss_buffer_t);
typedef OM_uint32 (*gss_verify_mic_fn)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, gss_qop_t *);
typedef OM_uint32 (*gss_wrap_fn)(OM_uint32 *, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int *, gss_buffer_t);
typedef OM_uint32 (*gss_unwrap_fn)(OM_uint32 *, gss_ctx_id_t, gss_buffer_t, gss_buffer_t, int *, gss_qop_t *);
typedef OM_uint32 (*gss_display_status_fn)(OM_uint32 *, OM_uint32, int, gss_OID, OM_uint32 *, gss_buffer_t);
typedef OM_uint32 (*gss_indicate_mechs_fn)(OM_uint32 *, gss_OID_set *);
typedef OM_uint32 (*gss_compare_name_fn)(OM_uint32 *, gss_name_t, gss_name_t, int *);
typedef OM_uint32 (*gss_display_name_fn)(OM_uint32 *, gss_name_t, gss_buffer_t, gss_OID *);
typedef OM_uint32 (*gss_import_name_fn)(OM_uint32 *, gss_buffer_t, gss_OID, gss_name_t *);
typedef OM_uint32 (*gss_release_name_fn)(OM_uint32 *, gss_name_t *);
typedef OM_uint32 (*gss_release_buffer_fn)(OM_uint32 *, gss_buffer_t);
typedef OM_uint32 (*gss_release_oid_set_fn)(OM_uint32 *, gss_OID_set *);
typedef OM_uint32 (*gss_inquire_cred_fn)(OM_uint32 *, gss_cred_id_t, gss_name_t *, OM_uint32 *,
                                         gss_cred_usage_t *, gss_OID_set *);
/* Takes the context by address because a successful export ends its use in this process. */
typedef OM_uint32 (*gss_export_sec_context_fn)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_t);
typedef OM_uint32 (*gss_import_sec_context_fn)(OM_uint32 *, gss_buffer_t, gss_ctx_id_t *);
typedef OM_uint32 (*gss_canonicalize_name_fn)(OM_uint32 *, gss_name_t, gss_OID, gss_name_t *);
typedef OM_uint32 (*gss_export_name_fn)(OM_uint32 *, gss_name_t, gss_buffer_t);

#endif
