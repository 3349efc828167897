// Send: the SX_OBJECT_RECEIVE road from the RFC poll to the fax jobs.
#include "send.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dispatcher.h"
#include "gateway.h"
#include "status.h"

char const* Send::spoolDir = "data";
long Send::idlePoll = 1000;

// After a call the next poll comes at once; polls that find nothing wait
// from this many milliseconds on, twice as long each time, up to idlePoll.
// A caller in turn sends its next call a few milliseconds after its answer,
// so the first steps are kept short: with a first step of 10 ms such callers
// mostly waited for it, while the three extra polls on the way to idle cost
// next to nothing.
static long const firstBusyPoll = 1;

Send::Send(SAP* s)
    : Tarvex(s)
{
    SAP::logger("Send(%p)::Send(%p)", (void*) this, (void*) s);
    active = true;
}

Send::~Send()
{
    SAP::logger("Send(%p)::~Send()", (void*) this);
    Dispatcher::instance().stopTimer(this);
}

void Send::armPoll(long ms)
{
    // One poll entry at most, also after a reconnect.
    Dispatcher::instance().stopTimer(this);
    Dispatcher::instance().startTimer(ms / 1000, (ms % 1000) * 1000, this);
}

bool Send::open(bool reconnect)
{
    SAP::logger("Send(%p)::open(%s)", (void*) this, reconnect ? "true" : "false");
    bool ok = Tarvex::open(reconnect);
    if (ok) {
        pollDelay = idlePoll;
        armPoll(pollDelay);
    }
    return ok;
}

void Send::close()
{
    Tarvex::close();
}

void Send::timerExpired(long, long)
{
    if (!active)
        return;
    // Callers queue at the gateway: after a call (or a ping the library
    // answered) look again at once, and soon after while the next one is
    // on its way; only a connection that stays idle is polled once a second.
    if (sap->rfcWaiting()) {
        sap->dispatch();
        pollDelay = 0;
    } else
        pollDelay = pollDelay < firstBusyPoll ? firstBusyPoll : (pollDelay * 2 > idlePoll ? idlePoll : pollDelay * 2);
    armPoll(pollDelay);
}

bool Send::resetJob()
{
    purgeFileConversions();
    while (getNumberOfFiles() > 0)
        removeFile(0);
    while (getNumberOfJobs() > 0)
        removeJob(0);
    setCurrentJob("default");
    return true;
}

bool Send::pathComponent(fxStr const& v, char const*& why)
{
    if (v.length() == 0) {
        why = "empty";
        return false;
    }
    bool blank = true;
    for (u_int i = 0; i < v.length(); i++) {
        unsigned char c = (unsigned char) v[i];
        if (c < 0x20 || c == 0x7f) {
            why = "holds a control character";
            return false;
        }
        if (c == '/') {
            why = "holds a '/'";
            return false;
        }
        if (c == '"') {
            why = "holds a '\"'";
            return false;
        }
        if (c != ' ')
            blank = false;
    }
    if (blank) {
        why = "blank";
        return false;
    }
    if (v == "." || v == "..") {
        why = "names a directory of its own";
        return false;
    }
    return true;
}

// Whether a name in a spool directory is one this program writes there:
// info.dat, or "doc", the document's index in at least five digits, "." and
// a Doc_type.
static bool spoolFileName(char const* name)
{
    if (strcmp(name, "info.dat") == 0)
        return true;
    if (strncmp(name, "doc", 3) != 0)
        return false;
    size_t i = 3;
    while (name[i] >= '0' && name[i] <= '9')
        i++;
    return i >= 3 + 5 && name[i] == '.' && strlen(name + i + 1) <= sizeof(SXPCKLSTI1::Doc_type);
}

// Removes the files of an earlier call from the directory open as fd. Only
// names this program writes are touched; a link goes as a link (never the
// file it names), and a directory stays.
static bool clearSpoolDirectory(int fd, fxStr const& dir)
{
    int rfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = rfd >= 0 ? fdopendir(rfd) : nullptr;
    if (d == nullptr) {
        SAP::logger("ERROR: %s: %s", (char const*) dir, strerror(errno));
        if (rfd >= 0)
            ::close(rfd);
        return false;
    }
    // Names first, removal after: a directory changed while it is read may
    // show an entry twice or not at all.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (spoolFileName(e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    bool ok = true;
    for (auto const& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            SAP::logger("ERROR: %s/%s of an earlier call not removed: %s", (char const*) dir, name.c_str(),
                        strerror(errno));
            ok = false;
            continue;
        }
        SAP::logger("Removed %s/%s of an earlier call", (char const*) dir, name.c_str());
    }
    return ok;
}

