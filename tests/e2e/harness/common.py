"""Paths, constants, processes and the port lock shared by the harness."""

import contextlib
import fcntl
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time


# the package lives in tests/e2e/harness; HERE is tests/e2e
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
HERE = os.path.dirname(PACKAGE_DIR)
REPO = os.path.dirname(os.path.dirname(HERE))

REPORT_PORT = 21234
CARD_RATE = 48000
SAMPLE_BYTES = 2
# sound-card frames per pass (n48) at 48 kHz for each mode
BLOCK_FRAMES = {"1600": 1920, "700C": 3840, "700D": 7680, "700E": 3840}
FEED_BLOCK_FRAMES = 7680
RX_TAIL_SILENCE = 60.0
# one path for every process on the machine (also scripts/demo.py), whatever TMPDIR says
PORT_LOCK_FILE = "/tmp/kestrel-udp-21234.lock"
DEFAULT_TIMEOUT = 30.0

# Children inherit an ignored SIGINT (a runner started in the background by a
# shell ignores it), and the station relies on the default action until it
# installs its handler.  A Python handler here resets to default across exec.
try:
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
except ValueError:
    pass


# ---------------------------------------------------------------- paths


def kestrel_path():
    """Path of the station binary: $KESTREL, else <repo>/build/kestrel."""
    return os.environ.get("KESTREL") or os.path.join(REPO, "build", "kestrel")


def emulator_prefix():
    """The emulator a station built for another processor runs under
    ($KESTREL_EMULATOR, for example "qemu-aarch64-static -L ROOT"), as argv
    words; empty for a native station."""
    return os.environ.get("KESTREL_EMULATOR", "").split()


def tool_path(name):
    """Path of a built test tool: $KESTREL_TOOLS/name, else build/tests/tools/name."""
    tools = os.environ.get("KESTREL_TOOLS") or os.path.join(REPO, "build", "tests", "tools")
    return os.path.join(tools, name)


def speech_path(name, tools=None):
    """A speech sample made at build time (espeak-ng's voices, 8 kHz mono WAV):
    speech/NAME.wav beside the test tools, or in the directory TOOLS.  short,
    call and ident (mu-law) last 3 s, over 13.5 s, long 30 s, ragchew 40 s."""
    return os.path.join(tools or os.path.dirname(tool_path("speech_wav")), "speech", name + ".wav")


def is_root():
    """True when the tests run as root (GPIO namespaces, network namespaces)."""
    return os.geteuid() == 0




# ---------------------------------------------------------------- processes


def _decode(data):
    return data.decode("utf-8", errors="replace")


def _kill_by_pid(proc, grace=5.0):
    """SIGKILL a Popen by its pid if still alive, and reap it."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def _apply_wraps(argv, wrap):
    if wrap is None:
        return list(argv)
    if callable(wrap):
        wrap = [wrap]
    for w in wrap:
        argv = list(w(argv))
    return argv


def netns_wrap(argv):
    """Wraps argv so it runs in a new network namespace with only loopback up
    (root only).  The wrappers exec, so the process keeps its pid."""
    script = "ip link set lo up && exec \"$@\""
    return ["unshare", "-n", "sh", "-c", script, "kestrel-netns"] + list(argv)


def run_kestrel(args, env=None, timeout=DEFAULT_TIMEOUT, wrap=None, cwd=None, binary=None):
    """Runs the station to completion (help, errors, -l): returns
    (returncode, stdout, stderr) as text.  Runs in a scratch working directory
    unless cwd is given; kills the process and raises TimeoutExpired when it
    outlives timeout."""
    argv = _apply_wraps(emulator_prefix() + [binary or kestrel_path()] + list(args), wrap)
    with contextlib.ExitStack() as stack:
        if cwd is None:
            cwd = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrel-run-"))
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_by_pid(proc)
            proc.communicate()
            raise
        finally:
            _kill_by_pid(proc)
    return proc.returncode, _decode(out), _decode(err)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_sockets(pid=None):
    """The kernel's table of UDP sockets, in the network namespace of
    process pid (the test's own when None): for each socket its local port,
    the bytes waiting to be read, its inode and the datagrams dropped
    because its buffer was full."""
    with open("/proc/net/udp" if pid is None else "/proc/%d/net/udp" % pid) as f:
        rows = f.readlines()[1:]
    sockets = []
    for row in rows:
        fields = row.split()
        sockets.append({"port": int(fields[1].split(":")[1], 16), "waiting": int(fields[4].split(":")[1], 16),
                        "inode": fields[9], "drops": int(fields[-1])})
    return sockets


def wait_listening(port, what, timeout=20, proc=None):
    """Waits until a server accepts connections on 127.0.0.1:port; raises
    AssertionError naming `what` on timeout, or when proc has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.05)
    raise AssertionError("%s did not come up on port %d" % (what, port))


