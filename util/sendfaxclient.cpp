// Job-submission client: a fax-server client with a prototype job, lists of
// jobs, documents and poll requests, the typing and dial rules, and the
// steps that prepare, convert, upload and submit.
#include "sendfaxclient.h"
#include "dialrules.h"
#include "pagesize.h"
#include "typerules.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>

// Turns a list of jobs and documents into submitted fax jobs in two stages.
// prepareForJobSubmissions settles the sender, loads the rules, types and converts each document,
// counts pages and makes cover pages; submitJobs then uploads the results and creates and submits
// each job. The setup flag links the stages: adding a job, document or poll request clears it, and
// only a completed preparation sets it. Conversions and cover pages go to temporary files recorded
// in a process-wide table, so that a signal handler can delete them and kill the running command.
#define N(a) (sizeof(a) / sizeof(a[0]))

// Conversion outputs and cover pages are made from this pattern.
static const char TEMPLATE[] = "/tmp//vizeriXXXXXX";

// The record of the temporary files for a signal handler. A slot is read
// only while `used` is set, which is set after its name is complete and
// cleared before it is written again; a larger table is published whole
// before the old one goes. The process is single-threaded: the handler
// interrupts either side of such a step, never the middle of one.
namespace {
struct TempSlot {
    char name[sizeof(TEMPLATE)];
    volatile sig_atomic_t used;
};
// Size and slots sit behind one pointer so that a single atomic store publishes both. A handler
// can never pair the new size with the old slots.
struct TempTable {
    size_t size;
    TempSlot* slots;
};
std::atomic<TempTable*> tempTable{nullptr};
static_assert(std::atomic<TempTable*>::is_always_lock_free, "read by a signal handler");
// The command running now (a process group of its own), 0 for none.
volatile sig_atomic_t runningChild = 0;

// Every name made from TEMPLATE has its exact length, 18 characters. This test is what lets the
// functions below copy and compare a fixed sizeof(TEMPLATE) bytes, terminator included, without
// running past the end of a shorter path.
bool isTempName(const char* path)
{
    return path != nullptr && strlen(path) == sizeof(TEMPLATE) - 1;
}

// Takes the first free slot. When none is free it builds a table of twice the size (16 slots the
// first time), fills it completely and only then publishes it.
void recordTemp(const char* path)
{
    if (!isTempName(path))
        return;
    TempTable* t = tempTable.load();
    for (size_t i = 0; t != nullptr && i < t->size; i++)
        if (!t->slots[i].used) {
            memcpy(t->slots[i].name, path, sizeof(TEMPLATE));
            // Keeps the compiler from moving the flag ahead of the name, which would let a handler
            // unlink a half-written path.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            t->slots[i].used = 1;
            return;
        }
    size_t n = t != nullptr ? t->size * 2 : 16;
    TempTable* bigger = static_cast<TempTable*>(calloc(1, sizeof(TempTable)));
    TempSlot* slots = static_cast<TempSlot*>(calloc(n, sizeof(TempSlot)));
    if (bigger == nullptr || slots == nullptr) {
        // Not recorded: only an end at once would leave it behind.
        free(bigger);
        free(slots);
        return;
    }
    // Used entries are packed at the front, so after the loop `used` is the index of the first
    // free slot, where the new name goes.
    size_t used = 0;
    for (size_t i = 0; t != nullptr && i < t->size; i++)
        if (t->slots[i].used) {
            memcpy(slots[used].name, t->slots[i].name, sizeof(TEMPLATE));
            slots[used++].used = 1;
        }
    memcpy(slots[used].name, path, sizeof(TEMPLATE));
    slots[used].used = 1;
    bigger->size = n;
    bigger->slots = slots;
    tempTable.store(bigger);
    // The old table is freed only after the store: a handler that runs in between already reads
    // the new one.
    if (t != nullptr) {
        free(t->slots);
        free(t);
    }
}

void forgetTemp(const char* path)
{
    if (!isTempName(path))
        return;
    TempTable* t = tempTable.load();
    for (size_t i = 0; t != nullptr && i < t->size; i++)
        if (t->slots[i].used && memcmp(t->slots[i].name, path, sizeof(TEMPLATE)) == 0) {
            t->slots[i].used = 0;
            // The cleared flag must take effect before a later recordTemp writes a new name into
            // this slot.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return;
        }
}

// A command started from here runs in a process group of its own, so that
// it can be ended with everything it started.
void childStarted(pid_t pid)
{
    // The child makes the same call on itself. Whichever process runs first creates the group, so
    // it exists before the parent publishes the pid and before the child runs its command.
    setpgid(pid, pid);
    runningChild = pid;
}
} // namespace

