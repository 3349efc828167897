// Send: serves SX_OBJECT_RECEIVE on the registered server connection. It
// polls the connection from the event loop (at once again after a call, once
// a second while idle), spools each call's documents under data/<Comm_id>/,
// uploads them once to the fax server, submits one job per receiver and
// answers with the RECEIVERS rows: "711" and the job id, or "752" and the
// reason. A call that holds no document, or whose documents cannot be
// spooled whole (what it spooled of them is removed again), typed or
// uploaded is refused with the exception "ERR_INTERNAL" before any job
// exists.
#ifndef TARVEX_SEND_H
#define TARVEX_SEND_H

#include "iohandler.h"
#include "tarvex.h"

class Send : public Tarvex, public IOHandler {
public:
    // The spool directory, relative to the working directory.
    static char const* spoolDir;
    // Makes the spool directory (0700) when it is missing, and checks that
    // it can serve: a directory (or a link to one) of this process's user,
    // which it may write. False with the reason otherwise: every call would
    // fail, so the program does not start.
    static bool prepareSpool(fxStr& why);
    // Milliseconds between polls of an idle connection.
    static long idlePoll;

    explicit Send(SAP* sap);
    ~Send() override;

    bool open(bool reconnect) override;
    void close() override;
    void timerExpired(long sec, long usec) override;
    bool process(sx_imports* imports, sx_tables* tables) override;

    bool resetJob();
    bool setupJob(fxStr& sender, fxStr& commId, fxStr& sndViname);
    bool submitJob(fxStr& receiver);

    fxStr const& getJobid() const { return jobid; }
    fxStr const& getSendError() const { return emsg; }

    // Whether a value taken from SAP may name one spool file or directory:
    // not empty, not all blank, not "." or "..", no "/", no NUL or other
    // control character, and no '"' (it ends the quotes around a value
    // sent to the fax server). The reason otherwise.
    static bool pathComponent(fxStr const& value, char const*& why);

protected:
    fxStr jobid;
    fxStr emsg;
    long pollDelay = idlePoll;      // milliseconds to the next poll

    void armPoll(long ms);
    // data/<commId>, made 0700 when missing; refused when it is anything
    // but a directory of this process's user (a link included). What an
    // earlier call under the same Comm_id left there (its docNNNNN.* and
    // info.dat) is removed, so that the directory holds one call only.
    bool spoolDirectory(fxStr const& dir);
    // Removes the documents this call has saved so far and the file whose
    // save failed: a document that is not sent takes no room in the spool.
    void dropDocuments(fxStr const& failed);
    // Deletes the job the server made under id made (its leading digits)
    // and logs why; nothing when it holds no id.
    void deleteJob(fxStr const& made, char const* why);
};

#endif
