"""Readiness of a busy instance: every pooled connection in use is load, not a fault."""
from __future__ import annotations

import httpx
import pytest

from tests.fakes import FakeRedis

pytestmark = pytest.mark.integration


async def test_ready_while_every_pooled_connection_is_taken(services, tessera, monkeypatch):
    import database
    from service import app as main

    monkeypatch.setattr(tessera, "redis_client", FakeRedis())
    monkeypatch.setenv("DB_POOL_SIZE", "1")
    monkeypatch.setenv("DB_MAX_OVERFLOW", "0")
    await database.dispose_engine()  # this loop's pool is made afresh with one connection
    try:
        async with database.get_engine().connect() as held:  # a long request holds the only one
            transport = httpx.ASGITransport(app=main.app)
            async with httpx.AsyncClient(transport=transport, base_url="http://host") as client:
                answer = await client.get("/ready", timeout=30)
            assert held.closed is False
        assert answer.status_code == 200 and answer.json()["postgresql"] == "ok", answer.json()
    finally:
        await database.dispose_engine()


async def test_an_unreachable_replica_makes_the_instance_not_ready(services, tessera, monkeypatch):
    """Tiles read from the replica: an instance whose replica is gone cannot serve them."""
    import socket

    from service import app as main

    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    monkeypatch.setattr(tessera, "redis_client", FakeRedis())
    monkeypatch.setenv("DATABASE_REPLICA_URL", f"postgresql+asyncpg://ravn:ravn@127.0.0.1:{port}/ravn_test")
    transport = httpx.ASGITransport(app=main.app)
    async with httpx.AsyncClient(transport=transport, base_url="http://host") as client:
        answer = await client.get("/ready", timeout=30)
    body = answer.json()
    assert answer.status_code == 503 and body["postgresql"] == "ok", body
    assert body["status"] == "not ready" and body["replica"].startswith("unavailable"), body
