"""Fixtures shared by the simulator tests: simulated servers and wire clients that a test opens,
each closed again when the test ends."""

import pytest

from sim_wire_client import WireClient
from wyq_sim import Simulator


@pytest.fixture
def tracked():
    """`tracked(make, close)`: `make` wrapped so that everything it returns is passed to `close`
    when the test ends, the last made first."""
    made = []

    def track(make, close):
        def make_tracked(*args, **kwargs):
            obj = make(*args, **kwargs)
            made.append((obj, close))
            return obj

        return make_tracked

    yield track
    for obj, close in reversed(made):
        close(obj)


def _start_simulator(**kwargs):
    kwargs.setdefault("discovery", False)
    kwargs.setdefault("max_seconds", 60)
    return Simulator(**kwargs).start()


@pytest.fixture
def make_sim(tracked):
    """Starts a simulator (no discovery server, 60 s at most unless given otherwise)."""
    return tracked(_start_simulator, Simulator.stop)


@pytest.fixture
def sim(make_sim):
    """One simulator with the defaults of make_sim."""
    return make_sim()


@pytest.fixture
def clients(tracked):
    """Opens a WireClient connection (the arguments of WireClient)."""
    return tracked(WireClient, WireClient.close)
