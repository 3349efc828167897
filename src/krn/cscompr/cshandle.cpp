// Compression with stream handles: each stream keeps its state in a block of
// its own, so up to 50 streams of either direction run side by side. The
// algorithms are the same code the plain calls use, given this block.
#include <cstdlib>

#include "csstate.h"

namespace {

// The pointers stay null until StateOf allocates the state for the algorithm and direction
// actually used.
struct CsStreamBlock {
    CsLzcComp *lzc_comp;
    CsLzhComp *lzh_comp;
    CsLzcDecomp *lzc_decomp;
    CsLzhDecomp *lzh_decomp;
};

// A slot in use has a block, but a block does not mean the slot is in use, since the kept slots
// hold theirs after closing.
struct CsSlot {
    CsStreamBlock *block;
    int in_use;
    int algorithm;               // 0 until the first call
};

CsSlot CsHandle[CS_MAX_HANDLES];

// Slots 0 and 1 keep their blocks for reuse; the others give them back.
enum { CS_KEPT_SLOTS = 2 };

void FreeBlock(CsStreamBlock *b)
{
    // States that were never allocated are null, which free accepts.
    free(b->lzc_comp);
    free(b->lzh_comp);
    free(b->lzc_decomp);
    free(b->lzh_decomp);
    free(b);
}

void CsFreeHandle(int slot)
{
    CsSlot &s = CsHandle[slot];
    s.in_use = 0;
    s.algorithm = 0;
    // A kept slot retains its block with the old stream's states in it. Setting algorithm to 0
    // above is what stops the next owner from continuing that stream, as its first call must then
    // carry the init bit.
    if (slot >= CS_KEPT_SLOTS && s.block != nullptr) {
        FreeBlock(s.block);
        s.block = nullptr;
    }
}

// Slot of a valid handle, or -1.
int CsTestValidHandle(int handle)
{
    // Handles 300 to 349 map to slots 0 to 49, so 307 is slot 7. The range is tested first because
    // the slot number indexes CsHandle.
    if (handle < CS_HANDLE_BASE || handle >= CS_HANDLE_BASE + CS_MAX_HANDLES)
        return -1;
    int slot = handle - CS_HANDLE_BASE;
    // The block alone proves nothing for slots 0 and 1, which keep it after closing, so in_use is
    // tested as well.
    if (CsHandle[slot].block == nullptr || !CsHandle[slot].in_use)
        return -1;
    return slot;
}

// The state of one algorithm and direction, allocated on first use.
template <typename T>
T *StateOf(T *&p)
{
    // The parameter is a reference, so the new state is stored in the stream's block and found
    // again by later calls. If calloc fails the pointer stays null, and the callers report
    // CS_E_NO_MORE_HANDLES.
    if (p == nullptr)
        p = static_cast<T *>(calloc(1, sizeof(T)));
    return p;
}

int Finish(int slot, int rc)
{
    // The end of the stream or an error closes the handle, while CS_END_OUTBUFFER and
    // CS_END_INBUFFER keep it open. After either closing result the caller must drop the handle:
    // CsRGetHandle may give the same number to another stream, which a late CsRCloseHandle would
    // then close.
    if (rc == CS_END_OF_STREAM || rc < 0)
        CsFreeHandle(slot);
    return rc;
}

// The lowest slot not in use, or -1.
int CsSearchNewHandle()
{
    // Searching from 0 tries the kept slots first, so their blocks are reused before others are
    // allocated.
    for (int slot = 0; slot < CS_MAX_HANDLES; slot++)
        if (!CsHandle[slot].in_use)
            return slot;
    return -1;
}

// Gives the slot its state block unless it kept one and marks it in use;
// -1 without memory.
int CsAllocHandle(int slot)
{
    CsSlot &s = CsHandle[slot];
    // calloc leaves the four state pointers null, which both StateOf and FreeBlock rely on.
    if (s.block == nullptr)
        s.block = static_cast<CsStreamBlock *>(calloc(1, sizeof(CsStreamBlock)));
    if (s.block == nullptr)
        return -1;
    // Marked only once the block exists, so a failed allocation leaves the slot free.
    s.in_use = 1;
    s.algorithm = 0;
    return 0;
}

}  // namespace

int CsRGetHandle(int *handle)
{
    int slot = CsSearchNewHandle();
    // On failure the handle becomes -1, which CsTestValidHandle refuses because it lies below 300.
    if (slot < 0 || CsAllocHandle(slot) != 0) {
        *handle = -1;
        return CS_E_NO_MORE_HANDLES;
    }
    *handle = CS_HANDLE_BASE + slot;
    return 0;
}

void CsRCloseHandle(int handle)
{
    int slot = CsTestValidHandle(handle);
    if (slot >= 0)
        CsFreeHandle(slot);
}

void CsRCloseAllHandles()
{
    // Slots 0 and 1 keep their blocks here too, so this call does not return all memory.
    for (int slot = 0; slot < CS_MAX_HANDLES; slot++)
        if (CsHandle[slot].in_use)
            CsFreeHandle(slot);
}

