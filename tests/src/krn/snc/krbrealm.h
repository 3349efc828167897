// The throw-away Kerberos realm of the end-to-end tests over MIT Kerberos:
// krbrealm.py (beside this header) runs its KDC on 127.0.0.1 for the whole
// run of the program that includes this header, and its settings reach the
// environment. A fixture starts with KRB_REALM_NEEDED(): without a realm
// here the case is skipped, with a set-up that failed where it should have
// worked it fails.
#ifndef TESTS_SNC_KRBREALM_H
#define TESTS_SNC_KRBREALM_H

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

class KrbRealm : public ::testing::Environment {
public:
    static inline bool ready = false;
    static inline bool broken = false;  // the set-up failed where it should have worked
    static inline std::string reason;
    pid_t pid = -1;
    int toRealm = -1;
    std::string dir;

    void SetUp() override
    {
        // SNC loads and unloads the library with every SncInit and SncDone.
        // MIT Kerberos keeps some objects in its own globals across an
        // unload, which the leak checker then reports once the library's
        // memory is gone; holding the library open for the whole run keeps
        // them in sight. SNC still opens and resolves it on its own.
        static void *keep = dlopen(MIT_GSSAPI_LIB, RTLD_LAZY);
        (void)keep;
        char d[] = "/tmp/tarvex_krb_XXXXXX";
        if (mkdtemp(d) == nullptr) {
            reason = "no temporary directory";
            broken = true;
            return;
        }
        dir = d;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            reason = "no pipe";
            broken = true;
            return;
        }
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("python3", "python3", KRBREALM_SCRIPT, dir.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toRealm = in[1];
        std::string buf;
        time_t deadline = time(nullptr) + 90;
        char chunk[512];
        while (true) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (line == "READY") {
                    ready = true;
                    close(out[0]);
                    return;
                }
                if (line.rfind("SKIP ", 0) == 0 || line.rfind("FAIL ", 0) == 0) {
                    broken = line[0] == 'F';
                    reason = line.substr(5);
                    close(out[0]);
                    return;
                }
                size_t eq = line.find('=');
                if (eq != std::string::npos)
                    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
            }
            int left = (int)(deadline - time(nullptr));
            struct pollfd p = {out[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left * 1000) <= 0) {
                reason = "the realm set-up did not answer in time";
                broken = true;
                break;
            }
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) {
                reason = "the realm set-up ended without a realm";
                broken = true;
                break;
            }
            buf.append(chunk, (size_t)n);
        }
        close(out[0]);
    }

    void TearDown() override
    {
        if (toRealm >= 0)
            close(toRealm);  // end of input stops the KDC and removes the realm
        if (pid > 0) {
            int status;
            for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
                usleep(50000);
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    }
};

// Set up once, shared by every test of the program, stopped at its end.
inline ::testing::Environment *const krbRealmEnvironment = ::testing::AddGlobalTestEnvironment(new KrbRealm);

#define KRB_REALM_NEEDED()                                                          \
    do {                                                                            \
        if (KrbRealm::broken)                                                       \
            FAIL() << "Kerberos realm set-up failed: " << KrbRealm::reason;         \
        if (!KrbRealm::ready)                                                       \
            GTEST_SKIP() << "Kerberos realm not available: " << KrbRealm::reason;   \
    } while (0)

#endif
