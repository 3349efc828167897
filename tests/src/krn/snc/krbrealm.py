#!/usr/bin/env python3
"""Throw-away Kerberos realm for the SNC tests.

Usage: krbrealm.py DIR

Creates a realm TARVEX.TEST below DIR (configuration, database, principals,
keytabs, a credential cache for the test user), starts krb5kdc on 127.0.0.1
on a free port and prints one "NAME=VALUE" line per setting the tests need,
then "READY". When the KDC cannot run here at all (its programs are missing,
it does not start on the loopback address) it prints "SKIP <reason>"; when a
step of the set-up fails otherwise it prints "FAIL <reason>". Either way it
ends. The KDC runs until standard input reaches end of file (the test
program closed it or died); then the KDC is stopped and DIR is removed.
"""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import time

REALM = "TARVEX.TEST"

# Principals: the test user, a second user, two services on the gateway host
# and one service whose tickets live only a few minutes.
USERS = ["alice", "bob"]
SERVICES = ["gw/tarvex", "gw2/tarvex"]
SHORT = "short/tarvex"


def run(argv, env, stdin=None):
    p = subprocess.run(argv, env=env, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], p.returncode, p.stdout.strip()[-400:]))
    return p.stdout


def free_port():
    # A port that is free for TCP and UDP on the loopback address now; the
    # KDC binds it a moment later, and a lost race is retried by the caller.
    for _ in range(20):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
        except OSError:
            t.close()
            u.close()
            continue
        t.close()
        u.close()
        return port
    raise RuntimeError("no free port on 127.0.0.1")


def write_config(d, port):
    with open(os.path.join(d, "krb5.conf"), "w") as f:
        f.write("""[libdefaults]
    default_realm = %(realm)s
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ticket_lifetime = 10h
    udp_preference_limit = 1
    default_ccache_name = FILE:%(d)s/ccache
    default_keytab_name = FILE:%(d)s/service.keytab

[realms]
    %(realm)s = {
        kdc = 127.0.0.1:%(port)d
    }
""" % {"realm": REALM, "d": d, "port": port})
    with open(os.path.join(d, "kdc.conf"), "w") as f:
        f.write("""[kdcdefaults]
    kdc_listen = 127.0.0.1:%(port)d
    kdc_tcp_listen = 127.0.0.1:%(port)d

[realms]
    %(realm)s = {
        database_name = %(d)s/principal
        key_stash_file = %(d)s/stash
        acl_file = %(d)s/kadm5.acl
        max_life = 10h
        max_renewable_life = 0
        supported_enctypes = aes256-cts-hmac-sha1-96:normal
    }

[logging]
    kdc = FILE:%(d)s/kdc.log
""" % {"realm": REALM, "d": d, "port": port})
    open(os.path.join(d, "kadm5.acl"), "w").close()


def make_database(d, env):
    master = secrets.token_hex(16)   # never leaves this throw-away directory
    run(["kdb5_util", "create", "-s", "-r", REALM, "-P", master], env)
    cmds = []
    for u in USERS:
        cmds.append("addprinc -randkey %s" % u)
    for s in SERVICES:
        cmds.append("addprinc -randkey %s" % s)
    cmds.append('addprinc -randkey -maxlife "5 minutes" %s' % SHORT)
    for u in USERS:
        cmds.append("ktadd -k %s/%s.keytab %s" % (d, u, u))
    for s in SERVICES + [SHORT]:
        cmds.append("ktadd -k %s/service.keytab %s" % (d, s))
    for c in cmds:
        run(["kadmin.local", "-r", REALM, "-q", c], env)


def start_kdc(d, env):
    log = open(os.path.join(d, "krb5kdc.out"), "w")
    kdc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=env, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=subprocess.STDOUT)
    return kdc


def wait_listening(kdc, port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if kdc.poll() is not None:
            return False
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(0.5)
        try:
            s.connect(("127.0.0.1", port))
            s.close()
            return True
        except OSError:
            s.close()
            time.sleep(0.05)
    return False


def tail(path):
    try:
        with open(path) as f:
            return " | ".join(f.read().strip().splitlines()[-3:])
    except OSError:
        return ""


def main():
    if len(sys.argv) != 2:
        print("usage: krbrealm.py DIR", file=sys.stderr)
        return 2
    d = os.path.abspath(sys.argv[1])
    for tool in ("krb5kdc", "kdb5_util", "kadmin.local", "kinit"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            print("SKIP %s is not installed (packages krb5-kdc krb5-admin-server krb5-user)" % tool, flush=True)
            return 0
    os.makedirs(d, exist_ok=True)
    env = dict(os.environ)
    env["PATH"] = env.get("PATH", "") + ":/usr/sbin:/sbin"
    env["KRB5_CONFIG"] = os.path.join(d, "krb5.conf")
    env["KRB5_KDC_PROFILE"] = os.path.join(d, "kdc.conf")
    env["KRB5CCNAME"] = "FILE:" + os.path.join(d, "ccache")
    env["KRB5_KTNAME"] = "FILE:" + os.path.join(d, "service.keytab")
    env["KRB5RCACHEDIR"] = d
    env.pop("KRB5_TRACE", None)
    kdc = None
    try:
        reason = ""
        for attempt in range(4):
            port = free_port()
            write_config(d, port)
            if attempt == 0:
                make_database(d, env)
            kdc = start_kdc(d, env)
            if wait_listening(kdc, port):
                break
            if kdc.poll() is None:
                kdc.kill()
            kdc.wait()
            reason = "krb5kdc did not start on 127.0.0.1:%d: %s %s" % (
                port, tail(os.path.join(d, "krb5kdc.out")), tail(os.path.join(d, "kdc.log")))
            kdc = None
        if kdc is None:
            print("SKIP " + reason, flush=True)
            return 0
        run(["kinit", "-k", "-t", os.path.join(d, "alice.keytab"), "alice@" + REALM], env)
        for k in ("KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHEDIR"):
            print("%s=%s" % (k, env[k]))
        print("REALM=%s" % REALM)
        print("KDC_PORT=%d" % port)
        print("REALM_DIR=%s" % d)
        print("READY", flush=True)
        # Bounded by the test program: it closes our stdin when it is done,
        # and its exit closes it too.
        sys.stdin.read()
        return 0
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
        print("FAIL realm set-up failed: %s" % e, flush=True)
        return 0
    finally:
        if kdc is not None and kdc.poll() is None:
            kdc.terminate()
            try:
                kdc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                kdc.kill()
                kdc.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
