"""A private qvtsim for each test, serving the test's scenario, with the
package under test pointed at it.

The package is imported from this source tree; the library it loads is the
one the system's loader finds, so run with the build's library on the path:

    LD_LIBRARY_PATH=out/linux/capi /usr/bin/python3 -m pytest python/tests

QVTSIM names the qvtsim to start (default: out/linux/sim/qvtsim of the tree).
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PACKAGE_ROOT))


def qvtsim_path():
    if os.environ.get("QVTSIM"):
        return os.environ["QVTSIM"]
    out = os.environ.get("QVT_OUT", str(PACKAGE_ROOT.parent / "out"))
    return os.path.join(out, "linux", "sim", "qvtsim")


class Driver:
    """qvtsim serving `scenario` on a socket in `folder`, recording every
    request it serves."""

    def __init__(self, folder, scenario):
        self.socket = str(folder / "driver.sock")
        self.record = folder / "requests.txt"
        scenario_file = folder / "scenario.json"
        scenario_file.write_text(json.dumps(scenario))
        self.log = open(folder / "qvtsim.log", "w+")
        self.process = subprocess.Popen(
            [qvtsim_path(), "--socket", self.socket, "--scenario", str(scenario_file),
             "--record", str(self.record)],
            stdout=subprocess.DEVNULL, stderr=self.log)
        # The scripts' one way of waiting for a qvtsim to serve.
        launcher = PACKAGE_ROOT.parent / "tools" / "qvtsim-launch.sh"
        if subprocess.run([str(launcher), "wait", self.log.name, str(self.process.pid)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise RuntimeError("qvtsim did not start: " + (folder / "qvtsim.log").read_text())

    def requests(self, code):
        """The request packets served for device-control `code`, as bytes."""
        packets = []
        for line in self.record.read_text().splitlines():
            _, line_code, packet = line.split()
            if int(line_code, 16) == code:
                packets.append(bytes.fromhex(packet))
        return packets

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


@pytest.fixture
def driver(tmp_path, monkeypatch):
    """driver(scenario) starts qvtsim and makes it the host's driver."""
    started = []

    def start(scenario):
        folder = tmp_path / f"driver{len(started)}"
        folder.mkdir()
        started.append(Driver(folder, scenario))
        monkeypatch.setenv("QVT550_DRIVER_SOCKET", started[-1].socket)
        return started[-1]

    yield start
    for running in started:
        running.stop()
