// Job-submission client: a fax-server client with a prototype job, lists of
// jobs, documents and poll requests, the typing and dial rules, and the
// steps that prepare, convert, upload and submit.
#ifndef TARVEX_SENDFAXCLIENT_H
#define TARVEX_SENDFAXCLIENT_H

#include "array.h"
#include "faxclient.h"
#include "obj.h"
#include "sendfaxjob.h"
#include "str.h"

#include <stdint.h>

class TypeRule;
class TypeRules;
class DialStringRules;

// One document file of the client.
class FileInfo : public fxObj {
public:
    FileInfo();
    FileInfo(const FileInfo&);
    virtual ~FileInfo();
    const char* className() const override;

    fxStr name;                 // the local document file as given
    fxStr temp;                 // the file actually sent (conversion or name)
    fxStr doc;                  // the document's name on the server
    const TypeRule* rule;       // the rule that typed it (not owned)
};

class FileInfoArray : public fxTypedArray<FileInfoArray, FileInfo> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "FileInfoArray"; }
};

class PollRequest : public fxObj {
public:
    fxStr sep;                  // selector
    fxStr pwd;                  // password
    const char* className() const override;
};

class PollRequestArray : public fxTypedArray<PollRequestArray, PollRequest> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "PollRequestArray"; }
};

class SendFaxClient : public FaxClient {
public:
    SendFaxClient();
    SendFaxClient(const fxStr& hostSpec);
    SendFaxClient(const char* hostSpec);
    virtual ~SendFaxClient();

    // The temporary files made here (conversion outputs, cover pages) are
    // recorded until they are removed, and so is the command that writes
    // one while it runs (in a process group of its own). removeTempFiles
    // kills that command and removes the files: for a process that must end
    // at once. It is safe in a signal handler (kill(2) and unlink(2) of what
    // was recorded beforehand, nothing else).
    static void removeTempFiles();
    // Removes a temporary file (unlink) and forgets it.
    static void removeTempFile(const char* path);

    // Configuration.
    bool setConfigItem(const char* tag, const char* value) override;
    void resetConfig() override;
    void setupConfig() override;
    void vprintError(const char* fmt, va_list ap) override __attribute__((format(printf, 2, 0)));
    void vprintWarning(const char* fmt, va_list ap) override __attribute__((format(printf, 2, 0)));
    void vtraceServer(const char* fmt, va_list ap) override __attribute__((format(printf, 2, 0)));

    // What every preparation needs, checked once the configuration is read:
    // the type rules can be read and hold a rule (they are kept for the
    // first preparation) and the page size is in the page-size database. Each fault is reported
    // as a setting that cannot be used (configError) and kept as the
    // configuration fault; false when there is one.
    bool checkSetup();

    // Preparation, cover pages, upload and submission.
    virtual void notifyNewJob(const SendFaxJob& job);
    virtual bool makeCoverPage(const SendFaxJob& job, fxStr& file, fxStr& emsg);
    virtual void estimatePostScriptPages(const char* path);
    virtual bool prepareForJobSubmissions(fxStr& emsg);
    virtual bool submitJobs(fxStr& emsg);
    virtual bool sendDocuments(fxStr& emsg);

    bool prepareFile(FileInfo& info, fxStr& emsg);
    const TypeRule* fileType(const char* path, fxStr& emsg);
    void countTIFFPages(const char* path);

    // Jobs.
    SendFaxJob& getProtoJob() { return job; }
    SendFaxJob& addJob();
    u_int getNumberOfJobs() const { return jobs->length(); }
    SendFaxJob& getJob(u_int i) { return (*jobs)[i]; }
    SendFaxJob* findJob(const fxStr& number, const fxStr& name);
    SendFaxJob* findJobByTag(const fxStr& tag);
    void removeJob(u_int index);
    void removeJob(const SendFaxJob& job);

    // Files.
    u_int addFile(const fxStr& filename);
    u_int getNumberOfFiles() const { return files->length(); }
    int findFile(const fxStr& filename) const;
    const fxStr& getFileDocument(u_int index) const;
    const FileInfo& getFile(u_int index) const { return (*files)[index]; }
    void removeFile(u_int index);
    void purgeFileConversions();

    // Poll requests.
    u_int addPollRequest();
    u_int addPollRequest(const fxStr& sep);
    u_int addPollRequest(const fxStr& sep, const fxStr& pwd);
    u_int getNumberOfPollRequests() const { return polls->length(); }
    bool getPollRequest(u_int index, fxStr& sep, fxStr& pwd) const;
    void removePollRequest(u_int index);

    // Sender identity.
    void setFromIdentity(const char* s) { from = s; }
    const fxStr& getFromIdentity() const { return from; }
    bool setupSenderIdentity(const fxStr& from, fxStr& emsg);
    const fxStr& getSenderName() const { return senderName; }
    void setBlankMailboxes(const fxStr& mailbox);
    bool getNonBlankMailbox(fxStr& mailbox);

    bool getVerbose() const { return verbose; }
    bool isSetup() const { return setup; }
    uint32_t getTotalPages() const { return totalPages; }
    const fxStr& getTypeRulesFile() const { return typeRulesFile; }
    const fxStr& getDialRulesFile() const { return dialRulesFile; }
    const fxStr& getCoverCmd() const { return coverCmd; }
    const fxStr& getDateFormat() const { return dateFormat; }
    const TypeRules* getTypeRules() const { return typeRules; }
    const DialStringRules* getDialRules() const { return dialRules; }

protected:
    SendFaxJobArray* jobs;
    SendFaxJob job;
    fxStr typeRulesFile;
    TypeRules* typeRules;
    fxStr dialRulesFile;
    DialStringRules* dialRules;
    FileInfoArray* files;
    PollRequestArray* polls;
    bool verbose;
    bool setup;
    fxStr tmpFile;
    fxStr from;
    fxStr senderName;
    fxStr coverCmd;
    uint32_t totalPages;
    fxStr dateFormat;

    // Makes an empty temporary file for output; false when none can be made.
    bool makeTempFile(fxStr& name);

private:
    void init();
    static const FaxConfig::StringTag<SendFaxClient> strings[];
};

#endif