void SendFaxClient::removeTempFile(const char* path)
{
    if (path == nullptr || *path == '\0')
        return;
    // Unlinking comes before forgetting. A signal between the two only causes a second, harmless
    // unlink, while the other order could leave the file behind.
    unlink(path);
    forgetTemp(path);
}

// Meant for a signal handler, so it only loads, kills and unlinks: no allocation, no freeing and
// no change to the table. The running command goes first, so that it does not go on writing output
// while the files are removed.
void SendFaxClient::removeTempFiles()
{
    pid_t pid = runningChild;
    // The negative pid addresses the whole process group. If that fails, for instance because the
    // group does not exist yet, the single process is killed instead.
    if (pid > 0 && kill(-pid, SIGKILL) != 0)
        kill(pid, SIGKILL);
    TempTable* t = tempTable.load();
    for (size_t i = 0; t != nullptr && i < t->size; i++)
        if (t->slots[i].used)
            unlink(t->slots[i].name);
}

FileInfo::FileInfo() : rule(nullptr) {}
FileInfo::FileInfo(const FileInfo& o) : fxObj(o), name(o.name), temp(o.temp), rule(o.rule) {}
// A temp equal to name means that no conversion was needed and the path is the user's own
// document, which must not be deleted.
FileInfo::~FileInfo()
{
    if (temp.length() && temp != name)
        SendFaxClient::removeTempFile(temp);
}
const char* FileInfo::className() const { return "FileInfo"; }
const char* PollRequest::className() const { return "PollRequest"; }

// Configuration tags that map straight to a string member, with their defaults. A null default
// becomes the empty string in setupConfig.
const FaxConfig::StringTag<SendFaxClient> SendFaxClient::strings[] = {
    {"typerules", &SendFaxClient::typeRulesFile, "/etc/tarvex/typerules"},
    {"dialrules", &SendFaxClient::dialRulesFile, "/etc/tarvex/dialrules"},
    {"covercmd", &SendFaxClient::coverCmd, "/usr/local/bin/vazorida"},
    {"from", &SendFaxClient::from, nullptr},
    {"dateformat", &SendFaxClient::dateFormat, nullptr},
};

SendFaxClient::SendFaxClient() { init(); }
SendFaxClient::SendFaxClient(const fxStr& hostSpec) : FaxClient(hostSpec) { init(); }
SendFaxClient::SendFaxClient(const char* hostSpec) : FaxClient(fxStr(hostSpec)) { init(); }

// Both rule pointers must be null before setupConfig runs, because it deletes whatever they point
// to.
void SendFaxClient::init()
{
    jobs = new SendFaxJobArray;
    typeRules = nullptr;
    dialRules = nullptr;
    files = new FileInfoArray;
    polls = new PollRequestArray;
    verbose = false;
    setup = false;
    totalPages = 0;
    setupConfig();
}

SendFaxClient::~SendFaxClient()
{
    // tmpFile holds the last temporary name made, which may also belong to a file entry. Removing
    // such a name twice does no harm, since the second unlink just fails.
    if (tmpFile.length())
        removeTempFile(tmpFile);
    delete typeRules;
    delete dialRules;
    delete polls;
    delete files;
    delete jobs;
}

// Restores the defaults and drops the loaded rules, so the next checkSetup or
// prepareForJobSubmissions reads them again from the paths then configured.
void SendFaxClient::setupConfig()
{
    FaxClient::setupConfig();
    for (u_int i = 0; i < N(strings); i++)
        this->*strings[i].p = strings[i].def ? strings[i].def : "";
    verbose = false;
    delete typeRules;
    typeRules = nullptr;
    delete dialRules;
    dialRules = nullptr;
    job.setupConfig();
}

void SendFaxClient::resetConfig()
{
    FaxClient::resetConfig();
    setupConfig();
}

