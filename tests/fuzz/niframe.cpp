// Fuzz target: the framing state machine fed a byte stream in random pieces
// (the partner's recv answers with pieces the input chooses), read through
// the public NiRead with buffers of random sizes. Every data packet that
// comes out whole must equal the same packet cut from the stream directly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dptrace.h"
#include "errinfo.h"
#include "ni.h"
#include "nifeed.h"
#include "niuxi.h"
#include "nixxi.h"

using nifeed::next_rand;
using nifeed::stream;
using nifeed::streamLen;
using nifeed::streamPos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nifeed::Quiet(1);
    if (size < 4)
        return 0;
    nifeed::Once();
    uint32_t seed = (uint32_t)data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16) | ((uint32_t)data[3] << 24);
    nifeed::Feed(data + 4, size - 4, seed, 5, 9);

    // The packets as a direct cut of the stream gives them, by the stream
    // offset at which each one ends.
    std::vector<std::pair<size_t, std::string>> want;
    size_t off = 0;
    while (off + 4 <= streamLen) {
        int32_t n = (int32_t)ni_get32(stream + off);
        if (n < 0 || (size_t)n > streamLen - off - 4)
            break;
        want.emplace_back(off + 4 + (size_t)n, std::string((const char *)stream + off + 4, (size_t)n));
        off += 4 + (size_t)n;
    }

    NITAB_ENTRY *row = nifeed::Connect();
    if (row == nullptr)
        return 0;
    NI_HDL h = NiHdl(row);

    std::string current;
    for (int calls = 0; calls < 100000; calls++) {
        char buf[64];
        int bsize = (int)(next_rand() % sizeof buf);
        int n = 0;
        NI_RC rc = NiRead(h, buf, bsize, next_rand() % 2 == 0 ? 0 : 100, &n);
        if (n < 0 || n > bsize)
            abort();
        current.append(buf, (size_t)n);
        if (rc == 0) {
            // A whole data packet: the one that ends where reading stopped,
            // since nothing is read beyond the current packet.
            bool found = false;
            for (const auto &w : want)
                if (w.first == streamPos) {
                    if (w.second != current)
                        abort();
                    found = true;
                }
            if (!found)
                abort();
            current.clear();
            continue;
        }
        if (rc == NIECONN_BROKEN || row->bytes_to_read < 0)
            break;
        if (row->bytes_to_read == 0 && row->hdr_to_read == 0)
            current.clear();  // a control packet was consumed
    }
    nifeed::Finish();
    NiCloseHandle(h);
    ErrClear();
    return 0;
}
