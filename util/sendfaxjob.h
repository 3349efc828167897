// Settings of one outgoing fax job and its creation on the fax server
// ("JNEW", then one "JPARM" per setting, the cover page and the documents).
#ifndef TARVEX_SENDFAXJOB_H
#define TARVEX_SENDFAXJOB_H

#include "array.h"
#include "obj.h"
#include "str.h"

#include <time.h>

// Keeps one job's settings in private fields that callers fill through typed setters or, by key
// name, through setConfigItem(). The tables strings, numbers and floats tie a key name to a field
// by a pointer to member, so a table entry and a direct setter reach the same storage. Send and
// kill times stay as text until jobTimes() evaluates them against a given moment. createJob()
// works through the client it is handed and reports failure through its result and emsg, so the
// settings have to be in place before it is called.
class SendFaxClient;

class SendFaxJob : public fxObj {
public:
    // The largest u_int, 4294967295 where u_int has 32 bits. It differs from 0, so 0 stays usable
    // as a real setting, but arithmetic on it wraps: UNSET + 1 is 0.
    static constexpr u_int UNSET = (u_int) -1;

    enum { NO_NOTICE = 0, WHEN_DONE = 1, WHEN_REQUEUED = 2 };
    enum { CHOP_DEFAULT = 0, CHOP_NONE = 1, CHOP_ALL = 2, CHOP_LAST = 3 };

    SendFaxJob();
    SendFaxJob(const SendFaxJob&);
    // An existing job cannot be overwritten with another one. Code that needs a second job with
    // the same settings has to construct it as a copy.
    SendFaxJob& operator=(const SendFaxJob&) = delete;
    virtual ~SendFaxJob();
    const char* className() const override;

    virtual bool createJob(SendFaxClient& client, fxStr& emsg);
    virtual void setupConfig();
    // Only this two-argument form is virtual. A subclass that overrides it hides the
    // three-argument form from calls on the subclass, unless it adds a using declaration for
    // setConfigItem.
    virtual bool setConfigItem(const char* tag, const char* value);
    // The same, true for every key of a job; a value the key does not take
    // (a number key whose value is no number of its range) leaves the
    // setting as it was and puts what the key takes into `wanted` ("a whole
    // number of at least 0"), which is empty otherwise.
    bool setConfigItem(const char* tag, const char* value, fxStr& wanted);

    // Works out the job's times relative to `now`: the send time in UTC
    // (when set) and the seconds from the send time (or now) to the kill
    // time (when set; never negative). False with emsg for a bad expression.
    bool jobTimes(time_t now, bool& haveSend, struct tm& sendUTC, bool& haveKill,
                  unsigned long& lastSecs, fxStr& emsg) const;

    // The string getters return references into the job, not copies. Such a reference shows later
    // changes and must not outlive the job.
    const fxStr& getJobID() const { return jobId; }
    const fxStr& getGroupID() const { return groupId; }
    const fxStr& getJobTag() const { return jobTag; }
    // A null pointer is accepted here and in the other one-line string setters, because fxStr's
    // assignment from char const* turns null into the empty text.
    void setJobTag(const char* s) { jobTag = s; }
    const fxStr& getDoneOp() const { return doneOp; }
    void setDoneOp(const char* s) { doneOp = s; }

    // Stores the number without a range check. A literal 0 matches this overload and the char
    // pointer one equally well, so a call has to pass NO_NOTICE or 0u.
    void setNotification(u_int n) { notification = n; }
    bool setNotification(const char*);
    u_int getNotification() const { return notification; }
    void setMailbox(const char*);
    const fxStr& getMailbox() const { return mailbox; }

    void setDialString(const char* s) { dialString = s; }
    const fxStr& getDialString() const { return dialString; }
    void setSubAddress(const char* s) { subAddress = s; }
    const fxStr& getSubAddress() const { return subAddress; }
    void setPassword(const char* s) { password = s; }
    const fxStr& getPassword() const { return password; }
    void setExternalNumber(const char* s) { externalNumber = s; }
    const fxStr& getExternalNumber() const { return externalNumber; }

    void setAutoCoverPage(bool b) { autoCoverPage = b; }
    bool getAutoCoverPage() const { return autoCoverPage; }
    // Name and temporary flag are passed together, and the flag has no public setter of its own,
    // so a caller decides about both at once.
    void setCoverPageFile(const char* file, bool isTemp);
    const fxStr& getCoverPageFile() const { return coverPageFile; }
    bool isCoverPageTemp() const { return coverPageIsTemp; }
    void setCoverTemplate(const char* s) { coverTemplate = s; }
    const fxStr& getCoverTemplate() const { return coverTemplate; }
    void setCoverName(const char* s) { coverName = s; }
    const fxStr& getCoverName() const { return coverName; }
    void setCoverVoiceNumber(const char* s) { coverVoiceNumber = s; }
    const fxStr& getCoverVoiceNumber() const { return coverVoiceNumber; }
    void setCoverLocation(const char* s) { coverLocation = s; }
    const fxStr& getCoverLocation() const { return coverLocation; }
    void setCoverCompany(const char* s) { coverCompany = s; }
    const fxStr& getCoverCompany() const { return coverCompany; }
    void setCoverComments(const char* s) { coverComments = s; }
    const fxStr& getCoverComments() const { return coverComments; }
    void setCoverRegarding(const char* s) { coverRegarding = s; }
    const fxStr& getCoverRegarding() const { return coverRegarding; }
    void setCoverFromLocation(const char* s) { coverFromLocation = s; }
    const fxStr& getCoverFromLocation() const { return coverFromLocation; }
    void setCoverFromFax(const char* s) { coverFromFax = s; }
    const fxStr& getCoverFromFax() const { return coverFromFax; }
    void setCoverFromVoice(const char* s) { coverFromVoice = s; }
    const fxStr& getCoverFromVoice() const { return coverFromVoice; }
    void setCoverFromCompany(const char* s) { coverFromCompany = s; }
    const fxStr& getCoverFromCompany() const { return coverFromCompany; }