int CsRCompress(int handle, int sumlen, const unsigned char *inbuf, int inlen,
                unsigned char *outbuf, int outlen, int option, int *bytes_read,
                int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    int slot = CsTestValidHandle(handle);
    // Returned without Finish, since there is no slot to free.
    if (slot < 0)
        return CS_E_INVALID_HANDLE;
    CsSlot &s = CsHandle[slot];
    if (inlen < 0)
        inlen = 0;
    if (option & CS_INIT_COMPRESS) {
        switch (option & CS_ALGORITHM_MASK) {
        case CS_LZC: s.algorithm = CS_ALGORITHM_LZC; break;
        case CS_LZH: s.algorithm = CS_ALGORITHM_LZH; break;
        default: return Finish(slot, CS_E_UNKNOWN_ALG);
        }
    }
    // Later calls come without the init bit and rely on the algorithm remembered in the slot.
    if (s.algorithm == CS_ALGORITHM_LZC) {
        CsLzcComp *st = StateOf(s.block->lzc_comp);
        if (st == nullptr)
            return Finish(slot, CS_E_NO_MORE_HANDLES);
        return Finish(slot, CsRComprLZC(st, sumlen, inbuf, inlen, outbuf, outlen, option,
                                        bytes_read, bytes_written));
    }
    if (s.algorithm == CS_ALGORITHM_LZH) {
        CsLzhComp *st = StateOf(s.block->lzh_comp);
        if (st == nullptr)
            return Finish(slot, CS_E_NO_MORE_HANDLES);
        return Finish(slot, CsRComprLZH(st, sumlen, inbuf, inlen, outbuf, outlen, option,
                                        bytes_read, bytes_written));
    }
    // Reached when the algorithm is still 0, that is, when the first call on the handle lacked the
    // init bit. This also closes the handle.
    return Finish(slot, CS_E_UNKNOWN_ALG);
}

int CsRDecompress(int handle, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
                  int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    int slot = CsTestValidHandle(handle);
    if (slot < 0)
        return CS_E_INVALID_HANDLE;
    CsSlot &s = CsHandle[slot];
    if (option & CS_INIT_DECOMPRESS) {
        if (inbuf == nullptr || inlen < CS_HEAD_SIZE)
            return Finish(slot, inbuf == nullptr ? CS_E_INVALID_ADDR : CS_E_IN_BUFFER_LEN);
        // The nibble is stored untested: a header byte of 0x13 gives 3, matches neither branch
        // below and ends in CS_E_UNKNOWN_ALG with the handle closed.
        s.algorithm = CsGetAlgorithm(inbuf);
    }
    if (s.algorithm == CS_ALGORITHM_LZC) {
        CsLzcDecomp *st = StateOf(s.block->lzc_decomp);
        if (st == nullptr)
            return Finish(slot, CS_E_NO_MORE_HANDLES);
        return Finish(slot, CsRDecomprLZC(st, inbuf, inlen, outbuf, outlen, option, bytes_read,
                                          bytes_written));
    }
    if (s.algorithm == CS_ALGORITHM_LZH) {
        CsLzhDecomp *st = StateOf(s.block->lzh_decomp);
        if (st == nullptr)
            return Finish(slot, CS_E_NO_MORE_HANDLES);
        return Finish(slot, CsRDecomprLZH(st, inbuf, inlen, outbuf, outlen, option, bytes_read,
                                          bytes_written));
    }
    return Finish(slot, CS_E_UNKNOWN_ALG);
}

int CsRInitCompress(int handle, unsigned char *outbuf, int sumlen, int option)
{
    static const unsigned char no_input[1] = {0};
    int rd, wr;
    // An error here has already closed the handle through Finish, so the caller needs a new one
    // before trying again.
    int rc = CsRCompress(handle, sumlen, no_input, 0, outbuf, CS_HEAD_SIZE,
                         option | CS_INIT_COMPRESS, &rd, &wr);
    return rc < 0 ? rc : 0;
}

int CsRInitDecompress(int handle, const unsigned char *header)
{
    static unsigned char no_output[1];
    int rd, wr;
    // As in CsRInitCompress, a refused header costs the caller the handle. After success, input
    // continues behind the header with the init bit off.
    int rc = CsRDecompress(handle, header, CS_HEAD_SIZE, no_output, 0, CS_INIT_DECOMPRESS, &rd, &wr);
    return rc < 0 ? rc : 0;
}

int CsRSetHead(unsigned char *outbuf, int sumlen, unsigned char algorithm, unsigned char special)
{
    return CsSetHead(outbuf, sumlen, algorithm, special);
}

int CsRGetLen(const unsigned char *header) { return CsGetLen(header); }
int CsRGetAlgorithm(const unsigned char *header) { return CsGetAlgorithm(header); }
int CsRGetVersion(const unsigned char *header) { return CsGetVersion(header); }
int CsRGetStorageSize() { return 0; }
