"""Fixtures of the update tests: the loopback HTTPS server and an installed
copy of the update driver beside its "install.json"."""
import pytest

from installed_copy import Installation
from support.update_server import UpdateServer


@pytest.fixture
def server(tmp_path):
    with UpdateServer(tmp_path / "server") as running:
        yield running


@pytest.fixture
def installation(tmp_path, server):
    return Installation(tmp_path, server)
