"""Waiting on the running loop for a condition that native work makes true on its own threads."""

import asyncio


async def until(condition, limit=120):
    """Returns once `condition()` holds, looking every millisecond; asyncio.TimeoutError after `limit` seconds."""

    async def poll():
        while not condition():
            await asyncio.sleep(0.001)

    await asyncio.wait_for(poll(), limit)
