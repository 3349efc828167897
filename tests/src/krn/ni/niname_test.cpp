// Host and service resolution with the two name caches. The resolver tests
// run in a private network and mount namespace with their own /etc/hosts,
// /etc/services and nsswitch.conf, so that no query ever leaves the machine:
// NiResolver.InsideNamespaces sets them up and runs the NiNames tests there.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include "nitest.h"

using namespace nitest;

namespace {

// Set only in the re-executed child. NiResolver skips itself when it is present, which prevents
// endless nesting, and the NiNames tests skip themselves when it is absent.
const char *kEnvFlag = "NI_RESOLVER_NS";
// Carries the path of the private hosts file, which some tests rewrite while it is mounted over
// /etc/hosts.
const char *kEnvHosts = "NI_RESOLVER_HOSTS";

// 55 + 4 = 59 and 56 + 4 = 60 characters, one name on each side of the length limit of the host
// cache.
const std::string kName59 = std::string(55, 'h') + ".d59";
const std::string kName60 = std::string(56, 'h') + ".d60";
const std::string kServ20 = "tarvex-service-20chr";

static void writeFile(const std::string &path, const std::string &text)
{
    // Mode "w" truncates the existing file and keeps its inode. That matters for the hosts file: a
    // bind mount follows the inode, so a file replaced by renaming would not show up under
    // /etc/hosts.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// Kept in a function so that a test that changes the hosts file can write the standard contents
// back.
static std::string hostsText()
{
    return "127.0.0.1 localhost loopname\n"
           "10.6.6.6 victim\n"
           "10.20.30.40 farhost\n"
           "10.1.1.59 " + kName59 + "\n"
           "10.1.1.60 " + kName60 + "\n";
}

// The child reports through its exit status: 77 means the namespaces could not be set up and
// becomes a skip, 78 means the exec failed, and anything else is the result of the NiNames run.
TEST(NiResolver, InsideNamespaces)
{
    if (getenv(kEnvFlag) != nullptr)
        GTEST_SKIP() << "already inside";
    char d[] = "/tmp/ni_ns_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    std::string dir = d;
    writeFile(dir + "/hosts", hostsText());
    writeFile(dir + "/services", "sapgw00 3300/tcp\nsapdp00 3200/tcp\n" + kServ20 + " 4444/tcp\n");
    writeFile(dir + "/nsswitch.conf", "hosts: files\nservices: files\n");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            _exit(77);
        // Mounts may be shared with the parent namespace. Making the whole tree private first
        // keeps the bind mounts below from showing up in the real /etc.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        for (const char *f : {"hosts", "services", "nsswitch.conf"}) {
            std::string src = dir + "/" + f, dst = std::string("/etc/") + f;
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(77);
        }
        // A new network namespace has its loopback interface down, so it is brought up here. A
        // failed socket call also ends in status 77, through the ioctl on -1.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq r;
        memset(&r, 0, sizeof r);
        snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
        r.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &r) != 0)
            _exit(77);
        close(s);
        setenv(kEnvFlag, "1", 1);
        setenv(kEnvHosts, (dir + "/hosts").c_str(), 1);
        const char *argv[] = {"ni_tests", "--gtest_filter=NiNames.*", nullptr};
        // Running the same binary afresh gives a process whose C library has not yet read the old
        // resolver files.
        execv("/proc/self/exe", (char *const *)argv);
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers
        // inherited from the parent.
        _exit(78);
    }
    int status = 0;
    // The directory may be removed only after the child has ended, because its mounted files live
    // there.
    waitpid(child, &status, 0);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "private network and mount namespaces are not permitted here";
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the resolver tests failed inside the namespaces (output above)";
}

// Platform lookups counted on their way to the C library.
static int hostLookups = 0, addrLookups = 0, servLookups = 0;
// The counters are how the tests tell a cached answer from a real lookup: the result is passed
// through unchanged and only the count differs.
static struct hostent *countHost(const char *n)
{
    hostLookups++;
    return gethostbyname(n);
}
static struct hostent *countAddr(const void *a, socklen_t l, int t)
{
    addrLookups++;
    return gethostbyaddr(a, l, t);
}
static struct servent *countServ(const char *n, const char *p)
{
    servLookups++;
    return getservbyname(n, p);
}

// A clock the tests move by hand, so that the retry time passes without sleeping.
static time_t fakeNow = 1797472800;
static time_t fakeClock(void) { return fakeNow; }

