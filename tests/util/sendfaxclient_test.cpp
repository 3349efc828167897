// Job-submission client: configuration, lists, sender identity, document
// typing and conversion, page counting, cover pages, and job creation and
// submission against the fake fax server.
#include "dialrules.h"
#include "pagesize.h"
#include "sendfaxclient.h"
#include "typerules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <regex>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string SRC = TARVEX_SOURCE_DIR;

std::string readFile(const std::string& path)
{
    std::string s;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        s.append(buf, n);
    fclose(fp);
    return s;
}

void writeFile(const std::string& path, const std::string& data)
{
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
}

bool exists(const std::string& path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// A scratch directory, removed with everything in it.
struct TempDir {
    TempDir()
    {
        char p[] = "/tmp/sendfax-test-XXXXXX";
        path = mkdtemp(p);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A TIFF of `pages` one-bit pages written with libtiff.
void makeTiff(const std::string& path, int pages)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint32_t w = 64, h = 16;
    std::vector<unsigned char> row(w / 8, 0x55);
    for (int p = 0; p < pages; p++) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, pages);
        for (uint32_t r = 0; r < h; r++)
            TIFFWriteScanline(tif, row.data(), r, 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// The client with its protected state open to the tests.
class TestClient : public SendFaxClient {
public:
    using SendFaxClient::SendFaxClient;
    using SendFaxClient::senderName;
    using SendFaxClient::tmpFile;
    using SendFaxClient::totalPages;
    const char* getPasswd(const char*) override { return "not-used"; }
};

// The fake fax server of tests/peers, on a port the OS picks.
class FakeServer {
public:
    explicit FakeServer(const std::vector<std::string>& extra = {})
    {
        transcript = dir / "transcript";
        // The system's interpreter: no wrapper script between us and it.
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, SRC + "/tests/peers/fakefax.py", "--port", "0",
                                          "--transcript", transcript, "--data-dir", dir.path, "--login", "230"};
        args.insert(args.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back((char*) a.c_str());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toServer = in[1];
        fromServer = fdopen(out[0], "r");
        char line[64];
        if (fgets(line, sizeof(line), fromServer))
            port = atoi(line);
    }
    ~FakeServer()
    {
        if (toServer >= 0)
            close(toServer);            // EOF on its stdin ends the server
        if (fromServer)
            fclose(fromServer);
        if (pid > 0) {
            int status;
            waitpid(pid, &status, 0);
        }
    }
    // Commands the server received on its control connections, in order.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> v;
        std::string t = readFile(transcript);
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            if (nl == std::string::npos)
                nl = t.size();
            std::string line = t.substr(pos, nl - pos);
            pos = nl + 1;
            size_t sp = line.find(' ');
            if (sp == std::string::npos)
                continue;
            std::string cmd = line.substr(sp + 1);
            // Events of the server, not commands it received.
            static const char* events[] = { "STORED ", "INFLATE-ERROR ", "IAC ", "URG ", "CLOSED" };
            bool event = false;
            for (const char* e : events)
                event = event || cmd.compare(0, strlen(e), e) == 0;
            if (!event)
                v.push_back(cmd);
        }
        return v;
    }
    TempDir dir;
    std::string transcript;
    pid_t pid = -1;
    int port = 0;
    int toServer = -1;
    FILE* fromServer = nullptr;
};

void connect(TestClient& c, FakeServer& s)
{
    ASSERT_GT(s.port, 0);
    c.setHost("127.0.0.1");
    c.setPort(s.port);
    fxStr emsg;
    ASSERT_TRUE(c.callServer(emsg)) << (const char*) emsg;
    ASSERT_TRUE(c.login("tester", emsg)) << (const char*) emsg;
}

// Commands from the first one matching `first` on; each expected entry is
// a regular expression for one whole command line.
void expectSequence(const std::vector<std::string>& got, size_t from, const std::vector<std::string>& want)
{
    ASSERT_LE(from + want.size(), got.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(std::regex_match(got[from + i], std::regex(want[i])))
            << "command " << i << ": \"" << got[from + i] << "\" does not match \"" << want[i] << "\"";
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s, size_t from = 0)
{
    for (size_t i = from; i < v.size(); i++)
        if (v[i] == s)
            return i;
    return v.size();
}

std::string loginName()
{
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

std::string hostDomain()
{
    char host[256];
    gethostname(host, sizeof(host));
    std::string d = host;
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, nullptr, &hints, &ai) == 0) {
        if (ai->ai_canonname)
            d = ai->ai_canonname;
        freeaddrinfo(ai);
    }
    return d;
}

TEST(SendFaxClient, ConfigurationChain)
{
    TestClient c;
    EXPECT_STREQ(c.getTypeRulesFile(), "/etc/tarvex/typerules");
    EXPECT_STREQ(c.getDialRulesFile(), "/etc/tarvex/dialrules");
    EXPECT_STREQ(c.getCoverCmd(), "/usr/local/bin/vazorida");
    EXPECT_TRUE(c.setConfigItem("typerules", "/x/typerules"));
    EXPECT_TRUE(c.setConfigItem("dateformat", "%d.%m.%Y"));
    EXPECT_TRUE(c.setConfigItem("verbose", "yes"));
    EXPECT_TRUE(c.getVerbose());
    EXPECT_TRUE(c.FaxClient::getVerbose());         // the protocol trace follows
    EXPECT_TRUE(c.setConfigItem("maxdials", "4"));  // the prototype job's key
    EXPECT_EQ(c.getProtoJob().getMaxDials(), 4u);
    EXPECT_TRUE(c.setConfigItem("modem", "ttyS0")); // the protocol client's key
    EXPECT_STREQ(c.getModem(), "ttyS0");
    EXPECT_FALSE(c.setConfigItem("no-such-key", "1"));
    c.setConfigItem("verbose", "off");
    EXPECT_FALSE(c.getVerbose());
    EXPECT_FALSE(c.FaxClient::getVerbose());
    c.resetConfig();
    EXPECT_STREQ(c.getTypeRulesFile(), "/etc/tarvex/typerules");
    EXPECT_STREQ(c.getDateFormat(), "");
    EXPECT_EQ(c.getProtoJob().getMaxDials(), 12u);
}

TEST(SendFaxClient, JobFileAndPollLists)
{
    TestClient c;
    c.getProtoJob().setJobTag("SAP:1");
    SendFaxJob& j = c.addJob();
    EXPECT_STREQ(j.getJobTag(), "SAP:1");
    c.getProtoJob().setJobTag("SAP:2");            // later changes leave added jobs alone
    EXPECT_STREQ(c.getJob(0).getJobTag(), "SAP:1");
    SendFaxJob& k = c.addJob();
    k.setDialString("123");
    k.setCoverName("Bob");
    EXPECT_EQ(c.findJob("123", "Bob"), &c.getJob(1));
    EXPECT_EQ(c.findJob("123", ""), nullptr);
    EXPECT_EQ(c.findJobByTag("SAP:2"), &c.getJob(1));
    EXPECT_EQ(c.findJobByTag("SAP:3"), nullptr);
    c.removeJob(0xFFFFFFFFu);
    c.removeJob(7);
    EXPECT_EQ(c.getNumberOfJobs(), 2u);
    c.removeJob(c.getJob(0));
    EXPECT_EQ(c.getNumberOfJobs(), 1u);
    EXPECT_STREQ(c.getJob(0).getJobTag(), "SAP:2");

    EXPECT_EQ(c.addFile("a.ps"), 0u);
    EXPECT_EQ(c.addFile("b.ps"), 1u);
    EXPECT_EQ(c.findFile("b.ps"), 1);
    EXPECT_EQ(c.findFile("c.ps"), -1);
    EXPECT_EQ(&c.getFileDocument(5), &fxStr::null);
    c.removeFile(9);
    c.removeFile(0);
    EXPECT_EQ(c.getNumberOfFiles(), 1u);

    EXPECT_EQ(c.addPollRequest(), 0u);
    EXPECT_EQ(c.addPollRequest("sel"), 1u);
    EXPECT_EQ(c.addPollRequest("sel2", "pw"), 2u);
    fxStr s, p;
    EXPECT_TRUE(c.getPollRequest(2, s, p));
    EXPECT_STREQ(s, "sel2");
    EXPECT_STREQ(p, "pw");
    EXPECT_FALSE(c.getPollRequest(3, s, p));
    c.removePollRequest(0);
    EXPECT_EQ(c.getNumberOfPollRequests(), 2u);
}

TEST(SendFaxClient, SenderIdentity)
{
    std::string login = loginName();
    std::string domain = hostDomain();
    struct { std::string from; std::string sender; std::string mailbox; } cases[] = {
        {"Jane Doe <jane>", "Jane Doe", "jane@" + domain},
        {"jane@example.org (Jane Doe)", "Jane Doe", "jane@example.org"},
        {" gw!relay!jane@example.org", "jane", "gw!relay!jane@example.org"},
        {"<ops@example.org>", "ops", "ops@example.org"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.from);
        TestClient cl;
        cl.addJob();
        SendFaxJob& other = cl.addJob();
        other.setMailbox("kept@example.org");
        fxStr emsg;
        ASSERT_TRUE(cl.setupSenderIdentity(c.from.c_str(), emsg)) << (const char*) emsg;
        EXPECT_EQ(std::string((const char*) cl.getSenderName()), c.sender);
        EXPECT_EQ(std::string((const char*) cl.getJob(0).getMailbox()), c.mailbox);
        EXPECT_STREQ(cl.getJob(1).getMailbox(), "kept@example.org");
    }
    {
        TestClient cl;
        fxStr emsg;
        EXPECT_FALSE(cl.setupSenderIdentity("Jane <jane@example.org>", emsg));
        EXPECT_STREQ(emsg, "Malformed (null) sender name or mail address");
    }
    {
        // An empty sender: the user's full name and login name.
        TestClient cl;
        cl.addJob();
        fxStr emsg;
        ASSERT_TRUE(cl.setupSenderIdentity("", emsg)) << (const char*) emsg;
        EXPECT_GT(cl.getSenderName().length(), 0u);
        EXPECT_EQ(std::string((const char*) cl.getJob(0).getMailbox()), login + "@" + domain);
        // The login name alone also gives the full name.
        TestClient cl2;
        cl2.addJob();
        ASSERT_TRUE(cl2.setupSenderIdentity(login.c_str(), emsg));
        EXPECT_STREQ(cl2.getSenderName(), cl.getSenderName());
    }
}

// Typing and conversion without a server.
class Prepare : public ::testing::Test {
protected:
    void SetUp() override
    {
        PageSizeInfo::useDatabaseFile((SRC + "/etc/pagesizes").c_str());
        writeFile(dir / "typerules",
                  "0\tstring\t%!\tps\n"
                  "0\tstring\tII*\ttiff\n"
                  "0\tstring\tERR\terror\tSorry, documents starting with ERR are refused\n"
                  "0\tstring\tFD\tps\tfor f in /proc/$$/fd/*; do readlink \"$f\" || :; done > %o\n"
                  "0\tstring\tFAIL\tps\texit 3\n"
                  "0\tstring\tSIZE\tps\techo %W > %o\n"
                  "0\tascii\tx\tps\tcp %i %o\n");
        c.setConfigItem("typerules", (dir / "typerules").c_str());
        c.setConfigItem("dialrules", (SRC + "/etc/dialrules").c_str());
        c.setConfigItem("autocoverpage", "no");
        c.setFromIdentity("Test Sender <sender@example.org>");
    }
    bool prepare(fxStr& emsg)
    {
        c.addJob();
        bool ok = c.prepareForJobSubmissions(emsg);
        c.removeJob(0);
        return ok;
    }
    TempDir dir;
    TestClient c;
};

TEST_F(Prepare, TypingFailures)
{
    writeFile(dir / "empty", "");
    writeFile(dir / "refused", "ERR and more");
    writeFile(dir / "binary", std::string("\x01\x02\x03", 3));
    mkdir((dir / "subdir").c_str(), 0700);
    mkfifo((dir / "fifo").c_str(), 0600);       // nobody writes: opening must not wait for a writer
    struct { std::string file; std::string msg; } cases[] = {
        {dir / "empty", dir / "empty: Empty file"},
        {dir / "subdir", dir / "subdir: Not a regular file"},
        {dir / "fifo", dir / "fifo: Not a regular file"},
        {dir / "missing", dir / "missing: Can not open file"},
        {dir / "binary", dir / "binary: Can not determine file type"},
        {dir / "refused", dir / "refused: Sorry, documents starting with ERR are refused"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        while (c.getNumberOfFiles())
            c.removeFile(0);
        c.addFile(tc.file.c_str());
        fxStr emsg;
        EXPECT_FALSE(prepare(emsg));
        EXPECT_EQ(std::string((const char*) emsg), tc.msg);
    }
    // An error rule stops the preparation: no later file is typed.
    while (c.getNumberOfFiles())
        c.removeFile(0);
    writeFile(dir / "ok.txt", "plain text\n");
    c.addFile((dir / "refused").c_str());
    c.addFile((dir / "ok.txt").c_str());
    fxStr emsg;
    EXPECT_FALSE(prepare(emsg));
    EXPECT_TRUE(c.getFile(1).rule == nullptr);
    fxStr e2;
    EXPECT_FALSE(c.submitJobs(e2));
    EXPECT_STREQ(e2, "Documents not prepared");
}

TEST_F(Prepare, SetupFailures)
{
    fxStr emsg;
    c.setConfigItem("typerules", "/nonexistent/typerules");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(prepare(emsg));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(emsg, "Unable to setup file typing and conversion rules");
    c.setConfigItem("typerules", (dir / "typerules").c_str());
    c.setConfigItem("pagesize", "no such paper");
    EXPECT_FALSE(prepare(emsg));
    EXPECT_STREQ(emsg, "Unknown page size no such paper");
    // A conversion command that fails leaves no output file behind.
    c.setConfigItem("pagesize", "A4");
    writeFile(dir / "fail", "FAIL");
    c.addFile((dir / "fail").c_str());
    EXPECT_FALSE(prepare(emsg));
    EXPECT_STREQ(emsg, "Error converting data; command was \"exit 3\"");
    EXPECT_FALSE(exists((const char*) c.tmpFile));
}

// What would fail every call is found at the start: type rules that cannot
// be read, a page size the database does not hold (also the sample's "A4"
// when the database file is missing and only the built-in size is left),
// and a job's number key that is no number. Each is reported on standard
// error once and kept as the configuration fault.
TEST_F(Prepare, WhatEveryCallNeedsIsCheckedAtTheStart)
{
    std::string rules = dir / "typerules";
    std::string sizes = SRC + "/etc/pagesizes";
    std::string noSizes = dir / "no-pagesizes";
    std::string builtin = "Warning, no page size database file \"" + noSizes + "\" (No such file or directory): the "
                          "built-in table holds one page size only, \"default\" (NA-LET, 215.9 x 279.4 mm).\n";
    writeFile(dir / "norules", "# only a comment, and a line that is no rule\n0\tword\tx\tps\n");
    std::string unknownA4 = "Unknown page size \"A4\" (pagesize): it is not in the page-size database";
    std::string noRules = "Unable to setup file typing and conversion rules: " + dir / "missing" +
                          ": No such file or directory";
    struct Case {
        const char* what;
        std::string typerules, pagesizes;
        std::vector<std::string> items;     // configuration lines, read in order
        std::string err;                    // all that goes to standard error
        std::string fault;                  // the first fault; "" when the start may go on
    } cases[] = {
        {"sample settings", rules, sizes, {"pagesize: A4", "maxtries: 3"}, "", ""},
        {"the default page size", rules, sizes, {}, "", ""},
        {"the built-in size by name", rules, noSizes, {"pagesize: NA-LET"}, builtin, ""},
        {"pagesize Z9", rules, sizes, {"pagesize: Z9"},
         "Unknown page size \"Z9\" (pagesize): it is not in the page-size database\n",
         "Unknown page size \"Z9\" (pagesize): it is not in the page-size database"},
        {"no pagesizes file", rules, noSizes, {"pagesize: A4"}, builtin + unknownA4 + "\n", unknownA4},
        {"no typerules file", dir / "missing", sizes, {}, dir / "missing: Can not open type rules file.\n" + noRules + "\n",
         noRules},
        {"both", dir / "missing", noSizes, {"pagesize: A4"},
         builtin + dir / "missing: Can not open type rules file.\n" + noRules + "\n" + unknownA4 + "\n", noRules},
        {"a typerules file without a rule", dir / "norules", sizes, {},
         dir / "norules: line 2: Unknown datatype \"word\"\nUnable to setup file typing and conversion rules: " +
             dir / "norules holds no rule\n",
         "Unable to setup file typing and conversion rules: " + dir / "norules holds no rule"},
        {"maxtries: lots", rules, sizes, {"maxtries: lots"},
         "Bad value at line 1, maxtries \"lots\" is not a whole number of at least 0\n",
         "Bad value at line 1, maxtries \"lots\" is not a whole number of at least 0"},
        {"maxdials: abc after a good line", rules, sizes, {"maxdials: 4", "maxdials: abc"},
         "Bad value at line 2, maxdials \"abc\" is not a whole number of at least 0\n",
         "Bad value at line 2, maxdials \"abc\" is not a whole number of at least 0"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TestClient cl;
        cl.setConfigItem("typerules", tc.typerules.c_str());
        testing::internal::CaptureStderr();
        PageSizeInfo::useDatabaseFile(tc.pagesizes.c_str());
        for (const std::string& item : tc.items)
            cl.readConfigItem(item.c_str());
        bool ok = cl.checkSetup();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(tc.err, err);
        EXPECT_EQ(tc.fault, std::string((const char*) cl.getConfigFault()));
        bool clean = tc.fault.empty();
        EXPECT_EQ(ok, clean || tc.fault.rfind("Bad value", 0) == 0);
        // The rules read at the start are the ones the first call uses.
        EXPECT_EQ(tc.typerules == rules, cl.getTypeRules() != nullptr);
    }
    PageSizeInfo::useDatabaseFile(sizes.c_str());
}

// Names holding quotes, command substitutions, separators, blanks and line
// feeds reach the conversion command as one word each: the command works
// on exactly that file and nothing else runs.
TEST_F(Prepare, HostileFileNamesStayOneWord)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const char* names[] = {
        "it's a \"doc\".txt",
        "$(touch canary1).txt",
        "`touch canary2`;touch canary3; .txt",
        "line\nfeed $HOME & | > x.txt",
        "-starts-with-dash.txt",
    };
    for (const char* n : names)
        writeFile(dir / n, std::string("content of ") + n + "\n");
    for (const char* n : names)
        c.addFile((dir / n).c_str());
    fxStr emsg;
    ASSERT_TRUE(prepare(emsg)) << (const char*) emsg;
    for (u_int i = 0; i < c.getNumberOfFiles(); i++) {
        const FileInfo& f = c.getFile(i);
        EXPECT_NE(f.temp, f.name);
        EXPECT_EQ(readFile((const char*) f.temp), std::string("content of ") + names[i] + "\n");
    }
    for (const char* canary : {"canary1", "canary2", "canary3", "x.txt", "x"})
        EXPECT_FALSE(exists(dir / canary)) << canary;
    ASSERT_EQ(chdir(cwd), 0);
    // The conversions go when their entries go.
    std::string t0 = (const char*) c.getFile(0).temp;
    c.removeFile(0);
    EXPECT_FALSE(exists(t0));
    std::string t1 = (const char*) c.getFile(0).temp;
    c.purgeFileConversions();
    EXPECT_FALSE(exists(t1));
    EXPECT_EQ(c.getFile(0).temp.length(), 0u);
}

// A process that must end at once (a signal handler) ends the conversion
// command that runs and removes the conversions made so far: nothing of
// the documents is left in /tmp, and no command goes on writing there.
TEST_F(Prepare, AnEndAtOnceEndsTheCommandAndRemovesTheConversions)
{
    std::string outs = dir / "outs", pid = dir / "pid", fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writeFile(dir / "typerules", "0\tstring\tHOLD\tps\techo %o >>" + outs + "; echo $$ >" + pid + "; cat " + fifo +
                                     " >/dev/null; echo late >%o\n"
                                     "0\tascii\tx\tps\techo %o >>" + outs + "; cp %i %o\n");
    writeFile(dir / "first", "a document\n");
    writeFile(dir / "second", "HOLD: a document whose conversion takes its time\n");
    c.addFile((dir / "first").c_str());
    c.addFile((dir / "second").c_str());
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGUSR1, [](int) {
            SendFaxClient::removeTempFiles();
            _exit(0);
        });
        fxStr emsg;
        prepare(emsg);
        _exit(3);
    }
    // Both conversions have begun, the second one waits.
    std::vector<std::string> made;
    for (int i = 0; i < 400 && (made.size() < 2 || readFile(pid).empty()); i++) {
        usleep(50000);
        std::istringstream in(readFile(outs));
        made.clear();
        for (std::string l; std::getline(in, l);)
            made.push_back(l);
    }
    ASSERT_EQ(made.size(), 2u);
    pid_t command = (pid_t) atoi(readFile(pid).c_str());
    ASSERT_GT(command, 0);
    EXPECT_TRUE(exists(made[0]));
    EXPECT_TRUE(exists(made[1]));
    kill(child, SIGUSR1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(made[0]));
    EXPECT_FALSE(exists(made[1]));
    // The command is gone, or a zombie nobody has reaped yet (the bound
    // only ends a test that fails).
    auto running = [&] {
        std::string st = readFile("/proc/" + std::to_string(command) + "/stat");
        size_t close = st.rfind(')');
        return close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z' && st[close + 2] != 'X';
    };
    for (int i = 0; i < 400 && running(); i++)
        usleep(50000);
    EXPECT_FALSE(running()) << "the conversion command still runs";
    // Let a command that was left go, and take away what it writes.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) {
        close(w);
        usleep(200000);
        unlink(made[1].c_str());
    }
}

