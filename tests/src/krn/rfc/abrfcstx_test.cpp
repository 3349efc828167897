// Call statistics: the file switch, the records of "rfcstx" read back with
// Python's struct module from the record layout, and the statistics trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rfctest.h"
#include "src/krn/dptrc/trcfile.h"
#include "src/krn/rscp/python_oracle.h"

// Runs whole calls between two in-memory endpoints and checks the statistics records they leave in
// "rfcstx", a file in the working directory, so every test gets a temporary directory of its own.
// Call plays one round trip and yields two records: the server's when it ends its write, then the
// client's when it ends its read. Records wait in a buffer until 25 are there, or go out at once
// when RFCSTX is set. ab_RfcProfileFlag(0) switches the file on and 1 switches it off, which is
// how TearDown leaves it.
class RfcStatistics : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/tarvex_rfcstx_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Taken before the change of directory, as TearDown has to find its way back.
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // A value inherited from the shell would turn off the buffering that the batch test counts
        // on.
        unsetenv("RFCSTX");
        setenv("TZ", "UTC", 1);  // the record takes the release from behind a three-letter zone
        tzset();
        DpTrcSetClock(TestClock);
    }
    void TearDown() override
    {
        // The switch goes off before the flush; the other way round, the left-over records would
        // be written to the file.
        ab_RfcProfileFlag(1);
        ab_rfcprstat();  // drop what is still buffered
        // Removes the name itself, so for the test with a symbolic link it is the link that goes.
        // The directory must be empty for rmdir to succeed.
        unlink((dir + "/rfcstx").c_str());
        if (chdir(home) != 0)
            ADD_FAILURE() << "cannot return to " << home;
        rmdir(dir.c_str());
        unsetenv("RFCSTX");
        DpTrcSetClock(nullptr);
        RfcTest::TearDown();
    }
    bool fileExists() const { return access((dir + "/rfcstx").c_str(), F_OK) == 0; }
    long fileSize() const
    {
        struct stat st;
        // A missing file gives -1, which tells it from an empty one with 0.
        return stat((dir + "/rfcstx").c_str(), &st) == 0 ? (long)st.st_size : -1;
    }

    // One call through the pair with its statistics events: the client
    // sends 100 bytes, the server answers with 50.
    static void Call(const memdrv::Pair &p)
    {
        std::string request(100, 'q'), answer(50, 'a');
        char buf[100];
        // The order of the events matters. Each side flushes before the other reads, and the names
        // and times are reported before the event that closes that side's record.
        ab_rfcstartwrite(p.client, "Call");
        ab_rfcwrite(p.client, request.data(), 100);
        ab_rfcflush(p.client);
        ab_rfcendwrite(p.client);
        ab_rfcstartread(p.server);
        ASSERT_EQ(ab_rfcread(p.server, buf, 100), 0);
        ab_rfcendread(p.server);
        ab_rfcxfuncname(p.server, "SX_OBJECT_RECEIVE", 17, "TARVEX", 6);
        ab_rfcinitcaller(p.server, "CALLER", 6);
        ab_rfcstartwrite(p.server, "Back");
        ab_rfcwrite(p.server, answer.data(), 50);
        ab_rfcflush(p.server);
        ab_rfcendwrite(p.server);
        ab_rfcstartread(p.client);
        ASSERT_EQ(ab_rfcread(p.client, buf, 50), 0);
        // Has to come before ab_rfcendread, which completes the client's record; the 12.5 is
        // expected in it.
        ab_rfcxexe(p.client, 12.5);
        ab_rfcendread(p.client);
    }

    static memdrv::Pair Pair()
    {
        RFCIO_OPTIONS o = memdrv::options("sapuser", "pw");
        memdrv::Pair p = memdrv::pair(&o);
        // The client knows both ends and the server only its own destination, so the server's
        // records show blank partner fields and IP addresses.
        ab_rfcinitldest(p.client, "TARVEXC", 7);
        ab_rfcinitlip(p.client, "10.1.2.3", 8);
        ab_rfcinitrdest(p.client, "PARTNER", 7);
        ab_rfcinitip(p.client, "10.9.8.7", 8);
        ab_rfcinitldest(p.server, "TARVEXS", 7);
        // Partners that sent their protocol flags: the identification items
        // are not repeated in every message, and the counts stay the test's.
        cntl(p.client)->pflags = cntl(p.server)->pflags = 0x20B;
        return p;
    }

    // The records of the file, one line each, as Python's struct module
    // reads them from the record layout.
    std::vector<std::string> Records() const
    {
        // The '=' in the layout turns off padding, so the fields add up to exactly 360 bytes. Of
        // the 24 fields 21 are printed; numbers 6, 9 and 20 are left out and go unchecked.
        static const char script[] = R"PY(
import struct, sys
layout = '=c c 8s 6s 8s 6d 32s 16s 32s 16s 13s 13s 64s 40s 32s 24s 3s 2s c'
assert struct.calcsize(layout) == 360
data = open(sys.stdin.readline().strip(), 'rb').read()
assert len(data) % 360 == 0, len(data)
for i in range(0, len(data), 360):
    f = struct.unpack(layout, data[i:i + 360])
    t = lambda b: b.decode('latin-1').rstrip(' ')
    print('|'.join([t(f[0]), 'C' if f[1] == b'X' else ('S' if f[1] == b' ' else '?'), t(f[2]), t(f[3]), t(f[4]),
                    '%g' % f[5], '%g' % f[7], '%g' % f[8], '%g' % f[10], t(f[11]), t(f[12]), t(f[13]), t(f[14]),
                    t(f[15]), t(f[16]), t(f[17]), t(f[18]), t(f[19]), t(f[21]), t(f[22]), t(f[23])]))
)PY";
        return RunPython(script, {dir + "/rfcstx"});
    }

    std::string dir;
    char home[4096] = {};
};

