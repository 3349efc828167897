// Default callbacks of the event loop.
#include "iohandler.h"

// An event whose callback is not overridden detaches its descriptor, while timer and child events
// are ignored.
IOHandler::~IOHandler() = default;

int IOHandler::inputReady(int)
{
    return -1;
}

int IOHandler::outputReady(int)
{
    return -1;
}

int IOHandler::exceptionRaised(int)
{
    return -1;
}

void IOHandler::timerExpired(long, long) {}

void IOHandler::childStatus(int, int) {}