def sanitizer_station(sanitizer, variable):
    """Path of a build of the station with -fsanitize=<sanitizer>: $<variable>
    when set, else built here from the station's own sources in a directory
    beside the binary under test (or a scratch one when that is not
    writable)."""
    given = os.environ.get(variable)
    if given:
        return given
    parent = os.path.dirname(os.path.abspath(kestrel_path()))
    name = "e2e-%s" % sanitizer
    build = os.path.join(parent, name) if os.access(parent, os.W_OK) else tempfile.mkdtemp(prefix="kestrel-%s-" % sanitizer)
    flags = "-fsanitize=%s" % sanitizer
    started = time.monotonic()
    # files that run side by side build the same tree: one at a time, or one
    # relinks the station while the other starts it
    os.makedirs(build, exist_ok=True)
    lock = os.open(build + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _sanitizer_build(build, flags, sanitizer)
    finally:
        os.close(lock)
    print("%s sanitizer build in %s took %.1f s" % (sanitizer, build, time.monotonic() - started))
    return os.path.join(build, "kestrel")


def _sanitizer_build(build, flags, sanitizer):
    for cmd in (["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags,
                 "-DCMAKE_EXE_LINKER_FLAGS=" + flags, "-DBUILD_TESTING=OFF"],
                ["cmake", "--build", build, "--target", "kestrel", "-j4"]):
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=550)
        if proc.returncode != 0:
            raise AssertionError("%s sanitizer build failed:\n%s" % (sanitizer, proc.stdout.decode()[-4000:]))




# ---------------------------------------------------------------- port lock

_port_lock_state = {"fd": None, "depth": 0}
_port_lock_mutex = threading.Lock()


def port_lock_holders():
    """Process ids holding a flock on the port lock file, from /proc/locks:
    other test runs on this machine may hold it at any moment, so a test asks
    who holds it rather than whether it can be taken."""
    try:
        st = os.stat(PORT_LOCK_FILE)
    except FileNotFoundError:
        return set()
    key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = set()
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked waiters carry "->"
            if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
                continue
            if fields[5] == key:
                holders.add(int(fields[4]))
    return holders


@contextlib.contextmanager
def port_lock(timeout=900.0):
    """Holds the machine-wide lock for UDP port 21234 (fcntl.flock on a file
    in /tmp).  Re-entrant within one process, so a test holding a
    ReportCatcher can still start Stations."""
    with _port_lock_mutex:
        if _port_lock_state["depth"] == 0:
            fd = os.open(PORT_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                # the umask narrows the mode; other users' test runs share the lock
                os.fchmod(fd, 0o666)
            except PermissionError:
                pass  # created by another user, who opened it up already
            deadline = time.monotonic() + timeout
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        os.close(fd)
                        raise TimeoutError("port 21234 lock %s still held after %.0f s"
                                           % (PORT_LOCK_FILE, timeout))
                    time.sleep(0.05)
            _port_lock_state["fd"] = fd
        _port_lock_state["depth"] += 1
    try:
        yield
    finally:
        with _port_lock_mutex:
            _port_lock_state["depth"] -= 1
            if _port_lock_state["depth"] == 0:
                fd = _port_lock_state["fd"]
                _port_lock_state["fd"] = None
                fcntl.flock(fd, fcntl.LOCK_UN)
                os.close(fd)