// Tags are tried in order: the string table, "verbose", the prototype job, then the base class.
// Job settings therefore change the prototype and reach only the jobs added afterwards.
bool SendFaxClient::setConfigItem(const char* tag, const char* value)
{
    u_int ix;
    if (FaxConfig::findTag(tag, strings, N(strings), ix)) {
        this->*strings[ix].p = value;
        return true;
    }
    if (strcmp(tag, "verbose") == 0) {
        verbose = FaxConfig::getBoolean(value);
        FaxClient::setVerbose(verbose);
        return true;
    }
    fxStr wanted;
    if (job.setConfigItem(tag, value, wanted)) {
        // The job knows the tag but not the value, and `wanted` describes what it accepts. The
        // result is still true, because the tag itself was recognised.
        if (wanted.length() > 0)
            refuseValue(tag, value, wanted);
        return true;
    }
    return FaxClient::setConfigItem(tag, value);
}

// Goes on after a failure so that one call reports both a bad rules file and a bad page size.
// Rules that load are kept for the preparation.
bool SendFaxClient::checkSetup()
{
    bool ok = true;
    if (!typeRules) {
        // Cleared so that an error left by some earlier call is not reported as the reason; a
        // failed read that leaves it at 0 gets the generic text.
        errno = 0;
        typeRules = TypeRules::read(typeRulesFile);
        int e = errno;
        if (!typeRules) {
            refuseSetting(fxStr::format("Unable to setup file typing and conversion rules: %s: %s",
                                        (const char*) typeRulesFile, e != 0 ? strerror(e) : "can not be read"));
            ok = false;
        } else if (typeRules->length() == 0) {
            // Empty, or every line refused (reported above it): no document
            // could be typed.
            refuseSetting(fxStr::format("Unable to setup file typing and conversion rules: %s holds no rule",
                                        (const char*) typeRulesFile));
            // Dropped so that typeRules is non-null only when it holds at least one rule, and the
            // next call reads the file again.
            delete typeRules;
            typeRules = nullptr;
            ok = false;
        }
    }
    // The name is looked up in the page-size database: a missing database
    // file leaves only the built-in size.
    PageSizeInfo* info = PageSizeInfo::getPageSizeByName(job.getPageSize());
    if (!info) {
        refuseSetting(fxStr::format("Unknown page size \"%s\" (pagesize): it is not in the page-size database",
                                    (const char*) job.getPageSize()));
        ok = false;
    }
    delete info;
    return ok;
}

void SendFaxClient::vprintError(const char* fmt, va_list ap) { FaxClient::vprintError(fmt, ap); }
void SendFaxClient::vprintWarning(const char* fmt, va_list ap) { FaxClient::vprintWarning(fmt, ap); }
void SendFaxClient::vtraceServer(const char* fmt, va_list ap) { FaxClient::vtraceServer(fmt, ap); }

// Jobs.

SendFaxJob& SendFaxClient::addJob()
{
    // The new entry is made from the prototype job, so it starts with the settings configured so
    // far. The caller adjusts it through the returned reference.
    jobs->append(job);
    setup = false;
    return (*jobs)[jobs->length() - 1];
}

SendFaxJob* SendFaxClient::findJob(const fxStr& number, const fxStr& name)
{
    // A job without a cover name is never found here, even when the numbers agree.
    if (name.length() == 0)
        return nullptr;
    for (u_int i = 0; i < jobs->length(); i++) {
        SendFaxJob& j = (*jobs)[i];
        if (j.getDialString() == number && j.getCoverName() == name)
            return &j;
    }
    return nullptr;
}

SendFaxJob* SendFaxClient::findJobByTag(const fxStr& tag)
{
    for (u_int i = 0; i < jobs->length(); i++)
        if ((*jobs)[i].getJobTag() == tag)
            return &(*jobs)[i];
    return nullptr;
}

void SendFaxClient::removeJob(u_int index)
{
    if (index != (u_int) -1 && index < jobs->length())
        jobs->remove(index, 1);
}

// Jobs compare by their place in the list.
void SendFaxClient::removeJob(const SendFaxJob& j)
{
    for (u_int i = 0; i < jobs->length(); i++)
        if (&(*jobs)[i] == &j) {
            // The function returns at once because j referred to the element just removed and must
            // not be used again.
            jobs->remove(i, 1);
            return;
        }
}

// Files.

u_int SendFaxClient::addFile(const fxStr& filename)
{
    FileInfo info;
    info.name = filename;
    files->append(info);
    setup = false;
    return files->length() - 1;
}