bool Send::prepareSpool(fxStr& why)
{
    char cwd[4096];
    fxStr where = getcwd(cwd, sizeof cwd) != nullptr ? fxStr(cwd) | "/" | spoolDir : fxStr(spoolDir);
    if (mkdir(spoolDir, 0700) == 0) {
        // The umask may have taken bits the spool needs; it gets exactly
        // these.
        if (chmod(spoolDir, 0700) != 0) {
            why = where | ": " | strerror(errno);
            return false;
        }
        SAP::logger("Made the spool directory %s (mode 0700)", (char const*) where);
    } else if (errno != EEXIST) {
        why = where | ": " | strerror(errno);
        return false;
    }
    // A link to a directory elsewhere (another disk) serves as well.
    struct stat st;
    if (stat(spoolDir, &st) != 0) {
        why = where | ": " | strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = where | ": not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = where | fxStr::format(": owned by user %u, not by this process's user %u", (unsigned) st.st_uid,
                                    (unsigned) geteuid());
        return false;
    }
    if (faccessat(AT_FDCWD, spoolDir, W_OK | X_OK, AT_EACCESS) != 0) {
        why = where | ": not writable: " | strerror(errno);
        return false;
    }
    return true;
}

bool Send::spoolDirectory(fxStr const& dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        SAP::logger("ERROR: %s: %s", (char const*) dir, strerror(errno));
        return false;
    }
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        SAP::logger("ERROR: %s is not a spool directory of this process's own", (char const*) dir);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool ok = (st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0;
    if (!ok)
        SAP::logger("ERROR: %s: %s", (char const*) dir, strerror(errno));
    // A call under a Comm_id used before replaces that call's files: left
    // beside the new ones, they would read as one call.
    ok = ok && clearSpoolDirectory(fd, dir);
    ::close(fd);
    return ok;
}

void Send::dropDocuments(fxStr const& failed)
{
    for (u_int i = 0, n = getNumberOfFiles(); i <= n; i++) {
        fxStr const& path = i < n ? getFile(i).name : failed;
        if (unlink(path) == 0)
            SAP::logger("Removed %s: the call's documents were not saved whole", (char const*) path);
        else if (errno != ENOENT)
            SAP::logger("ERROR: %s not removed: %s", (char const*) path, strerror(errno));
    }
}

static fxStr fieldText(char const* field, int size)
{
    return fxStr(field, (u_int) real_len(field, size));
}

static bool holdsQuote(fxStr const& v)
{
    return memchr((char const*) v, '"', v.length()) != nullptr;
}

// A value from SAP or the fax server for a log line: a control character
// (a line break in a receiver, say) is shown as \xHH, so that the line
// stays one line.
static fxStr logText(fxStr const& v)
{
    fxStr out;
    for (u_int i = 0; i < v.length(); i++) {
        unsigned char c = (unsigned char) v[i];
        if (c < 0x20 || c == 0x7f)
            out.append(fxStr::format("\\x%02x", c));
        else
            out.append((char) c);
    }
    return out;
}