    // Setting a format also switches the tag line on, even when the format is empty.
    // getUseTagLine() therefore tells a format that was set to "" from one that was never set
    // here.
    void setTagLineFormat(const char* s) { tagLineFormat = s; useTagLine = true; }
    const fxStr& getTagLineFormat() const { return tagLineFormat; }
    bool getUseTagLine() const { return useTagLine; }
    // The expression is kept as given, so a mistake in it does not show here but when jobTimes()
    // returns false with emsg.
    void setKillTime(const char* s) { killTime = s; }
    const fxStr& getKillTime() const { return killTime; }
    void setSendTime(const char* s) { sendTime = s; }
    const fxStr& getSendTime() const { return sendTime; }
    void setRetryTime(u_int v) { retryTime = v; }
    // The text form returns nothing, so a caller that must report an unusable value should go
    // through setConfigItem() with `wanted` instead.
    void setRetryTime(const char*);
    u_int getRetryTime() const { return retryTime; }

    void setHResolution(float f) { hResolution = f; }
    float getHResolution() const { return hResolution; }
    void setVResolution(float f) { vResolution = f; }
    float getVResolution() const { return vResolution; }
    // Pages are chosen by name. Width and length have getters but no direct setters, and the bool
    // result needs checking before they are relied on.
    bool setPageSize(const char* name);
    float getPageWidth() const { return pageWidth; }
    float getPageLength() const { return pageLength; }
    const fxStr& getPageSize() const { return pageSize; }

    void setMaxRetries(u_int n) { maxRetries = n; }
    u_int getMaxRetries() const { return maxRetries; }
    void setMaxDials(u_int n) { maxDials = n; }
    u_int getMaxDials() const { return maxDials; }
    void setPriority(int p) { priority = p; }
    void setPriority(const char*);
    int getPriority() const { return priority; }
    void setMinSpeed(int v) { minSpeed = v; }
    void setMinSpeed(const char*);
    int getMinSpeed() const { return minSpeed; }
    void setDesiredSpeed(int v) { desiredSpeed = v; }
    void setDesiredSpeed(const char*);
    int getDesiredSpeed() const { return desiredSpeed; }
    void setDesiredMST(int v) { desiredMST = v; }
    void setDesiredMST(const char*);
    int getDesiredMST() const { return desiredMST; }
    // Stored as an int, 1 for true and 0 for false, which is also the type that getDesiredEC()
    // returns.
    void setDesiredEC(bool b) { desiredEC = b ? 1 : 0; }
    int getDesiredEC() const { return desiredEC; }
    void setDesiredDF(int v) { desiredDF = v; }
    void setDesiredDF(const char*);
    int getDesiredDF() const { return desiredDF; }
    void setChopHandling(u_int v) { chopHandling = v; }
    void setChopHandling(const char*);
    u_int getChopHandling() const { return chopHandling; }
    void setChopThreshold(float f) { chopThreshold = f; }
    float getChopThreshold() const { return chopThreshold; }

    // A const lookup that leaves the job as it was; a caller that wants to keep the result passes
    // it on, for instance to setMinSpeed().
    int getSpeed(const char* rate) const;

private:
    fxStr jobId;
    fxStr groupId;
    fxStr jobTag;
    fxStr doneOp;
    // Numbers, flags and floats have no initial value in this declaration, so a field added here
    // must be given one by both the default and the copy constructor.
    u_int notification;
    fxStr mailbox;
    fxStr dialString;
    fxStr subAddress;
    fxStr password;
    fxStr externalNumber;
    bool autoCoverPage;
    bool coverPageIsTemp;
    fxStr coverPageFile;
    fxStr coverTemplate;
    fxStr coverName;
    fxStr coverVoiceNumber;
    fxStr coverLocation;
    fxStr coverCompany;
    fxStr coverComments;
    fxStr coverRegarding;
    fxStr coverFromLocation;
    fxStr coverFromFax;
    fxStr coverFromVoice;
    fxStr coverFromCompany;
    bool useTagLine;
    fxStr killTime;
    fxStr sendTime;
    u_int retryTime;
    fxStr tagLineFormat;
    float hResolution;
    float vResolution;
    float pageWidth;
    float pageLength;
    fxStr pageSize;
    u_int maxRetries;
    u_int maxDials;
    int priority;
    int minSpeed;
    int desiredSpeed;
    int desiredMST;
    int desiredEC;
    int desiredDF;
    u_int chopHandling;
    float chopThreshold;

    // The pointer to member names a field without naming a job: job.*key.p is that field in the
    // given job. One table entry can thus serve both to set the default and to store a value.
    struct StringKey { const char* name; fxStr SendFaxJob::*p; const char* def; };
    // Only u_int fields such as maxDials fit this type. Signed ones such as priority or minSpeed
    // cannot be listed here.
    struct NumberKey { const char* name; u_int SendFaxJob::*p; u_int def; };
    // Besides the default, an entry carries a lower bound, which NumberKey lacks.
    struct FloatKey { const char* name; float SendFaxJob::*p; float def; float min; };
    // The tables are shared by all jobs. Their bounds are left open here, so sizeof works on them
    // only where the definitions are visible.
    static const StringKey strings[];
    static const NumberKey numbers[];
    static const FloatKey floats[];
};

class SendFaxJobArray : public fxTypedArray<SendFaxJobArray, SendFaxJob> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "SendFaxJobArray"; }
};

#endif
