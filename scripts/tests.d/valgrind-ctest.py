#!/usr/bin/env python3
"""Runs each ctest test of a build under valgrind memcheck, two at a time, with the test's own
environment and folder. A test fails when it fails on its own terms or when any process it ran
(the program under test included) reports a memcheck error or a definite leak."""
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

build, supp = sys.argv[1], sys.argv[2]
logs = os.path.join(build, "valgrind-logs")
shutil.rmtree(logs, ignore_errors=True)
os.makedirs(logs)

info = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                 check=True, capture_output=True, text=True).stdout)

# Helpers the tests run only to switch users, run shells or pass sockets are not the program: run
# them natively (their own children then run natively too). The port-843 helper is plain C that
# the tests also run as nobody, who could not write its valgrind log here; xdg-open is a test script.
skip = ("*/setpriv,*/sh,*/bash,*/dash,*/env,*/timeout,*/sleep,*/true,*/xdotool,*/Xvfb,*/openbox,*/trayer,"
        "*/systemd-socket-activate,*/gatewarden-bind,*/xdg-open")
valgrind = ["valgrind", "--tool=memcheck", "--error-exitcode=97", "--leak-check=full",
            "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--track-origins=no",
            "--num-callers=30", "--gen-suppressions=all", "--suppressions=" + supp,
            "--trace-children=yes", "--trace-children-skip=" + skip, "--child-silent-after-fork=yes"]


NOT_UNDER_VALGRIND = [
    # Bind-mounts a made-up account database in a forked child's own mount namespace; under
    # valgrind, after the rest of test_shell, the child's lookups do not see it.
    "FolderOwnership.MembersThroughThePrimaryGroup",
    # Valgrind runs execveat(fd, "", AT_EMPTY_PATH) by the path the descriptor had: a helper file
    # replaced after it was opened is then not found, where the kernel runs the opened file.
    "BindHelperClient.RunsTheFileItJudgedWhateverThePathNamesLater",
    # Out of descriptors, valgrind takes a connection off the backlog and closes it (EMFILE)
    # where the kernel leaves it waiting for the next accept.
    "SingleInstanceTest.ChannelOutlivesRunningOutOfDescriptors",
]


def run(test):
    name = test["name"]
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", name)
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    # The end-to-end helpers wait longer for a program that runs under valgrind.
    env["GW_VALGRIND"] = "1"
    # Valgrind keeps the open-file limit to itself: a test that lowers RLIMIT_NOFILE to one spare
    # descriptor and raises it again never gets its descriptors back under it.
    env["GTEST_FILTER"] = "-" + ":".join(NOT_UNDER_VALGRIND)
    env.pop("LD_PRELOAD", None)
    cwd = props.get("WORKING_DIRECTORY", build)
    timeout = 4 * float(props.get("TIMEOUT", 300))
    log = os.path.join(logs, stem + ".%p.log")
    started = time.time()
    command = test["command"]
    # A suite driven by a shell script (the real window under Xvfb) runs its programs through tools
    # that are not ours: it runs as it is, and may wrap our program itself when GW_VALGRIND is set.
    if os.path.basename(command[0]) not in ("bash", "sh"):
        command = valgrind + ["--log-file=" + log] + command
    try:
        proc = subprocess.run(command, cwd=cwd, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        output, code = proc.stdout.decode(errors="replace"), proc.returncode
    except subprocess.TimeoutExpired as e:
        output, code = (e.stdout or b"").decode(errors="replace") + "\nTIMED OUT", -1
    errors = []
    for path in glob.glob(os.path.join(logs, glob.escape(stem) + ".*[0-9].log")):
        text = open(path, errors="replace").read()
        m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
        if m and int(m.group(1)) > 0:
            errors.append(path)
    return name, code, errors, output, time.time() - started


# GW_VALGRIND_ONLY=REGEX runs only the tests whose names match, for a quick look at one.
only = os.environ.get("GW_VALGRIND_ONLY")
tests = [t for t in info["tests"] if not only or re.search(only, t["name"])]
passed = failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
    for name, code, errors, output, took in pool.map(run, tests):
        if code == 0 and not errors:
            passed += 1
            print(f"  ok   {name} ({took:.0f}s)", flush=True)
            continue
        failed += 1
        print(f"  FAIL {name} ({took:.0f}s): exit {code}", flush=True)
        print("\n".join(output.splitlines()[-40:]))
        for path in errors:
            print(f"--- {path}")
            print(open(path, errors="replace").read()[-6000:])
print(f"memcheck: {passed} tests clean, {failed} failed")
sys.exit(1 if failed else 0)