// Output the process buffered before a conversion starts comes out before
// anything the conversion writes.
TEST_F(Prepare, BufferedOutputIsFlushedBeforeAChildStarts)
{
    writeFile(dir / "rules", "0\tascii\tx\tps\techo child-output; cp %i %o\n");
    writeFile(dir / "hello.txt", "hello\n");
    c.setConfigItem("typerules", (dir / "rules").c_str());
    c.addFile((dir / "hello.txt").c_str());
    testing::internal::CaptureStdout();
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);      // as when output goes to a pipe
    printf("parent-output\n");
    fxStr emsg;
    bool ok = prepare(emsg);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << (const char*) emsg;
    ASSERT_NE(out.find("child-output"), std::string::npos) << out;
    EXPECT_LT(out.find("parent-output"), out.find("child-output")) << out;
}

// Without the named size and without a default entry, a command that needs
// page dimensions is not run on made-up numbers.
TEST_F(Prepare, NoPageSizeForACommandThatNeedsOne)
{
    writeFile(dir / "pagesizes", "ISO A4\tA4\t9921 14031 8961 13231 472 345\n");
    PageSizeInfo::useDatabaseFile((dir / "pagesizes").c_str());
    writeFile(dir / "size", "SIZE");
    c.setConfigItem("pagesize", "A4");
    c.addFile((dir / "size").c_str());
    SendFaxJob& j = c.addJob();
    fxStr emsg;
    c.getProtoJob().setPageSize("A4");
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;   // A4 is there
    EXPECT_EQ(readFile((const char*) c.getFile(0).temp), "209.99\n");
    c.getProtoJob().setupConfig();          // page size "default": not in this database
    c.getProtoJob().setAutoCoverPage(false);
    j.setPageSize("A4");
    EXPECT_FALSE(c.prepareForJobSubmissions(emsg));
    EXPECT_STREQ(emsg, "Unknown page size default");
    PageSizeInfo::useDatabaseFile((SRC + "/etc/pagesizes").c_str());
}