int SendFaxClient::findFile(const fxStr& filename) const
{
    for (u_int i = 0; i < files->length(); i++)
        if ((*files)[i].name == filename)
            return (int) i;
    return -1;
}

// Gives the name recorded by the upload in sendDocuments; an index out of range gives the null
// string.
const fxStr& SendFaxClient::getFileDocument(u_int index) const
{
    return index < files->length() ? (*files)[index].doc : fxStr::null;
}

void SendFaxClient::removeFile(u_int index)
{
    if (index < files->length())
        files->remove(index, 1);
}

void SendFaxClient::purgeFileConversions()
{
    for (u_int i = 0; i < files->length(); i++) {
        FileInfo& info = (*files)[i];
        if (info.temp.length() && info.temp != info.name) {
            removeTempFile(info.temp);
            // Cleared so that neither the destructor nor the next prepareFile tries to remove the
            // file again.
            info.temp = "";
        }
    }
}

// Poll requests.

u_int SendFaxClient::addPollRequest() { return addPollRequest(fxStr::null, fxStr::null); }
u_int SendFaxClient::addPollRequest(const fxStr& sep) { return addPollRequest(sep, fxStr::null); }
u_int SendFaxClient::addPollRequest(const fxStr& sep, const fxStr& pwd)
{
    PollRequest req;
    req.sep = sep;
    req.pwd = pwd;
    polls->append(req);
    setup = false;
    return polls->length() - 1;
}

bool SendFaxClient::getPollRequest(u_int index, fxStr& sep, fxStr& pwd) const
{
    if (index >= polls->length())
        return false;
    sep = (*polls)[index].sep;
    pwd = (*polls)[index].pwd;
    return true;
}

void SendFaxClient::removePollRequest(u_int index)
{
    if (index < polls->length())
        polls->remove(index, 1);
}

// Sender identity.

void SendFaxClient::setBlankMailboxes(const fxStr& mailbox)
{
    for (u_int i = 0; i < jobs->length(); i++) {
        SendFaxJob& j = (*jobs)[i];
        if (j.getMailbox().length() == 0)
            j.setMailbox(mailbox);
    }
}

bool SendFaxClient::getNonBlankMailbox(fxStr& mailbox)
{
    for (u_int i = 0; i < jobs->length(); i++)
        if ((*jobs)[i].getMailbox().length()) {
            mailbox = (*jobs)[i].getMailbox();
            return true;
        }
    return false;
}

// For " Ann " start is 1 and end is 4, so three characters are extracted. In a string of blanks
// alone end does not exceed start, and the result is empty.
static fxStr trimBlanks(const fxStr& s)
{
    u_int start = s.skip(0, " \t");
    u_int end = s.skipR(s.length(), " \t");
    return end > start ? s.extract(start, end - start) : fxStr();
}

// Accepts "Name <address>", "address(Name)" or a bare address; an empty argument means the user's
// own identity. The address goes to the jobs that have no mailbox, the name to senderName.
bool SendFaxClient::setupSenderIdentity(const fxStr& fromArg, fxStr& emsg)
{
    fxStr f(fromArg);       // fromArg may be our own member
    (void) FaxClient::setupUserIdentity(emsg);
    if (f.length() == 0) {
        senderName = fullName;
        setBlankMailboxes(userName);
    } else {
        u_int l = f.next(0, '<');
        if (l < f.length()) {
            senderName = f.head(l);
            // For "Ann Lee <ann@host>" l is 8 and r is 17, so the 8 characters from index 9 become
            // the mailbox. Without a closing bracket r is the string's length and the rest of the
            // text is taken.
            u_int r = f.next(l + 1, '>');
            setBlankMailboxes(f.extract(l + 1, r - (l + 1)));
        } else if ((l = f.next(0, '(')) < f.length()) {
            setBlankMailboxes(f.head(l));
            u_int r = f.next(l + 1, ')');
            senderName = f.extract(l + 1, r - (l + 1));
        } else {
            setBlankMailboxes(f);
            senderName = f == userName ? fullName : fxStr();
        }
        fxStr mbox;
        if (senderName.length() == 0 && getNonBlankMailbox(mbox)) {
            // Derives a name from the address: "host!ann@site" is cut at "@" to "host!ann", then
            // everything through the last "!" is removed, leaving "ann".
            senderName = mbox.head(mbox.next(0, '@'));
            u_int bang = senderName.nextR(senderName.length(), '!');
            if (bang > 0)
                senderName.remove(0, bang);
        }
        senderName = trimBlanks(senderName);
    }
    fxStr mbox;
    // The mailbox is looked for in the job list, so at least one job must have been added before
    // this can succeed.
    if (senderName.length() == 0 || !getNonBlankMailbox(mbox)) {
        emsg = "Malformed (null) sender name or mail address";
        return false;
    }
    return true;
}