bool Send::process(sx_imports* imports, sx_tables* tables)
{
    SAP::logger("Send::process(%p, %p)", (void*) imports, (void*) tables);
    // A connection the server closed while idle is made again before the
    // call needs it. While a reconnect waits for its time, a call may try
    // once itself (see connectNow): a server that is back serves the call
    // now, not when the back-off ends (up to 1024 seconds later).
    if (!connectionStands()) {
        if (reconnectPending())
            connectNow();
        else {
            close();
            open(true);
        }
    }
    resetJob();
    SXRECINFI1 const* info = static_cast<SXRECINFI1 const*>(imports->p[RECEIVE_INFO].addr);
    fxStr commId = fieldText(info->Comm_id, sizeof info->Comm_id);
    fxStr sender = fieldText(info->Sender, sizeof info->Sender);
    fxStr sndViname = fieldText(info->Snd_viname, sizeof info->Snd_viname);
    SAP::logger("Comm_id: %s", (char const*) commId);
    SAP::logger("Sender : %s", (char const*) sender);
    SAP::logger("Snd_viname : %s", (char const*) sndViname);

    // Everything that names a file or goes to the fax server between quotes
    // is checked before anything is written.
    char const* why = "";
    if (!pathComponent(commId, why)) {
        SAP::logger("Comm_id refused: %s", why);
        return false;
    }
    if (holdsQuote(sender) || holdsQuote(sndViname)) {
        SAP::logger("Sender refused: holds a '\"'");
        return false;
    }
    ItHandle packing = tables->t[PACKING_LIST].ithandle;
    ItHandle receivers = tables->t[RECEIVERS].ithandle;
    uint32_t nDocs = ItFill(packing);
    bool packingFits = ItLeng(packing) >= sizeof(SXPCKLSTI1);
    for (uint32_t i = 0; packingFits && i < nDocs; i++) {
        SXPCKLSTI1 const* row = static_cast<SXPCKLSTI1 const*>(ItGetLine(packing, i + 1));
        if (row == nullptr)
            break;
        fxStr type = fieldText(row->Doc_type, sizeof row->Doc_type);
        if (!pathComponent(type, why)) {
            SAP::logger("Doc_type of document %u refused: %s", i, why);
            return false;
        }
        int first = get_int(row->Body_start, sizeof row->Body_start);
        int size = get_int(row->Doc_size, sizeof row->Doc_size);
        if (size < 0 || (size > 0 && first < 1)) {
            SAP::logger("Document %u refused: Body_start or Doc_size out of range", i);
            return false;
        }
    }

    fxStr dir = fxStr(spoolDir) | "/" | commId;
    SAP::logger("Creating %s", (char const*) dir);
    if (!spoolDirectory(dir))
        return false;
    fxStr infoPath = dir | "/info.dat";
    SAP::logger("Opening %s", (char const*) infoPath);
    int fd = ::open(infoPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* fp = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0)
            ::close(fd);
        SAP::logger(" * * * OPEN FAILED * * *");
    } else {
        log_structure(fp, static_cast<SXRECINFI1 const*>(imports->p[RECEIVE_INFO].addr), "");
        log_structure(fp, static_cast<SXDOCCHGI1 const*>(imports->p[DOCUMENT_DATA].addr), "");
        log_structure(fp, static_cast<SXSYSDATI1 const*>(imports->p[SYSTEM_DATA].addr), "");
        log_table<SXEXTRECI1>(fp, &tables->t[RECEIVERS]);
        log_table<SXPCKLSTI1>(fp, &tables->t[PACKING_LIST]);
        fclose(fp);
    }

    for (uint32_t i = 0; i < nDocs; i++) {
        SXPCKLSTI1 const* row =
            packingFits ? static_cast<SXPCKLSTI1 const*>(ItGetLine(packing, i + 1)) : nullptr;
        if (row == nullptr) {
            SAP::logger(" SHORT TABLE - expected %d rows, got %d", (int) nDocs, (int) i);
            break;
        }
        int typeLen = real_len(row->Doc_type, sizeof row->Doc_type);
        int nameLen = real_len(row->Obj_name, sizeof row->Obj_name);
        SAP::logger("Document %d: %.*s.%.*s", (int) i, nameLen, row->Obj_name, typeLen, row->Doc_type);
        fxStr file = fxStr::format("%s/doc%05d.%.*s", (char const*) dir, (int) i, typeLen, row->Doc_type);
        int first = get_int(row->Body_start, sizeof row->Body_start);
        int size = get_int(row->Doc_size, sizeof row->Doc_size);
        ItHandle content = row->Transf_bin[0] == 'X' ? tables->t[CONTENTS_BIN].ithandle
                                                      : tables->t[CONTENTS_TXT].ithandle;
        // A document cut short would be faxed as if it were whole.
        if (save_file(file, content, first, size) != 0) {
            SAP::logger("ERROR: document %d was not saved whole into %s", (int) i, (char const*) file);
            // A full disk would otherwise stay full for every later call.
            dropDocuments(file);
            return false;
        }
        addFile(file);
    }
    // Nothing to send is no fax: jobs made now would go out empty.
    if (getNumberOfFiles() == 0) {
        SAP::logger("ERROR: the call holds no document to send");
        return false;
    }

    if (!setupJob(sender, commId, sndViname)) {
        SAP::logger("Error Creating job: %s", (char const*) emsg);
        SAP::logger("Identity: %s", (char const*) getFromIdentity());
        SAP::logger("Username: %s", (char const*) getUserName());
        SAP::logger("Sender  : %s", (char const*) getSenderName());
        return false;
    }

    uint32_t nRec = ItFill(receivers);
    bool receiversFit = ItLeng(receivers) >= sizeof(SXEXTRECI1);
    for (uint32_t i = 0; i < nRec; i++) {
        // Got for update: the answer carries the rows as changed here.
        SXEXTRECI1* row = receiversFit ? static_cast<SXEXTRECI1*>(ItGupLine(receivers, i + 1)) : nullptr;
        if (row == nullptr) {
            SAP::logger(" SHORT TABLE - expected %d rows, got %d", (int) nRec, (int) i);
            break;
        }
        fxStr receiver = fieldText(row->Receiver, sizeof row->Receiver);
        bool ok = submitJob(receiver);
        setField(row->Code, ok ? "711" : "752");
        setField(row->Msgv1, "Kestrum");
        if (ok)
            setField(row->Msgv4, fxStr(fxStr("Kestrum JOBID: ") | jobid));
        else {
            setField(row->Msgv4, emsg);
            // SAP gets the reason cut to its 50 characters; the log keeps
            // it whole.
            SAP::logger("ERROR: 752 for receiver \"%s\": %s", (char const*) logText(receiver),
                        (char const*) logText(emsg));
        }
    }
    return true;
}

