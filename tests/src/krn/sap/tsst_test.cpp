// Terminal and user record. Set-up happens once per process, so each case
// runs in a child process of its own.
#include "tsst.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Ends the child with status 0 when got equals expect, else prints both.
void check(const char* what, const std::string& got, const std::string& expect)
{
    // Leaves by _exit so that the child skips the exit handlers inherited from the test program.
    // Status 1 then fails the death test, which expects 0.
    if (got != expect) {
        fprintf(stderr, "%s: got [%s] expected [%s]\n", what, got.c_str(), expect.c_str());
        _exit(1);
    }
}

// The record's fields are padded with blanks to a fixed width and compared at full length, so the
// caller states the width.
std::string f(const char* p, size_t n) { return std::string(p, n); }

} // namespace

TEST(TsstDeath, SetUpFromSapuserAndDisplay)
{
    // The child walks the record through states 1, 2 and 3. SAPUSER is split at the colon into
    // client 123 and user SMITH, and the 13 characters of DISPLAY are cut to the eight that the
    // terminal field holds. A second tsst2init must not replace the program name, and tsst3sa
    // blanks the transaction code and changes the terminal type.
    EXPECT_EXIT(
        {
            setenv("SAPUSER", "123:SMITH", 1);
            setenv("DISPLAY", "host:0.0-long", 1);
            check("state", std::to_string(tsstst.state), "1");
            tsst2init("rfcprog");
            check("state", std::to_string(tsstst.state), "2");
            check("prog", f(tsstst.prog, 8), "rfcprog ");
            check("client", f(tsstst.client, 3), "123");
            check("user", f(tsstst.user, 12), "SMITH       ");
            check("tcode", f(tsstst.tcode, 20), "noTC" + std::string(16, ' '));
            check("termtype", f(tsstst.termtype, 2), "TT");
            check("term", f(tsstst.term, 8), "host:0.0");
            check("mode", std::string(1, tsstst.mode), "D");
            check("pid", std::to_string(tsstst.pid), std::to_string(getpid()));
            tsst2init("other"); // only an empty program name would be filled
            check("prog again", f(tsstst.prog, 8), "rfcprog ");
            tsst3sa();
            check("state", std::to_string(tsstst.state), "3");
            check("progfield", f(tsstst.progfield, 40), "rfcprog" + std::string(33, ' '));
            check("termtype", f(tsstst.termtype, 2), "sa");
            check("tcode", f(tsstst.tcode, 20), std::string(20, ' '));
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TsstDeath, WithoutSapuserTheOsUserAndNoTerminal)
{
    // Pointing descriptors 0 to 2 at /dev/null takes away the terminal even when the tests are
    // started from one. It also silences the child's messages, so check() would be of little use
    // here; the exit codes 2, 3 and 4 tell instead which step failed. tsst4updpid is the first
    // call on the record in this child, and it has to do the set-up itself before it stores the
    // process number. Without SAPUSER the user is the one of the operating system and the client
    // is 000.
    EXPECT_EXIT(
        {
            unsetenv("SAPUSER");
            unsetenv("DISPLAY");
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            char term[8];
            sapgtermname(term);
            if (f(term, 8) != " no TTY ")
                _exit(2);
            tsst4updpid(); // sets the record up first
            if (tsstst.state != TSST_SET || f(tsstst.term, 8) != " no TTY " || tsstst.pid != getpid() ||
                ask_OS_pid != getpid())
                _exit(3);
            if (memcmp(tsstst.user, tsstst.osuser, 12) != 0 || f(tsstst.client, 3) != "000")
                _exit(4);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}