TEST_F(Prepare, PageDimensionsInCommands)
{
    writeFile(dir / "size", "SIZE");
    c.setConfigItem("pagesize", "NA-LET");
    c.addFile((dir / "size").c_str());
    fxStr emsg;
    ASSERT_TRUE(prepare(emsg)) << (const char*) emsg;
    EXPECT_EQ(readFile((const char*) c.getFile(0).temp), "215.9\n");
}

TEST_F(Prepare, TiffPagesCrossCheckedWithTiffinfo)
{
    std::string tif = dir / "two.tif";
    makeTiff(tif, 2);
    c.addFile(tif.c_str());
    fxStr emsg;
    ASSERT_TRUE(prepare(emsg)) << (const char*) emsg;
    EXPECT_EQ(c.getTotalPages(), 2u);
    EXPECT_EQ(c.getFile(0).temp, c.getFile(0).name);     // sent as it is
    // tiffinfo, an independent reader, sees the same two directories.
    std::string cmd = "tiffinfo '" + tif + "' 2>/dev/null | grep -c '^TIFF Directory'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[32] = "";
    ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
    pclose(p);
    EXPECT_EQ(atoi(buf), 2);
    // A file libtiff can not read adds nothing.
    writeFile(dir / "bad.tif", "II*\0garbage");
    c.totalPages = 0;
    c.countTIFFPages((dir / "bad.tif").c_str());
    EXPECT_EQ(c.getTotalPages(), 0u);
}