bool Send::setupJob(fxStr& sender, fxStr& commId, fxStr& sndViname)
{
    SendFaxJob& proto = getProtoJob();
    proto.setAutoCoverPage(false);
    proto.setJobTag(fxStr(fxStr("SAP:") | commId));
    proto.setCoverLocation(sender);
    if (maildomain.length() > 0) {
        proto.setMailbox(fxStr(sndViname | "@" | maildomain));
        proto.setNotification("when done");
    } else
        proto.setMailbox("sap");
    addJob();
    if (!prepareForJobSubmissions(emsg)) {
        // The caller logs the reason, which may hold a whole conversion
        // command: once is enough.
        emsg = "Preparation failed: " | emsg;
        removeJob(0);
        return false;
    }
    removeJob(0);
    return sendDocuments(emsg);
}

bool Send::submitJob(fxStr& receiver)
{
    if (holdsQuote(receiver)) {
        emsg = "Receiver holds a '\"'";
        return false;
    }
    SendFaxJob& job = addJob();
    job.setDialString(receiver);
    job.setCoverName(receiver);
    if (!job.createJob(*this, emsg)) {
        // The server may have made the job (JNEW) before a setting failed:
        // left there half made it would wait for ever, or be sent by
        // whoever submits it. The reason stays that of the failed set-up.
        deleteJob(job.getJobID(), "its set-up failed");
        removeJob(0);
        return false;
    }
    jobid = job.getJobID();
    if (jobSubmit(jobid)) {
        if (statusObject != nullptr)
            statusObject->watchJob(jobid);
        removeJob(0);
        return true;
    }
    // The row tells SAP the server's answer to the submission, and SAP
    // sends the fax again: the job refused stays made on the server, to be
    // sent by whoever submits it, unless it goes.
    emsg = getLastResponse();
    deleteJob(jobid, "the server refused its submission");
    removeJob(0);
    return false;
}

void Send::deleteJob(fxStr const& made, char const* why)
{
    u_int digits = 0;
    while (digits < made.length() && made[digits] >= '0' && made[digits] <= '9')
        digits++;
    if (digits == 0)
        return;
    fxStr id = made.head(digits);
    if (!isConnected()) {
        // Lost while the reply was owed: whether the server took the
        // command is not known, and nothing can be sent to it now.
        SAP::logger("ERROR: job %s not deleted (%s): the fax server's connection is gone", (char const*) id, why);
        return;
    }
    SAP::logger("Deleting job %s: %s", (char const*) id, why);
    if (!jobDelete(id))
        SAP::logger("ERROR: job %s not deleted: %s", (char const*) id, (char const*) getLastResponse());
}
