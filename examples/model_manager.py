"""Keep local models within a memory budget: a `ModelManager` loads models on demand and unloads the one
used longest ago when a new one does not fit. Any object with `load` and `unload` can be managed."""

import asyncio

from ploven import ModelManager

GIB = 1 << 30


class TeaModel:
    """A stand-in for a local model: it only says when it is loaded and unloaded."""

    def __init__(self, name: str) -> None:
        self.name = name

    async def load(self) -> None:
        print(f"loading {self.name}")

    def unload(self) -> None:
        print(f"unloading {self.name}")


async def main() -> None:
    manager = ModelManager(cpu_ram_gb=8)
    for name in ("sencha", "gyokuro", "matcha"):
        await manager.register(name, TeaModel(name), memory_estimate_bytes=3 * GIB)

    await manager.load("sencha")
    await manager.load("gyokuro")
    await manager.ensure_loaded("sencha")  # sencha is now the most recently used
    await manager.load("matcha")  # 9 GiB would not fit: gyokuro goes

    loaded = sorted(row.id for row in await manager.status() if row.loaded)
    print(f"loaded: {', '.join(loaded)}")
    print(f"used: {await manager.used_bytes() // GIB} GiB of {dict(manager.pools())['cpu'] // GIB} GiB")


asyncio.run(main())
