// Fuzz target: received bytes through the SNC frame reader (SncPUnFrame),
// then through the state machine (SncPFrameIn and SncProcessInput) of a
// session in one of several states, and a send behind it.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sncfakegss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sncfake::Start();
    if (size < 2)
        return 0;
    unsigned mode = data[0] % 7, knobs = data[1];
    data += 2;
    size -= 2;
    sncfake::ctx_time = knobs & 0x80 ? GSS_C_INDEFINITE : (knobs & 0x7f) * 10u;
    sncfake::cred_time = knobs & 0x40 ? GSS_C_INDEFINITE : 700;

    SNC_HDL_DESC probe{};
    probe.magic = SNC_HDL_MAGIC;
    SNC_FRAME f;
    SncPUnFrame(&probe, data, size, &f);

    SNC_HDL h = nullptr, peer = nullptr;
    switch (mode) {
    case 0:  // acceptor waiting for the initiator
        SncSessionInit(&h);
        SncSessionAcceptor(h, 0);
        break;
    case 1:  // acceptor with a name of its own and an expected peer
        SncSessionInit(&h);
        SncSetMyName(h, "p:svc");
        SncSessionAcceptFrom(h, 0, "p:I");
        break;
    case 2: {  // initiator that sent its INIT
        SncSessionInit(&h);
        SncSessionInitiator(h, 1, 0, "p:svc");
        unsigned char done;
        void *o;
        unsigned ol;
        SncProcessOutput(h, "", 0, &done, &o, &ol);
        break;
    }
    case 3:  // established acceptor
    case 4:  // established initiator
        if (sncfake::Pair(&peer, &h, 1 + knobs % 3) && mode == 4)
            std::swap(peer, h);
        if (h != nullptr && (knobs & 0x20))
            h->refresh_watermark = 21600;
        break;
    case 5:  // named only
        SncSessionInit(&h);
        h->state = SNC_STATE_UNDECIDED;
        break;
    default:  // a session never started: its data calls are refused
        SncSessionInit(&h);
        break;
    }
    if (h != nullptr) {
        const unsigned char *d = nullptr;
        size_t dl = 0, consumed = 0;
        unsigned status = 0;
        if (h->state != SNC_STATE_NONE)
            SncPFrameIn(h, data, size, &h->obuf, &d, &dl, &consumed, &status);
        void *o = nullptr, *b = nullptr;
        unsigned ol = 0, bl = 0;
        SncProcessInput(h, data, (unsigned)size, &o, &ol, &b, &bl);
        unsigned char done;
        SncProcessOutput(h, "reply", 5, &done, &o, &ol);
        char *name;
        SncGetPeerName(h, &name);
    }
    sncfake::Done(&h);
    sncfake::Done(&peer);
    return 0;
}