TEST_F(Prepare, PostScriptAndPdfPageScans)
{
    struct { std::string text; uint32_t pages; } cases[] = {
        {"%!PS-Adobe-3.0\n%%Pages: 3\n%%Page: 1 1\n%%Page: 2 2\n%%Page: 3 3\n", 3},
        {"%!PS-Adobe-3.0\n%%Pages: (atend)\n%%Page: 1 1\n%%Page: 2 2\n%%Page: 3 3\n", 3},
        {"%!PS-Adobe-3.0\n%%Pages: 3\n%%Page: 1 1\n%%Trailer\n%%Pages: 3\n", 6},
        {"%!\nno comments at all\n", 0},
        {"%PDF-1.4\n1 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] >>\n"
         "2 0 obj << /Type /Page >>\n3 0 obj << /Type /Page /Parent 1 0 R >>\ntrailer\n", 2},
        {"plain text\n", 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        writeFile(dir / "doc", tc.text);
        c.totalPages = 0;
        c.estimatePostScriptPages((dir / "doc").c_str());
        EXPECT_EQ(c.getTotalPages(), tc.pages);
    }
    // "/Type /Page" at every position around the end of the first 2048-byte
    // window is counted exactly once.
    for (size_t at = 2020; at <= 2060; at++) {
        std::string pdf = "%PDF-1.4\n";
        pdf.append(at - pdf.size(), 'x');
        pdf += "/Type /Page >>\n/Type /Pages >>\n";
        pdf.append(100, 'y');
        writeFile(dir / "doc.pdf", pdf);
        c.totalPages = 0;
        c.estimatePostScriptPages((dir / "doc.pdf").c_str());
        EXPECT_EQ(c.getTotalPages(), 1u) << "at " << at;
    }
    // The key and one byte after it as the very last bytes of the file,
    // also when they fill the first window exactly or are carried out of it.
    for (size_t at : {20, 2036, 2037, 2040, 2060, 4084}) {
        std::string pdf = "%PDF-1.4\n";
        pdf.append(at - pdf.size(), 'x');
        pdf += "/Type /Page>";
        writeFile(dir / "doc.pdf", pdf);
        c.totalPages = 0;
        c.estimatePostScriptPages((dir / "doc.pdf").c_str());
        EXPECT_EQ(c.getTotalPages(), 1u) << "file of " << pdf.size() << " bytes";
    }
    c.totalPages = 0;
    c.estimatePostScriptPages((dir / "missing").c_str());
    EXPECT_EQ(c.getTotalPages(), 0u);
}

// A client with the sample rules, no cover page, one job and the one file.
void sampleRulesFor(TestClient& c, const std::string& file)
{
    c.setConfigItem("typerules", (SRC + "/etc/typerules").c_str());
    c.setConfigItem("dialrules", (SRC + "/etc/dialrules").c_str());
    c.setConfigItem("autocoverpage", "no");
    c.setFromIdentity("S <s@example.org>");
    c.addFile(file.c_str());
    c.addJob();
}

// The sample rules turn a PDF into PostScript with ghostscript; the pages
// are then counted from the converted document.
TEST(SampleTypeRules, PdfBecomesPostScript)
{
    TempDir dir;
    writeFile(dir / "two.ps", "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                              "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n");
    std::string mk = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + (dir / "two.pdf") +
                     "' '" + (dir / "two.ps") + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    TestClient c;
    sampleRulesFor(c, dir / "two.pdf");
    fxStr emsg;
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
    EXPECT_EQ(readFile((const char*) c.getFile(0).temp).substr(0, 11), "%!PS-Adobe-");
    EXPECT_EQ(c.getTotalPages(), 2u);
}

// UTF-16 with a byte-order mark in the given byte order; the compiler's own
// encoding of the literal is the oracle.
std::string utf16WithMark(const std::u16string& text, bool bigEndian)
{
    std::string out;
    for (char16_t u : u"\ufeff" + text) {
        char hi = (char) (u >> 8), lo = (char) (u & 0xff);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Text with umlauts, in UTF-8, Latin-1, Windows-1252 and UTF-16, reaches the
// fax with its characters: ghostscript reads them back out of the
// PostScript. Characters Latin-1 lacks (curly quotes, dashes, the euro sign)
// are spelt the nearest way it has. A document that is not text is refused
// by the same rule's command.
TEST(SampleTypeRules, EightBitTextKeepsItsCharacters)
{
    const std::string text = "Sehr geehrte Frau M\xc3\xbcller,\nGr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \xc3\x84rger inklusive.\n";
    // Windows text: the same letter with quotes, a dash, an apostrophe, the
    // euro sign and an ellipsis, all of them in 0x80-0x9F in Windows-1252.
    const std::u16string windows = u"Sehr geehrte Frau M\u00fcller,\n\u201eGr\u00fc\u00dfe\u201c aus K\u00f6ln \u2013 "
                                   u"\u00c4rger inklusive.\nIt\u2019s 12 \u20ac\u2026\n";
    // The apostrophe comes back as U+2019: the font encoding enscript sets
    // for Latin-1 names the glyph at 0x27 "quoteright".
    const std::string windowsBack = "Sehr geehrte Frau M\xc3\xbcller,\n,,Gr\xc3\xbc\xc3\x9f" "e\" aus K\xc3\xb6ln - "
                                    "\xc3\x84rger inklusive.\nIt\xe2\x80\x99s 12 EUR...\n";
    std::string plainLines;
    for (int i = 0; i < 20; i++)
        plainLines += "Dear customer, this line is plain ASCII.\n";
    // File names with quotes and shell syntax: the rule must take each as
    // one word.
    struct { const char* name; std::string bytes; std::string back; } const docs[] = {
        {"utf8.txt", text, text},
        {"latin1.txt", "Sehr geehrte Frau M\xfcller,\nGr\xfc\xdf" "e aus K\xf6ln, \xc4rger inklusive.\n", text},
        {"cp1252; exit 7; it's.txt",
         "Sehr geehrte Frau M\xfcller,\n\x84Gr\xfc\xdf" "e\x93 aus K\xf6ln \x96 \xc4rger inklusive.\nIt\x92s 12 \x80\x85\n",
         windowsBack},
        {"utf16le.txt", utf16WithMark(windows, false), windowsBack},
        {"utf16be $(exit 7).txt", utf16WithMark(windows, true), windowsBack},
        // A byte Windows-1252 leaves undefined (0x81) makes the text Latin-1
        // as a whole: the Windows apostrophe then shows as its octal escape,
        // as 0x81 does, and no byte is lost.
        {"undefined.txt", "Gr\xfc\xdf" "e \x81 it\x92s\n", "Gr\xc3\xbc\xc3\x9f" "e \\201 it\\222s\n"},
        // A letter that is plain ASCII in the first 512 bytes, which is all
        // the rules see, with Windows and UTF-8 letters further down: the
        // whole document decides its character code.
        {"late-cp1252.txt", plainLines + "It\x92s 12 \x80\n", plainLines + "It\xe2\x80\x99s 12 EUR\n"},
        {"late-utf8.txt", plainLines + "K\xc3\xb6ln\n", plainLines + "K\xc3\xb6ln\n"},
    };
    TempDir dir;
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        writeFile(dir / d.name, d.bytes);
        TestClient c;
        sampleRulesFor(c, dir / d.name);
        fxStr emsg;
        ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
        std::string ps = (const char*) c.getFile(0).temp;
        std::string txt = dir / "back.txt";
        std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile='" + txt + "' '" + ps + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // txtwrite writes UTF-8 lines ending in CR LF, each indented by the
        // page margin.
        std::string back = std::regex_replace(readFile(txt), std::regex("\r"), "");
        back = std::regex_replace(back, std::regex("(^|\n) +"), "$1");
        EXPECT_EQ(back, d.back);
    }
    // Not text: control bytes, in 8-bit or in UTF-16 (U+0001), and UTF-16
    // that does not decode (a high surrogate without its low half).
    struct { const char* name; std::string bytes; } const refused[] = {
        {"data.bin", std::string("\x01\x02\x03\x04 not text\n", 14)},
        {"control16 $(echo injected >&2).txt", std::string("\xff\xfe" "a\0\x01\0\n\0", 8)},
        {"surrogate16.txt", std::string("\xfe\xff\0a\xd8\x00\0\n", 8)},
    };
    for (const auto& d : refused) {
        SCOPED_TRACE(d.name);
        writeFile(dir / d.name, d.bytes);
        TestClient c;
        sampleRulesFor(c, dir / d.name);
        fxStr emsg;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.prepareForJobSubmissions(emsg));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), (dir / d.name) + ": not a text document\n");
        EXPECT_EQ(std::string((const char*) emsg).substr(0, 36), "Error converting data; command was \"");
    }
}

