// Status formats of the fax-server client: the four printf-like list
// formats the server uses, and column headers built from them.
#include <ctype.h>

#include <string>

#include "faxclient.h"

// Keeps a local copy of each list format in step with the server and expands a format into a line
// of column titles. A setter sends the format at once when logged in, otherwise stores it and
// raises a pending bit in the shared state word. The matching getter later sends what is pending,
// or asks the server when the local copy is empty. The header methods fetch through these getters,
// so they may issue a command first, then pass the format and the table of its own kind to one
// common expander.
FaxClient::FaxFmtHeader const FaxClient::jobFormats[] = {
    { 'A', "SUB" }, { 'B', "PWD" }, { 'C', "Company" }, { 'D', "Dials" }, { 'E', "BR" }, { 'F', "Tagline" },
    { 'G', "ST" }, { 'H', "DF" }, { 'I', "UsrPri" }, { 'J', "JobTag" }, { 'K', "EC" }, { 'L', "Location" },
    { 'M', "MailAddr" }, { 'N', "DT" }, { 'O', "CC" }, { 'P', "Pages" }, { 'Q', "MinSP" }, { 'R', "Receiver" },
    { 'S', "Sender" }, { 'T', "Tries" }, { 'U', "ChopThreshold" }, { 'V', "DoneOp" }, { 'W', "CommID" },
    { 'X', "JobType" }, { 'Y', "Date       Time" }, { 'Z', "UNIX Time" }, { 'a', "State" }, { 'b', "NTries" },
    { 'c', "Client" }, { 'd', "TotDials" }, { 'e', "Number" }, { 'f', "NDials" }, { 'g', "GID" },
    { 'h', "Chop" }, { 'i', "Priority" }, { 'j', "JID" }, { 'k', "LastTime" }, { 'l', "PageLength" },
    { 'm', "Modem" }, { 'n', "Notify" }, { 'o', "Owner" }, { 'p', "Pages" }, { 'q', "RetryTime" },
    { 'r', "Resolution" }, { 's', "Status" }, { 't', "TotTries" }, { 'u', "MaxTries" }, { 'v', "DialString" },
    { 'w', "PageWidth" }, { 'x', "MaxDials" }, { 'y', "TotPages" }, { 'z', "TTS" }, { '\0', nullptr },
};
// The same letter means different things in different tables: 'a' is State for jobs, SUB here and
// LastAcc for files. A format must therefore be expanded with the table of its own kind. The row
// with the '\0' key must stay last, since the search in makeHeader has no other bound.
FaxClient::FaxFmtHeader const FaxClient::recvFormats[] = {
    { 'Y', "Date       Time" }, { 'a', "SUB" }, { 'b', "BR" }, { 'd', "DF" }, { 'e', "Error" },
    { 'f', "Filename" }, { 'h', "Time" }, { 'i', "CIDName" }, { 'j', "CIDNumber" }, { 'l', "Length" },
    { 'm', "Protect" }, { 'n', "Size" }, { 'o', "Owner" }, { 'p', "Pages" }, { 'q', "Protect" },
    { 'r', "Resolution" }, { 's', "Sender/TSI" }, { 't', "Recvd@" }, { 'w', "Width" }, { 'z', " " },
    { '\0', nullptr },
};
FaxClient::FaxFmtHeader const FaxClient::modemFormats[] = {
    { 'h', "Host" }, { 'l', "LocalID" }, { 'm', "Modem" }, { 'n', "Number" }, { 'r', "MaxRecv" },
    { 's', "Status" }, { 't', "Tracing" }, { 'v', "Speaker" }, { 'z', " " }, { '\0', nullptr },
};
FaxClient::FaxFmtHeader const FaxClient::fileFormats[] = {
    { 'a', "LastAcc" }, { 'c', "Created" }, { 'd', "Device" }, { 'f', "Filename" }, { 'g', "GID" },
    { 'l', "Links" }, { 'm', "LastMod" }, { 'o', "Owner" }, { 'p', "Protect" }, { 'q', "Protect" },
    { 'r', "RootDev" }, { 's', "Size" }, { 'u', "UID" }, { '\0', nullptr },
};

// A refused command leaves both the stored format and the pending bit as they were. Without a
// login, true only means that the format was stored.
bool FaxClient::setStatusFormat(char const* cmd, u_int flag, fxStr& field, char const* value)
{
    if (isLoggedIn()) {
        if (command("%s \"%s\"", cmd, value) != 2) {
            printError("%s", (char const*) lastResponse);
            return false;
        }
        // The server now holds the newer format, so one still pending from before the login must
        // not be sent over it.
        state &= ~flag;
    } else
        state |= flag;
    field = value;
    return true;
}

// Returns the member itself, whatever the outcome, so a failure shows only in the printed error
// and the text may change with a later set or get.
fxStr const& FaxClient::getStatusFormat(u_int flag, char const* cmd, fxStr& field)
{
    if (!isLoggedIn())
        return field;
    // Pending is tested before empty, so a format set locally goes out instead of being replaced
    // by the server's. If the command fails the bit stays set and the next call tries again.
    if (state & flag) {
        if (command("%s \"%s\"", cmd, (char const*) field) == 2)
            state &= ~flag;
        else
            printError("%s", (char const*) lastResponse);
    } else if (field.length() == 0) {
        // The first four characters of the reply, its three-digit code and the separator, are cut
        // off. A reply with nothing after them leaves the field empty, so the next call asks
        // again.
        if (command("%s", cmd) == 2)
            field = lastResponse.length() > 4 ? lastResponse.tail(lastResponse.length() - 4) : fxStr();
        else
            printError("%s", (char const*) lastResponse);
    }
    return field;
}