class NiNames : public NiTest {
protected:
    void SetUp() override
    {
        if (getenv(kEnvFlag) == nullptr)
            GTEST_SKIP() << "runs inside private namespaces, started by NiResolver.InsideNamespaces";
        NiTest::SetUp();
        nip_sys.gethostbyname = countHost;
        nip_sys.gethostbyaddr = countAddr;
        nip_sys.getservbyname = countServ;
        hostLookups = addrLookups = servLookups = 0;
        DpTrcSetClock(fakeClock);
        NiSetParam(NIP_BUF_OPCOD, 1);  // empty caches
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp skipped, so it must not undo what was never set up.
        if (getenv(kEnvFlag) == nullptr)
            return;
        DpTrcSetClock(nullptr);
        NiTest::TearDown();
    }
    // Returns the address as a std::string, which copies it out of the rotating text buffer. A
    // failed lookup is seen through rc.
    std::string addrOf(const std::string &name, NI_RC *rc = nullptr)
    {
        NI_HOSTADR a = {{0, 0, 0, 0}};
        NI_RC r = NiHostToAddr(name.c_str(), &a);
        if (rc != nullptr)
            *rc = r;
        return NiAdrToStr(&a);
    }
};

TEST_F(NiNames, NumericAddressesNeverReachTheResolver)
{
    EXPECT_EQ(addrOf("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(hostLookups, 0);
    NI_RC rc = 0;
    // Five parts, or a part above 255, do not count as a numeric address. Both texts go to the
    // resolver as names, which makes two lookups.
    addrOf("10.1.2.3.4", &rc);
    EXPECT_EQ(rc, NIEHOST_UNKNOWN);
    addrOf("10.1.2.300", &rc);
    EXPECT_EQ(rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(hostLookups, 2);
    TraceFile trc(1);
    NiSetParam(NIP_BUF_OPCOD, 0);
    // The trailing space keeps this from matching the entry 10.1.2.3.4, which is expected in the
    // same listing.
    EXPECT_FALSE(trc.has("10.1.2.3 "));
    EXPECT_TRUE(trc.has("10.1.2.3.4"));
    EXPECT_TRUE(trc.has("UNKNOWN"));
}

TEST_F(NiNames, NamesOfSixtyCharactersOrMoreAreNeverCached)
{
    ASSERT_EQ(kName59.size(), 59u);
    EXPECT_EQ(addrOf(kName59), "10.1.1.59");
    EXPECT_EQ(addrOf(kName59), "10.1.1.59");
    EXPECT_EQ(hostLookups, 1);
    TraceFile trc(1);
    // Two calls with the 59-character name cost one lookup; two with the 60-character name cost
    // two more, hence 3.
    EXPECT_EQ(addrOf(kName60), "10.1.1.60");
    EXPECT_EQ(addrOf(kName60), "10.1.1.60");
    EXPECT_EQ(hostLookups, 3);
    EXPECT_TRUE(trc.has("NiIHostToAddr: hostname too long for buffer (60)"));
}

TEST_F(NiNames, AnUnknownNameIsAskedAgainOnlyAfterTheRetryTime)
{
    NI_RC rc = 0;
    addrOf("nosuchhost", &rc);
    EXPECT_EQ(rc, NIEHOST_UNKNOWN);
    // The failure itself is cached, so this second question at the same time adds no lookup.
    addrOf("nosuchhost", &rc);
    EXPECT_EQ(rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(hostLookups, 1);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "hostname 'nosuchhost' unknown");
    fakeNow += 601;
    addrOf("nosuchhost", &rc);
    EXPECT_EQ(rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(hostLookups, 2);
    // Resolvable now: the retry turns the entry valid.
    fakeNow += 601;
    writeFile(getenv(kEnvHosts), hostsText() + "10.9.9.9 nosuchhost\n");
    EXPECT_EQ(addrOf("nosuchhost", &rc), "10.9.9.9");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(addrOf("nosuchhost"), "10.9.9.9");
    EXPECT_EQ(hostLookups, 3);
    writeFile(getenv(kEnvHosts), hostsText());
}

TEST_F(NiNames, AFullCacheOverwritesItsOldestEntry)
{
    ASSERT_EQ(NiSetParam(NIP_HSBUF_MAX, 2), 0);
    EXPECT_EQ(NiGetParam(NIP_HSBUF_MAX), 2);
    // With two slots, victim and farhost fill the cache and loopname takes the place of victim.
    // The next two names are then hits, and asking for victim again makes the fourth lookup.
    addrOf("victim");
    addrOf("farhost");
    addrOf("loopname");
    EXPECT_EQ(hostLookups, 3);
    addrOf("loopname");
    addrOf("farhost");
    EXPECT_EQ(hostLookups, 3);
    addrOf("victim");  // was overwritten by the third name
    EXPECT_EQ(hostLookups, 4);
    ASSERT_EQ(NiSetParam(NIP_HSBUF_MAX, 100), 0);
}

TEST_F(NiNames, ServicesByNumberAndByName)
{
    unsigned short port = 0;
    EXPECT_EQ(NiServToNo("3299", &port), 0);
    EXPECT_EQ(port, 3299);
    EXPECT_EQ(servLookups, 0);
    // A decimal service above 65535 is no port; its low 16 bits are not taken.
    port = 0;
    // The low 16 bits of 70000 would be 4464. The port must stay 0 instead.
    EXPECT_EQ(NiServToNo("70000", &port), NIESERV_UNKNOWN);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(NiServToNo("99999999999999999999999", &port), NIESERV_UNKNOWN);
    EXPECT_EQ(NiServToNo("65535", &port), 0);
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(NiServToNo("sapgw00", &port), 0);
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(NiServToNo("sapgw00", &port), 0);
    EXPECT_EQ(servLookups, 1);
    EXPECT_EQ(NiServToNo(kServ20.c_str(), &port), 0);
    EXPECT_EQ(NiServToNo(kServ20.c_str(), &port), 0);
    EXPECT_EQ(port, 4444);
    // One lookup for the two sapgw00 calls plus two for the 20-character name, which is not
    // cached.
    EXPECT_EQ(servLookups, 3);
    EXPECT_EQ(NiServToNo("nosuchservice", &port), NIESERV_UNKNOWN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "service 'nosuchservice' unknown");
    EXPECT_STREQ(NiNoToServ(3200), "sapdp00");
    EXPECT_STREQ(NiNoToServ(3201), "3201");
}

TEST_F(NiNames, AReverseLookupWithoutANameGivesTheDottedAddressOnce)
{
    NI_HOSTADR a = {{10, 20, 30, 99}};
    EXPECT_STREQ(NiAddrToHost(&a), "10.20.30.99");
    // The failed reverse lookup is remembered with its dotted text, so the count stays at 1.
    EXPECT_STREQ(NiAddrToHost(&a), "10.20.30.99");
    EXPECT_EQ(addrLookups, 1);
    NI_HOSTADR lo = {{127, 0, 0, 1}}, far = {{10, 20, 30, 40}};
    int local = -1;
    NiIAddrToHost(&lo, &local, 0);
    EXPECT_EQ(local, 1);
    EXPECT_STREQ(NiIAddrToHost(&far, &local, 0), "farhost");
    EXPECT_EQ(local, 0);
}

// The name a reverse lookup found was chosen by whoever owns the address: it
// never answers a later lookup of that name.
TEST_F(NiNames, AReverseLookupNeverAnswersAForwardLookup)
{
    NI_HOSTADR a = {{10, 6, 6, 6}};
    EXPECT_STREQ(NiAddrToHost(&a), "victim");
    // The file now gives victim another address, so an answer taken from the reverse entry would
    // show up as 10.6.6.6.
    writeFile(getenv(kEnvHosts), "10.1.1.1 victim\n");
    EXPECT_EQ(addrOf("victim"), "10.1.1.1");
    writeFile(getenv(kEnvHosts), hostsText());
}

TEST_F(NiNames, OwnNameAndItsVerification)
{
    char full[256];
    ASSERT_EQ(NiMyHostName(full, sizeof full), 0);
    size_t len = strlen(full);
    // With at least two characters in the name, the two-byte buffer below is sure to be too small.
    // It then holds the first character and the NUL.
    ASSERT_GT(len, 1u);
    char part[2];
    EXPECT_EQ(NiMyHostName(part, sizeof part), NIETOO_SMALL);
    EXPECT_EQ(part[0], full[0]);
    EXPECT_EQ(part[1], 0);

    NI_HOSTADR a;
    EXPECT_EQ(NiMyAddrVerify("loopname", &a), NIEMYHOST_VERIFY);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "verify own hostname (loopname) failed");
    EXPECT_EQ(NiMyAddrCheck("loopname", &a), 0);
    EXPECT_STREQ(NiAdrToStr(&a), "127.0.0.1");
}

}  // namespace