class Cover : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = dir / "argv";
        setenv("TARVEX_COVER_LOG", log.c_str(), 1);
        unsetenv("TARVEX_COVER_FAIL");
        c.setConfigItem("covercmd", (SRC + "/tests/peers/coverstub.py").c_str());
    }
    void TearDown() override
    {
        unsetenv("TARVEX_COVER_LOG");
        unsetenv("TARVEX_COVER_FAIL");
    }
    TempDir dir;
    std::string log;
    TestClient c;
};

TEST_F(Cover, ArgumentsInOrderWithoutEmptyValues)
{
    SendFaxJob& j = c.addJob();
    j.setCoverTemplate("tmpl.ps");
    j.setCoverName("Jane 'J' Doe");
    j.setCoverCompany("");
    j.setExternalNumber("+49 1");
    j.setCoverFromFax("+49 2");
    c.setConfigItem("dateformat", "%d.%m.%Y");
    c.senderName = "Sender";
    c.totalPages = 3;
    fxStr file, emsg;
    ASSERT_TRUE(c.makeCoverPage(j, file, emsg)) << (const char*) emsg;
    // The stub is a script: the kernel puts its path in place of argv[0].
    EXPECT_EQ(readFile(log), SRC + "/tests/peers/coverstub.py\n-C\ntmpl.ps\n-D\n%d.%m.%Y\n-f\nSender\n-n\n+49 1\n"
                             "-s\ndefault\n-t\nJane 'J' Doe\n-N\n+49 2\n-p\n3\n");
    std::string cover = readFile((const char*) file);
    EXPECT_EQ(cover.substr(0, 4), "%!PS");
    EXPECT_NE(cover.find("Fax to: Jane 'J' Doe"), std::string::npos);
    // Without pages counted there is no "-p".
    c.totalPages = 0;
    fxStr file2;
    ASSERT_TRUE(c.makeCoverPage(j, file2, emsg));
    EXPECT_EQ(readFile(log).find("-p"), std::string::npos);
    unlink(file);
    unlink(file2);
}

