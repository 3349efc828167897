// Conversation table and CPI-C process state.
#include "cpicconv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpicglob.h"
#include "gwtools.h"

#define MODULE "cpicconv"

CPIC_CONVERSATION *conv_proto;
int cpic_max_conv = -1;
int cpic_buffering = 1;
char **st_arg_ptr;

CPIC_CONVERSATION *STInitConvProto(CPIC_CONVERSATION *conv)
{
    free(conv->buffer);
    free(conv->snc_data);
    memset(conv, 0, sizeof *conv);
    memset(conv->conv_id, ' ', sizeof conv->conv_id);
    conv->partner_version = 6;
    conv->conn_idx = -1;
    conv->hdr_len = (uint32_t)GwHdrLen2(6);
    conv->write_hdl = -1;
    conv->read_hdl = -1;
    conv->reg_idx = -1;
    conv->buffering_state = cpic_buffering == 1 ? 1 : 0;
    conv->snc_state = 2;
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    conv->connect_timeout = (uint32_t)(g != nullptr ? g->connect_timeout : CPIC_DEFAULT_CONNECT_TIMEOUT);
    return conv;
}

int STIAllocConvTable(void)
{
    if (cpic_max_conv <= 0)
        return CM_RESOURCE_FAILURE_NO_RETRY;
    size_t bytes = (size_t)cpic_max_conv * sizeof(CPIC_CONVERSATION);
    conv_proto = (CPIC_CONVERSATION *)calloc((size_t)cpic_max_conv, sizeof(CPIC_CONVERSATION));
    if (conv_proto == nullptr) {
        int err = errno;
        CPIC_SLOG("S71", "STInitGlobals", "malloc failed", "%d", err);
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", err, (int)bytes);
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    for (int i = 0; i < cpic_max_conv; i++)
        STInitConvProto(&conv_proto[i]);
    return 0;
}

int STIGetNewConv(const char *function, int *index)
{
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    if (g == nullptr)
        return CM_RESOURCE_FAILURE_RETRY;
    int i = 0;
    while (conv_proto != nullptr && i < cpic_max_conv && conv_proto[i].in_use)
        i++;
    if (conv_proto == nullptr || i >= cpic_max_conv) {
        CPIC_SLOG("S8D", function, "max conv", "%d", cpic_max_conv);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_MAX_CONV, cpic_max_conv);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CPIC_CONVERSATION *conv = &conv_proto[i];
    conv->in_use = 1;
    g->last_conv_idx = i;
    conv->snc_data = (unsigned char *)calloc(1, CPIC_SNC_DATA_LN);
    if (conv->snc_data == nullptr) {
        int err = errno;
        CPIC_SLOG("S71", function, "malloc failed", "%d", err);
        CPIC_ERR_SYS(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_MEM, "malloc", err, CPIC_SNC_DATA_LN);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    conv->snc_data[0] = 1;
    conv->snc_data[773] = 2;  // SNC mode not set
    conv->snc_data[775] = 0;  // role not set
    if (index != nullptr)
        *index = i;
    return 0;
}

CPIC_CONVERSATION *STSearchConv(const unsigned char *convId, unsigned char report)
{
    static const char fn[] = "STSearchConv";
    CPIC_THREAD_GLOBALS *g = R3IGetGlob();
    if (g == nullptr || convId == nullptr)
        return nullptr;
    if (conv_proto != nullptr) {
        int last = g->last_conv_idx;
        if (last >= 0 && last < cpic_max_conv && conv_proto[last].in_use &&
            memcmp(conv_proto[last].conv_id, convId, sizeof(CONVERSATION_ID)) == 0) {
            CPIC_TRC(2, "%s: found conv without search\n", fn);
            return &conv_proto[last];
        }
        for (int i = 0; i < cpic_max_conv; i++) {
            if (conv_proto[i].in_use && memcmp(conv_proto[i].conv_id, convId, sizeof(CONVERSATION_ID)) == 0) {
                g->last_conv_idx = i;
                return &conv_proto[i];
            }
        }
    }
    if (report) {
        char id[9];
        SAP_CMPRCONVID(convId, id);
        CPIC_SLOG("S98", fn, "no conv", "%s", id);
        CPIC_ERR(CPIC_COMP_TCP, CPIC_COMP_VERSION, MODULE, C_NO_CONV, id);
    }
    return nullptr;
}
