// Fuzz target: gateway answers as AsRcvFromGw reads them, the stream handed
// over in pieces the input chooses (the reads time out in between and are
// resumed in place), for partners of every header version and data lengths
// asked for. Nothing may be read or copied beyond what was asked for, and a
// time-out keeps no more than one answer can hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpicappc.h"
#include "cpicconv.h"
#include "dptrace.h"
#include "errinfo.h"
#include "gwtools.h"
#include "ni.h"
#include "nifeed.h"
#include "niuxi.h"
#include "nixxi.h"

using nifeed::next_rand;
using nifeed::streamLen;
using nifeed::streamPos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CPIC_CONVERSATION conv;
    nifeed::Quiet(2);
    if (size < 6)
        return 0;
    if (nifeed::Once()) {
        STInitConvProto(&conv);
        conv.buffer = (unsigned char *)calloc(1, CPIC_CONV_BUFFER_LN);
    }
    static const unsigned char versions[] = {6, 5, 1, 2, 4};
    unsigned char version = versions[data[0] % sizeof versions];
    int wanted = (int)((data[1] | data[2] << 8) % (CPIC_SNC_READ_LN + 100)) - 50;
    bool withDest = data[5] & 1;
    nifeed::Feed(data + 6, size - 6, data[3] | (uint32_t)data[4] << 8, 4, 97);

    NITAB_ENTRY *row = nifeed::Connect();
    if (row == nullptr)
        return 0;
    conv.read_hdl = conv.write_hdl = NiHdl(row);
    conv.partner_version = version;
    conv.hdr_len = (uint32_t)GwHdrLen2(version);
    conv.kept_bytes = 0;
    conv.cancel_request = 0;

    // The caller's data area has exactly the room asked for, and the answer
    // is read into an area of exactly the header and that room: heap blocks
    // of these sizes, so a byte read or copied past them is caught.
    int room = wanted < 0 ? 0 : wanted > CPIC_SNC_READ_LN ? CPIC_SNC_READ_LN : wanted;
    unsigned char *dest = (unsigned char *)malloc((size_t)room);
    unsigned char *hdr = (unsigned char *)malloc(conv.hdr_len + (size_t)room);
    for (int calls = 0; calls < 10000; calls++) {
        ErrClear();
        size_t posBefore = streamPos;
        int received = -1;
        CM_RETURN_CODE rc = 0;
        int r = AsRcvFromGw(&conv, hdr, withDest ? dest : nullptr, wanted, &received, next_rand() % 2 ? 0 : 5,
                            &rc);
        if (received < 0 || received > (int)conv.hdr_len + room)
            abort();
        if (r == -3) {
            // a time-out keeps what was read of the answer (a ping completed
            // meanwhile was dropped), never more than one answer can hold
            if (conv.kept_bytes > conv.hdr_len + (uint32_t)room)
                abort();
            if (streamPos == posBefore && streamPos >= streamLen)
                break;
            continue;
        }
        if (conv.kept_bytes != 0)
            abort();
        if (r != 0)
            break;  // the connection is given up
    }
    free(dest);
    free(hdr);
    nifeed::Finish();
    NiCloseHandle(conv.read_hdl);
    conv.read_hdl = conv.write_hdl = NI_INVALID_HDL;
    ErrClear();
    return 0;
}
