"""A headless PipeWire of the test's own, with a radio made of a null sink
(what the station transmits) and a loopback (what it receives), clocked by
PipeWire's own timer.

PipeWire(): a session D-Bus, pipewire and wireplumber under a scratch
XDG_RUNTIME_DIR (context manager; every process stopped by its pid).  The
sink "radio_tx" and the source "radio_rx" are the defaults, so PortAudio's
ALSA "pipewire" device and, under pw-jack with jack.default-as-system, the
JACK "system" device both reach them.  play() plays a WAV into radio_rx;
record() records what radio_tx is sent."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from .common import DEFAULT_TIMEOUT, _kill_by_pid

PACKAGES = "pipewire pipewire-bin wireplumber pipewire-alsa pipewire-jack dbus-daemon"
TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-loopback", "pw-dump",
         "wpctl", "pw-play", "pw-record", "pw-jack")
JACK_SYSTEM_CONF = "jack.properties = { jack.default-as-system = true }\n"


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


class PipeWire:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestrel-pw-")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.dir, "home")
        conf = os.path.join(self.home, ".config", "pipewire", "jack.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "kestrel.conf"), "w") as f:
            f.write(JACK_SYSTEM_CONF)
        self.bus = "unix:path=" + os.path.join(self.runtime, "bus")
        self._procs = []
        self._log = open(os.path.join(self.dir, "log"), "w+")

    def env(self, base=None, **extra):
        env = dict(os.environ if base is None else base)
        env.update(XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=self.bus, HOME=self.home)
        for name in ("JACK_DEFAULT_SERVER", "PIPEWIRE_REMOTE", "ALSA_CONFIG_PATH"):
            env.pop(name, None)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def _spawn(self, argv):
        proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=self._log,
                                stderr=subprocess.STDOUT)
        self._procs.append(proc)
        return proc

    def _run(self, argv):
        return subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30, check=True).stdout.decode()

    def nodes(self):
        """{node.name: id} of the graph."""
        out = {}
        for obj in json.loads(self._run(["pw-dump"]) or "[]"):
            props = (obj.get("info") or {}).get("props") or {}
            if "node.name" in props:
                out[props["node.name"]] = obj["id"]
        return out

    def _wait(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if predicate():
                    return
            except (subprocess.CalledProcessError, ValueError):
                pass
            for proc in self._procs:
                if proc.poll() is not None:
                    raise AssertionError("%s ended with %s while waiting for %s:\n%s"
                                         % (proc.args[0], proc.returncode, what, self.log()))
            if time.monotonic() > deadline:
                raise AssertionError("no %s after %.0f s:\n%s" % (what, timeout, self.log()))
            time.sleep(0.1)

    def start(self):
        self._spawn(["dbus-daemon", "--session", "--address=" + self.bus, "--nofork", "--nopidfile"])
        self._wait(lambda: os.path.exists(os.path.join(self.runtime, "bus")), "session bus")
        self._spawn(["pipewire"])
        self._wait(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), "pipewire socket")
        self._spawn(["wireplumber"])
        self._wait(lambda: "WirePlumber" in self._run(["wpctl", "status"]), "wireplumber")
        self._run(["pw-cli", "create-node", "adapter",
                   "{ factory.name=support.null-audio-sink node.name=radio_tx media.class=Audio/Sink "
                   "object.linger=true audio.position=[FL FR] audio.rate=48000 }"])
        self._spawn(["pw-loopback", "-n", "radio_rx_loop",
                     "--capture-props=media.class=Audio/Sink node.name=radio_rx_in audio.position=[FL FR]",
                     "--playback-props=media.class=Audio/Source node.name=radio_rx audio.position=[FL FR]"])
        self._wait(lambda: {"radio_tx", "radio_rx", "radio_rx_in"} <= set(self.nodes()), "radio nodes")
        nodes = self.nodes()
        self._run(["wpctl", "set-default", str(nodes["radio_tx"])])
        self._run(["wpctl", "set-default", str(nodes["radio_rx"])])
        return self

    def play(self, wav):
        """pw-play of a WAV file into the receive side; returns the process."""
        return self._spawn(["pw-play", "--target", "radio_rx_in", wav])

    def record(self, wav):
        """pw-record of what is sent to radio_tx (48 kHz stereo); stop it
        with stop_recording() to have the WAV finished."""
        return self._spawn(["pw-record", "--target", "radio_tx", "-P", "{ stream.capture.sink=true }",
                            "--rate", "48000", "--channels", "2", wav])

    @staticmethod
    def stop_recording(proc):
        proc.send_signal(signal.SIGINT)
        proc.wait(10)

    def log(self):
        self._log.flush()
        self._log.seek(0)
        return self._log.read()[-4000:]

    def stop(self):
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    _kill_by_pid(proc)
        self._procs = []
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