// Preparation.

bool SendFaxClient::makeTempFile(fxStr& name)
{
    char path[sizeof(TEMPLATE)];
    memcpy(path, TEMPLATE, sizeof(TEMPLATE));
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    recordTemp(path);
    name = path;
    return true;
}

// In a child: nothing of the client's (control and data connections, open
// files) is inherited by the program that runs next.
static void closeInheritedDescriptors()
{
    // Descriptors 0 to 2 stay open for the program. The loop covers systems where close_range is
    // not available.
    if (close_range(3, ~0U, 0) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); fd++)
            close((int) fd);
    }
}

// Returns the raw wait status, not the exit code: exit code 1 arrives as 256. A caught signal only
// restarts the wait.
static int waitChild(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// Runs a command line through the shell and waits for it; the wait status,
// or -1 when no child could be started.
static int runShell(const char* cmd)
{
    fflush(nullptr);        // what we buffered comes out before the child's output
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);
        closeInheritedDescriptors();
        execl("/bin/sh", "sh", "-c", cmd, (char*) nullptr);
        // _exit leaves the stdio buffers copied from the parent unflushed and skips its exit
        // handlers. The code 127 reaches the caller as status 32512, which counts as a failed
        // command.
        _exit(127);
    }
    childStarted(pid);
    int status = waitChild(pid);
    // Reset once the child is reaped, since the system may then give its pid to another process
    // that removeTempFiles must not kill.
    runningChild = 0;
    return status;
}

// Needs typeRules to be loaded. Types the document by its first 512 bytes at most; the returned
// rule belongs to typeRules and must not be deleted.
const TypeRule* SendFaxClient::fileType(const char* path, fxStr& emsg)
{
    // Without O_NONBLOCK a FIFO would hold us up until some writer opens it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        emsg = fxStr::format("%s: Can not open file", path);
        return nullptr;
    }
    struct stat sb;
    // The open descriptor is examined rather than the path, so the file checked is the very one
    // read below.
    if (fstat(fd, &sb) < 0) {
        emsg = fxStr::format("%s: Can not stat file", path);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {
        emsg = fxStr::format("%s: Not a regular file", path);
        close(fd);
        return nullptr;
    }
    char buf[512];
    size_t cc = 0;
    // A read may return less than asked for, so the loop goes on until the buffer is full or the
    // file ends.
    while (cc < sizeof(buf)) {
        ssize_t n = read(fd, buf + cc, sizeof(buf) - cc);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            emsg = fxStr::format("%s: Read error: %s", path, strerror(errno));
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        cc += (size_t) n;
    }
    close(fd);
    if (cc == 0) {
        emsg = fxStr::format("%s: Empty file", path);
        return nullptr;
    }
    const TypeRule* tr = typeRules->match(buf, (u_int) cc);
    if (!tr) {
        emsg = fxStr::format("%s: Can not determine file type", path);
        return nullptr;
    }
    // For a rule with this result the command field holds the message to show the user, not a
    // command to run.
    if (tr->getResult() == TypeRule::ERROR) {
        emsg = fxStr::format("%s: %s", path, (const char*) tr->getCmd());
        return nullptr;
    }
    return tr;
}

