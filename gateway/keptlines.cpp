// Kept lines: a fixed table of lines a signal handler can write.
#include "keptlines.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "jobbook.h"
#include "reportqueue.h"

// A slot is read only while `used` is set, which is set after its text is
// complete and cleared before the text goes; the process is
// single-threaded, so the handler interrupts either side of such a step,
// never the middle of one.
namespace {
struct KeptLine {
    char* text = nullptr;
    size_t length = 0;
    volatile sig_atomic_t used = 0;
};
}

size_t const keptLinesMax = ReportQueue::maxPending + JobBook::maxRecords;

static KeptLine kept[ReportQueue::maxPending + JobBook::maxRecords];
static int keptFree[ReportQueue::maxPending + JobBook::maxRecords];  // free slots, a stack (ordinary context only)
static size_t keptFreeTop = 0;
static bool keptReady = false;

// A line longer than this (a receiver or Comm_id of many kilobytes from the
// fax server) is cut: what is kept for the end stays bounded.
static size_t const keptLineMax = 2048;

int keepLine(std::string const& line)
{
    if (!keptReady) {
        for (size_t i = 0; i < keptLinesMax; i++)
            keptFree[i] = (int) (keptLinesMax - 1 - i);
        keptFreeTop = keptLinesMax;
        keptReady = true;
    }
    if (keptFreeTop == 0)
        return -1;
    size_t n = line.size() < keptLineMax ? line.size() : keptLineMax;
    char* text = static_cast<char*>(malloc(n + 1));
    if (text == nullptr)
        return -1;
    memcpy(text, line.data(), n);
    text[n] = '\n';
    int slot = keptFree[--keptFreeTop];
    kept[slot].text = text;
    kept[slot].length = n + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    kept[slot].used = 1;
    return slot;
}

void dropLine(int& slot)
{
    if (slot < 0 || (size_t) slot >= keptLinesMax)
        return;
    kept[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    free(kept[slot].text);
    kept[slot].text = nullptr;
    kept[slot].length = 0;
    keptFree[keptFreeTop++] = slot;
    slot = -1;
}

void writeKeptLines(int fd)
{
    for (size_t i = 0; i < keptLinesMax; i++) {
        if (!kept[i].used)
            continue;
        char const* p = kept[i].text;
        size_t left = kept[i].length;
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= (size_t) n;
        }
    }
}

std::vector<std::string> keptLines()
{
    std::vector<std::string> out;
    for (size_t i = 0; i < keptLinesMax; i++)
        if (kept[i].used)
            out.emplace_back(kept[i].text, kept[i].length - 1);
    return out;
}
