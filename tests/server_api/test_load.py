"""A small load through the real server: concurrent uploads, no error, one
history row per request."""
import asyncio
import io

import httpx
from PIL import Image

from orvane_anpr import orvane_anpr_server_app as app_mod

REQUESTS, CONCURRENCY = 200, 16


def test_concurrent_uploads_lose_nothing(served):
    buf = io.BytesIO()
    Image.new("RGB", (320, 240), (90, 120, 150)).save(buf, "JPEG")
    image = buf.getvalue()
    before_rows = len(app_mod.state.db.get_history(limit=10**6))
    before_errors = app_mod.state.error_count

    async def run():
        gate = asyncio.Semaphore(CONCURRENCY)
        limits = httpx.Limits(max_connections=CONCURRENCY)
        async with httpx.AsyncClient(base_url=served.url, timeout=120, limits=limits) as c:
            async def one(i):
                async with gate:
                    r = await c.post("/api/anpr", files={"image": (f"{i}.jpg", image)})
                    return r.status_code, r.json()
            return await asyncio.gather(*(one(i) for i in range(REQUESTS)))

    answers = asyncio.run(run())
    assert [s for s, _ in answers] == [200] * REQUESTS
    assert all(body["success"] for _, body in answers)
    ids = {body["detection_id"] for _, body in answers}
    assert len(ids) == REQUESTS
    assert len(app_mod.state.db.get_history(limit=10**6)) == before_rows + REQUESTS
    assert app_mod.state.error_count == before_errors