// Afterwards info.temp names what will be uploaded: the converted file if the rule has a command,
// otherwise the document itself. Calling it again first discards the earlier conversion.
bool SendFaxClient::prepareFile(FileInfo& info, fxStr& emsg)
{
    info.rule = fileType(info.name, emsg);
    if (!info.rule)
        return false;
    if (info.temp.length() && info.temp != info.name) {
        removeTempFile(info.temp);
        info.temp = "";
    }
    if (info.rule->getCmd().length()) {
        fxStr out;
        if (!makeTempFile(out)) {
            emsg = fxStr::format("%s: Can not create temporary file for conversion: %s", TEMPLATE,
                                 strerror(errno));
            return false;
        }
        tmpFile = out;
        fxStr cmd = info.rule->getFmtdCmd(info.name, out, job.getHResolution(), job.getVResolution(),
                                          "1", job.getPageSize());
        if (cmd.length() == 0) {
            // The command needs page dimensions and no page size is known.
            removeTempFile(out);
            emsg = "Unknown page size " | job.getPageSize();
            return false;
        }
        if (verbose)
            printf("CONVERT \"%s\"\n", (const char*) cmd);
        int status = runShell(cmd);
        // Zero means the shell ran and exited with 0. A failed fork (-1), death by a signal and
        // any other exit code all count as errors.
        if (status != 0) {
            removeTempFile(out);
            emsg = fxStr::format("Error converting data; command was \"%s\"", (const char*) cmd);
            return false;
        }
        // Assigned only after success; from here on the entry owns the file and its destructor
        // removes it.
        info.temp = out;
    } else
        info.temp = info.name;
    if (info.rule->getResult() == TypeRule::TIFF)
        countTIFFPages(info.temp);
    else if (info.rule->getResult() == TypeRule::POSTSCRIPT)
        estimatePostScriptPages(info.temp);
    return true;
}

// Saturates instead of wrapping. With a 64-bit unsigned long, 4294967290 plus 10 gives 4294967295,
// not 4.
static void addPages(uint32_t& total, unsigned long n)
{
    unsigned long t = (unsigned long) total + n;
    total = t > UINT32_MAX ? UINT32_MAX : (uint32_t) t;
}

void SendFaxClient::countTIFFPages(const char* path)
{
    TIFF* tif = TIFFOpen(path, "r");
    if (tif) {
        // Opening has already read the first directory, so the count starts at 1. With three pages
        // TIFFReadDirectory succeeds twice, giving 3.
        unsigned long n = 1;
        while (TIFFReadDirectory(tif))
            n++;
        TIFFClose(tif);
        addPages(totalPages, n);
    }
}

void SendFaxClient::estimatePostScriptPages(const char* path)
{
    FILE* fp = fopen(path, "re");
    if (!fp)
        return;
    char line[2048];
    // Keeps the later "%PDF" comparison defined when the file is empty and fgets stores nothing.
    line[0] = '\0';
    if (fgets(line, sizeof(line), fp) && line[0] == '%' && line[1] == '!') {
        unsigned long pages = 0, sum = 0;
        while (fgets(line, sizeof(line), fp)) {
            unsigned n;
            // The colon keeps this from matching "%%Pages:". A "%%Pages: (atend)" line has no
            // number and adds nothing, so the figure in the trailer is the one used.
            if (strncmp(line, "%%Page:", 7) == 0)
                pages++;
            else if (sscanf(line, "%%%%Pages: %u", &n) == 1)
                sum += n;
        }
        // Declared totals win, added up if there are several; the counted "%%Page:" lines serve
        // only when no total above zero was found.
        addPages(totalPages, sum > 0 ? sum : pages);
    } else if (strncmp(line, "%PDF", 4) == 0) {
        // "/Type /Page" not followed by "s", also across two fills of the
        // window: a "/" near the end is carried into the next fill.
        static const char key[] = "/Type /Page";
        const size_t klen = sizeof(key) - 1;       // 11
        const size_t tail = klen + 1;              // 12
        rewind(fp);
        char buf[2048];
        size_t carry = 0;
        unsigned long pages = 0;
        for (;;) {
            size_t n = fread(buf + carry, 1, sizeof(buf) - carry, fp);
            size_t total = carry + n;
            if (total < tail)
                break;
            // A "/" in the last 12 bytes is tested in the next fill, where
            // it is carried; after the last fill there is none, so then
            // the one that starts exactly 12 bytes before the end (the
            // whole key and the byte after it) is tested here.
            bool last = n < sizeof(buf) - carry;
            // With a full window of 2048 bytes, starts 0 to 2035 are tested here and 2036 to 2047
            // are left to the next fill, so no match is counted twice.
            size_t limit = last ? total - tail + 1 : total - tail;
            for (size_t i = 0; i < limit; i++)
                if (buf[i] == '/' && memcmp(buf + i, key, klen) == 0 && buf[i + klen] != 's')
                    pages++;
            if (last)
                break;
            carry = 0;
            for (size_t i = total - tail; i < total; i++)
                if (buf[i] == '/') {
                    // A "/" at index 2040 carries 8 bytes to the front, and the next fread appends
                    // up to 2040 bytes behind them.
                    carry = total - i;
                    memmove(buf, buf + i, carry);
                    break;
                }
        }
        addPages(totalPages, pages);
    }
    fclose(fp);
}