// Command, pending bit and field must be the same trio in the setter here and in its getter below,
// or a stored format would be sent under the wrong command.
bool FaxClient::setJobStatusFormat(char const* f) { return setStatusFormat("JOBFMT", FS_JFMTPEND, jobFmt, f); }
bool FaxClient::setRecvStatusFormat(char const* f) { return setStatusFormat("RCVFMT", FS_RFMTPEND, recvFmt, f); }
bool FaxClient::setModemStatusFormat(char const* f) { return setStatusFormat("MDMFMT", FS_MFMTPEND, modemFmt, f); }
bool FaxClient::setFileStatusFormat(char const* f) { return setStatusFormat("FILEFMT", FS_FFMTPEND, fileFmt, f); }

fxStr const& FaxClient::getJobStatusFormat() { return getStatusFormat(FS_JFMTPEND, "JOBFMT", jobFmt); }
fxStr const& FaxClient::getRecvStatusFormat() { return getStatusFormat(FS_RFMTPEND, "RCVFMT", recvFmt); }
fxStr const& FaxClient::getModemStatusFormat() { return getStatusFormat(FS_MFMTPEND, "MDMFMT", modemFmt); }
fxStr const& FaxClient::getFileStatusFormat() { return getStatusFormat(FS_FFMTPEND, "FILEFMT", fileFmt); }

void FaxClient::getJobStatusHeader(fxStr& header) { makeHeader(getJobStatusFormat(), jobFormats, header); }
void FaxClient::getRecvStatusHeader(fxStr& header) { makeHeader(getRecvStatusFormat(), recvFormats, header); }
void FaxClient::getModemStatusHeader(fxStr& header) { makeHeader(getModemStatusFormat(), modemFormats, header); }
void FaxClient::getFileStatusHeader(fxStr& header) { makeHeader(getFileStatusFormat(), fileFormats, header); }

// Appends to header without clearing it, so text the caller already put there stays in front.
void FaxClient::makeHeader(char const* fmt, FaxFmtHeader const* table, fxStr& header)
{
    // Widths and precisions come from formats that may be configured or sent
    // by the server; a column wider than this is no column anyone wants, and
    // an unbounded one would make the header as large as the number says.
    static int const maxWidth = 1024;
    // The conversion text kept for copying an unknown conversion: "%", "-"
    // and the width up to this many characters, one more with the precision.
    static size_t const keepWidth = 16;
    static size_t const keepPrec = 17;
    char const* cp = fmt;
    while (*cp != '\0') {
        if (*cp != '%') {
            header.append(*cp++);
            continue;
        }
        std::string conv(1, *cp++);
        if (*cp == '\0') {              // a lone "%" at the very end
            header.append('%');
            break;
        }
        bool left = false;
        if (*cp == '-') {
            left = true;
            conv.push_back(*cp++);
        }
        int width = 0;
        bool haveWidth = false;
        while (isdigit((unsigned char) *cp)) {
            haveWidth = true;
            width = width * 10 + (*cp - '0');
            // Clamping after every digit also keeps the int from overflowing: "99999" runs 9, 99,
            // 999, 1024, 1024.
            if (width > maxWidth)
                width = maxWidth;
            if (conv.size() < keepWidth)
                conv.push_back(*cp);
            cp++;
        }
        int prec = 0;
        bool havePrec = false;
        if (*cp == '.') {
            havePrec = true;
            if (conv.size() < keepPrec)
                conv.push_back(*cp);
            cp++;
            while (isdigit((unsigned char) *cp)) {
                prec = prec * 10 + (*cp - '0');
                if (prec > maxWidth)
                    prec = maxWidth;
                if (conv.size() < keepPrec)
                    conv.push_back(*cp);
                cp++;
            }
        }
        char c = *cp;
        if (c == '\0') {                // unfinished conversion: copied as it is
            header.append(conv.data(), (u_int) conv.size());
            break;
        }
        cp++;
        // "%%" gives one percent sign, and so does "%5%", whose width is dropped.
        if (c == '%') {
            header.append('%');
            continue;
        }
        FaxFmtHeader const* h = table;
        while (h->fmt != '\0' && h->fmt != c)
            h++;
        // A letter the table lacks is copied with its conversion text, so "%-5!" appears unchanged
        // in the header.
        if (h->fmt == '\0') {
            conv.push_back(c);
            header.append(conv.data(), (u_int) conv.size());
            continue;
        }
        if (!haveWidth && !havePrec) {
            header.append(h->title);
            continue;
        }
        // A width alone also cuts the title, to keep columns aligned: "%-3o" turns "Owner" into
        // "Own". With a bare dot, as in "%5.o", the precision is 0 and the column is five blanks.
        if (!havePrec)
            prec = width;
        // A negative width given through "*" means left-justified in printf, so one format string
        // serves both alignments.
        if (left)
            width = -width;
        header.append(faxFormat("%*.*s", width, prec, h->title));
    }
}