TEST_F(RfcStatistics, NoFileWhileTheFileSwitchIsOff)
{
    memdrv::Pair p = Pair();
    // 60 records, more than two full batches, so a file would have appeared even without the flush
    // below.
    for (int i = 0; i < 30; i++)
        Call(p);
    ab_rfcprstat();
    ab_rfcstatclose();
    EXPECT_FALSE(fileExists());
    // The measurements are taken all the same.
    EXPECT_EQ(cntl(p.client)->stat.snd_conn, 3000.0);
    EXPECT_EQ(cntl(p.client)->stat.rcv_conn, 1500.0);
    EXPECT_EQ(cntl(p.client)->stat.rexe_conn, 30 * 12.5);
    EXPECT_EQ(cntl(p.client)->stat.calls, 30.0);
    EXPECT_EQ(cntl(p.server)->stat.snd_conn, 1500.0);
}

TEST_F(RfcStatistics, RecordsAreWrittenTwentyFiveAtATime)
{
    ab_RfcProfileFlag(0);
    memdrv::Pair p = Pair();
    for (int i = 0; i < 12; i++)
        Call(p);
    EXPECT_FALSE(fileExists());  // 24 records are still buffered
    // Half a call by hand: it stops after the server's answer, so the client never ends its read
    // and adds no 26th record.
    ab_rfcstartwrite(p.client, "Call");
    ab_rfcwrite(p.client, "x", 1);
    ab_rfcflush(p.client);
    ab_rfcendwrite(p.client);
    char ch;
    ab_rfcread(p.server, &ch, 1);
    ab_rfcstartwrite(p.server, "Back");
    ab_rfcwrite(p.server, "y", 1);
    ab_rfcflush(p.server);
    ab_rfcendwrite(p.server);  // the server's record is the 25th
    EXPECT_EQ(fileSize(), 25L * RFC_STAT_RECORD);
    struct stat st;
    ASSERT_EQ(stat((dir + "/rfcstx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Closing a connection records nothing.
    ab_rfcclose(p.client);
    ab_rfcclose(p.server);
    ab_rfcprstat();
    EXPECT_EQ(fileSize(), 25L * RFC_STAT_RECORD);

    std::vector<std::string> rec = Records();
    ASSERT_EQ(rec.size(), 25u);
    // The length is given, so the id needs no terminating zero.
    std::string cid(memdrv::of(p.client)->convid, 8), sid(memdrv::of(p.server)->convid, 8);
    // The 25th record is left out, because it comes from the one-byte call and has other figures.
    for (int i = 0; i < 24; i++) {
        // Two records share a call number: 0 and 1 belong to call 1, 22 and 23 to call 12. The
        // even ones are the server's, which finishes first.
        std::string n = std::to_string(i / 2 + 1);
        // '&', kind, date, time, conversation id, call number, bytes sent,
        // bytes received, remote execution, own destination, own IP,
        // partner destination, partner IP, user, caller, destination,
        // program, function, release, two blanks, '&'
        std::vector<std::string> expect =
            i % 2 == 0 ? std::vector<std::string>{"&", "S", "", "", sid, n, "50", "100", "0", "TARVEXS", "", "", "",
                                                  "", "CALLER", "TARVEXS", "TARVEX", "SX_OBJECT_RECEIVE", "46D", "",
                                                  "&"}
                       : std::vector<std::string>{"&", "C", "", "", cid, n, "100", "50", "12.5", "TARVEXC", "10.1.2.3",
                                                  "PARTNER", "10.9.8.7", "SAPUSER", "", "TARVEXC", "", "", "46D", "",
                                                  "&"};
        std::vector<std::string> f;
        size_t at = 0, bar;
        const std::string &line = rec[i];
        while ((bar = line.find('|', at)) != std::string::npos) {
            f.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        // The last field has no bar behind it, so the loop leaves it over. Blank fields stay in
        // the list as empty strings and keep the positions right.
        f.push_back(line.substr(at));
        ASSERT_EQ(f.size(), expect.size()) << line;
        EXPECT_EQ(f[2].size(), 8u) << line;  // YYYYMMDD
        EXPECT_EQ(f[2].find_first_not_of("0123456789"), std::string::npos) << line;
        EXPECT_EQ(f[3].size(), 6u) << line;  // HHMMSS
        // Date and time are checked for their shape only, then blanked to match the expected list.
        f[2] = f[3] = "";
        EXPECT_EQ(f, expect) << i;
    }
}

TEST_F(RfcStatistics, RfcstxWritesEveryRecordAtOnceAndTracesTheStatistics)
{
    setenv("RFCSTX", "1", 1);
    ab_RfcProfileFlag(0);
    memdrv::Pair p = Pair();
    Call(p);
    // Both records are in the file without a flush and far below the batch of 25.
    EXPECT_EQ(fileSize(), 2L * RFC_STAT_RECORD);
    std::string t = trace();
    EXPECT_NE(t.find("* OPEN START: "), std::string::npos);
    EXPECT_NE(t.find("*SERVER > STATISTIC [ON]\n*> ab_rfcendwrite\n*SERVER > STATISTIC [ON ]\n"), std::string::npos);
    EXPECT_NE(t.find("*CLIENT > STATISTIC [ON]\n*> ab_rfcendread\n"), std::string::npos);
    EXPECT_NE(t.find("*CLIENT > GETINFO REXE 12.500000\n"), std::string::npos);
    EXPECT_NE(t.find("*SERVER > GETINFO FUNC SX_OBJECT_RECEIVE\n"), std::string::npos);
    EXPECT_NE(t.find("* function........ SX_OBJECT_RECEIVE\n"), std::string::npos);
    EXPECT_NE(t.find("* sent bytes...... 100.000000\n"), std::string::npos);
    EXPECT_NE(t.find("*CLIENT > EWRITE [StartWrite...EndWrite] 100.000000 * Time "), std::string::npos);

    // A connection whose statistics are off writes no record.
    ab_RfcStatisticSwitch(p.client, 1);
    ab_RfcStatisticSwitch(p.server, 1);
    Call(p);
    EXPECT_EQ(fileSize(), 2L * RFC_STAT_RECORD);
    EXPECT_NE(trace().find("*CLIENT > STATISTIC [OFF]\n"), std::string::npos);
}

TEST_F(RfcStatistics, FileIsNeverWrittenThroughALink)
{
    std::string target = dir + "/elsewhere";
    // The target does not exist, so a write that followed the link would create it, and that is
    // what the last check looks for.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/rfcstx").c_str()), 0);
    // Without this the two records would only sit in the buffer and the link would never be tried.
    setenv("RFCSTX", "1", 1);
    ab_RfcProfileFlag(0);
    Call(Pair());
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(RfcStatistics, RecordsWithoutAConversationIdAreNotWritten)
{
    ab_RfcProfileFlag(0);
    memdrv::Pair p = Pair();
    memcpy(memdrv::of(p.client)->convid, "ABCDEFGH", 8);
    memcpy(memdrv::of(p.server)->convid, "ABCDEFGH", 8);
    ab_rfcconvid(p.server, "ABCDEFGH");
    // 13 calls make 26 records, enough to fill a batch, so the writer is reached before the
    // explicit flush.
    for (int i = 0; i < 13; i++)
        Call(p);
    ab_rfcprstat();
    EXPECT_LE(fileSize(), 0);  // opened for the batch, nothing written
}