// Runs the cover command and copies its output into a new temporary file, named in `file` on
// success only. The external number and totalPages must be set beforehand, as
// prepareForJobSubmissions does.
bool SendFaxClient::makeCoverPage(const SendFaxJob& j, fxStr& file, fxStr& emsg)
{
    fxStr out;
    if (!makeTempFile(out)) {
        emsg = fxStr::format("%s: Can not create temporary file for cover page", TEMPLATE);
        return false;
    }
    tmpFile = out;

    // Program name, then each option with a value, empty values left out.
    fxStr values[16];
    const char* opts[16];
    u_int n = 0;
    auto add = [&](const char* opt, const fxStr& v) {
        if (v.length()) {
            opts[n] = opt;
            values[n++] = v;
        }
    };
    add("-C", j.getCoverTemplate());
    add("-D", dateFormat);
    add("-c", j.getCoverComments());
    add("-f", senderName);
    add("-l", j.getCoverLocation());
    add("-n", j.getExternalNumber());
    add("-r", j.getCoverRegarding());
    add("-s", j.getPageSize());
    add("-t", j.getCoverName());
    add("-v", j.getCoverVoiceNumber());
    add("-x", j.getCoverCompany());
    add("-L", j.getCoverFromLocation());
    add("-N", j.getCoverFromFax());
    add("-V", j.getCoverFromVoice());
    add("-X", j.getCoverFromCompany());
    if (totalPages != 0)
        add("-p", fxStr::format("%u", totalPages));

    const char* argv[2 * N(values) + 2];
    // nextR gives the index just past the last "/", 15 for "/usr/local/bin/vazorida", so argv[0]
    // is the bare program name.
    u_int slash = coverCmd.nextR(coverCmd.length(), '/');
    argv[0] = (const char*) coverCmd + slash;
    fxStr cmdline(coverCmd);
    for (u_int i = 0; i < n; i++) {
        argv[1 + 2 * i] = opts[i];
        argv[2 + 2 * i] = values[i];
        // This text only serves the messages. The program receives argv directly, without a shell,
        // so the quotes shown here are not part of any argument.
        cmdline.append(fxStr::format(" %s '%s'", opts[i], (const char*) values[i]));
    }
    argv[1 + 2 * n] = nullptr;
    if (verbose)
        printf("COVER SHEET \"%s\"\n", (const char*) cmdline);

    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0) {
        emsg = fxStr::format("Error creating cover sheet; unable to create pipe to subprocess: %s",
                             strerror(errno));
        removeTempFile(out);
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        emsg = fxStr::format("Error creating cover sheet; could not fork subprocess: %s", strerror(errno));
        close(pfd[0]);
        close(pfd[1]);
        removeTempFile(out);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // dup2 gives a descriptor that stays open across exec. If the pipe already is descriptor 1
        // there is nothing to duplicate, and its close-on-exec flag has to be cleared by hand.
        if (pfd[1] != STDOUT_FILENO)
            dup2(pfd[1], STDOUT_FILENO);
        else    // the pipe took the place of a closed standard output
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        closeInheritedDescriptors();
        execv(coverCmd, (char* const*) argv);
        _exit(255);
    }
    childStarted(pid);
    // While the parent held this write end open, the read loop below would never see end of file.
    close(pfd[1]);
    int ofd = open(out, O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool writeOk = ofd >= 0;
    char buf[16 * 1024];
    for (;;) {
        ssize_t cc = read(pfd[0], buf, sizeof(buf));
        if (cc < 0 && errno == EINTR)
            continue;
        if (cc <= 0)
            break;
        // After a write error the loop still reads on and discards the data, so the child can
        // finish instead of blocking on a full pipe.
        for (ssize_t done = 0; writeOk && done < cc;) {
            ssize_t w = write(ofd, buf + done, (size_t) (cc - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                writeOk = false;
            else
                done += w;
        }
    }
    close(pfd[0]);
    // Some write errors are reported only at close, so a failure here also spoils the page.
    if (ofd >= 0 && close(ofd) != 0)
        writeOk = false;
    int status = waitChild(pid);
    runningChild = 0;
    if (status == 0 && writeOk) {
        file = out;
        return true;
    }
    emsg = fxStr::format("Error creating cover sheet; command was \"%s\"; exit status %x",
                         (const char*) cmdline, (unsigned) status);
    removeTempFile(out);
    return false;
}

// The order matters: the rules must be loaded before the files are typed, and all files prepared
// before any cover page, which states the total page count and the displayed number. The setup
// flag is set only at the very end.
bool SendFaxClient::prepareForJobSubmissions(fxStr& emsg)
{
    if (senderName.length() == 0 && !setupSenderIdentity(from, emsg))
        return false;
    if (!typeRules) {
        typeRules = TypeRules::read(typeRulesFile);
        if (!typeRules) {
            emsg = "Unable to setup file typing and conversion rules";
            return false;
        }
    }
    typeRules->setVerbose(verbose);
    if (!dialRules) {
        dialRules = new DialStringRules(dialRulesFile);
        dialRules->setVerbose(verbose);
        (void) dialRules->parse(false);
    } else
        dialRules->setVerbose(verbose);
    for (u_int i = 0; i < jobs->length(); i++) {
        SendFaxJob& j = (*jobs)[i];
        // Only jobs whose dimensions are still unset are looked up by page-size name; dimensions
        // already given are left alone.
        if (j.getPageWidth() == 0 || j.getPageLength() == 0) {
            if (!j.setPageSize(j.getPageSize())) {
                emsg = "Unknown page size " | j.getPageSize();
                return false;
            }
        }
    }
    // Restarted because every file is prepared again on each call and would otherwise be counted
    // twice.
    totalPages = 0;
    for (u_int i = 0; i < files->length(); i++)
        if (!prepareFile((*files)[i], emsg))
            return false;
    for (u_int i = 0; i < jobs->length(); i++) {
        SendFaxJob& j = (*jobs)[i];
        j.setExternalNumber(dialRules->displayNumber(j.getDialString()));
        // Without documents, as for a job that only polls, no cover page is made.
        if (j.getAutoCoverPage() && files->length() > 0) {
            fxStr file;
            if (!makeCoverPage(j, file, emsg))
                return false;
            j.setCoverPageFile(file, true);
        }
    }
    setup = true;
    return true;
}

// Uploads each document once, whatever the number of jobs. TIFF data goes through sendData,
// everything else through sendZData.
bool SendFaxClient::sendDocuments(fxStr& emsg)
{
    emsg = "";
    for (u_int i = 0; i < files->length(); i++) {
        FileInfo& info = (*files)[i];
        int fd = open(info.temp, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            emsg = info.temp | fxStr::format(": Can not open: %s", strerror(errno));
            return false;
        }
        bool ok;
        if (info.rule && info.rule->getResult() == TypeRule::TIFF)
            ok = setFormat(3) && setType(3) && sendData(fd, &FaxClient::storeTemp, info.doc, emsg);
        else
            ok = setFormat(1) && setType(3) && sendZData(fd, &FaxClient::storeTemp, info.doc, emsg);
        close(fd);
        if (!ok) {
            // An empty message means that the failing step gave no reason of its own, so the
            // server's last reply is reported.
            if (emsg.length() == 0)
                emsg = "Document transfer failed: " | getLastResponse();
            return false;
        }
    }
    return true;
}

void SendFaxClient::notifyNewJob(const SendFaxJob& j)
{
    u_int n = files->length();
    printf("request id is %s (group id %s) for host %s (%u %s)\n", (const char*) j.getJobID(),
           (const char*) j.getGroupID(), (const char*) getHost(), n, n > 1 ? "files" : "file");
}

// Stops at the first failure without undoing anything: if the third job fails, the first two are
// already submitted, and calling again would submit them a second time.
bool SendFaxClient::submitJobs(fxStr& emsg)
{
    if (!setup) {
        emsg = "Documents not prepared";
        return false;
    }
    if (!isLoggedIn()) {
        emsg = "Not logged in to server";
        return false;
    }
    if (!sendDocuments(emsg))
        return false;
    for (u_int i = 0; i < jobs->length(); i++) {
        SendFaxJob& j = (*jobs)[i];
        if (!j.createJob(*this, emsg))
            return false;
        if (!jobSubmit(j.getJobID())) {
            emsg = getLastResponse();
            return false;
        }
        notifyNewJob(j);
    }
    return true;
}