TEST_F(Cover, FailingProgramLeavesNothingBehind)
{
    SendFaxJob& j = c.addJob();
    j.setCoverName("Jane");
    setenv("TARVEX_COVER_FAIL", "no template found", 1);
    fxStr file, emsg;
    EXPECT_FALSE(c.makeCoverPage(j, file, emsg));
    EXPECT_EQ(std::string((const char*) emsg),
              "Error creating cover sheet; command was \"" + SRC +
              "/tests/peers/coverstub.py -s 'default' -t 'Jane'\"; exit status 300");
    EXPECT_FALSE(exists((const char*) c.tmpFile));
    EXPECT_EQ(file.length(), 0u);
    // A program that can not be started ends the child with status 255.
    c.setConfigItem("covercmd", "/nonexistent/cover");
    EXPECT_FALSE(c.makeCoverPage(j, file, emsg));
    EXPECT_STREQ(emsg, "Error creating cover sheet; command was \"/nonexistent/cover -s 'default' -t 'Jane'\"; "
                       "exit status ff00");
    EXPECT_FALSE(exists((const char*) c.tmpFile));
}

// A process without standard input and output gets the pipe as descriptors
// 0 and 1; the program must still write its cover sheet into the pipe.
TEST_F(Cover, PipeIsTheOutputWhenStandardOutputWasClosed)
{
    SendFaxJob& j = c.addJob();
    j.setCoverName("Jane");
    auto coverWithoutStdio = [&] {
        close(0);
        close(1);
        fxStr file, emsg;
        bool ok = c.makeCoverPage(j, file, emsg);
        bool written = ok && readFile((const char*) file).find("Fax to: Jane") != std::string::npos;
        if (ok)
            unlink(file);
        _exit(written ? 0 : 1);
    };
    EXPECT_EXIT(coverWithoutStdio(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Cover, PreparationMakesOneCoverPerJob)
{
    writeFile(dir / "doc.ps", "%!PS\n%%Pages: 2\n");
    c.setConfigItem("typerules", (SRC + "/etc/typerules").c_str());
    c.setConfigItem("dialrules", (SRC + "/etc/dialrules").c_str());
    c.setFromIdentity("Sender <s@example.org>");
    c.addFile((dir / "doc.ps").c_str());
    SendFaxJob& j = c.addJob();
    j.setDialString("+49 (89) 123-456");
    fxStr emsg;
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
    EXPECT_TRUE(c.isSetup());
    EXPECT_STREQ(c.getJob(0).getExternalNumber(), "+4989123456");
    EXPECT_TRUE(c.getJob(0).isCoverPageTemp());
    std::string cover = (const char*) c.getJob(0).getCoverPageFile();
    EXPECT_TRUE(exists(cover));
    EXPECT_EQ(readFile(log), SRC + "/tests/peers/coverstub.py\n-f\nSender\n-n\n+4989123456\n-s\ndefault\n-p\n2\n");
    c.removeJob(0);
    EXPECT_FALSE(exists(cover));
}

// With a live control connection, conversion commands and the cover program
// inherit no socket of the process.
TEST(SendFaxClientServer, HostSpecificationOfTheConstructorIsKept)
{
    FakeServer s;
    ASSERT_GT(s.port, 0);
    TestClient c(("modemA@127.0.0.1:" + std::to_string(s.port)).c_str());
    for (int reset = 0; reset < 2; reset++) {
        SCOPED_TRACE(reset ? "after resetConfig" : "as constructed");
        EXPECT_STREQ(c.getHost(), "127.0.0.1");
        EXPECT_EQ(c.getPort(), s.port);
        EXPECT_STREQ(c.getModem(), "modemA");
        EXPECT_STREQ(c.getProtoName(), "tcp");
        c.setProtoName("udp");
        c.resetConfig();
    }
    // The connection goes to the fake server, not to the default port.
    fxStr emsg;
    ASSERT_TRUE(c.callServer(emsg)) << (const char*) emsg;
    ASSERT_TRUE(c.login("tester", emsg)) << (const char*) emsg;
    EXPECT_EQ(s.commands().front(), "USER tester");
    // A configured key still wins over the constructor's specification.
    EXPECT_TRUE(c.setConfigItem("modem", "modemB"));
    EXPECT_STREQ(c.getModem(), "modemB");
}

TEST(SendFaxClientServer, ChildrenInheritNoSockets)
{
    FakeServer s;
    TestClient c;
    connect(c, s);
    TempDir dir;
    writeFile(dir / "typerules", "0\tstring\tFD\tps\tfor f in /proc/$$/fd/*; do readlink \"$f\" || :; done > %o\n");
    writeFile(dir / "fd", "FD");
    c.setConfigItem("typerules", (dir / "typerules").c_str());
    c.setConfigItem("dialrules", "/nonexistent");
    c.setConfigItem("covercmd", (SRC + "/tests/peers/coverstub.py").c_str());
    setenv("TARVEX_COVER_FDS", (dir / "coverfds").c_str(), 1);
    c.setFromIdentity("S <s@example.org>");
    c.addFile((dir / "fd").c_str());
    c.addJob();
    // A descriptor some other part of the process left inheritable.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fxStr emsg;
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
    unsetenv("TARVEX_COVER_FDS");
    std::string fds = readFile((const char*) c.getFile(0).temp);
    EXPECT_NE(fds, "");
    std::string coverFds = readFile(dir / "coverfds");
    EXPECT_NE(coverFds, "");
    // The sockets as the kernel names them.
    for (int fd : {c.getCtrlFd(), sv[0], sv[1]}) {
        char link[256];
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(self.c_str(), link, sizeof(link) - 1);
        ASSERT_GT(n, 0);
        std::string sock(link, (size_t) n);
        ASSERT_EQ(sock.substr(0, 7), "socket:");
        EXPECT_EQ(fds.find(sock), std::string::npos) << fds;
        EXPECT_EQ(coverFds.find(sock), std::string::npos) << coverFds;
    }
    close(sv[0]);
    close(sv[1]);
}

// The whole road: two documents (one converted by the sample rules, one TIFF)
// prepared and uploaded once, then one job per receiver, of which the
// server refuses one dial string.
TEST(SendFaxClientServer, EndToEndWithRefusedDialString)
{
    FakeServer s({"--refuse-dial", "555-BAD"});
    TestClient c;
    connect(c, s);
    PageSizeInfo::useDatabaseFile((SRC + "/etc/pagesizes").c_str());
    TempDir dir;
    std::string txt = dir / "letter.txt", tif = dir / "scan.tif";
    writeFile(txt, "Dear customer,\n\nplease find the scan attached.\n");
    makeTiff(tif, 2);
    c.setConfigItem("typerules", (SRC + "/etc/typerules").c_str());
    c.setConfigItem("dialrules", (SRC + "/etc/dialrules").c_str());
    c.setFromIdentity("Tarvex Gateway <sap@example.org>");
    c.getProtoJob().setAutoCoverPage(false);
    c.getProtoJob().setMailbox("sap@example.org");
    c.addFile(txt.c_str());
    c.addFile(tif.c_str());
    c.addJob();
    fxStr emsg;
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
    c.removeJob(0);
    EXPECT_EQ(c.getTotalPages(), 3u);          // one page of text, two of TIFF
    const FileInfo& conv = c.getFile(0);
    EXPECT_NE(conv.temp, conv.name);
    EXPECT_EQ(readFile((const char*) conv.temp).substr(0, 4), "%!PS");
    ASSERT_TRUE(c.sendDocuments(emsg)) << (const char*) emsg;
    // Each document arrived once, byte for byte (the PostScript through zlib).
    for (u_int i = 0; i < 2; i++) {
        std::string doc = (const char*) c.getFileDocument(i);
        ASSERT_FALSE(doc.empty());
        std::string stored = s.dir / std::regex_replace(doc, std::regex("/"), "_");
        EXPECT_EQ(readFile(stored), readFile((const char*) c.getFile(i).temp)) << doc;
    }
    std::vector<std::string> cmds = s.commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& x) { return x == "STOT"; }), 2);
    size_t start = cmds.size();

    const char* receivers[] = {"+49 89 123456", "555-BAD"};
    bool results[2];
    fxStr errors[2];
    for (int r = 0; r < 2; r++) {
        SendFaxJob& j = c.addJob();
        j.setDialString(receivers[r]);
        j.setExternalNumber(receivers[r]);
        results[r] = j.createJob(c, errors[r]) && c.jobSubmit(j.getJobID());
        if (results[r]) {
            SendFaxJob copy(j);
            EXPECT_GT(j.getJobID().length(), 0u);
            EXPECT_EQ(copy.getJobID().length(), 0u);
        }
        c.removeJob(0);
    }
    EXPECT_TRUE(results[0]) << (const char*) errors[0];
    EXPECT_FALSE(results[1]);
    EXPECT_STREQ(errors[1], "550 Bad dialstring \"555-BAD\".");

    cmds = s.commands();
    std::string d0 = (const char*) c.getFileDocument(0), d1 = (const char*) c.getFileDocument(1);
    std::vector<std::string> job1 = {
        "JNEW",
        "JPARM FROMUSER \"Tarvex Gateway\"",
        "JPARM LASTTIME 000(259|300)",
        "JPARM MAXDIALS 12",
        "JPARM MAXTRIES 3",
        "JPARM SCHEDPRI 127",
        "JPARM DIALSTRING \"\\+49 89 123456\"",
        "JPARM NOTIFYADDR \"sap@example.org\"",
        "JPARM VRES 98",
        "JPARM PAGEWIDTH 0",
        "JPARM PAGELENGTH 0",
        "JPARM NOTIFY \"none\"",
        "JPARM PAGECHOP \"default\"",
        "JPARM CHOPTHRESHOLD 3",
        "JPARM DOCUMENT " + d0,
        "JPARM DOCUMENT " + d1,
        "JSUBM",
        "JOB DEFAULT",
        "JNEW",
        "JPARM FROMUSER \"Tarvex Gateway\"",
        "JPARM LASTTIME 000(259|300)",
        "JPARM MAXDIALS 12",
        "JPARM MAXTRIES 3",
        "JPARM SCHEDPRI 127",
        "JPARM DIALSTRING \"555-BAD\"",
    };
    expectSequence(cmds, start, job1);
    EXPECT_EQ(cmds.size(), start + job1.size());

    // A dial string with a line break is refused here and never sent; the
    // error is that refusal, not the reply to the command before it.
    SendFaxJob& j = c.addJob();
    j.setDialString("555\nJKILL 12");
    j.setExternalNumber("");
    fxStr err;
    EXPECT_FALSE(j.createJob(c, err));
    EXPECT_STREQ(err, "JPARM DIALSTRING not sent: its value holds a line break");
    EXPECT_EQ(s.commands().back(), "JPARM EXTERNAL \"\"");
}

