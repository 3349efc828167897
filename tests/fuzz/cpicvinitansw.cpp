// Fuzz target: the answer of a combined conversation start, as
// STIVinitAnswer reads and hands it out, the gateway's bytes handed over in
// pieces the input chooses (some reads time out), for partners of every
// header version, with and without the receive, and lengths asked for up to
// the most a start may ask. Nothing may be written beyond the length asked
// for (nothing at all without the receive), the received length stays
// within it, and whatever the answer, the record is either kept with its id
// or given back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpicappc.h"
#include "cpicconv.h"
#include "cpicglob.h"
#include "cpictrc.h"
#include "cpicvinit.h"
#include "dptrace.h"
#include "errinfo.h"
#include "gwtools.h"
#include "ni.h"
#include "nifeed.h"
#include "niuxi.h"
#include "nixxi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nifeed::Quiet(2);
    if (size < 6)
        return 0;
    if (nifeed::Once()) {
        init_trace = 0;  // the trace stays in the sink: no trace file of its own
        CM_RETURN_CODE rc;
        if (STInitGlobals(&rc, 0) != 0)
            abort();
    }
    static const unsigned char versions[] = {6, 5, 1, 2, 4};
    unsigned char version = versions[data[0] % sizeof versions];
    int requested = (int)((data[1] | data[2] << 8) % (CPIC_VINIT_DATA_MAX + 1));
    bool receive = data[3] & 1;
    nifeed::Feed(data + 6, size - 6, data[4] | (uint32_t)data[5] << 8, 5, 211);

    int index = -1;
    if (STIGetNewConv("fuzz", &index) != 0)
        abort();
    CPIC_CONVERSATION *conv = &conv_proto[index];
    if (STIAllocBuffer(conv, "fuzz") != 0)
        abort();
    NITAB_ENTRY *row = nifeed::Connect();
    if (row == nullptr)
        abort();
    conv->read_hdl = conv->write_hdl = NiHdl(row);
    conv->partner_version = version;
    conv->hdr_len = (uint32_t)GwHdrLen2(version);
    conv->own_timeout_set = 1;
    conv->own_timeout = 5;

    // The caller's buffer has exactly the room asked for, and a guard behind.
    const size_t guard = 64;
    std::vector<unsigned char> buffer((size_t)requested + guard, 0xA5);
    unsigned char id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    int dr = -7, rl = -7, sr = -7, rts = -7;
    CM_RETURN_CODE rc = -7;
    ErrClear();
    CM_RETURN_CODE r = STIVinitAnswer(conv, id, buffer.data(), receive, requested, &dr, &rl, &sr, &rts, &rc);
    if (r != rc)
        abort();
    if (rl < 0 || rl > requested || (!receive && rl != 0))
        abort();
    size_t untouched = receive ? (size_t)requested : 0;
    for (size_t i = untouched; i < buffer.size(); i++)
        if (buffer[i] != 0xA5)
            abort();
    if (!receive && (dr != 0 || sr != 0 || (rts != 0 && rts != 1)))
        abort();
    if (r == CM_OK) {
        if (!conv->in_use || memcmp(conv->conv_id, id, sizeof id) != 0)
            abort();
        ISTDEAL(conv);
    } else if (conv->in_use) {
        abort();  // any other code gives the record back
    }
    nifeed::Finish();
    ErrClear();
    return 0;
}