TEST(SendFaxClientServer, CreateJobWithEveryOptionalSetting)
{
    FakeServer s;
    TestClient c;
    connect(c, s);
    PageSizeInfo::useDatabaseFile((SRC + "/etc/pagesizes").c_str());
    TempDir dir;
    std::string cover = dir / "cover.ps";
    writeFile(cover, "%!PS-Adobe-3.0\n%%Pages: 1\nshowpage\n");
    c.setModem("modem1");
    SendFaxJob& j = c.addJob();
    fxStr emsg;
    ASSERT_TRUE(c.setupSenderIdentity("Fax Sender <ops@example.org>", emsg)) << (const char*) emsg;
    j.setSendTime("now + 1 hour");
    j.setRetryTime("5 min");
    j.setMaxDials(7);
    j.setMaxRetries(2);
    j.setPriority("high");
    j.setDialString("0049899990");
    j.setExternalNumber("+49 89 999");
    j.setSubAddress("12");
    j.setPassword("canary-job-pw");
    j.setCoverName("Jane Doe");
    j.setCoverCompany("Example Ltd");
    j.setCoverLocation("Building 7");
    j.setJobTag("SAP:4711");
    j.setVResolution(196);
    ASSERT_TRUE(j.setPageSize("NA-LET"));
    j.setMinSpeed("9600");
    j.setDesiredSpeed("14400");
    j.setDesiredMST("10ms");
    j.setDesiredEC(false);
    j.setDesiredDF("2d");
    j.setTagLineFormat("From %n");
    j.setDoneOp("archive");
    j.setNotification("requeue");
    j.setChopHandling("all");
    j.setChopThreshold(1.5f);
    j.setCoverPageFile(cover.c_str(), false);
    c.addPollRequest("selector", "canary-poll-pw");
    c.setVerbose(true);
    testing::internal::CaptureStdout();
    bool ok = j.createJob(c, emsg);
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << (const char*) emsg;
    // Passwords reach the server, never the trace.
    EXPECT_EQ(trace.find("canary"), std::string::npos) << trace;
    EXPECT_NE(trace.find("JPARM PASSWD"), std::string::npos);
    std::vector<std::string> cmds = s.commands();
    size_t start = indexOf(cmds, "JNEW");
    std::vector<std::string> want = {
        "JNEW",
        "JPARM FROMUSER \"Fax Sender\"",
        "JPARM SENDTIME 20[0-9]{10}",
        "JPARM LASTTIME 000300",
        "JPARM RETRYTIME 0500",
        "JPARM MODEM \"modem1\"",
        "JPARM MAXDIALS 7",
        "JPARM MAXTRIES 2",
        "JPARM SCHEDPRI 63",
        "JPARM EXTERNAL \"\\+49 89 999\"",
        "JPARM DIALSTRING \"0049899990\"",
        "JPARM SUBADDR \"12\"",
        "JPARM PASSWD \"canary-job-pw\"",
        "JPARM NOTIFYADDR \"ops@example.org\"",
        "JPARM TOUSER \"Jane Doe\"",
        "JPARM TOCOMPANY \"Example Ltd\"",
        "JPARM TOLOCATION \"Building 7\"",
        "JPARM JOBINFO \"SAP:4711\"",
        "JPARM VRES 196",
        "JPARM PAGEWIDTH 215",
        "JPARM PAGELENGTH 279",
        "JPARM MINBR 3",
        "JPARM BEGBR 5",
        "JPARM BEGST 3",
        "JPARM USEECM NO",
        "JPARM DATAFORMAT \"g32d\"",
        "JPARM USETAGLINE YES",
        "JPARM TAGLINE \"From %n\"",
        "JPARM DONEOP \"archive\"",
        "JPARM NOTIFY \"done\\+requeue\"",
        "JPARM PAGECHOP \"all\"",
        "JPARM CHOPTHRESHOLD 1.5",
        "TYPE I",
        "PORT 127,0,0,1,[0-9]+,[0-9]+",
        "MODE Z",
        "STOT",
        "JPARM COVER docq/doc[0-9]+\\.tmp",
        "JPARM POLL \"selector\" \"canary-poll-pw\"",
    };
    expectSequence(cmds, start, want);
    EXPECT_EQ(cmds.size(), start + want.size());
    // The cover page went up compressed and arrived intact.
    std::string coverDoc = cmds[start + want.size() - 2].substr(strlen("JPARM COVER "));
    EXPECT_EQ(readFile(s.dir / std::regex_replace(coverDoc, std::regex("/"), "_")), readFile(cover));
    EXPECT_TRUE(exists(cover));                 // not temporary: kept

    // Floats that fit no unsigned number are clamped, not converted blindly.
    SendFaxJob& k = c.addJob();
    k.setVResolution(-5);
    k.setDialString("1");
    k.setExternalNumber("1");
    k.setSendTime("");
    k.setKillTime("");
    c.removePollRequest(0);
    c.setVerbose(false);
    ASSERT_TRUE(k.createJob(c, emsg)) << (const char*) emsg;
    cmds = s.commands();
    EXPECT_NE(indexOf(cmds, "JPARM VRES 0"), cmds.size());
}

TEST(SendFaxClientServer, SubmitJobsAndRefusals)
{
    FakeServer s;
    TestClient c;
    TempDir dir;
    std::string ps = dir / "doc.ps";
    writeFile(ps, "%!PS-Adobe-3.0\n%%Pages: 1\n");
    c.setConfigItem("typerules", (SRC + "/etc/typerules").c_str());
    c.setConfigItem("dialrules", (SRC + "/etc/dialrules").c_str());
    c.setConfigItem("autocoverpage", "no");
    c.setFromIdentity("S <s@example.org>");
    c.addFile(ps.c_str());
    c.addJob().setDialString("123");
    c.addJob().setDialString("456");
    fxStr emsg;
    ASSERT_TRUE(c.prepareForJobSubmissions(emsg)) << (const char*) emsg;
    EXPECT_FALSE(c.submitJobs(emsg));
    EXPECT_STREQ(emsg, "Not logged in to server");
    connect(c, s);
    testing::internal::CaptureStdout();
    bool ok = c.submitJobs(emsg);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << (const char*) emsg;
    std::regex line("request id is [0-9]+ \\(group id [0-9]+\\) for host 127\\.0\\.0\\.1 \\(1 file\\)\n");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    std::vector<std::string> cmds = s.commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& x) { return x == "JSUBM"; }), 2);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& x) { return x == "STOT"; }), 1);
    // Failures of createJob name their cause.
    SendFaxJob& bad = c.addJob();
    bad.setKillTime("now + 5");
    EXPECT_FALSE(bad.createJob(c, emsg));
    EXPECT_STREQ(emsg, "now + 5: Syntax error, \"+5\" without unit");
    SendFaxJob& nocover = c.addJob();
    nocover.setCoverPageFile("/nonexistent/cover.ps", false);
    EXPECT_FALSE(nocover.createJob(c, emsg));
    EXPECT_STREQ(emsg, "/nonexistent/cover.ps: Can not open: No such file or directory");
    // A document that can not be opened fails the upload with its name.
    unlink(ps.c_str());
    EXPECT_FALSE(c.sendDocuments(emsg));
    EXPECT_EQ(std::string((const char*) emsg), ps + ": Can not open: No such file or directory");
}

} // namespace
